// Catalogue levels: the chain, the accessors, the file order and the texts
// shown for a file's date and size.
#include "chooser/levels.h"

#include <algorithm>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "tmclient.h"

namespace {

// Growing the list fills any gap with empty names: storing at index 5 of an empty list leaves
// entries 0 to 4 as "". Only the list changes, so nDir, nFile or nDaq has to be kept in step by
// whoever stores the entries.
int set_name(std::vector<std::string> &list, int i, const char *name)
{
    if (i < 0 || name == nullptr) return -1;
    // This cap is what lets get_name copy without a length check: 767 characters and the
    // terminator exactly fill kNameSize.
    if (std::strlen(name) > tm_chooser::kNameMax) return -1;
    if (static_cast<std::size_t>(i) >= list.size()) list.resize(static_cast<std::size_t>(i) + 1);
    list[static_cast<std::size_t>(i)] = name;
    return 0;
}

int get_name(const std::vector<std::string> &list, int i, char *out)
{
    if (out == nullptr) return -1;
    if (i < 0 || static_cast<std::size_t>(i) >= list.size()) {
        // The buffer is emptied before failing, so a caller that ignores the result still reads a
        // terminated string.
        out[0] = '\0';
        return -1;
    }
    // Names are stored only when they fit, so the copy always does.
    const std::string &name = list[static_cast<std::size_t>(i)];
    std::memcpy(out, name.c_str(), name.size() + 1);
    return 0;
}

int set_value(std::vector<double> &list, int i, double value)
{
    if (i < 0) return -1;
    if (static_cast<std::size_t>(i) >= list.size()) list.resize(static_cast<std::size_t>(i) + 1, 0.0);
    list[static_cast<std::size_t>(i)] = value;
    return 0;
}

int get_value(const std::vector<double> &list, int i, double *out)
{
    if (out == nullptr) return -1;
    if (i < 0 || static_cast<std::size_t>(i) >= list.size()) {
        *out = 0.0;
        return -1;
    }
    *out = list[static_cast<std::size_t>(i)];
    return 0;
}

// The integer part of a quotient shown in the size text, held inside int.
int shown_quotient(double quotient)
{
    // NaN compares false with both limits below and would reach the cast, where converting a value
    // int cannot hold is undefined.
    if (std::isnan(quotient)) return 0;
    if (quotient >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (quotient <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(quotient);
}

}  // namespace

// The old value of *top is overwritten without being freed, so this is for starting a chain, not
// resetting one.
int stack_create(ChooserLevel **top)
{
    *top = new ChooserLevel();
    return 0;
}

int stack_push(ChooserLevel **top)
{
    // Allocation comes before any relinking, so if it throws the chain is unchanged.
    auto *level = new ChooserLevel();
    level->previous = *top;
    *top = level;
    return 0;
}

// Popping the last level leaves *top null; popping an empty chain does nothing and still returns
// 0.
int stack_pop(ChooserLevel **top)
{
    ChooserLevel *old = *top;
    if (old == nullptr) return 0;
    *top = old->previous;
    delete old;
    return 0;
}

// The pointer is taken by value, so the caller's own copy dangles afterwards and must not be used
// again.
int stack_clear(ChooserLevel *top)
{
    while (top != nullptr) {
        ChooserLevel *below = top->previous;
        delete top;
        top = below;
    }
    return 0;
}

int setDirNam(int i, const char *name, ChooserLevel *level)
{
    return set_name(level->dirNam, i, name);
}
int getDirNam(int i, char *out, ChooserLevel *level)
{
    return get_name(level->dirNam, i, out);
}
int setDaqNam(int i, const char *name, ChooserLevel *level)
{
    return set_name(level->daqNam, i, name);
}
int getDaqNam(int i, char *out, ChooserLevel *level)
{
    return get_name(level->daqNam, i, out);
}
int setFileNam(int i, const char *name, ChooserLevel *level)
{
    return set_name(level->fileNam, i, name);
}
int getFileNam(int i, char *out, ChooserLevel *level)
{
    return get_name(level->fileNam, i, out);
}
// Sizes, dates and names live in separate lists, so a complete file record needs all three setters
// called with the same index.
int setFileMemSz(int i, double bytes, ChooserLevel *level)
{
    return set_value(level->fileMemSz, i, bytes);
}
int getFileMemSz(int i, double *out, ChooserLevel *level)
{
    return get_value(level->fileMemSz, i, out);
}
int setFileDate(int i, double ur8, ChooserLevel *level)
{
    return set_value(level->fileDate, i, ur8);
}
int getFileDate(int i, double *out, ChooserLevel *level)
{
    return get_value(level->fileDate, i, out);
}

int sortFilenames(std::vector<std::string> &names, std::vector<double> &sizes, std::vector<double> &times,
                  int n)
{
    // The shortest list limits the sort: n = 10 with only 7 sizes orders the first 7 records and
    // leaves the rest in place.
    const std::size_t count = std::min(
        {n < 0 ? std::size_t{0} : static_cast<std::size_t>(n), names.size(), sizes.size(), times.size()});
    if (count < 2) return 0;

    // Indexes are sorted instead of records, so one order serves all three lists: names a, c, b
    // give the order 1, 2, 0.
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&names](std::size_t a, std::size_t b) {
        return std::strcmp(names[a].c_str(), names[b].c_str()) > 0;
    });

