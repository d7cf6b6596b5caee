/*
 * Builds telemetry packets in memory and appends finished bytes to files. The two functions share
 * no state: a caller collects any number of packets in one buffer with append_packet, then hands
 * the buffer to append_to_file.
 */
#include "encoder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tmsim {

bool append_packet(std::vector<unsigned char> *out, const PacketFields &f)
{
    if (f.apid > 0x7FF || f.user_data_size > kMaxUserData ||
        (f.user_data_size != 0 && f.user_data == nullptr))
        return false;
    // For 32 bytes of user data this is 6 + 32 - 1 = 37; at kMaxUserData it reaches 65535, the
    // most its two bytes hold.
    const std::size_t length_field = 6 + f.user_data_size - 1;  // octets after the primary header, minus one
    const unsigned count = f.sequence_count & 0x3FFFu;
    const unsigned char header[12] = {
        static_cast<unsigned char>(0x08 | (f.apid >> 8)), static_cast<unsigned char>(f.apid & 0xFF),
        static_cast<unsigned char>(0xC0 | (count >> 8)),  static_cast<unsigned char>(count & 0xFF),
        static_cast<unsigned char>(length_field >> 8),    static_cast<unsigned char>(length_field & 0xFF),
        static_cast<unsigned char>(f.coarse >> 24),       static_cast<unsigned char>(f.coarse >> 16),
        static_cast<unsigned char>(f.coarse >> 8),        static_cast<unsigned char>(f.coarse),
        static_cast<unsigned char>(f.fine >> 8),          static_cast<unsigned char>(f.fine & 0xFF)};
    out->insert(out->end(), header, header + sizeof header);
    if (f.user_data_size != 0) out->insert(out->end(), f.user_data, f.user_data + f.user_data_size);
    return true;
}

bool append_to_file(const std::string &path, const std::vector<unsigned char> &bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) return false;
    std::size_t done = 0;
    bool ok = true;
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno, and the caller is promised one.
            if (n == 0) errno = EIO;
            ok = false;
        } else {
            done += static_cast<std::size_t>(n);
        }
    }
    // close may overwrite errno, so a failed write's value is kept across it. When only close
    // fails, its own errno stands.
    const int saved = errno;
    if (::close(fd) != 0 && ok) return false;
    errno = saved;
    return ok;
}

}  // namespace tmsim
