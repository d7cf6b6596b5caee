// Reply frames read piece by piece.
#include "exchange/reply_reader.h"

#include <algorithm>
#include <cstring>

namespace tm_pipeline {

// Advances a state machine by at most one reply per call: header bytes are decoded in place or
// gathered in header_, then body bytes are copied or dropped. Bytes past the reply stay unused, so
// the caller feeds them again after setting the next place.
std::size_t ReplyReader::feed(const unsigned char *data, std::size_t size, bool *complete)
{
    *complete = false;
    std::size_t used = 0;
    if (state_ == State::kHeader) {
        if (header_have_ == 0 && size >= sizeof header_) {
            // A whole header in the bytes: read in place.
            header_read_ = tm_wire::decode_reply_header(data);
            used = sizeof header_;
        } else {
            const std::size_t take = std::min(size, sizeof header_ - header_have_);
            std::memcpy(header_ + header_have_, data, take);
            header_have_ += take;
            used += take;
            if (header_have_ < sizeof header_) return used;
            header_read_ = tm_wire::decode_reply_header(header_);
            // Cleared before the early returns below, so a refusal or an empty body leaves the
            // reader at a boundary.
            header_have_ = 0;
        }
        if (header_read_.status != 0) {
            // A refusal ends with its header, whatever its length word
            // counts: the server may announce a body it never sends.
            reply_ = Reply{header_read_.status, 0u, true};
            *complete = true;
            return used;
        }
        if (header_read_.length < 4u) {
            state_ = State::kBroken;
            return used;
        }
        // The length word counts the status word too: 12 means 8 body bytes. Below 4 this unsigned
        // subtraction would wrap.
        body_length_ = header_read_.length - 4u;
        body_done_ = 0;
        reply_ = Reply{0, body_length_, body_length_ <= capacity_};
        keep_ = reply_.fits && body_length_ > 0;
        if (body_length_ == 0) {
            *complete = true;
            return used;
        }
        state_ = State::kBody;
    }
    if (state_ != State::kBody) return used;

    // With 20 body bytes, 15 done and 9 at hand, this takes 5; the other 4 belong to the next
    // reply.
    const std::size_t take = std::min<std::size_t>(size - used, body_length_ - body_done_);
    if (keep_ && take > 0) {
        if (growing_ != nullptr) {
            // Sized by bytes received, so a large announced length alone allocates nothing.
            growing_->resize(body_done_ + take);
            std::memcpy(growing_->data() + body_done_, data + used, take);
        } else {
            std::memcpy(destination_ + body_done_, data + used, take);
        }
    }
    body_done_ += static_cast<std::uint32_t>(take);
    used += take;
    if (body_done_ == body_length_) {
        state_ = State::kHeader;
        *complete = true;
    }
    return used;
}

}  // namespace tm_pipeline
