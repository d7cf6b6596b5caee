#include "netcdf_writer.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <system_error>
#include <thread>

#ifdef TMDUMP_HAVE_NETCDF
#include <malloc.h>

#include "netcdf_library.h"
#endif

namespace tmdump {

namespace {

// The longest name NetCDF takes, in bytes.
constexpr std::size_t kMaxNameBytes = 256;
// The longest suffix added to an item's variable name.
constexpr std::size_t kLongestSuffix = sizeof "_status" - 1;

bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The length of the valid UTF-8 character of two to four bytes at p, or 0.
std::size_t utf8_character(const unsigned char *p, std::size_t left)
{
    const unsigned c = p[0];
    std::size_t length = 0;
    unsigned min = 0, code = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2, min = 0x80, code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3, min = 0x800, code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4, min = 0x10000, code = c & 0x07;
    } else {
        return 0;
    }
    if (left < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        code = (code << 6) | (p[i] & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

void append_escape(std::string &out, unsigned char c)
{
    static const char digits[] = "0123456789ABCDEF";
    out += "_x";
    out += digits[c >> 4];
    out += digits[c & 0xF];
}

}  // namespace

std::string netcdf_variable_name(const std::string &item)
{
    std::string name;
    const auto *bytes = reinterpret_cast<const unsigned char *>(item.data());
    const std::size_t size = item.size();
    for (std::size_t i = 0; i < size;) {
        const unsigned char c = bytes[i];
        if (c >= 0x80) {
            const std::size_t length = utf8_character(bytes + i, size - i);
            if (length == 0) {
                append_escape(name, c);
                ++i;
            } else {
                name.append(item, i, length);
                i += length;
            }
            continue;
        }
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        bool plain = i == 0 ? alnum || c == '_' : c >= 0x20 && c < 0x7F && c != '/';
        if (c == ' ' && i + 1 == size) plain = false;  // no trailing space
        // "_x" and two hexadecimal digits reads as an escape: a '_' that
        // begins one in the item's own name is escaped itself.
        if (c == '_' && i + 3 < size && item[i + 1] == 'x' && is_hex(item[i + 2]) && is_hex(item[i + 3]))
            plain = false;
        if (plain)
            name += static_cast<char>(c);
        else
            append_escape(name, c);
        ++i;
    }
    return name;
}

std::string netcdf_name_problem(const std::vector<ItemSpec> &items, TimeColumns time)
{
    // Each name taken, and by what.
    std::map<std::string, std::string> taken;
    taken["time"] = "the event time";
    if (time != TimeColumns::iso) taken["time_ur8"] = "the event time as UR8";
    const char *advice = " (leave one out, or write another --format)";
    for (const ItemSpec &item : items) {
        const std::string name = netcdf_variable_name(item.name);
        if (name.empty()) return "an item with an empty name cannot be written to NetCDF";
        if (name.size() + kLongestSuffix > kMaxNameBytes)
            return "item " + item.name + " cannot be written to NetCDF: its name is too long (at most " +
                   std::to_string(kMaxNameBytes - kLongestSuffix) + " bytes as a variable name)";
        const std::string suffixes[] = {"", "_status", "_count",
                                        item.type == TM_ITEM_CHAR ? "_strlen" : "_values"};
        for (const std::string &suffix : suffixes) {
            const std::string claim = name + suffix;
            const std::string owner = "item " + item.name;
            const auto found = taken.find(claim);
            if (found == taken.end()) {
                taken.emplace(claim, owner);
                continue;
            }
            if (found->second == owner)
                return "item " + item.name + " is named twice: NetCDF takes each item once";
            std::string problem = owner + " cannot be written to NetCDF beside " + found->second +
                                  ": both need the name " + claim;
            if (found->second.compare(0, 15, "the event time") == 0 && suffix.empty())
                return problem + " (leave it out, or write another --format)";
            return problem + advice;
        }
    }
    return {};
}

#ifndef TMDUMP_HAVE_NETCDF

bool netcdf_available()
{
    return false;
}

struct NetcdfWriter::State {};
NetcdfWriter::NetcdfWriter() = default;
NetcdfWriter::~NetcdfWriter() = default;
void NetcdfWriter::prepare() {}
void NetcdfWriter::set_layout(const NetcdfLayout &) {}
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
std::size_t NetcdfWriter::rows() const
{
    return 0;
}

#else

bool netcdf_available()
{
    return true;
}

namespace {

// A chunk holds the rows of a batch (4096 at most), compressed by deflate
// level 1 with shuffle (NetcdfLayout): chosen from the measurement in
// bench/results/netcdf.md (tmbench_netcdf).  Along the values of a 2-D item
// a chunk is as wide as the widest event of the batch that made it 2-D, so
// that a chunk is not mostly fill and the writes cover it whole.  At most
// this many bytes a chunk:
constexpr std::size_t kMaxChunkBytes = 1u << 20;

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

nc_type variable_type(int type)
{
    switch (type) {
        case TM_ITEM_I4:
            return NC_INT;
        case TM_ITEM_R4:
            return NC_FLOAT;
        case TM_ITEM_R8:
            return NC_DOUBLE;
        default:
            return NC_CHAR;
    }
}

// HDF5 compresses each chunk with a zlib state of its own, about 270 KB
// allocated before and freed after the chunk; glibc gives the freed top of
// the heap back to the system each time, and the next chunk faults the
// same pages in again, one by one: in all, more system time than deflate
// takes.  tmdump (whose process this is) keeps the top of its heap
// instead, unless the environment sets the threshold itself.
void keep_heap_top()
{
    static const bool kept = [] {
        if (std::getenv("MALLOC_TRIM_THRESHOLD_") == nullptr) ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
        if (std::getenv("MALLOC_TOP_PAD_") == nullptr) ::mallopt(M_TOP_PAD, 4 << 20);
        return true;
    }();
    (void)kept;
}

// Room left to write `path`: the smaller of the file size limit less the
// file's size and the free space of its file system; *limited tells
// which.  UINT64_MAX when neither is known.
std::uint64_t room_left(const std::string &path, bool *by_size_limit)
{
    std::uint64_t room = UINT64_MAX;
    *by_size_limit = false;
    struct stat file {};
    if (::stat(path.c_str(), &file) != 0) return room;
    const std::uint64_t size = static_cast<std::uint64_t>(file.st_size);
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        room = limit.rlim_cur > size ? limit.rlim_cur - size : 0;
        *by_size_limit = true;
    }
    struct statvfs fs {};
    if (::statvfs(path.c_str(), &fs) == 0) {
        const std::uint64_t free_bytes = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
        if (free_bytes < room) {
            room = free_bytes;
            *by_size_limit = false;
        }
    }
    return room;
}

// The system's reason for a failed write, when errno holds one that a
// write gives (a full disk, a file size limit, an I/O error).
std::string write_reason()
{
    const int e = errno;
    if (e == EFBIG || e == ENOSPC || e == EDQUOT || e == EIO || e == EROFS)
        return std::string(" (") + std::strerror(e) + ")";
    return {};
}

// What the stream or range was: the selection, else taken from an older
// caller's title ("stream NAME", "time range A to B").
std::string selection_of(const NetcdfInfo &info)
{
    if (!info.selection.empty()) return info.selection;
    for (const std::string prefix : {"stream ", "time range "})
        if (info.title.compare(0, prefix.size(), prefix) == 0) return info.title.substr(prefix.size());
    return info.title;
}

// host:port of the server, as given, else as the environment names it
// (VELDAN_Server, VELDAN_TM).
std::string server_of(const NetcdfInfo &info)
{
    if (!info.server.empty()) return info.server;
    const char *host = std::getenv("VELDAN_Server");
    const char *port = std::getenv("VELDAN_TM");
    return std::string(host != nullptr ? host : "") + ":" +
           (port != nullptr && *port != '\0' ? port : "5009");
}

// "<YYYY-MM-DDTHH:MM:SSZ> <program>": the date an older caller's history
// begins with, else now.
std::string history_of(const NetcdfInfo &info)
{
    const std::string &h = info.history;
    std::string date;
    if (h.size() >= 20 && h[4] == '-' && h[7] == '-' && h[10] == 'T' && h[13] == ':' && h[16] == ':' &&
        h[19] == 'Z') {
        date = h.substr(0, 20);
    } else {
        char text[32];
        const std::time_t now = std::time(nullptr);
        std::tm utc{};
        gmtime_r(&now, &utc);
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
        date = text;
    }
    return date + " " + (info.program.empty() ? std::string("tmdump") : info.program);
}

}  // namespace

struct NetcdfWriter::State {
    struct Item {
        ItemSpec spec;
        std::string name;  // of the variable
        std::string unit;  // empty: not known
        bool multi = false;
        std::size_t widest = 0;  // 2-D: the most values (bytes) of an event when it was made 2-D
        std::size_t inner = 0;   // 2-D: the chunk's width along the values
        std::size_t across = 0;  // 2-D: the chunks side by side its cache holds
        int values = -1, count = -1, status = -1;  // variable ids
        int values_dim = -1;
        // 1-D: the rows delivered without a value (count 0), so that a
        // rewrite as 2-D gives them count 0.  Rare: an empty event.
        std::vector<std::size_t> empty_rows;
    };

