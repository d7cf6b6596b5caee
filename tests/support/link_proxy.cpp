/*
 * Relays TCP connections between a listening port and a target port, cutting them on purpose. An
 * acceptor thread takes clients and, while the link is up, settles a byte budget for each and
 * starts a relay thread, which opens its own connection to the target and copies both ways. The
 * stop pipe wakes the threads at shutdown, while a generation counter tells open relays that the
 * link went down. The destructor joins the threads before it closes the descriptors they poll.
 */
#include "link_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace {

// Small frames pass at once, as they would without the proxy.
void no_delay(int fd)
{
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Closes with RST instead of FIN: the peer sees a reset link.
void reset_close(int fd)
{
    // On, with a time of 0: close() drops unsent data and sends RST at once.
    linger abort_now{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
    ::close(fd);
}

int connect_loopback(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

LinkProxy::LinkProxy(const Options &options) : options_(options), random_(options.seed)
{
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("proxy: socket");
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr *>(&address), size) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &size) != 0 ||
        ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        ::close(listener_);
        throw std::runtime_error("proxy: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    // Started last, since accept_loop() polls the listener and the stop pipe from its first step.
    acceptor_ = std::thread([this] { accept_loop(); });
}

LinkProxy::~LinkProxy()
{
    const char byte = 0;
    // Never read: every later wait sees the pipe readable.
    while (::write(stop_pipe_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    // The acceptor goes first: it alone adds to relays_, so after this join the loop can walk the
    // vector without the mutex.
    acceptor_.join();
    for (std::thread &t : relays_) t.join();
    ::close(listener_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
}

void LinkProxy::set_down(bool down)
{
    down_.store(down);
    // Relays compare this count, not the flag, so going down and up again between two of their
    // polls still resets them.
    if (down) generation_.fetch_add(1);
}

void LinkProxy::accept_loop()
{
    for (;;) {
        pollfd waiting[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(waiting, 2, -1) < 0) continue;
        if (waiting[1].revents != 0) return;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        connections_.fetch_add(1);
        if (down_.load()) {
            reset_close(client);
            continue;
        }
        std::size_t budget = 0;
        if (options_.max_bytes > 0) {
            std::uniform_int_distribution<std::size_t> draw(options_.min_bytes, options_.max_bytes);
            // Only this thread draws, in accept order; clients turned away while the link is down
            // use up no draw.
            budget = draw(random_);
        }
        const std::lock_guard<std::mutex> hold(mutex_);
        relays_.emplace_back([this, client, budget] { relay(client, budget); });
    }
}

// Forwards both ways until either end closes, the budget is spent, the
// link goes down or the proxy stops.
void LinkProxy::relay(int client, std::size_t budget)
{
    const unsigned generation = generation_.load();
    const int server = connect_loopback(options_.target_port);
    if (server < 0) {
        reset_close(client);
        return;
    }
    no_delay(client);
    no_delay(server);
    std::size_t carried = 0;
    char buffer[16384];
    bool reset = false;
    for (;;) {
        pollfd waiting[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        // A change of generation_ wakes no descriptor, so the 50 ms timeout bounds how long an
        // idle relay takes to notice it.
        if (::poll(waiting, 3, 50) < 0 && errno != EINTR) break;
        if (waiting[2].revents != 0) break;
        if (generation_.load() != generation) {
            reset = true;
            break;
        }
        bool ended = false;
        for (int side = 0; side < 2 && !ended; ++side) {
            if (waiting[side].revents == 0) continue;
            const int from = side == 0 ? client : server;
            const int to = side == 0 ? server : client;
            std::size_t want = sizeof buffer;
            // Stops the read at the budget: with 20000, a full read of 16384 leaves 3616 for the
            // next, and the cut comes after exactly 20000 bytes. A budget of 0 sets no limit.
            if (budget > 0 && budget - carried < want) want = budget - carried;
            const ssize_t got = ::recv(from, buffer, want, 0);
            if (got <= 0) {
                ended = true;
                break;
            }
            for (ssize_t at = 0; at < got;) {
                const ssize_t sent = ::send(to, buffer + at, static_cast<std::size_t>(got - at), MSG_NOSIGNAL);
                if (sent <= 0) {
                    ended = true;
                    break;
                }
                at += sent;
            }
            carried += static_cast<std::size_t>(got);
            if (budget > 0 && carried >= budget) {
                reset = true;
                ended = true;
            }
        }
        if (ended) break;
    }
    // Counts cuts by budget or by set_down(true); a relay ended by a peer or by the stop pipe is
    // not counted, though both its sockets close with RST too.
    if (reset) resets_.fetch_add(1);
    reset_close(client);
    reset_close(server);
}
