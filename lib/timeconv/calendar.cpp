// Calendar fields: year, month, day, hour, minute, second and milliseconds,
// or day of year, of a UR8 and back.  Numeric fields travel through text:
// fields going in are printed and parsed back with strptime (which is their
// range test), fields coming out are printed with strftime and read back as
// integers.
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

using tm_timeconv::kFieldTextMax;

namespace {

// Month lengths, common year then leap year; read at leap * 12 + month - 1.
constexpr int kDaysInMonth[24] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31,
                                  31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

}  // namespace

// ---------------------------------------------------------------------------
// Calendar fields

int is_leap(unsigned year)
{
    return (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) ? 1 : 0;
}

namespace {

// The numeric conversions the calendar calls ask for, read straight from the
// record: the very integers strftime prints for them, without the round
// trip through text (which made a field cost several times a breakdown).
// False for any other conversion, which goes through strftime.
bool direct_numeric_field(const char *conversion, const struct tm *tm, long long &field)
{
    if (conversion[0] != '%' || conversion[1] == '\0' || conversion[2] != '\0') return false;
    switch (conversion[1]) {
        case 'Y':
            field = static_cast<long long>(tm->tm_year) + 1900;
            return true;
        case 'm':
            field = static_cast<long long>(tm->tm_mon) + 1;
            return true;
        case 'd':
            field = tm->tm_mday;
            return true;
        case 'H':
            field = tm->tm_hour;
            return true;
        case 'M':
            field = tm->tm_min;
            return true;
        case 'S':
            field = tm->tm_sec;
            return true;
        case 'j':
            field = static_cast<long long>(tm->tm_yday) + 1;
            return true;
        default:
            return false;
    }
}

}  // namespace

int get_item_from_tm(const char *conversion, const struct tm *tm, int *value)
{
    if (!conversion) return TIMECONV_INTERNAL("get_item_from_tm");
    if (!tm) return TIMECONV_INTERNAL("get_item_from_tm");
    if (!value) return TIMECONV_INTERNAL("get_item_from_tm");
    long long field = 0;
    bool out_of_range = false;
    if (!direct_numeric_field(conversion, tm, field)) {
        char text[kFieldTextMax + 1];
        if (std::strftime(text, sizeof text, conversion, tm) == 0)
            return TIMECONV_INTERNAL("get_item_from_tm");
        errno = 0;
        field = std::strtol(text, nullptr, 10);
        out_of_range = errno == ERANGE;
    }
    // A field beyond int (a year past INT_MAX) is a range error too; the
    // nearest int is stored rather than a wrapped one.
    out_of_range = out_of_range || field > INT_MAX || field < INT_MIN;
    *value = field > INT_MAX ? INT_MAX : field < INT_MIN ? INT_MIN : static_cast<int>(field);
    if (out_of_range) return TIMECONV_INTERNAL("get_item_from_tm");
    return 0;
}

int DOY_to_MM_DD(int year, int doy, int *month, int *day)
{
    const int leap = is_leap(static_cast<unsigned>(year));
    if (doy < 1 || doy > 365 + leap) {
        return gseerror(TM_ERR_TIME_OUT_OF_RANGE, "DOY_to_MM_DD: doy %d is out of range for year %d\n", doy,
                        year);
    }
    int m = 1;
    int rest = doy;
    while (rest > kDaysInMonth[leap * 12 + m - 1]) {
        rest -= kDaysInMonth[leap * 12 + m - 1];
        ++m;
    }
    *month = m;
    *day = rest;
    return 0;
}

