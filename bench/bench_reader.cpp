// Readers: what resuming costs.  Against one running server, in the same
// run, with 4 items per event (an R8, two I4, a text) in batches of
// --batch rows:
//
//   R1  TM_Reader_Read on an unbroken link against TM_Read_Columns on the
//       same stream; goal >= 0.95 (the reader asks positions for the last
//       two rows of each batch and finds its last row again once)
//   R2  TM_Reader_Read through a proxy that resets the link every
//       --reset-bytes bytes (default 200 KB) against TM_Read_Columns on the
//       unbroken link; goal >= 0.5
//
// And what bounds them: the time of one round trip on the direct link
// (TM_Get_Position), which each of the reader's batches pays three more
// times than TM_Read_Columns (the positions of its last rows, setting its
// place, finding it again); and the time of a reconnection that does the
// least work through the same kind of proxy (connect, set-up, domain,
// selection, one event found, close), which each reconnection of R2 pays
// at least.  Each gives the ratio its figure could reach at most if
// nothing else cost anything.
//
// Usage: tmbench_reader --port N --stream NAME [--events 100000]
//            [--batch 4096] [--reps 3] [--reset-bytes 200000]
// The server is reached at 127.0.0.1 in the single-connection mode (the
// proxy passes one connection through).
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"
#include "link_proxy.h"
#include "tmclient.h"

namespace {

const char kMission[] = "veldan";
const char kSpacecraft[] = "veldan_a";
const char kInstrument[] = "tirsal";
const char kEvent[] = "packet";
constexpr int kTextWidth = 512;

struct Rows {
    explicit Rows(int rows)
        : ur8(static_cast<std::size_t>(rows)),
          apid(static_cast<std::size_t>(rows)),
          sequence(static_cast<std::size_t>(rows)),
          text(static_cast<std::size_t>(rows) * kTextWidth),
          statuses(4 * static_cast<std::size_t>(rows))
    {
        const std::size_t n = static_cast<std::size_t>(rows);
        columns[0] = {"CCSDS_SCET_UR8", TM_ITEM_R8, 1, ur8.data(), nullptr, statuses.data()};
        columns[1] = {"CCSDS_APID", TM_ITEM_I4, 1, apid.data(), nullptr, statuses.data() + n};
        columns[2] = {"CCSDS_SEQUENCE_COUNT", TM_ITEM_I4, 1, sequence.data(), nullptr, statuses.data() + 2 * n};
        columns[3] = {"CCSDS_USER_DATA", TM_ITEM_CHAR, kTextWidth, text.data(), nullptr, statuses.data() + 3 * n};
    }
    std::vector<double> ur8;
    std::vector<int> apid, sequence;
    std::vector<char> text;
    std::vector<int> statuses;
    TM_Column columns[4];
};

// TM_Read_Columns over n events from the stream's start.  Seconds.
double read_columns(const TM_Server &at, const char *name, long n, int batch, double &sum)
{
    int stream = -1;
    if (const int rc = TM_Select_Domain_At(&stream, &at, kMission, kSpacecraft, kInstrument, kEvent); rc != 0)
        bench::library_failure("TM_Select_Domain_At", rc);
    if (const int rc = TM_Select_Stream(stream, name); rc != 0) bench::library_failure("TM_Select_Stream", rc);
    Rows rows(batch);
    const double start = bench::seconds_now();
    for (long done = 0; done < n;) {
        const int want = static_cast<int>(std::min<long>(batch, n - done));
        int events = 0;
        if (const int rc = TM_Read_Columns(stream, rows.columns, 4, want, 0, &events); rc != 0 || events != want)
            bench::library_failure("TM_Read_Columns", rc);
        for (int r = 0; r < events; ++r) sum += rows.ur8[static_cast<std::size_t>(r)];
        done += events;
    }
    const double elapsed = bench::seconds_now() - start;
    TM_Close(stream);
    return elapsed;
}

// Seconds per call of `once`, over `calls` calls.
template <typename F>
double per_call(int calls, F once)
{
    const double start = bench::seconds_now();
    for (int i = 0; i < calls; ++i) once();
    return (bench::seconds_now() - start) / calls;
}

// A stream of the domain at `at`, with `name` selected.
int open_stream(const TM_Server &at, const char *name)
{
    int stream = -1;
    if (const int rc = TM_Select_Domain_At(&stream, &at, kMission, kSpacecraft, kInstrument, kEvent); rc != 0)
        bench::library_failure("TM_Select_Domain_At", rc);
    if (const int rc = TM_Select_Stream(stream, name); rc != 0) bench::library_failure("TM_Select_Stream", rc);
    return stream;
}

// A reader over n events from the stream's start.  Seconds; *reconnections
// receives the reader's count.
double read_reader(const TM_Server &at, const char *name, long n, int batch, double &sum, long *reconnections)
{
    TM_Reader_Options o{};
    o.server = &at;
    o.mission = kMission;
    o.spacecraft = kSpacecraft;
    o.instrument = kInstrument;
    o.event = kEvent;
    o.stream = name;
    o.retries = 10;
    TM_Reader *reader = TM_Reader_Open(&o);
    if (reader == nullptr) bench::library_failure("TM_Reader_Open", tmerrno);
    Rows rows(batch);
    const double start = bench::seconds_now();
    for (long done = 0; done < n;) {
        const int want = static_cast<int>(std::min<long>(batch, n - done));
        int events = 0;
        if (const int rc = TM_Reader_Read(reader, rows.columns, 4, want, &events); rc != 0 || events != want)
            bench::library_failure("TM_Reader_Read", rc);
        for (int r = 0; r < events; ++r) sum += rows.ur8[static_cast<std::size_t>(r)];
        done += events;
    }
    const double elapsed = bench::seconds_now() - start;
    TM_Reader_Counters counters{};
    TM_Reader_Stats(reader, &counters);
    *reconnections = counters.reconnections;
    TM_Reader_Close(reader);
    return elapsed;
}

}  // namespace

