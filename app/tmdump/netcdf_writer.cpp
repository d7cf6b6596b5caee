#include "netcdf_writer.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>

#ifdef TMDUMP_HAVE_NETCDF
#include <netcdf.h>
#endif

namespace tmdump {

#ifndef TMDUMP_HAVE_NETCDF

bool netcdf_available()
{
    return false;
}

struct NetcdfWriter::State {};
NetcdfWriter::NetcdfWriter() = default;
NetcdfWriter::~NetcdfWriter() = default;
bool NetcdfWriter::open(const std::string &, TimeColumns, const std::string &, const std::vector<ItemSpec> &,
                        int, const NetcdfInfo &, std::string *error)
{
    *error = "this tmdump was built without the NetCDF library";
    return false;
}
bool NetcdfWriter::write(const TM_Column &, const TM_Column *, int, std::string *error)
{
    *error = "this tmdump was built without the NetCDF library";
    return false;
}
bool NetcdfWriter::sync(std::string *)
{
    return true;
}
bool NetcdfWriter::close(std::string *)
{
    return true;
}

#else

bool netcdf_available()
{
    return true;
}

namespace {

constexpr int kDeflateLevel = 1;  // most of what deflate saves, at a fraction of its time
constexpr std::size_t kValuesChunk = 16;
constexpr std::size_t kTextChunk = 64;

// A NetCDF name for an item: letters, digits, '_', '.', '+', '-' and '@',
// starting with a letter or '_'.
std::string variable_name(const std::string &item)
{
    std::string name;
    for (const char c : item)
        name.push_back(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("_.+-@", c) ? c : '_');
    if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_'))
        name.insert(0, 1, '_');
    return name;
}

const char *type_name(int type)
{
    switch (type) {
        case TM_ITEM_I4:
            return "i4";
        case TM_ITEM_R4:
            return "r4";
        case TM_ITEM_R8:
            return "r8";
        default:
            return "text";
    }
}

}  // namespace

struct NetcdfWriter::State {
    struct Item {
        ItemSpec spec;
        std::string name;  // of the variable
        bool multi = false;
        int values = -1, count = -1, status = -1;  // variable ids
        int values_dim = -1;
    };

    int ncid = -1;
    bool defined = false;  // the item variables exist and the file left define mode
    std::size_t rows_written = 0;
    std::size_t chunk_rows = 1;
    int time_dim = -1, time_var = -1, ur8_var = -1;
    std::vector<Item> items;

    // Scratch rows of one batch, reused.
    std::vector<double> doubles;
    std::vector<float> floats;
    std::vector<int> ints;
    std::vector<char> chars;

    bool check(int status, const char *what, std::string *error)
    {
        if (status == NC_NOERR) return true;
        *error = std::string("cannot write NetCDF (") + what + "): " + nc_strerror(status);
        return false;
    }

    bool text_attribute(int var, const char *name, const std::string &value, std::string *error)
    {
        return check(nc_put_att_text(ncid, var, name, value.size(), value.data()), name, error);
    }

    bool compress(int var, std::size_t second, std::string *error)
    {
        const std::size_t chunks[2] = {chunk_rows, second};
        return check(nc_def_var_chunking(ncid, var, NC_CHUNKED, chunks), "chunking", error) &&
               check(nc_def_var_deflate(ncid, var, 1, 1, kDeflateLevel), "compression", error);
    }

