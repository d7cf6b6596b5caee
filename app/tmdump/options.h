// tmdump's command line: the options, the items with their types, and the
// times of a range.  Pure parsing: nothing here connects or prints.
#ifndef TMDUMP_OPTIONS_H
#define TMDUMP_OPTIONS_H

#include <string>
#include <vector>

namespace tmdump {

enum class Format { csv, tsv, jsonl, netcdf };
enum class TimeColumns { ur8, iso, both };

// One item to export.  type is TM_ITEM_I4, TM_ITEM_R4, TM_ITEM_R8 or
// TM_ITEM_CHAR; width is the room of one event's values (bytes with the
// terminator for text).
struct ItemSpec {
    std::string name;
    int type = 0;
    int width = 0;
};

// Room per event when ITEM:TYPE gives no width.
constexpr int kDefaultValues = 64;
constexpr int kDefaultTextBytes = 1024;
// Upper bound of a width: keeps one batch of rows within reach of memory.
constexpr int kMaxWidth = 1 << 20;

struct Options {
    std::string stream;  // selection by name, or
    bool range = false;  // by the time range [from, to] as given
    double from = 0.0;
    double to = 0.0;
    std::vector<std::string> domain = {"veldan", "veldan_a", "tirsal", "packet"};
    Format format = Format::csv;
    TimeColumns time = TimeColumns::both;
    std::string time_item = "CCSDS_SCET_UR8";
    std::string output;    // empty: standard output
    long long limit = -1;  // -1: no limit
    int window = 0;        // 0: the library's default
    int timeout_ms = -1;   // -1: leave the library's default
    int progress = -1;     // -1: when standard error is a terminal; 0 off; 1 on
    int retries = 5;       // reconnections in a row without a new event; 0: none
    bool follow = false;   // at the end of the data, wait for more
    int poll_ms = 1000;    // with follow: the wait between looks
    std::vector<ItemSpec> items;
};

enum class Action { run, help, version, usage_error };

// Parses argv[1..argc-1].  On usage_error, *reason holds one line (without
// the program's name or a newline).
Action parse_options(int argc, const char *const *argv, Options *options, std::string *reason);

// ITEM[:TYPE[:WIDTH]].  False with *reason when it does not parse.
bool parse_item(const std::string &text, ItemSpec *item, std::string *reason);

// A time given on the command line, as a UR8: a plain number, ISO-8601
// (2006-12-16T06:00:00.5Z, 2006-350T06:00:00Z; the Z, the seconds and the
// time of day may be left out) or the library's comparison and absolute
// text forms.  False when none of them reads the whole text.
bool parse_time(const std::string &text, double *ur8);

// The usage text for --help.
const char *usage_text();

}  // namespace tmdump

#endif
