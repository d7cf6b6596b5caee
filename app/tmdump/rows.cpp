#include "rows.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

namespace tmdump {

namespace {

// Room that one number's text never exceeds: the longest shortest text of
// a double is 24 characters ("-2.2250738585072014e-308"), of a long long 20.
constexpr std::size_t kNumberRoom = 32;
// Room for an ISO time with JSON's quotes (a year of up to six digits).
constexpr std::size_t kIsoRoom = 40;
// Room for the escaped text of `length` bytes with its enclosure: at most
// five characters a byte (JSON's \\xNN), and two quotes.
std::size_t text_room(std::size_t length)
{
    return 5 * length + 2;
}

template <typename T>
char *put_number(char *at, T value)
{
    return std::to_chars(at, at + kNumberRoom, value).ptr;
}

char *put_literal(char *at, const char *text, std::size_t length)
{
    std::memcpy(at, text, length);
    return at + length;
}

template <std::size_t N>
char *put_literal(char *at, const char (&text)[N])
{
    return put_literal(at, text, N - 1);
}

// At least `digits` decimal digits of a value >= 0.
char *put_digits(char *at, long long value, int digits)
{
    char text[24];
    int n = 0;
    for (; n < digits || value > 0; ++n, value /= 10) text[n] = static_cast<char>('0' + value % 10);
    while (n > 0) *at++ = text[--n];
    return at;
}

// Days since 1970-01-01 to the civil date (proleptic Gregorian).
void civil_from_days(long long days, long long *year, int *month, int *day)
{
    days += 719468;  // from 0000-03-01
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long doe = days - era * 146097;                                    // [0, 146096]
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
    const long long mp = (5 * doy + 2) / 153;                                     // [0, 11], from March
    *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *year = yoe + era * 400 + (*month <= 2 ? 1 : 0);
}

constexpr long long kUr8EpochDays = 4383;  // 1982-01-01 after 1970-01-01
constexpr long long kMsPerDay = 86400000;
constexpr double kMaxUr8 = 36500000.0;  // about 100 000 years either way

// The ISO time of a UR8 (see append_iso_time); null, with nothing written,
// for a value that is not a time.
char *put_iso_time(char *at, double ur8)
{
    if (!(std::fabs(ur8) < kMaxUr8)) return nullptr;
    const long long ms = std::llround(ur8 * static_cast<double>(kMsPerDay));
    long long days = ms / kMsPerDay, in_day = ms % kMsPerDay;
    if (in_day < 0) {
        in_day += kMsPerDay;
        --days;
    }
    long long year = 0;
    int month = 0, day = 0;
    civil_from_days(days + kUr8EpochDays, &year, &month, &day);
    if (year < 0) {
        *at++ = '-';
        year = -year;
    }
    at = put_digits(at, year, 4);
    *at++ = '-';
    at = put_digits(at, month, 2);
    *at++ = '-';
    at = put_digits(at, day, 2);
    *at++ = 'T';
    at = put_digits(at, in_day / 3600000, 2);
    *at++ = ':';
    at = put_digits(at, in_day / 60000 % 60, 2);
    *at++ = ':';
    at = put_digits(at, in_day / 1000 % 60, 2);
    *at++ = '.';
    at = put_digits(at, in_day % 1000, 3);
    *at++ = 'Z';
    return at;
}

// A real in JSON, where a value without a number is null; as it is elsewhere.
template <typename T>
char *put_real(char *at, Format format, T value)
{
    if (format == Format::jsonl && !std::isfinite(static_cast<double>(value))) return put_literal(at, "null");
    return put_number(at, value);
}

// Length of the valid UTF-8 sequence of a printable character beyond ASCII
// (U+00A0 and above, no surrogate, no overlong form) at text[i], else 0.
std::size_t printable_utf8(const unsigned char *text, std::size_t i, std::size_t length)
{
    const unsigned char lead = text[i];
    std::size_t size = 0;
    std::uint32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        size = 2;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        size = 3;
        code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        size = 4;
        code = lead & 0x07u;
    } else {
        return 0;
    }
    if (length - i < size) return 0;
    for (std::size_t k = 1; k < size; ++k) {
        if ((text[i + k] & 0xC0) != 0x80) return 0;
        code = code << 6 | (text[i + k] & 0x3Fu);
    }
    static const std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[size] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return code >= 0xA0 ? size : 0;  // U+0080 to U+009F are control characters
}

// How a text's field is enclosed: not at all (TSV, CSV without quotes), in
// CSV's quotes (a quote doubled), or as a JSON string (the escaped text's
// backslashes and quotes preceded by JSON's backslash).
enum class Enclosure { none, csv, json };

// The bytes that go out as they are: printable ASCII but the backslash,
// and, inside quotes, but the quote.  CSV's unquoted scan also stops at a
// comma, which means the field needs quotes.
struct PlainBytes {
    bool none[256], quoted[256], csv_scan[256];
    PlainBytes() : none(), quoted(), csv_scan()
    {
        for (int b = 0x20; b < 0x7F; ++b) none[b] = quoted[b] = csv_scan[b] = b != '\\';
        const unsigned char quote = '"', comma = ',';
        quoted[quote] = csv_scan[quote] = csv_scan[comma] = false;
    }
};
const PlainBytes kPlain;

// Which bytes a scan stops at besides the ones outside printable ASCII and
// the backslash: for none, no other; for quoted, the quote; for csv_scan,
// the quote and the comma.
enum class Stops { none, quoted, csv_scan };

// The end of the run of bytes from `i` that go out as they are: eight
// bytes at a time while a whole word is plain, then byte by byte.
template <Stops kStops>
std::size_t plain_run(const unsigned char *bytes, std::size_t i, std::size_t length)
{
    constexpr std::uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
    auto has_byte = [](std::uint64_t word, unsigned char b) {
        const std::uint64_t v = word ^ (kOnes * b);
        return ((v - kOnes) & ~v & kHighs) != 0;
    };
    for (; length - i >= 8; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + i, 8);
        // A byte below 0x20, a byte above 0x7e (the high bit or DEL), a
        // backslash, and the stops of the enclosure.
        const bool stop = ((word - kOnes * 0x20) & ~word & kHighs) != 0 || ((word + kOnes) | word) & kHighs ||
                          has_byte(word, '\\') || (kStops != Stops::none && has_byte(word, '"')) ||
                          (kStops == Stops::csv_scan && has_byte(word, ','));
        if (stop) break;
    }
    const bool *plain = kStops == Stops::none     ? kPlain.none
                        : kStops == Stops::quoted ? kPlain.quoted
                                                  : kPlain.csv_scan;
    while (i < length && plain[bytes[i]]) ++i;
    return i;
}

