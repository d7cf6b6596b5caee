// Time conversions beside the bare system calls they rest on, in one run:
//
//   TM_UR8_to_YMD                  vs  gmtime_r + strftime("%Y-%m-%d %H:%M:%S")
//   TM_UR8_to_String_Comparison    vs  gmtime_r + strftime("%Y-%m-%d %H:%M:%S")
//   TM_UR8_from_String_Comparison  vs  strptime("%Y-%m-%d %H:%M:%S") + timegm
//
// The bare side does the same UR8 arithmetic and calendar work on the same
// inputs, without the library's argument tests, error record and
// millisecond handling.  The ratio is library time per call over bare time
// per call.
//
// Usage: tmbench_timeconv [--reps 7] [--ms 150]   (--ms: length of one run)
#include <cmath>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "harness.h"
#include "tmclient.h"

namespace {

constexpr std::size_t kInputs = 4096;  // a power of two, cycled through
const char kFormat[] = "%Y-%m-%d %H:%M:%S";
constexpr double kEpochSeconds = 378691200.0;  // 1970 to the UR8 epoch
constexpr double kDay = 86400.0;

volatile long sink;  // keeps every result alive

// Deterministic instants from 1990 to 2030, with millisecond fractions.
std::vector<double> make_instants()
{
    std::vector<double> out(kInputs);
    std::uint64_t state = 0x2906;
    for (double &ur8 : out) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const double unit = static_cast<double>(state >> 11) / 9007199254740992.0;  // [0, 1)
        ur8 = 2922.0 + unit * 14610.0;
    }
    return out;
}

// The comparison texts of the instants, with milliseconds, made with the
// bare calls so the parse figure does not rest on the formatter.
std::vector<std::string> make_texts(const std::vector<double> &instants)
{
    std::vector<std::string> out;
    out.reserve(instants.size());
    for (double ur8 : instants) {
        const double seconds = ur8 * kDay;
        const time_t whole = static_cast<time_t>(std::floor(seconds) + kEpochSeconds);
        const int millis = static_cast<int>((seconds - std::floor(seconds)) * 1000.0);
        tm fields{};
        gmtime_r(&whole, &fields);
        char head[32];
        char text[48];
        strftime(head, sizeof head, kFormat, &fields);
        std::snprintf(text, sizeof text, "%s.%03d", head, millis);
        out.emplace_back(text);
    }
    return out;
}

struct Inputs {
    std::vector<double> instants = make_instants();
    std::vector<std::string> texts = make_texts(instants);
};

void bare_format(const Inputs &in, long calls)
{
    long total = 0;
    char text[32];
    for (long i = 0; i < calls; ++i) {
        const double seconds = in.instants[static_cast<std::size_t>(i) & (kInputs - 1)] * kDay;
        const time_t whole = static_cast<time_t>(std::floor(seconds) + kEpochSeconds);
        tm fields;
        gmtime_r(&whole, &fields);
        total += static_cast<long>(strftime(text, sizeof text, kFormat, &fields));
    }
    sink = total;
}

void bare_parse(const Inputs &in, long calls)
{
    long total = 0;
    for (long i = 0; i < calls; ++i) {
        tm fields{};
        strptime(in.texts[static_cast<std::size_t>(i) & (kInputs - 1)].c_str(), kFormat, &fields);
        total += static_cast<long>(timegm(&fields));
    }
    sink = total;
}

void library_to_ymd(const Inputs &in, long calls)
{
    long total = 0;
    int year, month, day, hour, minute, second, millisecond;
    for (long i = 0; i < calls; ++i) {
        if (TM_UR8_to_YMD(in.instants[static_cast<std::size_t>(i) & (kInputs - 1)], &year, &month, &day,
                          &hour, &minute, &second, &millisecond) != 0)
            bench::fail("TM_UR8_to_YMD failed");
        total += year + month + day + hour + minute + second + millisecond;
    }
    sink = total;
}

void library_to_string(const Inputs &in, long calls)
{
    long total = 0;
    char text[36];
    for (long i = 0; i < calls; ++i) {
        if (TM_UR8_to_String_Comparison(in.instants[static_cast<std::size_t>(i) & (kInputs - 1)], text) != 0)
            bench::fail("TM_UR8_to_String_Comparison failed");
        total += text[18];
    }
    sink = total;
}

void library_from_string(const Inputs &in, long calls)
{
    long total = 0;
    double ur8 = 0;
    for (long i = 0; i < calls; ++i) {
        if (TM_UR8_from_String_Comparison(&ur8,
                                          in.texts[static_cast<std::size_t>(i) & (kInputs - 1)].c_str()) != 0)
            bench::fail("TM_UR8_from_String_Comparison failed");
        total += static_cast<long>(ur8);
    }
    sink = total;
}

// Times `calls` calls of `body` and returns calls per second.
template <class Body>
double timed(const Inputs &in, long calls, Body body)
{
    const double start = bench::seconds_now();
    body(in, calls);
    return bench::rate(calls, bench::seconds_now() - start);
}

template <class Library, class Bare>
void figure(const char *name, const Inputs &in, int reps, double seconds, Library library, Bare bare)
{
    const long library_calls = bench::calibrate(seconds, [&](long n) { library(in, n); });
    const long bare_calls = bench::calibrate(seconds, [&](long n) { bare(in, n); });
    bench::Series library_rates, bare_rates;
    bench::alternate(
        reps, [&] { return timed(in, library_calls, library); }, library_rates,
        [&] { return timed(in, bare_calls, bare); }, bare_rates);
    bench::note_series((std::string(name) + ", library").c_str(), library_rates);
    bench::note_series((std::string(name) + ", bare").c_str(), bare_rates);
    const double times_bare = bench::ratios(bare_rates, library_rates).median();
    bench::print_row(name, bench::grouped(library_rates.median()), bench::grouped(bare_rates.median()),
                     bench::fixed(times_bare, 2) + "× bare time",
                     times_bare <= 1.5 ? "≤ 1.5×: met" : "≤ 1.5×: **missed**");
}

}  // namespace

int main(int argc, char **argv)
{
    bench::set_program(argv[0]);
    const int reps = static_cast<int>(bench::option(argc, argv, "--reps", 7));
    const double seconds = static_cast<double>(bench::option(argc, argv, "--ms", 150)) / 1000.0;
    if (reps < 1 || seconds <= 0) bench::fail("usage: %s [--reps N] [--ms N]", argv[0]);

    const Inputs in;
    figure("3a. TM_UR8_to_YMD vs gmtime_r + strftime, calls/s", in, reps, seconds, library_to_ymd,
           bare_format);
    figure("3b. TM_UR8_to_String_Comparison vs gmtime_r + strftime, calls/s", in, reps, seconds,
           library_to_string, bare_format);
    figure("3c. TM_UR8_from_String_Comparison vs strptime + timegm, calls/s", in, reps, seconds,
           library_from_string, bare_parse);
    return 0;
}
