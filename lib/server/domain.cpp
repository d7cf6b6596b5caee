// Domain connection: reaching the server in either connection mode, naming
// the data domain of the new stream, and the settings the connection reads.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "common/malloc_text.h"
#include "config/parameter_numbers.h"
#include "errors/error_record.h"
#include "server/exchange.h"
#include "server/server_settings.h"
#include "server/socket_fd.h"
#include "server/stream_limits.h"
#include "tmclient.h"

namespace {

constexpr long kDefaultPort = 5009;
constexpr long kLargestPort = 65535;
constexpr std::size_t kServerNameMax = 255;     // longest host text the connection accepts
constexpr std::size_t kSelectionTextMax = 254;  // longest site or server text that can be stored
constexpr std::size_t kGrantSize = 8;           // data port and ticket

const char kTooLong[] = "Variable length exceeds maximum number of characters.";

struct FreeAddressList {
    void operator()(addrinfo *list) const { freeaddrinfo(list); }
};

enum class Connect { kMade, kFailed, kTimedOut };

// Waits until the connect in progress on `fd` is through, at most
// `limit_ms` (0: as long as it takes; a signal resumes the wait against
// the same deadline), and takes its outcome.
Connect finish_connect(const UniqueFd &fd, int limit_ms)
{
    const tm_limits::Deadline deadline(limit_ms);
    pollfd waiting{fd.get(), POLLOUT, 0};
    int ready;
    do {
        const int wait_ms = limit_ms > 0 ? deadline.remaining_ms() : -1;
        if (wait_ms == 0) return Connect::kTimedOut;
        ready = poll(&waiting, 1, wait_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return Connect::kTimedOut;
    int failure = 0;
    socklen_t size = sizeof failure;
    const bool made =
        ready == 1 && getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &failure, &size) == 0 && failure == 0;
    return made ? Connect::kMade : Connect::kFailed;
}

// Connects `fd` to `address` within `limit_ms` (0: no limit).  A connect
// interrupted by a signal goes on in the background; wait for it and take
// its outcome.  With a limit the connect runs without blocking for as long
// as it takes, then the socket blocks again.
Connect connect_to(const UniqueFd &fd, const sockaddr_in &address, int limit_ms)
{
    const int flags = limit_ms > 0 ? fcntl(fd.get(), F_GETFL) : 0;
    if (limit_ms > 0 && (flags < 0 || fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0))
        return Connect::kFailed;
    Connect outcome = Connect::kMade;
    if (connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        outcome = errno == EINTR || (limit_ms > 0 && errno == EINPROGRESS) ? finish_connect(fd, limit_ms)
                                                                           : Connect::kFailed;
    if (limit_ms > 0) fcntl(fd.get(), F_SETFL, flags);
    if (outcome == Connect::kMade && limit_ms > 0) tm_limits::apply_to_socket(fd.get(), limit_ms);
    return outcome;
}

// TM_ERR_CONNECTION_FAILED or TM_ERR_TIMED_OUT for a connect that did not succeed.
int connect_failure(Connect outcome, const char *which, const char *server, int limit_ms)
{
    if (outcome == Connect::kTimedOut)
        return gseerror(TM_ERR_TIMED_OUT, "No %s connection to server %s within %d ms", which, server,
                        limit_ms);
    return gseerror(TM_ERR_CONNECTION_FAILED, "Could not make %s connection to server %s", which, server);
}

// Requests are small and strictly alternate with replies; send each at once.
void send_without_delay(const UniqueFd &fd)
{
    const int on = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// The port of parameter 4 (5009 when it is not set), or -1 when it is out of range.
long configured_port()
{
    const MallocText text(tm_get_parameter(tm_parameter::kPort));
    if (!text) return kDefaultPort;
    // Decimal, 0x hexadecimal or 0 octal; trailing text is ignored.
    const long port = std::strtol(text.get(), nullptr, 0);
    return port < 0 || port > kLargestPort ? -1 : port;
}

// Opens the connection that becomes a stream and stores its socket in
// *stream.  Every failure closes what the step still holds open.
int InitStreamSocket(int *stream, const tm_server::Settings &settings)
{
    const bool threaded = settings.threaded;
    const char *const server = settings.host.c_str();
    const long port = settings.port;

    UniqueFd setup = open_socket(AF_INET, SOCK_STREAM);
    if (!setup.valid()) return gseerror(TM_ERR_SOCKET_NOT_CREATED, "Could not create setup socket");

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(server, nullptr, &hints, &found) != 0 || found == nullptr)
        return gseerror(TM_ERR_HOST_NOT_FOUND, "Could not find host");
    const std::unique_ptr<addrinfo, FreeAddressList> addresses(found);
    sockaddr_in address{};
    std::memcpy(&address, found->ai_addr, sizeof address);
    address.sin_port = htons(static_cast<std::uint16_t>(port));

    // A limit set for new connections bounds each connect and each set-up
    // reply; the host name lookup above is not bounded.
    const int limit_ms = settings.limit_ms;
    if (const Connect made = connect_to(setup, address, limit_ms); made != Connect::kMade)
        return connect_failure(made, "setup", server, limit_ms);
    send_without_delay(setup);

    if (threaded) {
        // The set-up connection itself becomes the stream; a positive
        // status on the announcement still counts as connected.
        TM_Request announce = make_request(setup.get(), tm_wire::kAnnounceThreaded);
        const int rc = SendReceiveWithin(&announce, limit_ms);
        if (rc < 0) return rc;
        *stream = setup.release();
        return 0;
    }

    // The set-up connection hands out a data port and a ticket.
    unsigned char grant[kGrantSize] = {};
    TM_Request ask = make_request(setup.get(), tm_wire::kTicket);
    ask.reply_buffer = grant;
    ask.reply_capacity = sizeof grant;
    if (const int rc = SendReceiveWithin(&ask, limit_ms); rc != 0) return rc;
    if (ask.reply_length == 0) return gseerror(TM_ERR_NO_DATA, "Server returned no data?");
    if (ask.reply_length != sizeof grant)
        return gseerror(TM_ERR_INCOMPLETE_VALUES, "Server returned incomplete set of bytes.");
    setup.reset();

    UniqueFd data = open_socket(AF_INET, SOCK_STREAM);
    if (!data.valid()) return gseerror(TM_ERR_SOCKET_NOT_CREATED, "Could not create data socket");
    address.sin_port = htons(static_cast<std::uint16_t>(tm_wire::get_be32(grant) & 0xFFFFu));
    if (const Connect made = connect_to(data, address, limit_ms); made != Connect::kMade)
        return connect_failure(made, "data", server, limit_ms);
    send_without_delay(data);

    TM_Request present = make_request(data.get(), tm_wire::kTicket);
    std::memcpy(present.payload, grant + 4, 4);
    present.payload_length = 4;
    if (const int rc = SendReceiveWithin(&present, limit_ms); rc != 0) return rc;
    *stream = data.release();
    return 0;
}

// The domain text: the token, then each word after one space.  Refused
// with TM_ERR_VALUE_OUT_OF_BOUNDS when it exceeds the payload.
int set_domain_text(TM_Request &request, const char *const (&words)[4])
{
    std::size_t length = sizeof tm_wire::kDomainToken - 1;
    for (const char *word : words) length += 1 + std::strlen(word);
    if (length > tm_wire::kPayloadMax) return gseerror(TM_ERR_VALUE_OUT_OF_BOUNDS, kTooLong);

    unsigned char *at = request.payload;
    std::memcpy(at, tm_wire::kDomainToken, sizeof tm_wire::kDomainToken - 1);
    at += sizeof tm_wire::kDomainToken - 1;
    for (const char *word : words) {
        *at++ = ' ';
        const std::size_t size = std::strlen(word);
        std::memcpy(at, word, size);
        at += size;
    }
    request.payload_length = static_cast<std::int32_t>(length);
    return 0;
}

}  // namespace

namespace tm_server {

int resolve(const TM_Server *given, Settings *settings)
{
    const bool have = given != nullptr;
    settings->threaded = have && given->threaded >= 0
                             ? given->threaded != 0
                             : MallocText(tm_get_parameter(tm_parameter::kThreaded)) != nullptr;

    if (have && given->host != nullptr) {
        settings->host = given->host;
    } else {
        const MallocText server(tm_get_parameter(tm_parameter::kServer));
        if (!server) return gseerror(TM_ERR_VALUE_OUT_OF_BOUNDS, "VELDAN Server parameter was not set");
        settings->host = server.get();
    }
    if (settings->host.size() > kServerNameMax)
        return gseerror(TM_ERR_VALUE_OUT_OF_BOUNDS, "VELDAN Server parameter out-of-bounds");

    settings->port = have && given->port != 0 ? given->port : configured_port();
    if (settings->port < 0 || settings->port > kLargestPort)
        return gseerror(TM_ERR_VALUE_OUT_OF_BOUNDS, "VELDAN Port parameter out-of-bounds");

    settings->limit_ms = have && given->timeout_ms >= 0 ? given->timeout_ms : tm_limits::default_limit();
    settings->explicit_limit = have && given->timeout_ms >= 0;
    return 0;
}

}  // namespace tm_server

int TM_Select_Domain_At_c(int *stream, const TM_Server *server, const char *mission, const char *spacecraft,
                          const char *instrument, const char *event)
{
    if (stream == nullptr) return gseerror(TM_ERR_NULL_POINTER, "Stream buffer pointer is NULL");
    if (mission == nullptr) return gseerror(TM_ERR_NULL_POINTER, "mission argument is NULL");
    if (spacecraft == nullptr) return gseerror(TM_ERR_NULL_POINTER, "spacecraft argument is NULL");
    if (instrument == nullptr) return gseerror(TM_ERR_NULL_POINTER, "instrument argument is NULL");
    if (event == nullptr) return gseerror(TM_ERR_NULL_POINTER, "event argument is NULL");

    // The domain text is checked before connecting, so a text that cannot
    // be sent never leaves a connection behind.
    TM_Request request = make_request(-1, tm_wire::kSelectDomain);
    if (const int rc = set_domain_text(request, {mission, spacecraft, instrument, event}); rc != 0) return rc;

    tm_server::Settings settings;
    try {
        if (const int rc = tm_server::resolve(server, &settings); rc != 0) return rc;
    } catch (const std::bad_alloc &) {
        return internal_error(TM_ERR_NO_MEMORY, TM_FILE, "TM_Select_Domain_At_c", __LINE__);
    }
    int connected = -1;
    if (const int rc = InitStreamSocket(&connected, settings); rc != 0) return rc;
    *stream = connected;
    tm_limits::adopt_stream(connected);
    if (settings.explicit_limit) tm_limits::set_limit(connected, settings.limit_ms);
    request.sock = connected;
    return SendReceive(&request);
}

int TM_Select_Domain_c(int *stream, const char *mission, const char *spacecraft, const char *instrument,
                       const char *event)
{
    return TM_Select_Domain_At_c(stream, nullptr, mission, spacecraft, instrument, event);
}

int TM_Select_Site_c(const char *site)
{
    if (site == nullptr) return gseerror(TM_ERR_NULL_POINTER, "String argument is NULL");
    if (std::strlen(site) > kSelectionTextMax) return gseerror(TM_ERR_VALUE_OUT_OF_BOUNDS, kTooLong);
    return tm_set_parameter(tm_parameter::kSite, site);
}

int TM_Select_Server_c(const char *server)
{
    if (server == nullptr) return gseerror(TM_ERR_NULL_POINTER, "String argument is NULL");
    if (std::strlen(server) > kSelectionTextMax) return gseerror(TM_ERR_VALUE_OUT_OF_BOUNDS, kTooLong);
    tm_set_parameter(tm_parameter::kServer, server);
    return 0;
}

int TM_Select_Port_c(int port)
{
    if (port < 1 || port > kLargestPort - 1)
        return gseerror(TM_ERR_VALUE_OUT_OF_BOUNDS, "Port number outside valid range.");
    char text[16];
    std::snprintf(text, sizeof text, "%d", port);
    tm_set_parameter(tm_parameter::kPort, text);
    return 0;
}
