#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/unique_fd.h"
#include "exchange/wire.h"

namespace tmsim {

namespace {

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

UniqueFd make_listener(const in_addr &address, int port, std::string *why)
{
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) {
        *why = std::string("socket: ") + std::strerror(errno);
        return UniqueFd();
    }
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = address;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(fd.get(), 128) != 0) {
        *why = std::string("cannot listen on port ") + std::to_string(port) + ": " + std::strerror(errno);
        return UniqueFd();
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

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// Connections beyond the cap that are kept just long enough to answer their
// first request with TOO_MANY_CONNECTIONS; more than this are closed at once.
constexpr std::size_t kRefusalSlots = 16;
constexpr std::chrono::seconds kRefusalWait{2};
// Descriptors kept free of connections: standard streams, listeners, the
// event loop, and the files and directories a request opens for a moment.
constexpr int kSpareDescriptors = 32;
constexpr std::size_t kReadChunk = 64 * 1024;

// Epoll tags below the first connection number.
constexpr std::uint64_t kMainListenerTag = 0, kDataListenerTag = 1, kStopTag = 2, kHandoffTag = 3,
                        kFirstConnection = 4;

struct Connection {
    struct Pending {
        TimePoint due;
        std::vector<unsigned char> bytes;  // header and body
    };

    std::uint64_t id = 0;  // its epoll tag
    UniqueFd fd;
    std::unique_ptr<Session> session;  // null for a connection refused over the cap
    const char *kind = "";
    std::vector<unsigned char> in;  // received bytes not yet handled
    std::deque<Pending> pending;    // replies waiting for their time, in order
    std::size_t pending_bytes = 0;
    std::vector<unsigned char> out;  // replies due, not yet sent
    std::size_t out_sent = 0;
    TimePoint last_activity;
    std::optional<TimePoint> partial_since;   // a request frame has been half sent since
    std::optional<TimePoint> must_set_up_by;  // ticket (data port) or refusal deadline
    bool reading_done = false;                // end of stream, or a reply that ends the connection
    bool close_when_sent = false;             // a reply ends the connection
    bool dead = false;
    bool paused = false;  // not read while its unsent replies exceed the bound
    std::uint32_t interest = 0;

    std::size_t unsent() const { return out.size() - out_sent + pending_bytes; }
};

class EventLoop;

// What the event loops share: the settings, the tickets (one loop may hand
// out a ticket that another's connection presents), the connection count
// against the cap, and the loops themselves for handing connections over.
struct Shared {
    Shared(const Settings &s, const ServerOptions &o) : settings(s), options(o) {}
    const Settings &settings;
    const ServerOptions &options;
    std::uint16_t data_port = 0;
    std::size_t cap = 0;
    TicketOffice tickets;
    std::atomic<std::size_t> served{0};  // connections with a session, on every loop
    std::vector<EventLoop *> loops;
};

// One event loop on one thread.  Loop 0 also listens: it accepts every
// connection and hands the ones it serves to the loops in turn; refused
// connections stay with it for their short life.
class EventLoop {
public:
    EventLoop(Shared &shared, std::size_t index, UniqueFd main_listener, UniqueFd data_listener)
        : shared_(shared),
          settings_(shared.settings),
          options_(shared.options),
          index_(index),
          main_listener_(std::move(main_listener)),
          data_listener_(std::move(data_listener))
    {
    }

    // False with the reason when the loop cannot start.
    bool open(std::string *why);
    void run();

    // Called by loop 0 from its thread: this loop serves the connection.
    void hand_over(UniqueFd fd, bool data_port);

private:
    void watch(int fd, std::uint64_t tag, std::uint32_t events);
    void set_listening(bool on);
    void accept_from(int listener, bool data_port, TimePoint now);
    void adopt(UniqueFd fd, bool data_port, TimePoint now);
    void take_handed_over(TimePoint now);
    void read_from(Connection &c, TimePoint now);
    // Answers the complete request frames at the front of `bytes` while the
    // unsent replies stay within the bound; returns the bytes used.
    // *answered: whether any request was answered.
    std::size_t handle_bytes(Connection &c, const unsigned char *bytes, std::size_t size, TimePoint now,
                             bool *answered);
    // The frames waiting in c.in.
    void handle_frames(Connection &c, TimePoint now);
    // Notes whether a request frame is left half received.
    void track_partial(Connection &c, bool answered, TimePoint now);
    // Where the next reply goes: the unsent bytes, or the block of replies
    // held back until their due time.
    std::vector<unsigned char> &reply_buffer(Connection &c, TimePoint now)
    {
        return options_.latency.count() == 0 && c.pending.empty() ? c.out : held_replies(c, now);
    }
    std::vector<unsigned char> &held_replies(Connection &c, TimePoint now);
    void queue_reply(Connection &c, const Reply &reply, TimePoint now);
    void release_due(Connection &c, TimePoint now);
    void flush(Connection &c, TimePoint now);
    // Time-outs, resumption and the events to wait for; the next time the
    // connection needs attention goes into *wake.
    void tend(Connection &c, TimePoint now, TimePoint *wake);
    void close_connection(Connection &c);
    void drop_oldest_refusal();

    Shared &shared_;
    const Settings &settings_;
    const ServerOptions &options_;
    const std::size_t unsent_bound_ = options_.latency.count() == 0 ? kUnsentBound : kUnsentBoundWithLatency;
    std::size_t index_;
    UniqueFd main_listener_, data_listener_;  // loop 0 only
    UniqueFd epoll_;
    UniqueFd handoff_event_;  // an eventfd: connections wait in handoff_
    std::mutex handoff_mutex_;
    std::vector<std::pair<UniqueFd, bool>> handoff_;  // with "came to the data port"
    std::size_t next_loop_ = 0;                        // loop 0: where the next connection goes
    std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections_;
    std::uint64_t next_id_ = kFirstConnection;
    std::size_t refusing_ = 0;  // connections over the cap awaiting their answer
    bool listening_ = true;
    std::optional<TimePoint> listen_again_at_;  // after running out of descriptors
    unsigned char chunk_[kReadChunk];
};

bool EventLoop::open(std::string *why)
{
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (epoll_.get() < 0) {
        *why = std::string("epoll: ") + std::strerror(errno);
        return false;
    }
    watch(g_stop_pipe[0], kStopTag, EPOLLIN);
    handoff_event_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (handoff_event_.get() < 0) {
        *why = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    watch(handoff_event_.get(), kHandoffTag, EPOLLIN);
    if (index_ != 0) return true;
    watch(main_listener_.get(), kMainListenerTag, EPOLLIN);
    watch(data_listener_.get(), kDataListenerTag, EPOLLIN);

    // The cap may not exceed what the descriptor limit allows; the soft
    // limit is raised towards the hard one first.
    const std::size_t wanted = static_cast<std::size_t>(options_.max_connections);
    const std::size_t spare = kSpareDescriptors + 2 * shared_.loops.size();  // each loop's epoll and eventfd
    const rlim_t needed = static_cast<rlim_t>(wanted + kRefusalSlots + spare);
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < needed) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : std::min(needed, limit.rlim_max);
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    shared_.cap = wanted;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
        const long room = static_cast<long>(limit.rlim_cur) - static_cast<long>(kRefusalSlots) -
                          static_cast<long>(spare);
        shared_.cap = static_cast<std::size_t>(std::max(1L, room));
        log_line(true, "the descriptor limit (" + std::to_string(limit.rlim_cur) + ") allows " +
                           std::to_string(shared_.cap) + " connections, not " + std::to_string(wanted));
    }
    return true;
}

void EventLoop::watch(int fd, std::uint64_t tag, std::uint32_t events)
{
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tag;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev);
}

