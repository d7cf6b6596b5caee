// A flight of find-event requests only: how a reader passes over events it
// delivered before, at the cost of five bytes out and eight back each.
#include "operations/pass_over.h"

#include <algorithm>
#include <cstdint>
#include <new>

#include "errors/error_record.h"
#include "exchange/pipeline.h"
#include "exchange/wire.h"

namespace {

class Finds : public tm_pipeline::Conversation {
public:
    Finds(long count, int window) : count_(count), window_(window) {}

    void refill(tm_pipeline::RequestQueue &queue) override
    {
        static const unsigned char kFind[] = {0, 0, 0, 1, tm_wire::kFindEvent};
        while (queued_ < count_ && queued_ - taken_ < window_ && !failed()) {
            queue.append(kFind, sizeof kFind);
            ++queued_;
        }
    }
    std::uint64_t replies_due() const override { return static_cast<std::uint64_t>(queued_ - taken_); }
    bool finished() const override { return queued_ == taken_ && (queued_ == count_ || failed()); }
    void place_next(tm_pipeline::ReplyReader &reader) override { reader.expect(nullptr, 0); }
    void take(const tm_pipeline::ReplyReader::Reply &reply) override
    {
        ++taken_;
        if (failed()) return;  // replies still due after a failure: dropped
        if (reply.status != 0)
            status_ = reply.status;
        else if (reply.length != 0)
            body_ = true;
        else
            ++found_;
    }

    bool failed() const { return status_ != 0 || body_; }
    long found() const { return found_; }
    int status() const { return status_; }
    bool body() const { return body_; }

private:
    long count_;
    long window_;
    long queued_ = 0, taken_ = 0, found_ = 0;
    int status_ = 0;
    bool body_ = false;
};

}  // namespace

int tm_operations::pass_over(int stream, long count, int window, long *found)
{
    *found = 0;
    if (count <= 0) return 0;
    try {
        Finds finds(count, std::max(window, 1));
        const int rc = tm_pipeline::run_pipeline(stream, finds, "pass_over");
        *found = finds.found();
        if (rc != 0) return rc;
        if (finds.body())
            return gseerror(TM_ERR_BUFFER_TOO_SMALL, "Response data too large for supplied buffer");
        if (finds.status() != 0) tmerrno = 0;  // the server's status, passed through
        return finds.status();
    } catch (const std::bad_alloc &) {
        return internal_error(TM_ERR_NO_MEMORY, TM_FILE, "pass_over", __LINE__);
    }
}
