// Column reads: TM_Read_Columns beside the single-request event loop and
// beside a hand-written client that pipelines the same frames, all against
// the same running server in the same run; and the cost of a reply time
// limit on the single-request loop.
//
//   7a  4 items per event (an R8, two I4, a text): the single-request loop
//       (TM_Find_Event + 4 TM_Get_Item_ calls) against TM_Read_Columns in
//       batches of --batch rows; goal >= 3x
//   7b  TM_Read_Columns against a raw client that pipelines the same frames
//       by hand (batches of --raw-batch events written at once, then their
//       replies read); goal >= 0.9
//   7e  TM_Read_Columns against the least-work pipelined client: one thread
//       writes the pre-encoded frames of every event as fast as the socket
//       takes them, another reads the replies in large chunks and copies
//       each value out; bounded by the server alone.  Goal >= 0.9
//   7c  TM_Find_Event + TM_Get_Item_R8 with a reply time limit of 100 ms
//       against the same loop without one; goal >= 0.98
//   7d  with --latency-port (a tmsim started with --latency 20): the
//       single-request loop against TM_Read_Columns over --latency-events
//       events, goal >= 100x; and TM_Read_Columns there against its own rate
//       without latency (what the server alone can answer), goal >= 0.8.
//       Without the port the row says it was skipped.
//
// Usage: tmbench_columns --port N --stream NAME [--host 127.0.0.1]
//            [--events 100000] [--batch 4096] [--reps 3] [--spec-events N]
//            [--raw-batch 256] [--timeout-events 30000]
//            [--latency-port N] [--latency-events 2000] [--latency-spec-events 200]
//            [--long-stream NAME] [--long-events 400000] [--long-window 0]
//            [--profile-only 1]
//
// --profile-only 1 reads --events events with TM_Read_Columns in batches of
// --batch and prints nothing: the program to run under callgrind or
// cachegrind (--toggle-collect=TM_Read_Columns_c) for instructions per
// event, without the baselines.
//
// Every call of TM_Read_Columns drains its window before it returns, so it
// pays one round trip of the link however few events it reads: over 20 ms
// a call of 2 000 events cannot come near the server's own rate (about a
// millisecond's work).  The sustained comparison reads --long-events of
// --long-stream in one call, with and without the latency, with the window
// the library grows to what the link carries (--long-window 0) or a fixed
// one.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "exchange/wire.h"
#include "harness.h"
#include "raw_client.h"
#include "tmclient.h"

