// Flights of requests whose replies carry no body: how a reader sets up a
// new connection (domain, selection, position) and passes over events it
// delivered before, in one round trip.
#ifndef TMCLIENT_PASS_OVER_H
#define TMCLIENT_PASS_OVER_H

#include <string>

namespace tm_operations {

// Sends `count` find-event requests (command 5), keeping at most `window`
// unanswered, and reads their replies in order.  *found: the finds that
// succeeded before the first that did not.  Result: 0 when all `count`
// succeeded; the server's status of the first that failed (unrecorded,
// tmerrno 0; the replies after it are read and dropped);
// TM_ERR_BUFFER_TOO_SMALL (recorded) for a find reply with a body; or the
// exchange's failures, which leave the connection unusable.
int pass_over(int stream, long count, int window, long *found);

// What a flight came to.
struct Landed {
    int requests = 0;  // the leading requests answered with success
    long found = 0;    // the finds that succeeded
};

// The same flight behind `requests` request frames (in `frames`, one after
// the other) whose replies carry no body either: all are sent at once
// (within the window) and their replies read in order.  The first reply
// that fails ends the flight as pass_over's does; landed->requests tells
// which one it was (== requests: one of the finds).
int fly(int stream, const std::string &frames, int requests, long finds, int window, Landed *landed);

}  // namespace tm_operations

#endif
