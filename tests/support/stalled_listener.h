// A listener on 127.0.0.1 that never lets a client in: its queue of
// connections is full and never accepted, so a connect to it waits until
// the client gives up.  For the time limits of connecting.
#ifndef TMCLIENT_TEST_STALLED_LISTENER_H
#define TMCLIENT_TEST_STALLED_LISTENER_H

#include <cstdint>
#include <vector>

class StalledListener {
public:
    // Throws when the port cannot be had.
    StalledListener();
    ~StalledListener();
    StalledListener(const StalledListener &) = delete;
    StalledListener &operator=(const StalledListener &) = delete;

    std::uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> waiting_;  // the connections that fill the queue
};

#endif
