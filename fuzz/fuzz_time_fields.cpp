// Calendar fields of any value into a UR8, and any UR8 back into fields and
// texts.
//
// Input: seven ints for TM_UR8_from_YMD, three for TM_UR8_from_YDOY, one
// double for the conversions out of a UR8 (missing bytes read as zero).
// Checks: every result is 0 or a recorded time error; the result place is
// written only on success; fields in their ordinary ranges come back as
// the same instant.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "tmclient.h"

namespace {

constexpr double kUntouched = -123456.75;
// A little more than one millisecond, in days.
constexpr double kMillisecond = 1.01 / 86400000.0;

// The tolerance of a round trip at `ur8`: one millisecond (the way back
// truncates) plus a few steps of the double itself, which in far years are
// tens of microseconds.
double round_trip_tolerance(double ur8)
{
    const double step = std::nextafter(std::fabs(ur8), INFINITY) - std::fabs(ur8);
    return kMillisecond + 4.0 * step;
}

void check_status(int result)
{
    if (result == 0) return;
    FUZZ_CHECK(result == TM_ERR_TIME_PARSE_ERROR || result == TM_ERR_TIME_OUT_OF_RANGE ||
               result == TM_ERR_TIME_INTERNAL_ERROR);
    FUZZ_CHECK(tmerrno == result);
}

bool is_leap(int year)
{
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int days_in_month(int year, int month)
{
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

void from_ymd(int year, int month, int day, int hour, int minute, int second, int millisecond)
{
    double ur8 = kUntouched;
    const int result = TM_UR8_from_YMD(&ur8, year, month, day, hour, minute, second, millisecond);
    check_status(result);
    if (result != 0) {
        FUZZ_CHECK(ur8 == kUntouched);
        return;
    }
    FUZZ_CHECK(std::isfinite(ur8));
    const bool ordinary = year >= 1982 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
                          day <= days_in_month(year, month) && hour >= 0 && hour <= 23 && minute >= 0 &&
                          minute <= 59 && second >= 0 && second <= 59 && millisecond >= 0 &&
                          millisecond <= 999;
    if (!ordinary) return;
    // The way back truncates microseconds (a value held a hair low shows
    // the millisecond before), so the fields that come back must name the
    // same instant to within a millisecond.
    int f[7] = {};
    FUZZ_CHECK(TM_UR8_to_YMD(ur8, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6]) == 0);
    double again = kUntouched;
    FUZZ_CHECK(TM_UR8_from_YMD(&again, f[0], f[1], f[2], f[3], f[4], f[5], f[6]) == 0);
    FUZZ_CHECK(std::fabs(again - ur8) <= round_trip_tolerance(ur8));
}

void from_ydoy(int year, int doy, int msec)
{
    double ur8 = kUntouched;
    const int result = TM_UR8_from_YDOY(&ur8, year, doy, msec);
    check_status(result);
    if (result != 0) {
        FUZZ_CHECK(ur8 == kUntouched);
        return;
    }
    FUZZ_CHECK(std::isfinite(ur8));
    const bool ordinary = year >= 1982 && year <= 9999 && doy >= 1 && doy <= (is_leap(year) ? 366 : 365) &&
                          msec >= 0 && msec <= 86399999;
    if (!ordinary) return;
    int y = 0, d = 0, m = 0;
    FUZZ_CHECK(TM_UR8_to_YDOY(ur8, &y, &d, &m) == 0);
    double again = kUntouched;
    FUZZ_CHECK(TM_UR8_from_YDOY(&again, y, d, m) == 0);
    FUZZ_CHECK(std::fabs(again - ur8) <= round_trip_tolerance(ur8));
}

// Every conversion out of a UR8, on any double.
void out_of(double ur8)
{
    int f[7];
    check_status(TM_UR8_to_YMD(ur8, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6]));
    int year, doy, msec;
    check_status(TM_UR8_to_YDOY(ur8, &year, &doy, &msec));
    double hour;
    check_status(TM_UR8_to_YDOYH(ur8, &year, &doy, &hour));
    for (auto write : {TM_UR8_to_String_Comparison, TM_UR8_to_String_Absolute}) {
        std::unique_ptr<char[]> text(new char[36]);
        const int result = write(ur8, text.get());
        check_status(result);
        if (result == 0) FUZZ_CHECK(std::memchr(text.get(), '\0', 36) != nullptr);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    int f[7];
    for (int &field : f) field = in.ConsumeIntegral<int>();
    from_ymd(f[0], f[1], f[2], f[3], f[4], f[5], f[6]);
    const int year = in.ConsumeIntegral<int>();
    const int doy = in.ConsumeIntegral<int>();
    const int msec = in.ConsumeIntegral<int>();
    from_ydoy(year, doy, msec);
    double ur8 = 0;
    const auto raw = in.ConsumeBytes<std::uint8_t>(sizeof ur8);
    if (!raw.empty()) std::memcpy(&ur8, raw.data(), raw.size());
    out_of(ur8);
    return 0;
}
