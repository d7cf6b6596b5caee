// Byte order of reals and integers on the wire.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "exchange/wire.h"

// Converts reals and array elements between host order and the big-endian wire order, reversing
// bytes on a little-endian host and leaving them alone on a big-endian one. The host's order is
// probed on each call, and because a reversal undoes itself, the same swap serves sending and
// receiving.
int archIsLittleEndian(void)
{
    const std::uint16_t probe = 1;
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    return first == 1 ? 1 : 0;
}

namespace {
template <typename T>
T reversed(T value)
{
    unsigned char raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    std::reverse(raw, raw + sizeof(T));
    std::memcpy(&value, raw, sizeof(T));
    return value;
}
}  // namespace

double htond(double value)
{
    return archIsLittleEndian() ? reversed(value) : value;
}

float htonf(float value)
{
    return archIsLittleEndian() ? reversed(value) : value;
}

namespace tm_wire {

// Works in place, so elements must span count * size writable bytes; a second call would undo the
// first.
void to_host_order(void *elements, std::size_t count, std::size_t size)
{
    if (!archIsLittleEndian()) return;
    auto *bytes = static_cast<unsigned char *>(elements);
    // The usual sizes swap a whole word at a time.
    if (size == 4) {
        for (std::size_t i = 0; i < count; ++i) {
            // Copied through a local word because the elements need not be aligned.
            std::uint32_t word;
            std::memcpy(&word, bytes + i * 4, 4);
            word = __builtin_bswap32(word);
            std::memcpy(bytes + i * 4, &word, 4);
        }
        return;
    }
    if (size == 8) {
        for (std::size_t i = 0; i < count; ++i) {
            std::uint64_t word;
            std::memcpy(&word, bytes + i * 8, 8);
            word = __builtin_bswap64(word);
            std::memcpy(bytes + i * 8, &word, 8);
        }
        return;
    }
    // With size 2, the bytes 01 02 03 04 become 02 01 04 03; size 1 changes nothing.
    for (std::size_t i = 0; i < count; ++i) std::reverse(bytes + i * size, bytes + (i + 1) * size);
}

void put_be_double(unsigned char *out, double value)
{
    // Holds wire bytes, not a number to calculate with: 1.0 goes out as 3F F0 and six zero bytes.
    const double wire = htond(value);
    std::memcpy(out, &wire, sizeof wire);
}

double get_be_double(const unsigned char *in)
{
    double wire;
    std::memcpy(&wire, in, sizeof wire);
    return htond(wire);
}

}  // namespace tm_wire
