/*
 * Turns tmdump's command line into an Options, or gives one line saying why it cannot.
 * parse_options walks the words: a plain word goes through add_item and parse_item onto the list
 * of items; an option is looked up in kOptionTable, given as many values as its entry asks for,
 * and handed to that entry's function. Those functions write through a shared ParseState, which
 * also notes that certain options were given. Rules that join several options wait for check_whole
 * after the last word, so they hold whatever the order. The first result other than Action::run
 * ends the parse.
 */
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

// Reads a whole decimal number from low to high, both included. *value is written only on success,
// so a caller may pass the address of a default, as parse_item does with its width.
bool parse_long(const std::string &text, long long low, long long high, long long *value)
{
    // strtoll alone would skip leading blanks and take a plus sign, so " 5" and "+5" are turned
    // away here. isdigit is undefined for a negative char, hence the cast.
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-')) return false;
    // strtoll sets errno on overflow but does not clear it on success, so an older error would
    // look like a failure of this number.
    errno = 0;
    char *end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // Overflow, left-over text and a value out of range are refused alike. "10x" stops at the x; a
    // lone "-" converts nothing, so end stays on the "-" and fails the same test.
    if (errno != 0 || *end != '\0' || v < low || v > high) return false;
    *value = v;
    return true;
}

const char *type_name_error = "TYPE must be i4, r4, r8 or text";

}  // namespace

// *ur8 keeps its value when the text cannot be read, because the library writes into a local
// first.
bool parse_time(const std::string &text, double *ur8)
{
    double value = 0.0;
    const bool read = TM_UR8_from_Text(&value, text.c_str()) == 0;
    tmerrno = 0;  // a refusal is the usage error's, not a later failure's
    if (read) *ur8 = value;
    return read;
}

// Splits ITEM[:TYPE[:WIDTH]] at the first two colons, so a name cannot hold a colon: "T1:I4:10"
// gives the name T1, type i4 and width 10. On a refusal *reason is set and *item may be half
// filled, so the caller must drop it.
bool parse_item(const std::string &text, ItemSpec *item, std::string *reason)
{
    const std::size_t colon = text.find(':');
    // Without a colon, find returns npos and substr takes the whole text as the name.
    item->name = text.substr(0, colon);
    if (item->name.empty()) {
        *reason = "empty item name in '" + text + "'";
        return false;
    }
    // A bare item gets r8 below just as ITEM:r8 does, and only this flag tells the two apart.
    // "T1:" counts as typed and is then refused for its empty type.
    item->typed = colon != std::string::npos;
    std::string type = item->typed ? text.substr(colon + 1) : "r8";
    std::string width;
    const std::size_t second = type.find(':');
    if (second != std::string::npos) {
        // Copied out before the type is cut short. Whatever follows the second colon lands here,
        // so "r8:5:6" gives the width "5:6", which parse_long refuses.
        width = type.substr(second + 1);
        type.resize(second);
    }
    // Types are taken in any letter case; the message for an unknown type therefore shows it in
    // lower case.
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
    // Holds the default for the type unless a second colon is there; "T1:r8:" has one and is
    // refused for its empty width. A text width from the user is stored one larger, so
    // "T1:text:80" becomes 81, while the default is stored unchanged.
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
    // Borrowed from the caller of parse_options, not owned.
    Options *options;
    // The flags tell an option that was given from one left out, which the value alone may not
    // show: --poll 1000 asks for the same wait as the default.
    bool have_from = false;
    bool have_to = false;
    bool have_poll = false;
    bool have_overwrite = false;
};

// One option's handler: `name` is the spelling given, `values` its words
// (none for a flag).  Action::run to go on; any other action ends the
// parse (usage_error with *reason).
using OptionParser = Action (*)(const std::string &name, const std::vector<std::string> &values,
                                ParseState *state, std::string *reason);

// One row of kOptionTable. The rows are filled by position, so a change in the order of these
// fields must be made in each row too.
struct OptionSpec {
    const char *name;
    const char *alias;  // another spelling, or nullptr
    // parse_options passes exactly this many values, and the handlers read values[0] without
    // looking at the size, so a 0 here for a handler that needs a value would read past an empty
    // vector.
    int words;          // values taken: 0 (a flag), 1, or the four of --domain
    OptionParser parse;
};

// Handing back the action lets a caller set the reason and leave in one return statement.
Action usage_error(std::string *reason, std::string text)
{
    *reason = std::move(text);
    return Action::usage_error;
}

