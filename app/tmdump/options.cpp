#include "options.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "tmclient.h"

namespace tmdump {

namespace {

bool parse_long(const std::string &text, long long low, long long high, long long *value)
{
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-')) return false;
    errno = 0;
    char *end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high) return false;
    *value = v;
    return true;
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
long long days_from_civil(long long year, int month, int day)
{
    year -= month <= 2;
    const long long era = (year >= 0 ? year : year - 399) / 400;
    const long long yoe = year - era * 400;                                               // [0, 399]
    const long long doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;  // [0, 365]
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;                          // [0, 146096]
    return era * 146097 + doe - 719468;
}

bool leap(long long year)
{
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// Reads exactly `digits` decimal digits at *at.
bool digits(const char *&at, int count, long long *value)
{
    long long v = 0;
    for (int i = 0; i < count; ++i, ++at) {
        if (!std::isdigit(static_cast<unsigned char>(*at))) return false;
        v = v * 10 + (*at - '0');
    }
    *value = v;
    return true;
}

// YYYY-MM-DD or YYYY-DDD, then optionally Thh[:mm[:ss[.fraction]]], then
// optionally Z.
bool parse_iso(const std::string &text, double *ur8)
{
    const char *at = text.c_str();
    long long year = 0, a = 0, b = 0;
    if (!digits(at, 4, &year) || *at++ != '-') return false;
    long long days = 0;
    const char *field = at;
    while (std::isdigit(static_cast<unsigned char>(*at))) ++at;
    const long long field_length = at - field;
    at = field;
    if (field_length == 3) {  // day of year
        if (!digits(at, 3, &a) || a < 1 || a > (leap(year) ? 366 : 365)) return false;
        days = days_from_civil(year, 1, 1) + a - 1;
    } else if (field_length == 2) {
        static const int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        if (!digits(at, 2, &a) || *at++ != '-' || !digits(at, 2, &b) || a < 1 || a > 12) return false;
        const int month_days = kMonthDays[a - 1] + (a == 2 && leap(year) ? 1 : 0);
        if (b < 1 || b > month_days) return false;
        days = days_from_civil(year, static_cast<int>(a), static_cast<int>(b));
    } else {
        return false;
    }

    long long hour = 0, minute = 0, second = 0;
    double fraction = 0.0;
    if (*at == 'T') {
        ++at;
        if (!digits(at, 2, &hour) || hour > 23) return false;
        if (*at == ':') {
            ++at;
            if (!digits(at, 2, &minute) || minute > 59) return false;
            if (*at == ':') {
                ++at;
                if (!digits(at, 2, &second) || second > 59) return false;
                if (*at == '.' || *at == ',') {
                    const char *start = ++at;
                    double scale = 0.1;
                    for (; std::isdigit(static_cast<unsigned char>(*at)); ++at, scale /= 10)
                        fraction += (*at - '0') * scale;
                    if (at == start) return false;
                }
            }
        }
    }
    if (*at == 'Z') ++at;
    if (*at != '\0') return false;

    constexpr long long kUr8EpochDays = 4383;  // 1982-01-01 after 1970-01-01
    const long long seconds = (days - kUr8EpochDays) * 86400 + hour * 3600 + minute * 60 + second;
    *ur8 = (static_cast<double>(seconds) + fraction) / 86400.0;
    return true;
}

bool parse_number(const std::string &text, double *ur8)
{
    if (text.empty()) return false;
    const unsigned char c = static_cast<unsigned char>(text[0]);
    if (!(std::isdigit(c) || c == '-' || c == '+' || c == '.')) return false;
    char *end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
    // Hexadecimal and the like read as numbers but are no times.
    for (const char ch : text)
        if (!(std::isdigit(static_cast<unsigned char>(ch)) || std::strchr("+-.eE", ch))) return false;
    *ur8 = v;
    return true;
}

const char *type_name_error = "TYPE must be i4, r4, r8 or text";

}  // namespace

bool parse_time(const std::string &text, double *ur8)
{
    if (parse_number(text, ur8) || parse_iso(text, ur8)) return true;
    // The library's text forms; a failed attempt leaves its error on
    // record, which must not be mistaken for a later failure's.
    double value = 0.0;
    if (TM_UR8_from_String_Comparison(&value, text.c_str()) == 0 ||
        TM_UR8_from_String_Absolute(&value, text.c_str()) == 0) {
        *ur8 = value;
        tmerrno = 0;
        return true;
    }
    tmerrno = 0;
    return false;
}

bool parse_item(const std::string &text, ItemSpec *item, std::string *reason)
{
    const std::size_t colon = text.find(':');
    item->name = text.substr(0, colon);
    if (item->name.empty()) {
        *reason = "empty item name in '" + text + "'";
        return false;
    }
    std::string type = colon == std::string::npos ? "r8" : text.substr(colon + 1);
    std::string width;
    const std::size_t second = type.find(':');
    if (second != std::string::npos) {
        width = type.substr(second + 1);
        type.resize(second);
    }
    for (char &c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (type == "i4") {
        item->type = TM_ITEM_I4;
    } else if (type == "r4") {
        item->type = TM_ITEM_R4;
    } else if (type == "r8") {
        item->type = TM_ITEM_R8;
    } else if (type == "text") {
        item->type = TM_ITEM_CHAR;
    } else {
        *reason = "unknown type '" + type + "' in '" + text + "': " + type_name_error;
        return false;
    }
    long long w = item->type == TM_ITEM_CHAR ? kDefaultTextBytes : kDefaultValues;
    if (second != std::string::npos && !parse_long(width, 1, kMaxWidth, &w)) {
        *reason =
            "bad width '" + width + "' in '" + text + "': a count from 1 to " + std::to_string(kMaxWidth);
        return false;
    }
    // Room for the terminator of a text.
    item->width = static_cast<int>(item->type == TM_ITEM_CHAR && second != std::string::npos ? w + 1 : w);
    return true;
}

Action parse_options(int argc, const char *const *argv, Options *options, std::string *reason)
{
    bool have_from = false, have_to = false;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
            ItemSpec item;
            if (!parse_item(arg, &item, reason)) return Action::usage_error;
            for (const ItemSpec &other : options->items) {
                if (other.name == item.name) {
                    *reason = "item " + item.name + " given twice";
                    return Action::usage_error;
                }
            }
            options->items.push_back(item);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") return Action::help;
        if (arg == "--version") return Action::version;
        if (arg == "--progress" || arg == "--no-progress") {
            options->progress = arg == "--progress";
            continue;
        }

        // Options with values: --name VALUE or --name=VALUE.
        std::string name = arg, value;
        bool inline_value = false;
        const std::size_t equals = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            name = arg.substr(0, equals);
            value = arg.substr(equals + 1);
            inline_value = true;
        }
        static const char *const kWithValue[] = {"--stream", "--from",  "--to",        "--domain",
                                                 "--format", "--time",  "--time-item", "-o",
                                                 "--output", "--limit", "--window",    "--timeout"};
        bool known = false;
        for (const char *option : kWithValue) known = known || name == option;
        if (!known) {
            *reason = "unknown option " + name;
            return Action::usage_error;
        }
        const int needed = name == "--domain" ? 4 : 1;
        std::vector<std::string> values;
        if (inline_value) {
            if (needed != 1) {
                *reason = name + " takes four words: --domain MISSION SPACECRAFT INSTRUMENT EVENT";
                return Action::usage_error;
            }
            values.push_back(value);
        } else {
            if (i + needed >= argc) {
                *reason = needed == 1 ? name + " needs a value"
                                      : name + " needs four words: MISSION SPACECRAFT INSTRUMENT EVENT";
                return Action::usage_error;
            }
            for (int k = 0; k < needed; ++k) values.push_back(argv[++i]);
        }
        value = values[0];

        long long number = 0;
        if (name == "--stream") {
            if (value.empty()) {
                *reason = "--stream needs a stream name";
                return Action::usage_error;
            }
            options->stream = value;
        } else if (name == "--from" || name == "--to") {
            double t = 0.0;
            if (!parse_time(value, &t)) {
                *reason = "cannot read the time '" + value + "' of " + name +
                          " (a UR8 number, 2006-12-16T06:00:00Z, 2006-350T06:00:00Z or 2006-12-16 06:00:00)";
                return Action::usage_error;
            }
            (name == "--from" ? options->from : options->to) = t;
            (name == "--from" ? have_from : have_to) = true;
        } else if (name == "--domain") {
            options->domain = values;
        } else if (name == "--format") {
            if (value == "csv") {
                options->format = Format::csv;
            } else if (value == "tsv") {
                options->format = Format::tsv;
            } else if (value == "jsonl") {
                options->format = Format::jsonl;
            } else {
                *reason = "unknown format '" + value + "': csv, tsv or jsonl";
                return Action::usage_error;
            }
        } else if (name == "--time") {
            if (value == "ur8") {
                options->time = TimeColumns::ur8;
            } else if (value == "iso") {
                options->time = TimeColumns::iso;
            } else if (value == "both") {
                options->time = TimeColumns::both;
            } else {
                *reason = "unknown --time '" + value + "': ur8, iso or both";
                return Action::usage_error;
            }
        } else if (name == "--time-item") {
            if (value.empty()) {
                *reason = "--time-item needs an item name";
                return Action::usage_error;
            }
            options->time_item = value;
        } else if (name == "-o" || name == "--output") {
            if (value.empty()) {
                *reason = name + " needs a file name";
                return Action::usage_error;
            }
            options->output = value;
        } else if (name == "--limit") {
            if (!parse_long(value, 0, (1LL << 62), &number)) {
                *reason = "--limit needs a count of events, 0 or more, not '" + value + "'";
                return Action::usage_error;
            }
            options->limit = number;
        } else if (name == "--window") {
            if (!parse_long(value, 1, 1 << 20, &number)) {
                *reason = "--window needs a count of events from 1 to 1048576, not '" + value + "'";
                return Action::usage_error;
            }
            options->window = static_cast<int>(number);
        } else {  // --timeout
            if (!parse_long(value, 0, 86400000, &number)) {
                *reason = "--timeout needs milliseconds from 0 to 86400000, not '" + value + "'";
                return Action::usage_error;
            }
            options->timeout_ms = static_cast<int>(number);
        }
    }

