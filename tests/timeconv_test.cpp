// Time conversions: the UR8 time base, calendar fields and time texts.
#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/time.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "common/civil_days.h"
#include "timeconv/timeconv_internal.h"
#include "tmclient.h"

namespace {

// ---------------------------------------------------------------------------
// An independent proleptic Gregorian calendar (no libc time calls).

using tm_civil::Civil;
using tm_civil::civil_from_days;
using tm_civil::days_from_civil;

// Days from 1970-01-01 to 1982-01-01: twelve years of 365 days and three leap days, 4380 + 3 =
// 4383. The assertion below ties the calendar helper to the epoch in seconds, so a wrong helper
// stops the build.
constexpr long long kEpochDays = days_from_civil(1982, 1, 1);
static_assert(kEpochDays * 86400 == 378691200, "UR8 epoch");

// UR8 of a calendar instant.
double ur8_of(long long y, unsigned m, unsigned d, int hour = 0, int minute = 0, double second = 0.0)
{
    // The days are subtracted as integers before the conversion, so midnights come out exact;
    // rounding can enter just through the time of day.
    return static_cast<double>(days_from_civil(y, m, d) - kEpochDays) +
           (hour * 3600 + minute * 60 + second) / 86400.0;
}

// Division rounding towards minus infinity, where C++ truncates towards zero. For -21600 / 86400
// the quotient is 0 with a remainder and differing signs, so 1 is taken off and the result is -1:
// six hours before the epoch belong to the day before it.
long long floor_div(long long a, long long b)
{
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// The fields of one instant: whole seconds since the UR8 epoch broken down
// with the calendar above, plus microseconds.
struct Fields {
    // Wider than the int fields of the library, since the calendar helper works with long long
    // years; month and day of year count from 1.
    long long year;
    int month, day, hour, minute, second;
    long usec;
    int doy;
};

// Splits seconds since the UR8 epoch into day and time of day, then asks the calendar for the
// date. For -21600 the day is -1 and the rest is 64800 s, which gives 1981-12-31 18:00:00, day of
// year 365.
Fields fields_of_seconds(long long seconds, long usec)
{
    const long long day = floor_div(seconds, 86400);
    // Lies in 0..86399 before the epoch too, because floor_div rounds down; the hour, minute and
    // second below rely on that.
    const long long of_day = seconds - day * 86400;
    const Civil c = civil_from_days(day + kEpochDays);
    // The + 1 makes 1 January day 1.
    const int doy = static_cast<int>(day + kEpochDays - days_from_civil(c.year, 1, 1) + 1);
    return {c.year,
            static_cast<int>(c.month),
            static_cast<int>(c.day),
            static_cast<int>(of_day / 3600),
            static_cast<int>(of_day / 60 % 60),
            static_cast<int>(of_day % 60),
            usec,
            doy};
}

// The instant a UR8 stands for: seconds rounded down, microseconds truncated.
Fields fields_of(double ur8, long long *seconds_out = nullptr)
{
    const double s = ur8 * 86400.0;
    const double whole = std::floor(s);
    // Just below a whole second the difference can round to 1.0 and give 1000000 microseconds. For
    // -1e-25 days, whole is -1 and s - whole is exactly 1.0; the cap turns that into 999999, so
    // the instant stays in the second before the epoch.
    const long usec = static_cast<long>(std::fmin((s - whole) * 1e6, 999999.0));
    // Handed out for comparison_text, which needs the plain second count to move on to the next
    // second.
    if (seconds_out) *seconds_out = static_cast<long long>(whole);
    return fields_of_seconds(static_cast<long long>(whole), usec);
}

// The comparison text of a UR8, milliseconds rounded with carry.
std::string comparison_text(double ur8)
{
    long long seconds = 0;
    Fields f = fields_of(ur8, &seconds);
    // Halves round up: 499 us gives 0 ms, 500 us gives 1 ms, and 999500 us gives 1000, which has
    // no place in three digits and is carried below.
    long ms = std::lround(f.usec / 1000.0);
    if (ms == 1000) {
        // Breaking down the following second afresh lets the carry run through minute, hour, day
        // and year: 2007-12-31 23:59:59.9996 becomes 2008-01-01 00:00:00.000.
        f = fields_of_seconds(seconds + 1, 0);
        ms = 0;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02d-%02d %02d:%02d:%02d.%03ld", f.year, f.month, f.day, f.hour,
                  f.minute, f.second, ms);
    return text;
}

// A UR8 whose pair is exactly (sec, usec).
double ur8_with_pair(time_t sec, long usec)
{
    // The first guess comes from timeval_to_UR8, but rounding may make it read back as a
    // neighbouring microsecond. The loop then moves x towards the wanted pair until UR8_to_timeval
    // returns exactly that pair.
    struct timeval tv {};
    tv.tv_sec = sec;
    tv.tv_usec = usec;
    double x = 0;
    EXPECT_EQ(timeval_to_UR8(&tv, &x), 0);
    for (int step = 0; step < 100; ++step) {
        struct timeval back {};
        EXPECT_EQ(UR8_to_timeval(x, &back), 0);
        if (back.tv_sec == sec && back.tv_usec == usec) return x;
        const bool low = back.tv_sec < sec || (back.tv_sec == sec && back.tv_usec < usec);
        // Near day 9194 neighbouring doubles lie about 1.8e-12 days, or 0.16 us, apart. One step
        // is thus shorter than a microsecond and cannot jump over the wanted one.
        x = std::nextafter(x, low ? HUGE_VAL : -HUGE_VAL);
    }
    // Marks the test as failed but still returns the last candidate, so the caller goes on with a
    // value near the wanted one.
    ADD_FAILURE() << "no UR8 with pair " << sec << " s " << usec << " us";
    return x;
}

// The two constants name one instant: (1173096000 - 378691200) / 86400 = 794404800 / 86400 =
// 9194.5. Half a day is exact in binary, which is why many rows can compare it without a
// tolerance.
constexpr time_t kNoon20070305 = 1173096000;  // 2007-03-05 12:00:00 UTC
constexpr double kNoon20070305Ur8 = 9194.5;

// Results of a call: the code, and the message recorded for a failure.
void expect_failure(int rc, int code, const std::string &message)
{
    EXPECT_EQ(rc, code);
    EXPECT_EQ(tmerrno, code);
    // ASSERT leaves this helper, not the calling test. It keeps a null message from reaching the
    // std::string constructor on the next line.
    ASSERT_NE(tme.message, nullptr);
    EXPECT_EQ(std::string(tme.message), message);
}

// Checks an internal error by the function that reported it. The source line in the message may be
// any number, so moving code in the library does not break the tests; the rest of the text must
// match in full.
void expect_internal(int rc, const std::string &function)
{
    EXPECT_EQ(rc, TM_ERR_TIME_INTERNAL_ERROR);
    EXPECT_EQ(tmerrno, TM_ERR_TIME_INTERNAL_ERROR);
    ASSERT_NE(tme.message, nullptr);
    EXPECT_TRUE(std::regex_match(
        std::string(tme.message),
        std::regex("Internal error: file: timeconv function: " + function + " line: [0-9]+")))
        << tme.message;
}

std::string fill(const char *format, long long a)
{
    char text[256];
    std::snprintf(text, sizeof text, format, a);
    return text;
}

// An expected outcome: a UR8 (to within `within` days), or a code and message.
struct Outcome {
    // 0 means success, and then ur8 is compared; otherwise ur8 is not looked at and message
    // decides.
    int code;
    double ur8;
    std::string message;  // for TM_ERR_TIME_INTERNAL_ERROR the reporting function
};
Outcome ok(double ur8)
{
    return {0, ur8, ""};
}
Outcome fails(int code, const std::string &message)
{
    return {code, 0.0, message};
}

// Sends a result to the check that fits the expected code. The default tolerance of 0 asks for
// exact equality. On a failure the value in got is not examined, so a caller that wants it
// unchanged must test that itself.
void expect_outcome(int rc, double got, const Outcome &want, double within = 0.0)
{
    if (want.code == 0) {
        // On an unexpected failure the library's message is printed, guarded because it may be
        // null.
        EXPECT_EQ(rc, 0) << (tme.message ? tme.message : "");
        EXPECT_NEAR(got, want.ur8, within);
    } else if (want.code == TM_ERR_TIME_INTERNAL_ERROR) {
        expect_internal(rc, want.message);
    } else {
        expect_failure(rc, want.code, want.message);
    }
}

// One microsecond in days, the tolerance for values that carry a fraction
// of a second (the scale cannot hold them exactly).
constexpr double kMicro = 1e-6 / 86400.0;

// ---------------------------------------------------------------------------
// Time base

TEST(TimeBase, Constants)
{
    // 4383 days of 86400 s, the same product that the assertion on kEpochDays checks.
    EXPECT_EQ(DeltaEpoch1970_1982sec, 378691200);
    EXPECT_EQ(secInDay, 86400.0);
}

// Exact comparison, with no tolerance. Microseconds are simply added to the seconds: -500000 lands
// half a second before the epoch and 1500000 a second and a half after it.
TEST(TimeBase, PairToUr8)
{
    struct Row {
        time_t sec;
        long usec;
        double ur8;
    } rows[] = {
        {378691200, 0, 0.0},
        {378734400, 0, 0.5},
        {378691200, -500000, -0.5 / 86400},
        {378691200, 1500000, 1.5 / 86400},  // microseconds are not range-tested
        {kNoon20070305, 0, kNoon20070305Ur8},
    };
    for (const Row &r : rows) {
        struct timeval tv {};
        tv.tv_sec = r.sec;
        tv.tv_usec = r.usec;
        // Differs from the expected results, so a call that returns 0 without writing is noticed,
        // in the row for 0.0 as well.
        double ur8 = -1;
        EXPECT_EQ(timeval_to_UR8(&tv, &ur8), 0);
        EXPECT_EQ(ur8, r.ur8) << r.sec << " s " << r.usec << " us";
    }
}

// Checks the rounding direction before the epoch. -1e-6 days is -0.0864 s, whose second is -1 with
// 0.9136 s left over, hence 378691199 and 913600. Truncation towards zero would give 378691200 and
// a negative rest.
TEST(TimeBase, Ur8ToPairRoundsSecondsDownAndTruncatesMicroseconds)
{
    struct Row {
        double ur8;
        time_t sec;
        long usec;
    } rows[] = {
        {0.0, 378691200, 0},
        {-0.25, 378669600, 0},       // 1981-12-31 18:00:00
        {-1e-6, 378691199, 913600},  // never 378691200
        {kNoon20070305Ur8, kNoon20070305, 0},
        {-1e-25, 378691199, 999999},  // a hair below the epoch stays below it
    };
    for (const Row &r : rows) {
        struct timeval tv {};
        EXPECT_EQ(UR8_to_timeval(r.ur8, &tv), 0);
        EXPECT_EQ(tv.tv_sec, r.sec) << r.ur8;
        EXPECT_EQ(tv.tv_usec, r.usec) << r.ur8;
    }
}

TEST(TimeBase, BreakdownAndBack)
{
    struct timeval tv {};
    ASSERT_EQ(UR8_to_timeval(kNoon20070305Ur8, &tv), 0);
    struct tm record {};
    // timeval_to_tm takes the address of a pointer to the record; the fields are expected in the
    // record that this pointer names.
    struct tm *place = &record;
    ASSERT_EQ(timeval_to_tm(&tv, &place), 0);
    // struct tm counts years from 1900 and months from 0, so March 2007 is 107 and 2.
    EXPECT_EQ(record.tm_year, 107);
    EXPECT_EQ(record.tm_mon, 2);
    EXPECT_EQ(record.tm_mday, 5);
    EXPECT_EQ(record.tm_hour, 12);
    EXPECT_EQ(record.tm_min, 0);
    EXPECT_EQ(record.tm_sec, 0);

    struct timeval back {};
    ASSERT_EQ(tm_to_timeval(&record, &back), 0);
    double ur8 = 0;
    ASSERT_EQ(timeval_to_UR8(&back, &ur8), 0);
    EXPECT_EQ(ur8, kNoon20070305Ur8);

    // Out-of-range fields are normalised in place: 31 April is 1 May.
    struct tm april {};
    // Month index 3 is April, which has 30 days; the call must rewrite the record to index 4, day
    // 1, besides giving the instant.
    april.tm_year = 107;
    april.tm_mon = 3;
    april.tm_mday = 31;
    ASSERT_EQ(tm_to_timeval(&april, &back), 0);
    EXPECT_EQ(april.tm_mon, 4);
    EXPECT_EQ(april.tm_mday, 1);
}

// This instant is second -1 of the Unix time, the same value that mktime and its relatives return
// for an error. The refusal is part of the expected behaviour, and the reader and field tests
// below meet it again.
TEST(TimeBase, LastSecondBefore1970IsRefused)
{
    struct tm record {};
    record.tm_year = 69;
    record.tm_mon = 11;
    record.tm_mday = 31;
    record.tm_hour = 23;
    record.tm_min = 59;
    record.tm_sec = 59;
    struct timeval tv {};
    expect_internal(tm_to_timeval(&record, &tv), "tm_to_timeval");
}

TEST(TimeBase, NullPlacesAreInternalErrorsEachOnItsOwnLine)
{
    struct timeval tv {};
    struct tm record {};
    struct tm *place = &record;
    // For the case where the address of the pointer is valid but the pointer itself is null.
    struct tm *no_record = nullptr;
    double ur8 = 0;
    int value = 0;
    char text[tm_timeconv::kWrittenTextSize];
    // The lambdas put each call off until the loop, so the error state is read right after the
    // call that set it. function is the name expected in the message.
    struct Row {
        const char *function;
        std::function<int()> call;
    } rows[] = {
        {"timeval_to_UR8", [&] { return timeval_to_UR8(nullptr, &ur8); }},
        {"timeval_to_UR8", [&] { return timeval_to_UR8(&tv, nullptr); }},
        {"UR8_to_timeval", [&] { return UR8_to_timeval(0.0, nullptr); }},
        {"timeval_to_tm", [&] { return timeval_to_tm(nullptr, &place); }},
        {"timeval_to_tm", [&] { return timeval_to_tm(&tv, nullptr); }},
        {"timeval_to_tm", [&] { return timeval_to_tm(&tv, &no_record); }},
        {"tm_to_timeval", [&] { return tm_to_timeval(nullptr, &tv); }},
        {"tm_to_timeval", [&] { return tm_to_timeval(&record, nullptr); }},
        {"get_item_from_tm", [&] { return get_item_from_tm(nullptr, &record, &value); }},
        {"get_item_from_tm", [&] { return get_item_from_tm("%Y", nullptr, &value); }},
        {"get_item_from_tm", [&] { return get_item_from_tm("%Y", &record, nullptr); }},
        {"string_format_to_UR8", [&] { return string_format_to_UR8(nullptr, "%Y", &ur8); }},
        {"string_format_to_UR8", [&] { return string_format_to_UR8("2007", nullptr, &ur8); }},
        {"string_format_to_UR8", [&] { return string_format_to_UR8("2007", "%Y", nullptr); }},
        {"UR8_to_string_format", [&] { return UR8_to_string_format(text, nullptr, 0.0); }},
        {"UR8_to_string_format", [&] { return UR8_to_string_format(nullptr, "%Y", 0.0); }},
    };
    std::vector<std::string> messages;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.function);
        expect_internal(r.call(), r.function);
        // Stored as a string, because the next failing call records a message of its own.
        messages.push_back(tme.message);
    }
    // Neighbouring rows differ in the function or in its reported line. Rows of one function
    // therefore stand together: sorted otherwise, two checks that share a line could go unnoticed.
    for (std::size_t i = 1; i < messages.size(); ++i) EXPECT_NE(messages[i], messages[i - 1]);
}