// A non-empty text: `what` names what the option needs.
Action text_value(const std::string &name, const std::string &value, const char *what, std::string *target,
                  std::string *reason)
{
    // Refuses --stream= and --stream "" alike. check_whole relies on this: it takes an empty
    // stream or output as one that was not given.
    if (value.empty()) return usage_error(reason, name + " needs " + what);
    *target = value;
    return Action::run;
}

// Serves both ends of the range. Whether they are in order is left to check_whole, since either
// may come first on the command line.
Action parse_range_end(const std::string &name, const std::vector<std::string> &values, ParseState *state,
                       std::string *reason)
{
    double t = 0.0;
    if (!parse_time(values[0], &t))
        return usage_error(reason, "cannot read the time '" + values[0] + "' of " + name +
                                       " (a UR8 number, 2006-12-16T06:00:00Z, \"2006-12-16 06:00:00\", "
                                       "2006-12-16T08:00+02:00 or 2006-350)");
    // The name arrives without any "=VALUE", which parse_options has cut off, so this also holds
    // for --from=TIME.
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
    // The match is exact and case counts: "CSV" is refused here, although parse_item takes "I4".
    for (const auto &word : words) {
        if (value == word.first) {
            *target = word.second;
            return Action::run;
        }
    }
    return usage_error(reason, refusal);
}

