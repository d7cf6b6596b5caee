// Reply time limits: one per stream, kept by descriptor, and the deadline
// arithmetic of the exchange.  Streams may move between threads (one at a
// time each), so the table is guarded; a process that never sets a limit
// pays one relaxed atomic load per exchange.
#ifndef TMCLIENT_STREAM_LIMITS_H
#define TMCLIENT_STREAM_LIMITS_H

#include <cstdint>

namespace tm_limits {

// The limit in milliseconds for each reply on `stream`; 0 for none.
int reply_limit(int stream);
// The limit that TM_Select_Domain gives new connections (and its connect
// steps): TM_Set_Timeout(-1, ...), initially VELDAN_TM_TIMEOUT.
int default_limit();
// The limit for new connections into *milliseconds: 0, or
// TM_ERR_VALUE_OUT_OF_BOUNDS (recorded, naming the variable and its text)
// while VELDAN_TM_TIMEOUT holds a text that is no limit and none has been
// set since.
int connection_limit(int *milliseconds);
void set_default_limit(int milliseconds);
// A limit as the environment gives it: decimal digits only, 0 to INT_MAX.
bool parse_limit_text(const char *text, int *milliseconds);
// Stores the limit of an open stream and applies it to the socket's
// blocking calls.  False when the descriptor is not a socket.
bool set_limit(int stream, int milliseconds);
// A connection TM_Select_Domain has just made: it takes the default limit
// and loses whatever an earlier holder of its descriptor left here.
void adopt_stream(int stream);
// The descriptor is being closed.
void forget_stream(int stream);
// Records TM_ERR_TIMED_OUT for `stream`, shuts the connection down (its position in
// the byte stream is lost) and marks the stream, so TM_Close releases it.
// Returns TM_ERR_TIMED_OUT.
// `mark` false: a socket that is not a stream yet (the connection step
// closes it); it is shut down but not marked.
int time_out(int stream, int milliseconds, bool mark = true);
// Shuts the connection down and marks the stream as time_out does, for a
// stream whose place in the byte stream is lost otherwise (a broken frame).
void shut_down(int stream, bool mark = true);
// True once time_out or shut_down shut the stream down.
bool was_shut_down(int stream);

// Bounds the socket's blocking send, recv and connect by `milliseconds`
// (0: no bound).  False when the descriptor is not a socket.
bool apply_to_socket(int sock, int milliseconds);

// A point in time `milliseconds` from now on the monotonic clock.
class Deadline {
public:
    explicit Deadline(int milliseconds);
    // Starts the same span again from now.
    void restart();
    // Microseconds left; 0 or less once the deadline has passed.
    std::int64_t remaining_us() const;
    // For poll: milliseconds left, rounded up; 0 once passed.
    int remaining_ms() const;
    int limit_ms() const { return limit_ms_; }

private:
    int limit_ms_;
    std::int64_t end_us_;
};

}  // namespace tm_limits

#endif
