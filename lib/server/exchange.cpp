// The request exchange: the only code that calls send and recv.
#include "server/exchange.h"

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "errors/error_record.h"
#include "server/stream_limits.h"
#include "tmclient.h"

namespace {

// An oversized reply body is drained through a block of this size, so a
// hostile length never makes the client allocate what the server announced.
constexpr std::size_t kDrainBlock = 64 * 1024;

constexpr std::uint32_t kLargestRead = 1u << 30;

// The blocking calls of one exchange.  Without a limit they block as long
// as the server takes.  With one, the socket's own send and receive
// time-outs (set to the limit by TM_Set_Timeout) bound each call, so the
// usual reply costs no extra system call; only a reply that comes in
// pieces, or a call interrupted by a signal, tightens them to what is left
// of the deadline, and the limit is put back at the end.
class Waiting {
public:
    Waiting(int sock, int limit_ms) : sock_(sock), deadline_(limit_ms), applied_ms_(limit_ms) {}
    ~Waiting()
    {
        if (applied_ms_ != deadline_.limit_ms()) tm_limits::apply_to_socket(sock_, deadline_.limit_ms());
    }
    Waiting(const Waiting &) = delete;
    Waiting &operator=(const Waiting &) = delete;

    int sock() const { return sock_; }
    bool limited() const { return deadline_.limit_ms() > 0; }

    // Before blocking again within the same exchange: TM_ERR_TIMED_OUT once the
    // deadline has passed, else 0 with the socket's time-outs no longer
    // than what is left (within a small margin, to save system calls).
    int before_wait()
    {
        if (!limited()) return 0;
        const std::int64_t left_us = deadline_.remaining_us();
        if (left_us <= 0) return tm_limits::time_out(sock_, deadline_.limit_ms());
        const std::int64_t margin_us = std::min<std::int64_t>(10000, deadline_.limit_ms() * 50LL);
        if (static_cast<std::int64_t>(applied_ms_) * 1000 - left_us > margin_us) {
            applied_ms_ = static_cast<int>((left_us + 999) / 1000);
            tm_limits::apply_to_socket(sock_, applied_ms_);
        }
        return 0;
    }

    // After a call failed with `error`: 0 when it is worth calling again
    // (a signal, or a socket time-out before the deadline), TM_ERR_TIMED_OUT when the
    // deadline has passed, 1 for a real failure.
    int retry_after(int error)
    {
        if (error == EINTR) return before_wait();
        if (limited() && (error == EAGAIN || error == EWOULDBLOCK)) return before_wait();
        return 1;
    }

private:
    int sock_;
    tm_limits::Deadline deadline_;
    int applied_ms_;  // the socket's time-outs now
};

int send_all(Waiting &w, const unsigned char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t sent = send(w.sock(), data, size, MSG_NOSIGNAL);
        if (sent > 0) {
            data += sent;
            size -= static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0) {
            const int retry = w.retry_after(errno);
            if (retry == 0) continue;
            if (retry < 0) return retry;
        }
        return gseerror(TM_ERR_SEND_FAILED, "Error writing to socket id [%d]", w.sock());
    }
    return 0;
}

// Reads exactly count bytes: count, or a recorded negative code.
int read_exact(Waiting &w, void *buffer, int count)
{
    if (buffer == nullptr) return gseerror(TM_ERR_NULL_POINTER, "SocketRead got a NULL pointer to a buffer");
    if (count <= 0) return 0;
    auto *at = static_cast<unsigned char *>(buffer);
    std::size_t missing = static_cast<std::size_t>(count);
    while (missing > 0) {
        const ssize_t got = recv(w.sock(), at, missing, 0);
        if (got > 0) {
            at += got;
            missing -= static_cast<std::size_t>(got);
            if (missing > 0)
                if (const int rc = w.before_wait(); rc != 0) return rc;
        } else if (got == 0) {
            return gseerror(TM_ERR_RECEIVE_FAILED, "Server closed connection.");
        } else {
            const int retry = w.retry_after(errno);
            if (retry < 0) return retry;
            if (retry > 0) return gseerror(TM_ERR_RECEIVE_FAILED, "Internal recv() error.");
        }
    }
    return count;
}

// Reads and discards `size` body bytes so the stream stays at a frame
// boundary.  0, or the read's code.
int drain(Waiting &w, std::uint32_t size)
{
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[kDrainBlock]);
    if (!block) return internal_error(TM_ERR_NO_MEMORY, TM_FILE, "SendReceive", __LINE__);
    while (size > 0) {
        const std::uint32_t piece = size < kDrainBlock ? size : static_cast<std::uint32_t>(kDrainBlock);
        const int got = read_exact(w, block.get(), static_cast<int>(piece));
        if (got < 0) return got;
        size -= piece;
    }
    return 0;
}

