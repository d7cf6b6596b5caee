// Internal steps of the time conversions, shared by the time base
// (time_base.cpp), the calendar fields (calendar.cpp), the time texts
// (time_text.cpp) and the tests.
//
// Every step returns 0 or the negative code it recorded through gseerror.
// A UR8 is days since 1982-01-01 00:00:00 UTC; a struct timeval is seconds
// and microseconds since 1970-01-01 00:00:00 UTC; a struct tm is always UTC.
#ifndef TMCLIENT_TIMECONV_INTERNAL_H
#define TMCLIENT_TIMECONV_INTERNAL_H

#include <sys/time.h>

#include <ctime>

#include "errors/error_record.h"
#include "tmclient.h"

// Name of this unit in internal-error messages.
namespace tm_timeconv {
constexpr const char kUnit[] = "timeconv";
// Longest text strftime may produce and strptime may read (without the
// terminator).
constexpr int kFieldTextMax = 31;
// Buffer a written time text needs: kFieldTextMax, ".", three digits, zero.
constexpr int kWrittenTextSize = 36;
}  // namespace tm_timeconv

// Records the internal error of function `fn` at the line of the failing test.
#define TIMECONV_INTERNAL(fn) internal_error(TM_ERR_TIME_INTERNAL_ERROR, tm_timeconv::kUnit, fn, __LINE__)

// Puts `micro` microseconds into the pair.  Where suseconds_t is narrower
// than the count, whole seconds are carried into tv_sec (same instant).
// False when the seconds would leave time_t.
bool set_microseconds(struct timeval &tv, long long micro);

// (tv_sec + tv_usec / 1e6 - DeltaEpoch1970_1982sec) / secInDay.  tv_usec is
// not range-tested: any count adds its value in seconds.
int timeval_to_UR8(const struct timeval *tv, double *ur8);

// The pair of a UR8: whole seconds rounded down, microseconds truncated
// (0..999999).  A UR8 that is not finite or whose seconds do not fit time_t
// fails with TM_ERR_TIME_INTERNAL_ERROR.
int UR8_to_timeval(double ur8, struct timeval *tv);

// Breaks tv->tv_sec down as UTC into **tm (tv_usec is ignored).  Fails with
// TM_ERR_TIME_INTERNAL_ERROR when the platform cannot break the seconds down.
int timeval_to_tm(const struct timeval *tv, struct tm **tm);

// Converts *tm as UTC (normalising it in place) into tv->tv_sec; tv_usec is
// left to the caller.  A result of -1 fails with TM_ERR_TIME_INTERNAL_ERROR.
int tm_to_timeval(struct tm *tm, struct timeval *tv);

// 1 for a Gregorian leap year, else 0.
int is_leap(unsigned year);

// Prints one field of *tm with the strftime conversion and stores it as an
// int in *value.
int get_item_from_tm(const char *conversion, const struct tm *tm, int *value);

// Month and day of day-of-year doy (1..366) of year.  Day 366 of a common
// year fails with TM_ERR_TIME_OUT_OF_RANGE.
int DOY_to_MM_DD(int year, int doy, int *month, int *day);

// Reads str with the strptime format, plus an optional decimal part of
// seconds from its first "." on, into *ur8 (written only on success).
int string_format_to_UR8(const char *str, const char *format, double *ur8);

// Writes ur8 with the strftime format followed by ".mmm" (milliseconds
// rounded to the nearest, a full second carried) into str, which must hold
// tm_timeconv::kWrittenTextSize bytes; written only on success.
int UR8_to_string_format(char *str, const char *format, double ur8);

// The arithmetic of TM_UR8_from_Local_Time: the clock reading moved by the
// time-zone record (minutes west, one hour more when the daylight-saving
// flag is set), on the UR8 scale.
int local_time_to_UR8(const struct timeval &now, const struct timezone &zone, double *ur8);

#endif
