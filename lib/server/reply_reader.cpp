// Reply frames read piece by piece.
#include "server/reply_reader.h"

#include <algorithm>
#include <cstring>

namespace tm_pipeline {

// Progress lives in the members, so a frame may be split at any byte across calls; one call can
// finish the header and go on into the body.
std::size_t ReplyReader::feed(const unsigned char *data, std::size_t size, bool *complete)
{
    *complete = false;
    std::size_t used = 0;
    if (state_ == State::kHeader) {
        const std::size_t take = std::min(size, sizeof header_ - header_have_);
        std::memcpy(header_ + header_have_, data, take);
        header_have_ += take;
        used += take;
        if (header_have_ < sizeof header_) return used;

        const tm_wire::ReplyHeader header = tm_wire::decode_reply_header(header_);
        // Cleared before the outcomes below, so a reply that ends with its header leaves
        // at_boundary() true.
        header_have_ = 0;
        reply_ = Reply{header.status, 0, true};
        if (header.status != 0) {
            // A failed reply ends after its header.
            *complete = true;
            return used;
        }
        if (header.length < 4u) {
            state_ = State::kBroken;
            return used;
        }
        // The announced length counts 4 bytes besides the body: 10 means a 6-byte body, 4 an empty
        // one.
        reply_.length = header.length - 4u;
        reply_.fits = reply_.length <= capacity_;
        body_done_ = 0;
        if (reply_.length == 0) {
            *complete = true;
            return used;
        }
        state_ = State::kBody;
    }
    if (state_ != State::kBody) return used;

    // Stops at the end of this body: with 60 of 100 bytes done and 64 at hand it takes 40, leaving
    // 24 for the next reply.
    const std::size_t take = std::min<std::size_t>(size - used, reply_.length - body_done_);
    if (reply_.fits) std::memcpy(destination_ + body_done_, data + used, take);
    // Counts discarded bytes too, which keeps the reader in step with the stream.
    body_done_ += static_cast<std::uint32_t>(take);
    used += take;
    if (body_done_ == reply_.length) {
        state_ = State::kHeader;
        *complete = true;
    }
    return used;
}

}  // namespace tm_pipeline
