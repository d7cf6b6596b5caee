// Flights of requests with bodiless replies: the set-up of a reader's new
// connection and the finds that pass over events it delivered before, at
// the cost of five bytes out and eight back each.
#include "operations/pass_over.h"

#include <algorithm>
#include <cstdint>
#include <new>

#include "errors/error_record.h"
#include "exchange/pipeline.h"
#include "exchange/wire.h"

namespace {

// Runs one batch of requests whose replies should have no body: the caller's ready-made frames
// first, then finds. The pipeline calls refill to queue requests and take for each reply in order.
// The counters queued_ and taken_ bound what is unanswered, while succeeded_ stops at the first
// failure, so it is also that reply's index. fly turns it into the caller's result.
class Flight : public tm_pipeline::Conversation {
public:
    Flight(const std::string &frames, int requests, long finds, int window)
        : frames_(frames), requests_(requests), count_(requests + finds), window_(window)
    {
    }

    void refill(tm_pipeline::RequestQueue &queue) override
    {
        static const unsigned char kFind[] = {0, 0, 0, 1, tm_wire::kFindEvent};
        if (queued_ == 0 && requests_ > 0) {
            queue.append(reinterpret_cast<const unsigned char *>(frames_.data()), frames_.size());
            queued_ = requests_;
        }
        // A failure stops new finds, but those already queued still have replies due. finished()
        // waits for them, so none is left to be read as the answer to a later request.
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
        // The status is tested first, so a failing reply that also has a body is reported by its
        // status.
        if (reply.status != 0)
            status_ = reply.status;
        else if (reply.length != 0)
            body_ = true;
        else
            ++succeeded_;
    }

    bool failed() const { return status_ != 0 || body_; }
    long succeeded() const { return succeeded_; }
    int status() const { return status_; }
    bool body() const { return body_; }

private:
    // Held by reference: the string must outlive the flight, as fly's argument does.
    const std::string &frames_;
    long requests_;
    long count_;
    long window_;
    long queued_ = 0, taken_ = 0, succeeded_ = 0;
    int status_ = 0;
    bool body_ = false;
};

}  // namespace

int tm_operations::fly(int stream, const std::string &frames, int requests, long finds, int window,
                       Landed *landed)
{
    *landed = Landed{};
    requests = std::max(requests, 0);
    finds = std::max(finds, 0L);
    if (requests == 0 && finds == 0) return 0;
    // With 3 requests and a window of 1 the window becomes 4, leaving room for one find beside
    // them.
    try {
        // The leading requests are sent together: the window holds them all.
        Flight flight(frames, requests, finds, std::max(window, requests + 1));
        const int rc = tm_pipeline::run_pipeline(stream, flight, "pass_over");
        const long succeeded = flight.succeeded();
        // Filled in before rc is looked at, so a broken link still reports its progress. With 3
        // requests, 5 successes give requests 3 and found 2; 2 successes give 2 and 0.
        landed->requests = static_cast<int>(std::min<long>(succeeded, requests));
        landed->found = std::max(0L, succeeded - requests);
        if (rc != 0) return rc;
        if (flight.body())
            return gseerror(TM_ERR_BUFFER_TOO_SMALL, "Response data too large for supplied buffer");
        // A zero tmerrno beside a nonzero result is how the reader tells a server status from a
        // client code.
        if (flight.status() != 0) tmerrno = 0;  // the server's status, passed through
        return flight.status();
    } catch (const std::bad_alloc &) {
        return internal_error(TM_ERR_NO_MEMORY, TM_FILE, "pass_over", __LINE__);
    }
}

int tm_operations::pass_over(int stream, long count, int window, long *found)
{
    Landed landed;
    const int rc = fly(stream, std::string(), 0, count, window, &landed);
    *found = landed.found;
    return rc;
}