// Values the platform cannot hold fail with TM_ERR_TIME_INTERNAL_ERROR from the step that found
// them, through every call that takes a UR8, and write no text.
TEST(TimeBase, UnrepresentableUr8IsAnInternalErrorEverywhere)
{
    // Midnight of 1 July, half a year away from the year boundaries, so the year under test is not
    // in doubt.
    auto mid_year = [](long long year) {
        return static_cast<double>(days_from_civil(year, 7, 1) - kEpochDays);
    };
    // The rows fail at different depths. 1.1e14 days are about 9.5e18 s, over the 9.22e18 of a
    // signed 64-bit count. 1e13 days are 8.64e17 s, which fit, but about 2.7e10 years, which do
    // not fit an int. For INT_MAX + 950 the tm_year field, counted from 1900, still fits; adding
    // the 1900 back overflows.
    struct Row {
        double ur8;
        const char *function;
    } rows[] = {
        {std::nan(""), "UR8_to_timeval"},
        {HUGE_VAL, "UR8_to_timeval"},
        {-HUGE_VAL, "UR8_to_timeval"},
        {1e300, "UR8_to_timeval"},
        {-1e300, "UR8_to_timeval"},
        {1.1e14, "UR8_to_timeval"},  // seconds just past time_t
        {1e13, "timeval_to_tm"},     // seconds fit, the year does not
        {-1e13, "timeval_to_tm"},
        {mid_year(INT_MAX + 950LL), "timeval_to_tm"},  // broken down, but the year is no int
    };
    // The expected name is that of the inner step which found the fault, not of the public call
    // made here. A public function that reported the error under its own name would fail this
    // test.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.ur8);
        int year, month, day, hour, minute, second, ms, doy;
        double hours;
        expect_internal(TM_UR8_to_YMD(r.ur8, &year, &month, &day, &hour, &minute, &second, &ms), r.function);
        expect_internal(TM_UR8_to_YDOY(r.ur8, &year, &doy, &ms), r.function);
        expect_internal(TM_UR8_to_YDOYH(r.ur8, &year, &doy, &hours), r.function);
        // A fresh marker for each value; the three writers must leave it alone when they fail.
        char text[tm_timeconv::kWrittenTextSize] = "untouched";
        expect_internal(TM_UR8_to_String_Comparison(r.ur8, text), r.function);
        expect_internal(TM_UR8_to_String_Absolute(r.ur8, text), r.function);
        expect_internal(TM_UR8_to_String(r.ur8, text), r.function);
        EXPECT_STREQ(text, "untouched");
    }

    // The last year an int holds still converts.
    int f[7];
    // tm_year is INT_MAX - 1900 here, and the year is the largest that the int result can carry.
    ASSERT_EQ(TM_UR8_to_YMD(mid_year(INT_MAX), &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6]), 0);
    EXPECT_EQ(f[0], INT_MAX);
    EXPECT_EQ(f[1], 7);
    EXPECT_EQ(f[2], 1);
    char text[tm_timeconv::kWrittenTextSize];
    // A ten-digit year makes the text 29 characters long, so the writer must not count on four
    // digits.
    ASSERT_EQ(TM_UR8_to_String_Comparison(mid_year(INT_MAX), text), 0);
    EXPECT_STREQ(text, "2147483647-07-01 00:00:00.000");
}

