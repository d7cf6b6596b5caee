// tmdump's NetCDF-4 output: the rows of each batch appended along an
// unlimited `time` dimension, chunked and compressed, with the metadata of
// the CF conventions, so memory stays the same whatever the number of
// events.  Built only when the NetCDF library is found.
#ifndef TMDUMP_NETCDF_WRITER_H
#define TMDUMP_NETCDF_WRITER_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "options.h"
#include "tmclient.h"

namespace tmdump {

// Whether this tmdump can write NetCDF.
bool netcdf_available();

// The fill value of a failed row of an I4 item (the NetCDF default).
constexpr int kNetcdfIntFill = -2147483647;

// The variable name of an item, one to one: the item's name as it is when
// NetCDF-4 takes it as a name; otherwise each byte NetCDF refuses at its
// place ('/', control bytes and DEL, bytes of no valid UTF-8 character, a
// first character other than a letter, a digit, '_' or a non-ASCII
// character, a trailing space) is written as "_xHH" (two upper-case
// hexadecimal digits), and so is every '_' that an "x" and two hexadecimal
// digits follow, so that different items never get the same name.  (NetCDF
// itself then stores a non-ASCII name in Unicode NFC form.)
std::string netcdf_variable_name(const std::string &item);

// Whether `items` can be written side by side as NetCDF variables: each item
// ITEM takes the variables ITEM, ITEM_status and ITEM_count and the
// dimension ITEM_values (a text: ITEM_strlen), beside the variable and
// dimension `time` and, unless `time` is TimeColumns::iso, the variable
// time_ur8.  Returns one line naming the items that collide (and that
// collide only there), or the item whose name is too long for a NetCDF name;
// empty when they fit.  Creates no file and connects nowhere: tmdump asks
// it before connecting.
std::string netcdf_name_problem(const std::vector<ItemSpec> &items, TimeColumns time);

// The file's global description.  The global attributes written are
//   Conventions = "CF-1.8"
//   title   = "Telemetry items of " + selection
//   source  = "tmclient <version of tmclient.h>, server " + server
//   history = "<YYYY-MM-DDTHH:MM:SSZ> " + program   (the time of open())
//   domain  = domain
struct NetcdfInfo {
    // Older fields, still read when the newer ones are left empty: title
    // "stream NAME" or "time range A to B" gives the selection (NAME, or
    // "A to B"); history's leading date is kept.
    std::string title;
    std::string source;  // not used: source is made as above
    std::string history;
    std::string domain;  // mission spacecraft instrument event
    // The stream's name, or the time range ("<from> to <to>", ISO times).
    std::string selection;
    // "host:port"; empty: as the environment says (VELDAN_Server and
    // VELDAN_TM; the port 5009 when unset).
    std::string server;
    std::string program = "tmdump";
    // The unit of each item, in the order of the items; empty or missing:
    // not known (no `units` attribute).
    std::vector<std::string> units;
};

// How the variables are stored.  The defaults are the layout tmdump writes,
// chosen from a measurement (bench/bench_netcdf.cpp, bench/results/netcdf.md);
// the measurement varies them.
struct NetcdfLayout {
    int chunk_rows = 0;     // rows per chunk; 0: the rows of a batch
    int deflate_level = 1;  // 0: not compressed
    bool shuffle = true;    // bytes of each value grouped by place before deflate
};

class NetcdfWriter {
public:
    NetcdfWriter();
    ~NetcdfWriter();  // closes the file when close() was not called
    NetcdfWriter(const NetcdfWriter &) = delete;
    NetcdfWriter &operator=(const NetcdfWriter &) = delete;

    // Creates (replaces) `path`, any path (tmdump gives FILE.partial and
    // renames it when the export is complete).  rows_per_batch is the time
    // chunk.  False with *error (one line) when the names of the items
    // collide (netcdf_name_problem; then no file is created) or the file
    // cannot be written.
    // Sets up the NetCDF library (its formats, HDF5 under it) on a thread
    // of its own, so that open() finds it ready: call it before connecting,
    // and the set-up overlaps the connection.  Optional; open() waits for
    // it, and so does the destructor.
    void prepare();
    // The layout of the next open(); NetcdfLayout() when not called.
    void set_layout(const NetcdfLayout &layout);
    bool open(const std::string &path, TimeColumns time, const std::string &time_item,
              const std::vector<ItemSpec> &items, int rows_per_batch, const NetcdfInfo &info,
              std::string *error);
    // Appends rows 0 to events - 1: `time` is the event-time column,
    // `items` one column per item.  The first call fixes each item's shape:
    // 1-D when no event of that batch delivered more than one value, else
    // 2-D along <item>_values.  A later event with several values of a 1-D
    // item makes it 2-D: the file is rewritten beside `path` with that
    // item 2-D and the rows so far copied, then renamed over `path`, so that
    // no value is ever lost.  A text item is always 2-D.  False with *error
    // (one line) when the file cannot be written; every later call then
    // fails too, and rows() tells the rows written in whole.
    bool write(const TM_Column &time, const TM_Column *items, int events, std::string *error);
    // Writes what is left to the file; the rows so far are also on disk
    // after sync().
    bool sync(std::string *error);
    // Closes the file with the whole rows written so far: at the end of
    // the data, or of an export that ends early (interrupted by a signal,
    // a read that failed): call it from the thread that writes, once the
    // last write() returned.  After a failed write it closes what can be
    // closed, and false with *error when the file is not whole (the
    // failure's own message came from write()).  Later calls return true.
    bool close(std::string *error);
    // The rows written in whole so far.
    std::size_t rows() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tmdump

#endif
