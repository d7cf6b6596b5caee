/*
 * Turns CSV tables of packet field definitions into a const Definitions object. load_definitions
 * and parse_definitions each create one DefinitionsBuilder, feed it text through table(), which
 * splits the text into records and passes them to row(), and end with finish(). row() checks a
 * field by itself and against the earlier fields of its apid; finish() builds the lookup
 * structures once the rows are all in, because they hold pointers into the field vectors. Faults
 * in the tables are collected as messages instead of stopping at the first, and a single one makes
 * finish() return null. install_definitions makes a finished object the one in use.
 */
#include "definitions.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/civil_days.h"
#include "items.h"

namespace tmsim {

// Builds a Definitions row by row; friend of Definitions.
class DefinitionsBuilder {
public:
    // The problems vector is borrowed, must not be null and must outlive the builder. It may
    // already hold messages: the size noted here lets finish() count only those added since.
    DefinitionsBuilder(LeapSeconds leaps, std::vector<std::string> *problems)
        : problems_(problems), problems_before_(problems->size())
    {
        defs_ = std::make_unique<Definitions>();
        defs_->leaps_ = std::move(leaps);
    }
    // May be called several times before finish(); the rows gather in one Definitions, so the
    // fields of an apid can be spread over several files.
    void table(const std::string &text, const std::string &file);
    // Call once, last: on success it moves defs_ out and leaves the builder empty.
    std::unique_ptr<const Definitions> finish();

private:
    struct Column {
        std::string name;
        int index = -1;
    };
    void row(const std::vector<std::string> &cells, const std::vector<int> &columns, const std::string &file,
             int line);
    void problem(const std::string &file, int line, const std::string &column, const std::string &what)
    {
        problems_->push_back(file + ":" + std::to_string(line) + ": column " + column + ": " + what);
    }

