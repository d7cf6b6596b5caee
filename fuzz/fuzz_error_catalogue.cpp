// An error catalogue file of any content, looked up by the error record.
//
// Input: the whole catalogue file.  Every field is looked up for the first
// code the file itself names, then errors are recorded and read back
// through the error stack with buffers of several sizes.
#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "errors/error_record.h"
#include "fuzz_support.h"
#include "tmclient.h"

namespace {

// The code of the first entry in the text, read as the catalogue reads it,
// so that most inputs reach a matching entry.
int first_named_code(const std::uint8_t *data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const std::size_t at = text.find("code=");
    if (at == std::string::npos || at + 6 > text.size()) return TM_ERR_BAD_BUFFER_SIZE;
    return std::atoi(text.c_str() + at + 6);
}

void check_lookup(int code, unsigned field)
{
    std::vector<char> destination(tm_errors::kWorkBufferSize);
    const int result = get_xml_string(code, destination.data(), field);
    if (result == -1) return;
    FUZZ_CHECK(result >= 1 && static_cast<std::size_t>(result) <= tm_errors::kWorkBufferSize);
    FUZZ_CHECK(std::strlen(destination.data()) + 1 == static_cast<std::size_t>(result));
    FUZZ_CHECK(field <= 4);
}

void check_error_stack(int code)
{
    FUZZ_CHECK(gseerror(code, "fuzzed %s", "message") == code);
    FUZZ_CHECK(tmerrno == code);
    for (const char *request : {"name", "message", "code", "description", "Name", "code "}) {
        for (int size : {1, 2, 16, 4096}) {
            std::vector<char> buffer(static_cast<std::size_t>(size));
            int length = -7;
            FUZZ_CHECK(TM_Error_Stack(-1, request, buffer.data(), size, &length) == 0);
            FUZZ_CHECK(length >= 0 && length <= size);
            if (length > 0) FUZZ_CHECK(buffer[static_cast<std::size_t>(length) - 1] == '\0');
        }
    }
    // Nothing on record is ever lost or left unterminated.
    FUZZ_CHECK(tme.code != nullptr && tme.message != nullptr);
    FUZZ_CHECK(tme.name != nullptr && tme.description != nullptr);
    FUZZ_CHECK(std::strlen(tme.name) < tm_errors::kWorkBufferSize);
    FUZZ_CHECK(std::strlen(tme.description) < tm_errors::kWorkBufferSize);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    std::string config = scratch_dir() + "/config";
    mkdir(config.c_str(), 0700);
    set_env("VELDAN_Pelgo_Client_Home", scratch_dir().c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    write_file(scratch_dir() + "/config/PelgoErrorDB.xml", data, size);
    const int named = first_named_code(data, size);
    for (unsigned field = 0; field <= 5; ++field) check_lookup(named, field);
    check_lookup(INT_MIN, 1);
    // Code 0 means no local error: the error stack would ask the server.
    if (named != 0) check_error_stack(named);
    check_error_stack(TM_ERR_NULL_POINTER);
    return 0;
}