void EventLoop::set_listening(bool on)
{
    if (on == listening_) return;
    listening_ = on;
    for (const auto &[fd, tag] : {std::pair<int, std::uint64_t>{main_listener_.get(), kMainListenerTag},
                                  std::pair<int, std::uint64_t>{data_listener_.get(), kDataListenerTag}}) {
        if (on)
            watch(fd, tag, EPOLLIN);
        else
            ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    }
}

void EventLoop::accept_from(int listener, bool data_port, TimePoint now)
{
    for (int i = 0; i < 64; ++i) {
        UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (fd.get() < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: stop accepting for a moment rather
                // than wake up for the same pending connection again.
                log_line(true, std::string("cannot accept: ") + std::strerror(errno) + "; pausing 100 ms");
                set_listening(false);
                listen_again_at_ = now + std::chrono::milliseconds(100);
            }
            return;
        }
        const int on = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (shared_.served.load() < shared_.cap) {
            // Counted here, so that the cap holds while the connection is
            // on its way to another loop.
            const std::size_t served = ++shared_.served;
            EventLoop &to = *shared_.loops[next_loop_];
            next_loop_ = (next_loop_ + 1) % shared_.loops.size();
            log_line(options_.verbose, std::string(data_port ? "data" : "set-up") + " connection accepted (" +
                                           std::to_string(served) + " of " + std::to_string(shared_.cap) + ")" +
                                           (shared_.loops.size() > 1 ? " for loop " + std::to_string(to.index_)
                                                                     : std::string()));
            if (&to == this)
                adopt(std::move(fd), data_port, now);
            else
                to.hand_over(std::move(fd), data_port);
            continue;
        }
        // The status goes out at once, before any request: the client
        // reads it as the answer to its first one.  The connection is
        // kept a moment so that the request does not meet a closed
        // socket (which would reset the connection and lose the status);
        // with every place for that taken, the oldest refused goes.
        auto c = std::make_unique<Connection>();
        c->kind = data_port ? "data" : "set-up";
        c->last_activity = now;
        if (refusing_ >= kRefusalSlots) drop_oldest_refusal();
        log_line(options_.verbose, std::string(c->kind) + " connection refused: the cap of " +
                                       std::to_string(shared_.cap) + " connections is reached");
        c->must_set_up_by = now + kRefusalWait;
        c->fd = std::move(fd);
        Reply refusal;
        refusal.status = kTooManyConnections;
        queue_reply(*c, refusal, now - options_.latency);
        release_due(*c, now);
        flush(*c, now);
        ++refusing_;
        c->interest = EPOLLIN;
        c->id = next_id_++;
        watch(c->fd.get(), c->id, EPOLLIN);
        connections_.emplace(c->id, std::move(c));
    }
}

