// Numbers as the protocol's bytes, for building frames and payloads in tests.
#ifndef TM_TEST_BYTES_H
#define TM_TEST_BYTES_H

#include <cstdint>
#include <vector>

// A 32-bit number as 4 bytes, most significant first.
inline std::vector<std::uint8_t> be32(std::uint32_t v)
{
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

#endif