    std::string path;
    TimeColumns time = TimeColumns::both;
    std::string time_item;
    std::string title, source, history, domain;
    int ncid = -1;
    bool defined = false;  // the item variables exist and the file left define mode
    std::string failure;   // the first failed write: every later write fails with it
    std::size_t rows_written = 0;
    std::uint64_t unsynced_bytes = 0;  // of the rows written since the last sync, as they come
    NetcdfLayout layout;
    std::thread preparing;  // prepare()'s set-up of the library, until open() or the end
    const NetcdfCalls *nc = nullptr;  // the library, loaded by open()
    std::size_t chunk_rows = 1;
    int time_dim = -1, time_var = -1, ur8_var = -1;
    std::vector<Item> items;

    // Scratch rows of one batch, reused.
    std::vector<double> doubles;
    std::vector<float> floats;
    std::vector<int> ints, counts, statuses;
    std::vector<char> chars;
    std::vector<unsigned char> bytes;

    bool check(int status, const std::string &what, std::string *error)
    {
        if (status == NC_NOERR) return true;
        *error = "cannot write NetCDF (" + what + "): " + nc->nc_strerror(status) + write_reason();
        return false;
    }

    bool text_attribute(int var, const char *name, const std::string &value, std::string *error)
    {
        return check(nc->nc_put_att_text(ncid, var, name, value.size(), value.data()), name, error);
    }

