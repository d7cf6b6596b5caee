/*
 * Plays scripted sessions to clients on a loopback port, one connection per script, in order and
 * one at a time on a background thread. A script drives its connection through blocking calls;
 * those that wait for the client also watch the stop pipe, so stop() can end them. Requests, the
 * connection count and failure texts gather under one mutex, and the accessors return copies that
 * a test can read while the thread runs. A second serve() needs a wait() first.
 */
#include "loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace {

// With port 0 the kernel picks a free one; *bound receives the port really in use. The caller owns
// the returned socket.
int listen_on(std::uint16_t port, std::uint16_t *bound)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("loopback: socket");
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), size) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        ::close(fd);
        throw std::runtime_error("loopback: cannot listen on port " + std::to_string(port));
    }
    *bound = ntohs(address.sin_port);
    return fd;
}

// Carries a stop out through a running script. It is itself a std::exception, so run() must catch
// it first, or a normal stop would be listed as a failure.
struct Stopped : std::runtime_error {
    Stopped() : std::runtime_error("server stopped") {}
};

}  // namespace

LoopbackServer::LoopbackServer(std::uint16_t port)
{
    listener_ = listen_on(port, &port_);
    // The destructor does not run when a constructor throws, so the listener is closed here by
    // hand.
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        ::close(listener_);
        throw std::runtime_error("loopback: pipe");
    }
}

LoopbackServer::~LoopbackServer()
{
    stop();
    ::close(listener_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
}

void LoopbackServer::serve(std::vector<Session> sessions)
{
    // A thread that has finished stays joinable until wait(). After stop() the pipe remains
    // readable, so scripts handed over then are not played.
    if (thread_.joinable()) throw std::logic_error("loopback: already serving");
    thread_ = std::thread([this, sessions = std::move(sessions)]() mutable { run(std::move(sessions)); });
}

void LoopbackServer::wait()
{
    if (thread_.joinable()) thread_.join();
}

void LoopbackServer::stop()
{
    const char byte = 0;
    // The byte is never read, so every later wait sees the pipe readable.
    while (::write(stop_pipe_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    wait();
}

int LoopbackServer::connections() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

std::vector<Bytes> LoopbackServer::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::string LoopbackServer::failures() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
}

LoopbackServer::Session LoopbackServer::answer_each(std::vector<Bytes> replies)
{
    return [replies = std::move(replies)](LoopbackConnection &connection) {
        // Two replies give read, write, read, write; then the script returns and run() closes the
        // connection.
        for (const Bytes &answer : replies) {
            connection.read_request();
            connection.write(answer);
        }
    };
}

LoopbackServer::Session LoopbackServer::send_and_end(Bytes bytes)
{
    return [bytes = std::move(bytes)](LoopbackConnection &connection) {
        connection.write(bytes);
        // Only the sending side ends here. Closing the whole socket with request bytes still
        // unread could send RST and cost the client replies it has not read yet, so the next call
        // drains them until the client closes.
        connection.end_replies();
        connection.wait_for_close();
    };
}

bool LoopbackServer::wait_readable(int fd) const
{
    pollfd waiting[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(waiting, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return false;
        // Checked before fd, so a stop wins even when data is waiting.
        if (waiting[1].revents != 0) return false;
        // A hang-up or error counts as readable too; the caller's next recv() or accept4() reports
        // it.
        if (waiting[0].revents != 0) return true;
    }
}

void LoopbackServer::run(std::vector<Session> sessions)
{
    for (Session &session : sessions) {
        if (!wait_readable(listener_)) return;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            failures_ += "accept failed\n";
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++connections_;
        }
        // Replies go out as written: a script answering request by request
        // would otherwise wait for the client's delayed acknowledgements.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        LoopbackConnection connection(*this, fd);
        try {
            session(connection);
        } catch (const Stopped &) {
            ::close(fd);
            return;
        } catch (const std::exception &failure) {
            // A failed script costs only its own connection: its text becomes one line and the
            // next script still runs.
            std::lock_guard<std::mutex> lock(mutex_);
            failures_ += std::string(failure.what()) + "\n";
        }
        ::close(fd);
    }
}

void LoopbackConnection::read_exact(std::uint8_t *at, std::size_t count)
{
    while (count > 0) {
        if (!server_.wait_readable(fd_)) throw Stopped();
        // May return less than asked: for 12 bytes, a first read of 8 moves the pointer on and
        // leaves 4 for the next round.
        const ssize_t got = ::recv(fd_, at, count, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw std::runtime_error("loopback: client closed the connection");
        at += got;
        count -= static_cast<std::size_t>(got);
    }
}

Bytes LoopbackConnection::read_request()
{
    Bytes frame = read_request_frame([this](std::uint8_t *at, std::size_t n) { read_exact(at, n); });
    // Locked only once the frame is complete, so requests() does not block while a client is slow.
    // A frame cut short throws above and is not recorded.
    std::lock_guard<std::mutex> lock(server_.mutex_);
    server_.requests_.push_back(frame);
    return frame;
}

void LoopbackConnection::write(const Bytes &bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error here instead of a SIGPIPE that
        // would end the process.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("loopback: write failed");
        done += static_cast<std::size_t>(n);
    }
}

void LoopbackConnection::end_replies()
{
    ::shutdown(fd_, SHUT_WR);
}

// Discards what still arrives. True means the client closed or reset the connection, false that
// the server was stopped; unlike read_exact() it does not throw Stopped.
bool LoopbackConnection::wait_for_close()
{
    std::uint8_t scratch[256];
    for (;;) {
        if (!server_.wait_readable(fd_)) return false;
        const ssize_t got = ::recv(fd_, scratch, sizeof scratch, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return true;
    }
}

std::uint16_t closed_loopback_port()
{
    // The kernel picks a free port and the listener closes at once, so connecting there is refused
    // as long as nothing else takes the port.
    std::uint16_t port = 0;
    ::close(listen_on(0, &port));
    return port;
}
