// The exchange engine: the only code that calls send and recv on a stream.
#include "exchange/pipeline.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>

#include "errors/error_record.h"
#include "exchange/link.h"
#include "exchange/stream_limits.h"

namespace tm_pipeline {

namespace {

// Bytes taken from the socket in one receive.
constexpr std::size_t kReceiveBlock = 256 * 1024;

// The time limit of one run: a deadline for the reply being waited for,
// which bounds both ways of waiting (poll while requests wait to go out,
// recv itself once they are all out).  For recv the socket's receive
// time-out is the bound: it is the limit already, so the usual wait costs
// no extra system call; only when less than the limit is left (a reply in
// pieces, a signal) is it tightened, and it is put back at the end.
class Limit {
public:
    Limit(int sock, const Run &run)
        : sock_(sock), run_(run), deadline_(run.limit_ms), applied_ms_(run.limit_ms)
    {
    }
    ~Limit()
    {
        if (applied_ms_ != run_.limit_ms) tm_limits::apply_to_socket(sock_, run_.limit_ms);
    }
    Limit(const Limit &) = delete;
    Limit &operator=(const Limit &) = delete;

    bool limited() const { return run_.limit_ms > 0; }
    void restart()
    {
        if (limited()) deadline_.restart();
    }

    // The failure once the deadline has passed.
    int time_out() const { return tm_link::time_out(sock_, run_.limit_ms, run_.stream); }

    // For poll: milliseconds left, -1 without a limit.
    int poll_ms() const { return limited() ? deadline_.remaining_ms() : -1; }