void EventLoop::adopt(UniqueFd fd, bool data_port, TimePoint now)
{
    auto c = std::make_unique<Connection>();
    c->kind = data_port ? "data" : "set-up";
    c->last_activity = now;
    c->session = std::make_unique<Session>(settings_, shared_.tickets, shared_.data_port,
                                           data_port ? Session::Origin::kData : Session::Origin::kMain);
    if (data_port) c->must_set_up_by = now + kTicketWait;
    c->fd = std::move(fd);
    c->interest = EPOLLIN;
    c->id = next_id_++;
    watch(c->fd.get(), c->id, EPOLLIN);
    connections_.emplace(c->id, std::move(c));
}

void EventLoop::hand_over(UniqueFd fd, bool data_port)
{
    {
        std::lock_guard<std::mutex> lock(handoff_mutex_);
        handoff_.emplace_back(std::move(fd), data_port);
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(handoff_event_.get(), &one, sizeof one);
}

void EventLoop::take_handed_over(TimePoint now)
{
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(handoff_event_.get(), &count, sizeof count);
    std::vector<std::pair<UniqueFd, bool>> arrived;
    {
        std::lock_guard<std::mutex> lock(handoff_mutex_);
        arrived.swap(handoff_);
    }
    for (auto &[fd, data_port] : arrived) adopt(std::move(fd), data_port, now);
}

void EventLoop::drop_oldest_refusal()
{
    auto oldest = connections_.end();
    for (auto it = connections_.begin(); it != connections_.end(); ++it)
        if (!it->second->session &&
            (oldest == connections_.end() || *it->second->must_set_up_by < *oldest->second->must_set_up_by))
            oldest = it;
    if (oldest == connections_.end()) return;
    close_connection(*oldest->second);
    connections_.erase(oldest);
}

void EventLoop::read_from(Connection &c, TimePoint now)
{
    for (;;) {
        handle_frames(c, now);
        if (c.reading_done || c.dead || c.unsent() > unsent_bound_) return;
        const ssize_t got = ::recv(c.fd.get(), chunk_, sizeof chunk_, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) c.dead = true;
            return;
        }
        if (got == 0) {
            // The client has finished sending; the replies it is owed still
            // go out.  A half-sent frame is dropped.
            c.reading_done = true;
            c.in.clear();
            c.partial_since.reset();
            return;
        }
        const std::size_t size = static_cast<std::size_t>(got);
        c.last_activity = now;
        if (c.in.empty()) {
            // The frames are answered where they arrived; only what is left
            // (a partial frame, or frames held back) is kept.
            bool answered = false;
            const std::size_t used = handle_bytes(c, chunk_, size, now, &answered);
            c.in.insert(c.in.end(), chunk_ + used, chunk_ + size);
            track_partial(c, answered, now);
        } else {
            c.in.insert(c.in.end(), chunk_, chunk_ + size);
        }
        // A short read has drained the socket: the event loop comes back
        // when more arrives, which saves a recv that would find nothing.
        if (size < sizeof chunk_) {
            handle_frames(c, now);
            return;
        }
    }
}