// ---------------------------------------------------------------------------
// Local time

TEST(LocalTime, ZoneRecordMovesTheClockReading)
{
    // The expected shift is minus the minutes west, plus one hour when the daylight field is not
    // zero. 300 west with daylight time is -5 + 1 = -4 hours; the value 2 adds one hour just as 1
    // does, and -330 gives +5.5.
    struct Row {
        int minutes_west;
        int dst;
        double hours;  // expected shift from UTC
    } rows[] = {
        {0, 0, 0.0}, {300, 1, -4.0}, {300, 0, -5.0}, {-60, 0, 1.0}, {0, 1, 1.0}, {0, 2, 1.0}, {-330, 0, 5.5},
    };
    struct timeval now {};
    now.tv_sec = kNoon20070305;
    // A quarter of a second, to show that the microseconds survive the shift.
    now.tv_usec = 250000;
    for (const Row &r : rows) {
        struct timezone zone {};
        zone.tz_minuteswest = r.minutes_west;
        zone.tz_dsttime = r.dst;
        double ur8 = 0;
        ASSERT_EQ(local_time_to_UR8(now, zone, &ur8), 0);
        EXPECT_NEAR(ur8, kNoon20070305Ur8 + (r.hours * 3600 + 0.25) / 86400.0, kMicro)
            << r.minutes_west << " west, dst " << r.dst;
    }
}

