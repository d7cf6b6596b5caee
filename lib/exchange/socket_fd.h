// Descriptors of the connection: the one place sockets are created (held
// by a UniqueFd, so no early return of the connection step leaves a socket
// open), and the release of a stream whose connection has broken.
#ifndef TMCLIENT_SOCKET_FD_H
#define TMCLIENT_SOCKET_FD_H

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/unique_fd.h"

// A new socket, close-on-exec so that no child of the host inherits it, and
// never on descriptors 0, 1 or 2: those belong to the host's standard
// streams even when the host has closed them, and a socket there would
// receive what the host prints.  Invalid when no socket can be had.
inline UniqueFd open_socket(int domain, int type, int protocol = 0)
{
    UniqueFd fd(::socket(domain, type | SOCK_CLOEXEC, protocol));
    if (!fd.valid() || fd.get() > STDERR_FILENO) return fd;
    // The copy lands above 2; the original closes with `fd`.
    return UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

// Closes a stream whose connection is broken, so that nothing is left to
// leak.  Only a socket above the standard descriptors can be one the
// library opened; anything else the caller passed stays as it is.
inline void close_broken_stream(int stream)
{
    int type = 0;
    socklen_t size = sizeof type;
    if (stream > STDERR_FILENO && ::getsockopt(stream, SOL_SOCKET, SO_TYPE, &type, &size) == 0)
        ::close(stream);
}

#endif
