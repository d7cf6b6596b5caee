// Civil calendar arithmetic for the simulator: day counts, day of year and
// the mission epoch.  UTC days of 86400 seconds throughout.
#ifndef TMSIM_CALENDAR_H
#define TMSIM_CALENDAR_H

#include <cstdint>
#include <string>

#include "common/civil_days.h"

namespace tmsim {

using tm_civil::days_from_civil;

inline bool is_leap(std::int64_t y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Days from 1970-01-01 to day `doy` (1-based) of `year`.
inline std::int64_t days_from_ydoy(std::int64_t year, unsigned doy)
{
    return days_from_civil(year, 1, 1) + doy - 1;
}

// Days between 1970-01-01 and 1982-01-01, the origin of UR8.
constexpr std::int64_t kUr8OriginDays = 4383;

// Parses an epoch date "YYYY-DDD" (day of year) or "YYYY-MM-DD" into days
// since 1982-01-01.  Returns false for anything else or a day outside its
// year or month.
bool parse_epoch(const std::string &text, std::int64_t *days_since_1982);

}  // namespace tmsim

#endif
