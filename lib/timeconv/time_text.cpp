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
int TM_UR8_from_Text_c(double *ur8, const char *text)
{
    if (!ur8) return gseerror(TM_ERR_TIME_NULL_POINTER, "TM_UR8_from_Text: Null UR8 argument");
    if (!text) return gseerror(TM_ERR_TIME_NULL_POINTER, "TM_UR8_from_Text: Null text argument");
    return gseerror(TM_ERR_TIME_OUT_OF_RANGE, "TM_UR8_from_Text: no accepted time form: %s", text);
}

int TM_UR8_from_Text(double *ur8, const char *text)
{
    return TM_UR8_from_Text_c(ur8, text);
}

int TM_UR8_from_String_Absolute(double *ur8, const char *str)
{
    return TM_UR8_from_String_Absolute_c(ur8, str);
}