// The current time cannot be known beforehand, so the call is placed between two readings of the
// same clock and its result must lie between them.
TEST(LocalTime, PublicCallFollowsTheKernelZoneNotTz)
{
    expect_failure(TM_UR8_from_Local_Time(nullptr), TM_ERR_TIME_NULL_POINTER,
                   "TM_UR8_from_Local_Time: Null UR8 argument");

    const char *saved = getenv("TZ");
    // Copied at once, since the text behind getenv's pointer may change with the setenv calls
    // below.
    const std::string saved_tz = saved ? saved : "";
    // If the call followed TZ, EST5EDT would move the result by four or five hours, far outside
    // the interval between the two readings.
    for (const char *tz : {"UTC", "EST5EDT"}) {
        setenv("TZ", tz, 1);
        tzset();
        struct timeval before {
        }, after{};
        struct timezone zone {};
        ASSERT_EQ(gettimeofday(&before, &zone), 0);
        double ur8 = 0;
        ASSERT_EQ(TM_UR8_from_Local_Time(&ur8), 0);
        ASSERT_EQ(gettimeofday(&after, nullptr), 0);
        // On Linux the record is the kernel's (usually all zero), whatever TZ says.
        const double offset = -zone.tz_minuteswest * 60.0 + (zone.tz_dsttime ? 3600.0 : 0.0);
        // Repeats the conversion by hand with the zone offset read above: Unix seconds plus
        // offset, less the epoch, in days.
        auto as_ur8 = [&](const struct timeval &tv) {
            return (tv.tv_sec + tv.tv_usec / 1e6 + offset - 378691200.0) / 86400.0;
        };
        EXPECT_GE(ur8, as_ur8(before) - kMicro) << tz;
        EXPECT_LE(ur8, as_ur8(after) + kMicro) << tz;
    }
    // A variable that was not set is removed again; setting it to an empty text would not be the
    // same state.
    if (saved) {
        setenv("TZ", saved_tz.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

// ---------------------------------------------------------------------------
// Calendar fields

TEST(Calendar, LeapYears)
{
    // 1900 and 2100 are divisible by 100 but not by 400 and so are common years; 2000 and 2400 are
    // divisible by 400 and are leap years. The result must be exactly 0 or 1.
    for (unsigned year : {1900u, 1982u, 1983u, 2100u, 2007u}) EXPECT_EQ(is_leap(year), 0) << year;
    for (unsigned year : {1984u, 2000u, 2004u, 2008u, 2400u}) EXPECT_EQ(is_leap(year), 1) << year;
}

// A field outside its own range is refused, but a day that just exceeds its month is carried: 31
// February 2007 is three days past the 28th, 3 March, day 9192. Milliseconds have no range; they
// are added with their sign, so -250 goes back a quarter of a second and INT_MAX goes on almost 25
// days.
TEST(Calendar, FromYmd)
{
    const double noon = kNoon20070305Ur8;
    // Internal errors name TM_UR8_from_YMD_c and not the public function. The 1969 row differs,
    // since its fields are valid and the refusal comes later, from tm_to_timeval.
    const std::string internal = "TM_UR8_from_YMD_c";
    struct Row {
        int year, month, day, hour, minute, second, ms;
        Outcome want;
        double within;
    } rows[] = {
        {2007, 3, 5, 12, 0, 0, 0, ok(noon), 0.0},
        {1982, 1, 1, 0, 0, 0, 0, ok(0.0), 0.0},
        {2007, 2, 31, 0, 0, 0, 0, ok(9192.0), 0.0},  // carried to 3 March
        {2007, 3, 3, 0, 0, 0, 0, ok(9192.0), 0.0},
        {2007, 3, 5, 12, 34, 56, 0, ok(noon + (34 * 60 + 56) / 86400.0), kMicro},
        {2007, 3, 5, 12, 0, 0, 1500, ok(noon + 1.5 / 86400), kMicro},
        {2007, 3, 5, 12, 0, 0, -250, ok(noon - 0.25 / 86400), kMicro},
        {2007, 3, 5, 12, 0, 100, 0, ok(noon + 10 / 86400.0), kMicro},  // reads "10", leftover ignored
        {2007, 3, 5, 12, 0, 0, INT_MAX, ok(noon + INT_MAX / 1000.0 / 86400), kMicro},
        {2007, 3, 5, 12, 0, 0, INT_MIN, ok(noon + INT_MIN / 1000.0 / 86400), kMicro},
        {7, 3, 5, 12, 0, 0, 0, ok(ur8_of(7, 3, 5, 12)), 0.0},  // the year 7, not 2007
        {2007, 13, 5, 0, 0, 0, 0, fails(TM_ERR_TIME_INTERNAL_ERROR, internal), 0.0},
        {2007, 3, 5, 24, 0, 0, 0, fails(TM_ERR_TIME_INTERNAL_ERROR, internal), 0.0},
        {2007, 3, 0, 0, 0, 0, 0, fails(TM_ERR_TIME_INTERNAL_ERROR, internal), 0.0},
        {2007, 3, -1, 0, 0, 0, 0, fails(TM_ERR_TIME_INTERNAL_ERROR, internal), 0.0},
        {-2007, 3, 5, 0, 0, 0, 0, fails(TM_ERR_TIME_INTERNAL_ERROR, internal), 0.0},
        {12345, 3, 5, 0, 0, 0, 0, fails(TM_ERR_TIME_INTERNAL_ERROR, internal), 0.0},
        {INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN,
         fails(TM_ERR_TIME_INTERNAL_ERROR, internal), 0.0},
        {INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX,
         fails(TM_ERR_TIME_INTERNAL_ERROR, internal), 0.0},
        {1969, 12, 31, 23, 59, 59, 0, fails(TM_ERR_TIME_INTERNAL_ERROR, "tm_to_timeval"), 0.0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(::testing::Message() << r.year << "-" << r.month << "-" << r.day << " " << r.hour << ":"
                                          << r.minute << ":" << r.second << " +" << r.ms);
        // No row expects this value. It shows below that a failing call left the caller's variable
        // alone.
        double ur8 = -12345.0;
        const int rc = TM_UR8_from_YMD(&ur8, r.year, r.month, r.day, r.hour, r.minute, r.second, r.ms);
        expect_outcome(rc, ur8, r.want, r.within);
        if (r.want.code != 0) {
            EXPECT_EQ(ur8, -12345.0);
        }
    }
    expect_failure(TM_UR8_from_YMD(nullptr, 2007, 3, 5, 12, 0, 0, 0), TM_ERR_TIME_NULL_POINTER,
                   "TM_UR8_from_YMD: Null UR8 argument");
}

// The millisecond field is truncated, unlike the time texts, which round. 999600 us must read as
// 999 ms in second 59, and 1999 us as 1 ms.
TEST(Calendar, ToYmd)
{
    struct Row {
        double ur8;
        int year, month, day, hour, minute, second, ms;
    } rows[] = {
        {kNoon20070305Ur8, 2007, 3, 5, 12, 0, 0, 0},
        {0.0, 1982, 1, 1, 0, 0, 0, 0},
        {-0.25, 1981, 12, 31, 18, 0, 0, 0},
        {ur8_with_pair(kNoon20070305 + 59, 999600), 2007, 3, 5, 12, 0, 59, 999},  // truncated, never carried
        {ur8_with_pair(kNoon20070305, 1999), 2007, 3, 5, 12, 0, 0, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.ur8);
        // A value that no row expects, so a field the call forgot to write stands out.
        int f[7] = {-7, -7, -7, -7, -7, -7, -7};
        ASSERT_EQ(TM_UR8_to_YMD(r.ur8, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6]), 0);
        const int want[7] = {r.year, r.month, r.day, r.hour, r.minute, r.second, r.ms};
        for (int i = 0; i < 7; ++i) EXPECT_EQ(f[i], want[i]) << "field " << i;
    }
}

// Passes six valid pointers and one null, moving the null through the seven places. The fields
// before the null one must stay untouched too, so the pointers have to be checked before the first
// write.
TEST(Calendar, ToYmdNullFieldWritesNothing)
{
    // In the order of the parameters, because the index also picks the pointer that is null.
    const char *names[7] = {"year", "month", "day", "hour", "minute", "second", "millisecond"};
    for (int missing = 0; missing < 7; ++missing) {
        int f[7] = {-7, -7, -7, -7, -7, -7, -7};
        int *p[7];
        for (int i = 0; i < 7; ++i) p[i] = i == missing ? nullptr : &f[i];
        expect_failure(TM_UR8_to_YMD(kNoon20070305Ur8, p[0], p[1], p[2], p[3], p[4], p[5], p[6]),
                       TM_ERR_TIME_NULL_POINTER,
                       std::string("TM_UR8_to_YMD: Null ") + names[missing] + " argument");
        for (int i = 0; i < 7; ++i) EXPECT_EQ(f[i], -7);
    }
}

// Days count from 1 and the time is that since midnight, in milliseconds or hours: noon is 12 *
// 3600 * 1000 = 43200000. Before the epoch the fraction still counts forwards from midnight, so
// -0.25 is 18:00 of day 365 of 1981. For -1e-20 the fraction would round to a whole day; it must
// stay just below, as 86399999 ms and the last double before 24.
TEST(Calendar, ToYdoyAndYdoyh)
{
    struct Row {
        double ur8;
        int year, doy, msec;
        double hour;
    } rows[] = {
        {kNoon20070305Ur8, 2007, 64, 43200000, 12.0},
        {0.0, 1982, 1, 0, 0.0},
        {9861.0, 2008, 366, 0, 0.0},
        {-0.25, 1981, 365, 64800000, 18.0},
        {9861.75, 2008, 366, 64800000, 18.0},
        {-1e-20, 1981, 365, 86399999, std::nextafter(24.0, 0.0)},  // fraction stays below a whole day
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.ur8);
        int year = -7, doy = -7, msec = -7;
        ASSERT_EQ(TM_UR8_to_YDOY(r.ur8, &year, &doy, &msec), 0);
        EXPECT_EQ(year, r.year);
        EXPECT_EQ(doy, r.doy);
        EXPECT_EQ(msec, r.msec);
        double hour = -7;
        ASSERT_EQ(TM_UR8_to_YDOYH(r.ur8, &year, &doy, &hour), 0);
        EXPECT_EQ(year, r.year);
        EXPECT_EQ(doy, r.doy);
        EXPECT_EQ(hour, r.hour);
    }

    // Shared by the six calls with a null argument; the checks at the end show that none of these
    // calls wrote to its valid places.
    int year = -7, doy = -7, msec = -7;
    double hour = -7;
    expect_failure(TM_UR8_to_YDOY(0.0, nullptr, &doy, &msec), TM_ERR_TIME_NULL_POINTER,
                   "TM_UR8_to_YDOY: Null year argument");
    expect_failure(TM_UR8_to_YDOY(0.0, &year, nullptr, &msec), TM_ERR_TIME_NULL_POINTER,
                   "TM_UR8_to_YDOY: Null day-of-year argument");
    expect_failure(TM_UR8_to_YDOY(0.0, &year, &doy, nullptr), TM_ERR_TIME_NULL_POINTER,
                   "TM_UR8_to_YDOY: Null msec argument");
    expect_failure(TM_UR8_to_YDOYH(0.0, nullptr, &doy, &hour), TM_ERR_TIME_NULL_POINTER,
                   "TM_UR8_to_YDOYH: Null year argument");
    expect_failure(TM_UR8_to_YDOYH(0.0, &year, nullptr, &hour), TM_ERR_TIME_NULL_POINTER,
                   "TM_UR8_to_YDOYH: Null day-of-year argument");
    expect_failure(TM_UR8_to_YDOYH(0.0, &year, &doy, nullptr), TM_ERR_TIME_NULL_POINTER,
                   "TM_UR8_to_YDOYH: Null hour argument");
    EXPECT_EQ(year, -7);
    EXPECT_EQ(doy, -7);
    EXPECT_EQ(msec, -7);
    EXPECT_EQ(hour, -7);
}

// The date passes through several checks, and the expected message tells which one refused it.
// Years before 1982 and days outside 1..366 meet the range check, day 366 of 2007 fails in
// DOY_to_MM_DD, and a year of five digits passes both but cannot be parsed as a date text.
TEST(Calendar, FromYdoy)
{
    const std::string range = "TM_UR8_from_YDOY: value %d is out of range";
    const std::string parse = "TM_UR8_from_YDOY: could not parse string %s";
    // Day 9131, the base of the rows with odd milliseconds. These are added with their sign and
    // may leave the day or the year: 86400000 gives day 9132, and -1 falls in the last second of
    // 2006.
    const double jan1 = ur8_of(2007, 1, 1);
    struct Row {
        int year, doy, msec;
        Outcome want;
        double within;
    } rows[] = {
        {2007, 64, 43200000, ok(kNoon20070305Ur8), 0.0},
        {1982, 1, 0, ok(0.0), 0.0},
        {2008, 366, 0, ok(9861.0), 0.0},
        {2007, 1, 86400000, ok(9132.0), 0.0},
        {2007, 1, -1, ok(jan1 - 0.001 / 86400), kMicro},  // 2006-12-31 23:59:59.999
        {2007, 1, -1000, ok(jan1 - 1 / 86400.0), kMicro},
        {2007, 1, INT_MAX, ok(jan1 + INT_MAX / 1000.0 / 86400), kMicro},
        {2007, 1, INT_MIN, ok(jan1 + INT_MIN / 1000.0 / 86400), kMicro},
        {9999, 365, 0, ok(ur8_of(9999, 12, 31)), 0.0},
        {2007, 366, 0,
         fails(TM_ERR_TIME_OUT_OF_RANGE, "DOY_to_MM_DD: doy 366 is out of range for year 2007\n"), 0.0},
        {1981, 1, 0, fails(TM_ERR_TIME_OUT_OF_RANGE, fill(range.c_str(), 1981)), 0.0},
        {INT_MIN, 1, 0, fails(TM_ERR_TIME_OUT_OF_RANGE, fill(range.c_str(), INT_MIN)), 0.0},
        {2007, 0, 0, fails(TM_ERR_TIME_OUT_OF_RANGE, fill(range.c_str(), 0)), 0.0},
        {2007, 367, 0, fails(TM_ERR_TIME_OUT_OF_RANGE, fill(range.c_str(), 367)), 0.0},
        {2007, INT_MIN, 0, fails(TM_ERR_TIME_OUT_OF_RANGE, fill(range.c_str(), INT_MIN)), 0.0},
        {10000, 1, 0,
         fails(TM_ERR_TIME_PARSE_ERROR, "TM_UR8_from_YDOY: could not parse string 10000-01-01 00:00:00"),
         0.0},
        {INT_MAX, 1, INT_MIN,
         fails(TM_ERR_TIME_PARSE_ERROR, "TM_UR8_from_YDOY: could not parse string 2147483647-01-01 00:00:00"),
         0.0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(::testing::Message() << r.year << " day " << r.doy << " msec " << r.msec);
        double ur8 = -12345.0;
        const int rc = TM_UR8_from_YDOY(&ur8, r.year, r.doy, r.msec);
        expect_outcome(rc, ur8, r.want, r.within);
        if (r.want.code != 0) {
            EXPECT_EQ(ur8, -12345.0);
        }
    }
    expect_failure(TM_UR8_from_YDOY(nullptr, 2007, 64, 0), TM_ERR_TIME_NULL_POINTER,
                   "TM_UR8_from_YDOY: Null UR8 argument");
}

TEST(Calendar, FieldReadBack)
{
    // The fields left out are zero; the formats used here print just the year and the month, 107 +
    // 1900 and 2 + 1.
    struct tm record {};
    record.tm_year = 107;
    record.tm_mon = 2;
    record.tm_mday = 5;
    int value = -7;
    ASSERT_EQ(get_item_from_tm("%Y", &record, &value), 0);
    EXPECT_EQ(value, 2007);
    ASSERT_EQ(get_item_from_tm("%m", &record, &value), 0);
    EXPECT_EQ(value, 3);
    // Nothing produced: an empty field, or one longer than 31 characters.
    expect_internal(get_item_from_tm("", &record, &value), "get_item_from_tm");
    // Eight years of four digits make 32 characters, one more than the field may have.
    expect_internal(get_item_from_tm("%Y%Y%Y%Y%Y%Y%Y%Y", &record, &value), "get_item_from_tm");
    // A number beyond long is a range error; the nearest int is kept.
    expect_internal(get_item_from_tm("9%Y%Y%Y%Y%Y", &record, &value), "get_item_from_tm");
    // 9 followed by 2007 five times has 21 digits, too many for a 64-bit long. This failure does
    // write to the caller's place, unlike the two before it.
    EXPECT_EQ(value, INT_MAX);
}

// The numeric conversions are read from the record directly; they must give
// what printing the field with strftime and reading it back gives.
TEST(Calendar, FieldsReadDirectlyMatchTheirPrintedText)
{
    // Counted from 1900, so the list covers the years -3100, 0, 1899, 1900, 1982, 2007, 10000 and
    // INT_MAX: negative years, years of other than four digits, and the largest an int holds.
    const int years[] = {-5000, -1900, -1, 0, 82, 107, 8100, INT_MAX - 1900};
    for (const int year : years) {
        struct tm record {};
        record.tm_year = year;
        record.tm_mon = 11;
        record.tm_mday = 31;
        record.tm_hour = 23;
        record.tm_min = 59;
        // A leap second, the highest value in the usual range of tm_sec. The record need not be a
        // real date, because strftime prints these fields as they stand.
        record.tm_sec = 60;
        record.tm_yday = 365;
        for (const char *conversion : {"%Y", "%m", "%d", "%H", "%M", "%S", "%j"}) {
            char text[64];
            ASSERT_GT(std::strftime(text, sizeof text, conversion, &record), 0u);
            int value = 0;
            ASSERT_EQ(get_item_from_tm(conversion, &record, &value), 0) << conversion << " " << year;
            // Base 10 is given explicitly, so a leading zero in the printed text does not turn the
            // number into octal.
            EXPECT_EQ(value, std::strtol(text, nullptr, 10)) << conversion << " " << year;
        }
    }
}

// Every day from 1982 to 2037 against the independent calendar: the fields
// of its noon, and both ways back.
TEST(Calendar, EveryDayAgreesWithTheCalendarBothWays)
{
    // Excluded by the loop, whose last day is 2037-12-31. The range is 56 years with 14 leap days,
    // 20454 days in all.
    const long long last = days_from_civil(2038, 1, 1) - kEpochDays;
    int previous_doy = 0;
    for (long long d = 0; d < last; ++d) {
        const Civil c = civil_from_days(d + kEpochDays);
        const int doy = static_cast<int>(d + kEpochDays - days_from_civil(c.year, 1, 1) + 1);
        // Checks the reference calendar itself before it is used: the day of year goes up by one
        // or starts again at 1 after day 365 or 366. The first pass meets previous_doy = 0 and so
        // needs day 1.
        ASSERT_TRUE(doy == previous_doy + 1 || (doy == 1 && (previous_doy == 365 || previous_doy == 366)));
        previous_doy = doy;
        // A half is exact in binary, so the way back can be compared with ASSERT_EQ.
        const double noon = static_cast<double>(d) + 0.5;

        int f[7];
        ASSERT_EQ(TM_UR8_to_YMD(noon, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6]), 0);
        ASSERT_EQ(f[0], c.year);
        ASSERT_EQ(f[1], static_cast<int>(c.month));
        ASSERT_EQ(f[2], static_cast<int>(c.day)) << d;
        double back = 0;
        ASSERT_EQ(TM_UR8_from_YMD(&back, f[0], f[1], f[2], 12, 0, 0, 0), 0);
        ASSERT_EQ(back, noon);

        int year = 0, day_of_year = 0, msec = 0;
        // Midnight here, where noon was used above, so that the millisecond count has to be 0.
        ASSERT_EQ(TM_UR8_to_YDOY(static_cast<double>(d), &year, &day_of_year, &msec), 0);
        ASSERT_EQ(year, c.year);
        ASSERT_EQ(day_of_year, doy);
        ASSERT_EQ(msec, 0);
        // 43200000 ms after midnight lead back to the noon of the same day.
        ASSERT_EQ(TM_UR8_from_YDOY(&back, year, day_of_year, 43200000), 0);
        ASSERT_EQ(back, noon);
    }
}

// Seeded random instants 1982..2037, a share of them just before a whole
// second so that the rounding of the texts carries.
std::vector<double> random_instants(int count)
{
    // A fixed seed, so that a failing run can be repeated.
    std::mt19937_64 rng(20070305);
    const double last = static_cast<double>(days_from_civil(2038, 1, 1) - kEpochDays);
    std::uniform_real_distribution<double> anywhere(0.0, last);
    // Whole seconds from 0 to the last one of 2037; the - 1 is needed because both ends of this
    // distribution are included.
    std::uniform_int_distribution<long long> second(0, static_cast<long long>(last) * 86400 - 1);
    // Fractions on both sides of 0.9995, the point from which rounding to milliseconds carries
    // into the next second.
    std::uniform_real_distribution<double> late(0.9994, 0.999999);
    std::vector<double> values;
    for (int i = 0; i < count; ++i) {
        // One value in four is a whole second plus a late fraction. Uniform instants alone would
        // seldom need a carry, since that takes the last half millisecond of a second.
        values.push_back(i % 4 == 0 ? (static_cast<double>(second(rng)) + late(rng)) / 86400.0
                                    : anywhere(rng));
    }
    return values;
}

TEST(Calendar, RandomInstantsAgreeWithTheCalendar)
{
    for (double ur8 : random_instants(4000)) {
        // Hexadecimal shows the exact double, so a failing value can be put back into a test
        // without loss.
        SCOPED_TRACE(::testing::Message() << std::hexfloat << ur8);
        const Fields want = fields_of(ur8);
        int f[7];
        ASSERT_EQ(TM_UR8_to_YMD(ur8, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6]), 0);
        EXPECT_EQ(f[0], want.year);
        EXPECT_EQ(f[1], want.month);
        EXPECT_EQ(f[2], want.day);
        EXPECT_EQ(f[3], want.hour);
        EXPECT_EQ(f[4], want.minute);
        EXPECT_EQ(f[5], want.second);
        // Truncated here, while the text checked at the end of the loop rounds; for one instant
        // the two may differ by a millisecond.
        EXPECT_EQ(f[6], want.usec / 1000);  // truncated

        const double fraction = ur8 - std::floor(ur8);
        int year = 0, doy = 0, msec = 0;
        ASSERT_EQ(TM_UR8_to_YDOY(ur8, &year, &doy, &msec), 0);
        EXPECT_EQ(year, want.year);
        EXPECT_EQ(doy, want.doy);
        // Derived from the fraction of the day and not from want.usec, multiplied in this order.
        // The comparison is exact, and another grouping of the factors could round differently and
        // change the truncated result.
        EXPECT_EQ(msec, static_cast<int>(fraction * 86400.0 * 1000.0));
        double hour = 0;
        ASSERT_EQ(TM_UR8_to_YDOYH(ur8, &year, &doy, &hour), 0);
        EXPECT_EQ(year, want.year);
        EXPECT_EQ(doy, want.doy);
        // Exact as well: the hour must be the fraction times 24, with no detour through minutes or
        // seconds.
        EXPECT_EQ(hour, fraction * 24.0);

        char text[tm_timeconv::kWrittenTextSize];
        ASSERT_EQ(TM_UR8_to_String_Comparison(ur8, text), 0);
        EXPECT_EQ(std::string(text), comparison_text(ur8));
    }
}

// ---------------------------------------------------------------------------
// Time texts

TEST(Texts, Written)
{
    // The absolute form holds a month name, which depends on LC_TIME; the expected texts use those
    // of the C locale.
    ASSERT_STREQ(setlocale(LC_TIME, "C"), "C");
    // One second before 2008, computed in days and so perhaps a hair off the whole second.
    // Rounding to milliseconds still gives 23:59:59.000.
    const double end_of_2007 = static_cast<double>(days_from_civil(2008, 1, 1) - kEpochDays) - 1 / 86400.0;
    const time_t last_second_2007 = 1199145599;
    // The rows around 500 us and 999500 us pin the rounding. 499 us is dropped, 500 us gives .001,
    // 999499 us stays .999, and 999500 us moves on to the next second. The later rows carry into
    // the minute, 12:34:59.9996 to 12:35:00.000, and into the year.
    struct Row {
        double ur8;
        const char *comparison;
        const char *absolute;
    } rows[] = {
        {kNoon20070305Ur8, "2007-03-05 12:00:00.000", "05-Mar-2007:12:00:00.000"},
        {0.0, "1982-01-01 00:00:00.000", "01-Jan-1982:00:00:00.000"},
        {-0.25, "1981-12-31 18:00:00.000", "31-Dec-1981:18:00:00.000"},
        {ur8_with_pair(kNoon20070305, 500), "2007-03-05 12:00:00.001", "05-Mar-2007:12:00:00.001"},
        {ur8_with_pair(kNoon20070305, 499), "2007-03-05 12:00:00.000", "05-Mar-2007:12:00:00.000"},
        {ur8_with_pair(kNoon20070305, 999499), "2007-03-05 12:00:00.999", "05-Mar-2007:12:00:00.999"},
        {ur8_with_pair(kNoon20070305, 999500), "2007-03-05 12:00:01.000", "05-Mar-2007:12:00:01.000"},
        {ur8_with_pair(kNoon20070305 + 34 * 60 + 59, 999600), "2007-03-05 12:35:00.000",
         "05-Mar-2007:12:35:00.000"},
        {ur8_with_pair(last_second_2007, 999600), "2008-01-01 00:00:00.000", "01-Jan-2008:00:00:00.000"},
        {end_of_2007, "2007-12-31 23:59:59.000", "31-Dec-2007:23:59:59.000"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.comparison);
        char text[tm_timeconv::kWrittenTextSize];
        ASSERT_EQ(TM_UR8_to_String_Comparison(r.ur8, text), 0);
        EXPECT_STREQ(text, r.comparison);
        ASSERT_EQ(TM_UR8_to_String_Absolute(r.ur8, text), 0);
        EXPECT_STREQ(text, r.absolute);
    }
    expect_failure(TM_UR8_to_String_Comparison(0.0, nullptr), TM_ERR_TIME_NULL_POINTER,
                   "TM_UR8_to_String_Comparison: Null string argument");
    expect_failure(TM_UR8_to_String_Absolute(0.0, nullptr), TM_ERR_TIME_NULL_POINTER,
                   "TM_UR8_to_String_Absolute: Null string pointer.");

    // A format whose text does not fit 31 characters writes nothing.
    char text[tm_timeconv::kWrittenTextSize] = "untouched";
    // This format gives 33 characters, 19 for the first date and time, a space, and 13 for the
    // second part.
    expect_internal(UR8_to_string_format(text, "%Y-%m-%d %H:%M:%S %Y-%m-%d %H", 0.0), "UR8_to_string_format");
    EXPECT_STREQ(text, "untouched");
}

// Restores LC_ALL and LC_TIME of the environment and of the process.
class DisplayText : public ::testing::Test {
protected:
    // Keeps the three variables that can choose the user's locale for times. Whether a variable
    // was set is stored apart from its value, so that TearDown can tell an unset variable from an
    // empty one.
    void SetUp() override
    {
        for (const char *name : {"LC_ALL", "LC_TIME", "LANG"}) {
            const char *value = getenv(name);
            saved_.push_back({name, value ? value : "", value != nullptr});
        }
        // LC_ALL outranks LC_TIME and LANG, so this alone fixes the user's locale and with it the
        // month name the tests expect.
        setenv("LC_ALL", "C", 1);
    }
    void TearDown() override
    {
        for (const Saved &s : saved_) {
            if (s.set) {
                setenv(s.name, s.value.c_str(), 1);
            } else {
                unsetenv(s.name);
            }
        }
        // The environment is put back as it was, but the process is left in the C locale, which
        // the other text tests also ask for.
        setlocale(LC_TIME, "C");
    }
    struct Saved {
        const char *name;
        std::string value;
        bool set;
    };
    std::vector<Saved> saved_;
};

TEST_F(DisplayText, WrittenInTheUserLocaleAndLeavesLcTimeC)
{
    char text[tm_timeconv::kWrittenTextSize];
    // Starts from a locale with another name, so that finding C after the call shows that the call
    // set it.
    ASSERT_NE(setlocale(LC_TIME, "C.UTF-8"), nullptr);
    ASSERT_EQ(TM_UR8_to_String(kNoon20070305Ur8, text), 0);
    EXPECT_STREQ(text, "05-Mar-2007, 12:00:00.000");
    EXPECT_STREQ(setlocale(LC_TIME, nullptr), "C");

    // Set again because the call above left C behind; the second round shows that a failing
    // conversion ends in C as well.
    ASSERT_NE(setlocale(LC_TIME, "C.UTF-8"), nullptr);
    std::strcpy(text, "untouched");
    expect_internal(TM_UR8_to_String(std::nan(""), text), "UR8_to_timeval");
    EXPECT_STREQ(text, "untouched");
    EXPECT_STREQ(setlocale(LC_TIME, nullptr), "C");

    // A null text is refused before the locale is touched.
    const std::string before = setlocale(LC_TIME, "C.UTF-8");
    expect_failure(TM_UR8_to_String(0.0, nullptr), TM_ERR_TIME_NULL_POINTER,
                   "TM_UR8_to_String: Null string pointer.");
    // Still C.UTF-8: a call that had gone through the locale change would have left C.
    EXPECT_EQ(std::string(setlocale(LC_TIME, nullptr)), before);
}

// Reading the two text forms back: the comparison form (2007-03-05
// 12:00:00[.fraction]) and the absolute form (05-Mar-2007:12:00:00[.fraction]).
// A failure leaves the caller's value as it was.
TEST(Texts, ReadComparisonAndAbsolute)
{
    ASSERT_STREQ(setlocale(LC_TIME, "C"), "C");
    // Bundles a reading function with its name, from which the expected messages are built, so
    // that one table and one loop serve both forms.
    struct Reader {
        const char *name;
        int (*read)(double *, const char *);
        const char *sample;  // a text it reads
    };
    const Reader comparison{"TM_UR8_from_String_Comparison", TM_UR8_from_String_Comparison,
                            "2007-03-05 12:00:00"};
    const Reader absolute{"TM_UR8_from_String_Absolute", TM_UR8_from_String_Absolute, "05-Mar-2007:12:00:00"};

    const double noon = kNoon20070305Ur8;
    const std::string time_string = "string_format_to_UR8: Time string \"%s\" could not be parsed";
    const std::string decimal = "string_format_to_UR8: Decimal string \"%s\" could not be parsed";
    // Puts the text into one of the two message patterns above. Failures of the date quote the
    // whole input, those of the decimal part quote it from the point on.
    auto with = [](const std::string &format, const std::string &text) {
        char out[256];
        std::snprintf(out, sizeof out, format.c_str(), text.c_str());
        return std::string(out);
    };
    // 31 characters are the most a reader takes. The comparison form has 19 before the point and
    // the absolute form 20, so the same decimals make 31 and 32.
    const std::string longest = "2007-03-05 12:00:00.50000000000";  // 31 characters
    const std::string too_long = longest + "0";
    ASSERT_EQ(longest.size(), 31u);
    const std::string absolute_too_long = "05-Mar-2007:12:00:00.50000000000";  // 32 characters
    ASSERT_EQ(absolute_too_long.size(), 32u);
    // The part after the seconds is read as a decimal number with an exponent: .5e1 adds 5 s and
    // .2e6 adds 200000 s, while .3e7, three million seconds, is out of range. The date is parsed
    // first, so month 13 with .5 is reported as a bad time string. Text after a space is ignored,
    // but text stuck to the decimals is an error. An overlong text gives a different code in each
    // of the two forms.
    struct Row {
        const Reader &reader;
        std::string text;
        Outcome want;
        double within;
    } rows[] = {
        {comparison, "2007-03-05 12:00:00", ok(noon), 0.0},
        {comparison, "2007-03-05 12:00:00.5", ok(noon + 0.5 / 86400), kMicro},
        {comparison, "2007-03-05 12:00:00.1239", ok(noon + 0.123 / 86400),
         kMicro},  // truncated to milliseconds
        {comparison, "2007-03-05 12:00:00.5e1", ok(noon + 5 / 86400.0), kMicro},
        {comparison, "2007-03-05 12:00:00.2e6", ok(noon + 200000 / 86400.0), kMicro},
        {comparison, "2007-03-05 12:00:00 extra", ok(noon), 0.0},
        {comparison, "2007-02-31 00:00:00", ok(9192.0), 0.0},
        {comparison, longest, ok(noon + 0.5 / 86400), kMicro},
        {comparison, "", fails(TM_ERR_TIME_PARSE_ERROR, with(time_string, "")), 0.0},
        {comparison, ".5", fails(TM_ERR_TIME_PARSE_ERROR, with(time_string, ".5")), 0.0},
        {comparison, "2007-13-05 12:00:00",
         fails(TM_ERR_TIME_PARSE_ERROR, with(time_string, "2007-13-05 12:00:00")), 0.0},
        {comparison, "2007-13-05 12:00:00.5",
         fails(TM_ERR_TIME_PARSE_ERROR, with(time_string, "2007-13-05 12:00:00.5")), 0.0},
        {comparison, "2007-03-05 12:00:00.", fails(TM_ERR_TIME_PARSE_ERROR, with(decimal, ".")), 0.0},
        {comparison, "2007-03-05 12:00:00.5x", fails(TM_ERR_TIME_PARSE_ERROR, with(decimal, ".5x")), 0.0},
        {comparison, "2007-03-05 12:00:00.5.5", fails(TM_ERR_TIME_PARSE_ERROR, with(decimal, ".5.5")), 0.0},
        {comparison, "2007-03-05 12:00:00.5e400",
         fails(TM_ERR_TIME_OUT_OF_RANGE, "string_format_to_UR8: Subseconds out of range."), 0.0},
        {comparison, "2007-03-05 12:00:00.3e7",
         fails(TM_ERR_TIME_OUT_OF_RANGE, "string_format_to_UR8: Subseconds out of range."), 0.0},
        {comparison, "2007-03-05 12:00:00.1e300",
         fails(TM_ERR_TIME_OUT_OF_RANGE, "string_format_to_UR8: Subseconds out of range."), 0.0},
        {comparison, too_long,
         fails(TM_ERR_TIME_STRING_OVERFLOW, "TM_UR8_from_String_Comparison: String overflow: " + too_long),
         0.0},
        {comparison, "1969-12-31 23:59:59", fails(TM_ERR_TIME_INTERNAL_ERROR, "tm_to_timeval"), 0.0},

        {absolute, "05-Mar-2007:12:00:00.250", ok(noon + 0.25 / 86400), kMicro},
        {absolute, "05-Mar-2007:12:00:00", ok(noon), 0.0},
        {absolute, "05-March-2007:12:00:00", ok(noon), 0.0},
        {absolute, "05-Xyz-2007:12:00:00",
         fails(TM_ERR_TIME_PARSE_ERROR, with(time_string, "05-Xyz-2007:12:00:00")), 0.0},
        {absolute, absolute_too_long,
         fails(TM_ERR_TIME_OUT_OF_RANGE,
               "TM_UR8_from_String_Absolute: String overflow: " + absolute_too_long),
         0.0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.reader.name) + " \"" + r.text + "\"");
        // No row expects this value; after a failure it must still be there.
        double ur8 = -12345.0;
        const int rc = r.reader.read(&ur8, r.text.c_str());
        expect_outcome(rc, ur8, r.want, r.within);
        if (r.want.code != 0) {
            EXPECT_EQ(ur8, -12345.0);
        }
    }

    // The sample is a valid text, so the null pointer is the one thing wrong with the first call.
    for (const Reader &reader : {comparison, absolute}) {
        double ur8 = 0;
        expect_failure(reader.read(nullptr, reader.sample), TM_ERR_TIME_NULL_POINTER,
                       std::string(reader.name) + ": Null UR8 argument");
        expect_failure(reader.read(&ur8, nullptr), TM_ERR_TIME_NULL_POINTER,
                       std::string(reader.name) + ": Null string argument");
    }
}

