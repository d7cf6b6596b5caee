/*
 * Builds and reads the length-prefixed frames of the protocol and plays the server's end of a Unix
 * socket pair. The length word is big-endian and counts what follows it, not itself. Request
 * parsing lives in read_request_frame, which gets its bytes through a callback, so the framing
 * does not depend on where they come from. Failed writes and short reads throw.
 */
#include "scripted_peer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "bytes.h"

// Each whitespace-separated word becomes one byte; stoul throws on a word that does not start as a
// hex number.
Bytes hex(const std::string &text)
{
    Bytes out;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte) out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
    return out;
}

Bytes text_bytes(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A 3-byte body gives the length word 7: 4 bytes of status and 3 of body.
Bytes reply(std::int32_t status, const Bytes &body)
{
    return be32(static_cast<std::uint32_t>(body.size() + 4)) + be32(static_cast<std::uint32_t>(status)) +
           body;
}

Bytes request_frame(std::uint8_t command, const Bytes &payload)
{
    return be32(static_cast<std::uint32_t>(payload.size() + 1)) + Bytes{command} + payload;
}

ScriptedPeer::ScriptedPeer()
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
    client_ = fds[0];
    server_ = fds[1];
}

ScriptedPeer::~ScriptedPeer()
{
    if (client_ >= 0) ::close(client_);
    if (server_ >= 0) ::close(server_);
}

void ScriptedPeer::write(const Bytes &bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
        // client into an error that throws, where SIGPIPE would end the test process.
        const ssize_t n = ::send(server_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("peer write");
        done += static_cast<std::size_t>(n);
    }
}

std::size_t ScriptedPeer::preload(const std::uint8_t *data, std::size_t size)
{
    // The kernel may grant less than it is asked for, so callers should rely on the returned
    // count.
    const int buffer = 4 * 1024 * 1024;
    ::setsockopt(server_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    if (size > kMaxPreload) size = kMaxPreload;
    std::size_t done = 0;
    while (done < size) {
        const ssize_t sent = ::send(server_, data + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) break;  // the buffer is full: the rest is not sent
        done += static_cast<std::size_t>(sent);
    }
    return done;
}

static void read_exact(int fd, std::uint8_t *at, std::size_t n)
{
    while (n > 0) {
        const ssize_t got = ::recv(fd, at, n, 0);
        if (got < 0 && errno == EINTR) continue;
        // 0 means the client closed its end, here in the middle of a frame.
        if (got <= 0) throw std::runtime_error("peer read: client sent less than a frame");
        at += got;
        n -= static_cast<std::size_t>(got);
    }
}

Bytes read_request_frame(const std::function<void(std::uint8_t *, std::size_t)> &read_exact)
{
    Bytes frame(4);
    read_exact(frame.data(), 4);
    // The bytes 00 00 01 02 give 258.
    const std::uint32_t length = (std::uint32_t{frame[0]} << 24) | (std::uint32_t{frame[1]} << 16) |
                                 (std::uint32_t{frame[2]} << 8) | frame[3];
    // Checked before the resize, so a garbled length word cannot cause a huge allocation.
    if (length > 1024) throw std::runtime_error("peer read: frame length out of range");
    frame.resize(4 + length);
    read_exact(frame.data() + 4, length);
    return frame;
}

Bytes ScriptedPeer::read_request()
{
    return read_request_frame([this](std::uint8_t *at, std::size_t n) { read_exact(server_, at, n); });
}

Bytes ScriptedPeer::pending()
{
    Bytes out;
    std::uint8_t buf[4096];
    for (;;) {
        const ssize_t got = ::recv(server_, buf, sizeof buf, MSG_DONTWAIT);
        // Ends both when nothing is waiting and at end of stream, so an empty result does not tell
        // the two apart.
        if (got <= 0) break;
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

void ScriptedPeer::end_replies()
{
    ::shutdown(server_, SHUT_WR);
}

void ScriptedPeer::close_server()
{
    if (server_ >= 0) ::close(server_);
    // Keeps the destructor from closing the number again, which may by then belong to another
    // descriptor.
    server_ = -1;
}

int open_descriptor_count()
{
    int count = 0;
    // If the directory cannot be opened, the count stays 0 and the result is -1.
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        closedir(dir);
    }
    return count - 1;  // the directory stream itself
}

void use_shipped_catalogue()
{
    setenv("VELDAN_Pelgo_Client_Home", TM_SOURCE_DIR, 1);
}
