// The NetCDF C library, loaded when tmdump first writes NetCDF.
//
// Linked at start, the library and what it needs (HDF5, curl, TLS and
// more: some forty shared objects) cost every tmdump run about 18 ms of
// loading and relocation before main, whatever the format.  tmdump loads
// it only for --format netcdf, on the thread that sets the export up while
// the connection is made, and calls it through this table.
#pragma once

#include <netcdf.h>

#include <string>

namespace tmdump {

// The calls tmdump makes, named as in netcdf.h.
#define TMDUMP_NETCDF_CALLS(X) \
    X(nc_initialize)           \
    X(nc_create)               \
    X(nc_enddef)               \
    X(nc_sync)                 \
    X(nc_close)                \
    X(nc_strerror)             \
    X(nc_def_dim)              \
    X(nc_def_var)              \
    X(nc_def_var_fill)         \
    X(nc_def_var_deflate)      \
    X(nc_def_var_chunking)     \
    X(nc_set_var_chunk_cache)  \
    X(nc_put_att_text)         \
    X(nc_inq_dimlen)           \
    X(nc_inq_type)             \
    X(nc_inq_vartype)          \
    X(nc_put_vara)             \
    X(nc_put_vara_text)        \
    X(nc_put_vara_int)         \
    X(nc_put_vara_float)       \
    X(nc_put_vara_double)      \
    X(nc_get_vara)             \
    X(nc_get_vara_int)

struct NetcdfCalls {
#define TMDUMP_NETCDF_MEMBER(name) decltype(&::name) name = nullptr;
    TMDUMP_NETCDF_CALLS(TMDUMP_NETCDF_MEMBER)
#undef TMDUMP_NETCDF_MEMBER
};

// Loads the library once (any thread; later calls return the first
// outcome): the table, or nullptr and *error saying which library could
// not be loaded and why.  HDF5's exit handler is turned off before the
// library is first used (see netcdf_writer.cpp).
const NetcdfCalls *load_netcdf(std::string *error);

}  // namespace tmdump