int TM_UR8_from_YMD_c(double *ur8, int year, int month, int day, int hour, int minute, int second,
                      int millisecond)
{
    if (!ur8) return gseerror(TM_ERR_TIME_NULL_POINTER, "TM_UR8_from_YMD: Null UR8 argument");
    // Six ints of up to 11 characters and five separators.
    char text[80];
    std::snprintf(text, sizeof text, "%02d-%02d-%d:%02d:%02d:%02d", day, month, year, hour, minute, second);
    struct tm fields {};
    if (!strptime(text, "%d-%m-%Y:%H:%M:%S", &fields)) return TIMECONV_INTERNAL("TM_UR8_from_YMD_c");
    struct timeval tv {};
    int status = tm_to_timeval(&fields, &tv);
    if (status != 0) return status;
    if (!set_microseconds(tv, static_cast<long long>(millisecond) * 1000)) {
        return TIMECONV_INTERNAL("TM_UR8_from_YMD_c");
    }
    return timeval_to_UR8(&tv, ur8);
}

int TM_UR8_to_YMD_c(double ur8, int *year, int *month, int *day, int *hour, int *minute, int *second,
                    int *millisecond)
{
    if (!year) return gseerror(TM_ERR_TIME_NULL_POINTER, "TM_UR8_to_YMD: Null year argument");
    if (!month) return gseerror(TM_ERR_TIME_NULL_POINTER, "TM_UR8_to_YMD: Null month argument");
    if (!day) return gseerror(TM_ERR_TIME_NULL_POINTER, "TM_UR8_to_YMD: Null day argument");
    if (!hour) return gseerror(TM_ERR_TIME_NULL_POINTER, "TM_UR8_to_YMD: Null hour argument");
    if (!minute) return gseerror(TM_ERR_TIME_NULL_POINTER, "TM_UR8_to_YMD: Null minute argument");
    if (!second) return gseerror(TM_ERR_TIME_NULL_POINTER, "TM_UR8_to_YMD: Null second argument");
    if (!millisecond) return gseerror(TM_ERR_TIME_NULL_POINTER, "TM_UR8_to_YMD: Null millisecond argument");

    struct timeval tv {};
    int status = UR8_to_timeval(ur8, &tv);
    if (status != 0) return status;
    struct tm work {};
    struct tm *record = &work;
    status = timeval_to_tm(&tv, &record);
    if (status != 0) return status;

    if ((status = get_item_from_tm("%Y", record, year)) != 0) return status;
    if ((status = get_item_from_tm("%m", record, month)) != 0) return status;
    if ((status = get_item_from_tm("%d", record, day)) != 0) return status;
    if ((status = get_item_from_tm("%H", record, hour)) != 0) return status;
    if ((status = get_item_from_tm("%M", record, minute)) != 0) return status;
    if ((status = get_item_from_tm("%S", record, second)) != 0) return status;
    // Truncated, not rounded: 999600 microseconds give 999.
    *millisecond = static_cast<int>(static_cast<double>(tv.tv_usec) / 1000.0);
    return 0;
}

namespace {

// Year and day of year of ur8 (the shared part of the two YDOY calls); the
// day of year is written first.
int year_and_day_of_year(double ur8, int *year, int *doy)
{
    struct timeval tv {};
    int status = UR8_to_timeval(ur8, &tv);
    if (status != 0) return status;
    struct tm work {};
    struct tm *record = &work;
    status = timeval_to_tm(&tv, &record);
    if (status != 0) return status;
    if ((status = get_item_from_tm("%j", record, doy)) != 0) return status;
    return get_item_from_tm("%Y", record, year);
}

// The fraction of the day of ur8, in [0, 1).  For a negative value a hair
// below zero, ur8 - floor(ur8) rounds to exactly 1; the largest double
// below 1 stands for it, as the pair does (23:59:59.999999).
double fraction_of_day(double ur8)
{
    return std::fmin(ur8 - std::floor(ur8), std::nextafter(1.0, 0.0));
}

}  // namespace

int TM_UR8_to_YDOY_c(double ur8, int *year, int *doy, int *msec)
{
    if (!year) return gseerror(TM_ERR_TIME_NULL_POINTER, "TM_UR8_to_YDOY: Null year argument");
    if (!doy) return gseerror(TM_ERR_TIME_NULL_POINTER, "TM_UR8_to_YDOY: Null day-of-year argument");
    if (!msec) return gseerror(TM_ERR_TIME_NULL_POINTER, "TM_UR8_to_YDOY: Null msec argument");
    const int status = year_and_day_of_year(ur8, year, doy);
    if (status != 0) return status;
    // From the UR8's own fraction, truncated: 0..86399999.
    *msec = static_cast<int>((fraction_of_day(ur8) * 86400.0) * 1000.0);
    return 0;
}