    if (have_from != have_to) {
        *reason = have_from ? "--from needs --to" : "--to needs --from";
        return Action::usage_error;
    }
    options->range = have_from;
    if (options->range && !options->stream.empty()) {
        *reason = "give either --stream or --from and --to, not both";
        return Action::usage_error;
    }
    if (!options->range && options->stream.empty()) {
        *reason = "no stream: give --stream NAME or --from TIME --to TIME";
        return Action::usage_error;
    }
    if (options->items.empty()) {
        *reason = "no items: name at least one ITEM[:TYPE]";
        return Action::usage_error;
    }
    return Action::run;
}

const char *usage_text()
{
    return "usage: tmdump [options] ITEM[:TYPE[:WIDTH]]...\n"
           "Writes the chosen items of every event of a stream or a time range.\n"
           "  --stream NAME            a stream by name, or\n"
           "  --from TIME --to TIME    a time range (UR8 number, 2006-12-16T06:00:00.5Z,\n"
           "                           2006-350T06:00:00Z, or 2006-12-16 06:00:00)\n"
           "  --domain M S I E         the domain (default: veldan veldan_a tirsal packet)\n"
           "  --format csv|tsv|jsonl   output format (default csv)\n"
           "  --time ur8|iso|both      event time columns (default both)\n"
           "  --time-item NAME         R8 item holding the event time (default CCSDS_SCET_UR8)\n"
           "  -o FILE                  write to FILE (default standard output)\n"
           "  --limit N                stop after N events\n"
           "  --window N               events in flight (default: the library's)\n"
           "  --timeout MS             reply time limit in milliseconds (0: none)\n"
           "  --progress, --no-progress  progress on standard error (default: when a terminal)\n"
           "  --version, --help\n"
           "TYPE: i4, r4, r8 (default) or text.  WIDTH: values kept per event (default 64),\n"
           "for text bytes (default 1023); an event with more fails that item.\n"
           "Exit status: 0 at the end of the data or the limit, 1 on a failure, 2 on a usage error.\n";
}

}  // namespace tmdump
