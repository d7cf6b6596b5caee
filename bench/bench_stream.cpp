// Socket figures: the library beside a hand-written raw client, both against
// the same running server in the same run.
//
//   event loop R8    TM_Find_Event + TM_Get_Item_R8("CCSDS_SCET_UR8") per event
//   event loop text  TM_Find_Event + TM_Get_Item_Char(<text item>) per event
//   stream opening   TM_Select_Domain in the default connection mode, then close
//
// Each pass selects the stream afresh on both connections (not timed) and
// walks --events events on each, in blocks of --block events that alternate
// between the library and the raw client, so that load from other processes
// on the machine falls on both sides alike.  Stream opening alternates in
// blocks of --open-block opens.  Both loops add up what they read, and the sums must
// agree: the two clients walked the same data.
//
// Usage: tmbench_stream --port N --stream NAME [--host 127.0.0.1]
//            [--events 100000] [--block 5000] [--reps 3] [--text-item NAME]
//            [--opens 200] [--open-block 25] [--open-reps 15]
// The stream must hold at least --events events.
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "harness.h"
#include "raw_client.h"
#include "exchange/wire.h"
#include "tmclient.h"

namespace {

const char kMission[] = "veldan";
const char kSpacecraft[] = "veldan_a";
const char kInstrument[] = "tirsal";
const char kEvent[] = "packet";
const char kTimeItem[] = "CCSDS_SCET_UR8";
constexpr int kValues = 2000;  // the test client's buffer: 2000 values

struct Setup {
    const char *host;
    int port;
    const char *stream;
    const char *text_item;
    long events;
    long block;
    int reps;
    long opens;
    long open_block;
    int open_reps;
};

int library_open()
{
    int stream = -1;
    const int rc = TM_Select_Domain(&stream, kMission, kSpacecraft, kInstrument, kEvent);
    if (rc != 0) bench::library_failure("TM_Select_Domain", rc);
    return stream;
}

// The library's side of the loop figures.
struct LibrarySide {
    int stream = -1;
    const Setup *setup = nullptr;
    double sum = 0;
    double cpu = 0;  // CPU seconds of the walks

    void select()
    {
        const int rc = TM_Select_Stream(stream, setup->stream);
        if (rc != 0) bench::library_failure("TM_Select_Stream", rc);
    }

    double walk_r8(long n)
    {
        double values[kValues];
        int count = 0;
        const double cpu_start = bench::cpu_seconds_now();
        const double start = bench::seconds_now();
        for (long done = 0; done < n; ++done) {
            if (const int rc = TM_Find_Event(stream); rc != 0) bench::library_failure("TM_Find_Event", rc);
            const int rc = TM_Get_Item_R8(stream, kTimeItem, values, kValues, &count);
            if (rc != 0 || count < 1) bench::library_failure("TM_Get_Item_R8", rc);
            sum += values[0];
        }
        const double elapsed = bench::seconds_now() - start;
        cpu += bench::cpu_seconds_now() - cpu_start;
        return elapsed;
    }

    double walk_text(long n)
    {
        char text[kValues];
        int count = 0;
        const double cpu_start = bench::cpu_seconds_now();
        const double start = bench::seconds_now();
        for (long done = 0; done < n; ++done) {
            if (const int rc = TM_Find_Event(stream); rc != 0) bench::library_failure("TM_Find_Event", rc);
            const int rc = TM_Get_Item_Char(stream, setup->text_item, text, sizeof text, &count);
            if (rc != 0 || count < 1) bench::library_failure("TM_Get_Item_Char", rc);
            sum += count + static_cast<unsigned char>(text[0]);
        }
        const double elapsed = bench::seconds_now() - start;
        cpu += bench::cpu_seconds_now() - cpu_start;
        return elapsed;
    }

    double open_streams(long n)
    {
        const double cpu_start = bench::cpu_seconds_now();
        const double start = bench::seconds_now();
        for (long i = 0; i < n; ++i) close(library_open());
        const double elapsed = bench::seconds_now() - start;
        cpu += bench::cpu_seconds_now() - cpu_start;
        return elapsed;
    }
};

// The raw client's side: frames prepared once, as a hand-written loop would.
struct RawSide {
    double cpu = 0;  // CPU seconds of the walks
    sockaddr_in server{};
    std::vector<unsigned char> domain_frame;
    std::vector<unsigned char> select_frame;
    std::vector<unsigned char> find_frame;
    std::vector<unsigned char> r8_frame;
    std::vector<unsigned char> text_frame;
    raw::Connection connection;
    double sum = 0;

