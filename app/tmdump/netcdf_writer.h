// tmdump's NetCDF-4 output: the rows of each batch appended along an
// unlimited `time` dimension, chunked and compressed, with the metadata of
// the CF conventions, so memory stays the same whatever the number of
// events.  Built only when the NetCDF library is found.
#ifndef TMDUMP_NETCDF_WRITER_H
#define TMDUMP_NETCDF_WRITER_H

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

// The file's global description.
struct NetcdfInfo {
    std::string title;    // the stream, or the time range
    std::string source;   // "tmdump" and the library version
    std::string history;  // the date and the command line
    std::string domain;   // mission spacecraft instrument event
};

class NetcdfWriter {
public:
    NetcdfWriter();
    ~NetcdfWriter();  // closes the file when close() was not called
    NetcdfWriter(const NetcdfWriter &) = delete;
    NetcdfWriter &operator=(const NetcdfWriter &) = delete;

    // Creates (replaces) `path`.  rows_per_batch is the time chunk.  False
    // with *error (one line) when the file cannot be written.
    bool open(const std::string &path, TimeColumns time, const std::string &time_item,
              const std::vector<ItemSpec> &items, int rows_per_batch, const NetcdfInfo &info,
              std::string *error);
    // Appends rows 0 to events - 1: `time` is the event-time column,
    // `items` one column per item.  The first call fixes each item's shape:
    // 1-D when no event of that batch delivered more than one value, else
    // 2-D along <item>_values.
    bool write(const TM_Column &time, const TM_Column *items, int events, std::string *error);
    // Writes what is left to the file; the rows so far are also on disk
    // after sync().
    bool sync(std::string *error);
    bool close(std::string *error);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tmdump

#endif
