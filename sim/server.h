// The listening side of the simulator: the announced port, the data port
// of the ticket handshake, one thread per connection, and a clean stop on
// SIGINT or SIGTERM.
#ifndef TMSIM_SERVER_H
#define TMSIM_SERVER_H

#include <chrono>
#include <string>

#include "session.h"

namespace tmsim {

struct ServerOptions {
    std::string bind = "127.0.0.1";  // IPv4 address to listen on
    int port = 5009;                 // 0 picks a free port
    bool verbose = false;            // log connections on standard error
};

// How long a data connection may take to present its ticket.
constexpr std::chrono::seconds kTicketWait{5};

// Serves until SIGINT or SIGTERM.  Prints "listening on ADDRESS:PORT" as the
// first line on standard output once both ports listen.  Returns the exit
// status: 0 after a clean stop, 1 when the ports cannot be opened.
int run_server(const Settings &settings, const ServerOptions &options);

}  // namespace tmsim

#endif
