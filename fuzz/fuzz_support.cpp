/*
 * Support code for the fuzz targets: a per-process scratch directory, file and environment setup,
 * and the abort that FUZZ_CHECK and failed setup steps here end in.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

void fuzz_failure(const char *file, int line, const char *what)
{
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    std::abort();
}

namespace {

struct ScratchDir {
    std::string path;
    ScratchDir()
    {
        // Memory-backed when possible: the configuration file is synced to
        // disk on every change.
        char in_memory[] = "/dev/shm/tmfuzz.XXXXXX";
        // mkdtemp replaces the X's in place, so both templates must be writable arrays; the result
        // points into them and is copied into path before they go out of scope.
        char on_disk[] = "/tmp/tmfuzz.XXXXXX";
        const char *made = mkdtemp(in_memory);
        if (made == nullptr) made = mkdtemp(on_disk);
        if (made == nullptr) fuzz_failure(__FILE__, __LINE__, "mkdtemp");
        path = made;
    }
    ~ScratchDir()
    {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

}  // namespace

const std::string &scratch_dir()
{
    // abort() skips static destructors, so a failed check leaves the directory behind.
    static ScratchDir dir;
    return dir.path;
}

void write_file(const std::string &path, const std::uint8_t *data, std::size_t size)
{
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) fuzz_failure(__FILE__, __LINE__, "cannot write a scratch file");
    // With size 0 data is not touched; "wb" has already truncated the file to empty.
    if (size > 0) std::fwrite(data, 1, size, file);
    std::fclose(file);
}

void set_env(const char *name, const char *value)
{
    if (value != nullptr)
        setenv(name, value, 1);
    else
        unsetenv(name);
}
