// The exchange engine: every request the library sends and every reply it
// reads go through it, one request at a time (a queue of one) or many on
// the wire at once.
//
// One queue of encoded request frames, one reader of replies, and a loop
// that moves both without ever blocking on one while the other could move
// (while requests wait to go out, send and recv never wait and poll waits
// for whichever is ready), so no amount of requests or replies in flight
// can deadlock the two ends.  Once every request is out, the loop waits in
// recv itself: a single request costs one send and the receives of its
// reply.  While only one reply is due it reads no further than that reply's
// end, so whatever follows stays in the socket for the next call.
// The operation on top says what to send, where each reply's body goes and
// what it means; replies come back in the order of their requests.
#ifndef TMCLIENT_PIPELINE_H
#define TMCLIENT_PIPELINE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "exchange/reply_reader.h"

namespace tm_pipeline {

// Request frames not yet sent, in order.
class RequestQueue {
public:
    void append(const unsigned char *frames, std::size_t size) { append_copies(frames, size, 1); }
    // Appends `copies` copies of the same frames.  May throw
    // std::bad_alloc.
    void append_copies(const unsigned char *frames, std::size_t size, std::size_t copies)
    {
        if (size == 0 || copies == 0) return;
        if (copies > (SIZE_MAX - capacity_) / size) throw std::bad_alloc();
        const std::size_t add = size * copies;
        if (add > capacity_ - end_) grow(add);
        unsigned char *out = bytes_.get() + end_;
        for (std::size_t k = 0; k < copies; ++k, out += size) std::memcpy(out, frames, size);
        end_ += add;
    }
    std::size_t size() const { return end_ - sent_; }
    bool empty() const { return size() == 0; }
    const unsigned char *data() const { return bytes_.get() + sent_; }
    // Empties the queue, keeping its storage for the next run.
    void reset()
    {
        end_ = 0;
        sent_ = 0;
    }
    void consume(std::size_t count)
    {
        sent_ += count;
        if (sent_ == end_) reset();
    }

private:
    // Room for `add` more bytes: the unsent bytes move to the front, and
    // the storage grows (at least doubling) when that is not enough.
    void grow(std::size_t add)
    {
        const std::size_t unsent = end_ - sent_;
        if (add <= capacity_ - unsent) {
            std::memmove(bytes_.get(), bytes_.get() + sent_, unsent);
        } else {
            const std::size_t capacity = std::max(unsent + add, capacity_ * 2);
            std::unique_ptr<unsigned char[]> larger(new unsigned char[capacity]);
            if (unsent > 0) std::memcpy(larger.get(), bytes_.get() + sent_, unsent);
            bytes_ = std::move(larger);
            capacity_ = capacity;
        }
        end_ = unsent;
        sent_ = 0;
    }

    std::unique_ptr<unsigned char[]> bytes_;
    std::size_t capacity_ = 0;
    std::size_t end_ = 0;  // bytes queued: [sent_, end_) are not sent yet
    std::size_t sent_ = 0;
};

// What the engine keeps between runs on one connection: the queue's
// storage and the block received bytes land in, so that a single request
// allocates nothing once the connection has carried one.
struct EngineBuffers {
    RequestQueue queue;
    std::unique_ptr<unsigned char[]> received;
};

// The operation's side of a pipelined exchange.
class Conversation {
public:
    virtual ~Conversation() = default;
    // Queues more request frames if it wants to (called before each turn
    // of the loop).  May throw std::bad_alloc.
    virtual void refill(RequestQueue &queue) = 0;
    // Replies due: requests queued whose replies have not been taken (the
    // one being read included).
    virtual std::uint64_t replies_due() const = 0;
    bool reply_due() const { return replies_due() > 0; }
    // True when nothing more will be queued and no reply is due.
    virtual bool finished() const = 0;
    // Says where the body of the next reply due goes.
    virtual void place_next(ReplyReader &reader) = 0;
    // Takes the reply just read.
    virtual void take(const ReplyReader::Reply &reply) = 0;
    // The batch path, for conversations whose replies mostly arrive whole
    // in one receive: takes replies straight from the received bytes at
    // `data` (which start at a frame boundary), without the reply reader
    // and without a call per reply.  It takes at most `due` replies, each
    // only when all of it is in the `size` bytes, and exactly as
    // place_next, the reader and take would have; it stops before a reply
    // in pieces and before a header that breaks the reader.  Returns the
    // replies taken, with the bytes they used in *used; 0 leaves the next
    // reply to place_next, the reader and take (the default).
    virtual std::uint64_t take_whole(const unsigned char *data, std::size_t size, std::uint64_t due,
                                     std::size_t *used)
    {
        (void)data;
        (void)size;
        (void)due;
        *used = 0;
        return 0;
    }
    // Told of a reply header that cannot be followed (a length below 4)
    // before the run fails.
    virtual void frame_broken(const tm_wire::ReplyHeader &header) { (void)header; }
};

// Runs the conversation on `sock` until it is finished.  `limit_ms` bounds
// the wait for each reply (0: none): each reply must be in within the
// limit, counted from the start for the first and from the end of the one
// before for each later one.  With a limit the socket's own send and
// receive time-outs are expected to be that limit (TM_Set_Timeout and the
// connection step set them); a wait in recv tightens them to what is left
// when less is left, and puts them back at the end.
// 0, or a recorded code that leaves the connection at an unknown place in
// its byte stream: TM_ERR_SEND_FAILED (sending failed),
// TM_ERR_RECEIVE_FAILED (the server closed, a receive failed, or a reply to
// no request came), TM_ERR_NO_MEMORY (a reply length below 4, or no
// memory), TM_ERR_TIMED_OUT (the limit ran out).  After a time-out or a
// broken frame (a length below 4, a reply to no request) the connection is
// shut down and marked, so that later calls fail at once and TM_Close
// releases it.  A failure of the link leaves the system's number for it in
// errno (that of the failing call; ECONNRESET for a server that closed,
// ETIMEDOUT, EPROTO for a frame that cannot be followed).  After a failed
// send, replies already received are still handed over first.  `caller`
// names the operation in internal error messages.
struct Run {
    int limit_ms = 0;
    const char *caller = "run_pipeline";
    // False for a socket that is not a stream yet: on a time-out or a
    // broken frame it is shut down but not marked (its owner closes it).
    bool stream = true;
};
int run_pipeline(int sock, const Run &run, Conversation &conversation);
// The run on an open stream: the limit and buffers of its link.
int run_pipeline(int stream, Conversation &conversation, const char *caller = "run_pipeline");

}  // namespace tm_pipeline

#endif
