/*
 * Turns the command line into a CommandLine by way of one table that holds each option's name,
 * argument, parser and help. parse_options looks up each word and lets the row's parser store the
 * value, while usage_text prints the same rows, so an option is accepted and explained from one
 * entry. Only the synopsis at the top of the usage text is written separately. Values are checked
 * just for numeric range here; paths, dates and addresses are stored as given for later steps.
 */
#include "options.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace tmsim {

namespace {

constexpr long kMaxThreads = 64;

// A whole decimal number from `low` to `high`.
bool parse_number(const char *text, long low, long high, long *out)
{
    // strtol reports overflow only through errno, which is why errno is cleared first. An `end`
    // still at `text` means there were no digits, as with an empty argument, and a character left
    // over refuses "10x".
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high) return false;
    *out = value;
    return true;
}

// Reads the option's argument into the command line; false with the
// reason.  Null for --help and --version, which end the parse.
using Parser = bool (*)(const char *value, CommandLine *cl, std::string *reason);

// One row of the option table. A null `argument` means the option takes no value, and its parser
// then receives a null pointer.
struct OptionDef {
    const char *name;
    const char *argument;  // null for an option without one
    Parser parse;
    const char *help;      // the usage text's lines; "%s" is the default epoch
};

// A row's parser returns false only after setting the reason. Options that store a single value
// overwrite it when repeated, so the last one wins.
const OptionDef kOptions[] = {
    {"--data", "DIR",
     [](const char *v, CommandLine *cl, std::string *) {
         cl->data_dir = v;
         return true;
     },
     "data root: packet files and catalogue directories"},
    {"--port", "N",
     [](const char *v, CommandLine *cl, std::string *why) {
         long n = 0;
         if (!parse_number(v, 0, 65535, &n)) {
             *why = "--port needs a number from 0 to 65535";
             return false;
         }
         // The range check above has already limited the value, so the narrowing to int loses
         // nothing.
         cl->server.port = static_cast<int>(n);
         return true;
     },
     "port to listen on (default 5009; 0 picks a free port)"},
    {"--bind", "ADDRESS",
     [](const char *v, CommandLine *cl, std::string *) {
         cl->server.bind = v;
         return true;
     },
     "IPv4 address to listen on (default 127.0.0.1)"},
    {"--epoch", "DATE",
     [](const char *v, CommandLine *cl, std::string *) {
         // Kept as text: main parses it after all options are read and prints the message for a
         // bad date.
         cl->epoch_text = v;
         return true;
     },
     "CUC epoch of the packet times, YYYY-DDD or YYYY-MM-DD\n"
     "(UTC, days of 86400 s; default %s)"},
    {"--generate", "DIR",
     [](const char *v, CommandLine *cl, std::string *) {
         cl->generate_dir = v;
         return true;
     },
     "write the sample data set into DIR and exit"},
    {"--max-connections", "N",
     [](const char *v, CommandLine *cl, std::string *why) {
         long n = 0;
         if (!parse_number(v, 1, 1000000, &n)) {
             *why = "--max-connections needs a number from 1 to 1000000";
             return false;
         }
         cl->server.max_connections = static_cast<int>(n);
         return true;
     },
     "connections served at once (default 256); one more is answered\n"
     "TOO_MANY_CONNECTIONS (-2060) and closed"},
    {"--idle-timeout", "SECONDS",
     [](const char *v, CommandLine *cl, std::string *why) {
         long seconds = 0;
         if (!parse_number(v, 0, 1000000000, &seconds)) {
             *why = "--idle-timeout needs a number of seconds (0: never)";
             return false;
         }
         cl->server.idle_timeout = std::chrono::seconds(seconds);
         return true;
     },
     "close a connection that sends nothing for this long\n"
     "(default 300; 0: never); a frame half sent for 10 s is closed too"},
    {"--latency", "MS",
     [](const char *v, CommandLine *cl, std::string *why) {
         long ms = 0;
         if (!parse_number(v, 0, 3600000, &ms)) {
             *why = "--latency needs a number of milliseconds from 0 to 3600000";
             return false;
         }
         cl->server.latency = std::chrono::milliseconds(ms);
         return true;
     },
     "send each reply MS milliseconds after its request arrived, as\n"
     "over a link of that round trip (default 0)"},
    {"--threads", "N",
     [](const char *v, CommandLine *cl, std::string *why) {
         long n = 0;
         // The limit is the same constant that default_threads clamps to, so the default is always
         // a value the option would accept.
         if (!parse_number(v, 1, kMaxThreads, &n)) {
             *why = "--threads needs a number from 1 to " + std::to_string(kMaxThreads);
             return false;
         }
         cl->server.threads = static_cast<int>(n);
         return true;
     },
     "event loops, each on its own thread, that serve the connections\n"
     "(default: one per processor)"},
    {"--live", "NAME",
     [](const char *v, CommandLine *cl, std::string *) {
         cl->live_name = v;
         return true;
     },
     "append packets stamped with the current time to the file NAME under\n"
     "the data root (created if missing), as a live recording"},
    {"--rate", "N",
     [](const char *v, CommandLine *cl, std::string *why) {
         long n = 0;
         if (!parse_number(v, 1, 100000, &n)) {
             *why = "--rate needs a number of packets a second from 1 to 100000";
             return false;
         }
         cl->live_rate = static_cast<int>(n);
         return true;
     },
     "packets a second that --live appends (default 10)"},
    {"--definitions", "PATH",
     [](const char *v, CommandLine *cl, std::string *) {
         // Appended and not replaced, so repeated options keep all their paths in command-line
         // order.
         cl->definitions.push_back(v);
         return true;
     },
     "packet definitions: a CSV table, or a folder of *.csv tables read\n"
     "in name order (may be repeated); their fields become items"},
    {"--check-definitions", "PATH",
     [](const char *v, CommandLine *cl, std::string *) {
         // Goes into the same list as --definitions, so when both are given the check covers the
         // paths of both.
         cl->definitions.push_back(v);
         cl->check_definitions = true;
         return true;
     },
     "check packet definitions, report every problem and exit (0: usable)"},
    {"--leap-seconds", "FILE",
     [](const char *v, CommandLine *cl, std::string *) {
         // An empty value acts like leaving the option out, as load_leap_seconds then takes the
         // system's list.
         cl->leap_seconds = v;
         return true;
     },
     "list of leap seconds (default /usr/share/zoneinfo/leap-seconds.list;\n"
     "a built-in copy when it is missing)"},
    {"--verbose", nullptr,
     [](const char *, CommandLine *cl, std::string *) {
         cl->server.verbose = true;
         return true;
     },
     "log connections and limits on standard error"},
    {"--version", nullptr, nullptr, "print the version and exit"},
    {"--help", nullptr, nullptr, "print this text and exit"},
};

