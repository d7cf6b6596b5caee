#include "netcdf_library.h"

#include <dlfcn.h>

namespace tmdump {

namespace {

// The library's file name as the build found it (its SONAME), so that the
// same major version is loaded that the header describes.
#ifndef TMDUMP_NETCDF_LIBRARY
#define TMDUMP_NETCDF_LIBRARY "libnetcdf.so"
#endif

struct Loaded {
    NetcdfCalls calls;
    bool ok = false;
    std::string error;
};

// HDF5, under NetCDF-4, closes the files still open from an exit handler
// of its own; after a close that failed (a full disk, a file size limit)
// that handler crashes on what the failed close left.  The writer closes
// its files itself, so the handler is left out: asked of HDF5 (when it is
// the library under NetCDF) before it starts.
void no_hdf5_exit_handler(void *library)
{
    using DontAtExit = int (*)();
    if (void *symbol = ::dlsym(library, "H5dont_atexit")) reinterpret_cast<DontAtExit>(symbol)();
}

Loaded load()
{
    Loaded loaded;
    // Never closed: HDF5 keeps state until the process ends.
    void *library = ::dlopen(TMDUMP_NETCDF_LIBRARY, RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr) {
        const char *why = ::dlerror();
        loaded.error = std::string("cannot load the NetCDF library ") + TMDUMP_NETCDF_LIBRARY + ": " +
                       (why != nullptr ? why : "unknown reason");
        return loaded;
    }
    bool complete = true;
#define TMDUMP_NETCDF_RESOLVE(name)                                                                  \
    if (void *symbol = ::dlsym(library, #name)) {                                                    \
        loaded.calls.name = reinterpret_cast<decltype(&::name)>(symbol);                            \
    } else if (complete) {                                                                           \
        complete = false;                                                                            \
        loaded.error = std::string("the NetCDF library ") + TMDUMP_NETCDF_LIBRARY + " lacks " #name; \
    }
    TMDUMP_NETCDF_CALLS(TMDUMP_NETCDF_RESOLVE)
#undef TMDUMP_NETCDF_RESOLVE
    if (!complete) return loaded;
    no_hdf5_exit_handler(library);
    loaded.ok = true;
    return loaded;
}

}  // namespace

const NetcdfCalls *load_netcdf(std::string *error)
{
    static const Loaded loaded = load();
    if (!loaded.ok) {
        if (error != nullptr) *error = loaded.error;
        return nullptr;
    }
    return &loaded.calls;
}

}  // namespace tmdump