    // The chunk's width along the values of a 2-D item.
    std::size_t inner_chunk(const Item &item) const
    {
        const std::size_t element = element_size(item.spec.type);
        std::size_t inner = std::max<std::size_t>(item.widest, 1);
        while (inner > 1 && chunk_rows * inner * element > kMaxChunkBytes) inner = (inner + 1) / 2;
        return inner;
    }

    // Chunked as chunk_rows rows (by `second` values for a 2-D variable)
    // of `element` bytes, compressed as the layout says, caching one row of
    // chunks (cache_chunks).
    bool compress(int var, std::size_t second, std::size_t element, std::string *error)
    {
        const std::size_t chunks[2] = {chunk_rows, second};
        if (!check(nc->nc_def_var_chunking(ncid, var, NC_CHUNKED, chunks), "chunking", error) ||
            (layout.deflate_level > 0 &&
             !check(nc->nc_def_var_deflate(ncid, var, layout.shuffle ? 1 : 0, 1, layout.deflate_level),
                    "compression", error)))
            return false;
        return cache_chunks(var, chunk_rows * std::max<std::size_t>(second, 1) * element, 1, error);
    }

    // A variable caches `across` chunks of `chunk_bytes`: the chunks side by
    // side along a 2-D variable's values that the rows of a batch touch, and
    // no more.  So a chunk is compressed and written as soon as the rows
    // move on to the next ones, on the thread that writes the batches rather
    // than all at the close; batches smaller than a chunk fill it in the
    // cache; and memory stays that of a row of chunks per variable whatever
    // the number of events.
    bool cache_chunks(int var, std::size_t chunk_bytes, std::size_t across, std::string *error)
    {
        const std::size_t slots = 1009;  // a prime, well above the chunks that fit
        return check(nc->nc_set_var_chunk_cache(ncid, var, chunk_bytes * across + chunk_bytes / 2, slots, 1.0f),
                     "chunk cache", error);
    }

