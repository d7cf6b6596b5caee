// The pipelined reply path: a reply byte stream from a hostile or broken
// server, fed to the reply reader in pieces of every size and to the column
// reads on a stream (which take the replies that are whole in a receive
// straight from its bytes, and the rest through the reply reader).
//
// Input: byte 0: bits 0-1 the number of columns less one, bit 2 whether
// TM_Get_Items runs instead of TM_Read_Columns, bit 3 whether the rows are
// read as a reader's flight instead (bits 4-5 the set-position requests
// ahead of them, positions asked for the second half of the rows); byte 1:
// max_events (0 to 63); byte 2: the window (0 to 15); then one byte per column (bits 0-1 its
// type, bits 4-7 its width class); the rest is everything the server
// sends.  Every row array is a heap block of exactly the size the library
// is told, so any write beyond it is caught.
#include <cstdint>
#include <cstring>
#include <vector>

#include "exchange/reply_reader.h"
#include "exchange/wire.h"
#include "operations/column_reads.h"
#include "fuzz_support.h"
#include "scripted_peer.h"
#include "tmclient.h"

namespace {

constexpr int kWidths[16] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 64, 255, 256, 1024};
constexpr int kTypes[4] = {TM_ITEM_I4, TM_ITEM_R4, TM_ITEM_R8, TM_ITEM_CHAR};

std::size_t element_size(int type)
{
    return type == TM_ITEM_R8 ? 8 : type == TM_ITEM_CHAR ? 1 : 4;
}

// The reader alone: the same bytes in pieces of 1 to 13 bytes, each reply's
// body into a block of a capacity taken from the bytes themselves.
void read_in_pieces(const std::uint8_t *data, std::size_t size)
{
    tm_pipeline::ReplyReader reader;
    std::vector<unsigned char> body;
    std::size_t at = 0;
    std::size_t piece = 1;
    std::size_t reply_bytes = 0;  // of the reply being read
    while (at < size && !reader.broken()) {
        if (reader.at_boundary()) {
            reply_bytes = 0;
            body.assign(data[at] % 64, 0);
            reader.expect(body.empty() ? nullptr : body.data(), static_cast<std::uint32_t>(body.size()));
        }
        const std::size_t offered = piece < size - at ? piece : size - at;
        bool complete = false;
        const std::size_t used = reader.feed(data + at, offered, &complete);
        FUZZ_CHECK(used <= offered);
        FUZZ_CHECK(used > 0 || reader.broken());
        reply_bytes += used;
        if (complete) {
            const auto &reply = reader.reply();
            FUZZ_CHECK(reply.status == 0 || reply.length == 0);
            // A failure ends after its header, whatever its length word says.
            if (reply.status != 0) FUZZ_CHECK(reply_bytes == tm_wire::kReplyHeader);
            if (reply.fits) FUZZ_CHECK(reply.length <= body.size());
            FUZZ_CHECK(reader.at_boundary());
        }
        at += used;
        piece = piece % 13 + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 3) return 0;
    const int ncolumns = (data[0] & 3) + 1;
    const bool one_event = (data[0] & 4) != 0;
    const bool flight = !one_event && (data[0] & 8) != 0;
    const int preamble_requests = (data[0] >> 4) & 3;
    const int max_events = data[1] % 64;
    const int window = data[2] % 16;
    if (size < 3 + static_cast<std::size_t>(ncolumns)) return 0;
    const std::uint8_t *described = data + 3;
    const std::uint8_t *sent = described + ncolumns;
    const std::size_t sent_size = size - 3 - static_cast<std::size_t>(ncolumns);

    read_in_pieces(sent, sent_size);

    const int rows = one_event ? 1 : (max_events > 0 ? max_events : 1);
    std::vector<std::vector<unsigned char>> values(static_cast<std::size_t>(ncolumns));
    std::vector<std::vector<int>> counts(static_cast<std::size_t>(ncolumns)),
        statuses(static_cast<std::size_t>(ncolumns));
    std::vector<TM_Column> columns(static_cast<std::size_t>(ncolumns));
    for (int c = 0; c < ncolumns; ++c) {
        const std::size_t i = static_cast<std::size_t>(c);
        const int type = kTypes[described[c] & 3];
        const int width = kWidths[described[c] >> 4];
        values[i].resize(static_cast<std::size_t>(rows) * static_cast<std::size_t>(width) *
                         element_size(type));
        counts[i].assign(static_cast<std::size_t>(rows), -1);
        statuses[i].assign(static_cast<std::size_t>(rows), 1);
        static const char *const kNames[4] = {"A", "BB", "CCC", "DDDD"};
        columns[i] =
            TM_Column{kNames[c], type, width, values[i].data(), counts[i].data(), statuses[i].data()};
    }

    ScriptedPeer replies;
    replies.preload(sent, sent_size);
    replies.end_replies();
    int events = -1;
    int result = 0;
    if (flight) {
        std::string preamble;
        for (int k = 0; k < preamble_requests; ++k) {
            unsigned char frame[tm_wire::kFrameMax];
            unsigned char place[8] = {0x40, 0x20};
            const std::size_t length = tm_wire::encode_request(frame, tm_wire::kSetPosition, place, sizeof place);
            preamble.append(reinterpret_cast<const char *>(frame), length);
        }
        // Exactly the positions asked: the second half of the rows.
        const int positions_from = max_events / 2;
        std::vector<double> positions(static_cast<std::size_t>(max_events - positions_from));
        result = tm_columns::read_flight(replies.stream(), preamble, preamble_requests, columns.data(), ncolumns,
                                         positions.empty() ? nullptr : positions.data(), positions_from,
                                         max_events, window, &events);
    } else if (one_event) {
        result = TM_Get_Items(replies.stream(), columns.data(), ncolumns);
    } else {
        result = TM_Read_Columns(replies.stream(), columns.data(), ncolumns, max_events, window, &events);
    }
    // A negative result is the client's own error, recorded, or a server
    // status passed through, which leaves no local error on record.
    if (result < 0) FUZZ_CHECK(tmerrno == result || tmerrno == 0);
    const int filled = one_event ? (result == 0 ? 1 : 0) : events;
    if (!one_event) {
        FUZZ_CHECK(events >= 0 && events <= max_events);
        if (result == 0) FUZZ_CHECK(events == max_events);
    }
    for (int c = 0; c < ncolumns; ++c) {
        const std::size_t i = static_cast<std::size_t>(c);
        for (int r = 0; r < filled; ++r) {
            const int count = counts[i][static_cast<std::size_t>(r)];
            const int status = statuses[i][static_cast<std::size_t>(r)];
            FUZZ_CHECK(count >= 0 && count <= columns[i].width);
            FUZZ_CHECK(status != 0 || columns[i].type != TM_ITEM_CHAR || count >= 1);
            if (status != 0) FUZZ_CHECK(count == 0);
            if (status == 0 && columns[i].type == TM_ITEM_CHAR) {
                const unsigned char *row = values[i].data() + static_cast<std::size_t>(r) *
                                                                  static_cast<std::size_t>(columns[i].width);
                FUZZ_CHECK(row[count - 1] == '\0');
            }
        }
    }
    return 0;
}
