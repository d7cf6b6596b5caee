// The catalogue name of each client code, for logs: a constant table that
// needs no catalogue file, touches no record and is safe in any thread.
#include "tmclient.h"

namespace {

struct CodeName {
    int code;
    const char *name;
};

// One row per TM_ERR_ code of tmclient.h, named as in the error catalogue.
constexpr CodeName kCodeNames[] = {
    {TM_ERR_NULL_POINTER, "NULL_POINTER"},
    {TM_ERR_VALUE_OUT_OF_BOUNDS, "VALUE_OUT_OF_BOUNDS"},
    {TM_ERR_HOST_NOT_FOUND, "HOST_NOT_FOUND"},
    {TM_ERR_NO_MEMORY, "NO_MEMORY"},
    {TM_ERR_SOCKET_NOT_CREATED, "SOCKET_NOT_CREATED"},
    {TM_ERR_CONNECTION_FAILED, "CONNECTION_FAILED"},
    {TM_ERR_SEND_FAILED, "SEND_FAILED"},
    {TM_ERR_RECEIVE_FAILED, "RECEIVE_FAILED"},
    {TM_ERR_INCOMPLETE_VALUES, "INCOMPLETE_VALUES"},
    {TM_ERR_BUFFER_TOO_SMALL, "BUFFER_TOO_SMALL"},
    {TM_ERR_NO_DATA, "NO_DATA"},
    {TM_ERR_BAD_BUFFER_SIZE, "BAD_BUFFER_SIZE"},
    {TM_ERR_TIMED_OUT, "TIMED_OUT"},
    {TM_ERR_TIME_PARSE_ERROR, "TIME_PARSE_ERROR"},
    {TM_ERR_TIME_OUT_OF_RANGE, "TIME_OUT_OF_RANGE"},
    {TM_ERR_TIME_INTERNAL_ERROR, "TIME_INTERNAL_ERROR"},
    {TM_ERR_TIME_NULL_POINTER, "TIME_NULL_POINTER"},
    {TM_ERR_TIME_STRING_OVERFLOW, "TIME_STRING_OVERFLOW"},
};

}  // namespace

const char *TM_Error_Name(int code)
{
    for (const CodeName &entry : kCodeNames)
        if (entry.code == code) return entry.name;
    return nullptr;
}