std::size_t EventLoop::handle_bytes(Connection &c, const unsigned char *bytes, std::size_t size, TimePoint now,
                                    bool *answered)
{
    if (c.reading_done || c.unsent() > unsent_bound_) return 0;
    if (!c.session) return size;  // refused: its status has gone out, requests are dropped
    std::vector<unsigned char> &to = reply_buffer(c, now);
    const std::size_t before = to.size();
    const Session::Fed fed = c.session->feed(bytes, size, &to, unsent_bound_ - c.unsent());
    if (&to != &c.out) c.pending_bytes += to.size() - before;
    if (c.session->set_up()) c.must_set_up_by.reset();
    *answered = *answered || fed.answered;
    if (fed.close) {
        c.reading_done = true;
        c.close_when_sent = true;
    }
    return fed.used;
}

void EventLoop::handle_frames(Connection &c, TimePoint now)
{
    bool answered = false;
    const std::size_t used = handle_bytes(c, c.in.data(), c.in.size(), now, &answered);
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(used));
    track_partial(c, answered, now);
}

void EventLoop::track_partial(Connection &c, bool answered, TimePoint now)
{
    if (c.in.empty() || c.reading_done)
        c.partial_since.reset();
    else if (!c.partial_since || answered)
        c.partial_since = now;
}

std::vector<unsigned char> &EventLoop::held_replies(Connection &c, TimePoint now)
{
    // Replies to the requests of one read share their due time and one
    // block, so a pipelining client costs no allocation per reply.
    const TimePoint due = now + options_.latency;
    if (c.pending.empty() || c.pending.back().due != due) c.pending.push_back(Connection::Pending{due, {}});
    return c.pending.back().bytes;
}

void EventLoop::queue_reply(Connection &c, const Reply &reply, TimePoint now)
{
    const std::size_t body = reply.status == kOk ? reply.body.size() : 0;
    std::vector<unsigned char> &to = reply_buffer(c, now);
    if (&to != &c.out) c.pending_bytes += tm_wire::kReplyHeader + body;
    const std::size_t at = to.size();
    to.resize(at + tm_wire::kReplyHeader + body);
    tm_wire::encode_reply_header(to.data() + at, reply.status, static_cast<std::uint32_t>(body));
    if (body != 0) std::memcpy(to.data() + at + tm_wire::kReplyHeader, reply.body.data(), body);
}

void EventLoop::release_due(Connection &c, TimePoint now)
{
    while (!c.pending.empty() && c.pending.front().due <= now) {
        const auto &bytes = c.pending.front().bytes;
        c.out.insert(c.out.end(), bytes.begin(), bytes.end());
        c.pending_bytes -= bytes.size();
        c.pending.pop_front();
    }
}

