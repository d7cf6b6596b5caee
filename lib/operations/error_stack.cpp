// The error stack query: the local record while it holds an error, else the
// server's own error stack (command 2).
#include <cstring>

#include "errors/error_record.h"
#include "exchange/exchange.h"

namespace {

// The text of the local record that answers `request`, or null when the
// request names no field or the field is empty.
const char *local_field(const char *request)
{
    if (std::strcmp(request, "name") == 0) return tme.name;
    if (std::strcmp(request, "message") == 0) return tme.message;
    if (std::strcmp(request, "code") == 0) return tme.code;
    if (std::strcmp(request, "description") == 0) return tme.description;
    return nullptr;
}

}  // namespace

int TM_Error_Stack_c(int stream, const char *request, char *buffer, int size, int *length)
{
    if (request == nullptr) return gseerror(TM_ERR_NULL_POINTER, "Request string is NULL");
    if (buffer == nullptr) return gseerror(TM_ERR_NULL_POINTER, "Buffer pointer is NULL");
    if (length == nullptr) return gseerror(TM_ERR_NULL_POINTER, "Length pointer is NULL");
    if (size < 1) return gseerror(TM_ERR_BAD_BUFFER_SIZE, "Size of buffer must be a positive integer.");
    *length = 0;

    if (tmerrno != 0) {
        const char *text = local_field(request);
        if (text == nullptr) return 0;
        // A text that does not fit is cut, keeping room for the terminator.
        std::size_t stored = std::strlen(text);
        if (stored > static_cast<std::size_t>(size) - 1) stored = static_cast<std::size_t>(size) - 1;
        std::memcpy(buffer, text, stored);
        buffer[stored] = '\0';
        *length = static_cast<int>(stored + 1);
        return 0;
    }

    TM_Request r = make_request(stream, tm_wire::kErrorStack);
    return exchange_text(r, request, buffer, size, length);
}

int TM_Error_Stack(int stream, const char *request, char *buffer, int size, int *length)
{
    return TM_Error_Stack_c(stream, request, buffer, size, length);
}