// The escaped text (see append_escaped) in one pass over the text's real
// length, with what the enclosure needs done on the way; the room is
// text_room(length).
template <Enclosure kEnclosure>
char *escape_into(char *at, const char *text, std::size_t length)
{
    static const char kHex[] = "0123456789abcdef";
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    std::size_t i = 0;
    while (i < length) {
        // The common case first: a run of printable ASCII that needs
        // nothing goes out in one piece.
        const std::size_t run =
            plain_run < kEnclosure == Enclosure::none ? Stops::none : Stops::quoted > (bytes, i, length);
        at = put_literal(at, text + i, run - i);
        i = run;
        if (i == length) break;
        if (bytes[i] == '"') {
            at = kEnclosure == Enclosure::csv ? put_literal(at, "\"\"") : put_literal(at, "\\\"");
            ++i;
        } else if (bytes[i] == '\\') {
            at = kEnclosure == Enclosure::json ? put_literal(at, "\\\\\\\\") : put_literal(at, "\\\\");
            ++i;
        } else if (const std::size_t size = printable_utf8(bytes, i, length)) {
            at = put_literal(at, text + i, size);
            i += size;
        } else {
            if (kEnclosure == Enclosure::json) *at++ = '\\';
            *at++ = '\\';
            *at++ = 'x';
            *at++ = kHex[bytes[i] >> 4];
            *at++ = kHex[bytes[i] & 15];
            ++i;
        }
    }
    return at;
}