// A new option needs its row here and its line in usage_text; nothing ties the two together. The
// handlers capture nothing, since only such lambdas convert to a plain function pointer, so what
// they change must be reached through ParseState. An option given again is no error: the later
// value replaces the earlier.
const OptionSpec kOptionTable[] = {
    {"--help", "-h", 0,
     [](const std::string &, const std::vector<std::string> &, ParseState *, std::string *) {
         // Ends the parse at once: later words are not read and check_whole does not run, so
         // --help needs no stream or items. A bad word before it still gives the usage error.
         return Action::help;
     }},
    {"--version", nullptr, 0,
     [](const std::string &, const std::vector<std::string> &, ParseState *, std::string *) {
         return Action::version;
     }},
    {"--progress", nullptr, 0,
     [](const std::string &, const std::vector<std::string> &, ParseState *state, std::string *) {
         // --progress and --no-progress set the same field, so the later one on the command line
         // wins.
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
         // Kept in the order given: mission, spacecraft, instrument, event. There are four,
         // because the table asks for four words and parse_options refuses the --domain=VALUE
         // form.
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
         // parse_long fills the field itself, and a refused count leaves it as it was. The options
         // stored as int go through a local long long instead.
         if (!parse_long(values[0], 0, (1LL << 62), &state->options->limit))
             return usage_error(reason,
                                "--limit needs a count of events, 0 or more, not '" + values[0] + "'");
         return Action::run;
     }},
    {"--window", nullptr, 1,
     [](const std::string &, const std::vector<std::string> &values, ParseState *state, std::string *reason) {
         long long number = 0;
         // 1 << 20 is the 1048576 of the message, well inside an int, so the cast below loses
         // nothing. The two must be changed together.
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
         // The upper bound is one day: 24 * 60 * 60 * 1000 = 86400000. Zero is refused here, while
         // --timeout accepts it for no limit.
         if (!parse_long(values[0], 1, 86400000, &number))
             return usage_error(reason,
                                "--poll needs milliseconds from 1 to 86400000, not '" + values[0] + "'");
         state->options->poll_ms = static_cast<int>(number);
         // Lets check_whole refuse --poll without --follow, wherever the two stand.
         state->have_poll = true;
         return Action::run;
     }},
    {"--retry-for", nullptr, 1,
     [](const std::string &, const std::vector<std::string> &values, ParseState *state, std::string *reason) {
         long long number = 0;
         if (!parse_long(values[0], 0, 2000000, &number))
             return usage_error(reason,
                                "--retry-for needs seconds from 0 to 2000000, not '" + values[0] + "'");
         // Multiplied as long long, then narrowed: the largest value, 2000000 seconds, gives
         // 2000000000, just under the 2147483647 a 32-bit int holds. A bound above 2147483 seconds
         // would no longer fit.
         state->options->retry_for_ms = static_cast<int>(number * 1000);
         return Action::run;
     }},
    {"--overwrite", nullptr, 0,
     [](const std::string &, const std::vector<std::string> &, ParseState *state, std::string *) {
         state->options->overwrite = true;
         state->have_overwrite = true;
         return Action::run;
     }},
    {"--list-items", nullptr, 0,
     [](const std::string &, const std::vector<std::string> &, ParseState *state, std::string *) {
         state->options->list_items = true;
         return Action::run;
     }},
    {"--server", nullptr, 1,
     [](const std::string &name, const std::vector<std::string> &values, ParseState *state,
        std::string *reason) {
         // Counts bytes, not characters, for a name outside ASCII. An empty name is left to
         // text_value.
         if (values[0].size() > 255)
             return usage_error(reason, "--server needs a host name of at most 255 characters");
         return text_value(name, values[0], "a host name or address", &state->options->server, reason);
     }},
    {"--port", nullptr, 1,
     [](const std::string &, const std::vector<std::string> &values, ParseState *state, std::string *reason) {
         long long number = 0;
         if (!parse_long(values[0], 1, 65535, &number))
             return usage_error(reason, "--port needs a port from 1 to 65535, not '" + values[0] + "'");
         state->options->port = static_cast<int>(number);
         return Action::run;
     }},
    {"--threaded", nullptr, 0,
     [](const std::string &, const std::vector<std::string> &, ParseState *state, std::string *) {
         state->options->threaded = true;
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

// Matches whole names only, so --lim does not stand for --limit. The result points into the static
// table and stays valid for the whole run; nullptr means no such option.
const OptionSpec *find_option(const std::string &name)
{
    for (const OptionSpec &spec : kOptionTable)
        if (name == spec.name || (spec.alias != nullptr && name == spec.alias)) return &spec;
    return nullptr;
}

Action add_item(const std::string &text, Options *options, std::string *reason)
{
    ItemSpec item;
    // parse_item has already set *reason, so only the action is passed on.
    if (!parse_item(text, &item, reason)) return Action::usage_error;
    // Only names are compared, so "T1:i4 T1:r8" is refused as well, although the types differ.
    for (const ItemSpec &other : options->items)
        if (other.name == item.name) return usage_error(reason, "item " + item.name + " given twice");
    options->items.push_back(item);
    return Action::run;
}

// What the options say together.
Action check_whole(const ParseState &state, std::string *reason)
{
    Options *options = state.options;
    // Both ends or neither. Past this test the two flags are equal, so have_from alone can stand
    // for the whole range below.
    if (state.have_from != state.have_to)
        return usage_error(reason, state.have_from ? "--from needs --to" : "--to needs --from");
    options->range = state.have_from;
    if (options->range && !options->stream.empty())
        return usage_error(reason, "give either --stream or --from and --to, not both");
    if (!options->range && options->stream.empty())
        return usage_error(reason, "no stream: give --stream NAME or --from TIME --to TIME");
    // Equal times pass, so a range may be a single instant.
    if (options->range && options->from > options->to)
        return usage_error(reason, "--from is after --to: give the earlier time first");
    // Leaves before the checks on items, --poll, --overwrite and the NetCDF file, so none of them
    // can stop a listing. The rules on stream and range above still apply to it.
    if (options->list_items) return Action::run;  // no items needed
    if (options->items.empty()) return usage_error(reason, "no items: name at least one ITEM[:TYPE]");
    if (state.have_poll && !options->follow) return usage_error(reason, "--poll needs --follow");
    if (state.have_overwrite && !options->follow)
        return usage_error(reason,
                           "--overwrite needs --follow (an export replaces its file only when complete)");
    // An output left empty and "-" both mean standard output, and NetCDF is accepted only with a
    // named file.
    if (options->format == Format::netcdf && (options->output.empty() || options->output == "-"))
        return usage_error(reason, "--format netcdf needs a file: -o FILE.nc");
    return Action::run;
}

}  // namespace

// *options is not reset: apart from range, which check_whole sets, fields that no option touches
// keep the caller's values, and items are appended to those already there. After a usage error it
// may be partly filled.
Action parse_options(int argc, const char *const *argv, Options *options, std::string *reason)
{
    ParseState state{options};
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // After "--" even "-x" is an item. A lone "-" is one too, and so is an empty word, which
        // parse_item then refuses for its empty name.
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
        // Only words that begin with "--" are split, and at the first "=": --stream=a=b gives the
        // value a=b. "-o=FILE" is looked up whole and so is unknown.
        if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            name = arg.substr(0, equals);
            values.push_back(arg.substr(equals + 1));
            inline_value = true;
        }
        const OptionSpec *spec = find_option(name);
        // A flag takes no value, so --follow=1 is refused in the same way as a name not in the
        // table.
        if (spec == nullptr || (inline_value && spec->words == 0))
            return usage_error(reason, "unknown option " + name);
        // Flags are gone by now, so this leaves the option of four words, which one inline value
        // cannot fill.
        if (inline_value && spec->words != 1)
            return usage_error(reason,
                               name + " takes four words: --domain MISSION SPACECRAFT INSTRUMENT EVENT");
        if (!inline_value) {
            // The last value would be at i + words, which must stay below argc: with argc 3,
            // --limit at 2 has nothing after it and is refused. A flag asks for 0 words and always
            // passes.
            if (i + spec->words >= argc)
                return usage_error(reason,
                                   spec->words == 1
                                       ? name + " needs a value"
                                       : name + " needs four words: MISSION SPACECRAFT INSTRUMENT EVENT");
            // Words are taken as they stand, even with a leading dash: "--limit -5" hands "-5" to
            // the handler, which refuses it by range. Moving i here keeps the loop from reading
            // the values again as items.
            for (int k = 0; k < spec->words; ++k) values.push_back(argv[++i]);
        }
        const Action action = spec->parse(name, values, &state, reason);
        // Help and version leave here too, with *reason untouched; only a usage error sets it.
        if (action != Action::run) return action;
    }
    return check_whole(state, reason);
}