// Sends the request and reads the reply header.  0 when a body of `body`
// bytes (possibly none) follows for the caller to read; otherwise the
// exchange's result: a recorded code, or the server's non-zero status.
int send_and_read_header(Waiting &w, TM_Request &r, std::uint32_t &body)
{
    if (r.payload_length < 0 || static_cast<std::size_t>(r.payload_length) > tm_wire::kPayloadMax) {
        r.reply_length = 0;
        return gseerror(TM_ERR_VALUE_OUT_OF_BOUNDS, "Variable length exceeds maximum number of characters.");
    }

    unsigned char frame[tm_wire::kFrameMax];
    const std::size_t frame_size =
        tm_wire::encode_request(frame, r.command, r.payload, static_cast<std::size_t>(r.payload_length));
    if (const int rc = send_all(w, frame, frame_size); rc != 0) {
        r.reply_length = 0;
        return rc;
    }

    unsigned char header[tm_wire::kReplyHeader];
    if (const int rc = read_exact(w, header, sizeof header); rc < 0) {
        r.reply_length = 0;
        return rc;
    }
    const tm_wire::ReplyHeader reply = tm_wire::decode_reply_header(header);
    r.reply_status = reply.status;
    if (reply.status != 0) {
        tmerrno = 0;
        r.reply_length = 0;
        return reply.status;
    }

    body = reply.length - 4u;  // wraps when the length is below 4
    r.reply_length = body;
    if (reply.length < 4u) return internal_error(TM_ERR_NO_MEMORY, TM_FILE, "SendReceive", __LINE__);
    return 0;
}

// Drains a body larger than the caller can take and records -1207.
int refuse_oversized(Waiting &w, TM_Request &r, std::uint32_t body)
{
    if (const int rc = drain(w, body); rc != 0) {
        if (rc != TM_ERR_NO_MEMORY) r.reply_length = 0;
        return rc;
    }
    return gseerror(TM_ERR_BUFFER_TOO_SMALL, "Response data too large for supplied buffer");
}

// Reads `size` body bytes to `at`; reads count in int, so a body beyond
// that range is read in pieces.
int read_body(Waiting &w, TM_Request &r, unsigned char *at, std::uint32_t size)
{
    for (std::uint32_t left = size; left > 0;) {
        const std::uint32_t piece = left < kLargestRead ? left : kLargestRead;
        if (const int rc = read_exact(w, at, static_cast<int>(piece)); rc < 0) {
            r.reply_length = 0;
            return rc;
        }
        at += piece;
        left -= piece;
    }
    return 0;
}

}  // namespace

int SocketRead(int sock, void *buffer, int count)
{
    Waiting w(sock, 0);
    return read_exact(w, buffer, count);
}

int SendReceiveWithin(TM_Request *request, int limit_ms)
{
    if (request == nullptr) return internal_error(TM_ERR_NULL_POINTER, TM_FILE, "SendReceive", __LINE__);
    TM_Request &r = *request;
    Waiting w(r.sock, limit_ms);
    std::uint32_t body = 0;
    if (const int rc = send_and_read_header(w, r, body); rc != 0) return rc;
    if (body > r.reply_capacity) return refuse_oversized(w, r, body);
    return read_body(w, r, static_cast<unsigned char *>(r.reply_buffer), body);
}

int SendReceive(TM_Request *request)
{
    if (request == nullptr) return internal_error(TM_ERR_NULL_POINTER, TM_FILE, "SendReceive", __LINE__);
    return SendReceiveWithin(request, tm_limits::reply_limit(request->sock));
}

int SendReceiveGrowing(TM_Request *request, std::vector<char> &reply, std::uint32_t limit)
{
    if (request == nullptr) return internal_error(TM_ERR_NULL_POINTER, TM_FILE, "SendReceive", __LINE__);
    TM_Request &r = *request;
    Waiting w(r.sock, tm_limits::reply_limit(r.sock));
    reply.clear();
    std::uint32_t body = 0;
    if (const int rc = send_and_read_header(w, r, body); rc != 0) return rc;
    if (body > limit) return refuse_oversized(w, r, body);
    // The buffer grows with the bytes that actually arrive, never ahead of
    // them by more than one block, whatever length the server announced.
    for (std::uint32_t done = 0; done < body;) {
        const std::uint32_t piece = std::min<std::uint32_t>(body - done, kDrainBlock);
        try {
            reply.resize(done + piece);
        } catch (const std::bad_alloc &) {
            reply.clear();
            return internal_error(TM_ERR_NO_MEMORY, TM_FILE, "SendReceive", __LINE__);
        }
        if (const int rc = read_body(w, r, reinterpret_cast<unsigned char *>(reply.data()) + done, piece);
            rc != 0) {
            reply.clear();
            return rc;
        }
        done += piece;
    }
    return 0;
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
