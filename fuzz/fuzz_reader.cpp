// A reader's resume path against a scripted server whose stream holds the
// positions the input says, breaks links where the input says and may
// change between two selections.
//
// Input: byte 0 the number of looks (selections see look 1, 2, ... and then
// the last again), byte 1 the retries (0-3), byte 2 the rows per read
// (1-8); then per look a length byte (0-11) and that many position bytes
// (255 NaN, 254 +infinity, 253 -infinity, else the byte / 8, so ties are
// common); the rest: per connection, the finds after which its link
// breaks (byte % 8; 7: never), at most 16.
// Checks: the reads end; the last row of every full read (whose position
// the reader asks for and places) has a finite position; when every
// look is one stream of finite positions (in order or going back), the
// rows delivered are its events in order, each once, and the read ends at
// the end of the data or with a broken link's code.
#include <cmath>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "loopback_server.h"
#include "reader/reader_internal.h"
#include "stream_player.h"
#include "tmclient.h"

namespace {

struct Input {
    const std::uint8_t *data;
    std::size_t size;
    std::size_t at = 0;
    bool more() const { return at < size; }
    std::uint8_t next() { return at < size ? data[at++] : 0; }
};

double position_of(std::uint8_t byte)
{
    switch (byte) {
        case 255:
            return std::nan("");
        case 254:
            return INFINITY;
        case 253:
            return -INFINITY;
        default:
            return byte / 8.0;
    }
}

bool is_link_code(int rc)
{
    return rc == TM_ERR_SEND_FAILED || rc == TM_ERR_RECEIVE_FAILED || rc == TM_ERR_TIMED_OUT ||
           rc == TM_ERR_NO_MEMORY || rc == TM_ERR_CONNECTION_FAILED;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    tm_reader::set_back_off(0, 0);
    Input in{data, size};
    const int nlooks = in.next() % 3 + 1;
    const int retries = in.next() % 4;
    const int batch = in.next() % 8 + 1;
    std::vector<std::vector<double>> looks(static_cast<std::size_t>(nlooks));
    for (auto &look : looks) {
        const int length = in.next() % 12;
        for (int i = 0; i < length; ++i) look.push_back(position_of(in.next()));
    }
    std::vector<long> finds;
    while (in.more() && finds.size() < 16) {
        const int f = in.next() % 8;
        finds.push_back(f == 7 ? -1 : f);
    }
    finds.push_back(-1);

    bool one_stream = true;
    for (const auto &look : looks) {
        if (look != looks[0]) one_stream = false;
        for (std::size_t i = 0; i < look.size(); ++i)
            if (!std::isfinite(look[i])) one_stream = false;
    }

    StreamPlayer player(looks);
    LoopbackServer server;
    server.serve(player.sessions(finds, 40));
    TM_Server at{"127.0.0.1", server.port(), 1, 2000};
    TM_Reader_Options o{};
    o.server = &at;
    o.mission = "veldan";
    o.spacecraft = "veldan_a";
    o.instrument = "tirsal";
    o.event = "packet";
    o.stream = "s";
    o.retries = retries;
    TM_Reader *reader = TM_Reader_Open(&o);
    FUZZ_CHECK(reader != nullptr);

    std::vector<double> time(8);
    std::vector<int> index(8);
    TM_Column columns[2] = {{"CCSDS_SCET_UR8", TM_ITEM_R8, 1, time.data(), nullptr, nullptr},
                            {"CCSDS_SEQUENCE_COUNT", TM_ITEM_I4, 1, index.data(), nullptr, nullptr}};
    std::vector<double> times;
    std::vector<int> indices;
    int rc = 0;
    for (int calls = 0; calls < 200 && rc == 0; ++calls) {
        int n = -1;
        rc = TM_Reader_Read(reader, columns, 2, batch, &n);
        FUZZ_CHECK(n >= 0 && n <= batch);
        FUZZ_CHECK(rc != 0 || n == batch);
        if (rc == 0 && n > 0) FUZZ_CHECK(std::isfinite(time[static_cast<std::size_t>(n - 1)]));
        times.insert(times.end(), time.begin(), time.begin() + n);
        indices.insert(indices.end(), index.begin(), index.begin() + n);
    }
    FUZZ_CHECK(rc != 0);
    if (one_stream) {
        FUZZ_CHECK(rc == -2030 || is_link_code(rc));
        FUZZ_CHECK(indices.size() <= looks[0].size());
        for (std::size_t i = 0; i < indices.size(); ++i) FUZZ_CHECK(indices[i] == static_cast<int>(i));
        FUZZ_CHECK(rc != -2030 || indices.size() == looks[0].size());
    }
    TM_Reader_Close(reader);
    return 0;
}
