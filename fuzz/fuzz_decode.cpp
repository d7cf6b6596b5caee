// Decodes arbitrary packets with arbitrary valid packet definitions: the
// first bytes choose one field (type, offset, byte order, bits, count,
// calibration), written as a table row and parsed; the rest is a packet in
// a buffer of exactly its size.  No decode may read past the packet or
// crash; a failure leaves the reply body as it was.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "decode.h"
#include "definitions.h"
#include "fuzz_support.h"

namespace {

constexpr std::size_t kChoiceBytes = 12;

std::string row_of(const std::uint8_t *c)
{
    static const char *const kTypes[] = {"uint", "int", "float", "str"};
    const std::string type = kTypes[c[0] % 4];
    const unsigned byte_offset = c[1] % 48;
    // A byte order of n bytes (0: none), a rotation and a swap of 1..n.
    const unsigned n = c[2] % 9;
    std::string order;
    for (unsigned i = 0; i < n; ++i) order += static_cast<char>('1' + (i + c[3]) % n);
    if (n > 1) std::swap(order[c[4] % n], order[c[5] % n]);
    const unsigned container_bits = n ? 8 * n : 64;
    unsigned bit_length = 1 + c[6] % container_bits;
    if (type == "float") bit_length = (c[6] & 1) && container_bits >= 64 ? 64 : 32;
    if (type == "str") bit_length = 8 * (1 + c[6] % (n ? n : 16));
    unsigned bit_offset =
        c[7] % (container_bits - (bit_length < container_bits ? bit_length : container_bits) + 1);
    if (type == "str") bit_offset = n ? 8 * (c[7] % (n - bit_length / 8 + 1)) : 0;
    const unsigned count = 1 + c[8] % 4;
    static const char *const kCalibrations[] = {"",
                                                "enum 0=A 1..3=B -5..-1=C",
                                                "poly 1.5 -2 0.25",
                                                "time 2016-12-31T23:59:50Z elapsed",
                                                "time 2017-01-01T00:00:00Z tai",
                                                "time-fraction 65536"};
    const std::string calibration = kCalibrations[c[9] % 6];
    return std::to_string(c[10] % 8) + ",F," + type + "," + std::to_string(byte_offset) + "," + order + "," +
           std::to_string(bit_offset) + "," + std::to_string(bit_length) + "," + std::to_string(count) + "," +
           calibration + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < kChoiceBytes) return 0;
    std::string table = "apid,name,type,byte_offset,byte_order,bit_offset,bit_length,count,calibration\n";
    table += row_of(data);
    // Some inputs add the clock's other half, so that event times run.
    if (data[11] & 1) table += std::to_string(data[10] % 8) + ",S,uint,6,,,32,1,time 2000-01-01T00:00:00Z\n";
    std::vector<std::string> problems;
    const auto defs = tmsim::parse_definitions(table, "fuzz.csv", tmsim::builtin_leap_seconds(), &problems);
    if (!defs) return 0;
    data += kChoiceBytes;
    size -= kChoiceBytes;
    const std::unique_ptr<unsigned char[]> packet(new unsigned char[size ? size : 1]);
    for (std::size_t i = 0; i < size; ++i) packet[i] = data[i];
    for (int apid : defs->apids()) {
        const tmsim::PacketType &type = *defs->packet_type(apid);
        for (const tmsim::FieldDef &f : type.fields) {
            for (tmsim::Want want :
                 {tmsim::Want::kI4, tmsim::Want::kR4, tmsim::Want::kR8, tmsim::Want::kText}) {
                std::vector<unsigned char> body = {0x5A};
                std::string detail;
                const tmsim::Outcome o = tmsim::decode_item(packet.get(), size, f, want, &body, &detail);
                if (o != tmsim::Outcome::kOk) FUZZ_CHECK(body.size() == 1 && !detail.empty());
                if (o == tmsim::Outcome::kOk && want == tmsim::Want::kR8)
                    FUZZ_CHECK(body.size() == 1 + 8 * f.count);
            }
        }
        double ur8 = 0;
        tmsim::event_time(packet.get(), size, type, defs->leap_seconds(), &ur8);
    }
    return 0;
}
