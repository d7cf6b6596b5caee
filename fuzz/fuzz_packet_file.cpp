// Feeds arbitrary bytes to tmsim as a packet file: reading, indexing and the
// field accessors of every packet it accepts must stay inside the file.  The
// first two bytes split the rest into a file and bytes appended to it later:
// the grown file's index, built from the old one, must be that of a whole
// load.  Then the file is shortened in place: the versions held stay whole.
#include <sys/mman.h>  // memfd_create
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "packets.h"

namespace {

unsigned long long visit(const tmsim::PacketFile &file)
{
    unsigned long long sum = 0;
    for (std::size_t i = 0; i < file.packet_count(); ++i) {
        const tmsim::PacketView packet = file.view(i);
        sum += static_cast<unsigned>(packet.apid()) + static_cast<unsigned>(packet.sequence_count()) +
               static_cast<unsigned>(packet.sequence_flags()) + packet.coarse() + packet.fine();
        for (std::size_t b = 0; b < packet.user_data_size(); ++b) sum += packet.user_data()[b];
        FUZZ_CHECK(tmsim::packet_ur8(packet, 0) == file.packet(i).ur8);
        FUZZ_CHECK(file.packet(file.by_time(i)).ur8 >= (i == 0 ? -1e300 : file.packet(file.by_time(i - 1)).ur8));
    }
    return sum;
}

void append(int fd, const std::uint8_t *data, std::size_t size)
{
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, data + written, size - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2) return 0;
    const std::size_t split = std::min<std::size_t>((std::size_t{data[0]} << 8 | data[1]), size - 2);
    data += 2;
    size -= 2;
    const int fd = ::memfd_create("packets", MFD_CLOEXEC);
    if (fd < 0) return 0;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    append(fd, data, split);
    std::string why;
    const auto first = tmsim::load_packet_file(path, 0, &why);
    unsigned long long sum = first ? visit(*first) : 0;
    append(fd, data + split, size - split);
    const auto whole = tmsim::load_packet_file(path, 0, &why);
    if (whole) sum += visit(*whole);
    if (first) {
        const auto grown = tmsim::extend_packet_file(*first, path, 0, &why);
        if (grown) {
            sum += visit(*grown);
            // Only the appended bytes were read: when they hold packets, so
            // does the whole file, with the same index.
            FUZZ_CHECK(whole && whole->packet_count() == grown->packet_count());
            for (std::size_t i = 0; i < grown->packet_count(); ++i)
                FUZZ_CHECK(grown->packet(i).offset == whole->packet(i).offset &&
                           grown->packet(i).size == whole->packet(i).size && grown->by_time(i) == whole->by_time(i));
        }
        sum += visit(*first);  // the old version is untouched

        // The file shortened in place while versions of it are held: they
        // stay whole (a copy, not a mapping), and the shortened file is no
        // longer an extension of any.
        if (::ftruncate(fd, static_cast<off_t>(split / 2)) == 0) {
            sum += visit(*first);
            if (whole) sum += visit(*whole);
            FUZZ_CHECK(!tmsim::extend_packet_file(*first, path, 0, &why));
        }
    }
    ::close(fd);
    return sum == 0xFFFFFFFFFFFFFFFFull ? 1 : 0;
}
