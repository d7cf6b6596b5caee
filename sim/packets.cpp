#include "packets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/unique_fd.h"
#include "decode.h"

namespace tmsim {

bool defined_event_time(const unsigned char *packet, std::size_t size, double *ur8)
{
    const Definitions *defs = installed_definitions();
    if (defs == nullptr || size < kPrimaryHeader) return false;
    const PacketType *type = defs->packet_type(PacketView{packet, size}.apid());
    return type != nullptr && event_time(packet, size, *type, defs->leap_seconds(), ur8);
}

std::uint32_t PacketView::coarse() const
{
    return (std::uint32_t{p[6]} << 24) | (std::uint32_t{p[7]} << 16) | (std::uint32_t{p[8]} << 8) |
           std::uint32_t{p[9]};
}

std::size_t announced_packet_size(const unsigned char *p)
{
    const PacketView header{p, kPrimaryHeader};
    if (header.version() != 0 || !header.has_secondary_header()) return 0;
    const std::size_t size = kPrimaryHeader + static_cast<std::size_t>(header.data_length_field()) + 1;
    return size < kMinPacket ? 0 : size;
}

// Whole days are split off in integers so that the time of day is one
// correctly rounded division, added to an exact day number.
double packet_ur8(const PacketView &packet, std::int64_t epoch_days)
{
    // A packet type whose definitions have a time field keeps its own clock.
    double defined = 0.0;
    if (defined_event_time(packet.p, packet.size, &defined)) return defined;
    constexpr std::int64_t kTicksPerDay = std::int64_t{86400} * 65536;
    const std::int64_t ticks = std::int64_t{packet.coarse()} * 65536 + packet.fine();
    const std::int64_t days = epoch_days + ticks / kTicksPerDay;
    return static_cast<double>(days) +
           static_cast<double>(ticks % kTicksPerDay) / static_cast<double>(kTicksPerDay);
}

namespace {
// Opens a regular file for reading without blocking on special files.
UniqueFd open_regular(const std::string &path, struct stat *st, std::string *why)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) {
        *why = std::string("cannot open: ") + std::strerror(errno);
        return fd;
    }
    if (::fstat(fd.get(), st) != 0 || !S_ISREG(st->st_mode)) {
        *why = "not a regular file";
        return UniqueFd();
    }
    return fd;
}

bool read_all(int fd, unsigned char *out, std::size_t count)
{
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = ::read(fd, out + done, count - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}
}  // namespace

