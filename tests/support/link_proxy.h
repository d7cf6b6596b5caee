// A faulty link for tests and benchmarks: a TCP proxy on 127.0.0.1 that
// forwards each connection to a server on another loopback port and resets
// it (RST to both ends) after a number of bytes drawn at random.
//
//     LinkProxy proxy({sim.port(), 7, 20000, 80000});  // seed 7, resets every 20-80 KB
//     TM_Server at{"127.0.0.1", proxy.port(), 1, -1};  // threaded: one connection
//
// The draws come from the seed alone, so a run is repeated exactly.  Only
// the single-connection (threaded) mode passes through whole: a set-up
// connection hands out the server's own data port.
#ifndef TMCLIENT_TEST_LINK_PROXY_H
#define TMCLIENT_TEST_LINK_PROXY_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

class LinkProxy {
public:
    struct Options {
        std::uint16_t target_port;
        std::uint64_t seed = 1;
        // Bytes (both directions together) a connection carries before its
        // reset, drawn uniformly from [min_bytes, max_bytes]; 0: never reset.
        std::size_t min_bytes = 0;
        std::size_t max_bytes = 0;
    };

    // Listens on a free port of 127.0.0.1.  Throws when it cannot.
    explicit LinkProxy(const Options &options);
    ~LinkProxy();
    LinkProxy(const LinkProxy &) = delete;
    LinkProxy &operator=(const LinkProxy &) = delete;

    std::uint16_t port() const { return port_; }
    // Connections reset after their budget so far.
    int resets() const { return resets_.load(); }
    int connections() const { return connections_.load(); }
    // Down: every new connection is reset at once and the open ones are
    // reset too (the link never comes back); up: forwarding again.
    void set_down(bool down);

private:
    void accept_loop();
    void relay(int client, std::size_t budget);

    Options options_;
    int listener_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::mt19937_64 random_;
    std::atomic<bool> down_{false};
    std::atomic<int> resets_{0};
    std::atomic<int> connections_{0};
    std::atomic<unsigned> generation_{0};  // bumped by set_down(true): open relays reset
    std::mutex mutex_;
    std::vector<std::thread> relays_;
    std::thread acceptor_;
};

#endif
