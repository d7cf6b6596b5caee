// The one writer of packets: the sample data, the live source, the
// benchmarks' files and the tests' files all encode their packets here, in
// the form the simulator serves (packets.h): a 6-byte primary header with
// the secondary header flag set, then a CUC time code without P-field (4
// bytes of coarse seconds, 2 bytes of 1/65536 s), then the user data.  No
// dependencies: a test or a benchmark links it alone (tmsim_encoder).
#ifndef TMSIM_ENCODER_H
#define TMSIM_ENCODER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tmsim {

struct PacketFields {
    unsigned apid = 0;            // 11 bits
    unsigned sequence_count = 0;  // taken modulo 16384
    std::uint32_t coarse = 0;     // seconds since the mission epoch
    std::uint16_t fine = 0;       // 1/65536 s
    const unsigned char *user_data = nullptr;
    std::size_t user_data_size = 0;
};

// Largest user data a packet holds: the length field counts the time code too.
constexpr std::size_t kMaxUserData = 65536 - 6;

// Appends one telemetry packet (version 0, type 0, unsegmented) to *out.
// False, with nothing appended, when the APID or the user data do not fit.
bool append_packet(std::vector<unsigned char> *out, const PacketFields &fields);

// Appends `bytes` to the file at `path` (created when missing) in one write,
// so that a reader never sees a part of them unless the write itself is
// cut; false with errno set.
bool append_to_file(const std::string &path, const std::vector<unsigned char> &bytes);

}  // namespace tmsim

#endif
