// The pipelined exchange: with SendReceive, the only code that calls send
// and recv.
#include "server/pipeline.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <memory>
#include <new>

#include "errors/error_record.h"
#include "server/stream_limits.h"

namespace tm_pipeline {

namespace {

// Bytes taken from the socket in one receive.
constexpr std::size_t kReceiveBlock = 64 * 1024;

// Feeds received bytes to the reader, reply by reply, while a reply is
// due.  Returns the bytes used (the rest wait for requests still to be
// queued), or a recorded code.
long hand_over(const unsigned char *data, std::size_t size, ReplyReader &reader, Conversation &conversation,
               tm_limits::Deadline &deadline)
{
    std::size_t used = 0;
    while (used < size) {
        if (reader.at_boundary()) {
            if (!conversation.reply_due()) break;
            conversation.place_next(reader);
        }
        bool complete = false;
        used += reader.feed(data + used, size - used, &complete);
        if (reader.broken()) return internal_error(TM_ERR_NO_MEMORY, TM_FILE, "run_pipeline", __LINE__);
        if (complete) {
            conversation.take(reader.reply());
            deadline.restart();
        }
    }
    return static_cast<long>(used);
}

int run(int sock, int limit_ms, Conversation &conversation)
{
    RequestQueue queue;
    ReplyReader reader;
    tm_limits::Deadline deadline(limit_ms);
    const std::unique_ptr<unsigned char[]> received(new unsigned char[kReceiveBlock]);
    std::size_t unread_at = 0;  // received bytes not yet handed over: [unread_at, unread_end)
    std::size_t unread_end = 0;

    for (;;) {
        conversation.refill(queue);
        if (unread_at < unread_end) {
            const long used =
                hand_over(received.get() + unread_at, unread_end - unread_at, reader, conversation, deadline);
            if (used < 0) return static_cast<int>(used);
            unread_at += static_cast<std::size_t>(used);
            if (used > 0) continue;
        }
        if (conversation.finished() && queue.empty()) {
            if (unread_at < unread_end)
                return gseerror(TM_ERR_RECEIVE_FAILED, "Server sent a reply to no request.");
            return 0;
        }

        bool moved = false;
        if (!queue.empty()) {
            const ssize_t sent = send(sock, queue.data(), queue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                queue.consume(static_cast<std::size_t>(sent));
                moved = true;
            } else if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                return gseerror(TM_ERR_SEND_FAILED, "Error writing to socket id [%d]", sock);
            }
        }
        // Bytes kept for requests still to go out are handed over first.
        const bool receiving = unread_at == unread_end && (conversation.reply_due() || !reader.at_boundary());
        if (receiving) {
            const ssize_t got = recv(sock, received.get(), kReceiveBlock, MSG_DONTWAIT);
            if (got > 0) {
                unread_at = 0;
                unread_end = static_cast<std::size_t>(got);
                moved = true;
            } else if (got == 0) {
                return gseerror(TM_ERR_RECEIVE_FAILED, "Server closed connection.");
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                return gseerror(TM_ERR_RECEIVE_FAILED, "Internal recv() error.");
            }
        }
        if (moved) continue;
        if (!receiving && queue.empty())
            return gseerror(TM_ERR_RECEIVE_FAILED, "Server sent a reply to no request.");

        // Neither end can move: wait for one of them, within what is left.
        pollfd waiting{sock, static_cast<short>((receiving ? POLLIN : 0) | (queue.empty() ? 0 : POLLOUT)), 0};
        int wait_ms = -1;
        if (limit_ms > 0) {
            wait_ms = deadline.remaining_ms();
            if (wait_ms == 0) return tm_limits::time_out(sock, limit_ms);
        }
        const int ready = poll(&waiting, 1, wait_ms);
        if (ready < 0 && errno != EINTR) return gseerror(TM_ERR_RECEIVE_FAILED, "Internal recv() error.");
        // A signal, or readiness: the next turn finds out; a wait that ran
        // out is caught above on the next turn.
    }
}

}  // namespace

int run_pipeline(int sock, int limit_ms, Conversation &conversation)
{
    try {
        return run(sock, limit_ms, conversation);
    } catch (const std::bad_alloc &) {
        return internal_error(TM_ERR_NO_MEMORY, TM_FILE, "run_pipeline", __LINE__);
    }
}

}  // namespace tm_pipeline
