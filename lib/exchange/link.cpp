// Connections as records: opening (resolve, connect, set-up exchange),
// limits, shut-down marks and release.
#include "exchange/link.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "errors/error_record.h"
#include "exchange/exchange.h"
#include "exchange/socket_fd.h"
#include "exchange/stream_limits.h"
#include "tmclient.h"

namespace tm_link {

namespace {

// Every link the library opened, and descriptors the caller passed that
// were given a limit or marked.  Records never move while they exist, so
// a stream's record may be used without the lock by its one caller.
std::mutex g_mutex;
std::unordered_map<int, std::unique_ptr<Link>> g_links;

// The record of `fd`, made when there is none.  Callers hold g_mutex.
Link &record_of(int fd)
{
    std::unique_ptr<Link> &slot = g_links[fd];
    if (!slot) slot.reset(new Link(fd));
    return *slot;
}

constexpr std::size_t kGrantSize = 8;  // data port and ticket

struct FreeAddressList {
    void operator()(addrinfo *list) const { freeaddrinfo(list); }
};

// Records a connection failure as `code` with a message from `format`
// and returns it with `err`, the system's number for the failure, in
// errno (recording looks the code up in the catalogue, which may change
// errno).
int connection_failure(int err, int code, const char *format, ...) __attribute__((format(printf, 3, 4)));
int connection_failure(int err, int code, const char *format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    gseerror(code, "%s", text);
    errno = err;
    return code;
}

// The system's text for an error number, as strerror gives it, without
// strerror's shared buffer.
std::string reason(int err)
{
    char text[256];
    const char *said = strerror_r(err, text, sizeof text);  // GNU: returns the text to use
    return said != nullptr ? said : "unknown error";
}

// A connect's outcome: 0 made, or the system's number for why not
// (ETIMEDOUT once the limit passed).
int finish_connect(const UniqueFd &fd, int limit_ms)
{
    const tm_limits::Deadline deadline(limit_ms);
    pollfd waiting{fd.get(), POLLOUT, 0};
    int ready;
    do {
        const int wait_ms = limit_ms > 0 ? deadline.remaining_ms() : -1;
        if (wait_ms == 0) return ETIMEDOUT;
        ready = poll(&waiting, 1, wait_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return errno;
    if (ready == 0) return ETIMEDOUT;
    int failure = 0;
    socklen_t size = sizeof failure;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &failure, &size) != 0) return errno;
    return failure;
}

// Connects `fd` to `address` within `limit_ms` (0: no limit): 0, or the
// system's number for the failure.  A connect interrupted by a signal goes
// on in the background; wait for it and take its outcome.  With a limit
// the connect runs without blocking for as long as it takes, then the
// socket blocks again with the limit on its calls.
int connect_to(const UniqueFd &fd, const sockaddr_in &address, int limit_ms)
{
    const int flags = limit_ms > 0 ? fcntl(fd.get(), F_GETFL) : 0;
    if (limit_ms > 0 && (flags < 0 || fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0)) return errno;
    int outcome = 0;
    if (connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        outcome =
            errno == EINTR || (limit_ms > 0 && errno == EINPROGRESS) ? finish_connect(fd, limit_ms) : errno;
    if (limit_ms > 0) fcntl(fd.get(), F_SETFL, flags);
    if (outcome == 0 && limit_ms > 0) tm_limits::apply_to_socket(fd.get(), limit_ms);
    return outcome;
}

// TM_ERR_CONNECTION_FAILED, or TM_ERR_TIMED_OUT, for a connect that failed
// with the system's number `err`.
int connect_failure(int err, const char *which, const Endpoint &where, long port)
{
    if (err == ETIMEDOUT && where.limit_ms > 0)
        return connection_failure(err, TM_ERR_TIMED_OUT, "No %s connection to server %s:%ld within %d ms",
                                  which, where.host.c_str(), port, where.limit_ms);
    return connection_failure(err, TM_ERR_CONNECTION_FAILED,
                              "Could not make %s connection to server %s:%ld: %s", which, where.host.c_str(),
                              port, reason(err).c_str());
}

// A set-up exchange that failed with `rc` (negative): the exchange's own
// message, prefixed with the server, and errno as the exchange left it
// (EPROTO for a reply that breaks the protocol).
int setup_failure(int rc, const Endpoint &where)
{
    const bool link = rc == TM_ERR_SEND_FAILED || rc == TM_ERR_RECEIVE_FAILED || rc == TM_ERR_TIMED_OUT;
    const int err = link ? errno : EPROTO;
    const std::string said = tme.message != nullptr ? tme.message : "";
    return connection_failure(err, rc, "Set-up exchange with server %s:%ld failed: %s", where.host.c_str(),
                              where.port, said.c_str());
}

// Requests are small and strictly alternate with replies; send each at once.
void send_without_delay(const UniqueFd &fd)
{
    const int on = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// One set-up exchange on a socket that is no stream yet: its result, with
// a failure of the exchange named with the server.  A server status
// passes through as it came.
int setup_exchange(TM_Request &request, const Endpoint &where)
{
    const int rc = SendReceiveWithin(&request, where.limit_ms);
    return rc < 0 ? setup_failure(rc, where) : rc;
}

// The connection step of either mode: the socket that becomes the stream.
int connect_stream(const Endpoint &where, UniqueFd *stream)
{
    const char *const server = where.host.c_str();

    UniqueFd setup = open_socket(AF_INET, SOCK_STREAM);
    if (!setup.valid()) {
        const int err = errno;
        return connection_failure(err, TM_ERR_SOCKET_NOT_CREATED,
                                  "Could not create setup socket for server %s:%ld: %s", server, where.port,
                                  reason(err).c_str());
    }

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (const int failed = getaddrinfo(server, nullptr, &hints, &found); failed != 0 || found == nullptr) {
        // The resolver's own number (EAI_..., negative here) unless it
        // reports a failure of the system.
        const int err = failed == EAI_SYSTEM ? errno : failed != 0 ? failed : EAI_NONAME;
        const char *said = failed == EAI_SYSTEM ? nullptr : gai_strerror(failed != 0 ? failed : EAI_NONAME);
        return connection_failure(err, TM_ERR_HOST_NOT_FOUND, "Could not find host %s:%ld: %s", server,
                                  where.port, said != nullptr ? said : reason(err).c_str());
    }
    const std::unique_ptr<addrinfo, FreeAddressList> addresses(found);
    sockaddr_in address{};
    std::memcpy(&address, found->ai_addr, sizeof address);
    address.sin_port = htons(static_cast<std::uint16_t>(where.port));

    // The limit bounds each connect and each set-up reply; the host name
    // lookup above is not bounded.
    if (const int err = connect_to(setup, address, where.limit_ms); err != 0)
        return connect_failure(err, "setup", where, where.port);
    send_without_delay(setup);

    if (where.threaded) {
        // The set-up connection itself becomes the stream; a positive
        // status on the announcement still counts as connected.
        TM_Request announce = make_request(setup.get(), tm_wire::kAnnounceThreaded);
        const int rc = setup_exchange(announce, where);
        if (rc < 0) return rc;
        *stream = std::move(setup);
        return 0;
    }

    // The set-up connection hands out a data port and a ticket.
    unsigned char grant[kGrantSize] = {};
    TM_Request ask = make_request(setup.get(), tm_wire::kTicket);
    ask.reply_buffer = grant;
    ask.reply_capacity = sizeof grant;
    if (const int rc = setup_exchange(ask, where); rc != 0) return rc;
    if (ask.reply_length == 0)
        return connection_failure(EPROTO, TM_ERR_NO_DATA, "Set-up exchange with server %s:%ld failed: %s",
                                  server, where.port, "Server returned no data?");
    if (ask.reply_length != sizeof grant)
        return connection_failure(EPROTO, TM_ERR_INCOMPLETE_VALUES,
                                  "Set-up exchange with server %s:%ld failed: %s", server, where.port,
                                  "Server returned incomplete set of bytes.");
    setup.reset();

    const long data_port = static_cast<long>(tm_wire::get_be32(grant) & 0xFFFFu);
    UniqueFd data = open_socket(AF_INET, SOCK_STREAM);
    if (!data.valid()) {
        const int err = errno;
        return connection_failure(err, TM_ERR_SOCKET_NOT_CREATED,
                                  "Could not create data socket for server %s:%ld: %s", server, data_port,
                                  reason(err).c_str());
    }
    address.sin_port = htons(static_cast<std::uint16_t>(data_port));
    if (const int err = connect_to(data, address, where.limit_ms); err != 0)
        return connect_failure(err, "data", where, data_port);
    send_without_delay(data);

    TM_Request present = make_request(data.get(), tm_wire::kTicket);
    std::memcpy(present.payload, grant + 4, 4);
    present.payload_length = 4;
    if (const int rc = setup_exchange(present, where); rc != 0) return rc;
    *stream = std::move(data);
    return 0;
}

}  // namespace

int open(const Endpoint &where, int *stream)
{
    UniqueFd connected;
    if (const int rc = connect_stream(where, &connected); rc != 0) return rc;
    try {
        const std::lock_guard<std::mutex> hold(g_mutex);
        // A record left by an earlier holder of the descriptor number (one
        // the caller closed itself) goes.
        std::unique_ptr<Link> &slot = g_links[connected.get()];
        slot.reset(new Link(connected.get()));
        slot->limit_ms.store(where.limit_ms, std::memory_order_relaxed);
    } catch (const std::bad_alloc &) {
        return internal_error(TM_ERR_NO_MEMORY, TM_FILE, "InitStreamSocket", __LINE__);
    }
    *stream = connected.release();
    return 0;
}

void forget(int stream)
{
    const std::lock_guard<std::mutex> hold(g_mutex);
    g_links.erase(stream);
}

void release(int stream)
{
    forget(stream);
    close_broken_stream(stream);
}

Link *find(int stream)
{
    const std::lock_guard<std::mutex> hold(g_mutex);
    const auto at = g_links.find(stream);
    return at == g_links.end() ? nullptr : at->second.get();
}

int reply_limit(int stream)
{
    const Link *link = find(stream);
    return link == nullptr ? 0 : link->limit_ms.load(std::memory_order_relaxed);
}

bool set_limit(int stream, int milliseconds)
{
    if (!tm_limits::apply_to_socket(stream, milliseconds)) return false;
    const std::lock_guard<std::mutex> hold(g_mutex);
    try {
        record_of(stream).limit_ms.store(milliseconds, std::memory_order_relaxed);
    } catch (const std::bad_alloc &) {
        // No record for a descriptor the caller made: its socket's own
        // time-outs still bound each blocking call.
    }
    return true;
}

int time_out(int sock, int milliseconds, bool mark)
{
    const int rc = gseerror(TM_ERR_TIMED_OUT, "No reply on socket id [%d] within %d ms", sock, milliseconds);
    shut_down(sock, mark);
    errno = ETIMEDOUT;
    return rc;
}

void shut_down(int sock, bool mark)
{
    ::shutdown(sock, SHUT_RDWR);
    if (!mark) return;
    const std::lock_guard<std::mutex> hold(g_mutex);
    try {
        record_of(sock).shut_down.store(true, std::memory_order_relaxed);
    } catch (const std::bad_alloc &) {
        // Unmarked, the shut-down socket still fails every later call.
    }
}

bool was_shut_down(int stream)
{
    const Link *link = find(stream);
    return link != nullptr && link->shut_down.load(std::memory_order_relaxed);
}

void interrupt(int stream)
{
    ::shutdown(stream, SHUT_RDWR);
}

int wait_readable(int fd, int milliseconds)
{
    const tm_limits::Deadline deadline(milliseconds);
    pollfd waiting{fd, POLLIN, 0};
    for (;;) {
        const int wait_ms = milliseconds > 0 ? deadline.remaining_ms() : 0;
        const int ready = poll(&waiting, 1, wait_ms);
        if (ready > 0) return 1;
        if (ready == 0) {
            if (wait_ms == 0) return 0;
            continue;  // woken a little early: the deadline decides
        }
        if (errno != EINTR) return -1;
    }
}

}  // namespace tm_link
