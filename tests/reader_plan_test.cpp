// The reader's decisions without a network: (state, what happened) ->
// (next state, what to do), and the cursor's matching of resumed events.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "reader/plan.h"
#include "tmclient.h"

namespace {

using tm_reader::Act;
using tm_reader::Cursor;
using tm_reader::Decision;
using tm_reader::Happened;
using tm_reader::Outcome;
using tm_reader::PassOver;
using tm_reader::Plan;
using tm_reader::Seen;
using tm_reader::State;

// Gives check words to print on a mismatch instead of bare enumerator values. The switch has no
// default, so a compiler that warns about unhandled enumerators points here when a State is added;
// the question mark is reached only by a value outside the listed cases.
const char *name(State s)
{
    switch (s) {
        case State::kDisconnected:
            return "disconnected";
        case State::kPlacing:
            return "placing";
        case State::kPassingOver:
            return "passing over";
        case State::kReading:
            return "reading";
        case State::kWaitingAtEnd:
            return "waiting at end";
        case State::kBackingOff:
            return "backing off";
        case State::kEnded:
            return "ended";
        case State::kSpent:
            return "spent";
        case State::kStopped:
            return "stopped";
    }
    return "?";
}

// An Act added to the plan needs a case here too: without one it prints as a question mark, and
// two such acts would compare equal in check.
const char *name(Act a)
{
    switch (a) {
        case Act::kConnect:
            return "connect";
        case Act::kSelect:
            return "select";
        case Act::kPassOver:
            return "pass over";
        case Act::kRead:
            return "read";
        case Act::kWait:
            return "wait";
        case Act::kReturn:
            return "return";
    }
    return "?";
}

// The arguments are positional: code, rows, room full, events passed over, time in ms. For
// example, happened(Outcome::kDone, 0, 2, true, 5) is a success that passed over 5 events and
// brought 2 new rows that fill the room. The flags placed and misplaced keep their defaults; the
// two helpers below set them.
Happened happened(Outcome o, int code = 0, long rows = 0, bool full = false, long passed = 0, long now = 0)
{
    Happened h;
    h.outcome = o;
    h.code = code;
    h.rows = rows;
    h.full = full;
    h.passed = passed;
    h.now_ms = now;
    return h;
}

// From kDisconnected this must lead straight to kPassOver, where a plain kDone from the same state
// still asks for kSelect.
Happened placed_in_flight()
{
    Happened h = happened(Outcome::kDone);
    h.placed = true;
    return h;
}

// The next state must be kPlacing whether or not the room is full; full only decides whether the
// call returns first and leaves the kSelect to the next call.
Happened misplaced(bool full)
{
    Happened h = happened(Outcome::kRows, 0, 4, full);
    h.misplaced = true;
    return h;
}

// One row: from a state (with the plan's settings and series), what
// happened -> what to do and the state after.
struct Row {
    const char *what;
    State from;
    Happened h;
    Act act;
    State to;
    int code = 0;  // kReturn's result
    // Compared for every row, so a row that leaves it false also asserts that no release is asked
    // for.
    bool release = false;
    int wait_ms = 0;
};

// Puts a plan directly into a state without the steps that lead there. Fields not set here keep
// Plan's defaults. Retries of -1 set no count limit, and follow_ms 0 means not following. The
// expected waits in the tests come from the back-off set here, 100 ms at first and 5000 ms at the
// longest.
Plan plan_in(State s, int retries = 3, int follow_ms = 0, bool have_cursor = true)
{
    Plan p;
    p.state = s;
    p.retries = retries;
    p.follow_ms = follow_ms;
    p.first_back_off_ms = 100;
    p.longest_back_off_ms = 5000;
    p.have_cursor = have_cursor;
    return p;
}

// Takes the plan by value because next changes it in place as well as returning a decision.
// row.from is used only in the trace, so the caller must build the plan in that same state.
void check(const Row &row, Plan p)
{
    SCOPED_TRACE(std::string(row.what) + " (from " + name(row.from) + ")");
    const Decision d = tm_reader::next(p, row.h);
    // One side is made a std::string so that the texts are compared; two plain char pointers would
    // be compared by address.
    EXPECT_EQ(name(d.act), std::string(name(row.act)));
    EXPECT_EQ(name(p.state), std::string(name(row.to)));
    if (row.act == Act::kReturn) {
        EXPECT_EQ(d.code, row.code);
    }
    EXPECT_EQ(d.release, row.release);
    if (row.act == Act::kWait) {
        EXPECT_EQ(d.wait_ms, row.wait_ms);
    }
}

// Each row runs on a fresh plan with 3 retries, a cursor and no following, so the order of rows
// does not matter and each failure is the first of its series.
TEST(ReaderPlanTest, OutcomesToActions)
{
    const int end = tm_reader::kEndOfData;
    // A row reads: label, state, outcome, expected act, expected state, then optionally code,
    // release and wait_ms. The call on a plan put into kEnded by hand expects code 0, as that plan
    // has met no end whose code it could repeat.
    const Row rows[] = {
        // A call begins.
        {"a call while reading", State::kReading, happened(Outcome::kCall), Act::kRead, State::kReading},
        {"a call with no connection", State::kDisconnected, happened(Outcome::kCall), Act::kConnect,
         State::kDisconnected},
        {"a call after new events did not fit", State::kPlacing, happened(Outcome::kCall), Act::kSelect,
         State::kPlacing},
        {"a call after the end: the end again", State::kEnded, happened(Outcome::kCall), Act::kReturn,
         State::kEnded},
        {"a call after giving up: fresh retries", State::kSpent, happened(Outcome::kCall), Act::kConnect,
         State::kDisconnected},
        {"a call after stop", State::kStopped, happened(Outcome::kCall), Act::kReturn, State::kStopped, 0},
        // Connecting and placing.
        {"connected", State::kDisconnected, happened(Outcome::kDone), Act::kSelect, State::kPlacing},
        {"connected, selected and placed in one flight", State::kDisconnected, placed_in_flight(),
         Act::kPassOver, State::kPassingOver},
        {"selected with a cursor", State::kPlacing, happened(Outcome::kDone), Act::kPassOver,
         State::kPassingOver},
        {"passed over", State::kPassingOver, happened(Outcome::kDone, 0, 0, false, 5), Act::kRead,
         State::kReading},
        {"passed over, new events fill the room", State::kPassingOver,
         happened(Outcome::kDone, 0, 2, true, 5), Act::kReturn, State::kReading, 0},
        // Reading.
        {"rows, room left", State::kReading, happened(Outcome::kRows, 0, 10), Act::kRead, State::kReading},
        {"rows, room full", State::kReading, happened(Outcome::kRows, 0, 10, true), Act::kReturn,
         State::kReading, 0},
        {"rows, and finding the last again moved the stream", State::kReading, misplaced(false), Act::kSelect,
         State::kPlacing},
        {"rows filling the room, the stream moved", State::kReading, misplaced(true), Act::kReturn,
         State::kPlacing, 0},
        {"the end of the data", State::kReading, happened(Outcome::kEnd, end, 3), Act::kReturn, State::kEnded,
         end},
        // Failures: the first attempt goes at once.
        {"a broken link while reading", State::kReading, happened(Outcome::kBroken, TM_ERR_RECEIVE_FAILED),
         Act::kConnect, State::kDisconnected, 0, true},
        {"a failure status mid-stream is retried, never the end", State::kReading,
         happened(Outcome::kRefused, TM_ERR_CONNECTION_FAILED, 5), Act::kConnect, State::kDisconnected, 0,
         true},
        {"a refused selection is retried", State::kPlacing,
         happened(Outcome::kRefused, TM_ERR_CONNECTION_FAILED), Act::kConnect, State::kDisconnected, 0, true},
        {"a link broken while passing over", State::kPassingOver,
         happened(Outcome::kBroken, TM_ERR_RECEIVE_FAILED, 0, false, 3), Act::kConnect, State::kDisconnected,
         0, true},
        {"the connect fails", State::kDisconnected, happened(Outcome::kBroken, TM_ERR_CONNECTION_FAILED),
         Act::kConnect, State::kDisconnected, 0, true},
        {"waited: connect again", State::kBackingOff, happened(Outcome::kDone), Act::kConnect,
         State::kDisconnected},
        // Hostile streams and other failures.
        {"a hostile stream ends the read", State::kReading,
         happened(Outcome::kHostile, TM_ERR_VALUE_OUT_OF_BOUNDS, 2), Act::kReturn, State::kEnded,
         TM_ERR_VALUE_OUT_OF_BOUNDS, true},
        {"a changed stream found while passing over", State::kPassingOver,
         happened(Outcome::kHostile, TM_ERR_VALUE_OUT_OF_BOUNDS), Act::kReturn, State::kEnded,
         TM_ERR_VALUE_OUT_OF_BOUNDS, true},
        {"another failure is returned", State::kReading, happened(Outcome::kFatal, TM_ERR_BUFFER_TOO_SMALL),
         Act::kReturn, State::kDisconnected, TM_ERR_BUFFER_TOO_SMALL, true},
        {"stopped while waiting", State::kBackingOff, happened(Outcome::kStop), Act::kReturn, State::kStopped,
         0},
    };
    for (const Row &row : rows) check(row, plan_in(row.from));
}

// With following on, the end of the data is a pause: rows in hand are returned with 0 instead of
// kEndOfData, and with none the call waits and then selects again. Failures must act as they do
// without following.
TEST(ReaderPlanTest, FollowingWaitsAtTheEndAndLooksAgainByTheSameRules)
{
    const int end = tm_reader::kEndOfData;
    // The 250 ms expected at the end is the follow interval passed to plan_in below, not the 100
    // ms first back-off of a failed link.
    const Row rows[] = {
        {"the end with rows: return them", State::kReading, happened(Outcome::kEnd, end, 2), Act::kReturn,
         State::kWaitingAtEnd, 0},
        {"the end with no rows: wait", State::kReading, happened(Outcome::kEnd, end, 0), Act::kWait,
         State::kWaitingAtEnd, 0, false, 250},
        {"a call at the end: wait", State::kWaitingAtEnd, happened(Outcome::kCall), Act::kWait,
         State::kWaitingAtEnd, 0, false, 250},
        {"waited: look again", State::kWaitingAtEnd, happened(Outcome::kDone), Act::kSelect, State::kPlacing},
        // A refused look (the stream briefly absent) is retried as after a
        // reconnection, not taken for the end.
        {"a refused look", State::kPlacing, happened(Outcome::kRefused, TM_ERR_CONNECTION_FAILED),
         Act::kConnect, State::kDisconnected, 0, true},
        {"a look on a link closed while idle", State::kPlacing,
         happened(Outcome::kBroken, TM_ERR_SEND_FAILED), Act::kConnect, State::kDisconnected, 0, true},
        {"stopped while waiting", State::kWaitingAtEnd, happened(Outcome::kStop), Act::kReturn,
         State::kStopped, 0},
    };
    for (const Row &row : rows) {
        Plan p = plan_in(row.from, 3, 250);
        // The wait is expected only for a call with nothing to hand back, so the row without rows
        // states that the call has had none so far.
        if (row.from == State::kReading && row.h.rows == 0) p.rows_this_call = 0;
        check(row, p);
    }
}

// Runs a series of outcomes from a state; returns the decisions.
std::vector<Decision> series(Plan &p, const std::vector<Happened> &steps)
{
    std::vector<Decision> out;
    // The plan is shared by all steps and belongs to the caller, so state and counts carry over
    // from one outcome to the next and can be checked afterwards. Element i of the result answers
    // step i.
    for (const Happened &h : steps) out.push_back(tm_reader::next(p, h));
    return out;
}

TEST(ReaderPlanTest, RetriesCountOnlyFailuresInARowAndBackOff)
{
    const Happened broken = happened(Outcome::kBroken, TM_ERR_RECEIVE_FAILED);
    const Happened done = happened(Outcome::kDone);
    // retries 2: connect at once, wait 100, then give up with the last code.
    Plan p = plan_in(State::kReading, 2);
    // The done step ends the wait, not a connection attempt, so it must not clear the count:
    // failure 1 connects at once, failure 2 waits 100 ms, done connects, and failure 3 finds both
    // retries used.
    auto d = series(p, {broken, broken, done, broken});
    EXPECT_EQ(d[0].act, Act::kConnect);
    EXPECT_EQ(d[1].act, Act::kWait);
    EXPECT_EQ(d[1].wait_ms, 100);
    EXPECT_EQ(d[2].act, Act::kConnect);
    EXPECT_EQ(d[3].act, Act::kReturn);
    EXPECT_TRUE(d[3].gave_up);
    EXPECT_EQ(d[3].code, TM_ERR_RECEIVE_FAILED);
    EXPECT_EQ(d[3].tried, 2);
    // kSpent differs from kEnded in what the next call does: it connects again instead of
    // repeating the result.
    EXPECT_EQ(p.state, State::kSpent);
    // The call after giving up has fresh retries.
    d = series(p, {happened(Outcome::kCall), broken});
    EXPECT_EQ(d[0].act, Act::kConnect);
    EXPECT_EQ(d[1].act, Act::kConnect);  // the first attempt of a new series goes at once

    // The waits double up to the longest.
    p = plan_in(State::kReading, -1);
    // The lower limit lets the doubling reach it within four waits: 100, 200, then 300 in place of
    // 400, and 300 again.
    p.longest_back_off_ms = 300;
    d = series(p, {broken, broken, done, broken, done, broken, done, broken});
    EXPECT_EQ(d[1].wait_ms, 100);
    EXPECT_EQ(d[3].wait_ms, 200);
    EXPECT_EQ(d[5].wait_ms, 300);
    EXPECT_EQ(d[7].wait_ms, 300);
    // Five broken steps, at indexes 0, 1, 3, 5 and 7, each started an attempt, including the
    // first, which had no wait.
    EXPECT_EQ(p.attempts, 5);

    // retries 0: the first failure gives up.
    p = plan_in(State::kReading, 0);
    d = series(p, {broken});
    EXPECT_TRUE(d[0].gave_up);
    EXPECT_EQ(d[0].tried, 0);
}

TEST(ReaderPlanTest, ALinkThatSucceedsResetsTheSeries)
{
    const Happened broken = happened(Outcome::kBroken, TM_ERR_RECEIVE_FAILED);
    const Happened done = happened(Outcome::kDone);
    struct Case {
        const char *what;
        std::vector<Happened> success;  // from kPassingOver or kReading after a placement
        bool resets;
    };
    const Case cases[] = {
        {"delivers rows", {happened(Outcome::kDone, 0, 0, false, 4), happened(Outcome::kRows, 0, 1)}, true},
        {"reaches the end (a quiet followed stream)",
         {happened(Outcome::kDone, 0, 0, false, 4), happened(Outcome::kEnd, tm_reader::kEndOfData)},
         true},
        {"passes over further than before, then breaks",
         {happened(Outcome::kBroken, TM_ERR_RECEIVE_FAILED, 0, false, 7)},
         true},
        {"connects and places, then breaks at once",
         {happened(Outcome::kBroken, TM_ERR_RECEIVE_FAILED, 0, false, 0)},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Following is on, so the case that reaches the end goes on to wait instead of ending the
        // reader.
        Plan p = plan_in(State::kReading, 2, 100);
        // Stands for an earlier link that passed over 4 events; only a count above 4 is progress.
        p.passed_best = 4;
        // Two failures in a row, then a link that connects and selects.
        series(p, {broken, broken, done, done, done});
        // The three done steps end the wait, make the connection and make the selection, in that
        // order.
        ASSERT_EQ(p.state, State::kPassingOver);
        // Connecting and selecting alone do not clear the count; otherwise a link that breaks
        // right after each placement would be retried without end.
        ASSERT_EQ(p.attempts, 2);
        series(p, c.success);
        // A reset shows as 0 attempts after rows or the end, but as 1 when the link broke after
        // progress, because that break already starts a new series. Without a reset the count
        // stays at 2 and the expression is false.
        EXPECT_EQ(p.attempts == 0 || (p.attempts == 1 && c.resets), c.resets) << p.attempts;
        if (!c.resets) {
            EXPECT_EQ(p.state, State::kSpent);
        }
    }
    // A connection whose flight passed over further than before, then
    // broke: progress, a fresh series; not further: a spent retry.
    for (long passed : {7L, 4L}) {
        SCOPED_TRACE(passed);
        Plan p = plan_in(State::kReading, 2, 100);
        p.passed_best = 4;
        series(p, {broken, broken, done});  // the second waits, then connects
        ASSERT_EQ(p.state, State::kDisconnected);
        // The break is reported from kDisconnected yet carries a pass-over count, as when
        // connection, selection and passing over share one flight.
        const Decision d =
            tm_reader::next(p, happened(Outcome::kBroken, TM_ERR_RECEIVE_FAILED, 0, false, passed));
        // With a best of 4, passing over 7 starts a fresh series and connects again, while 4 only
        // equals the best, so the third failure gives up.
        EXPECT_EQ(d.act == Act::kReturn, passed == 4);
    }
}

TEST(ReaderPlanTest, RetryTimeGivesUpAfterFailuresLastingLongerThanIt)
{
    const auto broken_at = [](long now) {
        return happened(Outcome::kBroken, TM_ERR_CONNECTION_FAILED, 0, false, 0, now);
    };
    const Happened done = happened(Outcome::kDone);
    // No count limit: only the time decides.
    Plan p = plan_in(State::kReading, -1);
    p.retry_for_ms = 1000;
    // The clock starts at the first failure, 5000. At 6000 exactly 1000 ms have gone by and the
    // plan still waits; at 6001 it gives up. The done steps carry time 0 and must not move the
    // clock.
    auto d = series(p, {broken_at(5000), broken_at(5400), done, broken_at(6000), done, broken_at(6001)});
    EXPECT_EQ(d[0].act, Act::kConnect);
    EXPECT_EQ(d[1].act, Act::kWait);
    EXPECT_EQ(d[3].act, Act::kWait);
    EXPECT_TRUE(d[5].gave_up);
    // A link that succeeds resets the clock too.
    p = plan_in(State::kReading, -1);
    p.retry_for_ms = 1000;
    // The four done steps end the wait, connect, select and pass over, which brings the plan to
    // kReading.
    series(p, {broken_at(0), broken_at(900), done, done, done, done});
    ASSERT_EQ(p.state, State::kReading);
    // The row clears the series, so the clock restarts at 1500 and 2400 is only 900 ms later.
    // Measured from the failure at 0, both would be past the limit.
    d = series(p, {happened(Outcome::kRows, 0, 1), broken_at(1500), broken_at(2400)});
    EXPECT_FALSE(d[1].gave_up);
    EXPECT_FALSE(d[2].gave_up);
    // Both bounds: the count may end the series first.
    p = plan_in(State::kReading, 1);
    p.retry_for_ms = 60000;
    d = series(p, {broken_at(0), broken_at(10)});
    EXPECT_TRUE(d[1].gave_up);
}

// ---------------------------------------------------------------------------
// The cursor

TEST(ReaderPlanTest, TheCursorCountsRowsFromTheLastRowFoundAgainAtItsPosition)
{
    // Ops: a position anchors a row found again there; NaN adds a row
    // whose position was not asked (counted from the place).
    const double nan = std::nan("");
    struct Case {
        const char *what;
        std::vector<double> anchors;  // per row: the position it was placed at, or NaN
        bool have;
        double place;
        // Rows from the place on, the placed row included: for {nan, 2, nan, nan} the place is 2
        // and the count is 3.
        std::size_t since;
    };
    const Case cases[] = {
        {"nothing placed: counted from the start", {nan, nan, nan}, false, 0, 3},
        {"the last row placed", {nan, nan, 3}, true, 3, 1},
        {"rows after the place", {nan, 2, nan, nan}, true, 2, 3},
        {"a later place replaces the earlier", {1, nan, 4, nan}, true, 4, 2},
        {"a later place may be lower (positions that go back)", {5, nan, 1}, true, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Cursor cursor;
        // Gives each row a digest of its own, so no two rows look alike.
        std::uint64_t digest = 0;
        for (double p : c.anchors) {
            if (std::isnan(p))
                cursor.add(p, ++digest, 1);
            else
                EXPECT_TRUE(cursor.anchor(p, ++digest, 1));
        }
        EXPECT_EQ(cursor.have, c.have);
        // Without a place the expected value in the table is only a filler, so it is not compared.
        if (c.have) {
            EXPECT_EQ(cursor.place(), c.place);
        }
        EXPECT_EQ(cursor.since.size(), c.since);
    }
    // A position at or below one delivered before cannot find a later row.
    {
        Cursor cursor;
        EXPECT_TRUE(cursor.above_known(-5));  // nothing known yet
        cursor.add(nan, 1, 1);
        cursor.add(3, 2, 1);
        cursor.anchor(2, 3, 1);  // positions that went back
        cursor.add(nan, 4, 1);
        // 2.5 is above the current place, 2, but a row at 3 was delivered earlier. Setting the
        // position to 2.5 could stop at that row, so the highest known position decides, not the
        // place.
        EXPECT_FALSE(cursor.above_known(2.5));
        EXPECT_FALSE(cursor.above_known(3));
        EXPECT_TRUE(cursor.above_known(3.5));
    }
    // A position that is not a finite UR8 places nothing.
    for (double bad : {nan, double{INFINITY}, -double{INFINITY}}) {
        Cursor cursor;
        cursor.anchor(1, 1, 1);
        // A refused anchor must leave the cursor as it was: the place stays 1 and the row is not
        // counted either.
        EXPECT_FALSE(cursor.anchor(bad, 2, 1));
        EXPECT_EQ(cursor.place(), 1);
        EXPECT_EQ(cursor.since.size(), 1u);
    }
}

TEST(ReaderPlanTest, ResumedEventsArePassedOverByDigestNewOnesDeliveredChangedOnesRefused)
{
    // The delivered rows from the cursor's place: the place (2, 200), then
    // a row whose position was not asked.
    Cursor cursor;
    // This row comes before the place, so the anchor on the next line drops it; only digests 200
    // and 201 remain to be found again.
    cursor.add(std::nan(""), 100, 7);
    cursor.anchor(2, 200, 7);
    cursor.add(std::nan(""), 201, 7);
    ASSERT_EQ(cursor.place(), 2);
    struct Event {
        double position;
        std::uint64_t digest;
    };
    struct Case {
        const char *what;
        std::vector<Event> found;  // after setting the position to 2
        std::vector<Seen> seen;
        // The delivered rows were recorded with columns 7. With another value their digests cannot
        // be compared, so known positions and the number of rows decide.
        std::uint64_t columns = 7;
    };
    // An unknown digest at the place's own position counts as new, since events may be added
    // there. Once an event lies beyond the place while delivered rows are still unfound, the
    // stream has changed: in the fourth case 300 and 301 are new, and 400 at position 3 shows that
    // 200 and 201 are gone.
    const Case cases[] = {
        {"the same rows", {{2, 200}, {2, 201}}, {Seen::kPassed, Seen::kPassed}},
        {"a new event at the cursor's time before them",
         {{2, 999}, {2, 200}, {2, 201}},
         {Seen::kNew, Seen::kPassed, Seen::kPassed}},
        {"a new event between them",
         {{2, 200}, {2, 999}, {2, 201}},
         {Seen::kPassed, Seen::kNew, Seen::kPassed}},
        {"other contents at the same times, then a later event",
         {{2, 300}, {2, 301}, {3, 400}},
         {Seen::kNew, Seen::kNew, Seen::kChanged}},
        {"an event where the delivered ones were", {{2, 200}, {2.5, 500}}, {Seen::kPassed, Seen::kChanged}},
        {"a row whose position was not asked: its values decide",
         {{2, 200}, {7, 201}},
         {Seen::kPassed, Seen::kPassed}},
        {"the cursor's events gone", {{3, 300}}, {Seen::kChanged}},
        {"a position that is not a number", {{std::nan(""), 200}}, {Seen::kChanged}},
        {"other columns: the known positions and the count decide",
         {{2, 1}, {5, 2}},
         {Seen::kPassed, Seen::kPassed},
         8},
        {"other columns, another position at the place", {{2.5, 1}}, {Seen::kChanged}, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(cursor.since.size(), 2u);  // from the place (2, 200) on
        // Progress through the delivered rows is kept here and not in the cursor, so each case
        // starts afresh on the same cursor.
        PassOver pass;
        std::vector<Seen> seen;
        for (const Event &e : c.found) {
            seen.push_back(tm_reader::match(cursor, pass, e.position, e.digest, c.columns));
            // A changed stream ends the matching, so kChanged can only be the last entry of an
            // expected list.
            if (seen.back() == Seen::kChanged) break;
        }
        EXPECT_EQ(seen, c.seen);
    }
}

}  // namespace
