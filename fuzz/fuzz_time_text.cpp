// Time texts of any content, read in the comparison and the absolute form
// and by the tools' parser (TM_UR8_from_Text).
//
// Input: the text (without its terminator).  Checks: every result is 0 or
// a recorded time error; the result place is written only on success; a
// time read successfully is written back and, when its year has four
// digits, reads back as the same instant.  The tools' parser gives a
// finite UR8 of the years 1 to 9999 that it reads back, written in the
// comparison form, to within a millisecond.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "tmclient.h"

namespace {

constexpr double kUntouched = -123456.75;
constexpr std::size_t kWrittenSize = 36;

using WriteFn = int (*)(double, char *);
using ReadFn = int (*)(double *, const char *);

void check_failure(int result)
{
    FUZZ_CHECK(result == TM_ERR_TIME_PARSE_ERROR || result == TM_ERR_TIME_OUT_OF_RANGE ||
               result == TM_ERR_TIME_INTERNAL_ERROR || result == TM_ERR_TIME_STRING_OVERFLOW);
    FUZZ_CHECK(tmerrno == result);
}

// Writes `ur8`, and when the text is in the four-digit-year range, reads it
// back and writes again: the two texts must agree.
void check_round_trip(double ur8, WriteFn write, ReadFn read, bool year_first)
{
    std::unique_ptr<char[]> text(new char[kWrittenSize]);
    const int written = write(ur8, text.get());
    if (written != 0) {
        check_failure(written);
        return;
    }
    FUZZ_CHECK(std::memchr(text.get(), '\0', kWrittenSize) != nullptr);
    const char *year = year_first ? text.get() : text.get() + 7;
    const bool four_digit_year = year[0] >= '1' && year[0] <= '9' && year[4] == (year_first ? '-' : ':');
    if (!four_digit_year) return;
    double again = kUntouched;
    FUZZ_CHECK(read(&again, text.get()) == 0);
    std::unique_ptr<char[]> second(new char[kWrittenSize]);
    FUZZ_CHECK(write(again, second.get()) == 0);
    FUZZ_CHECK(std::strcmp(text.get(), second.get()) == 0);
}

void check_form(const char *text, ReadFn read, WriteFn write, bool year_first)
{
    double ur8 = kUntouched;
    const int result = read(&ur8, text);
    if (result != 0) {
        check_failure(result);
        FUZZ_CHECK(ur8 == kUntouched);
        return;
    }
    FUZZ_CHECK(std::isfinite(ur8));
    check_round_trip(ur8, write, read, year_first);
}

void check_tools_form(const char *text)
{
    double ur8 = kUntouched;
    const int result = TM_UR8_from_Text(&ur8, text);
    if (result != 0) {
        FUZZ_CHECK(result == TM_ERR_TIME_OUT_OF_RANGE && tmerrno == result);
        FUZZ_CHECK(ur8 == kUntouched);
        return;
    }
    FUZZ_CHECK(std::isfinite(ur8) && ur8 >= -723545.0 - 2 && ur8 < 2928514.0 + 2);
    char written[kWrittenSize];
    if (TM_UR8_to_String_Comparison(ur8, written) != 0 || std::strlen(written) != 23) return;
    double again = kUntouched;
    FUZZ_CHECK(TM_UR8_from_Text(&again, written) == 0);
    FUZZ_CHECK(std::fabs(again - ur8) <= 0.0006 / 86400.0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // An exact-size copy, so a read past the terminator is caught.
    std::unique_ptr<char[]> text(new char[size + 1]);
    std::memcpy(text.get(), data, size);
    text[size] = '\0';
    check_form(text.get(), TM_UR8_from_String_Comparison, TM_UR8_to_String_Comparison, true);
    check_form(text.get(), TM_UR8_from_String_Absolute, TM_UR8_to_String_Absolute, false);
    check_tools_form(text.get());
    return 0;
}
