/*
 * Holds a loopback port whose queue of pending connections is kept full, so that a further connect
 * gets no answer. The constructor fills the queue and accepts nothing from it.
 */
#include "stalled_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

StalledListener::StalledListener()
{
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the kernel picks one; getsockname writes it back for the connects
    // below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
        ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &size) != 0)
        throw std::runtime_error("stalled listener: no port");
    port_ = ntohs(address.sin_port);
    // A queue of length 0 takes one or two connections; later ones stay
    // unanswered.  Four are more than enough.
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, as an unanswered connect would otherwise hang the constructor.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        waiting_.push_back(fd);
    }
}

StalledListener::~StalledListener()
{
    for (const int fd : waiting_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
}