namespace {

const char kMission[] = "veldan";
const char kSpacecraft[] = "veldan_a";
const char kInstrument[] = "tirsal";
const char kEvent[] = "packet";
constexpr int kTextWidth = 512;

struct Item {
    const char *name;
    int type;
    std::uint8_t command;
    int width;
};
const Item kItems[] = {
    {"CCSDS_SCET_UR8", TM_ITEM_R8, tm_wire::kGetItemR8, 1},
    {"CCSDS_APID", TM_ITEM_I4, tm_wire::kGetItemI4, 1},
    {"CCSDS_SEQUENCE_COUNT", TM_ITEM_I4, tm_wire::kGetItemI4, 1},
    {"CCSDS_USER_DATA", TM_ITEM_CHAR, tm_wire::kGetItemChar, kTextWidth},
};

int library_open(const char *host, int port, const char *stream_name)
{
    setenv("VELDAN_Server", host, 1);
    setenv("VELDAN_TM", std::to_string(port).c_str(), 1);
    int stream = -1;
    if (const int rc = TM_Select_Domain(&stream, kMission, kSpacecraft, kInstrument, kEvent); rc != 0)
        bench::library_failure("TM_Select_Domain", rc);
    if (const int rc = TM_Select_Stream(stream, stream_name); rc != 0)
        bench::library_failure("TM_Select_Stream", rc);
    return stream;
}

void select(int stream, const char *name)
{
    if (const int rc = TM_Select_Stream(stream, name); rc != 0)
        bench::library_failure("TM_Select_Stream", rc);
}

// Rows for one batch of the four items.
struct Rows {
    explicit Rows(int rows)
        : ur8(static_cast<std::size_t>(rows)),
          apid(static_cast<std::size_t>(rows)),
          sequence(static_cast<std::size_t>(rows)),
          text(static_cast<std::size_t>(rows) * kTextWidth),
          statuses(4 * static_cast<std::size_t>(rows))
    {
        void *values[] = {ur8.data(), apid.data(), sequence.data(), text.data()};
        for (int c = 0; c < 4; ++c)
            columns[c] =
                TM_Column{kItems[c].name,
                          kItems[c].type,
                          kItems[c].width,
                          values[c],
                          nullptr,
                          statuses.data() + static_cast<std::size_t>(c) * static_cast<std::size_t>(rows)};
    }
    std::vector<double> ur8;
    std::vector<int> apid, sequence;
    std::vector<char> text;
    std::vector<int> statuses;
    TM_Column columns[4];
};

// The library's column reads: n events in batches.  Seconds.
double read_columns(int stream, long n, int batch, double &sum, int window = 0)
{
    Rows rows(batch);
    const double start = bench::seconds_now();
    for (long done = 0; done < n;) {
        const int want = static_cast<int>(std::min<long>(batch, n - done));
        int events = 0;
        if (const int rc = TM_Read_Columns(stream, rows.columns, 4, want, window, &events);
            rc != 0 || events != want)
            bench::library_failure("TM_Read_Columns", rc);
        for (int r = 0; r < events; ++r)
            sum += rows.ur8[static_cast<std::size_t>(r)] + rows.apid[static_cast<std::size_t>(r)];
        done += events;
    }
    return bench::seconds_now() - start;
}

// The single-request loop over the same four items.  Seconds.
double spec_loop(int stream, long n, double &sum)
{
    double ur8[2];
    int apid[2], sequence[2];
    char text[kTextWidth];
    int count = 0;
    const double start = bench::seconds_now();
    for (long done = 0; done < n; ++done) {
        if (const int rc = TM_Find_Event(stream); rc != 0) bench::library_failure("TM_Find_Event", rc);
        if (const int rc = TM_Get_Item_R8(stream, kItems[0].name, ur8, 2, &count); rc != 0)
            bench::library_failure("TM_Get_Item_R8", rc);
        if (const int rc = TM_Get_Item_I4(stream, kItems[1].name, apid, 2, &count); rc != 0)
            bench::library_failure("TM_Get_Item_I4", rc);
        if (const int rc = TM_Get_Item_I4(stream, kItems[2].name, sequence, 2, &count); rc != 0)
            bench::library_failure("TM_Get_Item_I4", rc);
        if (const int rc = TM_Get_Item_Char(stream, kItems[3].name, text, sizeof text, &count); rc != 0)
            bench::library_failure("TM_Get_Item_Char", rc);
        sum += ur8[0] + apid[0];
    }
    return bench::seconds_now() - start;
}

// The event loop of figure 1 (find + one R8).  Seconds.
double r8_loop(int stream, long n, double &sum)
{
    double ur8[2000];
    int count = 0;
    const double start = bench::seconds_now();
    for (long done = 0; done < n; ++done) {
        if (const int rc = TM_Find_Event(stream); rc != 0) bench::library_failure("TM_Find_Event", rc);
        if (const int rc = TM_Get_Item_R8(stream, kItems[0].name, ur8, 2000, &count); rc != 0)
            bench::library_failure("TM_Get_Item_R8", rc);
        sum += ur8[0];
    }
    return bench::seconds_now() - start;
}

// A hand-written pipelining client: for each batch it writes every frame of
// its events in one send, then reads their replies from a large buffer and
// converts the values into rows, as a careful program without the library
// would.
struct RawPipeline {
    raw::Connection connection;
    std::vector<unsigned char> select_frame;
    std::vector<unsigned char> event_frames;  // find + the four items
    std::vector<unsigned char> buffer = std::vector<unsigned char>(1 << 20);
    std::size_t have = 0;

