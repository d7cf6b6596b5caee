// Feeds arbitrary client bytes to tmsim's protocol state over the sample
// data, as the server loop does: a session of the announced port or of the
// data port is fed the bytes in pieces and answers into one output buffer.  Every reply must be sound (one
// framed reply appended after the earlier ones, a body only with status 0), nothing may overflow, and a frame
// the decoder cannot follow must end the connection.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "exchange/wire.h"
#include "fuzz_support.h"
#include "generate.h"
#include "session.h"

namespace {

const tmsim::Settings &settings()
{
    static const tmsim::Settings *s = [] {
        const std::string root = scratch_dir() + "/data";
        std::string why;
        if (!tmsim::generate_sample_data(root, 0, &why)) fuzz_failure(__FILE__, __LINE__, why.c_str());
        char *real = ::realpath(root.c_str(), nullptr);
        auto *made = new tmsim::Settings{tmsim::DataRoot(real), 0};
        ::free(real);
        return made;
    }();
    return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static tmsim::TicketOffice tickets;
    if (size == 0) return 0;
    // The first byte picks the port (a data-port session first needs a
    // ticket) and the size of the pieces the bytes arrive in, so that
    // frames are cut everywhere.
    const auto origin = (data[0] & 1) != 0 ? tmsim::Session::Origin::kData : tmsim::Session::Origin::kMain;
    const std::size_t piece = 1 + (data[0] >> 1) % 64;
    ++data;
    --size;
    tmsim::Session session(settings(), tickets, 5010, origin);
    std::vector<unsigned char> out = {0x5A};  // what was there before stays
    // Fed as the server feeds what arrives: in pieces, the bytes not used
    // kept and fed again with the next piece.
    std::vector<unsigned char> in;
    std::size_t pos = 0;
    bool closed = false;
    while (pos < size && !closed) {
        const std::size_t n = std::min(piece, size - pos);
        in.insert(in.end(), data + pos, data + pos + n);
        pos += n;
        const std::size_t at = out.size();
        const tmsim::Session::Fed fed = session.feed(in.data(), in.size(), &out);
        FUZZ_CHECK(fed.used <= in.size() && out[0] == 0x5A);
        FUZZ_CHECK(fed.answered == (out.size() > at));
        // The replies appended are whole and sound: a body only with status 0.
        std::size_t r = at;
        while (r < out.size()) {
            FUZZ_CHECK(out.size() - r >= tm_wire::kReplyHeader);
            const tm_wire::ReplyHeader reply = tm_wire::decode_reply_header(out.data() + r);
            FUZZ_CHECK(reply.length >= 4 && reply.length - 4 <= out.size() - r - tm_wire::kReplyHeader);
            FUZZ_CHECK(reply.status == 0 || reply.length == 4);
            r += 4 + reply.length;
        }
        FUZZ_CHECK(r == out.size());
        // Only a partial frame is left, unless the connection ended.
        if (!fed.close)
            FUZZ_CHECK(tm_wire::decode_request_header(in.data() + fed.used, in.size() - fed.used).kind ==
                       tm_wire::RequestHeader::kIncomplete);
        closed = fed.close;
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(fed.used));
        // Keeps the buffer small over long inputs; the marker stays.
        if (out.size() > (1u << 16)) out.resize(1);
    }
    return 0;
}
