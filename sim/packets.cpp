#include "packets.h"

#include <fcntl.h>
#include <sys/mman.h>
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

PacketFile::~PacketFile()
{
    if (data_ != nullptr) ::munmap(const_cast<unsigned char *>(data_), size_);
}

namespace {

// Maps the regular file at `real_path` whole; null with the reason.
std::shared_ptr<PacketFile> map_file(const std::string &real_path, std::string *why)
{
    struct stat st;
    UniqueFd fd = open_regular(real_path, &st, why);
    if (!fd.valid()) return nullptr;
    if (static_cast<std::uint64_t>(st.st_size) > kMaxStreamBytes) {
        *why = "file larger than the simulator reads (256 MiB)";
        return nullptr;
    }
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    void *mapped = size == 0 ? nullptr : ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    const int map_errno = errno;
    fd.reset();  // the mapping keeps the file
    if (mapped == MAP_FAILED) {
        *why = std::string("cannot map: ") + std::strerror(map_errno);
        return nullptr;
    }
    return std::shared_ptr<PacketFile>(new PacketFile(static_cast<const unsigned char *>(mapped), size));
}

}  // namespace

bool PacketFile::index_tail(std::int64_t epoch_days, std::string *why)
{
    const unsigned char *b = data_;
    std::size_t offset = indexed_end_;
    double previous = count_ == 0 ? 0.0 : packet(count_ - 1).ur8;
    while (size_ - offset >= kPrimaryHeader) {
        const std::size_t packet_size = announced_packet_size(b + offset);
        if (packet_size == 0) {
            *why = "not a packet stream: no valid CCSDS packet header at byte " + std::to_string(offset);
            return false;
        }
        if (packet_size > size_ - offset) break;  // truncated last packet: the stream ends before it
        const double ur8 = packet_ur8(PacketView{b + offset, packet_size}, epoch_days);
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
    indexed_end_ = offset;
    if (count_ != 0) {
        std::memcpy(first_header_, data_ + packet(0).offset, kMinPacket);
        std::memcpy(last_header_, data_ + packet(count_ - 1).offset, kMinPacket);
    }
    return true;
}

void PacketFile::sort_by_time()
{
    // Built once for every connection that reads the file by time.
    time_order_.resize(count_);
    for (std::size_t i = 0; i < count_; ++i) time_order_[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(time_order_.begin(), time_order_.end(),
                     [this](std::uint32_t a, std::uint32_t b) { return packet(a).ur8 < packet(b).ur8; });
}

std::shared_ptr<const PacketFile> load_packet_file(const std::string &real_path, std::int64_t epoch_days,
                                                   std::string *why)
{
    std::shared_ptr<PacketFile> file = map_file(real_path, why);
    if (!file || !file->index_tail(epoch_days, why)) return nullptr;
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
    std::shared_ptr<PacketFile> file = map_file(real_path, why);
    if (!file) return nullptr;
    if (file->size_ < old.size_) {
        *why = "the file shrank";
        return nullptr;
    }
    if (old.count_ == 0 || std::memcmp(file->data_, old.first_header_, kMinPacket) != 0 ||
        std::memcmp(file->data_ + old.packet(old.count_ - 1).offset, old.last_header_, kMinPacket) != 0) {
        *why = "the file was rewritten";
        return nullptr;
    }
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