int main(int argc, char **argv)
{
    bench::set_program(argv[0]);
    const int port = static_cast<int>(bench::option(argc, argv, "--port", 0));
    const char *name = bench::option_text(argc, argv, "--stream", nullptr);
    const long events = bench::option(argc, argv, "--events", 100000);
    const int batch = static_cast<int>(bench::option(argc, argv, "--batch", 4096));
    const int reps = static_cast<int>(bench::option(argc, argv, "--reps", 3));
    const long reset_bytes = bench::option(argc, argv, "--reset-bytes", 200000);
    if (port <= 0 || port > 65535 || name == nullptr || events < 1 || batch < 1 || reps < 1 || reset_bytes < 1)
        bench::fail("usage: %s --port N --stream NAME [--events N] [--batch N] [--reps N] [--reset-bytes N]",
                    argv[0]);

    const TM_Server direct{"127.0.0.1", port, 1, -1};
    double sum = 0;

    bench::Series reader_rate, columns_rate;
    long reconnections = 0;
    bench::alternate(
        reps, [&] { return bench::rate(events, read_reader(direct, name, events, batch, sum, &reconnections)); },
        reader_rate, [&] { return bench::rate(events, read_columns(direct, name, events, batch, sum)); },
        columns_rate);
    const bench::Series r1 = bench::ratios(reader_rate, columns_rate);
    bench::print_row("R1 reader, unbroken link (events/s)", bench::grouped(reader_rate.median()),
                     bench::grouped(columns_rate.median()), bench::fixed(r1.median(), 2), ">= 0.95");
    bench::note_series("R1 reader", reader_rate);
    bench::note_series("R1 TM_Read_Columns", columns_rate);

    // Every connection through the proxy carries exactly reset_bytes.
    LinkProxy proxy({static_cast<std::uint16_t>(port), 1, static_cast<std::size_t>(reset_bytes),
                     static_cast<std::size_t>(reset_bytes)});
    const TM_Server broken{"127.0.0.1", proxy.port(), 1, -1};
    bench::Series broken_rate, columns_again;
    long total_reconnections = 0;
    bench::alternate(
        reps,
        [&] {
            const double r = bench::rate(events, read_reader(broken, name, events, batch, sum, &reconnections));
            total_reconnections += reconnections;
            return r;
        },
        broken_rate, [&] { return bench::rate(events, read_columns(direct, name, events, batch, sum)); },
        columns_again);
    const bench::Series r2 = bench::ratios(broken_rate, columns_again);
    bench::print_row("R2 reader, reset every " + bench::grouped(static_cast<double>(reset_bytes)) +
                         " bytes (events/s)",
                     bench::grouped(broken_rate.median()), bench::grouped(columns_again.median()),
                     bench::fixed(r2.median(), 2), ">= 0.5");
    bench::note_series("R2 reader", broken_rate);
    bench::note("R2: %ld reconnections in %d reads (%d resets at the proxy); checksum %g", total_reconnections,
                reps, proxy.resets(), sum);

    // What bounds R1: the round trip a reader's batch adds (setting its
    // place and finding it again).
    constexpr int kTripsPerBatch = 1;
    const int stream = open_stream(direct, name);
    if (const int rc = TM_Find_Event(stream); rc != 0) bench::library_failure("TM_Find_Event", rc);
    double position = 0;
    const double trip = per_call(2000, [&] {
        if (const int rc = TM_Get_Position(stream, &position); rc != 0)
            bench::library_failure("TM_Get_Position", rc);
    });
    TM_Close(stream);
    const double batch_seconds = std::min<double>(batch, static_cast<double>(events)) / columns_rate.median();
    const double r1_bound = batch_seconds / (batch_seconds + kTripsPerBatch * trip);
    bench::print_row("R1 bound: a batch of " + bench::grouped(std::min<double>(batch, static_cast<double>(events))) +
                         " rows of TM_Read_Columns beside the same plus " + std::to_string(kTripsPerBatch) +
                         " round trip of " +
                         bench::fixed(trip * 1e6, 1) + " us (seconds per batch)",
                     bench::fixed(batch_seconds + kTripsPerBatch * trip, 6), bench::fixed(batch_seconds, 6),
                     bench::fixed(r1_bound, 2), "(R1 at most)");

    // What bounds R2: a reconnection's least work, through the same kind of
    // proxy, never reset.
    LinkProxy plain({static_cast<std::uint16_t>(port)});
    const TM_Server relayed{"127.0.0.1", plain.port(), 1, -1};
    const double reconnection = per_call(200, [&] {
        const int s = open_stream(relayed, name);
        if (const int rc = TM_Find_Event(s); rc != 0) bench::library_failure("TM_Find_Event", rc);
        TM_Close(s);
    });
    const double direct_reconnection = per_call(200, [&] {
        const int s = open_stream(direct, name);
        if (const int rc = TM_Find_Event(s); rc != 0) bench::library_failure("TM_Find_Event", rc);
        TM_Close(s);
    });
    bench::note("R2 bound: a least-work reconnection takes %.3f ms through the proxy, %.3f ms direct",
                reconnection * 1e3, direct_reconnection * 1e3);
    const double per_read = static_cast<double>(total_reconnections) / reps;
    const double unbroken = static_cast<double>(events) / columns_again.median();
    const double r2_bound = unbroken / (unbroken + per_read * reconnection);
    bench::print_row("R2 bound: TM_Read_Columns unbroken beside the same plus " + bench::fixed(per_read, 1) +
                         " least-work reconnections of " + bench::fixed(reconnection * 1e3, 3) +
                         " ms through the proxy (seconds per read)",
                     bench::fixed(unbroken + per_read * reconnection, 4), bench::fixed(unbroken, 4),
                     bench::fixed(r2_bound, 2), "(R2 at most)");
    return 0;
}
