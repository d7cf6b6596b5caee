// The reader's decisions, with no I/O: one named state, and one function
// from (state, what just happened) to (next state, what to do).  The
// driver in reader.cpp performs each action through the operations and
// reports its outcome back.  The cursor (where a resumed read goes on) and
// the matching of the events passed over on resume are decided here too.
#ifndef TMCLIENT_READER_PLAN_H
#define TMCLIENT_READER_PLAN_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tm_reader {

// The server's status for the end of the data: the only status that ends
// a read without failing it.
constexpr int kEndOfData = -2030;

enum class State {
    kDisconnected,  // no connection: the next action connects
    kPlacing,       // connected: the next action selects (and sets the position)
    kPassingOver,   // selected at the cursor: passing over the rows delivered there
    kReading,       // at the cursor: reading rows
    kWaitingAtEnd,  // following: the last look found the end of the data
    kBackingOff,    // waiting before the next reconnection
    kEnded,         // the end of the data (not following), or a hostile stream: final
    kSpent,         // the retries are spent; the next call starts a fresh series
    kStopped,       // TM_Reader_Stop: final
};

enum class Outcome {
    kCall,     // a read call begins
    kDone,     // the action succeeded (connected, selected, passed over, waited)
    kRows,     // a read delivered rows without reaching the end
    kEnd,      // a read reached the end of the data (code: the status)
    kBroken,   // the link broke (code: the client code)
    kRefused,  // a server status other than the end (code: recorded as a failure)
    kHostile,  // the stream broke the reader's assumptions (code: recorded)
    kFatal,    // any other failure: returned, the connection released
    kStop,     // stopped
};

enum class Act { kConnect, kSelect, kPassOver, kRead, kWait, kReturn };

struct Happened {
    Outcome outcome = Outcome::kCall;
    int code = 0;
    long rows = 0;            // rows the action delivered
    bool full = false;        // the caller's room is full
    bool more = false;        // a pass-over found new events that did not fit
    long passed = 0;          // a pass-over (any outcome): delivered events passed over on this link
    bool misplaced = false;   // kRows: the stream is no longer after the last row delivered
    bool placed = false;      // kConnect's kDone: the connection also selected and set the position
    std::int64_t now_ms = 0;  // the monotonic clock when the action ended
};

struct Decision {
    Act act = Act::kReturn;
    bool release = false;  // release the connection before the action
    int wait_ms = 0;       // kWait
    int code = 0;          // kReturn: the result
    bool gave_up = false;  // kReturn: the retries are spent; code is the last failure
    int tried = 0;         // with gave_up: the reconnections tried
};

struct Plan {
    State state = State::kDisconnected;
    // Settings.
    int retries = 0;       // reconnections in a row that may fail; < 0: no count limit
    int retry_for_ms = 0;  // 0: no time bound
    int follow_ms = 0;
    int first_back_off_ms = 100;
    int longest_back_off_ms = 5000;
    // The series of failed reconnections; reset by a link that succeeds.
    int attempts = 0;
    int back_off_ms = -1;             // the next wait; -1: the next attempt goes at once
    std::int64_t failing_since = -1;  // when the series began; -1: no series
    long passed_best = 0;             // the furthest pass-over since the last delivered row
    long rows_this_call = 0;
    bool have_cursor = false;
    int ended_with = 0;  // kEnded: the result returned again
};

Decision next(Plan &plan, const Happened &what);

// ---------------------------------------------------------------------------
// The cursor

// A delivered row: its position (NaN where the reader did not ask for it)
// and a digest of its values, made of the columns `columns` names.
struct Delivered {
    double position;
    std::uint64_t digest;
    std::uint64_t columns;
};

// The rows delivered since the cursor's place.  The reader asks for a
// position once per batch, for its last row, and makes that row the place
// only after setting the position found it again (the same values at the
// same position); the rows after it, and the rows of batches whose last
// row could not be placed (ties before it, positions that go back), are
// counted from there.  Without a place they are counted from the start of
// the stream.
struct Cursor {
    bool have = false;             // since[0] is the row that setting place() finds
    std::vector<Delivered> since;  // from the place (or the stream's start) on
    bool known = false;            // a position of a delivered row is known
    double highest = 0;            // with `known`: the highest such position

    // Whether setting `position` could find a row delivered after every
    // row delivered so far: not when a known position is at or above it
    // (setting it finds that row's event, or one before).
    bool above_known(double position) const { return !known || position > highest; }

    // The position to set on resume (since[0]'s); only with `have`.
    double place() const { return since.front().position; }
    // A row found again by setting its position: the new place.  False
    // (not taken) for a position that is not a finite UR8.
    bool anchor(double position, std::uint64_t digest, std::uint64_t columns);
    // A row counted from the place (position NaN when not known).
    void add(double position, std::uint64_t digest, std::uint64_t columns);
};

// Matching the events found on resume against the rows delivered.
enum class Seen {
    kPassed,   // the next delivered row: passed over
    kNew,      // a new event at the cursor's place, before the expected row: delivered
    kChanged,  // the stream no longer holds the delivered rows
};

struct PassOver {
    std::size_t next = 0;  // the delivered row expected next
    long fresh = 0;        // new events found so far
};

// At most this many new events at the cursor before a pass-over calls the
// stream changed (they are held in memory until the pass-over ends).
constexpr long kMostNewAtCursor = 4096;

Seen match(const Cursor &cursor, PassOver &pass, double position, std::uint64_t digest,
           std::uint64_t columns_now);

}  // namespace tm_reader

#endif
