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

// A delivered row: its position and a digest of its values.
struct Delivered {
    double position;
    std::uint64_t digest;
};

// The rows delivered since the last placeable one.  A position places the
// cursor when setting it finds the event it came from: when it is above
// every position delivered before it (ties and positions that go back are
// found only by counting from such a place).
struct Cursor {
    bool have = false;
    double highest = 0;            // the highest position delivered
    std::vector<Delivered> since;  // since[0]: the placeable row; then every row after it
    std::uint64_t columns = 0;     // the columns the digests were made of
    bool positions_only = false;   // digests of different columns: match positions only

    // The position to set on resume (since[0]'s).
    double place() const { return since.front().position; }
    // Takes a delivered row; false (not taken) for a position that is not
    // a finite UR8.
    bool take(double position, std::uint64_t digest, std::uint64_t columns_now);
};

// Matching the events found on resume against the rows delivered.
enum class Seen {
    kPassed,   // the next delivered row: passed over
    kNew,      // a new event at the expected row's position, before it: delivered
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
