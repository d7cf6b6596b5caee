#include "fuzz_support.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

void fuzz_failure(const char *file, int line, const char *what)
{
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    std::abort();
}

ReplyStream::ReplyStream(const std::uint8_t *data, std::size_t size)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) fuzz_failure(__FILE__, __LINE__, "socketpair");
    client_ = fds[0];
    server_ = fds[1];
    const int buffer = 4 * 1024 * 1024;
    setsockopt(server_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    if (size > kMaxReply) size = kMaxReply;
    while (size > 0) {
        const ssize_t sent = send(server_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) break;  // the buffer is full: the rest is not sent
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    shutdown(server_, SHUT_WR);
}

ReplyStream::~ReplyStream()
{
    if (client_ >= 0) close(client_);
    close(server_);
}

void ReplyStream::discard_requests()
{
    unsigned char sink[4096];
    while (recv(server_, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
}

namespace {

struct ScratchDir {
    std::string path;
    ScratchDir()
    {
        // Memory-backed when possible: the configuration file is synced to
        // disk on every change.
        char in_memory[] = "/dev/shm/tmfuzz.XXXXXX";
        char on_disk[] = "/tmp/tmfuzz.XXXXXX";
        const char *made = mkdtemp(in_memory);
        if (made == nullptr) made = mkdtemp(on_disk);
        if (made == nullptr) fuzz_failure(__FILE__, __LINE__, "mkdtemp");
        path = made;
    }
    ~ScratchDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

}  // namespace

const std::string &scratch_dir()
{
    static ScratchDir dir;
    return dir.path;
}

void write_file(const std::string &path, const std::uint8_t *data, std::size_t size)
{
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) fuzz_failure(__FILE__, __LINE__, "cannot write a scratch file");
    if (size > 0) std::fwrite(data, 1, size, file);
    std::fclose(file);
}

void set_env(const char *name, const char *value)
{
    if (value != nullptr)
        setenv(name, value, 1);
    else
        unsetenv(name);
}
