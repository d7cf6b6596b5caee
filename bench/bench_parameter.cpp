// tm_get_parameter(3) with "VELDAN_Server" unset: every call reads the
// configuration file of a temporary home and looks up the default site's
// "server" key.  For the record; the baseline is libxml2 alone reading and
// parsing the same file.
//
// Usage: tmbench_parameter [--reps 7] [--ms 150]
#include <libxml/parser.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "harness.h"
#include "tmclient.h"

namespace {

// Points HOME at a temporary directory holding a small sites file, checks once that the library
// takes its answer from there, and then times two loops over that file in turn: the library's
// lookup and a bare parse. The directory has to exist before HOME is set and outlive the last
// timed call, since both loops open the file anew each time. This variable takes the result of the
// lookup loop, so that the compiler cannot treat it as unused.
volatile long sink;

// A sites file of a few sites, the last one the default, as a user's might be.
const char kConfig[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<tmconfig>\n"
    "  <site>\n    <name>mission-ops</name>\n    <server>telemetry.example.org</server>\n"
    "    <port>5009</port>\n  </site>\n"
    "  <site>\n    <name>backup</name>\n    <server>10.0.0.7</server>\n    <port>5010</port>\n  </site>\n"
    "  <site>\n    <name>local</name>\n    <server>127.0.0.1</server>\n    <port>5009</port>\n"
    "    <lastfile>pelgo://chooser//level_zero/VELDAN/x.ptp</lastfile>\n"
    "    <default>TRUE</default>\n  </site>\n"
    "</tmconfig>\n";

// Creates the directory and file on construction and deletes both when it goes out of scope.
struct TempHome {
    std::string dir;
    std::string file;
    TempHome()
    {
        // mkdtemp replaces the X's in place, so this must be a writable array, and dir is copied
        // from it afterwards.
        char pattern[] = "/tmp/tmbench-home-XXXXXX";
        if (mkdtemp(pattern) == nullptr) bench::fail("mkdtemp failed");
        dir = pattern;
        file = dir + "/.pelgorc";
        FILE *out = std::fopen(file.c_str(), "w");
        // fclose is checked too, because buffered text may fail to be written only then.
        if (out == nullptr || std::fputs(kConfig, out) < 0 || std::fclose(out) != 0)
            bench::fail("cannot write %s", file.c_str());
    }
    ~TempHome()
    {
        // The file goes first, as rmdir removes empty directories only.
        unlink(file.c_str());
        rmdir(dir.c_str());
    }
    // A copy would delete the same directory a second time.
    TempHome(const TempHome &) = delete;
    TempHome &operator=(const TempHome &) = delete;
};

double library_rate(long calls)
{
    long total = 0;
    const double start = bench::seconds_now();
    for (long i = 0; i < calls; ++i) {
        char *server = tm_get_parameter(3);
        if (server == nullptr) bench::fail("tm_get_parameter(3) gave no value");
        total += server[0];
        // The caller owns the returned text, so each call's cost includes this free.
        std::free(server);
    }
    const double elapsed = bench::seconds_now() - start;
    sink = total;
    return bench::rate(calls, elapsed);
}

double parse_rate(const std::string &file, long calls)
{
    const double start = bench::seconds_now();
    for (long i = 0; i < calls; ++i) {
        // A full tree is built and freed per call, with no lookup in it.
        xmlDoc *doc =
            xmlReadFile(file.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        if (doc == nullptr) bench::fail("the sites file does not parse");
        xmlFreeDoc(doc);
    }
    return bench::rate(calls, bench::seconds_now() - start);
}

}  // namespace

int main(int argc, char **argv)
{
    bench::set_program(argv[0]);
    const int reps = static_cast<int>(bench::option(argc, argv, "--reps", 7));
    const double seconds = static_cast<double>(bench::option(argc, argv, "--ms", 150)) / 1000.0;
    if (reps < 1 || seconds <= 0) bench::fail("usage: %s [--reps N] [--ms N]", argv[0]);

    const TempHome home;
    setenv("HOME", home.dir.c_str(), 1);
    unsetenv("VELDAN_Server");

    // The three sites have different servers, so this value proves that the file was read and the
    // default site chosen, not the first.
    char *check = tm_get_parameter(3);
    if (check == nullptr || std::strcmp(check, "127.0.0.1") != 0)
        bench::fail("tm_get_parameter(3) read \"%s\", expected 127.0.0.1",
                    check != nullptr ? check : "(null)");
    std::free(check);

    const long library_calls = bench::calibrate(seconds, [](long n) { library_rate(n); });
    const long parse_calls = bench::calibrate(seconds, [&](long n) { parse_rate(home.file, n); });
    bench::Series library, parse;
    bench::alternate(
        reps, [&] { return library_rate(library_calls); }, library,
        [&] { return parse_rate(home.file, parse_calls); }, parse);
    bench::note_series("tm_get_parameter(3)", library);
    bench::note_series("xmlReadFile of the sites file", parse);
    // Parse rate over library rate is library time over parse time: 20000 against 10000 calls/s
    // gives 2, a lookup costing two parses.
    const double ratio = bench::ratios(parse, library).median();
    bench::print_row("5. tm_get_parameter(3) from the sites file, calls/s", bench::grouped(library.median()),
                     bench::grouped(parse.median()) + " (xmlReadFile alone)",
                     bench::fixed(ratio, 2) + "× parse time", "(for the record)");
    return 0;
}
