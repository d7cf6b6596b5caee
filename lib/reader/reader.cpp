// Readers: column reads that reconnect after a broken link, resume at the
// cursor without losing or repeating a row, and follow a growing stream.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "errors/error_record.h"
#include "exchange/stream_limits.h"
#include "exchange/wire.h"
#include "operations/column_reads.h"
#include "operations/server_settings.h"
#include "reader/reader_internal.h"
#include "tmclient.h"

namespace {

constexpr int kFallbackLimitMs = 30000;  // where no reply limit is set anywhere
constexpr int kLargestWindow = 4096;
constexpr int kSmallestWindow = 16;
std::atomic<int> g_first_back_off_ms{100};
std::atomic<int> g_longest_back_off_ms{5000};

// The client codes after which the link is worth making again.
bool is_broken_link(int code)
{
    switch (code) {
        case TM_ERR_SEND_FAILED:
        case TM_ERR_RECEIVE_FAILED:
        case TM_ERR_TIMED_OUT:
        case TM_ERR_NO_MEMORY:  // a broken reply frame
        case TM_ERR_CONNECTION_FAILED:
        case TM_ERR_SOCKET_NOT_CREATED:
        case TM_ERR_HOST_NOT_FOUND:
        case TM_ERR_NO_DATA:            // a set-up reply without port and ticket
        case TM_ERR_INCOMPLETE_VALUES:  // a short set-up reply
            return true;
        default:
            return false;
    }
}

std::size_t element_size(int type)
{
    return type == TM_ITEM_R8 ? 8 : type == TM_ITEM_CHAR ? 1 : 4;
}

std::int64_t now_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// How a step of the read ended.
enum class Step { kDone, kEnd, kBroken, kFatal, kStopped };

}  // namespace

struct TM_Reader {
    // What to read, resolved at open.
    std::string host, mission, spacecraft, instrument, event, stream_name;
    TM_Server server{};
    bool by_name = false;
    double first = 0, second = 0;
    int retries = 0;
    int follow_ms = 0;

    // The connection; -1 when there is none.  `placed`: selected and at
    // the cursor, so the next read continues the delivered rows.
    int stream = -1;
    bool placed = false;
    bool at_end = false;  // the last look found the end of the data (following)

    // The cursor: the position of the last delivered event and how many
    // delivered events share it.
    bool have_cursor = false;
    double cursor = 0;
    long at_cursor = 0;

    // Failure state.
    int attempts = 0;  // reconnections since the last new event
    // Events whose requests may be on the wire at once.  When a link
    // breaks, at most half the rows it carried: the requests in flight when
    // it breaks are lost work.  Each read that ends unbroken doubles it.
    int window = kLargestWindow;
    long rows_on_link = 0;  // rows the connection in use has delivered
    int back_off_ms = -1;  // the next wait between attempts; -1: none (the first attempt)
    int ended_with = 0;  // (not following) the end status, returned again
    bool end_is_server = false;
    int spent_with = 0;  // a hostile server: the code, returned again

    TM_Reader_Counters counters{};
    std::vector<double> positions;

    // Stopping, from any thread or a signal handler.
    std::atomic<bool> stop{false};
    std::atomic<int> live_fd{-1};  // the socket Stop may shut down
    std::atomic<int> in_stop{0};   // Stops between reading live_fd and their shutdown
    int wake[2] = {-1, -1};        // self-pipe: Stop writes, waits poll
};

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "TM_Reader_Stop must be safe in a signal handler");

