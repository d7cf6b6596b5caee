#include "options.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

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

namespace {

// What the options have set so far, beyond Options itself.
struct ParseState {
    Options *options;
    bool have_from = false;
    bool have_to = false;
    bool have_poll = false;
};

// One option's handler: `name` is the spelling given, `values` its words
// (none for a flag).  Action::run to go on; any other action ends the
// parse (usage_error with *reason).
using OptionParser = Action (*)(const std::string &name, const std::vector<std::string> &values,
                                ParseState *state, std::string *reason);

struct OptionSpec {
    const char *name;
    const char *alias;  // another spelling, or nullptr
    int words;          // values taken: 0 (a flag), 1, or the four of --domain
    OptionParser parse;
};

Action usage_error(std::string *reason, std::string text)
{
    *reason = std::move(text);
    return Action::usage_error;
}

// A non-empty text: `what` names what the option needs.
Action text_value(const std::string &name, const std::string &value, const char *what, std::string *target,
                  std::string *reason)
{
    if (value.empty()) return usage_error(reason, name + " needs " + what);
    *target = value;
    return Action::run;
}

Action parse_range_end(const std::string &name, const std::vector<std::string> &values, ParseState *state,
                       std::string *reason)
{
    double t = 0.0;
    if (!parse_time(values[0], &t))
        return usage_error(reason, "cannot read the time '" + values[0] + "' of " + name +
                                       " (a UR8 number, 2006-12-16T06:00:00Z, 2006-350T06:00:00Z or "
                                       "2006-12-16 06:00:00)");
    const bool from = name == "--from";
    (from ? state->options->from : state->options->to) = t;
    (from ? state->have_from : state->have_to) = true;
    return Action::run;
}

// A word of a fixed set, turned into its enumerator.
template <typename T, std::size_t N>
Action choice(const std::string &value, const std::pair<const char *, T> (&words)[N], T *target,
              std::string *reason, const std::string &refusal)
{
    for (const auto &word : words) {
        if (value == word.first) {
            *target = word.second;
            return Action::run;
        }
    }
    return usage_error(reason, refusal);
}

const OptionSpec kOptionTable[] = {
    {"--help", "-h", 0,
     [](const std::string &, const std::vector<std::string> &, ParseState *, std::string *) {
         return Action::help;
     }},
    {"--version", nullptr, 0,
     [](const std::string &, const std::vector<std::string> &, ParseState *, std::string *) {
         return Action::version;
     }},
    {"--progress", nullptr, 0,
     [](const std::string &, const std::vector<std::string> &, ParseState *state, std::string *) {
         state->options->progress = 1;
         return Action::run;
     }},
    {"--no-progress", nullptr, 0,
     [](const std::string &, const std::vector<std::string> &, ParseState *state, std::string *) {
         state->options->progress = 0;
         return Action::run;
     }},
    {"--stream", nullptr, 1,
     [](const std::string &name, const std::vector<std::string> &values, ParseState *state,
        std::string *reason) {
         return text_value(name, values[0], "a stream name", &state->options->stream, reason);
     }},
    {"--from", nullptr, 1, parse_range_end},
    {"--to", nullptr, 1, parse_range_end},
    {"--domain", nullptr, 4,
     [](const std::string &, const std::vector<std::string> &values, ParseState *state, std::string *) {
         state->options->domain = values;
         return Action::run;
     }},
    {"--format", nullptr, 1,
     [](const std::string &, const std::vector<std::string> &values, ParseState *state, std::string *reason) {
         static const std::pair<const char *, Format> kFormats[] = {{"csv", Format::csv},
                                                                    {"tsv", Format::tsv},
                                                                    {"jsonl", Format::jsonl},
                                                                    {"netcdf", Format::netcdf}};
         return choice(values[0], kFormats, &state->options->format, reason,
                       "unknown format '" + values[0] + "': csv, tsv, jsonl or netcdf");
     }},
    {"--time", nullptr, 1,
     [](const std::string &, const std::vector<std::string> &values, ParseState *state, std::string *reason) {
         static const std::pair<const char *, TimeColumns> kTimes[] = {
             {"ur8", TimeColumns::ur8}, {"iso", TimeColumns::iso}, {"both", TimeColumns::both}};
         return choice(values[0], kTimes, &state->options->time, reason,
                       "unknown --time '" + values[0] + "': ur8, iso or both");
     }},
    {"--time-item", nullptr, 1,
     [](const std::string &name, const std::vector<std::string> &values, ParseState *state,
        std::string *reason) {
         return text_value(name, values[0], "an item name", &state->options->time_item, reason);
     }},
    {"--output", "-o", 1,
     [](const std::string &name, const std::vector<std::string> &values, ParseState *state,
        std::string *reason) {
         return text_value(name, values[0], "a file name", &state->options->output, reason);
     }},
    {"--limit", nullptr, 1,
     [](const std::string &, const std::vector<std::string> &values, ParseState *state, std::string *reason) {
         if (!parse_long(values[0], 0, (1LL << 62), &state->options->limit))
             return usage_error(reason,
                                "--limit needs a count of events, 0 or more, not '" + values[0] + "'");
         return Action::run;
     }},
    {"--window", nullptr, 1,
     [](const std::string &, const std::vector<std::string> &values, ParseState *state, std::string *reason) {
         long long number = 0;
         if (!parse_long(values[0], 1, 1 << 20, &number))
             return usage_error(
                 reason, "--window needs a count of events from 1 to 1048576, not '" + values[0] + "'");
         state->options->window = static_cast<int>(number);
         return Action::run;
     }},
    {"--follow", nullptr, 0,
     [](const std::string &, const std::vector<std::string> &, ParseState *state, std::string *) {
         state->options->follow = true;
         return Action::run;
     }},
    {"--retries", nullptr, 1,
     [](const std::string &, const std::vector<std::string> &values, ParseState *state, std::string *reason) {
         long long number = 0;
         if (!parse_long(values[0], 0, 1000000, &number))
             return usage_error(reason, "--retries needs a count of reconnections from 0 to 1000000, not '" +
                                            values[0] + "'");
         state->options->retries = static_cast<int>(number);
         return Action::run;
     }},
    {"--poll", nullptr, 1,
     [](const std::string &, const std::vector<std::string> &values, ParseState *state, std::string *reason) {
         long long number = 0;
         if (!parse_long(values[0], 1, 86400000, &number))
             return usage_error(reason,
                                "--poll needs milliseconds from 1 to 86400000, not '" + values[0] + "'");
         state->options->poll_ms = static_cast<int>(number);
         state->have_poll = true;
         return Action::run;
     }},
    {"--timeout", nullptr, 1,
     [](const std::string &, const std::vector<std::string> &values, ParseState *state, std::string *reason) {
         long long number = 0;
         if (!parse_long(values[0], 0, 86400000, &number))
             return usage_error(reason,
                                "--timeout needs milliseconds from 0 to 86400000, not '" + values[0] + "'");
         state->options->timeout_ms = static_cast<int>(number);
         return Action::run;
     }},
};

const OptionSpec *find_option(const std::string &name)
{
    for (const OptionSpec &spec : kOptionTable)
        if (name == spec.name || (spec.alias != nullptr && name == spec.alias)) return &spec;
    return nullptr;
}

Action add_item(const std::string &text, Options *options, std::string *reason)
{
    ItemSpec item;
    if (!parse_item(text, &item, reason)) return Action::usage_error;
    for (const ItemSpec &other : options->items)
        if (other.name == item.name) return usage_error(reason, "item " + item.name + " given twice");
    options->items.push_back(item);
    return Action::run;
}

// What the options say together.
Action check_whole(const ParseState &state, std::string *reason)
{
    Options *options = state.options;
    if (state.have_from != state.have_to)
        return usage_error(reason, state.have_from ? "--from needs --to" : "--to needs --from");
    options->range = state.have_from;
    if (options->range && !options->stream.empty())
        return usage_error(reason, "give either --stream or --from and --to, not both");
    if (!options->range && options->stream.empty())
        return usage_error(reason, "no stream: give --stream NAME or --from TIME --to TIME");
    if (options->items.empty()) return usage_error(reason, "no items: name at least one ITEM[:TYPE]");
    if (state.have_poll && !options->follow) return usage_error(reason, "--poll needs --follow");
    if (options->format == Format::netcdf && (options->output.empty() || options->output == "-"))
        return usage_error(reason, "--format netcdf needs a file: -o FILE.nc");
    return Action::run;
}

}  // namespace

