// tmsim's command line: a table of options (name, argument, parser), as
// the usage text lists them.  Pure parsing: nothing here listens or prints.
#ifndef TMSIM_OPTIONS_H
#define TMSIM_OPTIONS_H

#include <string>
#include <vector>

#include "server.h"

namespace tmsim {

// CUC epoch when --epoch is not given: 1958-01-01, the epoch CCSDS
// recommends for unsegmented time codes.
constexpr const char kDefaultEpoch[] = "1958-01-01";

// Event loops when --threads is not given: one per processor.
int default_threads();

struct CommandLine {
    ServerOptions server = [] {
        ServerOptions o;
        o.threads = default_threads();
        return o;
    }();
    std::string data_dir;      // --data: the data root to serve
    std::string generate_dir;  // --generate: write the sample data here and exit
    std::string epoch_text = kDefaultEpoch;
    std::string live_name;  // --live: a file under the data root that grows
    int live_rate = 10;     // --rate: its packets a second
    std::vector<std::string> definitions;  // --definitions / --check-definitions: tables
    bool check_definitions = false;        // --check-definitions: check them and exit
    std::string leap_seconds;              // --leap-seconds: the list of leap seconds
};

// usage_error: an unknown option or one without its argument; bad_argument:
// an argument its option does not take.
enum class Action { run, help, version, usage_error, bad_argument };

// Parses argv[1..argc-1].  --help and --version end the parse where they
// stand.  On a failure *reason holds one line, without the program's name.
Action parse_options(int argc, const char *const *argv, CommandLine *out, std::string *reason);

// The usage text (--help), generated from the option table.
std::string usage_text();

}  // namespace tmsim

#endif
