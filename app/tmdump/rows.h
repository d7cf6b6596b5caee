// tmdump's output: the header and one row per event in CSV (RFC 4180), TSV
// or JSON lines, formatted straight into one text buffer that the program
// writes out a batch at a time, so the output only ever holds complete rows.
#ifndef TMDUMP_ROWS_H
#define TMDUMP_ROWS_H

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "options.h"
#include "tmclient.h"

namespace tmdump {

// A growing buffer of output text that fields are formatted into in place:
// room(n) makes room for n more bytes and gives where they go; the writer
// then says where it stopped.  Unlike a std::string, growing it never
// fills the new room first.
class TextBuffer {
public:
    const char *data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear() { size_ = 0; }
    char *room(std::size_t n)
    {
        if (capacity_ - size_ < n) grow(n);
        return data_.get() + size_;
    }
    void end_at(char *end) { size_ = static_cast<std::size_t>(end - data_.get()); }

private:
    void grow(std::size_t n);

    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0, capacity_ = 0;
};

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

// A text as it appears in every format: printable ASCII and valid UTF-8
// printable characters as they are, the backslash as \\, and every other
// byte (control characters, NUL, bytes of no valid UTF-8 character) as \xNN
// with two lower-case hexadecimal digits.  The result is valid UTF-8 with
// no control character.
void append_escaped(std::string &out, const char *text, std::size_t length);

// A text field, escaped as above: CSV then quotes it when it holds a comma
// or a quote (quotes doubled), and quotes an empty text so that it differs
// from a missing value; TSV writes it as it is; JSON writes a string literal
// that a JSON parser reads back as the escaped text (its backslashes and
// quotes preceded by JSON's backslash).
void append_text(std::string &out, Format format, const char *text, std::size_t length);

// The rows of one batch read by TM_Read_Columns.
class RowWriter {
public:
    RowWriter(Format format, TimeColumns time, std::string time_item, std::vector<ItemSpec> items);

    void header(TextBuffer &out) const;
    void header(std::string &out) const;
    // Row r: `time` is the event-time column (R8, the item time_item),
    // `items` one column per item in the order given to the constructor.  A column whose status is
    // non-zero for the row leaves its field empty (JSON: null, and under
    // the item's name in the member "errors" the status as
    // {"code": number, "name": text or null}).
    void row(TextBuffer &out, const TM_Column &time, const TM_Column *items, int r) const;
    void row(std::string &out, const TM_Column &time, const TM_Column *items, int r) const;
    // Rows [0, count), as row() writes each.
    void rows(TextBuffer &out, const TM_Column &time, const TM_Column *items, int count) const;

    // The name a status is written with in JSON's "errors"; a status not
    // named, or named by an empty text, has name null.
    void name_status(int status, const std::string &name);
    const std::string *status_name(int status) const;

private:
    void values(TextBuffer &out, const TM_Column &column, int r) const;
    void json_status(TextBuffer &out, int status) const;

    Format format_;
    TimeColumns time_;
    std::string time_item_;
    std::vector<ItemSpec> items_;
    char separator_;
    // Each item's JSON member name, escaped and quoted, with its colon;
    // the same for the time item's (in "errors").
    std::vector<std::string> json_keys_;
    std::string time_item_key_;
    std::map<int, std::string> status_names_;
    bool time_listed_ = false;  // the time item is also one of the items: one entry in "errors"
};

}  // namespace tmdump

#endif