    // The global attributes and the time variables.
    bool begin(std::string *error)
    {
        if (!text_attribute(NC_GLOBAL, "Conventions", "CF-1.8", error) ||
            !text_attribute(NC_GLOBAL, "title", title, error) ||
            !text_attribute(NC_GLOBAL, "source", source, error) ||
            !text_attribute(NC_GLOBAL, "history", history, error) ||
            !text_attribute(NC_GLOBAL, "domain", domain, error))
            return false;
        if (!check(nc->nc_def_dim(ncid, "time", NC_UNLIMITED, &time_dim), "dimension time", error) ||
            !check(nc->nc_def_var(ncid, "time", NC_DOUBLE, 1, &time_dim, &time_var), "variable time", error) ||
            !compress(time_var, 0, sizeof(double), error))
            return false;
        const double nan = std::numeric_limits<double>::quiet_NaN();
        // UR8 is days since 1982-01-01 00:00:00 UTC, so the time holds the
        // event's UR8 as it is.
        if (!text_attribute(time_var, "units", "days since 1982-01-01 00:00:00", error) ||
            !text_attribute(time_var, "calendar", "standard", error) ||
            !text_attribute(time_var, "standard_name", "time", error) ||
            !text_attribute(time_var, "axis", "T", error) ||
            !text_attribute(time_var, "long_name", "event time (" + time_item + ")", error) ||
            !check(nc->nc_def_var_fill(ncid, time_var, 0, &nan), "fill value", error))
            return false;
        ur8_var = -1;
        if (time != TimeColumns::iso) {
            if (!check(nc->nc_def_var(ncid, "time_ur8", NC_DOUBLE, 1, &time_dim, &ur8_var), "variable time_ur8",
                       error) ||
                !compress(ur8_var, 0, sizeof(double), error) ||
                !text_attribute(ur8_var, "long_name",
                                "event time (" + time_item + ") as UR8, days since 1982-01-01 00:00:00 UTC",
                                error) ||
                !check(nc->nc_def_var_fill(ncid, ur8_var, 0, &nan), "fill value", error))
                return false;
        }
        return true;
    }

    // The item variables, in the shapes their `multi` says; then out of
    // define mode.
    bool define_items(std::string *error)
    {
        for (Item &item : items) {
            const bool text = item.spec.type == TM_ITEM_CHAR;
            item.inner = item.multi ? inner_chunk(item) : 0;
            item.across = 1;
            const nc_type type = variable_type(item.spec.type);
            const std::string what = "item " + item.spec.name + ", variable " + item.name;
            int dims[2] = {time_dim, -1};
            if (item.multi) {
                const std::string dim = item.name + (text ? "_strlen" : "_values");
                if (!check(nc->nc_def_dim(ncid, dim.c_str(), NC_UNLIMITED, &item.values_dim), what, error))
                    return false;
                dims[1] = item.values_dim;
            }
            if (!check(nc->nc_def_var(ncid, item.name.c_str(), type, item.multi ? 2 : 1, dims, &item.values),
                       what, error) ||
                !compress(item.values, item.inner, element_size(item.spec.type), error))
                return false;
            if (!text_attribute(item.values, "long_name", item.spec.name, error) ||
                !text_attribute(item.values, "item_name", item.spec.name, error) ||
                !text_attribute(item.values, "item_type", type_name(item.spec.type), error) ||
                (!item.unit.empty() && !text_attribute(item.values, "units", item.unit, error)))
                return false;
            int fail = NC_NOERR;
            if (type == NC_INT) {
                fail = nc->nc_def_var_fill(ncid, item.values, 0, &kNetcdfIntFill);
            } else if (type == NC_FLOAT) {
                const float nan = std::numeric_limits<float>::quiet_NaN();
                fail = nc->nc_def_var_fill(ncid, item.values, 0, &nan);
            } else if (type == NC_DOUBLE) {
                const double nan = std::numeric_limits<double>::quiet_NaN();
                fail = nc->nc_def_var_fill(ncid, item.values, 0, &nan);
            }
            if (!check(fail, "fill value", error)) return false;

            std::string ancillary = item.name + "_status";
            item.count = -1;
            if (item.multi) {
                const std::string count = item.name + "_count";
                ancillary += " " + count;
                if (!check(nc->nc_def_var(ncid, count.c_str(), NC_INT, 1, &time_dim, &item.count), what, error) ||
                    !compress(item.count, 0, sizeof(int), error) ||
                    !text_attribute(item.count, "long_name",
                                    text ? "bytes of " + item.spec.name : "values of " + item.spec.name,
                                    error))
                    return false;
            }
            const std::string status = item.name + "_status";
            if (!check(nc->nc_def_var(ncid, status.c_str(), NC_INT, 1, &time_dim, &item.status), what, error) ||
                !compress(item.status, 0, sizeof(int), error) ||
                !text_attribute(item.status, "long_name",
                                "status of " + item.spec.name +
                                    " (0: delivered; else the server's status or the client code)",
                                error) ||
                !text_attribute(item.values, "ancillary_variables", ancillary, error))
                return false;
        }
        defined = true;
        return check(nc->nc_enddef(ncid), "definitions", error);
    }

