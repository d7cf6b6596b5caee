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

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "exchange/reply_reader.h"

namespace tm_pipeline {

// Request frames not yet sent, in order.
class RequestQueue {
public:
    void append(const unsigned char *frames, std::size_t size)
    {
        bytes_.insert(bytes_.end(), frames, frames + size);
    }
    std::size_t size() const { return bytes_.size() - sent_; }
    bool empty() const { return size() == 0; }
    const unsigned char *data() const { return bytes_.data() + sent_; }
    // Empties the queue, keeping its storage for the next run.
    void reset()
    {
        bytes_.clear();
        sent_ = 0;
    }
    void consume(std::size_t count)
    {
        sent_ += count;
        if (sent_ == bytes_.size()) {
            bytes_.clear();
            sent_ = 0;
        }
    }

private:
    std::vector<unsigned char> bytes_;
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