    void select()
    {
        raw::Reply reply;
        if (!connection.exchange(select_frame.data(), select_frame.size(), reply) || reply.status != 0)
            bench::fail("raw: stream selection failed");
    }

    // Makes `n` bytes available at the front of the buffer.
    void need(std::size_t n)
    {
        while (have < n) {
            if (buffer.size() < n) buffer.resize(n);
            const ssize_t got = recv(connection.fd(), buffer.data() + have, buffer.size() - have, 0);
            if (got <= 0) bench::fail("raw: connection lost");
            have += static_cast<std::size_t>(got);
        }
    }
    void drop(std::size_t n)
    {
        std::memmove(buffer.data(), buffer.data() + n, have - n);
        have -= n;
    }

    double walk(long n, int batch, double &sum)
    {
        Rows rows(batch);
        std::vector<unsigned char> frames;
        const double start = bench::seconds_now();
        for (long done = 0; done < n;) {
            const int want = static_cast<int>(std::min<long>(batch, n - done));
            frames.clear();
            for (int e = 0; e < want; ++e)
                frames.insert(frames.end(), event_frames.begin(), event_frames.end());
            if (!connection.send_frame(frames.data(), frames.size())) bench::fail("raw: send failed");
            for (int e = 0; e < want; ++e) {
                for (int slot = 0; slot < 5; ++slot) {
                    need(tm_wire::kReplyHeader);
                    const tm_wire::ReplyHeader header = tm_wire::decode_reply_header(buffer.data());
                    if (header.status != 0) bench::fail("raw: status %d", header.status);
                    const std::size_t body = header.length - 4u;
                    need(tm_wire::kReplyHeader + body);
                    const unsigned char *at = buffer.data() + tm_wire::kReplyHeader;
                    const std::size_t r = static_cast<std::size_t>(e);
                    if (slot == 1) {
                        rows.ur8[r] = raw::be_double(at);
                    } else if (slot == 2 || slot == 3) {
                        (slot == 2 ? rows.apid : rows.sequence)[r] = static_cast<int>(tm_wire::get_be32(at));
                    } else if (slot == 4) {
                        const std::size_t size = std::min<std::size_t>(body, kTextWidth - 1);
                        std::memcpy(&rows.text[r * kTextWidth], at, size);
                        rows.text[r * kTextWidth + size] = '\0';
                    }
                    drop(tm_wire::kReplyHeader + body);
                }
                sum += rows.ur8[static_cast<std::size_t>(e)] + rows.apid[static_cast<std::size_t>(e)];
            }
            done += want;
        }
        return bench::seconds_now() - start;
    }
};

// The least-work pipelined client, the floor of the column reads: what a
// client that does nothing but move the bytes can get from the server.  A
// writer thread sends the frames of every event (find + the four items),
// pre-encoded once into a block of many events, as fast as the socket
// takes them; the reading thread receives in large chunks, walks the
// frames and copies each value into its column, byte order swapped.
// Columns hold `rows` events and are reused round the ring.
struct LeastWork {
    raw::Connection connection;
    std::vector<unsigned char> select_frame;
    std::vector<unsigned char> block;  // the frames of kBlockEvents events
    static constexpr long kBlockEvents = 4096;

    void prepare(const std::vector<unsigned char> &event_frames)
    {
        block.clear();
        for (long e = 0; e < kBlockEvents; ++e)
            block.insert(block.end(), event_frames.begin(), event_frames.end());
    }

    void select()
    {
        raw::Reply reply;
        if (!connection.exchange(select_frame.data(), select_frame.size(), reply) || reply.status != 0)
            bench::fail("least-work: stream selection failed");
    }

