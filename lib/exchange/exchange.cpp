// The request exchange: one request and its reply, as the engine's queue of one.
#include "exchange/exchange.h"

#include <cstring>

#include "errors/error_record.h"
#include "exchange/pipeline.h"
#include "tmclient.h"

namespace {

// One request and its reply: the engine's queue of one.
class SingleRequest final : public tm_pipeline::Conversation {
public:
    SingleRequest(TM_Request &request, std::vector<char> *grown, std::uint32_t limit)
        : request_(request), grown_(grown), limit_(limit)
    {
    }

    void refill(tm_pipeline::RequestQueue &queue) override
    {
        if (queued_) return;
        unsigned char frame[tm_wire::kFrameMax];
        const std::size_t size = tm_wire::encode_request(frame, request_.command, request_.payload,
                                                         static_cast<std::size_t>(request_.payload_length));
        queue.append(frame, size);
        queued_ = true;
    }
    std::uint64_t replies_due() const override { return queued_ && !taken_ ? 1 : 0; }
    bool finished() const override { return taken_; }
    void place_next(tm_pipeline::ReplyReader &reader) override
    {
        if (grown_ != nullptr)
            reader.expect_growing(grown_, limit_);
        else
            reader.expect(request_.reply_buffer, request_.reply_capacity);
    }
    void take(const tm_pipeline::ReplyReader::Reply &reply) override
    {
        reply_ = reply;
        taken_ = true;
    }

    void frame_broken(const tm_wire::ReplyHeader &header) override
    {
        // The body size the length word wraps to, as announced; a refusal
        // keeps reply_length 0, as every refusal does.
        request_.reply_status = header.status;
        if (header.status == 0) request_.reply_length = header.length - 4u;
    }

    const tm_pipeline::ReplyReader::Reply &reply() const { return reply_; }

private:
    TM_Request &request_;
    std::vector<char> *grown_;
    std::uint32_t limit_;
    bool queued_ = false;
    bool taken_ = false;
    tm_pipeline::ReplyReader::Reply reply_;
};

// Sends the request and reads its reply through the engine; the body goes
// to the request's buffer, or into `grown` (up to `limit` bytes) when that
// is given.  Fills the request's reply fields.  On a stream the link's
// limit bounds the reply; a socket being set up (`setup_limit_ms` >= 0)
// has that limit instead.
int exchange(TM_Request &r, int setup_limit_ms, std::vector<char> *grown, std::uint32_t limit)
{
    r.reply_length = 0;
    if (r.payload_length < 0 || static_cast<std::size_t>(r.payload_length) > tm_wire::kPayloadMax)
        return gseerror(TM_ERR_VALUE_OUT_OF_BOUNDS, "Variable length exceeds maximum number of characters.");

    SingleRequest single(r, grown, limit);
    int rc;
    if (setup_limit_ms >= 0) {
        tm_pipeline::Run run;
        run.limit_ms = setup_limit_ms;
        run.caller = "SendReceive";
        run.stream = false;
        rc = tm_pipeline::run_pipeline(r.sock, run, single);
    } else {
        rc = tm_pipeline::run_pipeline(r.sock, single, "SendReceive");
    }
    if (rc != 0) {
        if (grown != nullptr) grown->clear();
        return rc;
    }
    const tm_pipeline::ReplyReader::Reply &reply = single.reply();
    r.reply_status = reply.status;
    if (reply.status != 0) {
        // A refusal: it ended with its header.
        tmerrno = 0;
        return reply.status;
    }
    r.reply_length = reply.length;
    if (!reply.fits) {
        if (grown != nullptr) grown->clear();
        return gseerror(TM_ERR_BUFFER_TOO_SMALL, "Response data too large for supplied buffer");
    }
    return 0;
}

}  // namespace

int SendReceiveWithin(TM_Request *request, int limit_ms)
{
    if (request == nullptr) return internal_error(TM_ERR_NULL_POINTER, TM_FILE, "SendReceive", __LINE__);
    return exchange(*request, limit_ms < 0 ? 0 : limit_ms, nullptr, 0);
}

int SendReceive(TM_Request *request)
{
    if (request == nullptr) return internal_error(TM_ERR_NULL_POINTER, TM_FILE, "SendReceive", __LINE__);
    return exchange(*request, -1, nullptr, 0);
}

int SendReceiveGrowing(TM_Request *request, std::vector<char> &reply, std::uint32_t limit)
{
    if (request == nullptr) return internal_error(TM_ERR_NULL_POINTER, TM_FILE, "SendReceive", __LINE__);
    return exchange(*request, -1, &reply, limit);
}

TM_Request make_request(int stream, std::uint8_t command)
{
    TM_Request r{};
    r.sock = stream;
    r.command = command;
    return r;
}

int set_text_payload(TM_Request &request, const char *text)
{
    const std::size_t length = std::strlen(text);
    if (length > tm_wire::kPayloadMax)
        return gseerror(TM_ERR_VALUE_OUT_OF_BOUNDS, "Variable length exceeds maximum number of characters.");
    std::memcpy(request.payload, text, length);
    request.payload_length = static_cast<std::int32_t>(length);
    return 0;
}

int exchange_text(TM_Request &request, const char *text, char *buffer, int size, int *length)
{
    if (const int rc = set_text_payload(request, text); rc != 0) return rc;
    request.reply_buffer = buffer;
    request.reply_capacity = static_cast<std::uint32_t>(size - 1);
    if (const int rc = SendReceive(&request); rc != 0) return rc;
    buffer[request.reply_length] = '\0';
    *length = static_cast<int>(request.reply_length + 1);
    return 0;
}

int exchange_growing_text(TM_Request &request, const char *text, std::vector<char> &reply, std::uint32_t limit)
{
    if (const int rc = set_text_payload(request, text); rc != 0) return rc;
    if (const int rc = SendReceiveGrowing(&request, reply, limit); rc != 0) return rc;
    reply.push_back('\0');
    return 0;
}