// A string literal, so the caller must not free it. The defaults and limits in it are typed by
// hand, not built from constants such as kDefaultValues, so a change there must be repeated here.
const char *usage_text()
{
    return "usage: tmdump [options] ITEM[:TYPE[:WIDTH]]...\n"
           "       tmdump --list-items (--stream NAME | --from TIME --to TIME) [options]\n"
           "Writes the chosen items of every event of a stream or a time range.\n"
           "  --stream NAME            a stream by name, or\n"
           "  --from TIME --to TIME    a time range, from the earlier time to the later:\n"
           "                           a UR8 number, 2006-12-16T06:00:00.5Z, 2006-350,\n"
           "                           2006-12-16T08:00+02:00 (no offset: UTC); a time\n"
           "                           with a space needs quotes: \"2006-12-16 06:00:00\"\n"
           "  --domain M S I E         the domain (default: veldan veldan_a tirsal packet)\n"
           "  --list-items             print the items the selection offers (TSV) and exit\n"
           "  --format csv|tsv|jsonl|netcdf  output format (default csv; netcdf needs -o)\n"
           "  --time ur8|iso|both      event time columns (default both)\n"
           "  --time-item NAME         R8 item holding the event time (default CCSDS_SCET_UR8)\n"
           "  -o FILE                  write to FILE (default, or -: standard output); written\n"
           "                           as FILE.partial and renamed to FILE when complete\n"
           "  --overwrite              with --follow: write over an existing FILE\n"
           "  --limit N                stop after N events\n"
           "  --window N               events in flight with --retries 0 (default: the library's)\n"
           "Server (each option overrides its environment variable or the sites file):\n"
           "  --server HOST            the server's host (VELDAN_Server)\n"
           "  --port N                 the server's port (VELDAN_TM; default 5009)\n"
           "  --threaded               a threaded server: one connection, no set-up\n"
           "                           connection (VELDAN_SERVER_THREADED)\n"
           "  --timeout MS             reply time limit in milliseconds, 0: none\n"
           "                           (VELDAN_TM_TIMEOUT)\n"
           "  --retry-for SECONDS      give up once reconnections after a broken link have\n"
           "                           failed for this long (default 60; 0: no time bound)\n"
           "  --retries N              give up after N failed reconnections in a row\n"
           "                           (default: no count, the time decides; 0: no retries)\n"
           "  --follow                 at the end of the data, wait for more and write it\n"
           "                           as it arrives, until --limit or SIGINT/SIGTERM\n"
           "  --poll MS                with --follow: the wait between looks (default 1000)\n"
           "  --progress, --no-progress  progress on standard error (default: when a terminal)\n"
           "  --version, --help\n"
           "TYPE: i4, r4, r8 or text (default: the type the server lists for the item, else\n"
           "r8).  WIDTH: values kept per event (default 64), for text bytes (default 1023);\n"
           "an event with more fails that item.\n"
           "Exit status: 0 at the end of the data, the limit or (--follow) a signal, 1 on a\n"
           "failure, 2 on a usage error, 130/143 after SIGINT/SIGTERM.\n";
}

// Bytes of one value, not of a whole event's width. I4 and R4 share the final 4, and so does any
// code not tested here, so a new type of another size needs its own case.
std::size_t element_size(int type)
{
    return type == TM_ITEM_R8 ? 8 : type == TM_ITEM_CHAR ? 1 : 4;
}

}  // namespace tmdump
