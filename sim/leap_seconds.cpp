/*
 * Converts between UTC and TAI with a table of offset steps that comes from a leap-seconds list or
 * from the built-in copy. load_leap_seconds picks the source and records it for messages, while
 * parse_leap_seconds validates the text and shifts its NTP seconds to POSIX seconds. Both
 * conversions read the first step unconditionally and stop scanning at the first later one, so
 * they rely on a table that is non-empty and in ascending order.
 */
#include "leap_seconds.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tmsim {

namespace {

// Seconds from 1900-01-01 (the list's origin) to 1970-01-01.
constexpr std::int64_t kNtpToPosix = 2208988800;

// The steps of 1972 to 2017, as the list gives them in NTP seconds.
const std::int64_t kBuiltin[][2] = {
    {2272060800, 10}, {2287785600, 11}, {2303683200, 12}, {2335219200, 13}, {2366755200, 14},
    {2398291200, 15}, {2429913600, 16}, {2461449600, 17}, {2492985600, 18}, {2524521600, 19},
    {2571782400, 20}, {2603318400, 21}, {2634854400, 22}, {2698012800, 23}, {2776982400, 24},
    {2840140800, 25}, {2871676800, 26}, {2918937600, 27}, {2950473600, 28}, {2982009600, 29},
    {3029443200, 30}, {3076704000, 31}, {3124137600, 32}, {3345062400, 33}, {3439756800, 34},
    {3550089600, 35}, {3644697600, 36}, {3692217600, 37},
};

}  // namespace

int LeapSeconds::offset_at_utc(std::int64_t utc) const
{
    int offset = steps.front().offset;
    for (const Step &s : steps) {
        // A step applies from its own second on: a time equal to s.utc already takes the new
        // offset.
        if (s.utc > utc) break;
        offset = s.offset;
    }
    return offset;
}

std::int64_t LeapSeconds::utc_from_tai(std::int64_t tai, bool *in_leap_second) const
{
    // A step at UTC u to offset n begins at TAI u + n; the second before it
    // (TAI u + n - 1) is the inserted 23:59:60.
    int offset = steps.front().offset;
    bool leap = false;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step &s = steps[i];
        if (tai >= s.utc + s.offset) {
            offset = s.offset;
            continue;
        }
        // The first step has no predecessor to compare with, so it never counts as an inserted
        // second; neither does a step that lowers the offset.
        const bool inserted = i > 0 && s.offset > steps[i - 1].offset;
        // For the step at UTC 1483228800 from 36 to 37, TAI 1483228835 gives 1483228799 by the old
        // offset. TAI 1483228836 falls in the inserted second and gives 1483228800, as does TAI
        // 1483228837 by the new offset.
        if (inserted && tai >= s.utc + steps[i - 1].offset) leap = true;
        break;
    }
    if (in_leap_second) *in_leap_second = leap;
    if (leap) {
        // Finds the step that ended the loop above; its UTC is the end of the inserted second.
        for (const Step &s : steps)
            if (tai < s.utc + s.offset) return s.utc;
    }
    return tai - offset;
}

bool parse_leap_seconds(const std::string &text, std::vector<LeapSeconds::Step> *steps)
{
    // Steps are collected here first, so a failed parse leaves *steps as it was.
    std::vector<LeapSeconds::Step> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        long long ntp = 0;
        int offset = 0;
        if (!(words >> ntp)) {
            // A line that is blank once its comment is gone is skipped; other text that does not
            // start with a number rejects the whole list.
            if (line.find_first_not_of(" \t\r") != std::string::npos) return false;
            continue;
        }
        if (!(words >> offset) || ntp < kNtpToPosix || offset < 0 || offset > 1000) return false;
        const std::int64_t utc = static_cast<std::int64_t>(ntp) - kNtpToPosix;
        // Times must rise strictly, so a duplicate is refused as well; the early exits in the
        // conversions depend on it.
        if (!out.empty() && utc <= out.back().utc) return false;
        out.push_back({utc, offset});
    }
    if (out.empty()) return false;
    *steps = std::move(out);
    return true;
}

LeapSeconds builtin_leap_seconds()
{
    LeapSeconds list;
    for (const auto &row : kBuiltin) list.steps.push_back({row[0] - kNtpToPosix, static_cast<int>(row[1])});
    list.source = "built-in list (up to 2017-01-01, TAI-UTC 37 s)";
    return list;
}

LeapSeconds load_leap_seconds(const std::string &path)
{
    const std::string file = path.empty() ? kSystemLeapSeconds : path;
    std::ifstream in(file);
    if (in) {
        std::ostringstream text;
        text << in.rdbuf();
        LeapSeconds list;
        // A text of 1 MiB or more, or one that does not parse, ends in the built-in list just as a
        // missing file does.
        if (text.str().size() < (1u << 20) && parse_leap_seconds(text.str(), &list.steps)) {
            list.source = file;
            return list;
        }
    }
    LeapSeconds list = builtin_leap_seconds();
    list.source += ", as " + file + " is missing or unreadable";
    return list;
}

}  // namespace tmsim