namespace {

bool stopped(const TM_Reader &r)
{
    return r.stop.load();
}

// Drops the connection without a word to the server: it is broken, or the
// server is hostile.  Waits for a Stop that may be shutting it down.
void drop_connection(TM_Reader &r)
{
    if (r.stream < 0) return;
    r.live_fd.store(-1);
    while (r.in_stop.load() != 0) sched_yield();
    tm_limits::forget_stream(r.stream);
    close(r.stream);
    r.stream = -1;
    r.placed = false;
}

// Waits `ms` milliseconds, or less when stopped.  False when stopped.
bool pause_for(TM_Reader &r, int ms)
{
    const std::int64_t end = now_ms() + ms;
    while (!stopped(r)) {
        const std::int64_t left = end - now_ms();
        if (left <= 0) return true;
        pollfd waiting{r.wake[0], POLLIN, 0};
        poll(&waiting, 1, static_cast<int>(left));
    }
    return false;
}

// The record of a failure: its code, and the message to repeat when the
// retries are spent.
struct Failure {
    int code = 0;
    std::string message;
};

Failure failure_now(int code)
{
    Failure f;
    f.code = code;
    if (tme.message != nullptr) f.message = tme.message;
    return f;
}

int hostile(TM_Reader &r, const char *format, double position)
{
    drop_connection(r);
    r.spent_with = TM_ERR_VALUE_OUT_OF_BOUNDS;
    return gseerror(TM_ERR_VALUE_OUT_OF_BOUNDS, format, position, r.cursor, r.at_cursor);
}

// A server status to a reconnection's domain, selection or position
// request: the server refused what it served before (it may be restarting
// or full).  Recorded, so that it is never taken for the end of the data,
// and retried as a broken link.
int refused_on_reconnection(int status, const char *what)
{
    return gseerror(TM_ERR_CONNECTION_FAILED, "Server refused the reader's %s on reconnection with status %d.",
                    what, status);
}

// Connects when needed, selects the stream or range and moves past the
// delivered events.  kDone (placed), kEnd (the data ends at the cursor),
// kBroken, kFatal (*rc: the code or server status), kStopped.
Step place(TM_Reader &r, int *rc)
{
    if (r.stream < 0) {
        int fd = -1;
        *rc = TM_Select_Domain_At_c(&fd, &r.server, r.mission.c_str(), r.spacecraft.c_str(),
                                    r.instrument.c_str(), r.event.c_str());
        if (fd >= 0) {
            r.stream = fd;
            r.live_fd.store(fd);
        }
        if (stopped(r)) return Step::kStopped;
        if (*rc != 0) {
            const bool server_status = tmerrno == 0;
            if (server_status && r.attempts > 0) {
                *rc = refused_on_reconnection(*rc, "domain");
                return Step::kBroken;
            }
            return !server_status && is_broken_link(*rc) ? Step::kBroken : Step::kFatal;
        }
    }
    *rc = r.by_name ? TM_Select_Stream_File_c(r.stream, r.stream_name.c_str())
                    : TM_Select_Stream_TimeRange_c(r.stream, r.first, r.second);
    if (*rc == 0 && r.have_cursor) *rc = TM_Set_Position_c(r.stream, r.cursor);
    if (*rc != 0) {
        if (stopped(r)) return Step::kStopped;
        if (tmerrno == 0 && r.attempts > 0) {
            *rc = refused_on_reconnection(*rc, "selection");
            return Step::kBroken;
        }
        return tmerrno != 0 && is_broken_link(*rc) ? Step::kBroken : Step::kFatal;
    }
    if (r.have_cursor && r.at_cursor > 0) {
        // The events already delivered at the cursor's position come first.
        std::vector<double> seen(static_cast<std::size_t>(r.at_cursor));
        int got = 0;
        *rc = tm_columns::read_with_positions(r.stream, nullptr, 0, seen.data(), static_cast<int>(r.at_cursor),
                                              r.window, &got);
        for (int i = 0; i < got; ++i)
            if (!(seen[static_cast<std::size_t>(i)] == r.cursor)) {
                *rc = hostile(r,
                              "Server's stream changed: an event at %.17g where the delivered events at "
                              "%.17g (%ld) should be.",
                              seen[static_cast<std::size_t>(i)]);
                return Step::kFatal;
            }
        if (*rc != 0) {
            if (stopped(r)) return Step::kStopped;
            if (tmerrno == 0) {
                // The data ends before the events delivered at the cursor.
                *rc = hostile(r, "Server's stream shrank: it ends before %.17g, where %ld events were delivered.",
                              r.cursor);
                return Step::kFatal;
            }
            return is_broken_link(*rc) ? Step::kBroken : Step::kFatal;
        }
        r.counters.duplicates += r.at_cursor;
    }
    r.placed = true;
    return Step::kDone;
}

// Takes the rows just read: each position must be finite and not before
// the cursor.  Returns the rows that are, and advances the cursor over them.
int accept_rows(TM_Reader &r, int got, bool *bad)
{
    *bad = false;
    for (int i = 0; i < got; ++i) {
        const double p = r.positions[static_cast<std::size_t>(i)];
        if (!std::isfinite(p) || (r.have_cursor && p < r.cursor)) {
            *bad = true;
            return i;
        }
        if (r.have_cursor && p == r.cursor) {
            ++r.at_cursor;
        } else {
            r.have_cursor = true;
            r.cursor = p;
            r.at_cursor = 1;
        }
    }
    return got;
}

int read_rows(TM_Reader &r, TM_Column *columns, int ncolumns, int max_events, int *events)
{
    if (r.positions.size() < static_cast<std::size_t>(max_events))
        r.positions.resize(static_cast<std::size_t>(max_events));
    std::vector<TM_Column> shifted(columns, columns + ncolumns);
    Failure last;
    int filled = 0;

    while (filled < max_events) {
        if (stopped(r)) return 0;
        int rc = 0;
        Step step = Step::kDone;

        if (r.at_end) {
            // Following: wait, then look again from the cursor.
            if (filled > 0) return 0;
            ++r.counters.waits;
            if (!pause_for(r, r.follow_ms)) return 0;
            r.at_end = false;
            r.placed = false;
        }
        if (!r.placed) step = place(r, &rc);

        int got = 0;
        if (step == Step::kDone) {
            for (int c = 0; c < ncolumns; ++c) {
                const std::size_t row = static_cast<std::size_t>(filled);
                TM_Column &s = shifted[static_cast<std::size_t>(c)];
                const TM_Column &given = columns[c];
                s.values = static_cast<unsigned char *>(given.values) +
                           row * static_cast<std::size_t>(given.width) * element_size(given.type);
                s.counts = given.counts != nullptr ? given.counts + row : nullptr;
                s.statuses = given.statuses != nullptr ? given.statuses + row : nullptr;
            }
            // Below the largest window a call asks for a few windows only,
            // so that a link that keeps delivering widens the window again
            // (it doubles with each call that ends well) instead of staying
            // at what the last broken link allowed.
            int ask = max_events - filled;
            if (r.window < kLargestWindow) ask = static_cast<int>(std::min<long>(ask, 4L * r.window));
            rc = tm_columns::read_with_positions(r.stream, shifted.data(), ncolumns, r.positions.data(), ask,
                                                 r.window, &got);
            const bool server_status = rc != 0 && tmerrno == 0;
            bool bad = false;
            const int taken = accept_rows(r, got, &bad);
            filled += taken;
            *events = filled;
            r.counters.events += taken;
            if (taken > 0) {
                r.rows_on_link += taken;
                r.attempts = 0;
                r.back_off_ms = -1;
            }
            if (bad) {
                const double p = r.positions[static_cast<std::size_t>(taken)];
                return hostile(r,
                               std::isfinite(p) ? "Server's position went back to %.17g after %.17g (%ld)."
                                                : "Server's position %.17g is not a finite UR8 (cursor %.17g, %ld).",
                               p);
            }
            if (rc == 0) {
                r.window = std::min(kLargestWindow, r.window * 2);
                continue;
            }
            if (stopped(r)) return 0;
            if (server_status) {
                step = Step::kEnd;
            } else {
                step = is_broken_link(rc) ? Step::kBroken : Step::kFatal;
            }
        }

        switch (step) {
            case Step::kDone:
                break;
            case Step::kStopped:
                return 0;
            case Step::kEnd:
                if (r.follow_ms > 0) {
                    r.at_end = true;
                    continue;
                }
                r.ended_with = rc;
                tmerrno = 0;
                return rc;
            case Step::kFatal:
                if (tmerrno != 0) drop_connection(r);
                return rc;
            case Step::kBroken:
                r.window = static_cast<int>(
                    std::max<long>(kSmallestWindow, std::min<long>(kLargestWindow, r.rows_on_link / 2)));
                r.rows_on_link = 0;
                last = failure_now(rc);
                drop_connection(r);
                if (r.retries >= 0 && r.attempts >= r.retries) {
                    const int tried = r.attempts;
                    r.attempts = 0;
                    r.back_off_ms = -1;
                    return gseerror(last.code, "%s (gave up after %d reconnection%s)", last.message.c_str(),
                                    tried, tried == 1 ? "" : "s");
                }
                // The first attempt after a link that delivered goes at
                // once (a reset link is usually back at once); the waits
                // grow from the second on.
                if (r.back_off_ms < 0) {
                    r.back_off_ms = g_first_back_off_ms.load();
                } else {
                    if (!pause_for(r, r.back_off_ms)) return 0;
                    r.back_off_ms = std::min(std::max(r.back_off_ms, 1) * 2, g_longest_back_off_ms.load());
                }
                ++r.attempts;
                ++r.counters.reconnections;
                break;
        }
    }
    return 0;
}

bool copy_text(std::string *to, const char *from)
{
    if (from == nullptr) return false;
    to->assign(from);
    return true;
}

}  // namespace

