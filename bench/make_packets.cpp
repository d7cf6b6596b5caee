// Writes a long packet file for the event-loop figures: CCSDS Space Packets
// (6-byte primary header, secondary header flag set), each beginning its
// data field with a CCSDS Unsegmented Time Code without P-field (4-byte
// coarse seconds, 2-byte fraction of 1/65536 s), then a few bytes of user
// data.  One packet a second, two APIDs alternating, sequence counts per
// APID.  The output is the same for the same arguments.
//
// Usage: tmbench_packets --out FILE --events N [--coarse FIRST_SECOND]
// The default first second puts the stream in December 2006 for the
// simulator's default epoch, 1958-01-01.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "encoder.h"
#include "harness.h"

namespace {

constexpr unsigned kApids[] = {0x64, 0x65};
constexpr std::size_t kUserData = 10;

}  // namespace

int main(int argc, char **argv)
{
    bench::set_program(argv[0], false);
    const char *path = bench::option_text(argc, argv, "--out", nullptr);
    const long events = bench::option(argc, argv, "--events", 0);
    const long coarse = bench::option(argc, argv, "--coarse", 1545000000L);
    if (path == nullptr || events < 1 || coarse < 0 || coarse + events > 0xFFFFFFFFL)
        bench::fail("usage: %s --out FILE --events N [--coarse FIRST_SECOND]", argv[0]);

    FILE *out = std::fopen(path, "wb");
    if (out == nullptr) bench::fail("cannot write %s", path);
    std::vector<unsigned char> packet;
    unsigned char data[kUserData];
    unsigned sequence[2] = {0, 0};
    for (long i = 0; i < events; ++i) {
        const int which = static_cast<int>(i % 2);
        for (std::size_t k = 0; k < kUserData; ++k) data[k] = static_cast<unsigned char>('A' + (i + k) % 26);
        tmsim::PacketFields fields;
        fields.apid = kApids[which];
        fields.sequence_count = sequence[which]++;
        fields.coarse = static_cast<std::uint32_t>(coarse + i);
        fields.fine = static_cast<std::uint16_t>((i * 40503L) & 0xFFFF);
        fields.user_data = data;
        fields.user_data_size = kUserData;
        packet.clear();
        tmsim::append_packet(&packet, fields);
        if (std::fwrite(packet.data(), 1, packet.size(), out) != packet.size()) bench::fail("write failed");
    }
    if (std::fclose(out) != 0) bench::fail("write failed");
    return 0;
}