Action parse_options(int argc, const char *const *argv, Options *options, std::string *reason)
{
    ParseState state{options};
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
            if (add_item(arg, options, reason) != Action::run) return Action::usage_error;
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }

        // --name VALUE, or --name=VALUE for an option of one value.
        std::string name = arg;
        std::vector<std::string> values;
        bool inline_value = false;
        const std::size_t equals = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            name = arg.substr(0, equals);
            values.push_back(arg.substr(equals + 1));
            inline_value = true;
        }
        const OptionSpec *spec = find_option(name);
        if (spec == nullptr || (inline_value && spec->words == 0))
            return usage_error(reason, "unknown option " + name);
        if (inline_value && spec->words != 1)
            return usage_error(reason,
                               name + " takes four words: --domain MISSION SPACECRAFT INSTRUMENT EVENT");
        if (!inline_value) {
            if (i + spec->words >= argc)
                return usage_error(reason,
                                   spec->words == 1
                                       ? name + " needs a value"
                                       : name + " needs four words: MISSION SPACECRAFT INSTRUMENT EVENT");
            for (int k = 0; k < spec->words; ++k) values.push_back(argv[++i]);
        }
        const Action action = spec->parse(name, values, &state, reason);
        if (action != Action::run) return action;
    }
    return check_whole(state, reason);
}

