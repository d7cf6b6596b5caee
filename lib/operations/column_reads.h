// The column reads with each event's position: for readers that must know
// where in the stream every row came from.
#ifndef TMCLIENT_COLUMN_READS_H
#define TMCLIENT_COLUMN_READS_H

#include <algorithm>
#include <chrono>
#include <string>

#include "tmclient.h"

namespace tm_columns {

// TM_Read_Columns (the stream's own reply limit; window <= 0: the library's,
// grown as WindowGrowth says) without the argument tests, where each
// event's find-event request is followed by
// a get-position request (command 13) on the wire: positions[r] receives
// row r's position, NaN when that reply failed or was not one UR8.
// ncolumns may be 0 (positions only).  Result and *events as
// TM_Read_Columns.
int read_with_positions(int stream, TM_Column *columns, int ncolumns, double *positions, int max_events,
                        int window, int *events);

// The same in one flight behind a preamble: `preamble` holds
// `preamble_requests` request frames whose replies carry no body (0: none),
// sent ahead of the events' requests without waiting; positions are asked
// only for the rows from `positions_from` on (positions[k]: row
// positions_from + k).  A preamble reply that fails ends the read with no
// rows: the server's status (unrecorded, tmerrno 0), or
// TM_ERR_BUFFER_TOO_SMALL (recorded) for a reply with a body; the events'
// requests went out all the same, and their replies are read and dropped.
int read_flight(int stream, const std::string &preamble, int preamble_requests, TM_Column *columns, int ncolumns,
                double *positions, int positions_from, int max_events, int window, int *events);

// The window the library chooses, grown as the link shows it carries more:
// once per round trip (the replies of an event marked when its requests
// were queued), while the window was full.  A round trip near the
// shortest seen means the link's delay, not the server's work, kept the
// window's replies away: the window grows (fourfold while the round trip
// is under 1.5 times the shortest, twofold under twice it), up to
// `largest` (max_events: the rows the caller gave room for).  Once the round trip
// grows with the window (replies queue behind the server's work), the
// window has reached what the link carries in one round trip, and stays.
class WindowGrowth {
public:
    using Clock = std::chrono::steady_clock;

    explicit WindowGrowth(int largest) : largest_(largest) {}

    // Before queueing: the window for the events taken so far.
    int adapt(int window, int taken, Clock::time_point now)
    {
        if (marked_ < 0 || taken <= marked_) return window;
        const Clock::duration trip = now - marked_at_;
        if (shortest_ == Clock::duration::zero() || trip < shortest_) shortest_ = trip;
        if (full_) {
            long grown = window;
            if (trip * 2 < shortest_ * 3)
                grown = 4L * window;
            else if (trip < shortest_ * 2)
                grown = 2L * window;
            window = static_cast<int>(std::min<long>(grown, largest_));
        }
        marked_ = -1;
        full_ = false;
        return window;
    }
    // After queueing up to event `last` (-1: none queued), with the window
    // full or not.
    void queued(int last, bool full, Clock::time_point now)
    {
        full_ = full_ || full;
        if (marked_ < 0 && last >= 0) {
            marked_ = last;
            marked_at_ = now;
        }
    }

private:
    int largest_;
    int marked_ = -1;  // the event whose replies end the round trip, or -1
    Clock::time_point marked_at_{};
    Clock::duration shortest_ = Clock::duration::zero();
    bool full_ = false;  // the window was full in this round trip
};

}  // namespace tm_columns

#endif
