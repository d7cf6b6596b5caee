// Time conversions: the UR8 time base, calendar fields and time texts.
//
// Everything is composed of four steps: UR8 <-> (seconds, microseconds)
// since 1970 <-> broken-down UTC fields.  Numeric fields travel through
// text: fields going in are printed and parsed back with strptime (which is
// their range test), fields coming out are printed with strftime and read
// back as integers.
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

using tm_timeconv::kFieldTextMax;
using tm_timeconv::kUnit;
using tm_timeconv::kWrittenTextSize;

// Records the internal error of function `fn` at the line of the failing test.
#define TIMECONV_INTERNAL(fn) internal_error(TM_ERR_TIME_INTERNAL_ERROR, kUnit, fn, __LINE__)

namespace {

constexpr const char kComparisonFormat[] = "%Y-%m-%d %H:%M:%S";
constexpr const char kAbsoluteFormat[] = "%d-%b-%Y:%H:%M:%S";
constexpr const char kDisplayFormat[] = "%d-%b-%Y, %H:%M:%S";

// Month lengths, common year then leap year; read at leap * 12 + month - 1.
constexpr int kDaysInMonth[24] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31,
                                  31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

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

}  // namespace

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
// Time texts

int UR8_to_string_format(char *str, const char *format, double ur8)
{
    if (!format) return TIMECONV_INTERNAL("UR8_to_string_format");
    if (!str) return TIMECONV_INTERNAL("UR8_to_string_format");
    struct timeval tv {};
    int status = UR8_to_timeval(ur8, &tv);
    if (status != 0) return status;

    // Nearest millisecond, halves away from zero; 1000 carries into the
    // next second (and so into minutes, hours and the date).
    long milliseconds = std::lround(static_cast<double>(tv.tv_usec) / 1000.0);
    if (milliseconds == 1000) {
        if (__builtin_add_overflow(tv.tv_sec, 1, &tv.tv_sec))
            return TIMECONV_INTERNAL("UR8_to_string_format");
        milliseconds = 0;
    }
    struct tm work {};
    struct tm *record = &work;
    status = timeval_to_tm(&tv, &record);
    if (status != 0) return status;

    // The text, ".", and the milliseconds (0..999 here) as three digits: at
    // most kWrittenTextSize - 1 characters.
    char written[kFieldTextMax + 1 + 5];
    const std::size_t length = std::strftime(written, kFieldTextMax + 1, format, record);
    if (length == 0) return TIMECONV_INTERNAL("UR8_to_string_format");
    written[length] = '.';
    written[length + 1] = static_cast<char>('0' + milliseconds / 100);
    written[length + 2] = static_cast<char>('0' + milliseconds / 10 % 10);
    written[length + 3] = static_cast<char>('0' + milliseconds % 10);
    written[length + 4] = '\0';
    std::memcpy(str, written, length + 5);
    return 0;
}

namespace {

// The milliseconds of a decimal part of one to three digits (".5", ".25",
// ".789"), the form every written text has, read without strtod.  For each
// of these texts the result equals strtod's value times 1000, truncated.
// False for any other decimal part, which takes the general path.
bool short_decimal_milliseconds(const char *point, int &milliseconds)
{
    int value = 0;
    int digits = 0;
    for (const char *c = point + 1; *c != '\0'; ++c, ++digits) {
        if (digits == 3 || *c < '0' || *c > '9') return false;
        value = value * 10 + (*c - '0');
    }
    if (digits == 0) return false;
    for (int d = digits; d < 3; ++d) value *= 10;
    milliseconds = value;
    return true;
}

}  // namespace

