// Readers: column reads that reconnect after a broken link, resume at the
// cursor without losing or repeating a row, and follow a growing stream.
// The decisions are tm_reader::next (plan.cpp); this file performs the
// actions it asks for through the operations.
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "errors/error_record.h"
#include "exchange/link.h"
#include "exchange/wire.h"
#include "operations/column_reads.h"
#include "operations/pass_over.h"
#include "operations/server_settings.h"
#include "reader/plan.h"
#include "reader/reader_internal.h"
#include "tmclient.h"

namespace {

using tm_reader::Act;
using tm_reader::Decision;
using tm_reader::Happened;
using tm_reader::Outcome;
using tm_reader::State;

constexpr int kFallbackLimitMs = 30000;  // where no reply limit is set anywhere
constexpr int kLargestWindow = 4096;
constexpr int kSmallestWindow = 16;
constexpr int kMostTriesToExplain = 3;  // per status: asking the server why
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

// A row status that is the client's own code, not the server's status.
bool is_client_code(int status)
{
    switch (status) {
        case TM_ERR_NULL_POINTER:
        case TM_ERR_VALUE_OUT_OF_BOUNDS:
        case TM_ERR_HOST_NOT_FOUND:
        case TM_ERR_NO_MEMORY:
        case TM_ERR_SOCKET_NOT_CREATED:
        case TM_ERR_CONNECTION_FAILED:
        case TM_ERR_SEND_FAILED:
        case TM_ERR_RECEIVE_FAILED:
        case TM_ERR_INCOMPLETE_VALUES:
        case TM_ERR_BUFFER_TOO_SMALL:
        case TM_ERR_NO_DATA:
        case TM_ERR_BAD_BUFFER_SIZE:
        case TM_ERR_TIMED_OUT:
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

// FNV-1a, 64 bits.
struct Digest {
    std::uint64_t h = 1469598103934665603ull;
    void add(const void *data, std::size_t n)
    {
        const auto *p = static_cast<const unsigned char *>(data);
        for (std::size_t i = 0; i < n; ++i) {
            h ^= p[i];
            h *= 1099511628211ull;
        }
    }
    template <typename T>
    void add(const T &value)
    {
        add(&value, sizeof value);
    }
};

// What the digests of rows are made of: the columns' names, types, widths.
std::uint64_t columns_signature(const TM_Column *columns, int ncolumns)
{
    Digest d;
    for (int c = 0; c < ncolumns; ++c) {
        d.add(columns[c].name, std::strlen(columns[c].name) + 1);
        d.add(columns[c].type);
        d.add(columns[c].width);
    }
    return d.h;
}

// The digest of row `row` of columns whose counts and statuses are set:
// per column its status, count and the values counted.  (A row's position
// is kept beside its digest where the reader knows it.)
std::uint64_t row_digest(const TM_Column *columns, int ncolumns, std::size_t row)
{
    Digest d;
    for (int c = 0; c < ncolumns; ++c) {
        const TM_Column &col = columns[c];
        const int status = col.statuses[row];
        const int count = col.counts[row];
        d.add(status);
        d.add(count);
        const std::size_t size = element_size(col.type);
        const std::size_t n = static_cast<std::size_t>(std::clamp(count, 0, col.width));
        d.add(
            static_cast<const unsigned char *>(col.values) + row * static_cast<std::size_t>(col.width) * size,
            n * size);
    }
    return d.h;
}

// Columns laid over the same arrays from row `row` on.
void shift_columns(const std::vector<TM_Column> &base, std::size_t row, std::vector<TM_Column> *out)
{
    out->assign(base.begin(), base.end());
    for (TM_Column &s : *out) {
        s.values = static_cast<unsigned char *>(s.values) +
                   row * static_cast<std::size_t>(s.width) * element_size(s.type);
        s.counts += row;
        s.statuses += row;
    }
}

void copy_row(const std::vector<TM_Column> &from, std::size_t from_row, const std::vector<TM_Column> &to,
              std::size_t to_row)
{
    for (std::size_t c = 0; c < from.size(); ++c) {
        const std::size_t bytes = static_cast<std::size_t>(from[c].width) * element_size(from[c].type);
        std::memcpy(static_cast<unsigned char *>(to[c].values) + to_row * bytes,
                    static_cast<const unsigned char *>(from[c].values) + from_row * bytes, bytes);
        to[c].counts[to_row] = from[c].counts[from_row];
        to[c].statuses[to_row] = from[c].statuses[from_row];
    }
}

// The self-pipe that wakes a waiting reader: Stop writes, the waits watch it.
class WakePipe {
public:
    WakePipe() = default;
    WakePipe(const WakePipe &) = delete;
    WakePipe &operator=(const WakePipe &) = delete;
    ~WakePipe()
    {
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }
    bool open() { return pipe2(fds_, O_CLOEXEC | O_NONBLOCK) == 0; }
    int read_end() const { return fds_[0]; }
    void wake() const
    {
        const char byte = 1;
        const ssize_t ignored = write(fds_[1], &byte, 1);
        (void)ignored;
    }

private:
    int fds_[2] = {-1, -1};
};

struct Texts {
    std::string name, description;
};

}  // namespace

struct TM_Reader {
    TM_Reader() = default;
    TM_Reader(const TM_Reader &) = delete;
    TM_Reader &operator=(const TM_Reader &) = delete;
    ~TM_Reader();

    // What to read, resolved at open.
    std::string host, mission, spacecraft, instrument, event, stream_name;
    TM_Server server{};
    bool by_name = false;
    double first = 0, second = 0;

    // The decisions, and the cursor they resume at.
    tm_reader::Plan plan;
    tm_reader::Cursor cursor;

    // The connection; -1 when there is none.
    int stream = -1;
    // The domain request's frame, sent by each reconnection.
    std::string domain_frame;
    // Finds a reconnection's flight passed over from the cursor's place
    // (-1: none; the pass-over sends them).
    long passed_in_flight = -1;
    // Events whose requests may be on the wire at once.  When a link
    // breaks, at most half the rows it carried: the requests in flight when
    // it breaks are lost work.  Each read that ends unbroken doubles it.
    int window = kLargestWindow;
    long rows_on_link = 0;

    // The message of the last failure of a link (repeated when the retries
    // are spent) and of a hostile stream (repeated by every later read).
    std::string last_failure, ended_message;

    // The server's texts for the statuses the reads saw.
    std::map<int, Texts> explained;
    std::map<int, int> tries_to_explain;

    TM_Reader_Counters counters{};

    // Stopping, from any thread or a signal handler.
    std::atomic<bool> stop{false};
    std::atomic<int> live_fd{-1};  // the socket Stop may shut down
    std::atomic<int> in_stop{0};   // Stops between reading live_fd and their shutdown
    WakePipe wake;
};

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "TM_Reader_Stop must be safe in a signal handler");

namespace {

bool stopped(const TM_Reader &r)
{
    return r.stop.load();
}

// The one place a reader's connection is released.  `polite`: the link is
// usable, so it is closed with the close request first.  Waits for a Stop
// that may be shutting it down.
void release_connection(TM_Reader &r, bool polite)
{
    if (r.stream < 0) return;
    const int fd = r.stream;
    r.live_fd.store(-1);
    while (r.in_stop.load() != 0) sched_yield();
    r.stream = -1;
    r.passed_in_flight = -1;
    // The next link keeps on the wire the requests of at most half the
    // rows this one carried.
    r.window =
        static_cast<int>(std::max<long>(kSmallestWindow, std::min<long>(kLargestWindow, r.rows_on_link / 2)));
    r.rows_on_link = 0;
    if (polite && !stopped(r)) {
        // TM_Close releases the descriptor after success or a broken link.
        const int rc = TM_Close_c(fd);
        if (rc == 0 || rc == TM_ERR_SEND_FAILED || rc == TM_ERR_RECEIVE_FAILED || rc == TM_ERR_TIMED_OUT)
            return;
    }
    tm_link::release(fd);
}

// The one place a reader waits: `ms` milliseconds, or less when stopped.
// False when stopped.
bool pause_for(TM_Reader &r, int ms)
{
    const std::int64_t end = now_ms() + ms;
    while (!stopped(r)) {
        const std::int64_t left = end - now_ms();
        if (left <= 0) return true;
        tm_link::wait_readable(r.wake.read_end(), static_cast<int>(std::min<std::int64_t>(left, 1000)));
    }
    return false;
}

// ---------------------------------------------------------------------------
// Asking the server why

// Reads one field of the server's error stack on the reader's connection.
bool stack_field(TM_Reader &r, const char *field, std::string *text)
{
    char buffer[1024];
    int length = 0;
    const int saved = tmerrno;
    tmerrno = 0;  // the query then goes to the server
    const int rc = TM_Error_Stack_c(r.stream, field, buffer, sizeof buffer, &length);
    if (rc != 0) return false;
    tmerrno = saved;
    text->assign(buffer, length > 0 ? static_cast<std::size_t>(length - 1) : 0);
    return true;
}

// Keeps the server's name and description of `status` when its error
// stack describes that status now.
bool explain_from_stack(TM_Reader &r, int status)
{
    if (r.explained.count(status) != 0) return true;
    if (r.stream < 0) return false;
    std::string code;
    if (!stack_field(r, "code", &code)) return false;
    char *end = nullptr;
    const long said = std::strtol(code.c_str(), &end, 10);
    if (end == code.c_str() || said != status) return false;
    Texts texts;
    if (!stack_field(r, "name", &texts.name) || !stack_field(r, "description", &texts.description))
        return false;
    r.explained[status] = texts;
    return true;
}

bool may_explain(TM_Reader &r, int status)
{
    if (status == 0 || is_client_code(status) || r.explained.count(status) != 0) return false;
    return r.tries_to_explain[status] < kMostTriesToExplain;
}

// Asks for `column`'s item of the current event, so that the server's
// error stack describes its refusal.
bool ask_item(TM_Reader &r, const TM_Column &column)
{
    std::vector<unsigned char> values(static_cast<std::size_t>(column.width) * element_size(column.type));
    int count = 0, status = 0;
    TM_Column one = column;
    one.values = values.data();
    one.counts = &count;
    one.statuses = &status;
    return TM_Get_Items_c(r.stream, &one, 1) == 0;
}

// The row statuses of rows [from, to) of `base` that the reader has no
// texts for: asked of the server now, on the reader's connection.
// `where` the stream is: at the last of those rows, at the end of the data
// (no current event; `end_status` is then what the server's record must
// describe again afterwards), or elsewhere (the server's record only).
enum class Where { kAtLastRow, kAtEnd, kElsewhere };

void explain_rows(TM_Reader &r, const std::vector<TM_Column> &base, std::size_t from, std::size_t to,
                  Where where, int end_status)
{
    if (r.stream < 0 || from >= to) return;
    std::vector<int> tried;  // once per call at most
    for (std::size_t c = 0; c < base.size(); ++c) {
        for (std::size_t row = from; row < to; ++row) {
            const int status = base[c].statuses[row];
            if (!may_explain(r, status) || std::find(tried.begin(), tried.end(), status) != tried.end())
                continue;
            tried.push_back(status);
            ++r.tries_to_explain[status];
            if (explain_from_stack(r, status)) continue;
            if (r.stream < 0 || where == Where::kElsewhere) return;
            if (where == Where::kAtLastRow) {
                // The current event is the last row read: ask its item again
                // when that row saw the status.
                if (base[c].statuses[to - 1] == status && ask_item(r, base[c])) explain_from_stack(r, status);
                continue;
            }
            // At the end: select again, go to the row that saw the status
            // (counted from the cursor's place when the row is after it,
            // else from the start: the rows delivered are the stream's
            // first events, in order), ask its item, and make the server's
            // record describe the end again (a position after every event,
            // then a find).  The rows of this read are not counted yet.
            const long index = r.counters.events + static_cast<long>(row - from);
            const long place = r.counters.events - static_cast<long>(r.cursor.since.size());
            const bool from_place = r.cursor.have && index >= place;
            int rc = r.by_name ? TM_Select_Stream_File_c(r.stream, r.stream_name.c_str())
                               : TM_Select_Stream_TimeRange_c(r.stream, r.first, r.second);
            if (rc == 0 && from_place) rc = TM_Set_Position_c(r.stream, r.cursor.place());
            long found = 0;
            if (rc == 0)
                rc = tm_operations::pass_over(r.stream, from_place ? index - place : index, kLargestWindow,
                                              &found);
            if (rc != 0 || TM_Find_Event_c(r.stream) != 0) return;
            if (ask_item(r, base[c])) explain_from_stack(r, status);
            if (TM_Set_Position_c(r.stream, DBL_MAX) != 0) return;
            const int again = TM_Find_Event_c(r.stream);
            if (again != end_status) return;
        }
    }
}

// ---------------------------------------------------------------------------
// The actions

// One read call: the caller's columns, with the reader's own counts and
// statuses where the caller keeps none (the digests of rows need them).
struct Call {
    std::vector<TM_Column> base;
    std::vector<int> own;
    std::uint64_t signature = 0;
    std::size_t max_events = 0;
    std::size_t filled = 0;
    std::vector<TM_Column> shifted;

