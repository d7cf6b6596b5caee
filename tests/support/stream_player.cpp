/*
 * Answers a reader's requests from a scripted list of event positions. A session loops on one
 * connection: it reads a request frame, takes the command from byte 4 and the payload from byte 5
 * on, and writes one reply. The cursor belongs to the connection, while the looks and the
 * selection counter are shared by the sessions of a player. A client must select before it
 * positions or finds, and find an event before it reads an item.
 */
#include "stream_player.h"

#include <algorithm>
#include <cstring>

#include "bytes.h"
#include "exchange/wire.h"

namespace {

// Gathers the eight bytes most significant first, so the result does not depend on the host's byte
// order; 3F F0 and six zero bytes give 1.0.
double get_be_double(const unsigned char *in)
{
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = bits << 8 | in[i];
    double value;
    std::memcpy(&value, &bits, 8);
    return value;
}

constexpr std::int32_t kEndOfData = -2030;
constexpr std::int32_t kRefused = -2099;

}  // namespace

LoopbackServer::Session StreamPlayer::session(long finds) const
{
    // The lambda holds its own shared_ptr, so a session may outlive the StreamPlayer that made it.
    auto shared = shared_;
    return [shared, finds](LoopbackConnection &connection) {
        const std::vector<double> *events = nullptr;
        std::size_t next = 0;
        long current = -1;
        long found = 0;
        for (;;) {
            Bytes frame;
            try {
                frame = connection.read_request();
            } catch (const std::exception &) {
                return;  // the client closed
            }
            const std::uint8_t command = frame[4];
            const unsigned char *payload = frame.data() + 5;
            const std::size_t length = frame.size() - 5;
            Bytes answer = reply(0);
            switch (command) {
                case tm_wire::kSelectStream:
                case tm_wire::kSelectTimeRange: {
                    // fetch_add returns the count before this selection: with two looks the third
                    // selection has k = 2 and is held at index 1.
                    const std::size_t k = static_cast<std::size_t>(shared->selections.fetch_add(1));
                    events = &shared->looks[std::min(k, shared->looks.size() - 1)];
                    next = 0;
                    current = -1;
                    break;
                }
                case tm_wire::kSetPosition: {
                    if (events == nullptr || length != 8) {
                        answer = reply(kRefused);
                        break;
                    }
                    const double position = get_be_double(payload);
                    // Stays at the end if no event is late enough, so the next find reports end of
                    // data. With events at 1, 2 and 3, position 2.5 gives next = 2.
                    next = events->size();
                    for (std::size_t i = 0; i < events->size(); ++i)
                        if ((*events)[i] >= position) {
                            next = i;
                            break;
                        }
                    current = -1;
                    break;
                }
                case tm_wire::kFindEvent:
                    if (events == nullptr || next >= events->size()) {
                        current = -1;
                        answer = reply(kEndOfData);
                        break;
                    }
                    // Tested after the end of data, so a used-up stream still reports its end when
                    // the quota is spent. With finds = 2 the third find breaks the link.
                    if (finds >= 0 && found == finds) {
                        // The link breaks after the replies sent so far,
                        // which the client still reads whole.
                        connection.end_replies();
                        connection.wait_for_close();
                        return;
                    }
                    ++found;
                    current = static_cast<long>(next++);
                    break;
                case tm_wire::kGetPosition:
                case tm_wire::kGetItemR8:
                    answer = current < 0 ? reply(kRefused)
                                         : reply(0, be_double((*events)[static_cast<std::size_t>(current)]));
                    break;
                case tm_wire::kGetItemI4:
                    answer =
                        current < 0 ? reply(kRefused) : reply(0, be32(static_cast<std::uint32_t>(current)));
                    break;
                case tm_wire::kClose:
                    connection.write(answer);
                    return;
                default:
                    break;  // announce, domain, no-op: accepted
            }
            try {
                connection.write(answer);
            } catch (const std::exception &) {
                return;
            }
        }
    };
}

std::vector<LoopbackServer::Session> StreamPlayer::sessions(const std::vector<long> &finds,
                                                            std::size_t count) const
{
    // An empty list gives sessions without a limit; {3, -1} with a count of 4 gives 3, -1, -1, -1.
    std::vector<LoopbackServer::Session> all;
    for (std::size_t i = 0; i < count; ++i)
        all.push_back(session(finds.empty() ? -1 : finds[std::min(i, finds.size() - 1)]));
    return all;
}
