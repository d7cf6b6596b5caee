// The UR8 time base: the four steps UR8 <-> (seconds, microseconds) since
// 1970 <-> broken-down UTC fields that every conversion is composed of, and
// the local clock on the UR8 scale.
#include <locale.h>
#include <sys/time.h>
#include <time.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "errors/error_record.h"
#include "timeconv/timeconv_internal.h"
#include "tmclient.h"

extern const int DeltaEpoch1970_1982sec = 378691200;
extern const double secInDay = 86400.0;

// Puts `micro` microseconds into the pair.  Where suseconds_t is narrower
// than the count, whole seconds are carried into tv_sec (same instant).
// False when the seconds would leave time_t.
bool set_microseconds(struct timeval &tv, long long micro)
{
    using usec_t = decltype(tv.tv_usec);
    if (micro >= std::numeric_limits<usec_t>::min() && micro <= std::numeric_limits<usec_t>::max()) {
        tv.tv_usec = static_cast<usec_t>(micro);
        return true;
    }
    long long carry = micro / 1000000;
    long long rest = micro % 1000000;
    if (rest < 0) {
        rest += 1000000;
        --carry;
    }
    if (__builtin_add_overflow(tv.tv_sec, carry, &tv.tv_sec)) return false;
    tv.tv_usec = static_cast<usec_t>(rest);
    return true;
}

// ---------------------------------------------------------------------------
// The four steps

int timeval_to_UR8(const struct timeval *tv, double *ur8)
{
    if (!tv) return TIMECONV_INTERNAL("timeval_to_UR8");
    if (!ur8) return TIMECONV_INTERNAL("timeval_to_UR8");
    *ur8 = (static_cast<double>(tv->tv_sec) + static_cast<double>(tv->tv_usec) / 1000000.0 -
            static_cast<double>(DeltaEpoch1970_1982sec)) /
           secInDay;
    return 0;
}

int UR8_to_timeval(double ur8, struct timeval *tv)
{
    if (!tv) return TIMECONV_INTERNAL("UR8_to_timeval");
    if (!std::isfinite(ur8)) return TIMECONV_INTERNAL("UR8_to_timeval");
    const double seconds = ur8 * secInDay;
    const double whole = std::floor(seconds);
    // Only a whole count inside [-2^63, 2^63) may be converted to an integer.
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (!(whole >= -kTwoTo63 && whole < kTwoTo63)) return TIMECONV_INTERNAL("UR8_to_timeval");
    time_t sec = 0;
    if (__builtin_add_overflow(static_cast<long long>(whole), DeltaEpoch1970_1982sec, &sec)) {
        return TIMECONV_INTERNAL("UR8_to_timeval");
    }
    // For a value a hair below a whole second the fraction (or its scaled
    // value) rounds up to a full second; the truncated count is 999999.
    const double micro = std::fmin((seconds - whole) * 1000000.0, 999999.0);
    tv->tv_sec = sec;
    tv->tv_usec = static_cast<decltype(tv->tv_usec)>(micro);
    return 0;
}

int timeval_to_tm(const struct timeval *tv, struct tm **tm)
{
    if (!tv) return TIMECONV_INTERNAL("timeval_to_tm");
    if (!tm) return TIMECONV_INTERNAL("timeval_to_tm");
    if (!*tm) return TIMECONV_INTERNAL("timeval_to_tm");
    const time_t sec = tv->tv_sec;
    struct tm broken {};
    // gmtime_r fails when the year does not fit tm_year.
    if (!gmtime_r(&sec, &broken)) return TIMECONV_INTERNAL("timeval_to_tm");
    // A year past INT_MAX fits tm_year but prints wrapped (strftime's %Y),
    // so such a record is refused as well.
    if (broken.tm_year > INT_MAX - 1900) return TIMECONV_INTERNAL("timeval_to_tm");
    **tm = broken;
    return 0;
}

int tm_to_timeval(struct tm *tm, struct timeval *tv)
{
    if (!tm) return TIMECONV_INTERNAL("tm_to_timeval");
    if (!tv) return TIMECONV_INTERNAL("tm_to_timeval");
    tm->tm_isdst = -1;
    const time_t sec = timegm(tm);
    if (sec == static_cast<time_t>(-1)) return TIMECONV_INTERNAL("tm_to_timeval");
    tv->tv_sec = sec;
    return 0;
}

// ---------------------------------------------------------------------------
// Local time

int local_time_to_UR8(const struct timeval &now, const struct timezone &zone, double *ur8)
{
    struct timeval local = now;
    long long shift = -static_cast<long long>(zone.tz_minuteswest) * 60;
    if (zone.tz_dsttime != 0) shift += 3600;
    if (__builtin_add_overflow(local.tv_sec, shift, &local.tv_sec)) {
        return TIMECONV_INTERNAL("TM_UR8_from_Local_Time_c");
    }
    return timeval_to_UR8(&local, ur8);
}

int TM_UR8_from_Local_Time_c(double *ur8)
{
    if (!ur8) return gseerror(TM_ERR_TIME_NULL_POINTER, "TM_UR8_from_Local_Time: Null UR8 argument");
    struct timeval now {};
    struct timezone zone {};
    if (gettimeofday(&now, &zone) != 0) return TIMECONV_INTERNAL("TM_UR8_from_Local_Time_c");
    return local_time_to_UR8(now, zone, ur8);
}

// ---------------------------------------------------------------------------
// Short public name

int TM_UR8_from_Local_Time(double *ur8)
{
    return TM_UR8_from_Local_Time_c(ur8);
}
