// Reading a whole file that must be a plain file.  The file is opened
// non-blocking and close-on-exec: a FIFO or a device where a settings file or
// the error catalogue belongs would otherwise block the caller for ever, and
// a child process of the host must not inherit what the library opens.
#ifndef TMCLIENT_REGULAR_FILE_H
#define TMCLIENT_REGULAR_FILE_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/unique_fd.h"

// Reads the whole of `path` into `content`.  False when it cannot be opened,
// is not a regular file, is larger than `limit` bytes or a read fails.
inline bool read_regular_file(const char *path, std::string &content,
                              std::size_t limit = std::size_t{64} << 20)
{
    const UniqueFd file(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file.valid()) return false;
    const int fd = file.get();
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    if (static_cast<unsigned long long>(info.st_size) > limit) return false;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;

    content.clear();
    char block[8192];
    for (;;) {
        const ssize_t got = ::read(fd, block, sizeof block);
        if (got == 0) return true;
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (content.size() + static_cast<std::size_t>(got) > limit) return false;
        content.append(block, static_cast<std::size_t>(got));
    }
}

#endif
