// Frame layout and byte order of the server protocol: pure functions, no I/O.
// Shared by the library and the simulator.
#ifndef TMCLIENT_WIRE_H
#define TMCLIENT_WIRE_H

#include <cstddef>
#include <cstdint>

namespace tm_wire {

constexpr std::size_t kPayloadMax = 256;           // payload bytes of one request
constexpr std::size_t kRequestHeader = 5;          // length word + command byte
constexpr std::size_t kFrameMax = kRequestHeader + kPayloadMax;
constexpr std::size_t kReplyHeader = 8;            // length word + status word

// The token that opens every domain request; agreed with the server.
constexpr const char kDomainToken[] = ".2906";
// The prefix of a chooser URL: a stream name that starts with it names a
// catalogue path (what follows it) rather than a file.  On its own it is the
// catalogue's root.
constexpr const char kChooserPrefix[] = "pelgo://chooser/";

enum Command : std::uint8_t {
    kHelp = 1,
    kErrorStack = 2,
    kSelectDomain = 3,
    kSelectStream = 4,
    kFindEvent = 5,
    kGetItemI4 = 6,
    kGetItemR8 = 8,
    kGetItemChar = 9,
    kClose = 11,
    kGetItemR4 = 12,
    kGetPosition = 13,
    kSetPosition = 14,
    kNoop = 15,
    kSelectTimeRange = 16,
    kAnnounceThreaded = 21,
    kTicket = 22,
};

inline void put_be32(unsigned char *out, std::uint32_t v)
{
    out[0] = static_cast<unsigned char>(v >> 24);
    out[1] = static_cast<unsigned char>(v >> 16);
    out[2] = static_cast<unsigned char>(v >> 8);
    out[3] = static_cast<unsigned char>(v);
}

inline std::uint32_t get_be32(const unsigned char *in)
{
    return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) |
           (std::uint32_t{in[2]} << 8) | std::uint32_t{in[3]};
}

// Writes a request frame for `command` and `length` payload bytes into
// `frame` (at least kRequestHeader + length bytes) and returns its size.
inline std::size_t encode_request(unsigned char *frame, std::uint8_t command,
                                  const unsigned char *payload, std::size_t length)
{
    put_be32(frame, static_cast<std::uint32_t>(length + 1));
    frame[4] = command;
    for (std::size_t i = 0; i < length; ++i) frame[kRequestHeader + i] = payload[i];
    return kRequestHeader + length;
}

// Writes a reply header announcing `body` bytes with `status`.
inline void encode_reply_header(unsigned char *header, std::int32_t status, std::uint32_t body)
{
    put_be32(header, body + 4);
    put_be32(header + 4, static_cast<std::uint32_t>(status));
}

struct ReplyHeader {
    std::uint32_t length;  // body size + 4, as sent
    std::int32_t status;
};

inline ReplyHeader decode_reply_header(const unsigned char *header)
{
    return ReplyHeader{get_be32(header), static_cast<std::int32_t>(get_be32(header + 4))};
}

// The first request frame of `available` received bytes, as the server reads
// it.  kIncomplete: more bytes are needed; kBadLength: the length word
// announces no command or more than a request holds, so the stream cannot be
// followed further; kComplete: the command and payload are in the bytes, and
// the frame takes `frame_size` of them.
struct RequestHeader {
    enum Kind { kIncomplete, kBadLength, kComplete };
    Kind kind;
    std::uint32_t length;  // command byte + payload, as sent (0 until 4 bytes are there)
    std::uint8_t command;
    const unsigned char *payload;
    std::size_t payload_size;
    std::size_t frame_size;
};

inline RequestHeader decode_request_header(const unsigned char *bytes, std::size_t available)
{
    RequestHeader h{RequestHeader::kIncomplete, 0, 0, nullptr, 0, 0};
    if (available < 4) return h;
    h.length = get_be32(bytes);
    if (h.length < 1 || h.length > 1 + kPayloadMax) {
        h.kind = RequestHeader::kBadLength;
        return h;
    }
    if (available - 4 < h.length) return h;
    h.kind = RequestHeader::kComplete;
    h.command = bytes[4];
    h.payload = bytes + kRequestHeader;
    h.payload_size = h.length - 1;
    h.frame_size = 4 + static_cast<std::size_t>(h.length);
    return h;
}

}  // namespace tm_wire

// Byte order of numbers on the wire (big-endian).  Each conversion is its
// own inverse and works on raw bytes, so every bit pattern survives.
int archIsLittleEndian(void);
double htond(double value);
float htonf(float value);

namespace tm_wire {
// Reverses the bytes of each of `count` elements of `size` bytes in place
// when the host is little-endian.
void to_host_order(void *elements, std::size_t count, std::size_t size);
// The 8 big-endian bytes of a double / the double of 8 big-endian bytes.
void put_be_double(unsigned char *out, double value);
double get_be_double(const unsigned char *in);
}  // namespace tm_wire

#endif
