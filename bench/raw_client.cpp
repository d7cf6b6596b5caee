/*
 * Talks the server protocol over blocking sockets, one request and then one whole reply.
 * `open_default` obtains a ticket on a first connection, presents it on a second and names the
 * domain there, stopping at the first step that fails. Replies are not copied out: `Reply::body`
 * points into the buffer of the `Connection` that read it, so it must be used before that
 * connection reads again or is destroyed. `BlockWriter` drops the alternation and sends prepared
 * frames from its own thread, straight on the descriptor.
 */
#include "raw_client.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "exchange/wire.h"
#include "harness.h"

namespace raw {

namespace {
// Replies of the measured commands are far smaller; a larger body grows the
// buffer.  Not zeroed, so a fresh connection costs one small allocation.
constexpr std::size_t kInitialBuffer = 64 * 1024;
}  // namespace

Connection::Connection(int fd) : fd_(fd) {}

Connection::~Connection()
{
    close();
}

// The allocation itself moves, so a `Reply::body` pointing into it stays valid. The source must
// drop to capacity 0 along with its buffer, or a later `reserve` on it would return early and
// leave a null buffer.
Connection::Connection(Connection &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      capacity_(std::exchange(other.capacity_, 0))
{
}

Connection &Connection::operator=(Connection &&other) noexcept
{
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        buffer_ = std::move(other.buffer_);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

void Connection::close()
{
    if (fd_ >= 0) ::close(fd_);
    // Makes a second call do nothing, as when the destructor runs after an explicit close.
    fd_ = -1;
}

bool Connection::send_frame(const unsigned char *data, std::size_t size)
{
    while (size > 0) {
        // A send may take only part of the frame, so the loop advances by what went out.
        // MSG_NOSIGNAL turns a lost peer into an error return instead of a SIGPIPE that would end
        // the process.
        const ssize_t sent = send(fd_, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

void Connection::reserve(std::size_t size, std::size_t keep)
{
    if (size <= capacity_) return;
    std::unique_ptr<unsigned char[]> grown(new unsigned char[size]);
    if (keep > 0) std::memcpy(grown.get(), buffer_.get(), keep);
    buffer_ = std::move(grown);
    capacity_ = size;
}

bool Connection::read_reply(Reply &reply)
{
    reserve(kInitialBuffer, 0);
    std::size_t have = 0;
    std::size_t total = 0;  // frame size, known once the header is in
    for (;;) {
        const ssize_t got = recv(fd_, buffer_.get() + have, capacity_ - have, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        have += static_cast<std::size_t>(got);
        // `total` doubles as the flag for a decoded header: 0 means not yet, so the header is
        // decoded once however many pieces arrive.
        if (total == 0 && have >= tm_wire::kReplyHeader) {
            const tm_wire::ReplyHeader header = tm_wire::decode_reply_header(buffer_.get());
            if (header.status != 0) {
                total = tm_wire::kReplyHeader;  // a failed reply ends after its header
            } else {
                if (header.length < 4) return false;
                // The length counts 4 bytes that already belong to the header: a length of 12
                // leaves 8 body bytes.
                total = tm_wire::kReplyHeader + (header.length - 4u);
            }
            // May replace the buffer, hence the bytes received so far are carried over and
            // `reply.body` is set only after the loop. It also keeps room for the next recv, since
            // a recv of zero bytes would look like a closed connection.
            reserve(total, have);
            reply.status = header.status;
        }
        if (total != 0 && have >= total) break;
    }
    // Strict alternation: nothing may follow the reply.
    if (have != total) return false;
    reply.body = buffer_.get() + tm_wire::kReplyHeader;
    reply.size = static_cast<std::uint32_t>(total - tm_wire::kReplyHeader);
    return true;
}

bool Connection::exchange(const unsigned char *data, std::size_t size, Reply &reply)
{
    return send_frame(data, size) && read_reply(reply);
}

std::vector<unsigned char> frame(std::uint8_t command, const void *payload, std::size_t size)
{
    std::vector<unsigned char> out(tm_wire::kRequestHeader + size);
    tm_wire::encode_request(out.data(), command, static_cast<const unsigned char *>(payload), size);
    return out;
}

std::vector<unsigned char> frame(std::uint8_t command, const std::string &text)
{
    return frame(command, text.data(), text.size());
}

sockaddr_in address(const char *host, int port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, host, &addr.sin_addr) != 1) bench::fail("not an IPv4 address: %s", host);
    return addr;
}

std::string domain_text(const char *mission, const char *spacecraft, const char *instrument,
                        const char *event)
{
    std::string text = tm_wire::kDomainToken;
    for (const char *word : {mission, spacecraft, instrument, event}) {
        text += ' ';
        text += word;
    }
    return text;
}

namespace {

Connection connect_to(const sockaddr_in &addr)
{
    Connection connection(socket(AF_INET, SOCK_STREAM, 0));
    if (!connection.is_open()) return connection;
    // Closing here lets callers test `is_open` alone for both a failed socket and a failed
    // connect.
    if (connect(connection.fd(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0)
        connection.close();
    return connection;
}

}  // namespace

Connection open_default(const sockaddr_in &server, const std::vector<unsigned char> &domain_frame)
{
    static const unsigned char ticket_request[] = {0, 0, 0, 1, tm_wire::kTicket};
    Reply reply;

    Connection setup = connect_to(server);
    if (!setup.is_open() || !setup.exchange(ticket_request, sizeof ticket_request, reply) ||
        reply.status != 0 || reply.size != 8)
        return Connection();
    sockaddr_in data_addr = server;
    // The port is the low 16 bits of the first big-endian word: bytes 00 00 13 92 give 5010. The
    // other four bytes are the ticket, passed on unchanged.
    data_addr.sin_port = htons(static_cast<std::uint16_t>(tm_wire::get_be32(reply.body) & 0xFFFFu));
    unsigned char ticket_frame[tm_wire::kRequestHeader + 4];
    tm_wire::encode_request(ticket_frame, tm_wire::kTicket, reply.body + 4, 4);
    // Closes the descriptor but keeps the buffer that `reply.body` points into.
    setup.close();

    Connection data = connect_to(data_addr);
    if (!data.is_open() || !data.exchange(ticket_frame, sizeof ticket_frame, reply) || reply.status != 0 ||
        !data.exchange(domain_frame.data(), domain_frame.size(), reply) || reply.status != 0)
        return Connection();
    return data;
}

// The thread holds `block` by reference and borrows `fd`, so both must outlive it. `block_events`
// must not be 0, as it divides the block size.
BlockWriter::BlockWriter(int fd, const std::vector<unsigned char> &block, long block_events, long events)
{
    const std::size_t event_bytes = block.size() / static_cast<std::size_t>(block_events);
    thread_ = std::thread([this, fd, &block, block_events, events, event_bytes] {
        for (long done = 0; done < events;) {
            // The last pass may send only the front of the block: 250 events with blocks of 100 go
            // out as 100, 100 and 50.
            const long n = std::min(block_events, events - done);
            std::size_t left = static_cast<std::size_t>(n) * event_bytes;
            const unsigned char *at = block.data();
            while (left > 0) {
                const ssize_t sent = send(fd, at, left, MSG_NOSIGNAL);
                if (sent <= 0) {
                    if (sent < 0 && errno == EINTR) continue;
                    failed_ = true;
                    return;
                }
                at += sent;
                left -= static_cast<std::size_t>(sent);
            }
            done += n;
        }
    });
}

}  // namespace raw