// A CSV field in one pass: as it is until a comma or a quote shows that it
// needs quotes, then what was written moves up for the opening quote and
// the rest goes on quoted.  An empty text is quoted so that it differs from
// a missing value.
char *put_csv_text(char *at, const char *text, std::size_t length)
{
    if (length == 0) return put_literal(at, "\"\"");
    char *const start = at;
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    std::size_t i = 0;
    while (i < length) {
        const std::size_t run = plain_run<Stops::csv_scan>(bytes, i, length);
        at = put_literal(at, text + i, run - i);
        i = run;
        if (i == length) break;
        if (bytes[i] == ',' || bytes[i] == '"') {
            std::memmove(start + 1, start, static_cast<std::size_t>(at - start));
            *start = '"';
            at = escape_into<Enclosure::csv>(at + 1, text + i, length - i);
            *at++ = '"';
            return at;
        }
        // A backslash or a byte beyond printable ASCII: escaped as TSV does.
        std::size_t next = i + 1;
        while (next < length && !kPlain.csv_scan[bytes[next]] && bytes[next] != ',' && bytes[next] != '"')
            ++next;
        at = escape_into<Enclosure::none>(at, text + i, next - i);
        i = next;
    }
    return at;
}

char *put_text(char *at, Format format, const char *text, std::size_t length)
{
    switch (format) {
        case Format::csv:
            return put_csv_text(at, text, length);
        case Format::tsv:
        case Format::netcdf:  // not a text format; as TSV
            return escape_into<Enclosure::none>(at, text, length);
        case Format::jsonl:
            *at++ = '"';
            at = escape_into<Enclosure::json>(at, text, length);
            *at++ = '"';
            return at;
    }
    return at;
}

std::string json_key_of(const std::string &name)
{
    std::string key(text_room(name.size()) + 1, '\0');
    char *end = put_text(&key[0], Format::jsonl, name.data(), name.size());
    *end++ = ':';
    key.resize(static_cast<std::size_t>(end - key.data()));
    return key;
}

// Formats into a std::string through a room of `room` bytes.
template <typename Put>
void append_with(std::string &out, std::size_t room, Put put)
{
    const std::size_t was = out.size();
    out.resize(was + room);
    char *end = put(&out[was]);
    out.resize(end == nullptr ? was : static_cast<std::size_t>(end - out.data()));
}

}  // namespace

void TextBuffer::grow(std::size_t n)
{
    const std::size_t capacity = std::max({capacity_ * 2, size_ + n, std::size_t(1) << 16});
    std::unique_ptr<char[]> data(new char[capacity]);
    if (size_ > 0) std::memcpy(data.get(), data_.get(), size_);
    data_ = std::move(data);
    capacity_ = capacity;
}

void append_real(std::string &out, double value)
{
    append_with(out, kNumberRoom, [&](char *at) { return put_number(at, value); });
}

void append_real(std::string &out, float value)
{
    append_with(out, kNumberRoom, [&](char *at) { return put_number(at, value); });
}

void append_int(std::string &out, long long value)
{
    append_with(out, kNumberRoom, [&](char *at) { return put_number(at, value); });
}

bool append_iso_time(std::string &out, double ur8)
{
    const std::size_t was = out.size();
    append_with(out, kIsoRoom, [&](char *at) { return put_iso_time(at, ur8); });
    return out.size() != was;
}

void append_escaped(std::string &out, const char *text, std::size_t length)
{
    append_with(out, text_room(length),
                [&](char *at) { return escape_into<Enclosure::none>(at, text, length); });
}

void append_text(std::string &out, Format format, const char *text, std::size_t length)
{
    append_with(out, text_room(length), [&](char *at) { return put_text(at, format, text, length); });
}