// Names must match in full: neither an abbreviation nor the form "--port=80" finds a row.
const OptionDef *find_option(const std::string &name)
{
    for (const OptionDef &o : kOptions)
        if (name == o.name) return &o;
    return nullptr;
}

}  // namespace

int default_threads()
{
    // hardware_concurrency may return 0 when the count is unknown; the clamp makes that 1, and 128
    // processors give 64. The explicit type is needed because the arguments differ in type.
    const unsigned cores = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp<unsigned>(cores, 1, kMaxThreads));
}

// Goes through the words from left to right and stops at the first one that settles the outcome.
// "--port x --help" therefore reports the bad port, while "--help --port x" prints the help.
// Options read before a failure have already been stored in *out.
Action parse_options(int argc, const char *const *argv, CommandLine *out, std::string *reason)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const OptionDef *o = find_option(arg == "-h" ? "--help" : arg);
        // Must come before the parser is called, since these two rows have none. Help is the
        // result for "-h" too, which was mapped to its row above.
        if (o != nullptr && o->parse == nullptr) return arg == "--version" ? Action::version : Action::help;
        // A missing value is caught here, before argv is read past its last word.
        if (o == nullptr || (o->argument != nullptr && i + 1 >= argc)) {
            *reason = "unknown or incomplete option \"" + arg + "\"";
            return Action::usage_error;
        }
        // The next word is taken as the value whatever it looks like: "--data --verbose" sets the
        // data root to "--verbose". The increment makes the loop skip it afterwards.
        if (!o->parse(o->argument != nullptr ? argv[++i] : nullptr, out, reason)) return Action::bad_argument;
    }
    return Action::run;
}

std::string usage_text()
{
    std::string text =
        "usage: tmsim --data DIR [--port N] [--bind ADDRESS] [--epoch DATE] [--verbose]\n"
        "             [--max-connections N] [--idle-timeout SECONDS] [--latency MS]\n"
        "             [--threads N] [--live NAME [--rate N]]\n"
        "             [--definitions PATH]... [--leap-seconds FILE]\n"
        "       tmsim --check-definitions PATH... [--leap-seconds FILE]\n"
        "       tmsim --generate DIR [--epoch DATE]\n"
        "       tmsim --version | --help\n";
    constexpr std::size_t kColumn = 18;  // where the explanations start
    for (const OptionDef &o : kOptions) {
        std::string head = std::string("  ") + o.name;
        if (o.argument != nullptr) head += std::string(" ") + o.argument;
        std::string help = o.help;
        const std::size_t epoch = help.find("%s");
        // Only the first "%s" is replaced. It is a plain text search, not a printf format, so
        // other percent signs in a help text would stay.
        if (epoch != std::string::npos) help.replace(epoch, 2, kDefaultEpoch);
        // The explanation shares the line if at least two spaces fit between. "  --bind ADDRESS"
        // has 16 characters and just fits into 18, while "  --max-connections N" has 21 and puts
        // its explanation on the next line.
        if (head.size() + 2 > kColumn)
            text += head + "\n" + std::string(kColumn, ' ');
        else
            text += head + std::string(kColumn - head.size(), ' ');
        // Splits the help at its newlines and indents each continuation to the column. The last
        // piece has no newline after it and ends the loop before another indent is added.
        for (std::size_t start = 0;;) {
            const std::size_t end = help.find('\n', start);
            text += help.substr(start, end == std::string::npos ? std::string::npos : end - start) + "\n";
            if (end == std::string::npos) break;
            text += std::string(kColumn, ' ');
            start = end + 1;
        }
    }
    text += "Prints \"listening on ADDRESS:PORT\" once ready; SIGINT or SIGTERM stops it.\n";
    return text;
}

}  // namespace tmsim
