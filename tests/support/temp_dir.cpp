/*
 * Makes a uniquely named directory and deletes its tree on destruction; PrivateHome points HOME at
 * one and restores the old setting before its directory goes.
 */
#include "temp_dir.h"

#include <ftw.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    // The result is ignored and 0 returned, so the walk continues past an entry that cannot be
    // removed.
    std::remove(path);
    return 0;
}

}  // namespace

TempDir::TempDir(const std::string &tag)
{
    const char *base = std::getenv("TMPDIR");
    // mkdtemp replaces the X characters in place, which turns pattern into the real path.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + tag + "-XXXXXX";
    if (!::mkdtemp(&pattern[0]))
        throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
    path_ = pattern;
}

TempDir::~TempDir()
{
    ::nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

PrivateHome::PrivateHome() : dir_("tmclient-home")
{
    if (const char *home = std::getenv("HOME")) {
        had_home_ = true;
        old_home_ = home;
    }
    ::setenv("HOME", dir_.path().c_str(), 1);
}

PrivateHome::~PrivateHome()
{
    if (had_home_)
        ::setenv("HOME", old_home_.c_str(), 1);
    else
        ::unsetenv("HOME");
}
