// Domain connection: the settings a connection reads, the connection the
// exchange opens with them, and the data domain of the new stream.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "common/malloc_text.h"
#include "config/parameter_numbers.h"
#include "errors/error_record.h"
#include "exchange/exchange.h"
#include "exchange/link.h"
#include "exchange/stream_limits.h"
#include "operations/server_settings.h"
#include "tmclient.h"

namespace {

constexpr long kDefaultPort = 5009;
constexpr long kLargestPort = 65535;  // what TCP allows: the one bound of the setter and the connection
constexpr std::size_t kServerNameMax = 255;     // longest host text the connection accepts
constexpr std::size_t kSelectionTextMax = 254;  // longest site or server text that can be stored

const char kTooLong[] = "Variable length exceeds maximum number of characters.";

// The port of parameter 4 (5009 when it is not set), or -1 when it is out of range.
long configured_port()
{
    const MallocText text(tm_get_parameter(tm_parameter::kPort));
    if (!text) return kDefaultPort;
    // Decimal, 0x hexadecimal or 0 octal; trailing text is ignored.
    const long port = std::strtol(text.get(), nullptr, 0);
    return port < 0 || port > kLargestPort ? -1 : port;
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

    settings->explicit_limit = have && given->timeout_ms >= 0;
    if (settings->explicit_limit) {
        settings->limit_ms = given->timeout_ms;
        return 0;
    }
    // The default limit; refused while VELDAN_TM_TIMEOUT holds a text that
    // is no limit.
    return tm_limits::connection_limit(&settings->limit_ms);
}

int domain_frame(const char *mission, const char *spacecraft, const char *instrument, const char *event,
                 std::string *frame)
{
    TM_Request request = make_request(-1, tm_wire::kSelectDomain);
    if (const int rc = set_domain_text(request, {mission, spacecraft, instrument, event}); rc != 0) return rc;
    unsigned char bytes[tm_wire::kFrameMax];
    const std::size_t size = tm_wire::encode_request(bytes, tm_wire::kSelectDomain, request.payload,
                                                     static_cast<std::size_t>(request.payload_length));
    frame->assign(reinterpret_cast<const char *>(bytes), size);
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
    try {
        tm_link::Endpoint where;
        where.host = settings.host;
        where.port = settings.port;
        where.threaded = settings.threaded;
        where.limit_ms = settings.limit_ms;
        if (const int rc = tm_link::open(where, &connected); rc != 0) return rc;
    } catch (const std::bad_alloc &) {
        return internal_error(TM_ERR_NO_MEMORY, TM_FILE, "TM_Select_Domain_At_c", __LINE__);
    }
    *stream = connected;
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
    if (port < 1 || port > kLargestPort)
        return gseerror(TM_ERR_VALUE_OUT_OF_BOUNDS, "Port number outside valid range.");
    char text[16];
    std::snprintf(text, sizeof text, "%d", port);
    tm_set_parameter(tm_parameter::kPort, text);
    return 0;
}