const char *usage_text()
{
    return "usage: tmdump [options] ITEM[:TYPE[:WIDTH]]...\n"
           "Writes the chosen items of every event of a stream or a time range.\n"
           "  --stream NAME            a stream by name, or\n"
           "  --from TIME --to TIME    a time range (UR8 number, 2006-12-16T06:00:00.5Z,\n"
           "                           2006-350T06:00:00Z, or 2006-12-16 06:00:00)\n"
           "  --domain M S I E         the domain (default: veldan veldan_a tirsal packet)\n"
           "  --format csv|tsv|jsonl|netcdf  output format (default csv; netcdf needs -o)\n"
           "  --time ur8|iso|both      event time columns (default both)\n"
           "  --time-item NAME         R8 item holding the event time (default CCSDS_SCET_UR8)\n"
           "  -o FILE                  write to FILE (default, or -: standard output)\n"
           "  --limit N                stop after N events\n"
           "  --window N               events in flight (default: the library's)\n"
           "  --timeout MS             reply time limit in milliseconds (0: none)\n"
           "  --retries N              reconnections after a broken link, in a row without\n"
           "                           a new event (default 5; 0: none)\n"
           "  --follow                 at the end of the data, wait for more and write it\n"
           "                           as it arrives, until --limit or SIGINT/SIGTERM\n"
           "  --poll MS                with --follow: the wait between looks (default 1000)\n"
           "  --progress, --no-progress  progress on standard error (default: when a terminal)\n"
           "  --version, --help\n"
           "TYPE: i4, r4, r8 (default) or text.  WIDTH: values kept per event (default 64),\n"
           "for text bytes (default 1023); an event with more fails that item.\n"
           "Exit status: 0 at the end of the data, the limit or (--follow) a signal, 1 on a\n"
           "failure, 2 on a usage error.\n";
}

}  // namespace tmdump
