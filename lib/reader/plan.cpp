// The reader's decisions: a pure function of the state and what happened.
#include "reader/plan.h"

#include <algorithm>
#include <cmath>

namespace tm_reader {

namespace {

// A link that delivered, passed over further than before or reached the
// end: the series of failures is over.
void succeeded(Plan &p)
{
    p.attempts = 0;
    p.back_off_ms = -1;
    p.failing_since = -1;
}

Decision give_back(Plan &p, int code, bool release = false)
{
    (void)p;
    Decision d;
    d.act = Act::kReturn;
    d.code = code;
    d.release = release;
    return d;
}

Decision act(Act a)
{
    Decision d;
    d.act = a;
    return d;
}

// A broken link, or a server status other than the end: release the
// connection and connect again, unless the retries are spent.
Decision failure(Plan &p, const Happened &h, bool progress)
{
    if (progress) succeeded(p);
    if (p.failing_since < 0) p.failing_since = h.now_ms;
    const bool count_spent = p.retries >= 0 && p.attempts >= p.retries;
    const bool time_spent = p.retry_for_ms > 0 && h.now_ms - p.failing_since > p.retry_for_ms;
    Decision d;
    d.release = true;
    if (count_spent || time_spent) {
        p.state = State::kSpent;
        d.act = Act::kReturn;
        d.code = h.code;
        d.gave_up = true;
        d.tried = p.attempts;
        return d;
    }
    ++p.attempts;
    // The first attempt goes at once (a reset link is usually back at
    // once); the waits grow from the second on.
    if (p.back_off_ms < 0) {
        p.back_off_ms = p.first_back_off_ms;
        p.state = State::kDisconnected;
        d.act = Act::kConnect;
    } else {
        p.state = State::kBackingOff;
        d.act = Act::kWait;
        d.wait_ms = p.back_off_ms;
        p.back_off_ms = std::min(std::max(p.back_off_ms, 1) * 2, p.longest_back_off_ms);
    }
    return d;
}

Decision ended(Plan &p, int code)
{
    p.state = State::kEnded;
    p.ended_with = code;
    return give_back(p, code, true);
}

Decision fatal(Plan &p, int code)
{
    p.state = State::kDisconnected;
    return give_back(p, code, true);
}

Decision on_call(Plan &p)
{
    p.rows_this_call = 0;
    switch (p.state) {
        case State::kStopped:
            return give_back(p, 0);
        case State::kEnded:
            return give_back(p, p.ended_with);
        case State::kSpent:
            // The call after giving up tries again with fresh retries.
            succeeded(p);
            p.state = State::kDisconnected;
            return act(Act::kConnect);
        case State::kDisconnected:
        case State::kBackingOff:
            p.state = State::kDisconnected;
            return act(Act::kConnect);
        case State::kPlacing:
        case State::kPassingOver:
            p.state = State::kPlacing;
            return act(Act::kSelect);
        case State::kReading:
            return act(Act::kRead);
        case State::kWaitingAtEnd: {
            Decision d = act(Act::kWait);
            d.wait_ms = p.follow_ms;
            return d;
        }
    }
    return give_back(p, 0);
}

}  // namespace

Decision next(Plan &p, const Happened &h)
{
    if (h.outcome == Outcome::kCall) return on_call(p);
    if (h.outcome == Outcome::kStop) {
        p.state = State::kStopped;
        return give_back(p, 0);
    }
    if (h.outcome == Outcome::kFatal) return fatal(p, h.code);
    if (h.outcome == Outcome::kHostile) return ended(p, h.code);

    switch (p.state) {
        case State::kDisconnected:  // connected (and placed), or not
            if (h.outcome == Outcome::kDone && h.placed) {
                p.state = p.have_cursor ? State::kPassingOver : State::kReading;
                return act(p.have_cursor ? Act::kPassOver : Act::kRead);
            }
            if (h.outcome == Outcome::kDone) {
                p.state = State::kPlacing;
                return act(Act::kSelect);
            }
            {
                // A connection whose flight passed over further than any
                // before made progress.
                const bool further = h.passed > p.passed_best;
                p.passed_best = std::max(p.passed_best, h.passed);
                return failure(p, h, further);
            }

        case State::kPlacing:  // selected (at the cursor's place), or not
            if (h.outcome == Outcome::kDone) {
                p.state = p.have_cursor ? State::kPassingOver : State::kReading;
                return act(p.have_cursor ? Act::kPassOver : Act::kRead);
            }
            return failure(p, h, false);

        case State::kPassingOver: {
            const bool further = h.passed > p.passed_best;
            p.passed_best = std::max(p.passed_best, h.passed);
            if (h.outcome != Outcome::kDone) return failure(p, h, further || h.rows > 0);
            if (h.rows > 0) {
                p.rows_this_call += h.rows;
                p.passed_best = 0;
            }
            if (further || h.rows > 0) succeeded(p);
            if (h.more) {
                // New events at the cursor that did not fit: the next call
                // places again and delivers them.
                p.state = State::kPlacing;
                return give_back(p, 0);
            }
            p.state = State::kReading;
            return h.full ? give_back(p, 0) : act(Act::kRead);
        }

        case State::kReading:
            if (h.rows > 0) {
                p.rows_this_call += h.rows;
                p.have_cursor = true;
                p.passed_best = 0;
                succeeded(p);
            }
            switch (h.outcome) {
                case Outcome::kRows:
                    if (h.misplaced) {
                        // Placing the last row failed: the next action
                        // selects again and passes over from the cursor.
                        p.state = State::kPlacing;
                        return h.full ? give_back(p, 0) : act(Act::kSelect);
                    }
                    return h.full ? give_back(p, 0) : act(Act::kRead);
                case Outcome::kEnd:
                    succeeded(p);
                    if (p.follow_ms > 0) {
                        p.state = State::kWaitingAtEnd;
                        if (p.rows_this_call > 0) return give_back(p, 0);
                        Decision d = act(Act::kWait);
                        d.wait_ms = p.follow_ms;
                        return d;
                    }
                    p.state = State::kEnded;
                    p.ended_with = h.code;
                    return give_back(p, h.code);
                default:
                    return failure(p, h, h.rows > 0);
            }

        case State::kWaitingAtEnd:  // waited: look again from the cursor
            p.state = State::kPlacing;
            return act(Act::kSelect);

        case State::kBackingOff:  // waited: connect again
            p.state = State::kDisconnected;
            return act(Act::kConnect);

        case State::kEnded:
        case State::kSpent:
        case State::kStopped:
            break;
    }
    return give_back(p, 0);
}

bool Cursor::anchor(double position, std::uint64_t digest, std::uint64_t columns)
{
    if (!std::isfinite(position)) return false;
    have = true;
    since.clear();
    add(position, digest, columns);
    return true;
}

void Cursor::add(double position, std::uint64_t digest, std::uint64_t columns)
{
    since.push_back({position, digest, columns});
    if (std::isfinite(position) && (!known || position > highest)) {
        known = true;
        highest = position;
    }
}

Seen match(const Cursor &cursor, PassOver &pass, double position, std::uint64_t digest,
           std::uint64_t columns_now)
{
    if (pass.next >= cursor.since.size() || !std::isfinite(position)) return Seen::kChanged;
    const Delivered &expected = cursor.since[pass.next];
    // A position the reader asked for must repeat; a digest made of other
    // columns cannot be compared, and the count alone decides.
    const bool same_position = std::isnan(expected.position) || position == expected.position;
    const bool same_values = columns_now != expected.columns || digest == expected.digest;
    if (same_position && same_values) {
        ++pass.next;
        return Seen::kPassed;
    }
    if (cursor.have && position == cursor.place() && pass.fresh < kMostNewAtCursor) {
        ++pass.fresh;
        return Seen::kNew;
    }
    return Seen::kChanged;
}

}  // namespace tm_reader
