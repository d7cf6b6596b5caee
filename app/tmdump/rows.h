// tmdump's output: the header and one row per event in CSV (RFC 4180), TSV
// or JSON lines, appended to a text buffer that the program writes out a
// batch at a time, so the output only ever holds complete rows.
#ifndef TMDUMP_ROWS_H
#define TMDUMP_ROWS_H

#include <cstddef>
#include <string>
#include <vector>

#include "options.h"
#include "tmclient.h"

namespace tmdump {

// Names of the event-time columns.
constexpr const char kTimeUr8Column[] = "time_ur8";
constexpr const char kTimeIsoColumn[] = "time_iso";

// Shortest text that reads back to the same value (std::to_chars); "nan",
// "inf" and "-inf" for the values without a number.
void append_real(std::string &out, double value);
void append_real(std::string &out, float value);
void append_int(std::string &out, long long value);

// A UR8 as ISO-8601 UTC to the millisecond, 2006-12-16T06:00:00.500Z
// (rounded to the nearest millisecond).  False, with nothing appended, for
// a value that is not a time (NaN, infinite, beyond year 99999).
bool append_iso_time(std::string &out, double ur8);

// A text field: CSV quotes it when it holds a comma, a quote, CR or LF
// (quotes doubled), and quotes an empty text so that it differs from a
// missing value; TSV writes \t, \n, \r and \\ for the tab, line break,
// carriage return and backslash; JSON writes a string literal whose
// characters are the text's bytes read as ISO-8859-1 (control characters,
// bytes from 0x7F on, the quote and the backslash as \u00XX or \" and \\).
void append_text(std::string &out, Format format, const char *text, std::size_t length);

// The rows of one batch read by TM_Read_Columns.
class RowWriter {
public:
    RowWriter(Format format, TimeColumns time, std::string time_item, std::vector<ItemSpec> items);

    void header(std::string &out) const;
    // Row r: `time` is the event-time column (R8, the item time_item),
    // `items` one column per item in the order given to the constructor.  A column whose status is
    // non-zero for the row leaves its field empty (JSON: null, and the
    // status under the item's name in the member "errors").
    void row(std::string &out, const TM_Column &time, const TM_Column *items, int r) const;

private:
    void separator(std::string &out, bool *first) const;
    void json_key(std::string &out, const std::string &name, bool *first) const;
    void values(std::string &out, const TM_Column &column, int r) const;

    Format format_;
    TimeColumns time_;
    std::string time_item_;
    std::vector<ItemSpec> items_;
    bool time_listed_ = false;  // the time item is also one of the items: one entry in "errors"
};

}  // namespace tmdump

#endif
