// tmdump's command line: the options, the items with their types, and the
// times of a range.  Pure parsing: nothing here connects or prints.
#ifndef TMDUMP_OPTIONS_H
#define TMDUMP_OPTIONS_H

#include <strings.h>

#include <cstddef>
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
    bool typed = false;  // TYPE given; else the server's listed type, or r8
};

// Bytes of one value of an item of `type` in a column's row.
std::size_t element_size(int type);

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
    std::string output;        // empty: standard output
    long long limit = -1;      // -1: no limit
    int window = 0;            // 0: the library's default
    int timeout_ms = -1;       // -1: leave the library's default
    int progress = -1;         // -1: when standard error is a terminal; 0 off; 1 on
    int retries = -1;          // failed reconnections in a row; 0: none; -1: no count limit
    int retry_for_ms = 60000;  // failed reconnections in a row for this long end the read
    bool follow = false;       // at the end of the data, wait for more
    int poll_ms = 1000;        // with follow: the wait between looks
    bool overwrite = false;    // --follow may write over an existing file
    bool list_items = false;   // print the server's item listing instead
    std::string server;        // empty: VELDAN_Server or the sites file
    int port = 0;              // 0: VELDAN_TM or the sites file
    bool threaded = false;     // true: a threaded server; else VELDAN_SERVER_THREADED
    std::vector<ItemSpec> items;

    // Whether the read resumes after a broken link (through a reader).
    // The stream name that runs the chooser, in any ASCII case.
    bool names_the_chooser() const { return !range && strcasecmp(stream.c_str(), "chooser") == 0; }
    // Read through a reader that resumes; the chooser picks its stream on a
    // plain connection, which then reads it.
    bool resumable() const { return (retries != 0 || follow) && !names_the_chooser(); }
};

enum class Action { run, help, version, usage_error };

// Parses argv[1..argc-1].  On usage_error, *reason holds one line (without
// the program's name or a newline).
Action parse_options(int argc, const char *const *argv, Options *options, std::string *reason);

// ITEM[:TYPE[:WIDTH]].  False with *reason when it does not parse.
bool parse_item(const std::string &text, ItemSpec *item, std::string *reason);

// A time given on the command line, as a UR8: what TM_UR8_from_Text reads
// (a UR8 number; ISO 8601 with 'T' or one space, a 'Z' or an offset such as
// +02:00, no offset meaning UTC).  False when it does not read the text;
// nothing stays on record.
bool parse_time(const std::string &text, double *ur8);

// The usage text for --help.
const char *usage_text();

}  // namespace tmdump

#endif
