// A connection to the server as one record: its socket, its reply limit,
// its shut-down mark and the engine's buffers.  The caller holds the
// socket's number (the stream handle); the record behind it is the
// exchange's.  The only code that resolves, connects, waits on or closes a
// connection: operations and readers open, wait and release through here.
#ifndef TMCLIENT_LINK_H
#define TMCLIENT_LINK_H

#include <atomic>
#include <string>

#include "exchange/pipeline.h"

namespace tm_link {

// Where a connection goes and how.
struct Endpoint {
    std::string host;
    long port = 0;          // 0 to 65535
    bool threaded = false;  // announce on one connection (command 21), or set up a data connection (22)
    int limit_ms = 0;       // for each connect, set-up reply and reply of the stream; 0: none
};

struct Link {
    explicit Link(int socket) : fd(socket) {}
    const int fd;
    // Milliseconds each reply may take; 0: none.
    std::atomic<int> limit_ms{0};
    // Shut down after a time-out or a broken frame: its place in the byte
    // stream is lost, later calls fail at once, TM_Close releases it.
    std::atomic<bool> shut_down{false};
    // Used by one exchange at a time (a stream serves one caller at a time).
    tm_pipeline::EngineBuffers engine;
};

// Resolves the host, connects within the limit (a connect interrupted by a
// signal goes on against the same deadline), sends requests without delay
// and performs the set-up exchange of the connection mode.  On 0 the new
// socket is in *stream and its record holds the endpoint's limit.  Else a
// recorded code, or the server's status to a set-up request; nothing is
// left open and *stream is not written.
//   TM_ERR_HOST_NOT_FOUND, TM_ERR_SOCKET_NOT_CREATED,
//   TM_ERR_CONNECTION_FAILED, TM_ERR_TIMED_OUT (a connect), the exchange's
//   codes (a set-up reply), TM_ERR_NO_DATA / TM_ERR_INCOMPLETE_VALUES (a
//   grant without its 8 bytes).
int open(const Endpoint &where, int *stream);

// Releases a stream: its record goes and its socket is closed.  Only a
// socket above the standard descriptors can be one the library opened;
// anything else the caller passed is left open.
void release(int stream);

// Drops the record only, leaving the descriptor open.
void forget(int stream);

// The record of `stream`, or null for a descriptor the library did not
// open and nothing was set on.  Valid until the stream is released.
Link *find(int stream);

// The limit for each reply on `stream`; 0 for none.
int reply_limit(int stream);
// Sets the limit of an open stream and applies it to the socket's blocking
// calls.  False when the descriptor is not a socket.
bool set_limit(int stream, int milliseconds);

// Records TM_ERR_TIMED_OUT for `sock`, shuts the connection down and marks
// it (`mark` false: a socket that is not a stream yet, which its owner
// closes).  Returns TM_ERR_TIMED_OUT.
int time_out(int sock, int milliseconds, bool mark);
// Shuts the connection down and marks it as time_out does.
void shut_down(int sock, bool mark);
// True once time_out or shut_down marked the stream.
bool was_shut_down(int stream);

// Wakes whoever waits on the stream's socket (both directions end), from
// any thread or a signal handler: only shutdown is called.
void interrupt(int stream);

// Waits until `fd` is readable or `milliseconds` have passed (0: returns at
// once; a signal resumes the wait against the same deadline).  1 readable,
// 0 the time passed, -1 the wait failed.
int wait_readable(int fd, int milliseconds);

}  // namespace tm_link

#endif