    void select()
    {
        raw::Reply reply;
        if (!connection.exchange(select_frame.data(), select_frame.size(), reply) || reply.status != 0)
            bench::fail("raw: stream selection failed (status %d)", reply.status);
    }

    void find(raw::Reply &reply)
    {
        if (!connection.exchange(find_frame.data(), find_frame.size(), reply) || reply.status != 0)
            bench::fail("raw: finding an event failed (status %d)", reply.status);
    }

    double walk_r8(long n)
    {
        raw::Reply reply;
        const double cpu_start = bench::cpu_seconds_now();
        const double start = bench::seconds_now();
        for (long done = 0; done < n; ++done) {
            find(reply);
            if (!connection.exchange(r8_frame.data(), r8_frame.size(), reply) || reply.status != 0 ||
                reply.size < 8 || reply.size % 8 != 0)
                bench::fail("raw: item reply failed (status %d, %u bytes)", reply.status, reply.size);
            sum += raw::be_double(reply.body);
        }
        const double elapsed = bench::seconds_now() - start;
        cpu += bench::cpu_seconds_now() - cpu_start;
        return elapsed;
    }

    double walk_text(long n)
    {
        raw::Reply reply;
        const double cpu_start = bench::cpu_seconds_now();
        const double start = bench::seconds_now();
        for (long done = 0; done < n; ++done) {
            find(reply);
            if (!connection.exchange(text_frame.data(), text_frame.size(), reply) || reply.status != 0 ||
                reply.size >= static_cast<std::uint32_t>(kValues))
                bench::fail("raw: item reply failed (status %d, %u bytes)", reply.status, reply.size);
            // As the library counts it: the text's size with its terminator,
            // and the first byte ("" for an empty text).
            sum += (reply.size + 1.0) + (reply.size > 0 ? reply.body[0] : 0);
        }
        const double elapsed = bench::seconds_now() - start;
        cpu += bench::cpu_seconds_now() - cpu_start;
        return elapsed;
    }

    double open_streams(long n)
    {
        const double cpu_start = bench::cpu_seconds_now();
        const double start = bench::seconds_now();
        for (long i = 0; i < n; ++i) {
            const raw::Connection stream = raw::open_default(server, domain_frame);
            if (!stream.is_open()) bench::fail("raw: opening a stream failed");
        }
        const double elapsed = bench::seconds_now() - start;
        cpu += bench::cpu_seconds_now() - cpu_start;
        return elapsed;
    }
};

bool same_sum(double a, double b)
{
    return std::fabs(a - b) <= 1e-9 * std::fmax(1.0, std::fabs(a));
}

void print_ratio_row(const std::string &figure, const bench::Series &library, const bench::Series &raw)
{
    bench::note_series((figure + ", library").c_str(), library);
    bench::note_series((figure + ", raw").c_str(), raw);
    const double ratio = bench::ratios(library, raw).median();
    bench::print_row(figure, bench::grouped(library.median()), bench::grouped(raw.median()),
                     bench::fixed(ratio, 3), ratio >= 0.95 ? "≥ 0.95: met" : "≥ 0.95: **missed**");
}

// One loop figure: passes of setup.events events per side, alternating in blocks.
template <class LibraryWalk, class RawWalk>
void loop_figure(const std::string &figure, const Setup &setup, LibrarySide &library, RawSide &raw,
                 LibraryWalk library_walk, RawWalk raw_walk)
{
    bench::Series library_rates, raw_rates;
    library.sum = raw.sum = 0;
    library.cpu = raw.cpu = 0;
    bench::alternate_blocks(
        setup.reps, setup.events, setup.block,
        [&] {
            library.select();
            raw.select();
        },
        library_walk, library_rates, raw_walk, raw_rates);
    if (!same_sum(library.sum, raw.sum))
        bench::fail("%s: the library read %.17g, the raw client %.17g", figure.c_str(), library.sum, raw.sum);
    const double walked = static_cast<double>(setup.events) * setup.reps;
    bench::note("%s: client CPU per event: library %s us, raw %s us", figure.c_str(),
                bench::fixed(1e6 * library.cpu / walked, 2).c_str(),
                bench::fixed(1e6 * raw.cpu / walked, 2).c_str());
    print_ratio_row(figure, library_rates, raw_rates);
}

}  // namespace

