// CCSDS Space Packets as the simulator serves them: a 6-byte primary header
// followed by a secondary header that starts with an unsegmented time code
// (CUC) without P-field: 4 bytes of coarse seconds and 2 bytes of fraction
// in units of 1/65536 s since the mission epoch.  Every packet is one event.
#ifndef TMSIM_PACKETS_H
#define TMSIM_PACKETS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tmsim {

constexpr std::size_t kPrimaryHeader = 6;
constexpr std::size_t kTimeCode = 6;
// Primary header plus time code: the smallest packet that carries a time.
constexpr std::size_t kMinPacket = kPrimaryHeader + kTimeCode;

// Fields of one packet whose bytes start at `p` (at least kMinPacket bytes).
struct PacketView {
    const unsigned char *p;
    std::size_t size;  // whole packet, headers included

    unsigned version() const { return p[0] >> 5; }
    bool has_secondary_header() const { return (p[0] & 0x08) != 0; }
    int apid() const { return ((p[0] & 0x07) << 8) | p[1]; }
    int sequence_flags() const { return p[2] >> 6; }
    int sequence_count() const { return ((p[2] & 0x3F) << 8) | p[3]; }
    int data_length_field() const { return (p[4] << 8) | p[5]; }
    std::uint32_t coarse() const;
    unsigned fine() const { return (static_cast<unsigned>(p[10]) << 8) | p[11]; }
    // Bytes after the time code.
    const unsigned char *user_data() const { return p + kMinPacket; }
    std::size_t user_data_size() const { return size - kMinPacket; }
};

// Size of the packet starting at `p` as its header announces it, or 0 when
// the header is not one of a time-tagged packet (version 0, secondary
// header flag set, room for the time code).
std::size_t announced_packet_size(const unsigned char *p);

// The packet time as UR8 for a mission epoch given in days since 1982-01-01
// (or by the packet type's time field when the installed packet
// definitions give it one).
double packet_ur8(const PacketView &packet, std::int64_t epoch_days);
// The time by the installed packet definitions; false when they give the
// packet's type no clock or its time fields lie beyond the packet.
bool defined_event_time(const unsigned char *packet, std::size_t size, double *ur8);

// One packet file read into memory, with the offset, size and time of each
// complete packet.  Shared by every connection that reads the file: it is
// immutable once built and lives as long as its last holder.  Its bytes are
// a copy, not a mapping of the file, so that a file shortened, rewritten or
// removed while connections read it changes nothing they are served: they
// keep the packets they selected, and the next selection reads the file
// again.  A file that grows gets a new PacketFile that shares the index and
// the bytes of the old one and reads only the appended bytes
// (extend_packet_file).
class PacketFile {
public:
    struct Packet {
        std::uint32_t offset;  // files are at most kMaxStreamBytes long
        std::uint32_t size;
        double ur8;
    };

    PacketFile() = default;
    PacketFile(const PacketFile &) = delete;
    PacketFile &operator=(const PacketFile &) = delete;

    std::size_t packet_count() const { return count_; }
    const Packet &packet(std::size_t index) const { return chunks_[index >> kChunkBits]->at[index & kChunkMask]; }
    // True when the packet times never decrease through the file.
    bool in_time_order() const { return in_time_order_; }
    // The packet that comes `rank`-th when the file is sorted stably by time.
    std::size_t by_time(std::size_t rank) const
    {
        return time_order_.empty() ? rank : time_order_[rank];
    }
    // The first packet in file order whose time is at or after `ur8`;
    // packet_count() when there is none.  A bisection, whether or not the
    // file is in time order: over the times, or over their running maximum.
    std::size_t first_at_or_after(double ur8) const;
    // Bytes of the file read, and those its complete packets take.
    std::size_t read_size() const { return size_; }
    std::size_t indexed_size() const { return indexed_end_; }

    PacketView view(std::size_t index) const
    {
        const Packet &p = packet(index);
        const Segment &s = segment_of(p.offset);
        return PacketView{s.bytes.data() + (p.offset - s.start), p.size};
    }

private:
    friend std::shared_ptr<const PacketFile> load_packet_file(const std::string &, std::int64_t,
                                                              std::string *);
    friend std::shared_ptr<const PacketFile> extend_packet_file(const PacketFile &, const std::string &,
                                                                std::int64_t, std::string *);
    // The index in chunks, so that a grown file shares the full ones.
    static constexpr unsigned kChunkBits = 10;
    static constexpr std::size_t kChunkMask = (std::size_t{1} << kChunkBits) - 1;
    struct Chunk {
        Packet at[std::size_t{1} << kChunkBits];
    };
    // The file's bytes from `start` on, as read; a grown file shares the
    // segments of its last version and adds one for the bytes appended.
    // Every packet lies whole in one segment.
    struct Segment {
        std::size_t start;
        std::vector<unsigned char> bytes;
    };

    const Segment &segment_of(std::size_t offset) const
    {
        if (segments_.size() == 1) return *segments_[0];
        const auto after = std::upper_bound(segments_.begin(), segments_.end(), offset,
                                            [](std::size_t o, const auto &s) { return o < s->start; });
        return **(after - 1);
    }
    // Indexes the complete packets of the last segment from indexed_end_ on;
    // false with the reason when a header there is not one of a packet, or
    // the bytes after the last complete packet cannot begin one.
    bool index_tail(std::int64_t epoch_days, std::string *why);
    void sort_by_time();

    std::vector<std::shared_ptr<const Segment>> segments_;
    std::size_t size_ = 0;  // bytes read: the end of the last segment
    std::vector<std::shared_ptr<Chunk>> chunks_;
    std::size_t count_ = 0;
    std::size_t indexed_end_ = 0;  // offset after the last complete packet
    bool in_time_order_ = true;
    std::vector<std::uint32_t> time_order_;  // empty when in time order
    // The latest time up to each packet, in file order (empty when in time
    // order): it never decreases, and first reaches a time at the first
    // packet at or after it.
    std::vector<double> running_max_;
    // Copies of the headers of the first and the last complete packet: a
    // file rewritten in place, not appended to, no longer has them.
    unsigned char first_header_[kMinPacket] = {};
    unsigned char last_header_[kMinPacket] = {};
};

// Largest file the simulator reads as a stream.
constexpr std::size_t kMaxStreamBytes = std::size_t{256} << 20;

// Reads and indexes a packet file.  Every complete packet must have a valid
// header; bytes after the last complete packet that can begin one (a packet
// written in part) are left for a later version of the file, bytes that
// cannot (not version 0 with a secondary header) refuse the file.  On failure returns null with the reason in
// *why: the file cannot be read, is too large, holds no complete packet, or is not a packet stream. FileCache
// (file_cache.h) shares the result between connections.
std::shared_ptr<const PacketFile> load_packet_file(const std::string &real_path, std::int64_t epoch_days,
                                                   std::string *why);

// The same file after bytes were appended to it: `old` is its last version
// (same file, same epoch).  Only the bytes after old's last complete packet
// are read; old is unchanged and stays valid for its holders.  Null with the
// reason when the file shrank or was rewritten (its first or last packet's
// header changed), cannot be read or its new bytes are not packets: the
// caller then loads it afresh.
std::shared_ptr<const PacketFile> extend_packet_file(const PacketFile &old, const std::string &real_path,
                                                     std::int64_t epoch_days, std::string *why);

// Time of the first packet of a file, read from its first bytes only; false
// when the file does not start with a complete time-tagged packet header.
bool first_packet_ur8(const std::string &real_path, std::int64_t epoch_days, double *ur8);

}  // namespace tmsim

#endif
