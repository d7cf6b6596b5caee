// The baseline of the socket figures: a minimal hand-written client of the
// server protocol, with no part of the library.  Frames go out with one plain
// send each; a reply is read with as few recv calls as the kernel allows (one
// recv offering a large buffer takes header and body together whenever they
// have arrived together).
#ifndef TMCLIENT_BENCH_RAW_CLIENT_H
#define TMCLIENT_BENCH_RAW_CLIENT_H

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace raw {

// One reply: its status and, for status 0, its body inside the reader's
// buffer (valid until the next read).
struct Reply {
    std::int32_t status = 0;
    const unsigned char *body = nullptr;
    std::uint32_t size = 0;
};

// The double of 8 big-endian bytes, converted inline as a hand-written
// client would.
inline double be_double(const unsigned char *in)
{
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = (bits << 8) | in[i];
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// A connected socket that owns its descriptor.
class Connection {
public:
    explicit Connection(int fd = -1);
    ~Connection();
    Connection(Connection &&other) noexcept;
    Connection &operator=(Connection &&other) noexcept;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    void close();

    // Sends a whole frame; false when the peer is gone.
    bool send_frame(const unsigned char *frame, std::size_t size);
    // Reads one reply; false on a closed connection or a broken frame.
    bool read_reply(Reply &reply);
    bool exchange(const unsigned char *frame, std::size_t size, Reply &reply);

private:
    // Makes the buffer hold at least `size` bytes, keeping the first `keep`.
    void reserve(std::size_t size, std::size_t keep);

    int fd_;
    std::unique_ptr<unsigned char[]> buffer_;  // not zeroed: it only takes received bytes
    std::size_t capacity_ = 0;
};

// The writer half of the least-work pipelined client: from a thread of its
// own, sends the request frames of `events` events on `fd`, `block` holding
// the frames of `block_events` events (every event the same bytes) and sent
// again until all are out.  It stops at the first send that fails; the
// reading half goes on on the caller's thread.  Joined at the latest by the
// destructor.
class BlockWriter {
public:
    BlockWriter(int fd, const std::vector<unsigned char> &block, long block_events, long events);
    ~BlockWriter() { join(); }
    BlockWriter(const BlockWriter &) = delete;
    BlockWriter &operator=(const BlockWriter &) = delete;

    void join()
    {
        if (thread_.joinable()) thread_.join();
    }
    // True once a send has failed (the peer is gone).
    bool failed() const { return failed_; }

private:
    std::atomic<bool> failed_{false};
    std::thread thread_;
};

// A request frame for `command` with `payload`.
std::vector<unsigned char> frame(std::uint8_t command, const void *payload = nullptr, std::size_t size = 0);
std::vector<unsigned char> frame(std::uint8_t command, const std::string &text);

// The IPv4 address of a numeric host and a port; fails the program when the
// host is not a dotted address.
sockaddr_in address(const char *host, int port);

// The domain request's text for the four domain words.
std::string domain_text(const char *mission, const char *spacecraft, const char *instrument,
                        const char *event);

// Opens a stream in the default connection mode: set-up connection and
// command 22, data connection presenting the ticket (command 22), then the
// domain request (command 3).  `domain_frame` is a prepared command-3 frame.
// A closed Connection on any failure.
Connection open_default(const sockaddr_in &server, const std::vector<unsigned char> &domain_frame);

}  // namespace raw

#endif
