/*
 * Delivers the packets of several shared files as one run of events, either file after file or
 * merged by time. The sequence numbers its packets across the files and maps a number back to file
 * and packet; the range bisects each file for its bounds and lets the merge choose the next
 * packet. Events point into the stream's own source list, so they must not outlive the stream.
 */
#include "stream.h"

#include <algorithm>

namespace tmsim {

// Growing sources_ can move the name strings, so events handed out before this call must not be
// used after it.
void FileSequence::add(std::shared_ptr<const PacketFile> file, std::string name)
{
    starts_.push_back(total_);
    // The count has to be read before the next line moves the file away.
    total_ += file->packet_count();
    sources_.push_back(Source{std::move(file), std::move(name)});
}

// Needs i < total_. With starts 0, 5, 5 (the second file is empty), i = 5 goes past all three
// starts and back one, to the third file, packet 0; an empty file is thus never chosen.
Event FileSequence::at(std::size_t i) const
{
    const std::size_t s =
        static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), i) - starts_.begin()) - 1;
    const Source &source = sources_[s];
    const std::size_t packet = i - starts_[s];
    return Event{source.file.get(), &source.name, packet, source.file->packet(packet).ur8};
}

bool FileSequence::first_time(double *ur8) const
{
    if (total_ == 0) return false;
    *ur8 = at(0).ur8;
    return true;
}

bool FileSequence::next(Event *event)
{
    if (next_ >= total_) return false;
    *event = at(next_++);
    return true;
}

void FileSequence::seek(double ur8)
{
    // Files need not be in time order, nor follow one another in time: the
    // first file with a packet at or after the time holds the event, found
    // in it by bisection.
    next_ = total_;
    // When no file qualifies, next_ stays at total_ and next() reports the end.
    for (std::size_t s = 0; s < sources_.size(); ++s) {
        const PacketFile &file = *sources_[s].file;
        const std::size_t packet = file.first_at_or_after(ur8);
        if (packet < file.packet_count()) {
            next_ = starts_[s] + packet;
            return;
        }
    }
}

namespace {

// The ranks (positions in time order) of a file's packets inside [first, second].
TimeMerge::Range ranks_within(const PacketFile &f, double first, double second)
{
    const auto bound = [&f](auto before) {
        std::size_t a = 0, b = f.packet_count();
        while (a < b) {
            const std::size_t mid = a + (b - a) / 2;
            if (before(f.packet(f.by_time(mid)).ur8))
                a = mid + 1;
            else
                b = mid;
        }
        return a;
    };
    // The range is half-open over ranks, yet keeps packets exactly at `second`: times 1, 2, 2, 5
    // with bounds 2 and 2 give ranks 1 to 3, the two middle packets.
    return TimeMerge::Range{bound([&](double t) { return t < first; }),
                            bound([&](double t) { return t <= second; })};
}

}  // namespace

TimeRange::TimeRange(std::string label, std::vector<Source> sources, double first, double second)
    : Stream(std::move(label)),
      sources_(std::move(sources)),
      merge_(
          [&] {
              std::vector<TimeMerge::Range> ranges;
              // A file without packets in the range still gets its entry, so that index s means
              // the same file in ranges and sources_.
              for (const Source &s : sources_) ranges.push_back(ranks_within(*s.file, first, second));
              return ranges;
          }(),
          [this](std::size_t s, std::size_t rank) {
              const PacketFile &f = *sources_[s].file;
              return f.packet(f.by_time(rank)).ur8;
          })
{
}

bool TimeRange::next(Event *event)
{
    std::size_t s, rank;
    if (!merge_.next(&s, &rank)) return false;
    const Source &source = sources_[s];
    // The merge yields a rank in time order; the event needs the packet's index in the file.
    const std::size_t packet = source.file->by_time(rank);
    *event = Event{source.file.get(), &source.name, packet, source.file->packet(packet).ur8};
    return true;
}

std::vector<int> apids_of(const std::vector<Source> &sources)
{
    // A CCSDS APID has 11 bits, hence 2048 slots.
    std::vector<bool> seen(2048);
    for (const Source &source : sources)
        for (std::size_t i = 0; i < source.file->packet_count(); ++i)
            seen[static_cast<std::size_t>(source.file->view(i).apid())] = true;
    std::vector<int> apids;
    for (std::size_t apid = 0; apid < seen.size(); ++apid)
        if (seen[apid]) apids.push_back(static_cast<int>(apid));
    return apids;
}

std::vector<int> FileSequence::apids() const
{
    return apids_of(sources_);
}

std::vector<int> TimeRange::apids() const
{
    return apids_of(sources_);
}

}  // namespace tmsim
