// A small measuring harness for the benchmark programs.
//
// Every figure is a rate (operations per second) or a duration, measured
// several times; the median is reported, and the spread of the repetitions
// ((max - min) / median) shows how noisy the machine was.  Where a library
// call is compared with a baseline, the repetitions of the two alternate, so
// that a burst of load from elsewhere hits both sides alike.
//
// Each program writes its results on standard output as rows of one
// markdown table (figure | library | baseline | ratio | goal) and its notes
// (spreads, counts) on standard error.
#ifndef TMCLIENT_BENCH_HARNESS_H
#define TMCLIENT_BENCH_HARNESS_H

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tmclient.h"

namespace bench {

// Seconds on the monotonic clock.
double seconds_now();

// CPU seconds this thread has used: unlike the wall clock, it does not count
// time spent waiting for the server or for a turn on a busy machine.
double cpu_seconds_now();

// Repeated measurements of one quantity.
struct Series {
    std::vector<double> values;
    double median() const;
    // (max - min) / median; 0 for fewer than two values.
    double spread() const;
};

// The ratios of paired measurements, a[i] / b[i].  Rounds run both sides
// under the same conditions, so the median of these ratios is steadier than
// the ratio of two medians when the machine is busy.
Series ratios(const Series &a, const Series &b);

// Runs `reps` rounds; each round measures `library` and then `baseline`
// (alternating which goes first) and appends their results.
void alternate(int reps, const std::function<double()> &library, Series &library_series,
               const std::function<double()> &baseline, Series &baseline_series);

// Runs `reps` rounds.  A round calls `prepare` (not timed), then has each
// side do `total` units of work in blocks of `block` units, alternating the
// sides block by block, so that load from elsewhere falls on both alike.
// A side's function does n units and returns the seconds they took; its
// rate over the round (units per second) is appended to its series.
void alternate_blocks(int reps, long total, long block, const std::function<void()> &prepare,
                      const std::function<double(long)> &library, Series &library_series,
                      const std::function<double(long)> &baseline, Series &baseline_series);

// Runs `reps` rounds of one measurement.
Series repeat(int reps, const std::function<double()> &measure);

// Calls `body(n)` with growing n until one call takes at least `seconds`,
// and returns that n: the work per repetition for a rate figure.
long calibrate(double seconds, const std::function<void(long)> &body);

// Rate of `calls` operations that took `elapsed` seconds.
inline double rate(long calls, double elapsed)
{
    return elapsed > 0 ? calls / elapsed : 0.0;
}

// "1 234 567" (groups of three digits).
std::string grouped(double value);
// "12.3" with the given number of decimals.
std::string fixed(double value, int decimals);

// One row of the result table.
void print_row(const std::string &figure, const std::string &library, const std::string &baseline,
               const std::string &ratio, const std::string &goal);

// A note on standard error, prefixed with the program's name.
void note(const char *format, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// The spread of a series as a note: "name: median X, spread Y% over N runs".
void note_series(const char *name, const Series &series);

// Stops the program with a message on standard error (status 1).
[[noreturn]] void fail(const char *format, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Names the program in notes and failures (its argv[0]).  A program that
// measures (the default) also notes the build it was compiled in (build
// type, compiler, flags: build_description()) and stops at once when that
// is not a Release build without sanitizers, since its figures would say
// nothing about the code as users build it; TMBENCH_ANY_BUILD=1 lets it
// run anyway, with a loud note and every row's figure marked.
void set_program(const char *argv0, bool measures = true);

// "Release build, GNU 12.2.0, flags -O3 -DNDEBUG" (what this program and
// the library linked into it were compiled with).
std::string build_description();
// Whether that is a Release build without sanitizers.
bool release_build();

// Reads "--name value" pairs: the value after `name`, or `fallback`.
long option(int argc, char **argv, const char *name, long fallback);
const char *option_text(int argc, char **argv, const char *name, const char *fallback);

// Ends the program after a failed library call, with the error record's
// message for a client error.
[[noreturn]] inline void library_failure(const char *what, int rc)
{
    char text[2000] = "";
    int length = 0;
    if (rc < 0) TM_Error_Stack(-1, "message", text, sizeof text, &length);
    fail("library: %s failed with %d %s", what, rc, text);
}

}  // namespace bench

#endif
