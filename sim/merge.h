// The merge of several sequences, each in time order, into one time order,
// kept as one cursor per sequence in a heap: it holds O(sequences) whatever
// their lengths, and moving it to a time costs a binary search per
// sequence.  Equal times come in sequence order (all of sequence 0's before
// sequence 1's), and within a sequence in its own order: the order a stable
// sort by time of the sequences laid end to end gives.  Pure: it reads
// times only through the function it is given.
#ifndef TMSIM_MERGE_H
#define TMSIM_MERGE_H

#include <cstddef>
#include <functional>
#include <vector>

namespace tmsim {

class TimeMerge {
public:
    // Time of element `index` of sequence `sequence`.
    using TimeOf = std::function<double(std::size_t sequence, std::size_t index)>;
    // Elements [first, end) of one sequence take part.
    struct Range {
        std::size_t first, end;
    };

    TimeMerge(std::vector<Range> ranges, TimeOf time_of);

    // Elements of all ranges.
    std::size_t size() const { return size_; }
    // Time of the element next() returns next; false after the last.
    bool peek(double *time) const;
    // The next element in merged order; false after the last.
    bool next(std::size_t *sequence, std::size_t *index);
    // Back to the first element.
    void rewind();
    // The next element becomes the first, in merged order, at or after `time`.
    void seek(double time);

private:
    struct Head {
        double time;
        std::size_t sequence;
    };
    void rebuild();

    std::vector<Range> ranges_;
    TimeOf time_of_;
    std::size_t size_ = 0;
    std::vector<std::size_t> at_;  // each sequence's cursor
    std::vector<Head> heap_;       // the sequences with elements left, by their next time
};

}  // namespace tmsim

#endif