int main(int argc, char **argv)
{
    bench::set_program(argv[0]);
    Setup setup{};
    setup.host = bench::option_text(argc, argv, "--host", "127.0.0.1");
    setup.port = static_cast<int>(bench::option(argc, argv, "--port", 0));
    setup.stream = bench::option_text(argc, argv, "--stream", nullptr);
    setup.text_item = bench::option_text(argc, argv, "--text-item", nullptr);
    setup.events = bench::option(argc, argv, "--events", 100000);
    setup.block = bench::option(argc, argv, "--block", 5000);
    setup.reps = static_cast<int>(bench::option(argc, argv, "--reps", 3));
    setup.opens = bench::option(argc, argv, "--opens", 200);
    setup.open_block = bench::option(argc, argv, "--open-block", 25);
    setup.open_reps = static_cast<int>(bench::option(argc, argv, "--open-reps", 15));
    if (setup.port <= 0 || setup.stream == nullptr || setup.events < 1 || setup.block < 1 || setup.reps < 1 ||
        setup.open_block < 1)
        bench::fail(
            "usage: %s --port N --stream NAME [--host A] [--events N] [--block N] [--reps N] "
            "[--text-item NAME] [--opens N] [--open-block N] [--open-reps N]",
            argv[0]);

    // The library finds the server through the environment, in the default
    // connection mode.
    setenv("VELDAN_Server", setup.host, 1);
    setenv("VELDAN_TM", std::to_string(setup.port).c_str(), 1);
    unsetenv("VELDAN_SERVER_THREADED");

    RawSide raw;
    raw.server = raw::address(setup.host, setup.port);
    raw.domain_frame =
        raw::frame(tm_wire::kSelectDomain, raw::domain_text(kMission, kSpacecraft, kInstrument, kEvent));
    raw.select_frame = raw::frame(tm_wire::kSelectStream, std::string(setup.stream));
    raw.find_frame = raw::frame(tm_wire::kFindEvent);
    raw.r8_frame = raw::frame(tm_wire::kGetItemR8, std::string(kTimeItem));
    if (setup.text_item != nullptr)
        raw.text_frame = raw::frame(tm_wire::kGetItemChar, std::string(setup.text_item));
    raw.connection = raw::open_default(raw.server, raw.domain_frame);
    if (!raw.connection.is_open()) bench::fail("raw: cannot open a stream at %s:%d", setup.host, setup.port);

    LibrarySide library;
    library.stream = library_open();
    library.setup = &setup;

    // A short warm-up of both sides: connections, caches, the server's file.
    library.select();
    raw.select();
    library.walk_r8(std::min(setup.events, 2000L));
    raw.walk_r8(std::min(setup.events, 2000L));

    const std::string events = " (" + bench::grouped(static_cast<double>(setup.events)) + " events)";
    loop_figure(
        "1. event loop: TM_Find_Event + TM_Get_Item_R8, events/s" + events, setup, library, raw,
        [&](long n) { return library.walk_r8(n); }, [&](long n) { return raw.walk_r8(n); });
    if (setup.text_item != nullptr)
        loop_figure(
            "2a. event loop: TM_Find_Event + TM_Get_Item_Char, events/s" + events, setup, library, raw,
            [&](long n) { return library.walk_text(n); }, [&](long n) { return raw.walk_text(n); });

    if (setup.opens > 0 && setup.open_reps > 0) {
        bench::Series library_rates, raw_rates;
        library.cpu = raw.cpu = 0;
        bench::alternate_blocks(
            setup.open_reps, setup.opens, setup.open_block, [] {},
            [&](long n) { return library.open_streams(n); }, library_rates,
            [&](long n) { return raw.open_streams(n); }, raw_rates);
        const double opened = static_cast<double>(setup.opens) * setup.open_reps;
        bench::note("2b. stream opening: client CPU per open: library %s us, raw %s us",
                    bench::fixed(1e6 * library.cpu / opened, 1).c_str(),
                    bench::fixed(1e6 * raw.cpu / opened, 1).c_str());
        print_ratio_row("2b. stream opening, default mode (TM_Select_Domain), opens/s", library_rates,
                        raw_rates);
    }

    TM_Close(library.stream);
    return 0;
}