    // Before waiting in recv: false once the deadline has passed, else
    // true with the socket's receive time-out no longer than what is left
    // (within a small margin, to save system calls).
    bool before_blocking()
    {
        if (!limited()) return true;
        const std::int64_t left_us = deadline_.remaining_us();
        if (left_us <= 0) return false;
        const std::int64_t margin_us = std::min<std::int64_t>(10000, run_.limit_ms * 50LL);
        if (static_cast<std::int64_t>(applied_ms_) * 1000 - left_us > margin_us) {
            applied_ms_ = static_cast<int>(std::max<std::int64_t>(1, (left_us + 999) / 1000));
            tm_limits::apply_to_socket(sock_, applied_ms_);
        }
        return true;
    }

private:
    int sock_;
    const Run &run_;
    tm_limits::Deadline deadline_;
    int applied_ms_;  // the socket's time-outs now
};

// Returns `rc` with `err` in errno: a failure of the link leaves the
// system's number for it there (recording the failure may change errno).
int with_errno(int err, int rc)
{
    errno = err;
    return rc;
}

// A frame that cannot be followed: the connection's place in the byte
// stream is lost, so it is shut down as after a time-out.
int broken_frame(int sock, const Run &run, int code)
{
    tm_link::shut_down(sock, run.stream);
    return with_errno(EPROTO, code);
}

// Feeds received bytes to the reader, reply by reply, while a reply is
// due.  Returns the bytes used (the rest wait for requests still to be
// queued), or a recorded code.
long hand_over(int sock, const Run &run, const unsigned char *data, std::size_t size, ReplyReader &reader,
               Conversation &conversation, Limit &limit)
{
    std::size_t used = 0;
    // Each reply taken is one fewer due; nothing is queued while bytes are
    // handed over, so the count is asked once.
    std::uint64_t due = conversation.replies_due();
    bool took = false;
    while (used < size) {
        if (reader.at_boundary()) {
            if (due == 0) break;
            // Whole replies go the batch path first; a reply in pieces (or
            // one the conversation leaves) goes through the reader.
            std::size_t whole = 0;
            if (const std::uint64_t taken = conversation.take_whole(data + used, size - used, due, &whole);
                taken > 0) {
                used += whole;
                due -= taken;
                took = true;
                continue;
            }
            conversation.place_next(reader);
        }
        bool complete = false;
        used += reader.feed(data + used, size - used, &complete);
        if (reader.broken()) {
            conversation.frame_broken(reader.header());
            return broken_frame(sock, run, internal_error(TM_ERR_NO_MEMORY, TM_FILE, run.caller, __LINE__));
        }
        if (complete) {
            conversation.take(reader.reply());
            --due;
            took = true;
        }
    }
    // The wait for the next reply counts from the last one taken.
    if (took) limit.restart();
    return static_cast<long>(used);
}

// After a failed send: hands over the received bytes not yet handed over,
// then whatever the socket holds already, without waiting, while replies
// are due.  0, or a recorded code from a broken frame.
long harvest(int sock, const Run &run, unsigned char *received, std::size_t unread_at, std::size_t unread_end,
             ReplyReader &reader, Conversation &conversation, Limit &limit)
{
    for (;;) {
        while (unread_at < unread_end) {
            const long used = hand_over(sock, run, received + unread_at, unread_end - unread_at, reader,
                                        conversation, limit);
            if (used < 0) return used;
            if (used == 0) return 0;
            unread_at += static_cast<std::size_t>(used);
        }
        if (!conversation.reply_due()) return 0;
        const ssize_t got = recv(sock, received, kReceiveBlock, MSG_DONTWAIT);
        if (got <= 0) return 0;
        unread_at = 0;
        unread_end = static_cast<std::size_t>(got);
    }
}

int run_loop(int sock, const Run &run, Conversation &conversation, EngineBuffers &buffers)
{
    RequestQueue &queue = buffers.queue;
    queue.reset();
    ReplyReader reader;
    Limit limit(sock, run);
    std::unique_ptr<unsigned char[]> &received = buffers.received;
    if (!received) received.reset(new unsigned char[kReceiveBlock]);
    std::size_t unread_at = 0;  // received bytes not yet handed over: [unread_at, unread_end)
    std::size_t unread_end = 0;

    for (;;) {
        conversation.refill(queue);
        if (unread_at < unread_end) {
            const long used = hand_over(sock, run, received.get() + unread_at, unread_end - unread_at, reader,
                                        conversation, limit);
            if (used < 0) return static_cast<int>(used);
            unread_at += static_cast<std::size_t>(used);
            if (used > 0) continue;
        }
        if (conversation.finished() && queue.empty()) {
            if (unread_at < unread_end)
                return broken_frame(sock, run,
                                    gseerror(TM_ERR_RECEIVE_FAILED, "Server sent a reply to no request."));
            return 0;
        }

        bool moved = false;
        if (!queue.empty()) {
            const ssize_t sent = send(sock, queue.data(), queue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                queue.consume(static_cast<std::size_t>(sent));
                moved = true;
                if (queue.empty()) conversation.refill(queue);
            } else if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                // Replies that arrived before the link broke are still
                // handed over (an end of the data among them tells the
                // operation that nothing after it mattered).
                const int err = sent == 0 ? EPIPE : errno;
                if (const long rc = harvest(sock, run, received.get(), unread_at, unread_end, reader,
                                            conversation, limit);
                    rc < 0)
                    return static_cast<int>(rc);
                return with_errno(err, gseerror(TM_ERR_SEND_FAILED, "Error writing to socket id [%d]", sock));
            }
        }
        // Bytes kept for requests still to go out are handed over first.
        const bool receiving = unread_at == unread_end && (conversation.reply_due() || !reader.at_boundary());
        bool waited = false;
        if (receiving) {
            // With one reply due, nothing past its end is taken from the socket.
            std::size_t want = kReceiveBlock;
            if (conversation.replies_due() <= 1) want = std::min<std::size_t>(want, reader.missing());
            // With every request out, wait in recv itself (for a single
            // request: straight after its send).
            const bool blocking = queue.empty();
            if (blocking && !limit.before_blocking()) return limit.time_out();
            const ssize_t got = recv(sock, received.get(), want, blocking ? 0 : MSG_DONTWAIT);
            if (got > 0) {
                unread_at = 0;
                unread_end = static_cast<std::size_t>(got);
                moved = true;
            } else if (got == 0) {
                return with_errno(ECONNRESET, gseerror(TM_ERR_RECEIVE_FAILED, "Server closed connection."));
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                const int err = errno;
                return with_errno(err, gseerror(TM_ERR_RECEIVE_FAILED, "Internal recv() error."));
            } else if (blocking) {
                // A signal, or the receive time-out: the next turn finds out
                // whether the deadline has passed.  A socket time-out without
                // a limit of ours (someone else's setting) waits in poll.
                waited = errno == EINTR || limit.limited();
            }
        }
        if (moved || waited) continue;
        if (!receiving && queue.empty())
            return broken_frame(sock, run,
                                gseerror(TM_ERR_RECEIVE_FAILED, "Server sent a reply to no request."));

        // Neither end can move: wait for one of them, within what is left.
        pollfd waiting{sock, static_cast<short>((receiving ? POLLIN : 0) | (queue.empty() ? 0 : POLLOUT)), 0};
        const int wait_ms = limit.poll_ms();
        if (wait_ms == 0) return limit.time_out();
        const int ready = poll(&waiting, 1, wait_ms);
        if (ready < 0 && errno != EINTR) {
            const int err = errno;
            return with_errno(err, gseerror(TM_ERR_RECEIVE_FAILED, "Internal recv() error."));
        }
        // A signal, or readiness: the next turn finds out; a wait that ran
        // out is caught above on the next turn.
    }
}

int run_with(int sock, const Run &run, Conversation &conversation, EngineBuffers *buffers)
{
    // A socket that is no stream of the library's (being set up, or one
    // the caller made) runs with buffers kept per thread.  A run never
    // starts another.
    thread_local EngineBuffers per_thread;
    try {
        return run_loop(sock, run, conversation, buffers != nullptr ? *buffers : per_thread);
    } catch (const std::bad_alloc &) {
        return internal_error(TM_ERR_NO_MEMORY, TM_FILE, run.caller, __LINE__);
    }
}

}  // namespace

int run_pipeline(int sock, const Run &run, Conversation &conversation)
{
    return run_with(sock, run, conversation, nullptr);
}

int run_pipeline(int stream, Conversation &conversation, const char *caller)
{
    tm_link::Link *link = tm_link::find(stream);
    Run run;
    run.caller = caller;
    if (link != nullptr) run.limit_ms = link->limit_ms.load(std::memory_order_relaxed);
    return run_with(stream, run, conversation, link != nullptr ? &link->engine : nullptr);
}

}  // namespace tm_pipeline