TEST(Texts, EveryShortDecimalPartReadsAsItsValueTimesAThousandTruncated)
{
    // Decimal parts of one to three digits take a path of their own; it must
    // agree with the general rule (strtod, times 1000, truncated).
    double whole = 0.0;
    // The instant without decimals, taken from the same reader, so that the differences below
    // measure the decimal part alone.
    ASSERT_EQ(TM_UR8_from_String_Comparison(&whole, "2007-03-05 12:00:00"), 0);
    for (int digits = 1; digits <= 3; ++digits) {
        // Becomes 10, 100 or 1000, which gives 1110 texts over the three lengths.
        int limit = 1;
        for (int d = 0; d < digits; ++d) limit *= 10;
        for (int k = 0; k < limit; ++k) {
            char decimal[16];
            // Padded with zeros to the full length: with three digits k = 7 is written .007, not
            // .7.
            std::snprintf(decimal, sizeof decimal, ".%0*d", digits, k);
            // Truncation, not rounding: should the product fall just under a whole number, the
            // millisecond below it is expected.
            const long expected_ms = static_cast<long>(std::trunc(std::strtod(decimal, nullptr) * 1000.0));
            const std::string text = std::string("2007-03-05 12:00:00") + decimal;
            double ur8 = 0.0;
            ASSERT_EQ(TM_UR8_from_String_Comparison(&ur8, text.c_str()), 0) << text;
            // Days times 86400000 are milliseconds. The tolerance of a microsecond covers the
            // spacing of doubles near this date, about 0.16 us, yet would show an error of one
            // millisecond.
            EXPECT_NEAR((ur8 - whole) * 86400000.0, static_cast<double>(expected_ms), 1e-3) << text;
        }
    }
}