    Call(TM_Column *columns, int ncolumns, int max)
        : base(columns, columns + ncolumns), max_events(static_cast<std::size_t>(max))
    {
        std::size_t needed = 0;
        for (const TM_Column &c : base) needed += (c.counts == nullptr) + (c.statuses == nullptr);
        own.resize(needed * max_events);
        int *next = own.data();
        for (TM_Column &c : base) {
            if (c.counts == nullptr) c.counts = std::exchange(next, next + max_events);
            if (c.statuses == nullptr) c.statuses = std::exchange(next, next + max_events);
        }
        signature = columns_signature(columns, ncolumns);
    }
    std::size_t room() const { return max_events - filled; }
};

// Rows of the columns' shape held by the reader (a pass-over's flight).
struct Block {
    std::vector<std::vector<unsigned char>> values;
    std::vector<int> counts, statuses;
    std::vector<double> positions;
    std::vector<TM_Column> columns;

    Block(const std::vector<TM_Column> &shape, std::size_t rows)
        : values(shape.size()),
          counts(rows * shape.size()),
          statuses(rows * shape.size()),
          positions(rows),
          columns(shape)
    {
        for (std::size_t c = 0; c < shape.size(); ++c) {
            values[c].resize(rows * static_cast<std::size_t>(shape[c].width) * element_size(shape[c].type));
            columns[c].values = values[c].data();
            columns[c].counts = counts.data() + c * rows;
            columns[c].statuses = statuses.data() + c * rows;
        }
    }
};

__attribute__((format(printf, 1, 2))) std::string text(const char *format, ...)
{
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

Happened outcome(Outcome o, int code = 0)
{
    Happened h;
    h.outcome = o;
    h.code = code;
    return h;
}

// A failure of a request: the outcome the plan decides on.  A server status
// is recorded as `refusal` (naming the status, which is explained first),
// so that it is never taken for the end of the data.
Happened failed(TM_Reader &r, int rc, const char *refusal)
{
    if (stopped(r)) return outcome(Outcome::kStop);
    if (tmerrno == 0 && rc != 0) {
        explain_from_stack(r, rc);
        const int code = gseerror(TM_ERR_CONNECTION_FAILED, refusal, rc);
        r.last_failure = tme.message != nullptr ? tme.message : "";
        return outcome(Outcome::kRefused, code);
    }
    if (is_broken_link(rc)) {
        r.last_failure = tme.message != nullptr ? tme.message : "";
        return outcome(Outcome::kBroken, rc);
    }
    return outcome(Outcome::kFatal, rc);
}

// A stream that breaks what the reader assumes of it: the read ends with
// the rows before, and every later read returns the same.
Happened hostile(TM_Reader &r, const std::string &message)
{
    const int code = gseerror(TM_ERR_VALUE_OUT_OF_BOUNDS, "%s", message.c_str());
    r.ended_message = tme.message != nullptr ? tme.message : "";
    return outcome(Outcome::kHostile, code);
}

Happened pass_over_failed(TM_Reader &r, int rc, std::size_t passed);

// A request frame of `command` with `length` payload bytes, appended.
void append_frame(std::string *frames, std::uint8_t command, const unsigned char *payload, std::size_t length)
{
    unsigned char frame[tm_wire::kFrameMax];
    const std::size_t size = tm_wire::encode_request(frame, command, payload, length);
    frames->append(reinterpret_cast<const char *>(frame), size);
}

// A new connection in one round trip after its set-up: the domain, the
// selection, the cursor's place and the finds that pass over the rows
// delivered from there (all but the last, which the pass-over compares)
// go out as one flight, and their replies are checked in order.
Happened connect(TM_Reader &r)
{
    tm_link::Endpoint where;
    where.host = r.host;
    where.port = r.server.port;
    where.threaded = r.server.threaded != 0;
    where.limit_ms = r.server.timeout_ms;
    int fd = -1;
    int rc = tm_link::open(where, &fd);
    if (rc == 0) {
        r.stream = fd;
        r.live_fd.store(fd);
    }
    if (stopped(r)) return outcome(Outcome::kStop);
    if (rc != 0) return failed(r, rc, "Server refused the reader's domain with status %d.");

    std::string frames = r.domain_frame;
    if (r.by_name) {
        append_frame(&frames, tm_wire::kSelectStream,
                     reinterpret_cast<const unsigned char *>(r.stream_name.data()), r.stream_name.size());
    } else {
        unsigned char range[16];
        tm_wire::put_be_double(range, r.first);
        tm_wire::put_be_double(range + 8, r.second);
        append_frame(&frames, tm_wire::kSelectTimeRange, range, sizeof range);
    }
    int requests = 2;
    if (r.cursor.have) {
        unsigned char place[8];
        tm_wire::put_be_double(place, r.cursor.place());
        append_frame(&frames, tm_wire::kSetPosition, place, sizeof place);
        ++requests;
    }
    const long finds =
        r.plan.have_cursor && r.cursor.since.size() > 1 ? static_cast<long>(r.cursor.since.size()) - 1 : 0;
    tm_operations::Landed landed;
    rc = tm_operations::fly(r.stream, frames, requests, finds, kLargestWindow, &landed);
    r.counters.duplicates += landed.found;
    if (stopped(r)) return outcome(Outcome::kStop);
    if (rc == 0) {
        r.passed_in_flight = finds;
        Happened h = outcome(Outcome::kDone);
        h.placed = true;
        return h;
    }
    if (landed.requests == 0) return failed(r, rc, "Server refused the reader's domain with status %d.");
    if (landed.requests < requests)
        return failed(r, rc, "Server refused the reader's selection with status %d.");
    return pass_over_failed(r, rc, static_cast<std::size_t>(landed.found));
}

// Selects the stream or range and sets the position to the cursor's place.
Happened select(TM_Reader &r)
{
    r.passed_in_flight = -1;
    int rc = r.by_name ? TM_Select_Stream_File_c(r.stream, r.stream_name.c_str())
                       : TM_Select_Stream_TimeRange_c(r.stream, r.first, r.second);
    if (rc == 0 && r.cursor.have) rc = TM_Set_Position_c(r.stream, r.cursor.place());
    if (rc == 0) return stopped(r) ? outcome(Outcome::kStop) : outcome(Outcome::kDone);
    return failed(r, rc, "Server refused the reader's selection with status %d.");
}

// The rows [from, to) of the call, counted from the cursor's place;
// `positions` (or null) holds the positions of the last rows of them.
void count_rows(TM_Reader &r, const Call &call, std::size_t from, std::size_t to,
                const double *positions = nullptr, std::size_t known = 0)
{
    const int n = static_cast<int>(call.base.size());
    for (std::size_t row = from; row < to; ++row) {
        const std::size_t back = to - row;  // 1 for the last row
        const double p = positions != nullptr && back <= known ? positions[known - back] : NAN;
        r.cursor.add(p, row_digest(call.base.data(), n, row), call.signature);
    }
}

// What placing a batch's last row came to.
enum class Placed {
    kPlaced,     // the row is the cursor's place; the stream is after it, as before
    kUnplaced,   // the stream is still after it; its rows are counted from the place
    kMisplaced,  // as kUnplaced, but the stream must be placed again
    kFailed,     // a request failed: *rc
};

// After the batch of rows [from, to) that ended with a found event whose
// position is `position`, above `before` (the row before it): sets that
// position and reads the event it finds.  The same values at the same
// position make the last row the cursor's place (the stream is after it
// again); anything else leaves the rows counted from the place before
// them.  Rows at one position (a tie) are never placed: setting their
// position finds the first of them, and rows alike in every column read
// could not tell which; nor is a row at or below a position delivered
// before it (setting it would find that event, or one before).
Placed place_last_row(TM_Reader &r, const Call &call, std::size_t from, std::size_t to,
                      const double *positions, std::size_t known, double before, int *rc)
{
    *rc = 0;
    const double position = positions[known - 1];
    if (!(before < position) || !r.cursor.above_known(position)) {
        count_rows(r, call, from, to, positions, known);
        return Placed::kUnplaced;
    }
    const int n = static_cast<int>(call.base.size());
    const std::uint64_t digest = row_digest(call.base.data(), n, to - 1);
    // Setting the position and finding the event there: one flight.
    std::string set_position;
    unsigned char place[8];
    tm_wire::put_be_double(place, position);
    append_frame(&set_position, tm_wire::kSetPosition, place, sizeof place);
    Block again(call.base, 1);
    int got = 0;
    *rc = tm_columns::read_flight(r.stream, set_position, 1, again.columns.data(), n, again.positions.data(), 0,
                                  1, 1, &got);
    if (got == 1 && again.positions[0] == position && row_digest(again.columns.data(), n, 0) == digest) {
        r.cursor.anchor(position, digest, call.signature);
        *rc = 0;
        return Placed::kPlaced;
    }
    count_rows(r, call, from, to, positions, known);
    if (*rc != 0 && tmerrno != 0) return Placed::kFailed;
    *rc = 0;
    return Placed::kMisplaced;
}

// Reads rows into the caller's columns: a batch of as many as fit, at most
// a window's worth (a link that keeps delivering widens it again).  The
// last two rows of a batch are read with their positions (the cursor's
// place comes from them): the batches of a link that breaks often are
// small, so that the place keeps up with the rows delivered.
Happened read(TM_Reader &r, Call &call)
{
    const int ask = static_cast<int>(std::min<std::size_t>(call.room(), static_cast<std::size_t>(r.window)));
    const int tail = std::min(ask, 2);
    const int n = static_cast<int>(call.base.size());
    const std::size_t from = call.filled;
    // One flight: the positions of the last rows only.
    int got = 0;
    double positions[2] = {NAN, NAN};
    shift_columns(call.base, from, &call.shifted);
    int rc = tm_columns::read_flight(r.stream, std::string(), 0, call.shifted.data(), n, positions, ask - tail, ask,
                                     r.window, &got);
    const int known = std::max(0, got - (ask - tail));
    const bool server_status = rc != 0 && tmerrno == 0;
    std::size_t to = from + static_cast<std::size_t>(got);
    // A position that is not a finite UR8 ends the read before its row.
    for (int k = 0; k < known; ++k) {
        if (std::isfinite(positions[k])) continue;
        const long before = got - (known - k);
        Happened h = hostile(r, text("Server's position %.17g is not a finite UR8 (after %ld rows).",
                                     positions[k], r.counters.events + before));
        count_rows(r, call, from, from + static_cast<std::size_t>(before));
        h.rows = before;
        call.filled = from + static_cast<std::size_t>(before);
        r.counters.events += before;
        return h;
    }
    if (stopped(r)) {
        // The rows read are the caller's; the stream is left as it is.
        count_rows(r, call, from, to, positions, static_cast<std::size_t>(known));
        call.filled = to;
        r.counters.events += got;
        return outcome(Outcome::kStop);
    }
    const bool at_end = server_status && rc == tm_reader::kEndOfData;
    if (at_end) explain_from_stack(r, rc);
    if (rc == 0 || at_end)
        explain_rows(r, call.base, from, to, at_end ? Where::kAtEnd : Where::kAtLastRow, rc);
    Happened h;
    h.rows = got;
    if (rc == 0) {
        // The position of the row before the last: the tail's, or the
        // cursor's last row's when the batch was one row.
        const double before = known == 2                            ? positions[0]
                              : got == 1 && !r.cursor.since.empty() ? r.cursor.since.back().position
                                                                    : NAN;
        int place_rc = 0;
        switch (place_last_row(r, call, from, to, positions, static_cast<std::size_t>(known), before,
                               &place_rc)) {
            case Placed::kPlaced:
            case Placed::kUnplaced:
                break;
            case Placed::kMisplaced:
                h.misplaced = true;
                break;
            case Placed::kFailed:
                h = failed(r, place_rc, "Server answered the reader's find-event request with status %d.");
                h.rows = got;
                break;
        }
        if (h.outcome == Outcome::kCall) {
            r.window = std::min(kLargestWindow, r.window * 2);
            h.outcome = Outcome::kRows;
        }
    } else {
        count_rows(r, call, from, to, positions, static_cast<std::size_t>(known));
        if (at_end) {
            h.outcome = Outcome::kEnd;
            h.code = rc;
        } else {
            h = failed(r, rc, "Server answered the reader's find-event request with status %d.");
            h.rows = got;
        }
    }
    call.filled = to;
    r.counters.events += got;
    r.rows_on_link += got;
    h.full = call.room() == 0;
    return h;
}

// The end of a pass-over's flight that did not pass over everything: a
// shrunk stream, a failure status or a broken link.
Happened pass_over_failed(TM_Reader &r, int rc, std::size_t passed)
{
    Happened h;
    if (tmerrno == 0 && rc == tm_reader::kEndOfData && !stopped(r))
        h = hostile(r, text("Server's stream shrank: it ends before the %ld rows delivered from %.17g.",
                            static_cast<long>(r.cursor.since.size()), r.cursor.place()));
    else
        h = failed(r, rc, "Server answered the reader's find-event request with status %d.");
    h.passed = static_cast<long>(passed);
    return h;
}

enum class Cheap { kPassed, kFailed, kCompare };

// The usual resume, at the cost of finds only: every delivered row but the
// last is passed over by count, and the last is compared whole, its values
// and, where the reader knows it, its position (a new event among them,
// or other contents, shifts or changes it).  kCompare: the rows must be
// compared one by one.
Cheap pass_over_cheaply(TM_Reader &r, Call &call, Happened *h)
{
    const tm_reader::Cursor &cursor = r.cursor;
    const std::size_t total = cursor.since.size();
    std::size_t passed = 0;
    int rc = 0;
    if (total > 1 && r.passed_in_flight == static_cast<long>(total - 1)) {
        passed = total - 1;  // passed over by the connection's flight
    } else if (total > 1) {
        long found = 0;
        rc = tm_operations::pass_over(r.stream, static_cast<long>(total - 1), kLargestWindow, &found);
        passed = static_cast<std::size_t>(found);
        r.counters.duplicates += found;
    }
    r.passed_in_flight = -1;
    if (rc == 0 && total > 0) {
        Block last(call.base, 1);
        const int n = static_cast<int>(last.columns.size());
        int got = 0;
        rc = tm_columns::read_with_positions(r.stream, last.columns.data(), n, last.positions.data(), 1, 1,
                                             &got);
        if (got == 1) {
            tm_reader::PassOver pass;
            pass.next = total - 1;
            if (tm_reader::match(cursor, pass, last.positions[0], row_digest(last.columns.data(), n, 0),
                                 call.signature) != tm_reader::Seen::kPassed)
                return Cheap::kCompare;
            ++passed;
            ++r.counters.duplicates;
        }
    }
    if (rc != 0) {
        *h = pass_over_failed(r, rc, passed);
        return Cheap::kFailed;
    }
    if (stopped(r)) {
        *h = outcome(Outcome::kStop);
        return Cheap::kFailed;
    }
    *h = outcome(Outcome::kDone);
    h->passed = static_cast<long>(passed);
    h->full = call.room() == 0;
    return Cheap::kPassed;
}

// After a placement at the cursor's place: passes over the rows delivered
// from there.  Where the cheap pass finds them changed, they are placed
// again and compared one by one by their digests: new events among them
// are delivered (as many as fit) once every delivered row is matched.
Happened pass_over(TM_Reader &r, Call &call)
{
    {
        Happened h;
        if (pass_over_cheaply(r, call, &h) != Cheap::kCompare) return h;
        h = select(r);
        if (h.outcome != Outcome::kDone) return h;
    }
    const tm_reader::Cursor &cursor = r.cursor;
    const std::size_t total = cursor.since.size();
    tm_reader::PassOver pass;
    struct Found {
        std::size_t block, row;
        tm_reader::Seen seen;
        std::uint64_t digest;
    };
    std::vector<std::unique_ptr<Block>> blocks;
    std::vector<Found> found;
    while (pass.next < total) {
        const std::size_t want = total - pass.next;
        blocks.push_back(std::make_unique<Block>(call.base, want));
        Block &b = *blocks.back();
        int got = 0;
        const int rc =
            tm_columns::read_with_positions(r.stream, b.columns.data(), static_cast<int>(b.columns.size()),
                                            b.positions.data(), static_cast<int>(want), r.window, &got);
        const std::size_t before = pass.next;
        for (int i = 0; i < got; ++i) {
            const std::size_t row = static_cast<std::size_t>(i);
            const double p = b.positions[row];
            const std::uint64_t digest =
                row_digest(b.columns.data(), static_cast<int>(b.columns.size()), row);
            const std::size_t expected = pass.next;
            const tm_reader::Seen seen = tm_reader::match(cursor, pass, p, digest, call.signature);
            if (seen == tm_reader::Seen::kChanged) {
                Happened h =
                    hostile(r, text("Server's stream changed: an event at %.17g where delivered event %ld "
                                    "from the cursor's place should be.",
                                    p, static_cast<long>(expected)));
                h.passed = static_cast<long>(pass.next);
                return h;
            }
            found.push_back({blocks.size() - 1, row, seen, digest});
        }
        r.counters.duplicates += static_cast<long>(pass.next - before);
        if (rc != 0) return pass_over_failed(r, rc, pass.next);
        if (stopped(r)) return outcome(Outcome::kStop);
    }

    // Every delivered row is matched: the new events among them go to the
    // caller, in stream order, and take their places in the cursor.
    std::vector<tm_reader::Delivered> since;
    since.reserve(found.size());
    std::size_t k = 0;
    const std::size_t from = call.filled;
    bool more = false;
    for (const Found &f : found) {
        if (f.seen == tm_reader::Seen::kPassed) {
            since.push_back(cursor.since[k++]);
        } else if (call.room() > 0) {
            copy_row(blocks[f.block]->columns, f.row, call.base, call.filled++);
            since.push_back({blocks[f.block]->positions[f.row], f.digest, call.signature});
        } else {
            more = true;
        }
    }
    r.cursor.since = std::move(since);
    const long delivered = static_cast<long>(call.filled - from);
    r.counters.events += delivered;
    r.rows_on_link += delivered;
    explain_rows(r, call.base, from, call.filled, Where::kElsewhere, 0);
    Happened h = outcome(Outcome::kDone);
    h.rows = delivered;
    h.full = call.room() == 0;
    h.more = more;
    h.passed = static_cast<long>(pass.next);
    return h;
}

Happened perform(TM_Reader &r, Call &call, const Decision &d)
{
    if (stopped(r)) return outcome(Outcome::kStop);
    switch (d.act) {
        case Act::kConnect:
            ++r.counters.reconnections;
            return connect(r);
        case Act::kSelect:
            return select(r);
        case Act::kPassOver:
            return pass_over(r, call);
        case Act::kRead:
            return read(r, call);
        case Act::kWait:
            if (r.plan.state == State::kWaitingAtEnd) ++r.counters.waits;
            return pause_for(r, d.wait_ms) ? outcome(Outcome::kDone) : outcome(Outcome::kStop);
        case Act::kReturn:
            break;
    }
    return outcome(Outcome::kFatal, 0);
}

// Runs the plan from a call's start to its result.
int run(TM_Reader &r, Call &call, int *events)
{
    r.plan.first_back_off_ms = g_first_back_off_ms.load();
    r.plan.longest_back_off_ms = g_longest_back_off_ms.load();
    Happened h;  // the call
    for (;;) {
        const Decision d = tm_reader::next(r.plan, h);
        if (d.release) release_connection(r, false);
        if (d.act == Act::kReturn) {
            *events = static_cast<int>(call.filled);
            if (d.gave_up)
                return gseerror(d.code, "%s (gave up after %d reconnection%s)", r.last_failure.c_str(),
                                d.tried, d.tried == 1 ? "" : "s");
            if (r.plan.state == State::kEnded) {
                if (d.code == tm_reader::kEndOfData) {
                    tmerrno = 0;  // the server's status: its error stack tells the story
                    return d.code;
                }
                return gseerror(d.code, "%s", r.ended_message.c_str());
            }
            return d.code;
        }
        h = perform(r, call, d);
        h.now_ms = now_ms();
    }
}

bool copy_text(std::string *to, const char *from)
{
    if (from == nullptr) return false;
    to->assign(from);
    return true;
}

void copy_cut(char *to, int size, const std::string &from)
{
    const std::size_t n = std::min(from.size(), static_cast<std::size_t>(size) - 1);
    std::memcpy(to, from.data(), n);
    to[n] = '\0';
}

}  // namespace

TM_Reader::~TM_Reader()
{
    release_connection(*this, false);
}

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
        gseerror(TM_ERR_VALUE_OUT_OF_BOUNDS, "Follow interval must not be negative, not %d ms.",
                 options->follow_ms);
        return nullptr;
    }
    try {
        auto r = std::make_unique<TM_Reader>();
        if (!copy_text(&r->mission, options->mission) || !copy_text(&r->spacecraft, options->spacecraft) ||
            !copy_text(&r->instrument, options->instrument) || !copy_text(&r->event, options->event)) {
            gseerror(TM_ERR_NULL_POINTER, "A domain word of the reader is NULL");
            return nullptr;
        }
        r->by_name = copy_text(&r->stream_name, options->stream);
        if (r->by_name &&
            (r->stream_name.size() > tm_wire::kPayloadMax || strcasecmp(options->stream, "chooser") == 0)) {
            gseerror(TM_ERR_VALUE_OUT_OF_BOUNDS,
                     "A reader needs a stream name of at most %zu bytes, not the chooser.",
                     tm_wire::kPayloadMax);
            return nullptr;
        }
        tm_server::Settings settings;
        if (tm_server::resolve(options->server, &settings) != 0) return nullptr;
        if (tm_server::domain_frame(r->mission.c_str(), r->spacecraft.c_str(), r->instrument.c_str(),
                                    r->event.c_str(), &r->domain_frame) != 0)
            return nullptr;
        r->host = settings.host;
        r->server.host = r->host.c_str();
        r->server.port = static_cast<int>(settings.port);
        r->server.threaded = settings.threaded ? 1 : 0;
        r->server.timeout_ms = settings.limit_ms > 0 ? settings.limit_ms : kFallbackLimitMs;
        r->first = options->first;
        r->second = options->second;
        r->plan.retries = options->retries;
        r->plan.follow_ms = options->follow_ms;
        if (!r->wake.open()) {
            gseerror(TM_ERR_SOCKET_NOT_CREATED, "Could not create the reader's wake-up pipe");
            return nullptr;
        }
        // The first connection and selection: no retries, and a server
        // status is recorded as the code.
        int rc = TM_Select_Domain_At_c(&r->stream, &r->server, r->mission.c_str(), r->spacecraft.c_str(),
                                       r->instrument.c_str(), r->event.c_str());
        if (rc == 0) {
            r->live_fd.store(r->stream);
            rc = r->by_name ? TM_Select_Stream_File_c(r->stream, r->stream_name.c_str())
                            : TM_Select_Stream_TimeRange_c(r->stream, r->first, r->second);
        }
        if (rc != 0) {
            const bool server_status = tmerrno == 0;
            const bool explained = server_status && explain_from_stack(*r, rc);
            release_connection(*r, false);
            if (server_status) {
                gseerror(rc, "Server answered the reader's selection with status %d.", rc);
                // The server's own name and description, asked before the
                // connection went: the catalogue knows client codes only.
                if (explained)
                    name_recorded_status(r->explained[rc].name.c_str(), r->explained[rc].description.c_str());
            }
            return nullptr;
        }
        r->plan.state = State::kReading;
        return r.release();
    } catch (const std::bad_alloc &) {
        internal_error(TM_ERR_NO_MEMORY, TM_FILE, "TM_Reader_Open_c", __LINE__);
        return nullptr;
    }
}