void EventLoop::flush(Connection &c, TimePoint now)
{
    while (c.out_sent < c.out.size()) {
        const ssize_t sent =
            ::send(c.fd.get(), c.out.data() + c.out_sent, c.out.size() - c.out_sent, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) c.dead = true;
            break;
        }
        c.out_sent += static_cast<std::size_t>(sent);
        c.last_activity = now;
    }
    if (c.out_sent == c.out.size()) {
        c.out.clear();
        c.out_sent = 0;
    } else if (c.out_sent >= kReadChunk && c.out_sent * 2 >= c.out.size()) {
        c.out.erase(c.out.begin(), c.out.begin() + static_cast<std::ptrdiff_t>(c.out_sent));
        c.out_sent = 0;
    }
}

void EventLoop::tend(Connection &c, TimePoint now, TimePoint *wake)
{
    release_due(c, now);
    if (!c.out.empty()) flush(c, now);
    if (c.dead) return;
    // Frames held back while the replies were over the bound are handled
    // once they drain: no new bytes may come to wake the connection up.
    if (!c.reading_done && c.unsent() <= unsent_bound_ && c.in.size() >= 4) {
        handle_frames(c, now);
        release_due(c, now);
        if (!c.out.empty()) flush(c, now);
        if (c.dead) return;
    }
    c.paused = c.unsent() > unsent_bound_;
    if (c.reading_done && c.unsent() == 0) {
        c.dead = true;  // all owed replies sent
        return;
    }

    // The reason is put into words only for a connection that is closed.
    const auto expired = [&](const std::optional<TimePoint> &deadline, const auto &why) {
        if (!deadline) return false;
        if (now >= *deadline) {
            log_line(options_.verbose, std::string(c.kind) + " connection closed: " + why());
            c.dead = true;
            return true;
        }
        *wake = std::min(*wake, *deadline);
        return false;
    };
    if (expired(c.must_set_up_by, [&] {
            return c.session ? "no valid ticket within " + std::to_string(kTicketWait.count()) + " s"
                             : std::string("refused earlier; its time is up");
        }))
        return;
    if (options_.idle_timeout.count() > 0 &&
        expired(c.last_activity + options_.idle_timeout,
                [&] { return "idle for " + std::to_string(options_.idle_timeout.count()) + " s"; }))
        return;
    if (!c.paused && c.partial_since &&
        expired(*c.partial_since + kHalfFrameWait,
                [] { return "a request frame half sent for " + std::to_string(kHalfFrameWait.count()) + " s"; }))
        return;
    if (!c.pending.empty()) *wake = std::min(*wake, c.pending.front().due);

    std::uint32_t interest = 0;
    if (!c.reading_done && !c.paused) interest |= EPOLLIN;
    if (!c.out.empty()) interest |= EPOLLOUT;
    if (interest != c.interest) {
        c.interest = interest;
        epoll_event ev{};
        ev.events = interest;
        ev.data.u64 = c.id;
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.fd.get(), &ev);
    }
}

void EventLoop::close_connection(Connection &c)
{
    if (c.session)
        --shared_.served;
    else
        --refusing_;
    // The descriptor leaves the epoll set when it is closed.
    ::shutdown(c.fd.get(), SHUT_RDWR);
}

