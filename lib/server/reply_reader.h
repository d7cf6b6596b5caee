// Reply frames read piece by piece, as the bytes arrive: the reader of the
// pipelined exchange.  Pure: it is handed bytes and never touches a socket,
// so it is tested and fuzzed without a network.
#ifndef TMCLIENT_REPLY_READER_H
#define TMCLIENT_REPLY_READER_H

#include <cstddef>
#include <cstdint>

#include "server/wire.h"

namespace tm_pipeline {

class ReplyReader {
public:
    struct Reply {
        std::int32_t status = 0;   // the header's status
        std::uint32_t length = 0;  // body bytes (0 with a non-zero status)
        bool fits = true;          // false: the body was larger than its place and was discarded
    };

    // Where the body of the next reply goes: at most `capacity` bytes at
    // `buffer` (null with capacity 0).  A larger body is read and
    // discarded.  Set at a frame boundary, before the reply's bytes are fed.
    void expect(void *buffer, std::uint32_t capacity)
    {
        destination_ = static_cast<unsigned char *>(buffer);
        capacity_ = capacity;
    }

    // Takes bytes up to the end of the current reply and returns how many
    // it used; *complete tells whether a reply ended (see reply()).  A
    // header announcing fewer than 4 bytes breaks the reader: nothing more
    // is used, and broken() is true.
    std::size_t feed(const unsigned char *data, std::size_t size, bool *complete);

    const Reply &reply() const { return reply_; }
    bool broken() const { return state_ == State::kBroken; }
    // True between replies: no part of a reply has been fed.
    bool at_boundary() const { return state_ == State::kHeader && header_have_ == 0; }

private:
    enum class State { kHeader, kBody, kBroken };

    State state_ = State::kHeader;
    unsigned char header_[tm_wire::kReplyHeader] = {};
    std::size_t header_have_ = 0;
    std::uint32_t body_done_ = 0;
    unsigned char *destination_ = nullptr;
    std::uint32_t capacity_ = 0;
    Reply reply_;
};

}  // namespace tm_pipeline

#endif
