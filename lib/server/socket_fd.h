// A move-only owner of one file descriptor: closes it when it goes out of
// scope, so no early return of the connection step leaves a socket open.
#ifndef TMCLIENT_SOCKET_FD_H
#define TMCLIENT_SOCKET_FD_H

#include <unistd.h>

class SocketFd {
public:
    SocketFd() = default;
    explicit SocketFd(int fd) : fd_(fd) {}
    ~SocketFd() { reset(); }
    SocketFd(SocketFd &&other) noexcept : fd_(other.release()) {}
    SocketFd &operator=(SocketFd &&other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    SocketFd(const SocketFd &) = delete;
    SocketFd &operator=(const SocketFd &) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Hands the descriptor to the caller, who closes it from now on.
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

#endif
