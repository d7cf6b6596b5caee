// A TCP test server on 127.0.0.1, serving a script in a thread of its own.
//
// Each connection the server accepts is handed to the next session of the
// script, in order; when the session returns, the connection is closed.
// Every request frame a session reads is kept, so the test can compare
// them after the client call.  stop() (also run by the destructor) wakes
// the server from any wait, so a client that never connects or never sends
// cannot hang a test.
#ifndef TMCLIENT_TEST_LOOPBACK_SERVER_H
#define TMCLIENT_TEST_LOOPBACK_SERVER_H

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scripted_peer.h"
#include "tmclient.h"

class LoopbackServer;

// The server's end of one accepted connection.
class LoopbackConnection {
public:
    // Reads one request frame (length word, command, payload) and keeps it
    // in the server's list.  Throws when the client closed or the server stops.
    Bytes read_request();
    // Writes raw bytes to the client.
    void write(const Bytes &bytes);
    // Ends what the server sends (the client reads end of stream) while the
    // client may still send.
    void end_replies();
    // Waits until the client closes its end, discarding anything it sends.
    // False when the server stops first.
    bool wait_for_close();

private:
    friend class LoopbackServer;
    LoopbackConnection(LoopbackServer &server, int fd) : server_(server), fd_(fd) {}
    void read_exact(std::uint8_t *at, std::size_t count);
    LoopbackServer &server_;
    int fd_;
};

class LoopbackServer {
public:
    using Session = std::function<void(LoopbackConnection &)>;

    // Listens on `port` of 127.0.0.1; 0 picks a free port.  Throws when
    // the port cannot be had.
    explicit LoopbackServer(std::uint16_t port = 0);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer &) = delete;
    LoopbackServer &operator=(const LoopbackServer &) = delete;

    std::uint16_t port() const { return port_; }

    // Starts serving one connection per session, in order.
    void serve(std::vector<Session> sessions);
    // Waits until every session has run (or the server was stopped).
    void wait();
    // Stops serving: pending accepts and reads give up, then waits.
    void stop();

    // Connections accepted so far.
    int connections() const;
    // Every request frame read by the sessions, in order.
    std::vector<Bytes> requests() const;
    // What went wrong inside a session (one line each); empty when nothing.
    std::string failures() const;

    // A session that answers each request it reads with the next reply.
    static Session answer_each(std::vector<Bytes> replies);
    // A session that sends `bytes` whatever the client asks, ends what it
    // sends and waits until the client closes.
    static Session send_and_end(Bytes bytes);

private:
    friend class LoopbackConnection;
    void run(std::vector<Session> sessions);
    // Waits until fd is readable; false when the server stops first.
    bool wait_readable(int fd) const;

    int listener_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    int connections_ = 0;
    std::vector<Bytes> requests_;
    std::string failures_;
};

// A port of 127.0.0.1 on which nothing listens: connecting is refused.
std::uint16_t closed_loopback_port();

// Points the library's next TM_Select_Domain at 127.0.0.1:port, in the
// single-connection mode when `threaded`, else through a set-up connection.
inline void point_library_at(std::uint16_t port, bool threaded)
{
    ::setenv("VELDAN_Server", "127.0.0.1", 1);
    ::setenv("VELDAN_TM", std::to_string(port).c_str(), 1);
    if (threaded)
        ::setenv("VELDAN_SERVER_THREADED", "yes", 1);
    else
        ::unsetenv("VELDAN_SERVER_THREADED");
}

// TM_Select_Domain with the domain the tests use (inline: the support
// library itself does not link the client library).
inline int select_test_domain(int *stream)
{
    return TM_Select_Domain(stream, "veldan", "veldan_a", "tirsal", "packet");
}

#endif
