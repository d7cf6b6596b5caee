// A reply byte stream from a hostile or broken server, fed to the stream
// operations.
//
// Input: byte 0 gives the number of operations n (1 to 16), the next n bytes
// describe one operation each (low nibble: which operation, high nibble: the
// size of the caller's buffer), the rest is everything the server sends.
// The operations run in order on one stream, each reading its reply where
// the previous one stopped.  Buffers are heap blocks of exactly the size
// the library is told, so any write beyond them is caught.
#include <fcntl.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "scripted_peer.h"
#include "exchange/exchange.h"
#include "operations/help.h"
#include "tmclient.h"

namespace {

constexpr int kSizes[16] = {1, 2, 3, 4, 7, 8, 9, 15, 16, 17, 64, 255, 256, 1024, 4096, 65536};

// A negative result is either the client's own error, recorded, or a
// server status passed through, which leaves no local error on record.
void check_result_recorded(int result)
{
    if (result < 0) FUZZ_CHECK(tmerrno == result || tmerrno == 0);
}

// A text the library reported as `length` bytes with its terminator, in a
// buffer of `size` bytes.
void check_text(const char *buffer, int size, int length)
{
    FUZZ_CHECK(length >= 1 && length <= size);
    FUZZ_CHECK(buffer[length - 1] == '\0');
}

struct Context {
    ScriptedPeer &replies;
    int size;
    bool closed = false;
};

void raw_exchange(Context &c)
{
    // Size class 0 stands for a request that expects no body.
    const std::uint32_t capacity = c.size == 1 ? 0 : static_cast<std::uint32_t>(c.size);
    std::vector<unsigned char> body(capacity);
    TM_Request r = make_request(c.replies.stream(), tm_wire::kHelp);
    r.reply_buffer = capacity ? body.data() : nullptr;
    r.reply_capacity = capacity;
    const int result = SendReceive(&r);
    check_result_recorded(result);
    if (result == 0) FUZZ_CHECK(r.reply_length <= capacity);
    if (result != 0 && result == r.reply_status) FUZZ_CHECK(r.reply_length == 0);
}

void noop(Context &c)
{
    check_result_recorded(TM_Noop(c.replies.stream()));
}

void close_stream(Context &c)
{
    const int result = TM_Close(c.replies.stream());
    check_result_recorded(result);
    // A broken or shut-down connection is released whatever the result.
    if (result == 0 || fcntl(c.replies.stream(), F_GETFD) == -1) {
        c.replies.release_stream();
        c.closed = true;
    }
}

void error_stack(Context &c, bool local_error)
{
    if (local_error)
        gseerror(TM_ERR_BAD_BUFFER_SIZE, "Size of buffer must be a positive integer.");
    else
        tmerrno = 0;
    std::vector<char> buffer(static_cast<std::size_t>(c.size));
    int length = -7;
    const int result = TM_Error_Stack(c.replies.stream(), "message", buffer.data(), c.size, &length);
    check_result_recorded(result);
    if (result == 0)
        check_text(buffer.data(), c.size, length);
    else
        FUZZ_CHECK(length == 0);
}

void error_stack_server(Context &c)
{
    error_stack(c, false);
}
void error_stack_local(Context &c)
{
    error_stack(c, true);
}

// Fetches an item into an exact-size heap array: on success the count is
// within the array, after a failure it is 0.
template <typename Number, typename Fetch>
void item(Context &c, Fetch fetch)
{
    std::vector<Number> buffer(static_cast<std::size_t>(c.size));
    int count = -7;
    const int result = fetch(c.replies.stream(), "CCSDS_SCET_UR8", buffer.data(), c.size, &count);
    check_result_recorded(result);
    if (result == 0)
        FUZZ_CHECK(count >= 0 && count <= c.size);
    else
        FUZZ_CHECK(count == 0);
}

void item_i4(Context &c)
{
    item<int>(c, TM_Get_Item_I4);
}
void item_r4(Context &c)
{
    item<float>(c, TM_Get_Item_R4);
}
void item_r8(Context &c)
{
    item<double>(c, TM_Get_Item_R8);
}

void item_char(Context &c)
{
    std::vector<char> buffer(static_cast<std::size_t>(c.size));
    int count = -7;
    const int result = TM_Get_Item_Char(c.replies.stream(), "INSTRUMENT_NAME", buffer.data(), c.size, &count);
    check_result_recorded(result);
    if (result == 0)
        check_text(buffer.data(), c.size, count);
    else
        FUZZ_CHECK(count == 0);
}

void help(Context &c)
{
    std::vector<char> buffer(static_cast<std::size_t>(c.size));
    int length = -7;
    const int result = TM_Help(c.replies.stream(), "pelgo://chooser/", buffer.data(), c.size, &length);
    check_result_recorded(result);
    if (result == 0)
        check_text(buffer.data(), c.size, length);
    else
        FUZZ_CHECK(length == 0);
}

void get_position(Context &c)
{
    std::unique_ptr<double> position(new double(-1.5));
    check_result_recorded(TM_Get_Position(c.replies.stream(), position.get()));
}

void set_position(Context &c)
{
    check_result_recorded(TM_Set_Position(c.replies.stream(), 9194.5));
}
void find_event(Context &c)
{
    check_result_recorded(TM_Find_Event(c.replies.stream()));
}

void select_stream(Context &c)
{
    check_result_recorded(TM_Select_Stream(c.replies.stream(), "+level_zero/veldan_a/2007/064.pkt"));
}

void select_time_range(Context &c)
{
    check_result_recorded(TM_Select_Stream_TimeRange(c.replies.stream(), 9194.0, 9195.0));
}

// A reply of unknown size (the chooser's catalogue) into a buffer that
// grows with the bytes that arrive, up to a limit of the size class.
void help_growing(Context &c)
{
    std::vector<char> reply;
    const int result =
        help_request(c.replies.stream(), "pelgo://chooser/", reply, static_cast<std::uint32_t>(c.size));
    check_result_recorded(result);
    if (result == 0) {
        FUZZ_CHECK(!reply.empty() && reply.size() <= static_cast<std::size_t>(c.size) + 1);
        FUZZ_CHECK(reply.back() == '\0');
    }
}

using Operation = void (*)(Context &);
const Operation kOperations[] = {
    raw_exchange,      noop,          close_stream,      error_stack_server,
    error_stack_local, item_i4,       item_r4,           item_r8,
    item_char,         help,          get_position,      set_position,
    find_event,        select_stream, select_time_range, help_growing,
};
constexpr std::size_t kOperationCount = sizeof kOperations / sizeof kOperations[0];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Without a catalogue every recorded error is quick: no file to parse.
    set_env("VELDAN_Pelgo_Client_Home", nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1) return 0;
    const std::size_t count = data[0] % 16 + 1;
    if (size < 1 + count) return 0;
    const std::uint8_t *ops = data + 1;
    ScriptedPeer replies;
    replies.preload(data + 1 + count, size - 1 - count);
    replies.end_replies();

    for (std::size_t i = 0; i < count; ++i) {
        Context c{replies, kSizes[ops[i] >> 4]};
        kOperations[(ops[i] & 0x0F) % kOperationCount](c);
        replies.pending();  // discards the requests sent so far
        if (c.closed) break;
    }
    return 0;
}