    // Copies rows 0 to rows_written - 1 of variable `from_var` of file
    // `from` to `to_var` of this file: 1-D as 1-D, 2-D as 2-D (its first
    // `inner` columns), or 1-D into column 0 of a 2-D variable (`widen`).
    bool copy(int from, int from_var, int to_var, std::size_t inner, bool widen, const std::string &what,
              std::string *error)
    {
        nc_type type = NC_NAT;
        std::size_t size = 0;
        if (!check(nc->nc_inq_vartype(from, from_var, &type), what, error) ||
            !check(nc->nc_inq_type(from, type, nullptr, &size), what, error))
            return false;
        const bool two = inner > 0 && !widen;
        for (std::size_t first = 0; first < rows_written; first += chunk_rows) {
            const std::size_t n = std::min(chunk_rows, rows_written - first);
            const std::size_t start[2] = {first, 0};
            const std::size_t block[2] = {n, two ? inner : 1};
            bytes.resize(n * block[1] * size);
            if (!check(nc->nc_get_vara(from, from_var, start, block, bytes.data()), what, error) ||
                !check(nc->nc_put_vara(ncid, to_var, start, block, bytes.data()), what, error))
                return false;
        }
        return true;
    }

    // Rewrites the file with the shapes the items' `multi` now says (an
    // item that was 1-D made 2-D), beside `path`, then renames it over
    // `path`.  `before` holds the items as the open file has them.
    bool rewrite(const std::vector<Item> &before, std::string *error)
    {
        std::vector<char> temp(path.begin(), path.end());
        const char suffix[] = ".rewrite-XXXXXX";
        temp.insert(temp.end(), suffix, suffix + sizeof suffix);
        const int fd = ::mkstemp(temp.data());
        if (fd < 0) {
            *error = "cannot create a file beside " + path + " to widen an item: " + std::strerror(errno);
            return false;
        }
        ::close(fd);
        const std::string temp_path = temp.data();
        // The new file takes the rights of the one it replaces (mkstemp
        // makes it private).
        struct stat original {};
        if (::stat(path.c_str(), &original) == 0) ::chmod(temp_path.c_str(), original.st_mode & 07777);
        const int old_ncid = ncid, old_time = time_var, old_ur8 = ur8_var, old_time_dim = time_dim;
        int fresh = -1;
        int rc = nc->nc_create(temp_path.c_str(), NC_NETCDF4 | NC_CLOBBER, &fresh);
        bool ok = check(rc, "create " + temp_path, error);
        if (ok) {
            ncid = fresh;
            ok = begin(error) && define_items(error) &&
                 copy(old_ncid, old_time, time_var, 0, false, "time", error) &&
                 (old_ur8 < 0 || copy(old_ncid, old_ur8, ur8_var, 0, false, "time_ur8", error));
            for (std::size_t c = 0; ok && c < items.size(); ++c) {
                const Item &was = before[c];
                Item &item = items[c];
                const std::string what = "item " + item.spec.name;
                std::size_t inner = 0;
                if (was.multi) ok = check(nc->nc_inq_dimlen(old_ncid, was.values_dim, &inner), what, error);
                if (ok && was.multi == item.multi) {
                    // 1-D as it was; 2-D with its values so far (none:
                    // inner 0) and its counts.
                    if (!was.multi)
                        ok = copy(old_ncid, was.values, item.values, 0, false, what, error);
                    else
                        ok = (inner == 0 ||
                              copy(old_ncid, was.values, item.values, inner, false, what, error)) &&
                             copy(old_ncid, was.count, item.count, 0, false, what, error);
                } else if (ok) {
                    // 1-D to 2-D: each value into column 0, a count of 1
                    // for each delivered row with a value.
                    ok = copy(old_ncid, was.values, item.values, 0, true, what, error);
                    for (std::size_t first = 0; ok && first < rows_written; first += chunk_rows) {
                        const std::size_t n = std::min(chunk_rows, rows_written - first);
                        statuses.resize(n);
                        counts.resize(n);
                        ok = check(nc->nc_get_vara_int(old_ncid, was.status, &first, &n, statuses.data()), what,
                                   error);
                        for (std::size_t r = 0; r < n; ++r) counts[r] = statuses[r] == 0 ? 1 : 0;
                        for (const std::size_t row : was.empty_rows)
                            if (row >= first && row < first + n) counts[row - first] = 0;
                        ok = ok &&
                             check(nc->nc_put_vara_int(ncid, item.count, &first, &n, counts.data()), what, error);
                    }
                    item.empty_rows.clear();
                }
                ok = ok && copy(old_ncid, was.status, item.status, 0, false, what, error);
            }
            ok = ok && check(nc->nc_sync(ncid), "sync", error);
            if (ok && std::rename(temp_path.c_str(), path.c_str()) != 0) {
                *error = "cannot rename " + temp_path + " to " + path + ": " + std::strerror(errno);
                ok = false;
            }
        }
        if (!ok) {
            // The file as it was stays open, whole up to rows_written.
            if (fresh >= 0) nc->nc_close(fresh);
            ::unlink(temp_path.c_str());
            ncid = old_ncid;
            time_var = old_time;
            ur8_var = old_ur8;
            time_dim = old_time_dim;
            items = before;
            return false;
        }
        nc->nc_close(old_ncid);  // renamed over: what it says no longer matters
        return true;
    }

