/*
 * Runs timing rounds of two competing pieces of work, condenses the results into medians, spreads
 * and paired ratios, and reports them as table rows on standard output and notes on standard
 * error. A program calls set_program first, because it sets the two file-level variables that
 * messages and rows depend on: the name prefix and the mark for untrusted builds. It then reads
 * its options, lets alternate, alternate_blocks or repeat fill Series objects, and passes their
 * medians to print_row. Both sides append one value per round, and ratios relies on that to pair
 * them by index.
 */
#include "harness.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace bench {

namespace {
const char *program_name = "bench";
// Set when a program measures in a build that is not Release: every row
// says so.
bool untrustworthy = false;

#ifndef TM_BENCH_BUILD_TYPE
// Without a build type from the build system the program counts as not Release, so set_program
// refuses to measure.
#define TM_BENCH_BUILD_TYPE "unknown"
#endif
#ifndef TM_BENCH_COMPILER
// Must be a string literal, since build_description joins it to its neighbours at compile time.
#define TM_BENCH_COMPILER "unknown compiler"
#endif
#ifndef TM_BENCH_FLAGS
#define TM_BENCH_FLAGS ""
#endif

// GCC announces these sanitizers with macros, Clang through __has_feature. That test sits in its
// own nested #if because a compiler without __has_feature could not parse the call.
bool sanitized()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(undefined_behavior_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}
}  // namespace

bool release_build()
{
    return std::strcmp(TM_BENCH_BUILD_TYPE, "Release") == 0 && !sanitized();
}

std::string build_description()
{
    std::string text = std::string(TM_BENCH_BUILD_TYPE) + " build";
    if (sanitized()) text += " with sanitizers";
    text += ", " TM_BENCH_COMPILER ", flags ";
    std::string flags = TM_BENCH_FLAGS;
    // Drops leading blanks; flags that are empty or all blanks give npos and are shown as
    // "(none)".
    const std::size_t start = flags.find_first_not_of(' ');
    flags = start == std::string::npos ? std::string("(none)") : flags.substr(start);
    return text + flags;
}

double seconds_now()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double cpu_seconds_now()
{
    timespec now{};
    // Counts the calling thread alone: a child process needs its own measure, as bench_tmdump gets
    // from wait4.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double Series::median() const
{
    if (values.empty()) return 0.0;
    // Sorts a copy, because the original order is the round order that ratios pairs by. For 3, 1,
    // 2, 10 the middle values are 2 and 3, giving 2.5.
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t middle = sorted.size() / 2;
    return sorted.size() % 2 != 0 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2.0;
}

double Series::spread() const
{
    if (values.size() < 2) return 0.0;
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    const double middle = median();
    // Rates of 90, 100 and 120 give 30 / 100 = 0.3. A median of 0 can occur, as rate returns 0
    // when no time elapsed.
    return middle > 0 ? (*high - *low) / middle : 0.0;
}

Series ratios(const Series &a, const Series &b)
{
    Series out;
    // Surplus values of the longer series are ignored. A pair with a zero divisor is skipped, so
    // the result can be shorter than its inputs and its indices need not be round numbers.
    for (std::size_t i = 0; i < a.values.size() && i < b.values.size(); ++i)
        if (b.values[i] > 0) out.values.push_back(a.values[i] / b.values[i]);
    return out;
}

void alternate(int reps, const std::function<double()> &library, Series &library_series,
               const std::function<double()> &baseline, Series &baseline_series)
{
    for (int round = 0; round < reps; ++round) {
        if (round % 2 == 0) {
            library_series.values.push_back(library());
            baseline_series.values.push_back(baseline());
        } else {
            baseline_series.values.push_back(baseline());
            library_series.values.push_back(library());
        }
    }
}

void alternate_blocks(int reps, long total, long block, const std::function<void()> &prepare,
                      const std::function<double(long)> &library, Series &library_series,
                      const std::function<double(long)> &baseline, Series &baseline_series)
{
    for (int round = 0; round < reps; ++round) {
        prepare();
        double library_seconds = 0;
        double baseline_seconds = 0;
        // Starting at the round number changes which side opens each round. With total 10 and
        // block 4, round 0 runs blocks of 4, 4 and 2, led by library, baseline, library. The block
        // size must be positive, or the loop would not advance.
        long k = round;
        for (long done = 0; done < total; done += block, ++k) {
            const long n = std::min(block, total - done);
            if (k % 2 == 0) {
                library_seconds += library(n);
                baseline_seconds += baseline(n);
            } else {
                baseline_seconds += baseline(n);
                library_seconds += library(n);
            }
        }
        // Divides by the summed seconds instead of averaging block rates, so a short last block
        // counts only for its share.
        library_series.values.push_back(rate(total, library_seconds));
        baseline_series.values.push_back(rate(total, baseline_seconds));
    }
}

Series repeat(int reps, const std::function<double()> &measure)
{
    Series series;
    for (int round = 0; round < reps; ++round) series.values.push_back(measure());
    return series;
}

long calibrate(double seconds, const std::function<void(long)> &body)
{
    long n = 16;
    for (;;) {
        const double start = seconds_now();
        body(n);
        const double elapsed = seconds_now() - start;
        // The limit on n ends the search for a body too quick to ever reach the target.
        if (elapsed >= seconds || n > (1L << 40)) return n;
        // Aim a little past the target so the next try usually ends it.
        const double factor = elapsed > 0 ? std::min(16.0, 1.2 * seconds / elapsed) : 16.0;
        // Growth stays between 2 and 16 times: 0.01 s against a target of 0.1 s gives factor 12,
        // so 16 becomes 192, while 0.09 s would give 1.33 and is raised to 2.
        n = static_cast<long>(std::ceil(static_cast<double>(n) * std::max(2.0, factor)));
    }
}

std::string grouped(double value)
{
    const long long whole = std::llround(value);
    // Groups the magnitude only, so a minus sign does not shift the spaces.
    std::string digits = std::to_string(whole < 0 ? -whole : whole);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A space goes in where the digits left are a multiple of three: for 1234567, before the 2
        // and the 5.
        if (i != 0 && (digits.size() - i) % 3 == 0) out += ' ';
        out += digits[i];
    }
    return whole < 0 ? "-" + out : out;
}