    // The item variables, their shapes taken from the first batch.
    bool define(const TM_Column *columns, int events, std::string *error)
    {
        for (std::size_t c = 0; c < items.size(); ++c) {
            Item &item = items[c];
            bool several = item.spec.type == TM_ITEM_CHAR;
            for (int r = 0; r < events && !several; ++r)
                several = columns[c].statuses[r] == 0 && columns[c].counts[r] > 1;
            item.multi = several;

            nc_type type = NC_DOUBLE;
            if (item.spec.type == TM_ITEM_I4) type = NC_INT;
            if (item.spec.type == TM_ITEM_R4) type = NC_FLOAT;
            if (item.spec.type == TM_ITEM_CHAR) type = NC_CHAR;
            int dims[2] = {time_dim, -1};
            if (item.multi) {
                const std::string dim = item.name + (item.spec.type == TM_ITEM_CHAR ? "_strlen" : "_values");
                if (!check(nc_def_dim(ncid, dim.c_str(), NC_UNLIMITED, &item.values_dim), "dimension", error))
                    return false;
                dims[1] = item.values_dim;
            }
            if (!check(nc_def_var(ncid, item.name.c_str(), type, item.multi ? 2 : 1, dims, &item.values),
                       "variable", error) ||
                !compress(item.values, item.spec.type == TM_ITEM_CHAR ? kTextChunk : kValuesChunk, error))
                return false;
            if (!text_attribute(item.values, "long_name", item.spec.name, error) ||
                !text_attribute(item.values, "item_type", type_name(item.spec.type), error))
                return false;
            int fail = NC_NOERR;
            if (type == NC_INT) {
                fail = nc_def_var_fill(ncid, item.values, 0, &kNetcdfIntFill);
            } else if (type == NC_FLOAT) {
                const float nan = std::numeric_limits<float>::quiet_NaN();
                fail = nc_def_var_fill(ncid, item.values, 0, &nan);
            } else if (type == NC_DOUBLE) {
                const double nan = std::numeric_limits<double>::quiet_NaN();
                fail = nc_def_var_fill(ncid, item.values, 0, &nan);
            }
            if (!check(fail, "fill value", error)) return false;

            std::string ancillary = item.name + "_status";
            if (item.multi) {
                const std::string count = item.name + "_count";
                ancillary += " " + count;
                if (!check(nc_def_var(ncid, count.c_str(), NC_INT, 1, &time_dim, &item.count), "variable",
                           error) ||
                    !compress(item.count, 0, error) ||
                    !text_attribute(item.count, "long_name",
                                    item.spec.type == TM_ITEM_CHAR ? "bytes of " + item.spec.name
                                                                   : "values of " + item.spec.name,
                                    error))
                    return false;
            }
            const std::string status = item.name + "_status";
            if (!check(nc_def_var(ncid, status.c_str(), NC_INT, 1, &time_dim, &item.status), "variable",
                       error) ||
                !compress(item.status, 0, error) ||
                !text_attribute(item.status, "long_name",
                                "status of " + item.spec.name +
                                    " (0: delivered; else the server's status or the client code)",
                                error) ||
                !text_attribute(item.values, "ancillary_variables", ancillary, error))
                return false;
        }
        defined = true;
        return check(nc_enddef(ncid), "definitions", error);
    }
};

NetcdfWriter::NetcdfWriter() : state_(new State) {}

NetcdfWriter::~NetcdfWriter()
{
    if (state_->ncid >= 0) nc_close(state_->ncid);
}

bool NetcdfWriter::open(const std::string &path, TimeColumns time, const std::string &time_item,
                        const std::vector<ItemSpec> &items, int rows_per_batch, const NetcdfInfo &info,
                        std::string *error)
{
    State &s = *state_;
    s.chunk_rows = static_cast<std::size_t>(std::max(rows_per_batch, 1));
    const int created = nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &s.ncid);
    if (created != NC_NOERR) {
        *error = "cannot create " + path + ": " + nc_strerror(created);
        s.ncid = -1;
        return false;
    }
    if (!s.text_attribute(NC_GLOBAL, "Conventions", "CF-1.8", error) ||
        !s.text_attribute(NC_GLOBAL, "title", info.title, error) ||
        !s.text_attribute(NC_GLOBAL, "source", info.source, error) ||
        !s.text_attribute(NC_GLOBAL, "history", info.history, error) ||
        !s.text_attribute(NC_GLOBAL, "domain", info.domain, error))
        return false;

