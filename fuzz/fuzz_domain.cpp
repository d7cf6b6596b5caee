// The set-up replies of the domain connection, from a server on a loopback
// listener inside this process.
//
// Input: byte 0 chooses the mode (bit 0 set: the threaded mode, one
// connection; clear: a set-up connection that hands out a data port and a
// ticket), bytes 1 and 2 (big-endian) how many of the following bytes the
// set-up connection sends; the rest is what the data connection sends.
// The data port of a grant is always pointed at the listener, so the client
// never reaches anything else.  Checks: every result is 0, a recorded error
// or a server status; no descriptor is left open besides the stream handed
// back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "scripted_peer.h"
#include "tmclient.h"

namespace {

int g_listener = -1;
int g_port = 0;

// Accepts one connection, waiting until `give_up` is set.  -1 when none came.
int accept_one(const std::atomic<bool> &give_up)
{
    pollfd waiting{g_listener, POLLIN, 0};
    while (!give_up.load()) {
        if (poll(&waiting, 1, 5) == 1) return accept(g_listener, nullptr, nullptr);
    }
    return -1;
}

// Sends what fits without blocking, then ends the sending side.
void serve(int fd, const std::vector<std::uint8_t> &bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent <= 0) break;
        done += static_cast<std::size_t>(sent);
    }
    shutdown(fd, SHUT_WR);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (g_listener < 0 || bind(g_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(g_listener, 8) != 0 ||
        getsockname(g_listener, reinterpret_cast<sockaddr *>(&address), &size) != 0)
        fuzz_failure(__FILE__, __LINE__, "loopback listener");
    g_port = ntohs(address.sin_port);
    set_env("HOME", scratch_dir().c_str());
    set_env("VELDAN_Pelgo_Client_Home", nullptr);
    set_env("VELDAN_Server", "127.0.0.1");
    set_env("VELDAN_TM", std::to_string(g_port).c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 3) return 0;
    const bool threaded = data[0] & 1;
    std::size_t setup_size = (std::size_t{data[1]} << 8) | data[2];
    data += 3;
    size -= 3;
    if (setup_size > size) setup_size = size;
    std::vector<std::uint8_t> setup(data, data + setup_size);
    const std::vector<std::uint8_t> rest(data + setup_size, data + size);
    // A full grant (reply length 12, status 0) names the listener's port.
    if (!threaded && setup.size() >= 16 && setup[0] == 0 && setup[1] == 0 && setup[2] == 0 &&
        setup[3] == 12) {
        setup[10] = static_cast<std::uint8_t>(g_port >> 8);
        setup[11] = static_cast<std::uint8_t>(g_port);
    }
    set_env("VELDAN_SERVER_THREADED", threaded ? "1" : nullptr);

    const int descriptors = open_descriptor_count();
    std::atomic<bool> client_done{false};
    std::thread server([&] {
        std::vector<int> open;
        const int first = accept_one(client_done);
        if (first >= 0) {
            open.push_back(first);
            serve(first, setup);
            if (!threaded) {
                const int second = accept_one(client_done);
                if (second >= 0) {
                    open.push_back(second);
                    serve(second, rest);
                }
            }
        }
        while (!client_done.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
        // Reset rather than close, so no connection lingers in TIME_WAIT.
        const linger reset{1, 0};
        for (int fd : open) {
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            close(fd);
        }
    });

    int stream = -1;
    const int result = TM_Select_Domain(&stream, "veldan", "veldan_a", "tirsal", "packet");
    client_done = true;
    server.join();
    if (result < 0) FUZZ_CHECK(tmerrno == result || tmerrno == 0);
    if (result == 0) FUZZ_CHECK(stream >= 0);
    if (stream >= 0) close(stream);
    FUZZ_CHECK(open_descriptor_count() == descriptors);
    return 0;
}