int TM_UR8_to_YDOYH_c(double ur8, int *year, int *doy, double *hour)
{
    if (!year) return gseerror(TM_ERR_TIME_NULL_POINTER, "TM_UR8_to_YDOYH: Null year argument");
    if (!doy) return gseerror(TM_ERR_TIME_NULL_POINTER, "TM_UR8_to_YDOYH: Null day-of-year argument");
    if (!hour) return gseerror(TM_ERR_TIME_NULL_POINTER, "TM_UR8_to_YDOYH: Null hour argument");
    const int status = year_and_day_of_year(ur8, year, doy);
    if (status != 0) return status;
    *hour = fraction_of_day(ur8) * 24.0;
    return 0;
}

int TM_UR8_from_YDOY_c(double *ur8, int year, int doy, int msec)
{
    if (!ur8) return gseerror(TM_ERR_TIME_NULL_POINTER, "TM_UR8_from_YDOY: Null UR8 argument");
    if (year <= 1981)
        return gseerror(TM_ERR_TIME_OUT_OF_RANGE, "TM_UR8_from_YDOY: value %d is out of range", year);
    if (doy < 1 || doy > 366)
        return gseerror(TM_ERR_TIME_OUT_OF_RANGE, "TM_UR8_from_YDOY: value %d is out of range", doy);
    int month = 0;
    int day = 0;
    int status = DOY_to_MM_DD(year, doy, &month, &day);
    if (status != 0) return status;

    char text[64];
    std::snprintf(text, sizeof text, "%d-%02d-%02d %02d:%02d:%02d", year, month, day, 0, 0, 0);
    struct tm fields {};
    // Years of five or more digits do not parse.
    if (!strptime(text, "%Y-%m-%d %H:%M:%S", &fields)) {
        return gseerror(TM_ERR_TIME_PARSE_ERROR, "TM_UR8_from_YDOY: could not parse string %s", text);
    }
    struct timeval tv {};
    status = tm_to_timeval(&fields, &tv);
    if (status != 0) return status;

    // Whole seconds of msec (rounded down) go to the seconds, the rest to
    // the microseconds; 64-bit so that no int input overflows.
    const long long whole = static_cast<long long>(std::floor(msec / 1000.0));
    if (__builtin_add_overflow(tv.tv_sec, whole, &tv.tv_sec)) return TIMECONV_INTERNAL("TM_UR8_from_YDOY_c");
    if (!set_microseconds(tv, (static_cast<long long>(msec) - 1000 * whole) * 1000)) {
        return TIMECONV_INTERNAL("TM_UR8_from_YDOY_c");
    }
    return timeval_to_UR8(&tv, ur8);
}

// ---------------------------------------------------------------------------
// Short public names

int TM_UR8_from_YMD(double *ur8, int year, int month, int day, int hour, int minute, int second,
                    int millisecond)
{
    return TM_UR8_from_YMD_c(ur8, year, month, day, hour, minute, second, millisecond);
}
int TM_UR8_to_YMD(double ur8, int *year, int *month, int *day, int *hour, int *minute, int *second,
                  int *millisecond)
{
    return TM_UR8_to_YMD_c(ur8, year, month, day, hour, minute, second, millisecond);
}
int TM_UR8_to_YDOY(double ur8, int *year, int *doy, int *msec)
{
    return TM_UR8_to_YDOY_c(ur8, year, doy, msec);
}
int TM_UR8_to_YDOYH(double ur8, int *year, int *doy, double *hour)
{
    return TM_UR8_to_YDOYH_c(ur8, year, doy, hour);
}
int TM_UR8_from_YDOY(double *ur8, int year, int doy, int msec)
{
    return TM_UR8_from_YDOY_c(ur8, year, doy, msec);
}