    if (!s.check(nc_def_dim(s.ncid, "time", NC_UNLIMITED, &s.time_dim), "dimension", error) ||
        !s.check(nc_def_var(s.ncid, "time", NC_DOUBLE, 1, &s.time_dim, &s.time_var), "variable", error) ||
        !s.compress(s.time_var, 0, error))
        return false;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // UR8 is days since 1982-01-01 00:00:00 UTC, so the time holds the
    // event's UR8 as it is.
    if (!s.text_attribute(s.time_var, "units", "days since 1982-01-01 00:00:00", error) ||
        !s.text_attribute(s.time_var, "calendar", "standard", error) ||
        !s.text_attribute(s.time_var, "standard_name", "time", error) ||
        !s.text_attribute(s.time_var, "axis", "T", error) ||
        !s.text_attribute(s.time_var, "long_name", "event time (" + time_item + ")", error) ||
        !s.check(nc_def_var_fill(s.ncid, s.time_var, 0, &nan), "fill value", error))
        return false;
    if (time != TimeColumns::iso) {
        if (!s.check(nc_def_var(s.ncid, "time_ur8", NC_DOUBLE, 1, &s.time_dim, &s.ur8_var), "variable",
                     error) ||
            !s.compress(s.ur8_var, 0, error) ||
            !s.text_attribute(s.ur8_var, "long_name",
                              "event time (" + time_item + ") as UR8, days since 1982-01-01 00:00:00 UTC",
                              error) ||
            !s.check(nc_def_var_fill(s.ncid, s.ur8_var, 0, &nan), "fill value", error))
            return false;
    }
    for (const ItemSpec &item : items) {
        State::Item entry;
        entry.spec = item;
        entry.name = variable_name(item.name);
        s.items.push_back(entry);
    }
    return true;
}

