// Feeds arbitrary client bytes to tmsim's protocol state over the sample
// data, as the server loop does: frames cut by the request decoder, each
// handed to a session of the announced port or of the data port and
// answered into one output buffer.  Every reply must be sound (one framed
// reply appended after the earlier ones, a body only with status 0),
// nothing may overflow, and a frame the decoder cannot follow must end the
// connection.
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "generate.h"
#include "exchange/wire.h"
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
    // The first byte picks the port; a data-port session first needs a ticket.
    const auto origin = (data[0] & 1) != 0 ? tmsim::Session::Origin::kData : tmsim::Session::Origin::kMain;
    ++data;
    --size;
    tmsim::Session session(settings(), tickets, 5010, origin);
    std::vector<unsigned char> out = {0x5A};  // what was there before stays
    std::size_t pos = 0;
    for (;;) {
        const tm_wire::RequestHeader h = tm_wire::decode_request_header(data + pos, size - pos);
        if (h.kind == tm_wire::RequestHeader::kIncomplete) break;
        if (h.kind == tm_wire::RequestHeader::kBadLength) {
            FUZZ_CHECK(session.bad_frame(h.length).close_after);
            break;
        }
        FUZZ_CHECK(h.frame_size <= size - pos && h.payload_size <= tm_wire::kPayloadMax);
        const std::size_t at = out.size();
        const bool close_after = session.answer(h.command, h.payload, h.payload_size, &out);
        FUZZ_CHECK(out.size() >= at + tm_wire::kReplyHeader && out[0] == 0x5A);
        const tm_wire::ReplyHeader reply = tm_wire::decode_reply_header(out.data() + at);
        FUZZ_CHECK(reply.length == out.size() - at - 4);
        FUZZ_CHECK(reply.status == 0 || reply.length == 4);
        pos += h.frame_size;
        if (close_after) break;
        // Keeps the buffer small over long inputs; the marker stays.
        if (out.size() > (1u << 16)) out.resize(1);
    }
    return 0;
}
