// The one owner of a file descriptor: move-only, closes what it holds when
// it goes out of scope, so that no early return leaves a descriptor open.
// Used by the library (sockets, the configuration file and its directory,
// plain files) and by the simulator (listeners, connections, epoll).
#ifndef TMCLIENT_UNIQUE_FD_H
#define TMCLIENT_UNIQUE_FD_H

#include <unistd.h>

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Hands the descriptor to the caller, who closes it from now on.
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes what is held and takes `fd` instead.
    void reset(int fd = -1)
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes now and reports whether the close succeeded (a deferred write
    // error shows up here).
    bool close() { return ::close(release()) == 0; }

private:
    int fd_ = -1;
};

#endif
