// Reply frames read piece by piece, as the bytes arrive: the one reader of
// replies, for a single request and for many on the wire at once.  Pure: it
// is handed bytes and never touches a socket, so it is tested and fuzzed
// without a network.
//
// A reply with a non-zero status ends after its 8-byte header, whatever its
// length word says: the server may count a body it never sends, so the
// next reply begins at the next byte.  A successful reply is read to its
// announced end (a body larger than its place is read and dropped, so the
// stream stays at a frame boundary).  A successful reply whose length word
// is below 4 (less than its own status word) has no end that can be found:
// it breaks the reader.
#ifndef TMCLIENT_REPLY_READER_H
#define TMCLIENT_REPLY_READER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "exchange/wire.h"

namespace tm_pipeline {

class ReplyReader {
public:
    struct Reply {
        std::int32_t status = 0;   // the header's status
        std::uint32_t length = 0;  // body bytes announced (0 with a non-zero status: it has none)
        bool fits = true;          // false: the body was larger than its place and was dropped
    };

    // Where the body of the next reply goes: at most `capacity` bytes at
    // `buffer` (null with capacity 0).  A larger body is read and
    // dropped.  Set at a frame boundary, before the reply's bytes are fed.
    void expect(void *buffer, std::uint32_t capacity)
    {
        destination_ = static_cast<unsigned char *>(buffer);
        growing_ = nullptr;
        capacity_ = capacity;
    }
    // As expect, but the body goes into `grown`, which is emptied and grows
    // with the bytes as they arrive (never ahead of them), up to `limit`
    // bytes; a larger body is read and dropped.  Growing may throw
    // std::bad_alloc.
    void expect_growing(std::vector<char> *grown, std::uint32_t limit)
    {
        destination_ = nullptr;
        growing_ = grown;
        growing_->clear();
        capacity_ = limit;
    }

    // Takes bytes up to the end of the current reply and returns how many
    // it used; *complete tells whether a reply ended (see reply()).  A
    // successful header announcing fewer than 4 bytes breaks the reader:
    // nothing more is used, and broken() is true.
    std::size_t feed(const unsigned char *data, std::size_t size, bool *complete);

    const Reply &reply() const { return reply_; }
    // The header as read, also for a broken one.
    const tm_wire::ReplyHeader &header() const { return header_read_; }
    bool broken() const { return state_ == State::kBroken; }
    // True between replies: no part of a reply has been fed.
    bool at_boundary() const { return state_ == State::kHeader && header_have_ == 0; }
    // Bytes still missing before the current reply (or its header, while
    // the header is not in) ends: what a reader may take without reading
    // into the next reply.
    std::uint32_t missing() const
    {
        if (state_ == State::kBody) return body_length_ - body_done_;
        if (state_ == State::kHeader) return static_cast<std::uint32_t>(sizeof header_ - header_have_);
        return 0;
    }

private:
    enum class State { kHeader, kBody, kBroken };

    State state_ = State::kHeader;
    unsigned char header_[tm_wire::kReplyHeader] = {};
    std::size_t header_have_ = 0;
    tm_wire::ReplyHeader header_read_{0, 0};
    std::uint32_t body_length_ = 0;  // body bytes announced, kept or not
    std::uint32_t body_done_ = 0;
    bool keep_ = false;  // the body goes to its place
    unsigned char *destination_ = nullptr;
    std::vector<char> *growing_ = nullptr;
    std::uint32_t capacity_ = 0;
    Reply reply_;
};

}  // namespace tm_pipeline

#endif
