// Item retrieval: all values of one named item of the current event, read
// straight into the caller's buffer and put into host byte order in place.
#include <cstdint>

#include "errors/error_record.h"
#include "exchange/exchange.h"
#include "tmclient.h"

static_assert(sizeof(int) == 4 && sizeof(float) == 4 && sizeof(double) == 8,
              "item values travel as 4- and 8-byte numbers");

namespace {

// The bytes a buffer of `size` elements can take, limited to the largest
// whole number of elements a reply can announce.  The buffer really holds
// at least that much, so the server can never write past it.
std::uint32_t capacity_of(int size, std::uint32_t element)
{
    const std::uint64_t bytes = static_cast<std::uint64_t>(size) * element;
    const std::uint64_t largest = UINT32_MAX / element * element;
    return static_cast<std::uint32_t>(bytes < largest ? bytes : largest);
}

// The argument tests shared by the item operations; 0 when they pass.
int check_arguments(const char *itemname, const void *buffer, const int *count, int size)
{
    if (itemname == nullptr) return gseerror(TM_ERR_NULL_POINTER, "itemname string is NULL");
    if (buffer == nullptr) return gseerror(TM_ERR_NULL_POINTER, "Data buffer is NULL");
    if (count == nullptr) return gseerror(TM_ERR_NULL_POINTER, "Length buffer is NULL");
    if (size <= 0) return gseerror(TM_ERR_BAD_BUFFER_SIZE, "Size of buffer must be a positive integer.");
    return 0;
}

template <typename Number>
int get_numbers(int stream, std::uint8_t command, const char *itemname, Number *buffer, int size, int *count)
{
    if (const int rc = check_arguments(itemname, buffer, count, size); rc != 0) return rc;
    *count = 0;
    TM_Request request = make_request(stream, command);
    if (const int rc = set_text_payload(request, itemname); rc != 0) return rc;
    request.reply_buffer = buffer;
    request.reply_capacity = capacity_of(size, sizeof(Number));
    if (const int rc = SendReceive(&request); rc != 0) return rc;
    if (request.reply_length % sizeof(Number) != 0)
        return gseerror(TM_ERR_INCOMPLETE_VALUES, "Server returned incomplete set of bytes.");
    const std::uint32_t values = request.reply_length / sizeof(Number);
    // Raw byte reversal: every bit pattern, NaN payloads included, survives.
    tm_wire::to_host_order(buffer, values, sizeof(Number));
    *count = static_cast<int>(values);
    return 0;
}

}  // namespace

int TM_Get_Item_I4_c(int stream, const char *itemname, int *buffer, int size, int *count)
{
    return get_numbers(stream, tm_wire::kGetItemI4, itemname, buffer, size, count);
}

int TM_Get_Item_R4_c(int stream, const char *itemname, float *buffer, int size, int *count)
{
    return get_numbers(stream, tm_wire::kGetItemR4, itemname, buffer, size, count);
}

int TM_Get_Item_R8_c(int stream, const char *itemname, double *buffer, int size, int *count)
{
    return get_numbers(stream, tm_wire::kGetItemR8, itemname, buffer, size, count);
}

int TM_Get_Item_Char_c(int stream, const char *itemname, char *buffer, int size, int *count)
{
    if (const int rc = check_arguments(itemname, buffer, count, size); rc != 0) return rc;
    *count = 0;
    TM_Request request = make_request(stream, tm_wire::kGetItemChar);
    return exchange_text(request, itemname, buffer, size, count);
}