// A written text reads back as the instant to within half a millisecond.
TEST(Texts, BothTwoWayFormsRoundTrip)
{
    ASSERT_STREQ(setlocale(LC_TIME, "C"), "C");
    // Half a millisecond for the rounding of the text, and one microsecond more because the
    // instant is first cut to whole microseconds.
    constexpr double kHalfMilli = (0.0005 + 1e-6) / 86400.0;
    for (double ur8 : random_instants(2000)) {
        char text[tm_timeconv::kWrittenTextSize];
        double back = 0;
        ASSERT_EQ(TM_UR8_to_String_Comparison(ur8, text), 0);
        ASSERT_EQ(TM_UR8_from_String_Comparison(&back, text), 0) << text;
        EXPECT_NEAR(back, ur8, kHalfMilli) << text;
        ASSERT_EQ(TM_UR8_to_String_Absolute(ur8, text), 0);
        ASSERT_EQ(TM_UR8_from_String_Absolute(&back, text), 0) << text;
        EXPECT_NEAR(back, ur8, kHalfMilli) << text;
    }
}

// The tools' time parser: every accepted form, and the texts it refuses
// without touching the result place.
TEST(FromText, AcceptedFormsGiveTheInstantInUtc)
{
    // 2006-12-16 is UR8 day 9115; 06:00:00 is a quarter day.
    constexpr double kHalf = 0.5 / 86400.0;
    // A bare number is taken as the UR8 itself. Dates may be given by month and day or by day of
    // year, and parts of the time may be left out from the right. An offset is subtracted to reach
    // UTC: 08:00+02:00 is 06:00, 04:30-01:30 is 06:00 too, and 05:59+23:59 on the 17th goes back
    // to 06:00 on the 16th.
    const struct {
        const char *text;
        double ur8;
    } cases[] = {
        {"9115.25", 9115.25},
        {"-1.5", -1.5},
        {"+2", 2.0},
        {".5", 0.5},
        {"1e3", 1000.0},
        {"2006-12-16T06:00:00Z", 9115.25},
        {"2006-12-16T06:00:00", 9115.25},  // no offset: UTC
        {"2006-12-16 06:00:00", 9115.25},  // one space for the 'T'
        {"2006-12-16T06:00:00.5Z", 9115.25 + kHalf},
        {"2006-12-16 06:00:00,5", 9115.25 + kHalf},
        {"2006-12-16T06:00:00.500000000000000000000001Z", 9115.25 + kHalf},
        {"2006-12-16T06:00", 9115.25},
        {"2006-12-16T06", 9115.25},
        {"2006-12-16", 9115.0},
        {"2006-12-16Z", 9115.0},
        {"2006-350T06:00:00Z", 9115.25},
        {"2004-366", 8400.0},  // a leap year's last day
        {"2000-02-29", 6633.0},
        {"1982-01-01T00:00:00Z", 0.0},
        {"1981-12-31T18:00:00Z", -0.25},
        {"2006-12-16T08:00:00+02:00", 9115.25},
        {"2006-12-16T08:00+0200", 9115.25},
        {"2006-12-16T08:00+02", 9115.25},
        {"2006-12-16T04:30:00.5-01:30", 9115.25 + kHalf},
        {"2006-12-16 01:00-0500", 9115.25},
        {"2006-12-17T05:59:00+23:59", 9115.25},
        {"0001-01-01", -723545.0},
        {"-723545", -723545.0},  // the bare numbers of the same years
        {"2928513.9", 2928513.9},
        {"9999-12-31T23:59:59.999Z", 2928514.0 - 0.001 / 86400.0},
        // The library's own texts, as its writers give them.
        {"16-Dec-2006:06:00:00", 9115.25},
        {"16-Dec-2006:06:00:00.500", 9115.25 + kHalf},
    };
    for (const auto &c : cases) {
        // NaN fails the comparison below, so a call that reports success without writing a result
        // is caught.
        double ur8 = NAN;
        // Cleared so that the check after the call shows that reading a good text does not set an
        // error.
        tmerrno = 0;
        EXPECT_EQ(TM_UR8_from_Text(&ur8, c.text), 0) << c.text;
        // 1e-9 days are about 86 us.
        EXPECT_NEAR(ur8, c.ur8, 1e-9) << c.text;  // well within a millisecond
        EXPECT_EQ(tmerrno, 0) << c.text;
    }
}