    // All three buffers are allocated before the first name is moved out, so running out of memory
    // here leaves the caller's lists intact.
    std::vector<std::string> sortedNames(count);
    std::vector<double> sortedSizes(count);
    std::vector<double> sortedTimes(count);
    for (std::size_t k = 0; k < count; ++k) {
        sortedNames[k] = std::move(names[order[k]]);
        sortedSizes[k] = sizes[order[k]];
        sortedTimes[k] = times[order[k]];
    }
    std::move(sortedNames.begin(), sortedNames.end(), names.begin());
    std::copy(sortedSizes.begin(), sortedSizes.end(), sizes.begin());
    std::copy(sortedTimes.begin(), sortedTimes.end(), times.begin());
    return 0;
}

int getFileDateAsString(int i, char *out, ChooserLevel *level)
{
    if (out == nullptr) return -1;
    double ur8 = 0.0;
    getFileDate(i, &ur8, level);

    char text[64] = "";
    // The locale is process-wide, so the user's month names are switched on for this one
    // conversion and "C" is set again before either return path.
    std::setlocale(LC_TIME, "");
    const int rc = TM_UR8_to_String_Absolute_c(ur8, text);
    std::setlocale(LC_TIME, "C");
    if (rc != 0) {
        std::snprintf(out, tm_chooser::kDateTextSize, "?");
        return 0;
    }
    // Cutting to 35 characters guarantees that the final copy fits `out`, however long the
    // locale's month name is.
    text[tm_chooser::kDateTextSize - 1] = '\0';

    // "05-Dec-2006:12:34:56.789" -> "05-Dec-2006 12:34"
    if (char *colon = std::strchr(text, ':')) *colon = ' ';
    // Searching from the end finds the colon before the seconds, so "05-Dec-2006 12:34:56.789"
    // loses ":56.789".
    for (std::size_t k = std::strlen(text); k > 1; --k) {
        if (text[k - 1] == ':') {
            text[k - 1] = '\0';
            break;
        }
    }
    std::memcpy(out, text, std::strlen(text) + 1);
    return 0;
}

// Quotients are truncated, not rounded: 1999 bytes read "    1K". NaN fails each comparison and
// ends in the last branch as "    0G".
int Curses_userFriendlyFileSize(char *out, double bytes)
{
    if (out == nullptr) return -1;
    // The thresholds sit one below the divisors, so 999 bytes read "0K".
    if (bytes < 999.0)
        std::snprintf(out, tm_chooser::kSizeTextSize, "%5dB", shown_quotient(bytes));
    else if (bytes < 999999.0)
        std::snprintf(out, tm_chooser::kSizeTextSize, "%5dK", shown_quotient(bytes / 1000.0));
    else if (bytes < 999999999.0)
        std::snprintf(out, tm_chooser::kSizeTextSize, "%5dM", shown_quotient(bytes / 1000000.0));
    else
        std::snprintf(out, tm_chooser::kSizeTextSize, "%5dG", shown_quotient(bytes / 1000000000.0));
    return 0;
}
