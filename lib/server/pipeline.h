// The pipelined exchange: many requests on the wire at once.
//
// One queue of encoded request frames, one reader of replies, and a loop
// that moves both without ever blocking on one while the other could move
// (send and recv never wait; poll waits for whichever is ready), so no
// amount of requests or replies in flight can deadlock the two ends.
// The operation on top says what to send, where each reply's body goes and
// what it means; replies come back in the order of their requests.
#ifndef TMCLIENT_PIPELINE_H
#define TMCLIENT_PIPELINE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "server/reply_reader.h"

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

// The operation's side of a pipelined exchange.
class Conversation {
public:
    virtual ~Conversation() = default;
    // Queues more request frames if it wants to (called before each turn
    // of the loop).  May throw std::bad_alloc.
    virtual void refill(RequestQueue &queue) = 0;
    // True while a reply is due: a request was queued whose reply has not
    // been read.
    virtual bool reply_due() const = 0;
    // True when nothing more will be queued and no reply is due.
    virtual bool finished() const = 0;
    // Says where the body of the next reply due goes.
    virtual void place_next(ReplyReader &reader) = 0;
    // Takes the reply just read.
    virtual void take(const ReplyReader::Reply &reply) = 0;
};

// Runs the conversation on `sock` until it is finished.  `limit_ms` bounds
// the wait for each reply (0: none); the span starts again whenever a
// reply has been read.  0, or a recorded code that leaves the connection
// at an unknown place in its byte stream: -1202 (sending failed), -1203
// (the server closed, a receive failed, or a reply to no request came),
// -1102 (a reply length below 4, or no memory), -1210 (the limit ran out;
// the connection is then shut down).
int run_pipeline(int sock, int limit_ms, Conversation &conversation);

}  // namespace tm_pipeline

#endif
