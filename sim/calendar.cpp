/*
 * Turns a mission epoch date into a day count on the UR8 scale, checking digits, separators and
 * calendar ranges by hand, so that the result is written only when the whole text fits one of two
 * forms.
 */
#include "calendar.h"

#include <cctype>

namespace tmsim {

namespace {
// Reads exactly `width` decimal digits at text[pos].
bool digits(const std::string &text, std::size_t pos, std::size_t width, unsigned *value)
{
    if (pos + width > text.size()) return false;
    unsigned v = 0;
    for (std::size_t i = pos; i < pos + width; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
        v = v * 10 + static_cast<unsigned>(text[i] - '0');
    }
    *value = v;
    return true;
}

// The month indexes the table unchecked, so it must be 1..12; parse_epoch tests that earlier in
// the same condition.
unsigned days_in_month(unsigned year, unsigned month)
{
    static const unsigned lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : lengths[month - 1];
}
}  // namespace

bool parse_epoch(const std::string &text, std::int64_t *days_since_1982)
{
    unsigned year = 0, a = 0, b = 0;
    if (!digits(text, 0, 4, &year) || text.size() < 5 || text[4] != '-' || year < 1) return false;
    std::int64_t days;
    // The exact length picks the form, which also rules out trailing text. "1982-001" gives 4383 -
    // 4383 = 0 and "1982-02-01" gives 31.
    if (text.size() == 8 && digits(text, 5, 3, &a)) {  // YYYY-DDD
        if (a < 1 || a > (is_leap(year) ? 366u : 365u)) return false;
        days = days_from_ydoy(year, a);
    } else if (text.size() == 10 && digits(text, 5, 2, &a) && text[7] == '-' && digits(text, 8, 2, &b)) {
        if (a < 1 || a > 12 || b < 1 || b > days_in_month(year, a)) return false;
        days = days_from_civil(year, a, b);
    } else {
        return false;
    }
    *days_since_1982 = days - kUr8OriginDays;
    return true;
}

}  // namespace tmsim