    double read(long n, int rows_per_ring, double &sum)
    {
        Rows rows(rows_per_ring);
        std::vector<unsigned char> buffer(std::size_t{4} << 20);
        const int fd = connection.fd();
        const double start = bench::seconds_now();
        raw::BlockWriter writer(fd, block, kBlockEvents, n);
        std::size_t have = 0;
        const long replies = 5 * n;
        long reply = 0;
        while (reply < replies) {
            const ssize_t got = recv(fd, buffer.data() + have, buffer.size() - have, 0);
            if (got <= 0) {
                if (got < 0 && errno == EINTR) continue;
                writer.join();
                bench::fail("least-work: connection lost%s", writer.failed() ? " (send failed)" : "");
            }
            have += static_cast<std::size_t>(got);
            std::size_t at = 0;
            while (reply < replies && have - at >= tm_wire::kReplyHeader) {
                const tm_wire::ReplyHeader header = tm_wire::decode_reply_header(buffer.data() + at);
                if (header.status != 0 || header.length < 4)
                    bench::fail("least-work: status %d", header.status);
                const std::size_t body = header.length - 4u;
                if (have - at < tm_wire::kReplyHeader + body) break;
                const unsigned char *value = buffer.data() + at + tm_wire::kReplyHeader;
                const long event = reply / 5;
                const std::size_t r = static_cast<std::size_t>(event % rows_per_ring);
                switch (reply % 5) {
                    case 1:
                        rows.ur8[r] = tm_wire::get_be_double(value);
                        break;
                    case 2:
                        rows.apid[r] = static_cast<int>(tm_wire::get_be32(value));
                        break;
                    case 3:
                        rows.sequence[r] = static_cast<int>(tm_wire::get_be32(value));
                        break;
                    case 4: {
                        const std::size_t size = std::min<std::size_t>(body, kTextWidth - 1);
                        std::memcpy(&rows.text[r * kTextWidth], value, size);
                        rows.text[r * kTextWidth + size] = '\0';
                        sum += rows.ur8[r] + rows.apid[r];
                        break;
                    }
                    default:
                        break;
                }
                at += tm_wire::kReplyHeader + body;
                ++reply;
            }
            // A frame larger than the buffer cannot happen with these items;
            // the partial frame moves to the front.
            std::memmove(buffer.data(), buffer.data() + at, have - at);
            have -= at;
        }
        const double elapsed = bench::seconds_now() - start;
        writer.join();
        if (have != 0) bench::fail("least-work: %zu bytes beyond the last reply", have);
        return elapsed;
    }
};

void ratio_row(const std::string &figure, const bench::Series &library, const bench::Series &baseline,
               const std::string &baseline_text, double goal, const char *goal_text)
{
    bench::note_series((figure + ", library").c_str(), library);
    bench::note_series((figure + ", baseline").c_str(), baseline);
    const double ratio = bench::ratios(library, baseline).median();
    bench::print_row(figure, bench::grouped(library.median()), baseline_text, bench::fixed(ratio, 3) + "×",
                     std::string(goal_text) + (ratio >= goal ? ": met" : ": not met"));
}

}  // namespace