int TM_Reader_Read_c(TM_Reader *reader, TM_Column *columns, int ncolumns, int max_events, int *events)
{
    if (reader == nullptr) return gseerror(TM_ERR_NULL_POINTER, "Reader pointer is NULL");
    if (max_events < 0)
        return gseerror(TM_ERR_VALUE_OUT_OF_BOUNDS, "Number of events must not be negative, not %d.",
                        max_events);
    // The column tests of the column reads: with no events asked, nothing is sent.
    if (const int rc = TM_Read_Columns_c(-1, columns, ncolumns, 0, 0, events); rc != 0) return rc;
    if (max_events == 0 || stopped(*reader)) return 0;
    try {
        Call call(columns, ncolumns, max_events);
        return run(*reader, call, events);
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
    if (fd >= 0) tm_link::interrupt(fd);
    reader->in_stop.fetch_sub(1);
    reader->wake.wake();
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
    reader->plan.retry_for_ms = milliseconds;
    return 0;
}

int TM_Reader_Explain_c(TM_Reader *reader, int status, char *name, int name_size, char *description,
                        int description_size)
{
    if (reader == nullptr) return gseerror(TM_ERR_NULL_POINTER, "Reader pointer is NULL");
    if (name == nullptr) return gseerror(TM_ERR_NULL_POINTER, "Name buffer is NULL");
    if (description == nullptr) return gseerror(TM_ERR_NULL_POINTER, "Description buffer is NULL");
    if (name_size < 1 || description_size < 1)
        return gseerror(TM_ERR_BAD_BUFFER_SIZE, "Size of buffer must be a positive integer.");
    const auto found = reader->explained.find(status);
    if (found == reader->explained.end())
        return gseerror(TM_ERR_VALUE_OUT_OF_BOUNDS, "The reader holds no texts for status %d", status);
    copy_cut(name, name_size, found->second.name);
    copy_cut(description, description_size, found->second.description);
    return 0;
}

int TM_Reader_Close_c(TM_Reader *reader)
{
    if (reader == nullptr) return 0;
    // A connection left at a frame boundary is closed with the close request.
    const State s = reader->plan.state;
    release_connection(*reader, s == State::kReading || s == State::kWaitingAtEnd || s == State::kEnded);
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
