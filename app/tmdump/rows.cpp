#include "rows.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

namespace tmdump {

namespace {

template <typename T>
void append_number(std::string &out, T value)
{
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    out.append(text, result.ptr);
}

void append_digits(std::string &out, long long value, int digits)
{
    char text[24];
    int n = 0;
    for (; n < digits || value > 0; ++n, value /= 10) text[n] = static_cast<char>('0' + value % 10);
    while (n > 0) out.push_back(text[--n]);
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

bool json_number_ok(double value)
{
    return std::isfinite(value);
}

template <typename T>
void append_json_or_plain(std::string &out, Format format, T value)
{
    if (format == Format::jsonl && !json_number_ok(static_cast<double>(value)))
        out += "null";
    else
        append_real(out, value);
}

}  // namespace

void append_real(std::string &out, double value)
{
    append_number(out, value);
}

void append_real(std::string &out, float value)
{
    append_number(out, value);
}

void append_int(std::string &out, long long value)
{
    append_number(out, value);
}

bool append_iso_time(std::string &out, double ur8)
{
    if (!(std::fabs(ur8) < kMaxUr8)) return false;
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
        out.push_back('-');
        year = -year;
    }
    append_digits(out, year, 4);
    out.push_back('-');
    append_digits(out, month, 2);
    out.push_back('-');
    append_digits(out, day, 2);
    out.push_back('T');
    append_digits(out, in_day / 3600000, 2);
    out.push_back(':');
    append_digits(out, in_day / 60000 % 60, 2);
    out.push_back(':');
    append_digits(out, in_day / 1000 % 60, 2);
    out.push_back('.');
    append_digits(out, in_day % 1000, 3);
    out.push_back('Z');
    return true;
}

namespace {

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

}  // namespace

namespace {

// How a text's field is enclosed: not at all (TSV, CSV without quotes), in
// CSV's quotes (a quote doubled), or as a JSON string (the escaped text's
// backslashes and quotes preceded by JSON's backslash).
enum class Enclosure { none, csv, json };

// The escaped text (see append_escaped) in one pass over the text's real
// length, with what the enclosure needs done on the way.
template <Enclosure kEnclosure>
void escape_into(std::string &out, const char *text, std::size_t length)
{
    static const char kHex[] = "0123456789abcdef";
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    out.reserve(out.size() + length + 2);
    std::size_t i = 0;
    while (i < length) {
        // The common case first: a run of printable ASCII that needs
        // nothing goes out in one piece.
        std::size_t run = i;
        while (run < length && bytes[run] >= 0x20 && bytes[run] < 0x7F && bytes[run] != '\\' &&
               (kEnclosure == Enclosure::none || bytes[run] != '"'))
            ++run;
        out.append(text + i, run - i);
        i = run;
        if (i == length) break;
        if (bytes[i] == '"') {
            out += kEnclosure == Enclosure::csv ? "\"\"" : "\\\"";
            ++i;
        } else if (bytes[i] == '\\') {
            out += kEnclosure == Enclosure::json ? "\\\\\\\\" : "\\\\";
            ++i;
        } else if (const std::size_t size = printable_utf8(bytes, i, length)) {
            out.append(text + i, size);
            i += size;
        } else {
            if (kEnclosure == Enclosure::json) out.push_back('\\');
            const char escape[4] = {'\\', 'x', kHex[bytes[i] >> 4], kHex[bytes[i] & 15]};
            out.append(escape, 4);
            ++i;
        }
    }
}

}  // namespace

void append_escaped(std::string &out, const char *text, std::size_t length)
{
    escape_into<Enclosure::none>(out, text, length);
}

void append_text(std::string &out, Format format, const char *text, std::size_t length)
{
    switch (format) {
        case Format::csv: {
            // Escaping brings no comma and no quote: the text itself says
            // whether the field needs quotes.  An empty text is quoted so
            // that it differs from a missing value.
            const bool quote = length == 0 || std::memchr(text, ',', length) != nullptr ||
                               std::memchr(text, '"', length) != nullptr;
            if (!quote) {
                escape_into<Enclosure::none>(out, text, length);
                return;
            }
            out.push_back('"');
            escape_into<Enclosure::csv>(out, text, length);
            out.push_back('"');
            return;
        }
        case Format::tsv:
        case Format::netcdf:  // not a text format; as TSV
            escape_into<Enclosure::none>(out, text, length);
            return;
        case Format::jsonl:
            out.push_back('"');
            escape_into<Enclosure::json>(out, text, length);
            out.push_back('"');
            return;
    }
}

RowWriter::RowWriter(Format format, TimeColumns time, std::string time_item, std::vector<ItemSpec> items)
    : format_(format), time_(time), time_item_(std::move(time_item)), items_(std::move(items))
{
    for (const ItemSpec &item : items_) time_listed_ = time_listed_ || item.name == time_item_;
}

void RowWriter::separator(std::string &out, bool *first) const
{
    if (!*first) out.push_back(format_ == Format::csv ? ',' : format_ == Format::tsv ? '\t' : ',');
    *first = false;
}

void RowWriter::json_key(std::string &out, const std::string &name, bool *first) const
{
    separator(out, first);
    append_text(out, Format::jsonl, name.data(), name.size());
    out.push_back(':');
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

void RowWriter::json_status(std::string &out, int status) const
{
    out += "{\"code\":";
    append_int(out, status);
    out += ",\"name\":";
    const std::string *name = status_name(status);
    if (name != nullptr && !name->empty())
        append_text(out, Format::jsonl, name->data(), name->size());
    else
        out += "null";
    out.push_back('}');
}

void RowWriter::header(std::string &out) const
{
    if (format_ == Format::jsonl) return;  // every object names its members
    bool first = true;
    auto column = [&](const std::string &name) {
        separator(out, &first);
        append_text(out, format_, name.data(), name.size());
    };
    if (time_ != TimeColumns::iso) column(kTimeUr8Column);
    if (time_ != TimeColumns::ur8) column(kTimeIsoColumn);
    for (const ItemSpec &item : items_) column(item.name);
    out.push_back('\n');
}

void RowWriter::values(std::string &out, const TM_Column &column, int r) const
{
    const std::size_t at = static_cast<std::size_t>(r) * static_cast<std::size_t>(column.width);
    // Never beyond the row, whatever count came with it.
    const int count = std::clamp(column.counts[r], 0, column.width);
    if (column.type == TM_ITEM_CHAR) {
        // A delivered text's count includes its terminator.
        const std::size_t length = count > 0 ? static_cast<std::size_t>(count - 1) : 0;
        append_text(out, format_, static_cast<const char *>(column.values) + at, length);
        return;
    }
    const bool array = format_ == Format::jsonl && count != 1;
    if (array) out.push_back('[');
    for (int k = 0; k < count; ++k) {
        if (k > 0) out.push_back(format_ == Format::jsonl ? ',' : ' ');
        switch (column.type) {
            case TM_ITEM_I4:
                append_int(out, static_cast<const int *>(column.values)[at + k]);
                break;
            case TM_ITEM_R4:
                append_json_or_plain(out, format_, static_cast<const float *>(column.values)[at + k]);
                break;
            default:
                append_json_or_plain(out, format_, static_cast<const double *>(column.values)[at + k]);
        }
    }
    if (array) out.push_back(']');
}

void RowWriter::row(std::string &out, const TM_Column &time, const TM_Column *items, int r) const
{
    const bool json = format_ == Format::jsonl;
    bool first = true;
    if (json) out.push_back('{');

    // The event time: the first value of the time item.
    const bool have_time = time.statuses[r] == 0 && time.counts[r] >= 1;
    const double ur8 =
        have_time ? static_cast<const double *>(time.values)[static_cast<std::size_t>(r) * time.width] : 0.0;
    if (time_ != TimeColumns::iso) {
        json ? json_key(out, kTimeUr8Column, &first) : separator(out, &first);
        if (have_time)
            append_json_or_plain(out, format_, ur8);
        else if (json)
            out += "null";
    }
    if (time_ != TimeColumns::ur8) {
        json ? json_key(out, kTimeIsoColumn, &first) : separator(out, &first);
        const std::size_t mark = out.size();
        if (json) out.push_back('"');
        if (have_time && append_iso_time(out, ur8)) {
            if (json) out.push_back('"');
        } else {
            out.resize(mark);
            if (json) out += "null";
        }
    }

    for (std::size_t c = 0; c < items_.size(); ++c) {
        json ? json_key(out, items_[c].name, &first) : separator(out, &first);
        if (items[c].statuses[r] == 0)
            values(out, items[c], static_cast<int>(r));
        else if (json)
            out += "null";
    }

    if (json) {
        // Every failed item, the time item included, under its name.
        bool failed = time.statuses[r] != 0;
        for (std::size_t c = 0; c < items_.size() && !failed; ++c) failed = items[c].statuses[r] != 0;
        if (failed) {
            out += ",\"errors\":{";
            bool first_error = true;
            if (time.statuses[r] != 0 && !time_listed_) {
                json_key(out, time_item_, &first_error);
                json_status(out, time.statuses[r]);
            }
            for (std::size_t c = 0; c < items_.size(); ++c) {
                if (items[c].statuses[r] == 0) continue;
                json_key(out, items_[c].name, &first_error);
                json_status(out, items[c].statuses[r]);
            }
            out.push_back('}');
        }
        out.push_back('}');
    }
    out.push_back('\n');
}

}  // namespace tmdump