void EventLoop::run()
{
    epoll_event events[64];
    TimePoint wake = Clock::now() + std::chrono::hours(1);
    for (;;) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count();
        const int ready = ::epoll_wait(epoll_.get(), events, 64,
                                       static_cast<int>(std::clamp<long long>(wait, 0, 60 * 60 * 1000)));
        if (ready < 0 && errno != EINTR) break;
        TimePoint now = Clock::now();
        bool stop = false;
        for (int i = 0; i < ready; ++i) {
            const std::uint64_t tag = events[i].data.u64;
            if (tag == kStopTag) {
                stop = true;
            } else if (tag == kHandoffTag) {
                take_handed_over(now);
            } else if (tag == kMainListenerTag || tag == kDataListenerTag) {
                accept_from(tag == kMainListenerTag ? main_listener_.get() : data_listener_.get(),
                            tag == kDataListenerTag, now);
            } else {
                const auto it = connections_.find(tag);
                if (it == connections_.end()) continue;
                Connection &c = *it->second;
                if ((events[i].events & (EPOLLERR | EPOLLHUP)) != 0) c.dead = true;
                if (!c.dead && (events[i].events & EPOLLIN) != 0) read_from(c, now);
                if (!c.dead && (events[i].events & EPOLLOUT) != 0) flush(c, now);
            }
        }
        if (stop) break;

        now = Clock::now();
        wake = now + std::chrono::hours(1);
        if (listen_again_at_) {
            if (now >= *listen_again_at_) {
                listen_again_at_.reset();
                set_listening(true);
            } else {
                wake = std::min(wake, *listen_again_at_);
            }
        }
        for (auto it = connections_.begin(); it != connections_.end();) {
            Connection &c = *it->second;
            if (!c.dead) tend(c, now, &wake);
            if (c.dead) {
                close_connection(c);
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &entry : connections_) ::shutdown(entry.second->fd.get(), SHUT_RDWR);
    connections_.clear();
}

}  // namespace

int run_server(const Settings &settings, const ServerOptions &options)
{
    in_addr address{};
    if (::inet_pton(AF_INET, options.bind.c_str(), &address) != 1) {
        std::fprintf(stderr, "tmsim: --bind needs an IPv4 address, not \"%s\"\n", options.bind.c_str());
        return 1;
    }
    std::string why;
    UniqueFd main_listener = make_listener(address, options.port, &why);
    UniqueFd data_listener = main_listener.get() >= 0 ? make_listener(address, 0, &why) : UniqueFd();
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

    const int main_port = bound_port(main_listener.get());
    Shared shared(settings, options);
    shared.data_port = bound_port(data_listener.get());
    const std::size_t threads = static_cast<std::size_t>(std::max(1, options.threads));
    std::vector<std::unique_ptr<EventLoop>> loops;
    for (std::size_t i = 0; i < threads; ++i) {
        loops.push_back(i == 0 ? std::make_unique<EventLoop>(shared, 0, std::move(main_listener),
                                                             std::move(data_listener))
                               : std::make_unique<EventLoop>(shared, i, UniqueFd(), UniqueFd()));
        shared.loops.push_back(loops.back().get());
    }
    // Loop 0 last: it sizes the cap, which counts every loop's descriptors.
    for (std::size_t i = threads; i-- > 0;) {
        if (!loops[i]->open(&why)) {
            std::fprintf(stderr, "tmsim: %s\n", why.c_str());
            return 1;
        }
    }
    std::printf("listening on %s:%d\n", options.bind.c_str(), main_port);
    std::fflush(stdout);
    log_line(options.verbose,
             "data port " + std::to_string(shared.data_port) + ", data root " + settings.root.path() + ", " +
                 std::to_string(threads) + (threads == 1 ? " event loop" : " event loops"));
    log_line(options.verbose,
             "limits: " + std::to_string(shared.cap) + " connections (then " + std::to_string(kRefusalSlots) +
                 " more answered TOO_MANY_CONNECTIONS), idle time-out " +
                 (options.idle_timeout.count() > 0 ? std::to_string(options.idle_timeout.count()) + " s"
                                                   : std::string("none")) +
                 ", half-sent frames " + std::to_string(kHalfFrameWait.count()) + " s, tickets " +
                 std::to_string(kTicketWait.count()) + " s, unsent replies " +
                 std::to_string((options.latency.count() == 0 ? kUnsentBound : kUnsentBoundWithLatency) >> 20) + " MiB per connection, latency " +
                 std::to_string(options.latency.count()) + " ms");
    std::vector<std::thread> others;
    for (std::size_t i = 1; i < threads; ++i) others.emplace_back([&loops, i] { loops[i]->run(); });
    loops[0]->run();
    for (std::thread &t : others) t.join();
    log_line(options.verbose, "stopped");
    return 0;
}

}  // namespace tmsim
