// Socket figures: the library beside a hand-written raw client, both against
// the same running server in the same run.
//
//   event loop R8    TM_Find_Event + TM_Get_Item_R8("CCSDS_SCET_UR8") per event
//   event loop text  TM_Find_Event + TM_Get_Item_Char(<text item>) per event
//   stream opening   TM_Select_Domain in the default connection mode, then close
//
// Usage: tmbench_stream --host 127.0.0.1 --port N --stream NAME
//            [--events 100000] [--reps 3] [--text-item NAME] [--opens 1000]
//            [--open-reps 5]
// The stream must hold at least --events events; each pass selects it afresh
// (not timed) and times --events events.  Both loops add up what they read,
// and the sums must agree: the two clients walked the same data.
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "harness.h"
#include "raw_client.h"
#include "server/wire.h"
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
    int reps;
    long opens;
    int open_reps;
};

// What one pass read; the library's and the raw client's must agree.
struct Pass {
    double rate = 0;
    double sum = 0;
};

void report_library_failure(const char *what, int rc)
{
    char text[2000];
    int length = 0;
    std::string detail;
    if (rc < 0 && TM_Error_Stack(-1, "message", text, sizeof text, &length) == 0) detail = text;
    bench::fail("library: %s failed with %d %s", what, rc, detail.c_str());
}

int library_open()
{
    int stream = -1;
    const int rc = TM_Select_Domain(&stream, kMission, kSpacecraft, kInstrument, kEvent);
    if (rc != 0) report_library_failure("TM_Select_Domain", rc);
    return stream;
}

void library_select(int stream, const char *name)
{
    const int rc = TM_Select_Stream(stream, name);
    if (rc != 0) report_library_failure("TM_Select_Stream", rc);
}

Pass library_r8_pass(int stream, const Setup &setup)
{
    library_select(stream, setup.stream);
    double values[kValues];
    int count = 0;
    Pass pass;
    long done = 0;
    const double start = bench::seconds_now();
    for (; done < setup.events; ++done) {
        if (TM_Find_Event(stream) != 0) break;
        const int rc = TM_Get_Item_R8(stream, kTimeItem, values, kValues, &count);
        if (rc != 0 || count < 1) report_library_failure("TM_Get_Item_R8", rc);
        pass.sum += values[0];
    }
    pass.rate = bench::rate(done, bench::seconds_now() - start);
    if (done < setup.events) bench::fail("library: the stream ended after %ld events", done);
    return pass;
}

Pass library_text_pass(int stream, const Setup &setup)
{
    library_select(stream, setup.stream);
    char text[kValues];
    int count = 0;
    Pass pass;
    long done = 0;
    const double start = bench::seconds_now();
    for (; done < setup.events; ++done) {
        if (TM_Find_Event(stream) != 0) break;
        const int rc = TM_Get_Item_Char(stream, setup.text_item, text, sizeof text, &count);
        if (rc != 0 || count < 1) report_library_failure("TM_Get_Item_Char", rc);
        pass.sum += count + static_cast<unsigned char>(text[0]);
    }
    pass.rate = bench::rate(done, bench::seconds_now() - start);
    if (done < setup.events) bench::fail("library: the stream ended after %ld events", done);
    return pass;
}

double library_open_rate(const Setup &setup)
{
    const double start = bench::seconds_now();
    for (long i = 0; i < setup.opens; ++i) close(library_open());
    return bench::rate(setup.opens, bench::seconds_now() - start);
}

// The raw client's side: frames prepared once, as a hand-written loop would.
struct RawSide {
    sockaddr_in server{};
    std::vector<unsigned char> domain_frame;
    std::vector<unsigned char> select_frame;
    std::vector<unsigned char> find_frame;
    std::vector<unsigned char> r8_frame;
    std::vector<unsigned char> text_frame;
    raw::Connection connection;
};

void raw_select(RawSide &side)
{
    raw::Reply reply;
    if (!side.connection.exchange(side.select_frame.data(), side.select_frame.size(), reply) ||
        reply.status != 0)
        bench::fail("raw: stream selection failed (status %d)", reply.status);
}

Pass raw_r8_pass(RawSide &side, const Setup &setup)
{
    raw_select(side);
    raw::Connection &c = side.connection;
    raw::Reply reply;
    Pass pass;
    long done = 0;
    const double start = bench::seconds_now();
    for (; done < setup.events; ++done) {
        if (!c.exchange(side.find_frame.data(), side.find_frame.size(), reply) || reply.status != 0) break;
        if (!c.exchange(side.r8_frame.data(), side.r8_frame.size(), reply) || reply.status != 0 ||
            reply.size < 8 || reply.size % 8 != 0)
            bench::fail("raw: item reply failed (status %d, %u bytes)", reply.status, reply.size);
        pass.sum += raw::be_double(reply.body);
    }
    pass.rate = bench::rate(done, bench::seconds_now() - start);
    if (done < setup.events) bench::fail("raw: the stream ended after %ld events", done);
    return pass;
}

Pass raw_text_pass(RawSide &side, const Setup &setup)
{
    raw_select(side);
    raw::Connection &c = side.connection;
    raw::Reply reply;
    Pass pass;
    long done = 0;
    const double start = bench::seconds_now();
    for (; done < setup.events; ++done) {
        if (!c.exchange(side.find_frame.data(), side.find_frame.size(), reply) || reply.status != 0) break;
        if (!c.exchange(side.text_frame.data(), side.text_frame.size(), reply) || reply.status != 0 ||
            reply.size >= static_cast<std::uint32_t>(kValues))
            bench::fail("raw: item reply failed (status %d, %u bytes)", reply.status, reply.size);
        // The library reports the text's size with its terminator, and an
        // empty text as "" (first byte 0).
        pass.sum += (reply.size + 1.0) + (reply.size > 0 ? reply.body[0] : 0);
    }
    pass.rate = bench::rate(done, bench::seconds_now() - start);
    if (done < setup.events) bench::fail("raw: the stream ended after %ld events", done);
    return pass;
}

