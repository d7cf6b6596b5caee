/*
 * Merges sorted sequences by keeping one cursor per sequence and a heap of the elements at those
 * cursors. rewind and seek set all cursors and then rebuild the heap; next takes the front element
 * and advances only its sequence.
 */
#include "merge.h"

#include <algorithm>

namespace tmsim {

namespace {

// Heap order: the head that comes first in the merge is at the front.
bool later(double time_a, std::size_t seq_a, double time_b, std::size_t seq_b)
{
    return time_a > time_b || (time_a == time_b && seq_a > seq_b);
}

}  // namespace

// at_ is sized from the member ranges_, as the parameter has been moved from; this needs ranges_
// declared before at_. Each range needs first <= end, or the unsigned size wraps.
TimeMerge::TimeMerge(std::vector<Range> ranges, TimeOf time_of)
    : ranges_(std::move(ranges)), time_of_(std::move(time_of)), at_(ranges_.size())
{
    for (const Range &r : ranges_) size_ += r.end - r.first;
    heap_.reserve(ranges_.size());
    rewind();
}

void TimeMerge::rebuild()
{
    heap_.clear();
    for (std::size_t s = 0; s < ranges_.size(); ++s)
        if (at_[s] < ranges_[s].end) heap_.push_back(Head{time_of_(s, at_[s]), s});
    std::make_heap(heap_.begin(), heap_.end(),
                   [](const Head &a, const Head &b) { return later(a.time, a.sequence, b.time, b.sequence); });
}

void TimeMerge::rewind()
{
    for (std::size_t s = 0; s < ranges_.size(); ++s) at_[s] = ranges_[s].first;
    rebuild();
}

// Finds the first element not before `time` in each sequence: for times 1, 3, 3, 5 a seek to 3
// stops at index 1. Past the last element the cursor is `end`, and rebuild leaves that sequence
// out.
void TimeMerge::seek(double time)
{
    for (std::size_t s = 0; s < ranges_.size(); ++s) {
        std::size_t a = ranges_[s].first, b = ranges_[s].end;
        while (a < b) {
            const std::size_t mid = a + (b - a) / 2;
            if (time_of_(s, mid) < time)
                a = mid + 1;
            else
                b = mid;
        }
        at_[s] = a;
    }
    rebuild();
}

bool TimeMerge::peek(double *time) const
{
    if (heap_.empty()) return false;
    *time = heap_.front().time;
    return true;
}

bool TimeMerge::next(std::size_t *sequence, std::size_t *index)
{
    if (heap_.empty()) return false;
    const auto order = [](const Head &a, const Head &b) { return later(a.time, a.sequence, b.time, b.sequence); };
    // Moves the front head to the back of the vector, where its slot is refilled with the
    // sequence's next element or dropped.
    std::pop_heap(heap_.begin(), heap_.end(), order);
    const std::size_t s = heap_.back().sequence;
    *sequence = s;
    *index = at_[s]++;
    if (at_[s] < ranges_[s].end) {
        heap_.back() = Head{time_of_(s, at_[s]), s};
        std::push_heap(heap_.begin(), heap_.end(), order);
    } else {
        heap_.pop_back();
    }
    return true;
}

}  // namespace tmsim
