// Passing over events: find-event requests only, many on the wire at once.
#ifndef TMCLIENT_PASS_OVER_H
#define TMCLIENT_PASS_OVER_H

namespace tm_operations {

// Sends `count` find-event requests (command 5), keeping at most `window`
// unanswered, and reads their replies in order.  *found: the finds that
// succeeded before the first that did not.  Result: 0 when all `count`
// succeeded; the server's status of the first that failed (unrecorded,
// tmerrno 0; the replies after it are read and dropped);
// TM_ERR_BUFFER_TOO_SMALL (recorded) for a find reply with a body; or the
// exchange's failures, which leave the connection unusable.
int pass_over(int stream, long count, int window, long *found);

}  // namespace tm_operations

#endif