double raw_open_rate(const RawSide &side, const Setup &setup)
{
    const double start = bench::seconds_now();
    for (long i = 0; i < setup.opens; ++i) {
        raw::Connection stream = raw::open_default(side.server, side.domain_frame);
        if (!stream.is_open()) bench::fail("raw: opening a stream failed");
    }
    return bench::rate(setup.opens, bench::seconds_now() - start);
}

bool same_sum(double a, double b)
{
    return std::fabs(a - b) <= 1e-9 * std::fmax(1.0, std::fabs(a));
}

// Runs the passes of one loop figure, alternating library and raw, and
// prints its row.
template <class LibraryPass, class RawPass>
void loop_figure(const char *figure, const Setup &setup, LibraryPass library_pass, RawPass raw_pass)
{
    bench::Series library, raw;
    double library_sum = 0, raw_sum = 0;
    bench::alternate(
        setup.reps,
        [&] {
            const Pass pass = library_pass();
            library_sum = pass.sum;
            return pass.rate;
        },
        library,
        [&] {
            const Pass pass = raw_pass();
            raw_sum = pass.sum;
            return pass.rate;
        },
        raw);
    if (!same_sum(library_sum, raw_sum))
        bench::fail("%s: the library read %.17g, the raw client %.17g", figure, library_sum, raw_sum);
    bench::note_series((std::string(figure) + ", library").c_str(), library);
    bench::note_series((std::string(figure) + ", raw").c_str(), raw);
    const double ratio = library.median() / raw.median();
    bench::print_row(figure, bench::grouped(library.median()), bench::grouped(raw.median()),
                     bench::fixed(ratio, 3), ratio >= 0.95 ? "≥ 0.95: met" : "≥ 0.95: **missed**");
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
    setup.reps = static_cast<int>(bench::option(argc, argv, "--reps", 3));
    setup.opens = bench::option(argc, argv, "--opens", 1000);
    setup.open_reps = static_cast<int>(bench::option(argc, argv, "--open-reps", 5));
    if (setup.port <= 0 || setup.stream == nullptr || setup.events < 1 || setup.reps < 1)
        bench::fail(
            "usage: %s --port N --stream NAME [--host A] [--events N] [--reps N] "
            "[--text-item NAME] [--opens N] [--open-reps N]",
            argv[0]);

    // The library finds the server through the environment, in the default
    // connection mode.
    setenv("VELDAN_Server", setup.host, 1);
    setenv("VELDAN_TM", std::to_string(setup.port).c_str(), 1);
    unsetenv("VELDAN_SERVER_THREADED");

    RawSide side;
    side.server = raw::address(setup.host, setup.port);
    side.domain_frame =
        raw::frame(tm_wire::kSelectDomain, raw::domain_text(kMission, kSpacecraft, kInstrument, kEvent));
    side.select_frame = raw::frame(tm_wire::kSelectStream, std::string(setup.stream));
    side.find_frame = raw::frame(tm_wire::kFindEvent);
    side.r8_frame = raw::frame(tm_wire::kGetItemR8, std::string(kTimeItem));
    if (setup.text_item != nullptr)
        side.text_frame = raw::frame(tm_wire::kGetItemChar, std::string(setup.text_item));
    side.connection = raw::open_default(side.server, side.domain_frame);
    if (!side.connection.is_open()) bench::fail("raw: cannot open a stream at %s:%d", setup.host, setup.port);
    const int stream = library_open();

    // A short warm-up of both sides: connections, caches, the server's file.
    {
        Setup warm = setup;
        warm.events = setup.events < 2000 ? setup.events : 2000;
        library_r8_pass(stream, warm);
        raw_r8_pass(side, warm);
    }

    const std::string events = bench::grouped(static_cast<double>(setup.events));
    loop_figure(("1. event loop: TM_Find_Event + TM_Get_Item_R8, events/s (" + events + " events)").c_str(),
                setup, [&] { return library_r8_pass(stream, setup); },
                [&] { return raw_r8_pass(side, setup); });
    if (setup.text_item != nullptr)
        loop_figure(
            ("2a. event loop: TM_Find_Event + TM_Get_Item_Char, events/s (" + events + " events)").c_str(),
            setup, [&] { return library_text_pass(stream, setup); },
            [&] { return raw_text_pass(side, setup); });

    if (setup.opens > 0 && setup.open_reps > 0) {
        bench::Series library, raw;
        bench::alternate(
            setup.open_reps, [&] { return library_open_rate(setup); }, library,
            [&] { return raw_open_rate(side, setup); }, raw);
        bench::note_series("stream opening, library", library);
        bench::note_series("stream opening, raw", raw);
        const double ratio = library.median() / raw.median();
        bench::print_row("2b. stream opening, default mode (TM_Select_Domain), opens/s",
                         bench::grouped(library.median()), bench::grouped(raw.median()),
                         bench::fixed(ratio, 3), ratio >= 0.95 ? "≥ 0.95: met" : "≥ 0.95: **missed**");
    }

    TM_Close(stream);
    return 0;
}
