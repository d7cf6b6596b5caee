// Help requests to the server, and what the library reports about itself.
#include "operations/help.h"

#include <cstring>

#include "errors/error_record.h"
#include "exchange/exchange.h"
#include "tmclient.h"

// The project version of the build (CMake passes it in).
const char *version_string = TMCLIENT_VERSION_TEXT;

namespace {

// Copies `text` into exactly `size` bytes of `area`: the text, then zero
// bytes; a text of `size` characters or more is cut without terminator.
void fill_area(char *area, int size, const char *text)
{
    if (size > 0) std::strncpy(area, text, static_cast<std::size_t>(size));
}

}  // namespace

int TM_Help_c(int stream, const char *request, char *buffer, int size, int *length)
{
    if (request == nullptr) return gseerror(TM_ERR_NULL_POINTER, "Command string is NULL");
    if (buffer == nullptr) return gseerror(TM_ERR_NULL_POINTER, "Buffer pointer is NULL");
    if (length == nullptr) return gseerror(TM_ERR_NULL_POINTER, "Length pointer is NULL");
    if (size < 1) return gseerror(TM_ERR_BAD_BUFFER_SIZE, "Size of buffer must be a positive integer.");
    *length = 0;

    TM_Request r = make_request(stream, tm_wire::kHelp);
    return exchange_text(r, request, buffer, size, length);
}

int help_request(int stream, const char *request, std::vector<char> &reply, std::uint32_t limit)
{
    TM_Request r = make_request(stream, tm_wire::kHelp);
    return exchange_growing_text(r, request, reply, limit);
}

int TM_Client_Info_c(char *version, int version_size, char *build_date, int build_date_size)
{
    if (version == nullptr) return gseerror(TM_ERR_NULL_POINTER, "version string is NULL");
    if (build_date == nullptr) return gseerror(TM_ERR_NULL_POINTER, "build_date string is NULL");
    fill_area(version, version_size, version_string);
    fill_area(build_date, build_date_size, build_date_string);
    return 0;
}
