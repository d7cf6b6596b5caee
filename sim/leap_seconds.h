// The leap seconds inserted into UTC, and the conversions between the
// three time scales a packet type's clock may count in.
#ifndef TMSIM_LEAP_SECONDS_H
#define TMSIM_LEAP_SECONDS_H

#include <cstdint>
#include <string>
#include <vector>

namespace tmsim {

// Where the system keeps its list of leap seconds (Debian's tzdata).
constexpr const char kSystemLeapSeconds[] = "/usr/share/zoneinfo/leap-seconds.list";

struct LeapSeconds {
    struct Step {
        std::int64_t utc;  // POSIX seconds at which TAI-UTC becomes `offset`
        int offset;        // TAI-UTC in seconds from then on
    };
    std::vector<Step> steps;  // in time order, never empty
    std::string source;       // the file read, or "built-in list (...)"

    // TAI-UTC at the UTC instant `utc` (POSIX seconds); before the first
    // step, the first step's offset.
    int offset_at_utc(std::int64_t utc) const;
    // POSIX seconds of the TAI instant `tai` (TAI calendar seconds counted
    // like POSIX ones).  An instant inside an inserted leap second, which
    // POSIX seconds cannot name, is given as the end of that second.
    std::int64_t utc_from_tai(std::int64_t tai, bool *in_leap_second = nullptr) const;
};

// The list in the format of leap-seconds.list (lines "NTP-seconds offset",
// '#' comments); false when it holds no step or a line does not read.
bool parse_leap_seconds(const std::string &text, std::vector<LeapSeconds::Step> *steps);

// The system's list when it reads, the built-in copy otherwise; `path`
// empty means kSystemLeapSeconds.
LeapSeconds load_leap_seconds(const std::string &path = std::string());

// The built-in copy alone (up to the step of 2017-01-01, TAI-UTC 37 s).
LeapSeconds builtin_leap_seconds();

}  // namespace tmsim

#endif
