// Numbers as the protocol's bytes, for building frames and payloads in tests.
#ifndef TM_TEST_BYTES_H
#define TM_TEST_BYTES_H

#include <cstdint>
#include <cstring>
#include <vector>

// A 32-bit number as 4 bytes, most significant first.
inline std::vector<std::uint8_t> be32(std::uint32_t v)
{
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// A 64-bit number as 8 bytes, most significant first.
inline std::vector<std::uint8_t> be64(std::uint64_t v)
{
    std::vector<std::uint8_t> out(8);
    for (int i = 0; i < 8; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
    return out;
}

// A double as the 8 bytes of its IEEE 754 form, most significant first.
inline std::vector<std::uint8_t> be_double(double v)
{
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return be64(bits);
}

#endif
