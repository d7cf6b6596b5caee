// What a connection has selected: a stream of events over the shared packet
// files.  A stream refers to the files and holds only its place in them.
#ifndef TMSIM_STREAM_H
#define TMSIM_STREAM_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "merge.h"
#include "packets.h"

namespace tmsim {

// One packet file of a stream, with its name relative to the data root.
struct Source {
    std::shared_ptr<const PacketFile> file;
    std::string name;
};

// One event: a packet of a source.
struct Event {
    const PacketFile *file;
    const std::string *name;  // the file relative to the data root
    std::size_t packet;
    double ur8;
};

class Stream {
public:
    explicit Stream(std::string label) : label_(std::move(label)) {}
    virtual ~Stream() = default;
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;

    // For messages: the path, list or range.
    const std::string &label() const { return label_; }
    virtual std::size_t size() const = 0;
    // Time of the stream's first event; false for an empty stream.
    virtual bool first_time(double *ur8) const = 0;
    // The next event in stream order; false at the end.
    virtual bool next(Event *event) = 0;
    // The next event becomes the first, in stream order, at or after `ur8`.
    virtual void seek(double ur8) = 0;
    // The apids of the stream's packets, ascending (the item listing's).
    virtual std::vector<int> apids() const = 0;

private:
    std::string label_;
};

// The apids of the packets of `sources`, ascending.
std::vector<int> apids_of(const std::vector<Source> &sources);

// The events of whole files, one file after the other (a file, or a
// data-acquisition list).
class FileSequence : public Stream {
public:
    explicit FileSequence(std::string label) : Stream(std::move(label)) {}
    void add(std::shared_ptr<const PacketFile> file, std::string name);
    bool empty() const { return sources_.empty(); }

    std::size_t size() const override { return total_; }
    bool first_time(double *ur8) const override;
    bool next(Event *event) override;
    void seek(double ur8) override;
    std::vector<int> apids() const override;

private:
    Event at(std::size_t i) const;

    std::vector<Source> sources_;
    std::vector<std::size_t> starts_;  // stream index of each source's first event
    std::size_t total_ = 0;
    std::size_t next_ = 0;
};

// The events of several files inside a time range, in time order (ties: the
// files in the order given).  A file's packets are taken in time order, so a
// file that is not in time order takes part in its sorted order.
class TimeRange : public Stream {
public:
    TimeRange(std::string label, std::vector<Source> sources, double first, double second);

    std::size_t size() const override { return merge_.size(); }
    bool first_time(double *ur8) const override { return merge_.peek(ur8); }
    bool next(Event *event) override;
    void seek(double ur8) override { merge_.seek(ur8); }
    std::vector<int> apids() const override;

private:
    std::vector<Source> sources_;
    TimeMerge merge_;
};

}  // namespace tmsim

#endif
