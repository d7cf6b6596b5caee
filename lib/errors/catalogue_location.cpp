// Locating the error catalogue.  An install puts the catalogue at
// <prefix>/share/tmclient/config/PelgoErrorDB.xml; a program linked against
// that install should name its errors without setting
// VELDAN_Pelgo_Client_Home, and should keep doing so when the prefix is
// copied or moved elsewhere.  So the path is derived from where the library
// itself was loaded from, never from the prefix it was configured with.
// A program that finds no catalogue file at all (one linked statically and
// not installed beside a catalogue) still names its errors: the shipped
// catalogue is compiled in as the last place to look.
#include "errors/catalogue_location.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "errors/error_record.h"
#include "common/regular_file.h"

#ifndef TM_CATALOGUE_FROM_LIBDIR
#define TM_CATALOGUE_FROM_LIBDIR "../share"
#endif

namespace tm_errors {

namespace {

constexpr char kCatalogueBelowData[] = "/tmclient/config/PelgoErrorDB.xml";

// The resolved path of the file this code was loaded from, or empty.
std::string loaded_file()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void *>(&installed_catalogue_path), &info) == 0 ||
        info.dli_fname == nullptr || info.dli_fname[0] == '\0')
        return {};
    // The main program is reported by the name it was started with, which
    // may have been found on PATH; the kernel knows its file.
    const char *name = std::strchr(info.dli_fname, '/') != nullptr ? info.dli_fname : "/proc/self/exe";
    char resolved[PATH_MAX];
    if (::realpath(name, resolved) == nullptr) return {};
    return resolved;
}

std::string locate_installed_catalogue()
{
    std::string file = loaded_file();
    const std::size_t slash = file.rfind('/');
    if (slash == std::string::npos) return {};
    file.resize(slash + 1);
    return file + TM_CATALOGUE_FROM_LIBDIR + kCatalogueBelowData;
}

}  // namespace

const std::string &installed_catalogue_path()
{
    // Never destroyed: an error may still be recorded while the process
    // exits (another thread, or a destructor of the host's).
    static const std::string *const path = new std::string(locate_installed_catalogue());
    return *path;
}

int catalogue_path(char *path, std::size_t size)
{
    if (path == nullptr || size == 0) return -1;
    int length = -1;
    if (const char *home = std::getenv("VELDAN_Pelgo_Client_Home"); home != nullptr) {
        length = std::snprintf(path, size, "%s/config/PelgoErrorDB.xml", home);
    } else {
        try {
            const std::string &installed = installed_catalogue_path();
            if (installed.empty()) return -1;
            length = std::snprintf(path, size, "%s", installed.c_str());
        } catch (const std::bad_alloc &) {
            return -1;  // the path is worked out again next time
        }
    }
    if (length < 0 || static_cast<std::size_t>(length) >= size) return -1;
    return length;
}

bool read_catalogue(std::string &content)
{
    char path[kPathBufferSize];
    try {
        if (std::getenv("VELDAN_Pelgo_Client_Home") != nullptr) {
            return catalogue_path(path, sizeof path) >= 0 && read_regular_file(path, content);
        }
        if (catalogue_path(path, sizeof path) >= 0) {
            struct stat info {};
            // Anything in the installed catalogue's place is read as it is;
            // only an absent file (or directory) leaves it to the copy.
            if (::stat(path, &info) == 0 || (errno != ENOENT && errno != ENOTDIR))
                return read_regular_file(path, content);
        }
        content.assign(reinterpret_cast<const char *>(kShippedCatalogue), kShippedCatalogueSize);
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

}  // namespace tm_errors
