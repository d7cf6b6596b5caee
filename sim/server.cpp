#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "server/wire.h"

namespace tmsim {

namespace {

// A descriptor owned by one holder.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept
    {
        if (this != &other) reset(other.release());
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

int g_stop_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_stop_pipe[1], &byte, 1);
    errno = saved;
}

std::mutex g_log_mutex;

void log_line(bool verbose, const std::string &text)
{
    if (!verbose) return;
    std::lock_guard<std::mutex> lock(g_log_mutex);
    std::fprintf(stderr, "tmsim: %s\n", text.c_str());
}

Fd make_listener(const in_addr &address, int port, std::string *why)
{
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        *why = std::string("socket: ") + std::strerror(errno);
        return Fd();
    }
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = address;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(fd.get(), 128) != 0) {
        *why = std::string("cannot listen on port ") + std::to_string(port) + ": " + std::strerror(errno);
        return Fd();
    }
    return fd;
}

std::uint16_t bound_port(int fd)
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    return ntohs(sa.sin_port);
}

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Reads exactly `count` bytes.  False on end of stream, error, or when the
// deadline passes first.
bool read_exact(int fd, unsigned char *out, std::size_t count, const Deadline &deadline)
{
    std::size_t done = 0;
    while (done < count) {
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return false;
        }
        const ssize_t got = ::recv(fd, out + done, count - done, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

bool send_all(int fd, const unsigned char *data, std::size_t count)
{
    std::size_t done = 0;
    while (done < count) {
        const ssize_t sent = ::send(fd, data + done, count - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

struct Shared {
    const Settings &settings;
    TicketOffice tickets;
    std::uint16_t data_port;
    bool verbose;
};

// One request after another until the client leaves, a reply ends the
// connection, or the server stops (which shuts the socket down).
void serve(int fd, Session::Origin origin, Shared &shared)
{
    Session session(shared.settings, shared.tickets, shared.data_port, origin);
    Deadline deadline;
    if (origin == Session::Origin::kData) deadline = std::chrono::steady_clock::now() + kTicketWait;
    unsigned char frame[tm_wire::kFrameMax];
    std::vector<unsigned char> out;
    for (;;) {
        if (!read_exact(fd, frame, 4, deadline)) break;
        const std::uint32_t length = tm_wire::get_be32(frame);
        Reply reply;
        if (length < 1 || length > 1 + tm_wire::kPayloadMax) {
            reply = session.bad_frame(length);
        } else {
            if (!read_exact(fd, frame + 4, length, deadline)) break;
            reply = session.handle(frame[4], frame + tm_wire::kRequestHeader, length - 1);
        }
        if (session.set_up()) deadline.reset();

        // Header and body leave in one write.
        const std::size_t body = reply.status == kOk ? reply.body.size() : 0;
        out.resize(tm_wire::kReplyHeader + body);
        tm_wire::encode_reply_header(out.data(), reply.status, static_cast<std::uint32_t>(body));
        if (body != 0) std::memcpy(out.data() + tm_wire::kReplyHeader, reply.body.data(), body);
        if (!send_all(fd, out.data(), out.size()) || reply.close_after) break;
    }
    if (deadline) log_line(shared.verbose, "data connection closed without a valid ticket");
    // The client sees the end at once; the descriptor itself is closed when
    // the thread is joined.
    ::shutdown(fd, SHUT_RDWR);
}

struct Connection {
    Fd fd;
    std::thread thread;
    std::atomic<bool> done{false};
};

}  // namespace

int run_server(const Settings &settings, const ServerOptions &options)
{
    in_addr address{};
    if (::inet_pton(AF_INET, options.bind.c_str(), &address) != 1) {
        std::fprintf(stderr, "tmsim: --bind needs an IPv4 address, not \"%s\"\n", options.bind.c_str());
        return 1;
    }
    std::string why;
    Fd main_listener = make_listener(address, options.port, &why);
    Fd data_listener = main_listener.get() >= 0 ? make_listener(address, 0, &why) : Fd();
    if (main_listener.get() < 0 || data_listener.get() < 0) {
        std::fprintf(stderr, "tmsim: %s\n", why.c_str());
        return 1;
    }

    if (::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::fprintf(stderr, "tmsim: pipe: %s\n", std::strerror(errno));
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    Shared shared{settings, {}, bound_port(data_listener.get()), options.verbose};
    std::printf("listening on %s:%u\n", options.bind.c_str(), unsigned{bound_port(main_listener.get())});
    std::fflush(stdout);
    log_line(options.verbose,
             "data port " + std::to_string(shared.data_port) + ", data root " + settings.root.path());

    std::list<std::unique_ptr<Connection>> connections;
    for (;;) {
        pollfd fds[3] = {
            {main_listener.get(), POLLIN, 0}, {data_listener.get(), POLLIN, 0}, {g_stop_pipe[0], POLLIN, 0}};
        const int ready = ::poll(fds, 3, 1000);
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0 && fds[2].revents != 0) break;
        for (int i = 0; i < 2 && ready > 0; ++i) {
            if ((fds[i].revents & POLLIN) == 0) continue;
            Fd client(::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC));
            if (client.get() < 0) {
                if (errno == EMFILE || errno == ENFILE)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            const int on = 1;
            ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            const auto origin = i == 0 ? Session::Origin::kMain : Session::Origin::kData;
            log_line(options.verbose, std::string(i == 0 ? "set-up" : "data") + " connection accepted");
            auto connection = std::make_unique<Connection>();
            connection->fd = std::move(client);
            Connection *c = connection.get();
            try {
                c->thread = std::thread([c, origin, &shared] {
                    try {
                        serve(c->fd.get(), origin, shared);
                    } catch (const std::exception &e) {
                        log_line(true, std::string("connection dropped: ") + e.what());
                    }
                    c->done = true;
                });
            } catch (const std::system_error &e) {
                log_line(true, std::string("cannot start a connection thread: ") + e.what());
                continue;
            }
            connections.push_back(std::move(connection));
        }
        // The descriptor of a finished connection is closed only after its
        // thread has been joined, so a stop never shuts down a reused number.
        for (auto it = connections.begin(); it != connections.end();) {
            if ((*it)->done) {
                (*it)->thread.join();
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }

    main_listener.reset();
    data_listener.reset();
    for (auto &c : connections)
        if (!c->done) ::shutdown(c->fd.get(), SHUT_RDWR);
    for (auto &c : connections) c->thread.join();
    log_line(options.verbose, "stopped");
    return 0;
}

}  // namespace tmsim
