// Feeds arbitrary text to tmsim's packet definitions parser as a CSV table:
// it must report problems or build a table whose every field lies inside
// the largest packet, is found by its name, and decodes a packet of that
// size without reading past it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "decode.h"
#include "definitions.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> problems;
    const auto defs = tmsim::parse_definitions(text, "fuzz.csv", tmsim::builtin_leap_seconds(), &problems);
    FUZZ_CHECK(!defs == !problems.empty());
    for (const std::string &p : problems) FUZZ_CHECK(p.compare(0, 9, "fuzz.csv:") == 0);
    if (!defs) return 0;
    // A packet of the largest size, in a buffer of exactly that size.
    constexpr std::size_t kLargest = 6 + 65536;
    static const std::unique_ptr<unsigned char[]> packet = [] {
        std::unique_ptr<unsigned char[]> p(new unsigned char[kLargest]);
        for (std::size_t i = 0; i < kLargest; ++i) p[i] = static_cast<unsigned char>(i * 131 + (i >> 8));
        return p;
    }();
    for (int apid : defs->apids()) {
        const tmsim::PacketType *type = defs->packet_type(apid);
        FUZZ_CHECK(type != nullptr);
        for (const tmsim::FieldDef &f : type->fields) {
            FUZZ_CHECK(defs->find(apid, f.name) == &f);
            for (tmsim::Want want :
                 {tmsim::Want::kI4, tmsim::Want::kR4, tmsim::Want::kR8, tmsim::Want::kText}) {
                std::vector<unsigned char> body;
                std::string detail;
                // Every field fits the largest packet: never "beyond" here.
                FUZZ_CHECK(tmsim::decode_item(packet.get(), kLargest, f, want, &body, &detail) !=
                           tmsim::Outcome::kBeyondPacket);
            }
        }
        double ur8 = 0;
        tmsim::event_time(packet.get(), kLargest, *type, defs->leap_seconds(), &ur8);
    }
    return 0;
}