    std::unique_ptr<Definitions> defs_;
    std::vector<std::string> *problems_;
    // Compared with the current size in finish(). Messages that load_definitions appends directly
    // to the same vector after construction count as well.
    std::size_t problems_before_ = 0;
};

namespace {

// The largest packet: primary header plus 65536 octets of data field.
constexpr std::uint64_t kLargestPacket = 6 + 65536;

// These values index both kColumnNames and the column map built in table(), so the order here and
// the order of the names must stay the same. kColumnCount must remain last, as it sizes both.
enum ColumnId {
    kApid,
    kName,
    kType,
    kByteOffset,
    kByteOrder,
    kBitOffset,
    kBitLength,
    kCount,
    kCalibration,
    kUnit,
    kDescription,
    kColumnCount
};
// Written in lower case because table() lowers each header name before comparing.
const char *const kColumnNames[kColumnCount] = {"apid",        "name",       "type",       "byte_offset",
                                                "byte_order",  "bit_offset", "bit_length", "count",
                                                "calibration", "unit",       "description"};

// Strips spaces and tabs only. A line break kept inside a quoted cell survives, which is how row()
// can still refuse it as a control character in a name.
std::string trimmed(const std::string &s)
{
    const std::size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return std::string();
    const std::size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

// Printable form of table text for messages.
std::string shown(const std::string &text)
{
    // Control bytes become '?' so that a cell with a line break cannot split a message over two
    // lines; text beyond 80 bytes is cut and marked with dots.
    std::string out = "\"";
    for (char c : text.substr(0, 80)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
    return out + (text.size() > 80 ? "...\"" : "\"");
}

// Accepts plain decimal digits up to and including `high`. On failure *out is left alone, so a
// caller's variable keeps its former value.
bool parse_u64(const std::string &text, std::uint64_t high, std::uint64_t *out)
{
    // The digit check comes first because strtoull by itself would skip leading blanks and accept
    // a sign, turning "-1" into a huge number. Twenty digits is the length of the largest 64-bit
    // value; a 20-digit number above it is caught by errno below.
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (errno != 0 || v > high) return false;
    *out = v;
    return true;
}

// Reads a signed decimal number that must fill the whole text. "12x" fails because the end pointer
// stops at the x, and a number outside 64 bits fails through errno.
bool parse_i64(const std::string &text, std::int64_t *out)
{
    if (text.empty() || text.size() > 21) return false;
    char *end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end != text.c_str() + text.size() ||
        !(std::isdigit(static_cast<unsigned char>(text.back()))))
        return false;
    *out = v;
    return true;
}

// Refuses the "inf" and "nan" that strtod understands. An overflow such as 1e999 also comes back
// infinite and is refused by the same test, while a value too small to represent is accepted as
// strtod returns it.
bool parse_real(const std::string &text, double *out)
{
    if (text.empty()) return false;
    char *end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

std::vector<std::string> words_of(const std::string &text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    std::string w;
    while (in >> w) words.push_back(w);
    return words;
}

// Splits RFC 4180 text into records; each record remembers the line it
// starts on.  False with the line of an unterminated quote.
struct Record {
    // Where the record starts, not where it ends: a quoted cell can run over several lines, and
    // messages point at the first.
    int line;
    std::vector<std::string> cells;
};
// Walks the text once with a single index; each pass of the outer loop yields one record. A line
// break at the very end adds no extra record, a blank line yields a record with one empty cell,
// and text ending in a comma yields a last empty cell. Empty text gives no records at all.
bool split_csv(const std::string &text, std::vector<Record> *records, int *bad_line)
{
    std::size_t i = 0;
    int line = 1;
    while (i < text.size()) {
        Record rec{line, {}};
        std::string cell;
        bool end_of_record = false;
        while (!end_of_record) {
            cell.clear();
            if (i < text.size() && text[i] == '"') {
                // Remembered because `line` moves on through line breaks inside the quotes, while
                // the message should name the line where the unclosed quote opened.
                const int quote_line = line;
                ++i;
                for (;;) {
                    if (i >= text.size()) {
                        *bad_line = quote_line;
                        return false;
                    }
                    if (text[i] == '"') {
                        // A doubled quote stands for one quote character and does not end the
                        // cell: "a""b" in quotes reads as a"b.
                        if (i + 1 < text.size() && text[i + 1] == '"') {
                            cell += '"';
                            i += 2;
                            continue;
                        }
                        ++i;
                        break;
                    }
                    // Line breaks inside quotes belong to the cell but must still be counted, or
                    // the line numbers of later records would be too low.
                    if (text[i] == '\n') ++line;
                    cell += text[i++];
                }
                // Text after the closing quote up to the separator is kept.
                while (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r')
                    cell += text[i++];
            } else {
                while (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r')
                    cell += text[i++];
            }
            rec.cells.push_back(cell);
            if (i >= text.size()) {
                end_of_record = true;
            } else if (text[i] == ',') {
                ++i;
            } else {
                // Takes CR LF, a lone LF or a lone CR as one line end, so the line count rises by
                // one in each case.
                if (text[i] == '\r') ++i;
                if (i < text.size() && text[i] == '\n') ++i;
                ++line;
                end_of_record = true;
            }
        }
        records->push_back(std::move(rec));
    }
    return true;
}

// Holds the reference that keeps the installed object alive; g_installed_definitions carries only
// the bare pointer to it.
std::shared_ptr<const Definitions> g_owner;

}  // namespace

// Checks the fixed layout position by position, then the calendar, then an optional fraction. Both
// outputs are written only on success. The whole seconds and the fraction are returned separately,
// so the fraction keeps its precision beside a large count of seconds.
bool parse_iso_epoch(const std::string &t, std::int64_t *seconds, double *fraction)
{
    // YYYY-MM-DDTHH:MM:SS[.f...]Z
    auto digits = [&](std::size_t at, std::size_t n, unsigned *v) {
        // Keeps the read inside the text and leaves *v unset on failure; the caller uses the
        // values only when the calls have all succeeded.
        if (at + n > t.size()) return false;
        unsigned x = 0;
        for (std::size_t k = at; k < at + n; ++k) {
            if (t[k] < '0' || t[k] > '9') return false;
            x = x * 10 + static_cast<unsigned>(t[k] - '0');
        }
        *v = x;
        return true;
    };
    unsigned y, mo, d, h, mi, s;
    // The length test must come first: 20 characters is the shortest form, as in
    // 2000-01-01T12:00:00Z, and the fixed indexes after it rely on that.
    if (t.size() < 20 || !digits(0, 4, &y) || t[4] != '-' || !digits(5, 2, &mo) || t[7] != '-' ||
        !digits(8, 2, &d) || (t[10] != 'T' && t[10] != 't') || !digits(11, 2, &h) || t[13] != ':' ||
        !digits(14, 2, &mi) || t[16] != ':' || !digits(17, 2, &s) || (t.back() != 'Z' && t.back() != 'z'))
        return false;
    // Second 60 is refused, so an epoch cannot name a leap second itself.
    if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59) return false;
    // February is listed with 29 days; the test below then refuses the 29th outside leap years. So
    // 2000-02-29 passes and 1900-02-29 does not.
    static const unsigned kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (d > kMonthDays[mo - 1] || (mo == 2 && d == 29 && !leap)) return false;
    double frac = 0.0;
    // Index 19 is just past the seconds: either the '.' of a fraction or the closing Z.
    std::size_t i = 19;
    if (t[i] == '.') {
        const std::size_t start = ++i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
        // A dot needs at least one digit after it and may have at most 18.
        if (i == start || i - start > 18) return false;
        // The substring starts at the dot, so ".25" converts straight to 0.25.
        frac = std::strtod(t.substr(start - 1, i - start + 1).c_str(), nullptr);
    }
    // Only the Z may remain, which refuses stray characters between the time and the Z.
    if (i != t.size() - 1) return false;
    *seconds = tm_civil::days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
    *fraction = frac;
    return true;
}

// Finds the columns by the header's names, so their order is free and unknown columns are ignored.
// Nothing is returned: failures show up as messages, which finish() acts on.
void DefinitionsBuilder::table(const std::string &text, const std::string &file)
{
    std::vector<Record> records;
    int bad_line = 0;
    if (!split_csv(text, &records, &bad_line)) {
        problems_->push_back(file + ":" + std::to_string(bad_line) + ": a quoted value is never closed");
        return;
    }
    if (records.empty()) {
        problems_->push_back(file + ":1: the table has no header row");
        return;
    }
    // Maps each ColumnId to its position in the record; -1 means the header does not have it.
    std::vector<int> columns(kColumnCount, -1);
    const Record &header = records[0];
    for (std::size_t c = 0; c < header.cells.size(); ++c) {
        std::string name = trimmed(header.cells[c]);
        if (c == 0 && name.compare(0, 3, "\xEF\xBB\xBF") == 0) name.erase(0, 3);  // a byte-order mark
        for (char &ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        for (int k = 0; k < kColumnCount; ++k) {
            if (name != kColumnNames[k]) continue;
            if (columns[static_cast<std::size_t>(k)] >= 0)
                problem(file, header.line, name, "the column is named twice in the header");
            columns[static_cast<std::size_t>(k)] = static_cast<int>(c);
        }
    }
    // The missing columns are all reported before giving up. Without them the rows are skipped, as
    // each would only repeat the same complaint. The other columns are optional and read as empty
    // cells.
    bool complete = true;
    for (int k : {kApid, kName, kType, kByteOffset, kBitLength})
        if (columns[static_cast<std::size_t>(k)] < 0) {
            problem(file, header.line, kColumnNames[k], "the header row has no such column");
            complete = false;
        }
    if (!complete) return;
    for (std::size_t r = 1; r < records.size(); ++r) {
        const Record &rec = records[r];
        if (std::all_of(rec.cells.begin(), rec.cells.end(),
                        [](const std::string &c) { return trimmed(c).empty(); }))
            continue;  // a blank line
        row(rec.cells, columns, file, rec.line);
    }
}

// Checks one record and adds it to its apid's packet type if nothing is wrong. The checks carry on
// after a failure, so one load can report several mistakes in the same row.
void DefinitionsBuilder::row(const std::vector<std::string> &cells, const std::vector<int> &columns,
                             const std::string &file, int line)
{
    // Gives an empty string both for a column the header lacks and for a row that ends early, so
    // an omitted optional cell takes its default either way: bit_offset 0, count 1, no
    // calibration.
    auto cell = [&](int k) {
        const int c = columns[static_cast<std::size_t>(k)];
        return c >= 0 && static_cast<std::size_t>(c) < cells.size()
                   ? trimmed(cells[static_cast<std::size_t>(c)])
                   : std::string();
    };
    auto bad = [&](int k, const std::string &what) { problem(file, line, kColumnNames[k], what); };
    // Compared after the checks to tell whether this row, as opposed to an earlier one, caused a
    // problem.
    const std::size_t problems_at_start = problems_->size();

    FieldDef f;
    f.file = file;
    f.line = line;
    // Shared by the numeric cells. After a failed parse it still holds an earlier value, which may
    // reach a field of f, but such a row is dropped before f is stored.
    std::uint64_t n = 0;
    if (!parse_u64(cell(kApid), Definitions::kApids - 1, &n))
        bad(kApid, "apid " + shown(cell(kApid)) + " is not a whole number from 0 to 2047");
    f.apid = static_cast<int>(n);

    f.name = cell(kName);
    if (f.name.empty())
        bad(kName, "the item has no name");
    else if (std::any_of(f.name.begin(), f.name.end(),
                         [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
        bad(kName, "the name " + shown(f.name) + " holds a control character");
    else if (f.name.size() > 255)
        bad(kName, "the name is longer than an item request can carry (255 bytes)");
    else if (find_item(f.name))
        bad(kName, "the name " + f.name + " is one of the built-in items every packet carries");

    const std::string type = cell(kType);
    // Checks that depend on the type are skipped when the type is unknown, to avoid misleading
    // messages built on a type the row never gave.
    bool type_ok = true;
    if (type == "uint")
        f.type = FieldType::kUint;
    else if (type == "int")
        f.type = FieldType::kInt;
    else if (type == "float")
        f.type = FieldType::kFloat;
    else if (type == "str")
        f.type = FieldType::kStr;
    else {
        bad(kType, "unknown type " + shown(type) + " (uint, int, float or str)");
        type_ok = false;
    }

    if (!parse_u64(cell(kByteOffset), kLargestPacket - 1, &n))
        bad(kByteOffset, "byte_offset " + shown(cell(kByteOffset)) + " is not a whole number from 0 to " +
                             std::to_string(kLargestPacket - 1));
    f.byte_offset = static_cast<std::uint32_t>(n);

    const std::string order = cell(kByteOrder);
    if (!order.empty()) {
        // Slot 0 is unused, since the digits run from 1 to 8. With n characters, digits limited to
        // 1..n and no repeats, the string must be a permutation.
        bool seen[9] = {};
        bool ok = order.size() <= 8;
        for (std::size_t i = 0; ok && i < order.size(); ++i) {
            const int digit = order[i] - '0';
            // The range tests come before seen[digit] because a character such as '-' or 'A' gives
            // a number outside the array.
            if (digit < 1 || digit > static_cast<int>(order.size()) || seen[digit])
                ok = false;
            else {
                seen[digit] = true;
                // source[k] becomes the position in the string of digit k+1. For "2143" that gives
                // source = 1, 0, 3, 2.
                f.source[digit - 1] = static_cast<unsigned char>(i);
            }
        }
        if (ok)
            f.order_size = static_cast<unsigned>(order.size());
        else
            bad(kByteOrder,
                "byte_order " + shown(order) + " is not a permutation of 1.." +
                    (order.size() >= 1 && order.size() <= 8 ? std::to_string(order.size()) : "n") +
                    " (n up to 8)");
    }

    // A given byte_order that failed above leaves order_size at 0, which would otherwise look like
    // a field without one.
    const bool order_ok = order.empty() || f.order_size > 0;
    bool position_ok = order_ok;
    if (cell(kBitOffset).empty())
        f.bit_offset = 0;
    else if (parse_u64(cell(kBitOffset), 8 * kLargestPacket, &n))
        f.bit_offset = static_cast<std::uint32_t>(n);
    else {
        bad(kBitOffset, "bit_offset " + shown(cell(kBitOffset)) + " is not a whole number");
        position_ok = false;
    }
    // The limits are in bits: a str may fill the 65536 bytes of the data field, while a number
    // must fit the 64-bit value it is extracted into.
    const std::uint64_t max_length = f.type == FieldType::kStr ? 8 * 65536 : 64;
    if (parse_u64(cell(kBitLength), max_length, &n) && n >= 1)
        f.bit_length = static_cast<std::uint32_t>(n);
    else {
        bad(kBitLength, "bit_length " + shown(cell(kBitLength)) + " is not a whole number from 1 to " +
                            std::to_string(max_length));
        position_ok = false;
    }
    if (cell(kCount).empty())
        f.count = 1;
    else if (parse_u64(cell(kCount), 65536, &n) && n >= 1)
        f.count = static_cast<std::uint32_t>(n);
    else {
        bad(kCount, "count " + shown(cell(kCount)) + " is not a whole number from 1 to 65536");
        position_ok = false;
    }

    // These rules combine several cells, so they run only when each of those cells could be read.
    if (type_ok && position_ok) {
        if (f.type == FieldType::kFloat && f.bit_length != 32 && f.bit_length != 64)
            bad(kBitLength, "a float is 32 or 64 bits, not " + std::to_string(f.bit_length));
        if (f.type == FieldType::kStr && (f.bit_length % 8 != 0 || f.bit_offset % 8 != 0))
            bad(f.bit_length % 8 != 0 ? kBitLength : kBitOffset, "a str field is of whole bytes");
        if (f.order_size > 0 && std::uint64_t{f.bit_offset} + f.bit_length > 8u * f.order_size)
            bad(kBitLength, "bits " + std::to_string(f.bit_offset) + " to " +
                                std::to_string(std::uint64_t{f.bit_offset} + f.bit_length - 1) +
                                " lie outside the " + std::to_string(8 * f.order_size) +
                                "-bit container of byte_order " + order);
        // The stride is the distance in bytes between the starts of neighbouring elements: the
        // container size if there is a byte_order, else the element's own length. A 12-bit array
        // without a byte_order is refused because its elements would not start on whole bytes.
        if (f.count > 1) {
            if (f.type == FieldType::kStr)
                bad(kCount, "a str field is one value; give each text its own name");
            else if (f.order_size > 0)
                f.stride = f.order_size;
            else if (f.bit_length % 8 == 0)
                f.stride = f.bit_length / 8;
            else
                bad(kCount, "an array needs a byte_order or a bit_length of whole bytes to step by");
        }
        // The whole field must fit the largest packet.
        const std::uint64_t extent = f.order_size > 0 ? f.order_size : (f.bit_offset + f.bit_length + 7) / 8;
        // The end is the last element's start plus its extent. With byte_offset 10, 16-bit
        // elements and count 4, the stride is 2 and the end is 10 + 2*3 + 2 = 18. The sum is done
        // in 64 bits so that large offsets and counts cannot wrap.
        if (std::uint64_t{f.byte_offset} + std::uint64_t{f.stride} * (f.count - 1) + extent > kLargestPacket)
            bad(kByteOffset,
                "the field reaches beyond the largest packet (" + std::to_string(kLargestPacket) + " bytes)");
    }

    // The first word picks the kind and the rest are its arguments. Because the cell is split at
    // blanks, an enumeration label cannot contain a space.
    const std::vector<std::string> cal = words_of(cell(kCalibration));
    if (!cal.empty()) {
        const std::string &kind = cal[0];
        const bool integer = f.type == FieldType::kUint || f.type == FieldType::kInt;
        if (kind == "enum") {
            f.calibration = Calibration::kEnum;
            if (type_ok && !integer) bad(kCalibration, "an enumeration needs a uint or int field");
            if (cal.size() < 2) bad(kCalibration, "an enumeration lists at least one V=LABEL");
            for (std::size_t i = 1; i < cal.size(); ++i) {
                const std::string &w = cal[i];
                // Splits at the first '=', so a label may itself contain one: "3=A=B" has the
                // label "A=B".
                const std::size_t eq = w.find('=');
                EnumRange r;
                const std::string range = eq == std::string::npos ? w : w.substr(0, eq);
                r.label = eq == std::string::npos ? std::string() : w.substr(eq + 1);
                const std::size_t dots = range.find("..");
                // A single value becomes a range of one: "3=ON" gives lo = hi = 3. "-5..-1=COLD"
                // gives lo = -5 and hi = -1, both ends taken from around the dots.
                const bool read = dots == std::string::npos ? parse_i64(range, &r.lo) && (r.hi = r.lo, true)
                                                            : parse_i64(range.substr(0, dots), &r.lo) &&
                                                                  parse_i64(range.substr(dots + 2), &r.hi);
                if (eq == std::string::npos || r.label.empty())
                    bad(kCalibration, "enumeration entry " + shown(w) + " is not V=LABEL or LO..HI=LABEL");
                else if (!read)
                    bad(kCalibration, "enumeration entry " + shown(w) + " has an unreadable number");
                else if (r.lo > r.hi)
                    bad(kCalibration, "enumeration range " + shown(range) + " has LO above HI");
                else
                    f.labels.push_back(std::move(r));
            }
        } else if (kind == "poly") {
            f.calibration = Calibration::kPoly;
            if (type_ok && f.type == FieldType::kStr) bad(kCalibration, "a polynomial needs a numeric field");
            if (cal.size() < 2) bad(kCalibration, "a polynomial lists at least C0");
            // Coefficients are kept in the order listed, starting with C0, so the position in
            // f.poly is the index of the coefficient.
            for (std::size_t i = 1; i < cal.size(); ++i) {
                double c = 0;
                if (!parse_real(cal[i], &c))
                    bad(kCalibration, "polynomial coefficient " + shown(cal[i]) + " is not a finite number");
                f.poly.push_back(c);
            }
        } else if (kind == "time") {
            f.calibration = Calibration::kTime;
            if (type_ok && f.type != FieldType::kUint) bad(kType, "a time field is a uint");
            if (f.count != 1) bad(kCount, "a time field is one value");
            std::int64_t seconds = 0;
            double fraction = 0;
            if (cal.size() < 2 || cal.size() > 3)
                bad(kCalibration, "a time calibration is \"time EPOCH [utc|tai|elapsed]\"");
            else if (!parse_iso_epoch(cal[1], &seconds, &fraction))
                bad(kCalibration, "epoch " + shown(cal[1]) + " does not parse (YYYY-MM-DDTHH:MM:SS[.fff]Z)");
            // UTC applies when the third word is left out.
            TimeScale scale = TimeScale::kUtc;
            if (cal.size() == 3) {
                if (cal[2] == "tai")
                    scale = TimeScale::kTai;
                else if (cal[2] == "elapsed")
                    scale = TimeScale::kElapsed;
                else if (cal[2] != "utc")
                    bad(kCalibration, "unknown time scale " + shown(cal[2]) + " (utc, tai or elapsed)");
            }
            f.epoch_seconds = seconds;
            f.epoch_fraction = fraction;
            f.scale = scale;
        } else if (kind == "time-fraction") {
            f.calibration = Calibration::kTimeFraction;
            if (type_ok && f.type != FieldType::kUint) bad(kType, "a time-fraction field is a uint");
            if (f.count != 1) bad(kCount, "a time-fraction field is one value");
            double divisor = 0;
            // The divisor must be present and strictly positive; zero and negative numbers are
            // refused here, and infinities already by parse_real.
            if (cal.size() != 2 || !parse_real(cal[1], &divisor) || !(divisor > 0))
                bad(kCalibration,
                    "a time-fraction calibration is \"time-fraction DIVISOR\" with DIVISOR above 0");
            f.divisor = divisor;
        } else {
            bad(kCalibration, "unknown calibration " + shown(kind) + " (enum, poly, time or time-fraction)");
        }
    }
    f.unit = cell(kUnit);
    f.description = cell(kDescription);
    // A quoted cell may hold tabs and line breaks. Each becomes one space, so both texts stay on a
    // single line; a CR LF pair turns into two spaces.
    for (std::string *t : {&f.unit, &f.description})
        for (char &c : *t)
            if (c == '\t' || c == '\n' || c == '\r') c = ' ';

    // From here on the row is known to be valid, so f.apid is a proper index into types_. A
    // rejected row is not stored and therefore cannot trigger a duplicate-name message for a later
    // row.
    if (problems_->size() != problems_at_start) return;

    // Rules across the rows of one apid.
    std::unique_ptr<PacketType> &slot = defs_->types_[static_cast<std::size_t>(f.apid)];
    if (!slot) {
        slot = std::make_unique<PacketType>();
        slot->apid = f.apid;
    }
    PacketType &t = *slot;
    // Compares with the fields stored so far for this apid only; the same name may appear under
    // different apids. At most one time and one time-fraction field get through, which lets
    // finish() fill the clock without checking for a second.
    for (const FieldDef &other : t.fields) {
        if (other.name == f.name) {
            bad(kName, "the name " + f.name + " is given twice in apid " + std::to_string(f.apid) +
                           " (first at " + other.file + ":" + std::to_string(other.line) + ")");
            return;
        }
        if (other.calibration == f.calibration &&
            (f.calibration == Calibration::kTime || f.calibration == Calibration::kTimeFraction)) {
            bad(kCalibration, std::string("a second ") +
                                  (f.calibration == Calibration::kTime ? "time" : "time-fraction") +
                                  " field in apid " + std::to_string(f.apid) + " (the first is " +
                                  other.name + " at " + other.file + ":" + std::to_string(other.line) + ")");
            return;
        }
    }
    t.fields.push_back(std::move(f));
}

// Must run after the last row: the name table points into t->fields, and a later push_back could
// move the fields and leave those pointers dangling.
std::unique_ptr<const Definitions> DefinitionsBuilder::finish()
{
    Definitions &d = *defs_;
    for (int apid = 0; apid < Definitions::kApids; ++apid) {
        PacketType *t = d.types_[static_cast<std::size_t>(apid)].get();
        if (t == nullptr) continue;
        d.apids_.push_back(apid);
        d.index_[apid] = t;
        // The table size is a power of two, so a mask can replace the modulo, and at least twice
        // the number of fields. Five fields give 16 slots. At least half the slots thus stay
        // empty, which guarantees that probing ends.
        std::size_t slots = 2;
        while (slots < 2 * t->fields.size()) slots *= 2;
        t->by_name.assign(slots, {0, nullptr});
        t->mask = slots - 1;
        for (std::size_t i = 0; i < t->fields.size(); ++i) {
            FieldDef &f = t->fields[i];
            const std::uint64_t hash = PacketType::name_hash(f.name.data(), f.name.size());
            // Linear probing: start at the hash's low bits and step forward, wrapping at the end,
            // to the first free slot. A lookup must step the same way.
            std::size_t slot = hash & (slots - 1);
            while (t->by_name[slot].field != nullptr) slot = (slot + 1) & (slots - 1);
            t->by_name[slot] = {hash, &f};
            // span is the number of bytes that hold the value and shift the number of bits below
            // it, with bit_offset counted from the most significant bit. In a 2-byte container,
            // offset 4 and length 8 give shift 16 - 4 - 8 = 4.
            if (f.order_size > 0) {
                f.span = f.order_size;
                f.shift = 8 * f.order_size - f.bit_offset - f.bit_length;
            } else if (f.type != FieldType::kStr) {
                // Without a byte_order, the span counts from the byte holding the first bit.
                // Offset 10 and length 12 start 2 bits into a byte, so span is (2 + 12 + 7) / 8 =
                // 2 and shift is 16 - 2 - 12 = 2. A 64-bit field that is not byte-aligned spans 9
                // bytes, more than a 64-bit integer holds.
                f.span = (f.bit_offset % 8 + f.bit_length + 7) / 8;
                f.shift = 8 * f.span - f.bit_offset % 8 - f.bit_length;
            }
            d.names_.emplace(f.name, apid);
            if (f.calibration == Calibration::kTime) {
                // The clock stores the field's position in t->fields, not a pointer; a negative
                // position means there is no such field.
                t->clock.seconds_field = static_cast<int>(i);
                t->clock.epoch_seconds = f.epoch_seconds;
                t->clock.epoch_fraction = f.epoch_fraction;
                t->clock.scale = f.scale;
            } else if (f.calibration == Calibration::kTimeFraction) {
                t->clock.fraction_field = static_cast<int>(i);
                t->clock.divisor = f.divisor;
            }
        }
        // Can only be checked here, since the time field may stand in a later row or file than the
        // fraction.
        if (t->clock.fraction_field >= 0 && t->clock.seconds_field < 0) {
            const FieldDef &f = t->fields[static_cast<std::size_t>(t->clock.fraction_field)];
            problem(f.file, f.line, "calibration",
                    "a time-fraction field needs a time field in apid " + std::to_string(apid));
        }
        d.field_count_ += t->fields.size();
    }
    // Covers the messages of table(), row() and this function, and also unreadable paths reported
    // by load_definitions.
    if (problems_->size() != problems_before_) return nullptr;
    return std::move(defs_);
}

namespace {

// An empty file is read successfully as empty text; table() then reports the missing header row.
bool read_file(const std::string &path, std::string *text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream out;
    out << in.rdbuf();
    *text = out.str();
    return !in.bad();
}

}  // namespace

// Each path is a file or a folder. A path that fails is reported and the others are still read, so
// the messages cover them all, but the result is then null. An empty list of paths is no problem
// and gives definitions without fields.
std::unique_ptr<const Definitions> load_definitions(const std::vector<std::string> &paths, LeapSeconds leaps,
                                                    std::vector<std::string> *problems)
{
    DefinitionsBuilder builder(std::move(leaps), problems);
    for (const std::string &path : paths) {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) {
            problems->push_back(path + ": " + std::strerror(errno));
            continue;
        }
        std::vector<std::string> files;
        if (S_ISDIR(st.st_mode)) {
            DIR *dir = ::opendir(path.c_str());
            if (dir == nullptr) {
                problems->push_back(path + ": " + std::strerror(errno));
                continue;
            }
            while (const dirent *e = ::readdir(dir)) {
                const std::string name = e->d_name;
                // Hidden files are passed over, and the length test excludes a file named just
                // ".csv". The suffix matters only inside folders: a file named directly is read
                // whatever it is called.
                if (name.size() > 4 && name.compare(name.size() - 4, 4, ".csv") == 0 && name[0] != '.')
                    files.push_back(path + "/" + name);
            }
            ::closedir(dir);
            // readdir gives no fixed order. Sorting keeps the order of the fields, and which of
            // two duplicates is called the first, the same from run to run.
            std::sort(files.begin(), files.end());
            if (files.empty()) problems->push_back(path + ": the folder holds no *.csv file");
        } else {
            files.push_back(path);
        }
        for (const std::string &file : files) {
            std::string text;
            if (!read_file(file, &text))
                problems->push_back(file + ": cannot be read: " + std::strerror(errno));
            else
                builder.table(text, file);
        }
    }
    return builder.finish();
}

// Does the same as load_definitions for one table already in memory; `file` is used only as a
// label in messages and field records.
std::unique_ptr<const Definitions> parse_definitions(const std::string &text, const std::string &file,
                                                     LeapSeconds leaps, std::vector<std::string> *problems)
{
    DefinitionsBuilder builder(std::move(leaps), problems);
    builder.table(text, file);
    return builder.finish();
}

void install_definitions(std::shared_ptr<const Definitions> definitions)
{
    g_owner = std::move(definitions);
    g_installed_definitions.store(g_owner.get(), std::memory_order_release);
}

}  // namespace tmsim