RowWriter::RowWriter(Format format, TimeColumns time, std::string time_item, std::vector<ItemSpec> items)
    : format_(format),
      time_(time),
      time_item_(std::move(time_item)),
      items_(std::move(items)),
      separator_(format == Format::tsv ? '\t' : ',')
{
    for (const ItemSpec &item : items_) {
        time_listed_ = time_listed_ || item.name == time_item_;
        json_keys_.push_back(json_key_of(item.name));
    }
    time_item_key_ = json_key_of(time_item_);
}

void RowWriter::name_status(int status, const std::string &name)
{
    status_names_[status] = name;
}

const std::string *RowWriter::status_name(int status) const
{
    const auto known = status_names_.find(status);
    return known == status_names_.end() ? nullptr : &known->second;
}

void RowWriter::json_status(TextBuffer &out, int status) const
{
    const std::string *name = status_name(status);
    const bool named = name != nullptr && !name->empty();
    char *at = out.room(32 + kNumberRoom + (named ? text_room(name->size()) : 0));
    at = put_literal(at, "{\"code\":");
    at = put_number(at, status);
    at = put_literal(at, ",\"name\":");
    at = named ? put_text(at, Format::jsonl, name->data(), name->size()) : put_literal(at, "null");
    *at++ = '}';
    out.end_at(at);
}

void RowWriter::header(TextBuffer &out) const
{
    if (format_ == Format::jsonl) return;  // every object names its members
    bool first = true;
    auto column = [&](const std::string &name) {
        char *at = out.room(1 + text_room(name.size()));
        if (!first) *at++ = separator_;
        first = false;
        out.end_at(put_text(at, format_, name.data(), name.size()));
    };
    if (time_ != TimeColumns::iso) column(kTimeUr8Column);
    if (time_ != TimeColumns::ur8) column(kTimeIsoColumn);
    for (const ItemSpec &item : items_) column(item.name);
    *out.room(1) = '\n';
    out.end_at(out.room(1) + 1);
}

void RowWriter::header(std::string &out) const
{
    TextBuffer text;
    header(text);
    out.append(text.data(), text.size());
}

void RowWriter::values(TextBuffer &out, const TM_Column &column, int r) const
{
    const std::size_t at_value = static_cast<std::size_t>(r) * static_cast<std::size_t>(column.width);
    // Never beyond the row, whatever count came with it.
    const int count = std::clamp(column.counts[r], 0, column.width);
    if (column.type == TM_ITEM_CHAR) {
        // A delivered text's count includes its terminator.
        const std::size_t length = count > 0 ? static_cast<std::size_t>(count - 1) : 0;
        char *at = out.room(text_room(length));
        out.end_at(put_text(at, format_, static_cast<const char *>(column.values) + at_value, length));
        return;
    }
    const bool json = format_ == Format::jsonl;
    const bool array = json && count != 1;
    const char between = json ? ',' : ' ';
    char *at = out.room(2 + static_cast<std::size_t>(count) * (kNumberRoom + 1));
    if (array) *at++ = '[';
    for (int k = 0; k < count; ++k) {
        if (k > 0) *at++ = between;
        switch (column.type) {
            case TM_ITEM_I4:
                at = put_number(at, static_cast<const int *>(column.values)[at_value + k]);
                break;
            case TM_ITEM_R4:
                at = put_real(at, format_, static_cast<const float *>(column.values)[at_value + k]);
                break;
            default:
                at = put_real(at, format_, static_cast<const double *>(column.values)[at_value + k]);
        }
    }
    if (array) *at++ = ']';
    out.end_at(at);
}