TEST(FromText, TextsOfNoAcceptedFormAreRefusedAndLeaveTheResult)
{
    // Among these are texts that strtod would take, such as 0x10, nan, inf and numbers with a
    // leading space. Numbers must lie from -723545 up to but not including 2928514, the days of
    // the years 1 to 9999, which also rules out 20061216. Digit counts are strict, hour 24 and
    // second 60 are refused, and so is the year 0.
    const char *refused[] = {
        "",
        " ",
        "x",
        "+",
        "-",
        ".",
        "0x10",
        "nan",
        "inf",
        "-inf",
        "1e400",
        "9115.25 ",
        " 9115.25",
        "2006-12-32",
        "2006-02-29",
        "2006-13-01",
        "2006-00-10",
        "2006-366",
        "2006-000",
        "2006-1-16",
        "06-12-16",
        "20061216",
        "2928514",
        "-723545.5",
        "2006-12-16T24:00:00",
        "2006-12-16T06:60",
        "2006-12-16T06:00:60",
        "2006-12-16T06:00:00.",
        "2006-12-16T06:00:00Zx",
        "2006-12-16T06:00:00+2",
        "2006-12-16T06:00+02:",
        "2006-12-16T06:00+24:00",
        "2006-12-16T06:00+02:60",
        "2006-12-16T06:00:00Z+01:00",
        "2006-12-16  06:00",
        "2006-12-16 ",
        "2006-12-16T",
        "2006-12-16t06:00",
        "2006-12-16T6:00",
        "2006-12-16T06:0",
        "2006-12-16T06:00:00.5.5",
        "0000-01-01",
        "0000-001T12:00",
        "0-03-05 12:00:00.00",
    };
    for (const char *text : refused) {
        double ur8 = 42.0;
        // Bad syntax and values out of range share this one code.
        EXPECT_EQ(TM_UR8_from_Text(&ur8, text), TM_ERR_TIME_OUT_OF_RANGE) << '"' << text << '"';
        EXPECT_EQ(tmerrno, TM_ERR_TIME_OUT_OF_RANGE);
        EXPECT_EQ(ur8, 42.0) << text;
    }
    // A null place is reported under another code than a bad text.
    double ur8 = 0;
    EXPECT_EQ(TM_UR8_from_Text(nullptr, "1"), TM_ERR_TIME_NULL_POINTER);
    EXPECT_EQ(TM_UR8_from_Text(&ur8, nullptr), TM_ERR_TIME_NULL_POINTER);
}

// What the comparison form writes, the tools' parser reads back.
TEST(FromText, ReadsTheComparisonFormBack)
{
    constexpr double kHalfMilli = (0.0005 + 1e-6) / 86400.0;
    // The instants run from 1982 to 2037 and include ones whose text was carried to the next
    // second.
    for (double ur8 : random_instants(2000)) {
        char text[tm_timeconv::kWrittenTextSize];
        double back = 0;
        ASSERT_EQ(TM_UR8_to_String_Comparison(ur8, text), 0);
        if (std::strlen(text) != 23) continue;  // a year of four digits
        ASSERT_EQ(TM_UR8_from_Text(&back, text), 0) << text;
        EXPECT_NEAR(back, ur8, kHalfMilli) << text;
    }
}

}  // namespace