int main(int argc, char **argv)
{
    bench::set_program(argv[0]);
    const char *host = bench::option_text(argc, argv, "--host", "127.0.0.1");
    const int port = static_cast<int>(bench::option(argc, argv, "--port", 0));
    const char *stream_name = bench::option_text(argc, argv, "--stream", nullptr);
    const long events = bench::option(argc, argv, "--events", 100000);
    const int batch = static_cast<int>(bench::option(argc, argv, "--batch", 4096));
    const int reps = static_cast<int>(bench::option(argc, argv, "--reps", 3));
    const long spec_events = bench::option(argc, argv, "--spec-events", events);
    const int raw_batch = static_cast<int>(bench::option(argc, argv, "--raw-batch", 256));
    const long timeout_events = bench::option(argc, argv, "--timeout-events", 30000);
    const int latency_port = static_cast<int>(bench::option(argc, argv, "--latency-port", 0));
    const long latency_events = bench::option(argc, argv, "--latency-events", 2000);
    const long latency_spec_events = bench::option(argc, argv, "--latency-spec-events", 200);
    const char *long_stream = bench::option_text(argc, argv, "--long-stream", nullptr);
    const long long_events = bench::option(argc, argv, "--long-events", 400000);
    const int long_window = static_cast<int>(bench::option(argc, argv, "--long-window", 0));
    if (port <= 0 || stream_name == nullptr || events < 1 || batch < 1 || reps < 1 || raw_batch < 1)
        bench::fail(
            "usage: %s --port N --stream NAME [--events N] [--batch N] [--reps N] [--spec-events N] "
            "[--raw-batch N] [--timeout-events N] [--latency-port N] [--latency-events N]",
            argv[0]);
    unsetenv("VELDAN_SERVER_THREADED");
    unsetenv("VELDAN_TM_TIMEOUT");

    const int columns_stream = library_open(host, port, stream_name);
    if (bench::option(argc, argv, "--profile-only", 0) != 0) {
        double sum = 0;
        read_columns(columns_stream, events, batch, sum);
        TM_Close(columns_stream);
        return sum < 0 ? 1 : 0;
    }
    const int loop_stream = library_open(host, port, stream_name);
    double sum_columns = 0, sum_other = 0;

    // 7a: the single-request loop against the column reads.
    {
        bench::Series columns_rates, loop_rates;
        bench::alternate(
            reps,
            [&] {
                select(columns_stream, stream_name);
                return bench::rate(events, read_columns(columns_stream, events, batch, sum_columns));
            },
            columns_rates,
            [&] {
                select(loop_stream, stream_name);
                return bench::rate(spec_events, spec_loop(loop_stream, spec_events, sum_other));
            },
            loop_rates);
        ratio_row("7a. 4 items per event: TM_Read_Columns (batches of " + bench::grouped(batch) +
                      ") vs find + 4 calls, events/s (" + bench::grouped(static_cast<double>(events)) +
                      " events)",
                  columns_rates, loop_rates, bench::grouped(loop_rates.median()), 3.0, "≥ 3×");

        // 7b: against a client that pipelines the same frames by hand.
        RawPipeline raw;
        const sockaddr_in server = raw::address(host, port);
        raw.connection = raw::open_default(
            server,
            raw::frame(tm_wire::kSelectDomain, raw::domain_text(kMission, kSpacecraft, kInstrument, kEvent)));
        if (!raw.connection.is_open()) bench::fail("raw: cannot open a stream");
        raw.select_frame = raw::frame(tm_wire::kSelectStream, std::string(stream_name));
        raw.event_frames = raw::frame(tm_wire::kFindEvent);
        for (const Item &item : kItems) {
            const std::vector<unsigned char> f = raw::frame(item.command, std::string(item.name));
            raw.event_frames.insert(raw.event_frames.end(), f.begin(), f.end());
        }
        bench::Series columns_again, raw_rates;
        double sum_raw = 0, sum_lib = 0;
        bench::alternate(
            reps,
            [&] {
                select(columns_stream, stream_name);
                return bench::rate(events, read_columns(columns_stream, events, batch, sum_lib));
            },
            columns_again,
            [&] {
                raw.select();
                return bench::rate(events, raw.walk(events, raw_batch, sum_raw));
            },
            raw_rates);
        if (sum_raw != sum_lib) bench::fail("the raw client and the library read different values");
        ratio_row("7b. TM_Read_Columns vs a raw client pipelining the same frames (batches of " +
                      bench::grouped(raw_batch) + "), events/s",
                  columns_again, raw_rates, bench::grouped(raw_rates.median()), 0.9, "≥ 0.9");

        // 7e: against the least-work pipelined client.
        LeastWork least;
        least.connection = raw::open_default(
            server,
            raw::frame(tm_wire::kSelectDomain, raw::domain_text(kMission, kSpacecraft, kInstrument, kEvent)));
        if (!least.connection.is_open()) bench::fail("least-work: cannot open a stream");
        least.select_frame = raw.select_frame;
        least.prepare(raw.event_frames);
        bench::Series columns_third, least_rates;
        double sum_least = 0, sum_lib_again = 0;
        bench::alternate(
            reps,
            [&] {
                select(columns_stream, stream_name);
                return bench::rate(events, read_columns(columns_stream, events, batch, sum_lib_again));
            },
            columns_third,
            [&] {
                least.select();
                return bench::rate(events, least.read(events, batch, sum_least));
            },
            least_rates);
        if (sum_least != sum_lib_again)
            bench::fail("the least-work client and the library read different values");
        ratio_row("7e. TM_Read_Columns (batches of " + bench::grouped(batch) +
                      ") vs the least-work pipelined client (writer and reader threads), events/s",
                  columns_third, least_rates, bench::grouped(least_rates.median()) + " (least-work client)",
                  0.9, "≥ 0.9");

        // 7d: the same over a link with 20 ms of latency.
        if (latency_port > 0) {
            const int slow_columns = library_open(host, latency_port, stream_name);
            const int slow_loop = library_open(host, latency_port, stream_name);
            bench::Series slow_columns_rates, slow_loop_rates;
            bench::alternate(
                1,
                [&] {
                    select(slow_columns, stream_name);
                    return bench::rate(latency_events,
                                       read_columns(slow_columns, latency_events, batch, sum_columns));
                },
                slow_columns_rates,
                [&] {
                    select(slow_loop, stream_name);
                    return bench::rate(latency_spec_events,
                                       spec_loop(slow_loop, latency_spec_events, sum_other));
                },
                slow_loop_rates);
            ratio_row("7d. with tmsim --latency 20: TM_Read_Columns vs find + 4 calls, events/s (" +
                          bench::grouped(static_cast<double>(latency_events)) + " events)",
                      slow_columns_rates, slow_loop_rates, bench::grouped(slow_loop_rates.median()), 100.0,
                      "≥ 100×");
            if (long_stream != nullptr) {
                const int fast = library_open(host, port, long_stream);
                const int slow = library_open(host, latency_port, long_stream);
                const int rows = static_cast<int>(long_events);
                bench::Series fast_rates, slow_rates;
                bench::alternate(
                    reps,
                    [&] {
                        select(slow, long_stream);
                        return bench::rate(long_events,
                                           read_columns(slow, long_events, rows, sum_columns, long_window));
                    },
                    slow_rates,
                    [&] {
                        select(fast, long_stream);
                        return bench::rate(long_events,
                                           read_columns(fast, long_events, rows, sum_other, long_window));
                    },
                    fast_rates);
                ratio_row("7d. with tmsim --latency 20, sustained: TM_Read_Columns, one call of " +
                              bench::grouped(static_cast<double>(long_events)) + " events (window " +
                              (long_window > 0 ? bench::grouped(long_window) : std::string("the library's")) +
                              ") vs the same without latency, events/s",
                          slow_rates, fast_rates, bench::grouped(fast_rates.median()), 0.8, "≥ 0.8");
                TM_Close(fast);
                TM_Close(slow);
            }
            TM_Close(slow_columns);
            TM_Close(slow_loop);
        } else {
            bench::print_row("7d. with tmsim --latency 20", "skipped: this tmsim has no --latency option", "",
                             "", "≥ 100×; ≥ 0.8 of the rate without latency");
        }
    }

    // 7c: the deadline arithmetic on the single-request loop.
    {
        bench::Series limited, unlimited;
        bench::alternate_blocks(
            reps, timeout_events, 5000, [&] { select(loop_stream, stream_name); },
            [&](long n) {
                TM_Set_Timeout(loop_stream, 100);
                return r8_loop(loop_stream, n, sum_other);
            },
            limited,
            [&](long n) {
                TM_Set_Timeout(loop_stream, 0);
                return r8_loop(loop_stream, n, sum_other);
            },
            unlimited);
        TM_Set_Timeout(loop_stream, 0);
        ratio_row("7c. TM_Find_Event + TM_Get_Item_R8 with a 100 ms reply limit vs none, events/s (" +
                      bench::grouped(static_cast<double>(timeout_events)) + " events)",
                  limited, unlimited, bench::grouped(unlimited.median()), 0.98, "≥ 0.98");
    }

    if (sum_columns < 0 || sum_other < 0) bench::note("sums %f %f", sum_columns, sum_other);
    TM_Close(columns_stream);
    TM_Close(loop_stream);
    return 0;
}