bool NetcdfWriter::write(const TM_Column &time, const TM_Column *columns, int events, std::string *error)
{
    State &s = *state_;
    if (!s.defined && !s.define(columns, events, error)) return false;
    if (events <= 0) return true;
    const std::size_t rows = static_cast<std::size_t>(events);
    const std::size_t start[2] = {s.rows_written, 0};
    const std::size_t one[2] = {rows, 1};
    const double nan = std::numeric_limits<double>::quiet_NaN();

    s.doubles.resize(rows);
    for (std::size_t r = 0; r < rows; ++r)
        s.doubles[r] =
            time.statuses[r] == 0 && time.counts[r] >= 1
                ? static_cast<const double *>(time.values)[r * static_cast<std::size_t>(time.width)]
                : nan;
    if (!s.check(nc_put_vara_double(s.ncid, s.time_var, start, one, s.doubles.data()), "time", error))
        return false;
    if (s.ur8_var >= 0 &&
        !s.check(nc_put_vara_double(s.ncid, s.ur8_var, start, one, s.doubles.data()), "time", error))
        return false;

    for (std::size_t c = 0; c < s.items.size(); ++c) {
        State::Item &item = s.items[c];
        const TM_Column &column = columns[c];
        const std::size_t width = static_cast<std::size_t>(column.width);
        s.ints.resize(rows);
        for (std::size_t r = 0; r < rows; ++r) s.ints[r] = column.statuses[r];

        // Values per row, never beyond the row's room.
        auto delivered = [&](std::size_t r) {
            if (column.statuses[r] != 0) return std::size_t{0};
            const int count = std::clamp(column.counts[r], 0, column.width);
            if (item.spec.type == TM_ITEM_CHAR) return count > 0 ? static_cast<std::size_t>(count - 1) : 0;
            return static_cast<std::size_t>(count);
        };

        if (!item.multi) {
            // An event with several values does not fit a 1-D item: it
            // fails that item, as an event with more values than the width.
            for (std::size_t r = 0; r < rows; ++r)
                if (s.ints[r] == 0 && column.counts[r] > 1) s.ints[r] = TM_ERR_BUFFER_TOO_SMALL;
            auto take = [&](std::size_t r) { return s.ints[r] == 0 && column.counts[r] == 1; };
            int rc = NC_NOERR;
            if (item.spec.type == TM_ITEM_I4) {
                std::vector<int> values(rows);
                for (std::size_t r = 0; r < rows; ++r)
                    values[r] = take(r) ? static_cast<const int *>(column.values)[r * width] : kNetcdfIntFill;
                rc = nc_put_vara_int(s.ncid, item.values, start, one, values.data());
            } else if (item.spec.type == TM_ITEM_R4) {
                s.floats.resize(rows);
                for (std::size_t r = 0; r < rows; ++r)
                    s.floats[r] = take(r) ? static_cast<const float *>(column.values)[r * width]
                                          : std::numeric_limits<float>::quiet_NaN();
                rc = nc_put_vara_float(s.ncid, item.values, start, one, s.floats.data());
            } else {
                for (std::size_t r = 0; r < rows; ++r)
                    s.doubles[r] = take(r) ? static_cast<const double *>(column.values)[r * width] : nan;
                rc = nc_put_vara_double(s.ncid, item.values, start, one, s.doubles.data());
            }
            if (!s.check(rc, item.name.c_str(), error)) return false;
        } else {
            std::size_t most = 0;
            for (std::size_t r = 0; r < rows; ++r) most = std::max(most, delivered(r));
            std::vector<int> counts(rows);
            for (std::size_t r = 0; r < rows; ++r) counts[r] = static_cast<int>(delivered(r));
            if (!s.check(nc_put_vara_int(s.ncid, item.count, start, one, counts.data()), item.name.c_str(),
                         error))
                return false;
            if (most > 0) {
                const std::size_t block[2] = {rows, most};
                int rc = NC_NOERR;
                if (item.spec.type == TM_ITEM_CHAR) {
                    s.chars.assign(rows * most, '\0');
                    for (std::size_t r = 0; r < rows; ++r)
                        std::memcpy(&s.chars[r * most], static_cast<const char *>(column.values) + r * width,
                                    delivered(r));
                    rc = nc_put_vara_text(s.ncid, item.values, start, block, s.chars.data());
                } else if (item.spec.type == TM_ITEM_I4) {
                    std::vector<int> values(rows * most, kNetcdfIntFill);
                    for (std::size_t r = 0; r < rows; ++r)
                        std::copy_n(static_cast<const int *>(column.values) + r * width, delivered(r),
                                    &values[r * most]);
                    rc = nc_put_vara_int(s.ncid, item.values, start, block, values.data());
                } else if (item.spec.type == TM_ITEM_R4) {
                    s.floats.assign(rows * most, std::numeric_limits<float>::quiet_NaN());
                    for (std::size_t r = 0; r < rows; ++r)
                        std::copy_n(static_cast<const float *>(column.values) + r * width, delivered(r),
                                    &s.floats[r * most]);
                    rc = nc_put_vara_float(s.ncid, item.values, start, block, s.floats.data());
                } else {
                    s.doubles.assign(rows * most, nan);
                    for (std::size_t r = 0; r < rows; ++r)
                        std::copy_n(static_cast<const double *>(column.values) + r * width, delivered(r),
                                    &s.doubles[r * most]);
                    rc = nc_put_vara_double(s.ncid, item.values, start, block, s.doubles.data());
                }
                if (!s.check(rc, item.name.c_str(), error)) return false;
            }
        }
        if (!s.check(nc_put_vara_int(s.ncid, item.status, start, one, s.ints.data()), item.name.c_str(),
                     error))
            return false;
    }
    s.rows_written += rows;
    return true;
}

bool NetcdfWriter::sync(std::string *error)
{
    return state_->ncid < 0 || state_->check(nc_sync(state_->ncid), "sync", error);
}

bool NetcdfWriter::close(std::string *error)
{
    State &s = *state_;
    if (s.ncid < 0) return true;
    if (!s.defined && !s.define(nullptr, 0, error)) return false;
    const int rc = nc_close(s.ncid);
    s.ncid = -1;
    return s.check(rc, "close", error);
}

#endif

}  // namespace tmdump