namespace {

// Reads `count` bytes at `offset`, or as many as the file still holds there.
std::size_t read_at(int fd, unsigned char *out, std::size_t count, std::size_t offset)
{
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = ::pread(fd, out + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

// Opens the regular file at `real_path` within the size the simulator reads;
// its size in *size.  Invalid with the reason.
UniqueFd open_stream_file(const std::string &real_path, std::size_t *size, std::string *why)
{
    struct stat st;
    UniqueFd fd = open_regular(real_path, &st, why);
    if (!fd.valid()) return fd;
    if (static_cast<std::uint64_t>(st.st_size) > kMaxStreamBytes) {
        *why = "file larger than the simulator reads (256 MiB)";
        return UniqueFd();
    }
    *size = static_cast<std::size_t>(st.st_size);
    return fd;
}

// Can `b` be the first byte of a packet: version 0, secondary header flag.
bool can_begin_packet(unsigned char b)
{
    return (b & 0xE8) == 0x08;
}

}  // namespace

bool PacketFile::index_tail(std::int64_t epoch_days, std::string *why)
{
    const Segment &segment = *segments_.back();
    const unsigned char *b = segment.bytes.data();
    std::size_t offset = indexed_end_;
    double previous = count_ == 0 ? 0.0 : packet(count_ - 1).ur8;
    while (size_ - offset >= kPrimaryHeader) {
        const unsigned char *p = b + (offset - segment.start);
        const std::size_t packet_size = announced_packet_size(p);
        if (packet_size == 0) {
            *why = "not a packet stream: no valid CCSDS packet header at byte " + std::to_string(offset);
            return false;
        }
        if (packet_size > size_ - offset) break;  // a packet written in part: the stream ends before it
        const double ur8 = packet_ur8(PacketView{p, packet_size}, epoch_days);
        if (count_ != 0 && ur8 < previous) in_time_order_ = false;
        previous = ur8;
        if ((count_ & kChunkMask) == 0) {
            chunks_.push_back(std::make_shared<Chunk>());
        } else if (chunks_.back().use_count() > 1) {
            // The last chunk is also an older version's: its entries stay as they are.
            chunks_.back() = std::make_shared<Chunk>(*chunks_.back());
        }
        chunks_.back()->at[count_ & kChunkMask] =
            Packet{static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(packet_size), ur8};
        ++count_;
        offset += packet_size;
    }
    if (offset < size_ && !can_begin_packet(b[offset - segment.start])) {
        // Fewer bytes than a header, but already not the start of a packet:
        // no later write can make them one.
        *why =
            "not a packet stream: bytes at byte " + std::to_string(offset) + " cannot begin a CCSDS packet";
        return false;
    }
    indexed_end_ = offset;
    if (count_ != 0) {
        std::memcpy(first_header_, view(0).p, kMinPacket);
        std::memcpy(last_header_, view(count_ - 1).p, kMinPacket);
    }
    return true;
}

std::size_t PacketFile::first_at_or_after(double ur8) const
{
    std::size_t a = 0, b = count_;
    while (a < b) {
        const std::size_t mid = a + (b - a) / 2;
        if ((running_max_.empty() ? packet(mid).ur8 : running_max_[mid]) < ur8)
            a = mid + 1;
        else
            b = mid;
    }
    return a;
}

void PacketFile::sort_by_time()
{
    // Built once for every connection that reads the file by time or seeks in it.
    running_max_.resize(count_);
    for (std::size_t i = 0; i < count_; ++i)
        running_max_[i] = i == 0 ? packet(0).ur8 : std::max(running_max_[i - 1], packet(i).ur8);
    time_order_.resize(count_);
    for (std::size_t i = 0; i < count_; ++i) time_order_[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(time_order_.begin(), time_order_.end(),
                     [this](std::uint32_t a, std::uint32_t b) { return packet(a).ur8 < packet(b).ur8; });
}

std::shared_ptr<const PacketFile> load_packet_file(const std::string &real_path, std::int64_t epoch_days,
                                                   std::string *why)
{
    std::size_t size = 0;
    const UniqueFd fd = open_stream_file(real_path, &size, why);
    if (!fd.valid()) return nullptr;
    auto segment = std::make_shared<PacketFile::Segment>();
    segment->start = 0;
    segment->bytes.resize(size);
    // A file shortened meanwhile ends where the read ends.
    segment->bytes.resize(read_at(fd.get(), segment->bytes.data(), size, 0));
    auto file = std::make_shared<PacketFile>();
    file->size_ = segment->bytes.size();
    file->segments_.push_back(std::move(segment));
    if (!file->index_tail(epoch_days, why)) return nullptr;
    if (file->count_ == 0) {
        *why = "not a packet stream: no complete CCSDS packet";
        return nullptr;
    }
    if (!file->in_time_order_) file->sort_by_time();
    return file;
}

std::shared_ptr<const PacketFile> extend_packet_file(const PacketFile &old, const std::string &real_path,
                                                     std::int64_t epoch_days, std::string *why)
{
    std::size_t size = 0;
    const UniqueFd fd = open_stream_file(real_path, &size, why);
    if (!fd.valid()) return nullptr;
    if (size < old.size_) {
        *why = "the file shrank";
        return nullptr;
    }
    unsigned char first[kMinPacket], last[kMinPacket];
    if (old.count_ == 0 || read_at(fd.get(), first, kMinPacket, 0) != kMinPacket ||
        read_at(fd.get(), last, kMinPacket, old.packet(old.count_ - 1).offset) != kMinPacket ||
        std::memcmp(first, old.first_header_, kMinPacket) != 0 ||
        std::memcmp(last, old.last_header_, kMinPacket) != 0) {
        *why = "the file was rewritten";
        return nullptr;
    }
    // The new segment holds the bytes from the old one's end of complete
    // packets on; a small last segment is taken into it, so that a file
    // grown many times keeps few segments.
    constexpr std::size_t kSmallSegment = std::size_t{1} << 20;
    auto file = std::make_shared<PacketFile>();
    file->segments_ = old.segments_;
    auto segment = std::make_shared<PacketFile::Segment>();
    segment->start = old.indexed_end_;
    const PacketFile::Segment &previous = *old.segments_.back();
    if (old.indexed_end_ - previous.start < kSmallSegment) {
        segment->start = previous.start;
        segment->bytes.assign(
            previous.bytes.begin(),
            previous.bytes.begin() + static_cast<std::ptrdiff_t>(old.indexed_end_ - previous.start));
        file->segments_.pop_back();
    }
    const std::size_t kept = segment->bytes.size();
    segment->bytes.resize(kept + (size - old.indexed_end_));
    const std::size_t got =
        read_at(fd.get(), segment->bytes.data() + kept, size - old.indexed_end_, old.indexed_end_);
    segment->bytes.resize(kept + got);
    if (segment->start + segment->bytes.size() < old.size_) {
        *why = "the file shrank";
        return nullptr;
    }
    file->size_ = segment->start + segment->bytes.size();
    file->segments_.push_back(std::move(segment));
    file->chunks_ = old.chunks_;
    file->count_ = old.count_;
    file->indexed_end_ = old.indexed_end_;
    file->in_time_order_ = old.in_time_order_;
    if (!file->index_tail(epoch_days, why)) return nullptr;
    if (!file->in_time_order_) file->sort_by_time();
    return file;
}

bool first_packet_ur8(const std::string &real_path, std::int64_t epoch_days, double *ur8)
{
    struct stat st;
    std::string why;
    UniqueFd fd = open_regular(real_path, &st, &why);
    if (!fd.valid()) return false;
    unsigned char head[kMinPacket];
    if (!read_all(fd.get(), head, sizeof head)) return false;
    const std::size_t size = announced_packet_size(head);
    if (size == 0 || static_cast<std::uint64_t>(st.st_size) < size) return false;
    if (installed_definitions() == nullptr) {
        *ur8 = packet_ur8(PacketView{head, kMinPacket}, epoch_days);
        return true;
    }
    // The whole packet, for a time field of the packet definitions.
    std::vector<unsigned char> packet(head, head + sizeof head);
    packet.resize(size);
    if (!read_all(fd.get(), packet.data() + sizeof head, size - sizeof head)) return false;
    fd.reset();
    *ur8 = packet_ur8(PacketView{packet.data(), size}, epoch_days);
    return true;
}

}  // namespace tmsim