std::string fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

void print_row(const std::string &figure, const std::string &library, const std::string &baseline,
               const std::string &ratio, const std::string &goal)
{
    std::printf("| %s%s | %s | %s | %s | %s |\n", untrustworthy ? "NOT A RELEASE BUILD: " : "",
                figure.c_str(), library.c_str(), baseline.c_str(), ratio.c_str(), goal.c_str());
    std::fflush(stdout);
}

void note(const char *format, ...)
{
    std::fprintf(stderr, "%s: ", program_name);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

void note_series(const char *name, const Series &series)
{
    note("%s: median %s, spread %s%% over %zu runs", name, grouped(series.median()).c_str(),
         fixed(100.0 * series.spread(), 1).c_str(), series.values.size());
}

void fail(const char *format, ...)
{
    std::fprintf(stderr, "%s: ", program_name);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::exit(1);
}

void set_program(const char *argv0, bool measures)
{
    if (argv0 != nullptr) {
        const char *slash = std::strrchr(argv0, '/');
        // Points into argv0 without copying, so that string must outlive all later notes.
        program_name = slash != nullptr ? slash + 1 : argv0;
    }
    if (!measures) return;
    note("build: %s", build_description().c_str());
    if (release_build()) return;
    const char *any = std::getenv("TMBENCH_ANY_BUILD");
    if (any == nullptr || std::strcmp(any, "1") != 0)
        fail("refusing to measure a %s: its figures say nothing about the code as users build it "
             "(build with -DCMAKE_BUILD_TYPE=Release, as scripts/bench.sh does; TMBENCH_ANY_BUILD=1 "
             "measures anyway)",
             build_description().c_str());
    // Reached only with the override set, since fail does not return; rows printed from here on
    // carry the mark.
    untrustworthy = true;
    note("NOT A RELEASE BUILD (%s): these figures are not comparable with any recorded one",
         build_description().c_str());
}

const char *option_text(int argc, char **argv, const char *name, const char *fallback)
{
    // The first match wins, and a name standing last has no value, so it yields the fallback.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return fallback;
}

long option(int argc, char **argv, const char *name, long fallback)
{
    const char *text = option_text(argc, argv, name, nullptr);
    if (text == nullptr) return fallback;
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // Rejects text without leading digits as well as trailing characters, such as "100k".
    if (end == text || *end != '\0') fail("%s wants a number, got \"%s\"", name, text);
    return value;
}

}  // namespace bench
