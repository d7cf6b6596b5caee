// Feeds arbitrary bytes to tmsim as a packet file: mapping, indexing and the
// field accessors of every packet it accepts must stay inside the file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "packets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const int fd = ::memfd_create("packets", MFD_CLOEXEC);
    if (fd < 0) return 0;
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, data + written, size - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    std::string why;
    const auto file =
        tmsim::load_packet_file("/proc/self/fd/" + std::to_string(fd), 0, &why);
    ::close(fd);
    if (!file) return 0;
    unsigned long long sum = 0;
    for (std::size_t i = 0; i < file->packet_count(); ++i) {
        const tmsim::PacketView packet = file->view(i);
        sum += static_cast<unsigned>(packet.apid()) + static_cast<unsigned>(packet.sequence_count()) +
               static_cast<unsigned>(packet.sequence_flags()) + packet.coarse() + packet.fine();
        for (std::size_t b = 0; b < packet.user_data_size(); ++b) sum += packet.user_data()[b];
        if (tmsim::packet_ur8(packet, 0) != file->packet(i).ur8) __builtin_trap();
    }
    return sum == 0xFFFFFFFFFFFFFFFFull ? 1 : 0;
}
