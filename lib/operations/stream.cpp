// Streams and events: selecting what the server reads, stepping from event
// to event, and the stream position.  Each operation is one exchange.
#include <cstring>

#include "chooser/chooser.h"
#include "errors/error_record.h"
#include "exchange/exchange.h"
#include "tmclient.h"

namespace {

// Room for a stream name given by the caller or picked in the chooser.
constexpr std::size_t kStreamNameArea = 1024;
static_assert(kStreamNameArea == tm_chooser::kUrlSize, "the chooser fills the stream name area");

// The name "chooser" in any ASCII case, and nothing more.
bool names_the_chooser(const char *name)
{
    static const char kWord[] = "chooser";
    for (std::size_t i = 0; i < sizeof kWord; ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kWord[i]) return false;
    }
    return true;
}

int send_stream_name(int stream, const char *name)
{
    TM_Request request = make_request(stream, tm_wire::kSelectStream);
    if (const int rc = set_text_payload(request, name); rc != 0) return rc;
    return SendReceive(&request);
}

}  // namespace

int TM_Select_Stream_File_c(int stream, const char *name)
{
    if (name == nullptr) return gseerror(TM_ERR_NULL_POINTER, "TM_Select_Stream Filename is NULL");
    char stream_name[kStreamNameArea];
    if (names_the_chooser(name)) {
        // The user picks the stream; the URL the chooser leaves is sent.
        if (const int rc = curses_chooserA(stream, stream_name); rc != 0) return rc;
    } else {
        std::strncpy(stream_name, name, sizeof stream_name - 1);
        stream_name[sizeof stream_name - 1] = '\0';
    }
    return send_stream_name(stream, stream_name);
}

int TM_Select_Stream_TimeRange_c(int stream, double first, double second)
{
    TM_Request request = make_request(stream, tm_wire::kSelectTimeRange);
    tm_wire::put_be_double(request.payload, first);
    tm_wire::put_be_double(request.payload + 8, second);
    request.payload_length = 16;
    return SendReceive(&request);
}

int TM_Find_Event_c(int stream)
{
    TM_Request request = make_request(stream, tm_wire::kFindEvent);
    return SendReceive(&request);
}

int TM_Get_Position_c(int stream, double *position)
{
    if (position == nullptr) return gseerror(TM_ERR_NULL_POINTER, "UR8 buffer is NULL");
    // The position is received aside and stored only once all 8 bytes are in.
    unsigned char wire[8];
    TM_Request request = make_request(stream, tm_wire::kGetPosition);
    request.reply_buffer = wire;
    request.reply_capacity = sizeof wire;
    if (const int rc = SendReceive(&request); rc != 0) return rc;
    if (request.reply_length == 0) return gseerror(TM_ERR_NO_DATA, "Server returned no data?");
    if (request.reply_length != sizeof wire)
        return gseerror(TM_ERR_INCOMPLETE_VALUES, "Server returned incomplete set of bytes.");
    tm_wire::to_host_order(wire, 1, sizeof wire);
    std::memcpy(position, wire, sizeof wire);
    return 0;
}

int TM_Set_Position_c(int stream, double position)
{
    TM_Request request = make_request(stream, tm_wire::kSetPosition);
    tm_wire::put_be_double(request.payload, position);
    request.payload_length = 8;
    return SendReceive(&request);
}