int string_format_to_UR8(const char *str, const char *format, double *ur8)
{
    if (!str) return TIMECONV_INTERNAL("string_format_to_UR8");
    if (!format) return TIMECONV_INTERNAL("string_format_to_UR8");
    if (!ur8) return TIMECONV_INTERNAL("string_format_to_UR8");
    if (str[0] == '\0' || str[0] == '.') {
        return gseerror(TM_ERR_TIME_PARSE_ERROR,
                        "string_format_to_UR8: Time string \"%s\" could not be parsed", str);
    }

    // The fields run up to the first "."; what follows is a decimal part.
    const char *point = std::strchr(str, '.');
    std::size_t head_length = point ? static_cast<std::size_t>(point - str) : std::strlen(str);
    if (head_length > static_cast<std::size_t>(kFieldTextMax)) head_length = kFieldTextMax;
    char head[kFieldTextMax + 1];
    std::memcpy(head, str, head_length);
    head[head_length] = '\0';

    struct tm fields {};
    if (!strptime(head, format, &fields)) {
        return gseerror(TM_ERR_TIME_PARSE_ERROR,
                        "string_format_to_UR8: Time string \"%s\" could not be parsed", str);
    }
    struct timeval tv {};
    int status = tm_to_timeval(&fields, &tv);
    if (status != 0) return status;

    long long microseconds = 0;
    int short_milliseconds = 0;
    if (point && short_decimal_milliseconds(point, short_milliseconds)) {
        microseconds = short_milliseconds * 1000LL;
    } else if (point) {
        char *end = nullptr;
        errno = 0;
        const double value = std::strtod(point, &end);
        if (errno == ERANGE)
            return gseerror(TM_ERR_TIME_OUT_OF_RANGE, "string_format_to_UR8: Subseconds out of range.");
        if (end == point || *end != '\0') {
            return gseerror(TM_ERR_TIME_PARSE_ERROR,
                            "string_format_to_UR8: Decimal string \"%s\" could not be parsed", point);
        }
        // Seconds, truncated to whole milliseconds; a count beyond int
        // (reachable with an exponent) is refused rather than wrapped.
        const double milliseconds = std::trunc(value * 1000.0);
        if (!(milliseconds >= INT_MIN && milliseconds <= INT_MAX)) {
            return gseerror(TM_ERR_TIME_OUT_OF_RANGE, "string_format_to_UR8: Subseconds out of range.");
        }
        microseconds = static_cast<long long>(milliseconds) * 1000;
    }
    if (!set_microseconds(tv, microseconds)) return TIMECONV_INTERNAL("string_format_to_UR8");
    return timeval_to_UR8(&tv, ur8);
}

int TM_UR8_to_String_Comparison_c(double ur8, char *str)
{
    if (!str) return gseerror(TM_ERR_TIME_NULL_POINTER, "TM_UR8_to_String_Comparison: Null string argument");
    return UR8_to_string_format(str, kComparisonFormat, ur8);
}

int TM_UR8_to_String_Absolute_c(double ur8, char *str)
{
    if (!str) return gseerror(TM_ERR_TIME_NULL_POINTER, "TM_UR8_to_String_Absolute: Null string pointer.");
    return UR8_to_string_format(str, kAbsoluteFormat, ur8);
}

int TM_UR8_to_String_c(double ur8, char *str)
{
    if (!str) return gseerror(TM_ERR_TIME_NULL_POINTER, "TM_UR8_to_String: Null string pointer.");
    // Month names in the user's own locale for this call only; afterwards
    // LC_TIME is "C" whatever it was before.
    setlocale(LC_TIME, "");
    const int status = UR8_to_string_format(str, kDisplayFormat, ur8);
    setlocale(LC_TIME, "C");
    return status;
}

int TM_UR8_from_String_Comparison_c(double *ur8, const char *str)
{
    if (!ur8) return gseerror(TM_ERR_TIME_NULL_POINTER, "TM_UR8_from_String_Comparison: Null UR8 argument");
    if (!str)
        return gseerror(TM_ERR_TIME_NULL_POINTER, "TM_UR8_from_String_Comparison: Null string argument");
    if (std::strlen(str) > static_cast<std::size_t>(kFieldTextMax)) {
        return gseerror(TM_ERR_TIME_STRING_OVERFLOW, "TM_UR8_from_String_Comparison: String overflow: %s",
                        str);
    }
    return string_format_to_UR8(str, kComparisonFormat, ur8);
}

int TM_UR8_from_String_Absolute_c(double *ur8, const char *str)
{
    if (!ur8) return gseerror(TM_ERR_TIME_NULL_POINTER, "TM_UR8_from_String_Absolute: Null UR8 argument");
    if (!str) return gseerror(TM_ERR_TIME_NULL_POINTER, "TM_UR8_from_String_Absolute: Null string argument");
    if (std::strlen(str) > static_cast<std::size_t>(kFieldTextMax)) {
        return gseerror(TM_ERR_TIME_OUT_OF_RANGE, "TM_UR8_from_String_Absolute: String overflow: %s", str);
    }
    return string_format_to_UR8(str, kAbsoluteFormat, ur8);
}

// ---------------------------------------------------------------------------
// Short public names

int TM_UR8_from_Local_Time(double *ur8)
{
    return TM_UR8_from_Local_Time_c(ur8);
}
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
int TM_UR8_to_String_Comparison(double ur8, char *str)
{
    return TM_UR8_to_String_Comparison_c(ur8, str);
}
int TM_UR8_to_String_Absolute(double ur8, char *str)
{
    return TM_UR8_to_String_Absolute_c(ur8, str);
}
int TM_UR8_to_String(double ur8, char *str)
{
    return TM_UR8_to_String_c(ur8, str);
}
int TM_UR8_from_String_Comparison(double *ur8, const char *str)
{
    return TM_UR8_from_String_Comparison_c(ur8, str);
}
int TM_UR8_from_String_Absolute(double *ur8, const char *str)
{
    return TM_UR8_from_String_Absolute_c(ur8, str);
}
