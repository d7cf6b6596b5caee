// The listening side of the simulator: the announced port, the data port
// of the ticket handshake, and every connection, served by event loops
// (epoll), one per thread, until SIGINT or SIGTERM.
#ifndef TMSIM_SERVER_H
#define TMSIM_SERVER_H

#include <chrono>
#include <cstddef>
#include <string>

#include "session.h"

namespace tmsim {

struct ServerOptions {
    std::string bind = "127.0.0.1";  // IPv4 address to listen on
    int port = 5009;                 // 0 picks a free port
    bool verbose = false;            // log connections and limits on standard error
    // Connections served at once (both ports); one more gets the status
    // TOO_MANY_CONNECTIONS to its first request and is closed.  Lowered at
    // start to what the descriptor limit allows.
    int max_connections = 256;
    // A connection that sends nothing for this long is closed; 0: never.
    std::chrono::seconds idle_timeout{300};
    // Each reply leaves this long after its request arrived.
    std::chrono::milliseconds latency{0};
    // Event loops, each on its own thread, that serve the connections.
    int threads = 1;
};

// How long a data connection may take to present its ticket.
constexpr std::chrono::seconds kTicketWait{5};
// How long a request frame may stay half sent.
constexpr std::chrono::seconds kHalfFrameWait{10};
// A connection whose replies not yet sent exceed this is not read further
// until they drain below it.
constexpr std::size_t kUnsentBound = std::size_t{4} << 20;
// The same bound under --latency, where the replies held back for the
// delay are the bytes a slow link carries (its bandwidth times its delay):
// a window that fills such a link must fit.
constexpr std::size_t kUnsentBoundWithLatency = std::size_t{64} << 20;

// Serves until SIGINT or SIGTERM.  Prints "listening on ADDRESS:PORT" as the
// first line on standard output once both ports listen.  Returns the exit
// status: 0 after a clean stop, 1 when the ports cannot be opened.
int run_server(const Settings &settings, const ServerOptions &options);

}  // namespace tmsim

#endif
