// Time texts: a UR8 written as text and read back, in the comparison,
// absolute and display forms, with milliseconds.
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
using tm_timeconv::kWrittenTextSize;

namespace {

constexpr const char kComparisonFormat[] = "%Y-%m-%d %H:%M:%S";
constexpr const char kAbsoluteFormat[] = "%d-%b-%Y:%H:%M:%S";
constexpr const char kDisplayFormat[] = "%d-%b-%Y, %H:%M:%S";

}  // namespace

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
namespace {

// Days from 1970-01-01 to a civil date of the proleptic Gregorian calendar.
long long days_from_civil(long long year, int month, int day)
{
    year -= month <= 2;
    const long long era = (year >= 0 ? year : year - 399) / 400;
    const long long yoe = year - era * 400;                                               // [0, 399]
    const long long doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;  // [0, 365]
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;                          // [0, 146096]
    return era * 146097 + doe - 719468;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Exactly `count` decimal digits at *at, which moves past them.
bool read_digits(const char *&at, int count, int *value)
{
    int v = 0;
    for (int i = 0; i < count; ++i, ++at) {
        if (!is_digit(*at)) return false;
        v = v * 10 + (*at - '0');
    }
    *value = v;
    return true;
}

// The UR8 of 0001-01-01 and of 10000-01-01: a bare number outside them
// is refused, so that a date written without its hyphens (20061216) is
// not taken for a time some 50 000 years ahead.
constexpr double kFirstUr8 = -723545.0;
constexpr double kEndUr8 = 2928514.0;

// A bare UR8: a decimal number (sign, point, exponent) of the years 1 to
// 9999, the whole text.  Hexadecimal, "nan" and "inf" read as numbers to
// strtod but are no times.
bool read_number(const char *text, double *ur8)
{
    if (!(is_digit(text[0]) || ((text[0] == '-' || text[0] == '+' || text[0] == '.') && text[1] != '\0')))
        return false;
    for (const char *c = text; *c != '\0'; ++c)
        if (!(is_digit(*c) || std::strchr("+-.eE", *c))) return false;
    errno = 0;
    char *end = nullptr;
    const double v = std::strtod(text, &end);
    if (errno != 0 || *end != '\0' || end == text || !(v >= kFirstUr8 && v < kEndUr8)) return false;
    *ur8 = v;
    return true;
}

// YYYY-MM-DD or YYYY-DDD; then, after 'T' or one space, hh[:mm[:ss[.f]]]
// (',' also marks the fraction); then 'Z', or an offset +hh[:mm] / -hhmm
// from UTC; no offset is UTC.
bool read_iso(const char *text, double *ur8)
{
    static const int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const char *at = text;
    int year = 0, a = 0, b = 0;
    // Year 0 lies before the first day a UR8 of these texts may name.
    if (!read_digits(at, 4, &year) || year < 1 || *at++ != '-') return false;
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    int field = 0;
    while (is_digit(at[field])) ++field;
    long long days = 0;
    if (field == 3) {  // day of the year
        if (!read_digits(at, 3, &a) || a < 1 || a > (leap ? 366 : 365)) return false;
        days = days_from_civil(year, 1, 1) + a - 1;
    } else if (field == 2) {
        if (!read_digits(at, 2, &a) || *at++ != '-' || !read_digits(at, 2, &b) || a < 1 || a > 12)
            return false;
        if (b < 1 || b > kMonthDays[a - 1] + (a == 2 && leap ? 1 : 0)) return false;
        days = days_from_civil(year, a, b);
    } else {
        return false;
    }

    int hour = 0, minute = 0, second = 0;
    double fraction = 0.0;
    if (*at == 'T' || (*at == ' ' && is_digit(at[1]))) {
        ++at;
        if (!read_digits(at, 2, &hour) || hour > 23) return false;
        if (*at == ':') {
            ++at;
            if (!read_digits(at, 2, &minute) || minute > 59) return false;
            if (*at == ':') {
                ++at;
                if (!read_digits(at, 2, &second) || second > 59) return false;
                if (*at == '.' || *at == ',') {
                    ++at;
                    // The digits as a decimal fraction; those beyond a
                    // double's precision change nothing.
                    char digits[24] = "0.";
                    int kept = 2;
                    const char *start = at;
                    for (; is_digit(*at); ++at)
                        if (kept < 22) digits[kept++] = *at;
                    if (at == start) return false;
                    digits[kept] = '\0';
                    fraction = std::strtod(digits, nullptr);
                }
            }
        }
    }
    int offset_minutes = 0;
    if (*at == 'Z') {
        ++at;
    } else if (*at == '+' || *at == '-') {
        const int sign = *at++ == '-' ? -1 : 1;
        int hours = 0, minutes = 0;
        if (!read_digits(at, 2, &hours) || hours > 23) return false;
        if (*at == ':') ++at;
        if (is_digit(*at) && (!read_digits(at, 2, &minutes) || minutes > 59)) return false;
        if (at[-1] == ':') return false;  // a colon with no minutes
        offset_minutes = sign * (hours * 60 + minutes);
    }
    if (*at != '\0') return false;

    constexpr long long kUr8EpochDays = 4383;  // 1982-01-01 after 1970-01-01
    // The time given is UTC plus the offset.
    const long long seconds =
        (days - kUr8EpochDays) * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60LL;
    *ur8 = (static_cast<double>(seconds) + fraction) / 86400.0;
    return true;
}

}  // namespace

int TM_UR8_from_Text_c(double *ur8, const char *text)
{
    if (!ur8) return gseerror(TM_ERR_TIME_NULL_POINTER, "TM_UR8_from_Text: Null UR8 argument");
    if (!text) return gseerror(TM_ERR_TIME_NULL_POINTER, "TM_UR8_from_Text: Null text argument");
    double value = 0.0;
    if (read_number(text, &value) || read_iso(text, &value)) {
        *ur8 = value;
        return 0;
    }
    // The library's own text forms, as TM_UR8_to_String_Comparison and
    // TM_UR8_to_String_Absolute write them; a failed attempt's record is
    // replaced below.
    // Their years are not bounded as these texts' are: a year outside 1 to
    // 9999 (such as 0) is refused here as it is in the forms above.
    const int saved = tmerrno;
    if (TM_UR8_from_String_Comparison_c(&value, text) == 0 || TM_UR8_from_String_Absolute_c(&value, text) == 0) {
        tmerrno = saved;
        if (value >= kFirstUr8 && value < kEndUr8) {
            *ur8 = value;
            return 0;
        }
    }
    return gseerror(TM_ERR_TIME_OUT_OF_RANGE,
                    "TM_UR8_from_Text: \"%.64s\" is no time: give a UR8 number, or ISO 8601 such as "
                    "2024-03-01T12:00:00Z, \"2024-03-01 12:00:00\" or 2024-03-01T14:00+02:00",
                    text);
}

int TM_UR8_from_Text(double *ur8, const char *text)
{
    return TM_UR8_from_Text_c(ur8, text);
}

int TM_UR8_from_String_Absolute(double *ur8, const char *str)
{
    return TM_UR8_from_String_Absolute_c(ur8, str);
}