    bool write(const TM_Column &time_column, const TM_Column *columns, int events, std::string *error);
    // Whether the next `rows` rows of `columns` fit in the room left (a full
    // disk, the file size limit), so that a file that runs out of room
    // still closes whole: false with *error, nothing written, when not.
    bool room_for(const TM_Column *columns, std::size_t rows, std::string *error);
};

bool NetcdfWriter::State::write(const TM_Column &time_column, const TM_Column *columns, int events,
                                std::string *error)
{
    if (events <= 0) return true;
    const std::size_t rows = static_cast<std::size_t>(events);
    // An event with several values of an item: that item is 2-D (the first
    // batch decides; a later one rewrites the file with the item 2-D).
    std::vector<Item> before;
    for (std::size_t c = 0; c < items.size(); ++c) {
        Item &item = items[c];
        bool several = item.multi || item.spec.type == TM_ITEM_CHAR;
        for (std::size_t r = 0; r < rows && !several; ++r)
            several = columns[c].statuses[r] == 0 && columns[c].counts[r] > 1;
        if (several == item.multi) continue;
        if (defined && before.empty()) before = items;
        item.multi = true;
        for (std::size_t r = 0; r < rows; ++r)
            if (columns[c].statuses[r] == 0)
                item.widest =
                    std::max(item.widest,
                             static_cast<std::size_t>(std::clamp(columns[c].counts[r], 0, columns[c].width)));
    }
    if (!defined) {
        if (!define_items(error)) return false;
    } else if (!before.empty() && !rewrite(before, error)) {
        return false;
    }
    if (!room_for(columns, rows, error)) return false;

    const std::size_t start[2] = {rows_written, 0};
    const std::size_t one[2] = {rows, 1};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const float nanf = std::numeric_limits<float>::quiet_NaN();

    doubles.resize(rows);
    for (std::size_t r = 0; r < rows; ++r)
        doubles[r] = time_column.statuses[r] == 0 && time_column.counts[r] >= 1
                         ? static_cast<const double *>(
                               time_column.values)[r * static_cast<std::size_t>(time_column.width)]
                         : nan;
    if (!check(nc->nc_put_vara_double(ncid, time_var, start, one, doubles.data()), "time", error)) return false;
    if (ur8_var >= 0 &&
        !check(nc->nc_put_vara_double(ncid, ur8_var, start, one, doubles.data()), "time_ur8", error))
        return false;

    for (std::size_t c = 0; c < items.size(); ++c) {
        Item &item = items[c];
        const TM_Column &column = columns[c];
        const std::size_t width = static_cast<std::size_t>(column.width);
        const std::string what = "item " + item.spec.name;

        // Values per row, never beyond the row's room.
        auto delivered = [&](std::size_t r) {
            if (column.statuses[r] != 0) return std::size_t{0};
            const int count = std::clamp(column.counts[r], 0, column.width);
            if (item.spec.type == TM_ITEM_CHAR) return count > 0 ? static_cast<std::size_t>(count - 1) : 0;
            return static_cast<std::size_t>(count);
        };

        int rc = NC_NOERR;
        if (!item.multi) {
            // At most one value per row here.
            for (std::size_t r = 0; r < rows; ++r)
                if (column.statuses[r] == 0 && column.counts[r] <= 0)
                    item.empty_rows.push_back(rows_written + r);
            auto take = [&](std::size_t r) { return column.statuses[r] == 0 && column.counts[r] == 1; };
            if (item.spec.type == TM_ITEM_I4) {
                ints.resize(rows);
                for (std::size_t r = 0; r < rows; ++r)
                    ints[r] = take(r) ? static_cast<const int *>(column.values)[r * width] : kNetcdfIntFill;
                rc = nc->nc_put_vara_int(ncid, item.values, start, one, ints.data());
            } else if (item.spec.type == TM_ITEM_R4) {
                floats.resize(rows);
                for (std::size_t r = 0; r < rows; ++r)
                    floats[r] = take(r) ? static_cast<const float *>(column.values)[r * width] : nanf;
                rc = nc->nc_put_vara_float(ncid, item.values, start, one, floats.data());
            } else {
                for (std::size_t r = 0; r < rows; ++r)
                    doubles[r] = take(r) ? static_cast<const double *>(column.values)[r * width] : nan;
                rc = nc->nc_put_vara_double(ncid, item.values, start, one, doubles.data());
            }
            if (!check(rc, what, error)) return false;
        } else {
            std::size_t most = 0;
            counts.resize(rows);
            for (std::size_t r = 0; r < rows; ++r) {
                counts[r] = static_cast<int>(delivered(r));
                most = std::max(most, delivered(r));
            }
            if (!check(nc->nc_put_vara_int(ncid, item.count, start, one, counts.data()), what, error))
                return false;
            // The block is as wide as the values dimension already is, the
            // cells beyond a row's values holding the fill value as they
            // would unwritten: so the chunks are written whole across.  (HDF5
            // keeps a chunk written in part across in memory to the close:
            // memory would grow with the events.)
            std::size_t extent = 0;
            if (most > 0 && !check(nc->nc_inq_dimlen(ncid, item.values_dim, &extent), what, error)) return false;
            const std::size_t span = std::max(most, extent);
            // Wider events than so far: the cache holds the chunks they take.
            const std::size_t across = (span + item.inner - 1) / item.inner;
            if (across > item.across) {
                if (!cache_chunks(item.values, chunk_rows * item.inner * element_size(item.spec.type), across,
                                  error))
                    return false;
                item.across = across;
            }
            if (most > 0) {
                // The batch as one block of rows x span values.
                const std::size_t block[2] = {rows, span};
                if (item.spec.type == TM_ITEM_CHAR) {
                    chars.assign(rows * span, '\0');
                    for (std::size_t r = 0; r < rows; ++r)
                        std::memcpy(&chars[r * span], static_cast<const char *>(column.values) + r * width,
                                    delivered(r));
                    rc = nc->nc_put_vara_text(ncid, item.values, start, block, chars.data());
                } else if (item.spec.type == TM_ITEM_I4) {
                    ints.assign(rows * span, kNetcdfIntFill);
                    for (std::size_t r = 0; r < rows; ++r)
                        std::copy_n(static_cast<const int *>(column.values) + r * width, delivered(r),
                                    &ints[r * span]);
                    rc = nc->nc_put_vara_int(ncid, item.values, start, block, ints.data());
                } else if (item.spec.type == TM_ITEM_R4) {
                    floats.assign(rows * span, nanf);
                    for (std::size_t r = 0; r < rows; ++r)
                        std::copy_n(static_cast<const float *>(column.values) + r * width, delivered(r),
                                    &floats[r * span]);
                    rc = nc->nc_put_vara_float(ncid, item.values, start, block, floats.data());
                } else {
                    doubles.assign(rows * span, nan);
                    for (std::size_t r = 0; r < rows; ++r)
                        std::copy_n(static_cast<const double *>(column.values) + r * width, delivered(r),
                                    &doubles[r * span]);
                    rc = nc->nc_put_vara_double(ncid, item.values, start, block, doubles.data());
                }
                if (!check(rc, what, error)) return false;
            }
        }
        if (!check(nc->nc_put_vara_int(ncid, item.status, start, one, column.statuses), what, error))
            return false;
    }
    rows_written += rows;
    return true;
}

bool NetcdfWriter::State::room_for(const TM_Column *columns, std::size_t rows, std::string *error)
{
    // The batch as it comes (compression only makes it smaller), and room
    // for the file's own structures to grow and close.
    std::uint64_t batch = rows * 16;
    for (std::size_t c = 0; c < items.size(); ++c) {
        std::size_t most = 1;
        for (std::size_t r = 0; r < rows; ++r)
            most = std::max(most,
                            static_cast<std::size_t>(std::clamp(columns[c].counts[r], 0, columns[c].width)));
        batch += rows * (most * (items[c].spec.type == TM_ITEM_R8     ? 8
                                 : items[c].spec.type == TM_ITEM_CHAR ? 1
                                                                      : 4) +
                         8);
    }
    const std::uint64_t margin = (256u << 10) + (16u << 10) * (3 * items.size() + 2);
    bool by_size_limit = false;
    std::uint64_t room = room_left(path, &by_size_limit);
    if (room >= unsynced_bytes + batch + margin) {
        unsynced_bytes += batch;
        return true;
    }
    // Near the end of the room: what is cached goes out first, then the
    // room is measured again.
    if (!check(nc->nc_sync(ncid), "sync", error)) return false;
    unsynced_bytes = 0;
    room = room_left(path, &by_size_limit);
    if (room >= batch + margin) {
        unsynced_bytes = batch;
        return true;
    }
    *error = std::string("no room for more rows (") +
             (by_size_limit ? "the file size limit is reached" : "the file system is full") +
             "): the file keeps its " + std::to_string(rows_written) + " rows";
    return false;
}

NetcdfWriter::NetcdfWriter() : state_(new State) {}

NetcdfWriter::~NetcdfWriter()
{
    if (state_->preparing.joinable()) state_->preparing.join();
    std::string ignored;
    close(&ignored);
}

void NetcdfWriter::prepare()
{
    State &s = *state_;
    if (s.preparing.joinable() || s.ncid >= 0) return;
    keep_heap_top();
    try {
        // Loading the library takes longer than connecting; a failure
        // shows again, with its reason, in open().
        s.preparing = std::thread([] {
            if (const NetcdfCalls *calls = load_netcdf(nullptr)) calls->nc_initialize();
        });
    } catch (const std::system_error &) {
        // No thread: open() sets the library up itself.
    }
}

bool NetcdfWriter::open(const std::string &path, TimeColumns time, const std::string &time_item,
                        const std::vector<ItemSpec> &items, int rows_per_batch, const NetcdfInfo &info,
                        std::string *error)
{
    State &s = *state_;
    if (s.preparing.joinable()) s.preparing.join();
    const std::string problem = netcdf_name_problem(items, time);
    if (!problem.empty()) {
        *error = problem;
        return false;
    }
    s.path = path;
    s.time = time;
    s.time_item = time_item;
    s.chunk_rows =
        static_cast<std::size_t>(std::max(s.layout.chunk_rows > 0 ? s.layout.chunk_rows : rows_per_batch, 1));
    s.title = "Telemetry items of " + selection_of(info);
    s.source = "tmclient " + std::to_string(TMCLIENT_VERSION_MAJOR) + "." +
               std::to_string(TMCLIENT_VERSION_MINOR) + "." + std::to_string(TMCLIENT_VERSION_PATCH) +
               ", server " + server_of(info);
    s.history = history_of(info);
    s.domain = info.domain;
    s.items.clear();
    for (std::size_t i = 0; i < items.size(); ++i) {
        State::Item entry;
        entry.spec = items[i];
        entry.name = netcdf_variable_name(items[i].name);
        if (i < info.units.size()) entry.unit = info.units[i];
        s.items.push_back(entry);
    }
    s.nc = load_netcdf(error);
    if (s.nc == nullptr) return false;
    keep_heap_top();
    const int created = s.nc->nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &s.ncid);
    if (created != NC_NOERR) {
        *error = "cannot create " + path + ": " + s.nc->nc_strerror(created);
        s.ncid = -1;
        return false;
    }
    if (!s.begin(error)) {
        s.failure = *error;
        return false;
    }
    return true;
}

bool NetcdfWriter::write(const TM_Column &time, const TM_Column *columns, int events, std::string *error)
{
    State &s = *state_;
    if (s.ncid < 0 || !s.failure.empty()) {
        *error = s.ncid < 0 && s.failure.empty() ? "no NetCDF file open" : s.failure;
        return false;
    }
    errno = 0;
    if (s.write(time, columns, events, error)) return true;
    s.failure = *error;
    return false;
}

bool NetcdfWriter::sync(std::string *error)
{
    State &s = *state_;
    if (s.ncid < 0) return true;
    if (!s.failure.empty()) {
        *error = s.failure;
        return false;
    }
    errno = 0;
    if (s.check(s.nc->nc_sync(s.ncid), "sync", error)) {
        s.unsynced_bytes = 0;
        return true;
    }
    s.failure = *error;
    return false;
}

bool NetcdfWriter::close(std::string *error)
{
    State &s = *state_;
    if (s.ncid < 0) return true;
    bool whole = s.failure.empty();
    if (whole && !s.defined) whole = s.define_items(error);
    errno = 0;
    const int rc = s.nc->nc_close(s.ncid);
    s.ncid = -1;
    if (!whole) {
        if (s.failure.empty()) s.failure = *error;
        *error = s.failure;
        return false;
    }
    if (s.check(rc, "close", error)) return true;
    s.failure = *error;
    return false;
}

std::size_t NetcdfWriter::rows() const
{
    return state_->rows_written;
}

void NetcdfWriter::set_layout(const NetcdfLayout &layout)
{
    state_->layout = layout;
}

#endif

}  // namespace tmdump