namespace {

// Asks the processor for row r of a column ahead of its use: the rows were
// written by the reading thread, on the other core, and each column's
// counts, statuses and values are streams of their own.
void prefetch_row(const TM_Column &column, int r)
{
    const std::size_t row = static_cast<std::size_t>(r);
    __builtin_prefetch(column.counts + row);
    __builtin_prefetch(column.statuses + row);
    const std::size_t row_bytes = static_cast<std::size_t>(column.width) * element_size(column.type);
    __builtin_prefetch(static_cast<const char *>(column.values) + row * row_bytes);
}

// Rows ahead that are asked for: far enough for a fetch from the other
// core to arrive, near enough to stay in the cache.
constexpr int kRowsAhead = 8;

}  // namespace

void RowWriter::rows(TextBuffer &out, const TM_Column &time, const TM_Column *items, int count) const
{
    for (int r = 0; r < count; ++r) {
        if (r + kRowsAhead < count) {
            prefetch_row(time, r + kRowsAhead);
            for (std::size_t c = 0; c < items_.size(); ++c) prefetch_row(items[c], r + kRowsAhead);
        }
        row(out, time, items, r);
    }
}

void RowWriter::row(TextBuffer &out, const TM_Column &time, const TM_Column *items, int r) const
{
    const bool json = format_ == Format::jsonl;

    // The event time: the first value of the time item.
    const bool have_time = time.statuses[r] == 0 && time.counts[r] >= 1;
    const double ur8 =
        have_time ? static_cast<const double *>(time.values)[static_cast<std::size_t>(r) * time.width] : 0.0;
    char *at = out.room(2 * (16 + kIsoRoom));
    bool first = true;
    if (json) *at++ = '{';
    if (time_ != TimeColumns::iso) {
        if (json) at = put_literal(at, "\"time_ur8\":");
        first = false;
        if (have_time)
            at = put_real(at, format_, ur8);
        else if (json)
            at = put_literal(at, "null");
    }
    if (time_ != TimeColumns::ur8) {
        if (!first) *at++ = separator_;
        first = false;
        if (json) at = put_literal(at, "\"time_iso\":");
        char *time_at = at + (json ? 1 : 0);
        char *end = have_time ? put_iso_time(time_at, ur8) : nullptr;
        if (end == nullptr) {
            if (json) at = put_literal(at, "null");
        } else if (json) {
            *at = '"';
            at = end;
            *at++ = '"';
        } else {
            at = end;
        }
    }
    out.end_at(at);

    for (std::size_t c = 0; c < items_.size(); ++c) {
        at = out.room(1 + (json ? json_keys_[c].size() + 4 : 0));
        if (!first) *at++ = separator_;
        first = false;
        if (json) at = put_literal(at, json_keys_[c].data(), json_keys_[c].size());
        if (items[c].statuses[r] == 0) {
            out.end_at(at);
            values(out, items[c], r);
            continue;
        }
        if (json) at = put_literal(at, "null");
        out.end_at(at);
    }

    if (json) {
        // Every failed item, the time item included, under its name.
        bool failed = time.statuses[r] != 0;
        for (std::size_t c = 0; c < items_.size() && !failed; ++c) failed = items[c].statuses[r] != 0;
        if (failed) {
            bool first_error = true;
            auto error = [&](const std::string &key, int status) {
                at = out.room(16 + key.size());
                at = first_error ? put_literal(at, ",\"errors\":{") : put_literal(at, ",");
                first_error = false;
                out.end_at(put_literal(at, key.data(), key.size()));
                json_status(out, status);
            };
            if (time.statuses[r] != 0 && !time_listed_) error(time_item_key_, time.statuses[r]);
            for (std::size_t c = 0; c < items_.size(); ++c)
                if (items[c].statuses[r] != 0) error(json_keys_[c], items[c].statuses[r]);
            *out.room(1) = '}';
            out.end_at(out.room(1) + 1);
        }
    }
    at = out.room(2);
    if (json) *at++ = '}';
    *at++ = '\n';
    out.end_at(at);
}

void RowWriter::row(std::string &out, const TM_Column &time, const TM_Column *items, int r) const
{
    TextBuffer text;
    row(text, time, items, r);
    out.append(text.data(), text.size());
}

}  // namespace tmdump
