// Time limits of the exchange: the limit new connections take, and the
// deadline arithmetic.  The limit of each open stream is in its link
// record (exchange/link.h).
#ifndef TMCLIENT_STREAM_LIMITS_H
#define TMCLIENT_STREAM_LIMITS_H

#include <cstdint>

namespace tm_limits {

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
