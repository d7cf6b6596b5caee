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

#include "harness.h"

namespace {

constexpr int kApids[] = {0x64, 0x65};
constexpr std::size_t kUserData = 10;
constexpr std::size_t kDataField = 6 + kUserData;  // time code + user data

void put16(unsigned char *out, unsigned value)
{
    out[0] = static_cast<unsigned char>(value >> 8);
    out[1] = static_cast<unsigned char>(value);
}

void put32(unsigned char *out, std::uint32_t value)
{
    put16(out, value >> 16);
    put16(out + 2, value & 0xFFFFu);
}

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
    std::vector<unsigned char> packet(6 + kDataField);
    unsigned sequence[2] = {0, 0};
    for (long i = 0; i < events; ++i) {
        const int which = static_cast<int>(i % 2);
        unsigned char *p = packet.data();
        put16(p, (1u << 11) | static_cast<unsigned>(kApids[which]));  // version 0, telemetry, sec. header
        put16(p + 2, (3u << 14) | (sequence[which]++ & 0x3FFFu));     // unsegmented
        put16(p + 4, static_cast<unsigned>(kDataField - 1));
        put32(p + 6, static_cast<std::uint32_t>(coarse + i));
        put16(p + 10, static_cast<unsigned>((i * 40503L) & 0xFFFF));
        for (std::size_t k = 0; k < kUserData; ++k)
            p[12 + k] = static_cast<unsigned char>('A' + (i + k) % 26);
        if (std::fwrite(packet.data(), 1, packet.size(), out) != packet.size()) bench::fail("write failed");
    }
    if (std::fclose(out) != 0) bench::fail("write failed");
    return 0;
}