void tm_reader::set_back_off(int first_ms, int longest_ms)
{
    g_first_back_off_ms.store(first_ms);
    g_longest_back_off_ms.store(longest_ms);
}

TM_Reader *TM_Reader_Open_c(const TM_Reader_Options *options)
{
    if (options == nullptr) {
        gseerror(TM_ERR_NULL_POINTER, "Reader options pointer is NULL");
        return nullptr;
    }
    if (options->follow_ms < 0) {
        gseerror(TM_ERR_VALUE_OUT_OF_BOUNDS, "Follow interval must not be negative, not %d ms.", options->follow_ms);
        return nullptr;
    }
    TM_Reader *r = new (std::nothrow) TM_Reader;
    if (r == nullptr) {
        internal_error(TM_ERR_NO_MEMORY, TM_FILE, "TM_Reader_Open_c", __LINE__);
        return nullptr;
    }
    try {
        if (!copy_text(&r->mission, options->mission) || !copy_text(&r->spacecraft, options->spacecraft) ||
            !copy_text(&r->instrument, options->instrument) || !copy_text(&r->event, options->event)) {
            gseerror(TM_ERR_NULL_POINTER, "A domain word of the reader is NULL");
            delete r;
            return nullptr;
        }
        r->by_name = copy_text(&r->stream_name, options->stream);
        if (r->by_name && (r->stream_name.size() > tm_wire::kPayloadMax || strcasecmp(options->stream, "chooser") == 0)) {
            gseerror(TM_ERR_VALUE_OUT_OF_BOUNDS, "A reader needs a stream name of at most %zu bytes, not the chooser.",
                     tm_wire::kPayloadMax);
            delete r;
            return nullptr;
        }
        tm_server::Settings settings;
        if (tm_server::resolve(options->server, &settings) != 0) {
            delete r;
            return nullptr;
        }
        r->host = settings.host;
        r->server.host = r->host.c_str();
        r->server.port = static_cast<int>(settings.port);
        r->server.threaded = settings.threaded ? 1 : 0;
        r->server.timeout_ms = settings.limit_ms > 0 ? settings.limit_ms : kFallbackLimitMs;
    } catch (const std::bad_alloc &) {
        delete r;
        internal_error(TM_ERR_NO_MEMORY, TM_FILE, "TM_Reader_Open_c", __LINE__);
        return nullptr;
    }
    r->first = options->first;
    r->second = options->second;
    r->retries = options->retries;
    r->follow_ms = options->follow_ms;
    if (pipe2(r->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        delete r;
        gseerror(TM_ERR_SOCKET_NOT_CREATED, "Could not create the reader's wake-up pipe");
        return nullptr;
    }
    int rc = 0;
    Step step;
    try {
        step = place(*r, &rc);
    } catch (const std::bad_alloc &) {
        step = Step::kFatal;
        rc = internal_error(TM_ERR_NO_MEMORY, TM_FILE, "TM_Reader_Open_c", __LINE__);
    }
    if (step != Step::kDone) {
        const bool server_status = rc != 0 && tmerrno == 0;
        r->placed = false;  // closed without a word: the record is the open's
        TM_Reader_Close_c(r);
        if (server_status)
            gseerror(rc, "Server answered the reader's selection with status %d.", rc);
        return nullptr;
    }
    return r;
}

int TM_Reader_Read_c(TM_Reader *reader, TM_Column *columns, int ncolumns, int max_events, int *events)
{
    if (reader == nullptr) return gseerror(TM_ERR_NULL_POINTER, "Reader pointer is NULL");
    if (max_events < 0)
        return gseerror(TM_ERR_VALUE_OUT_OF_BOUNDS, "Number of events must not be negative, not %d.", max_events);
    // The column tests of the column reads: with no events asked, nothing is sent.
    if (const int rc = TM_Read_Columns_c(-1, columns, ncolumns, 0, 0, events); rc != 0) return rc;
    if (max_events == 0 || stopped(*reader)) return 0;
    if (reader->spent_with != 0)
        return gseerror(reader->spent_with, "The reader met a stream that does not match what it delivered.");
    if (reader->ended_with != 0) {
        tmerrno = 0;
        return reader->ended_with;
    }
    try {
        return read_rows(*reader, columns, ncolumns, max_events, events);
    } catch (const std::bad_alloc &) {
        return internal_error(TM_ERR_NO_MEMORY, TM_FILE, "TM_Reader_Read_c", __LINE__);
    }
}

int TM_Reader_Stop_c(TM_Reader *reader)
{
    if (reader == nullptr) return TM_ERR_NULL_POINTER;
    const int saved = errno;
    reader->stop.store(true);
    reader->in_stop.fetch_add(1);
    const int fd = reader->live_fd.load();
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
    reader->in_stop.fetch_sub(1);
    const char byte = 1;
    const ssize_t ignored = write(reader->wake[1], &byte, 1);
    (void)ignored;
    errno = saved;
    return 0;
}

int TM_Reader_Stats_c(const TM_Reader *reader, TM_Reader_Counters *counters)
{
    if (reader == nullptr) return gseerror(TM_ERR_NULL_POINTER, "Reader pointer is NULL");
    if (counters == nullptr) return gseerror(TM_ERR_NULL_POINTER, "Counters pointer is NULL");
    *counters = reader->counters;
    return 0;
}

int TM_Reader_Retry_For_c(TM_Reader *reader, int milliseconds)
{
    if (reader == nullptr) return gseerror(TM_ERR_NULL_POINTER, "Reader pointer is NULL");
    if (milliseconds < 0)
        return gseerror(TM_ERR_VALUE_OUT_OF_BOUNDS, "Retry time must not be negative: %d", milliseconds);
    return 0;
}

int TM_Reader_Explain_c(TM_Reader *reader, int status, char *name, int name_size,
                        char *description, int description_size)
{
    if (reader == nullptr) return gseerror(TM_ERR_NULL_POINTER, "Reader pointer is NULL");
    if (name == nullptr) return gseerror(TM_ERR_NULL_POINTER, "Name buffer is NULL");
    if (description == nullptr)
        return gseerror(TM_ERR_NULL_POINTER, "Description buffer is NULL");
    if (name_size < 1 || description_size < 1)
        return gseerror(TM_ERR_BAD_BUFFER_SIZE, "Size of buffer must be a positive integer.");
    return gseerror(TM_ERR_VALUE_OUT_OF_BOUNDS, "The reader holds no texts for status %d", status);
}

int TM_Reader_Close_c(TM_Reader *reader)
{
    if (reader == nullptr) return 0;
    if (reader->stream >= 0) {
        const int fd = reader->stream;
        reader->live_fd.store(-1);
        while (reader->in_stop.load() != 0) sched_yield();
        // A usable connection is closed with the close request; TM_Close
        // releases it after success or a broken link.  Whatever it leaves
        // open is closed here.
        bool closed = false;
        if (reader->placed && !reader->stop.load()) {
            const int rc = TM_Close_c(fd);
            closed = rc == 0 || rc == TM_ERR_SEND_FAILED || rc == TM_ERR_RECEIVE_FAILED ||
                     rc == TM_ERR_TIMED_OUT;
        }
        if (!closed) {
            tm_limits::forget_stream(fd);
            close(fd);
        }
    }
    for (int fd : reader->wake)
        if (fd >= 0) close(fd);
    delete reader;
    return 0;
}

TM_Reader *TM_Reader_Open(const TM_Reader_Options *options)
{
    return TM_Reader_Open_c(options);
}
int TM_Reader_Read(TM_Reader *reader, TM_Column *columns, int ncolumns, int max_events, int *events)
{
    return TM_Reader_Read_c(reader, columns, ncolumns, max_events, events);
}
int TM_Reader_Stop(TM_Reader *reader)
{
    return TM_Reader_Stop_c(reader);
}
int TM_Reader_Stats(const TM_Reader *reader, TM_Reader_Counters *counters)
{
    return TM_Reader_Stats_c(reader, counters);
}
int TM_Reader_Retry_For(TM_Reader *reader, int milliseconds)
{
    return TM_Reader_Retry_For_c(reader, milliseconds);
}
int TM_Reader_Explain(TM_Reader *reader, int status, char *name, int name_size, char *description,
                      int description_size)
{
    return TM_Reader_Explain_c(reader, status, name, name_size, description, description_size);
}
int TM_Reader_Close(TM_Reader *reader)
{
    return TM_Reader_Close_c(reader);
}
