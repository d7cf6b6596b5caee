// Columns of items: the items of many events read with their requests on
// the wire at once, one row per event.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "errors/error_record.h"
#include "exchange/exchange.h"
#include "exchange/pipeline.h"
#include "operations/column_reads.h"
#include "tmclient.h"

namespace {

// Events whose requests may be on the wire at once when the caller leaves
// it to the library, at first: a call of many events over a slow link
// starts near what the link carries (a 20 ms link carries some 130 000
// events a round trip; a first window of 4 096 took six round trips to
// grow there, 32 768 three: bench/results/columns_profile.md).  Only the
// socket buffers hold requests beyond kQueueAhead, so a link that carries
// less is not flooded.  From there the window grows to what the link
// carries (tm_columns::WindowGrowth).
constexpr int kDefaultWindow = 32768;
// The largest window the library's own grows to.
constexpr int kLargestGrownWindow = 131072;

// Request bytes queued ahead of the socket; the rest of a window is queued
// as these go out.
constexpr std::size_t kQueueAhead = 64 * 1024;

// What a column's requests and replies look like.
struct ColumnPlan {
    std::uint8_t command;
    std::uint32_t element;   // bytes of one value on the wire and in the row
    std::uint32_t capacity;  // body bytes one row takes
    std::size_t row_bytes;   // distance from one row to the next
};

bool plan_column(const TM_Column &column, ColumnPlan *plan)
{
    switch (column.type) {
        case TM_ITEM_I4:
            *plan = {tm_wire::kGetItemI4, 4, 0, 0};
            break;
        case TM_ITEM_R4:
            *plan = {tm_wire::kGetItemR4, 4, 0, 0};
            break;
        case TM_ITEM_R8:
            *plan = {tm_wire::kGetItemR8, 8, 0, 0};
            break;
        case TM_ITEM_CHAR:
            *plan = {tm_wire::kGetItemChar, 1, 0, 0};
            break;
        default:
            return false;
    }
    const std::uint64_t bytes = static_cast<std::uint64_t>(column.width) * plan->element;
    plan->row_bytes = static_cast<std::size_t>(bytes);
    if (column.type == TM_ITEM_CHAR) {
        plan->capacity = static_cast<std::uint32_t>(column.width - 1);  // one byte for the terminator
    } else {
        // The largest whole number of values a reply can announce.
        const std::uint64_t largest = UINT32_MAX / plan->element * plan->element;
        plan->capacity = static_cast<std::uint32_t>(std::min(bytes, largest));
    }
    return true;
}

// The argument tests of both calls, column by column in field order.
int check_columns(const TM_Column *columns, int ncolumns)
{
    if (columns == nullptr) return gseerror(TM_ERR_NULL_POINTER, "Column array is NULL");
    if (ncolumns < 1)
        return gseerror(TM_ERR_VALUE_OUT_OF_BOUNDS, "Number of columns must be at least 1, not %d.",
                        ncolumns);
    for (int c = 0; c < ncolumns; ++c) {
        const TM_Column &column = columns[c];
        ColumnPlan plan{};
        if (column.name == nullptr)
            return gseerror(TM_ERR_NULL_POINTER, "Column %d: itemname string is NULL", c);
        if (std::strlen(column.name) > tm_wire::kPayloadMax)
            return gseerror(TM_ERR_VALUE_OUT_OF_BOUNDS,
                            "Variable length exceeds maximum number of characters.");
        if (column.width < 1)
            return gseerror(TM_ERR_BAD_BUFFER_SIZE, "Size of buffer must be a positive integer.");
        if (!plan_column(column, &plan))
            return gseerror(TM_ERR_VALUE_OUT_OF_BOUNDS, "Column %d: unknown item type %d", c, column.type);
        if (column.values == nullptr)
            return gseerror(TM_ERR_NULL_POINTER, "Column %d: Data buffer is NULL", c);
    }
    return 0;
}

// The replies of `events` events, each a find-event request (when stepping
// through the stream) followed by one request per column, read into one
// row per event.  With `positions`, each find-event request of the rows
// from `positions_from` on is followed by a get-position request whose UR8
// goes to positions[row - positions_from] (NaN when that reply fails or is
// not one UR8).  A preamble (request frames whose replies carry no body)
// goes out ahead of the events, in the same flight; a preamble reply that
// fails ends the read before its first row, the events' replies being
// read and dropped.
class ColumnReads final : public tm_pipeline::Conversation {
public:
    // `growth`: the window grows as it says (null: the window stays).
    ColumnReads(TM_Column *columns, int ncolumns, bool find_events, int max_events, int window,
                double *positions = nullptr, tm_columns::WindowGrowth *growth = nullptr, int positions_from = 0,
                const std::string *preamble = nullptr, int preamble_requests = 0)
        : columns_(columns),
          plans_(static_cast<std::size_t>(ncolumns)),
          positions_(positions),
          positions_from_(positions != nullptr && find_events ? std::max(positions_from, 0) : 0),
          find_events_(find_events),
          per_event_(static_cast<std::uint32_t>(ncolumns) + (find_events ? 1u : 0u) +
                     (positions != nullptr ? 1u : 0u)),
          max_events_(max_events),
          window_(window),
          growth_(growth),
          preamble_(preamble),
          preamble_due_(preamble != nullptr ? std::max(preamble_requests, 0) : 0)
    {
        unsigned char frame[tm_wire::kFrameMax];
        if (find_events_) {
            append_frame(frame, tm_wire::kFindEvent, nullptr, 0);
            slots_.push_back(kFindSlot);
        }
        if (positions_ != nullptr) {
            // Rows before positions_from: the same requests but this one.
            if (positions_from_ > 0) {
                plain_frames_ = event_frames_;
                if (find_events_) skipped_slot_ = static_cast<std::uint32_t>(slots_.size());
            }
            append_frame(frame, tm_wire::kGetPosition, nullptr, 0);
            slots_.push_back(kPositionSlot);
        }
        const std::size_t position_frame_end = event_frames_.size();
        for (int c = 0; c < ncolumns; ++c) {
            slots_.push_back(c);
            plan_column(columns[c], &plans_[static_cast<std::size_t>(c)]);
            const std::size_t length = std::strlen(columns[c].name);
            append_frame(frame, plans_[static_cast<std::size_t>(c)].command,
                         reinterpret_cast<const unsigned char *>(columns[c].name), length);
        }
        if (skipped_slot_ != kNoSkippedSlot)
            plain_frames_.insert(plain_frames_.end(), event_frames_.begin() + static_cast<long>(position_frame_end),
                                 event_frames_.end());
        for (const int slot : slots_) {
            ReplyPlan plan{
                slot == kFindSlot ? ReplyKind::kFind : ReplyKind::kPosition, 0, nullptr, 0, nullptr, nullptr};
            if (slot == kPositionSlot) plan.capacity = sizeof position_;
            if (slot >= 0) {
                const TM_Column &column = columns[slot];
                const ColumnPlan &column_plan = plans_[static_cast<std::size_t>(slot)];
                plan.kind = column.type == TM_ITEM_CHAR ? ReplyKind::kText
                            : column_plan.element == 8  ? ReplyKind::kValues8
                                                        : ReplyKind::kValues4;
                plan.capacity = column_plan.capacity;
                plan.values = static_cast<unsigned char *>(column.values);
                plan.row_bytes = column_plan.row_bytes;
                plan.counts = column.counts;
                plan.statuses = column.statuses;
            }
            reply_plans_.push_back(plan);
        }
    }

    void refill(tm_pipeline::RequestQueue &queue) override
    {
        if (preamble_due_ > 0 && !preamble_queued_) {
            queue.append(reinterpret_cast<const unsigned char *>(preamble_->data()), preamble_->size());
            preamble_queued_ = true;
        }
        if (ended_) return;
        tm_columns::WindowGrowth::Clock::time_point now{};
        if (growth_ != nullptr) {
            now = tm_columns::WindowGrowth::Clock::now();
            window_ = growth_->adapt(window_, event_, now);
        }
        const std::size_t ahead = queue.size();
        if (ahead >= kQueueAhead) return;
        // Whole events, up to the window and to the bytes queued ahead.
        const std::size_t fit = (kQueueAhead - ahead + event_frames_.size() - 1) / event_frames_.size();
        const int room = window_ - (queued_ - rows_);
        const int more =
            std::min({max_events_ - queued_, room, static_cast<int>(std::min<std::size_t>(fit, INT_MAX))});
        if (more > 0) {
            // The rows before positions_from without their position request.
            const int plain =
                skipped_slot_ == kNoSkippedSlot ? 0 : std::clamp(positions_from_ - queued_, 0, more);
            if (plain > 0)
                queue.append_copies(plain_frames_.data(), plain_frames_.size(), static_cast<std::size_t>(plain));
            if (more > plain)
                queue.append_copies(event_frames_.data(), event_frames_.size(),
                                    static_cast<std::size_t>(more - plain));
            queued_ += more;
        }
        if (growth_ != nullptr) growth_->queued(more > 0 ? queued_ - 1 : -1, room <= more, now);
    }

    std::uint64_t replies_due() const override
    {
        std::uint64_t due = static_cast<std::uint64_t>(queued_ - event_) * per_event_ - slot_ + preamble_due_;
        if (skipped_slot_ != kNoSkippedSlot && event_ < positions_from_) {
            // Each row before positions_from has one reply less; the
            // current row's is not due when its slot is past it.
            due -= static_cast<std::uint64_t>(std::min(queued_, positions_from_) - event_);
            if (slot_ > skipped_slot_) ++due;
        }
        return due;
    }
    bool finished() const override { return (ended_ || queued_ == max_events_) && !reply_due(); }

    void place_next(tm_pipeline::ReplyReader &reader) override
    {
        if (preamble_due_ > 0) {
            reader.expect(nullptr, 0);
            return;
        }
        std::uint32_t capacity = 0;
        unsigned char *place = destination(&capacity);
        reader.expect(place, capacity);
    }

    void take(const tm_pipeline::ReplyReader::Reply &reply) override
    {
        if (preamble_due_ > 0) {
            --preamble_due_;
            if (preamble_failed_) return;
            if (reply.status != 0 || reply.length != 0) {
                // The events' replies still due are read and dropped.
                preamble_failed_ = true;
                ended_ = true;
                end_status_ = reply.status;
                refused_body_ = reply.status == 0;
            }
            return;
        }
        settle(reply, nullptr);
    }

    // The same replies taken whole from the received bytes: each reply's
    // body is copied (and its values turned into host order) once, from
    // the bytes to its row.  The usual replies (a find-event reply without
    // a body, a column's whole values that fit its row, before the end)
    // are taken here by the table of the event's replies; any other goes
    // through settle, as from the reader.
    std::uint64_t take_whole(const unsigned char *data, std::size_t size, std::uint64_t due,
                             std::size_t *used) override
    {
        if (preamble_due_ > 0) {  // the preamble's replies go through take
            *used = 0;
            return 0;
        }
        std::size_t at = 0;
        std::uint64_t taken = 0;
        // Kept in locals while the rows are written (a row's bytes may
        // alias anything, so members would be read again after each).
        const ReplyPlan *const plans = reply_plans_.data();
        std::uint32_t slot = slot_;
        std::size_t event = static_cast<std::size_t>(event_);
        const std::uint32_t per_event = per_event_;
        const std::uint32_t skipped_slot = skipped_slot_;
        const std::size_t positions_from = static_cast<std::size_t>(positions_from_);
        const bool ended = ended_;
        while (taken < due && size - at >= tm_wire::kReplyHeader) {
            const tm_wire::ReplyHeader header = tm_wire::decode_reply_header(data + at);
            std::size_t frame = tm_wire::kReplyHeader;
            if (header.status == 0) {
                // A length below 4 breaks the reader: left to it.
                if (header.length < 4u) break;
                const std::uint32_t length = header.length - 4u;
                if (size - at - frame < length) break;
                const unsigned char *body = data + at + frame;
                frame += length;
                const ReplyPlan &plan = plans[slot];
                bool plain = !ended && length <= plan.capacity;
                if (plain) {
                    int count = 0;
                    switch (plan.kind) {
                        case ReplyKind::kFind:
                            plain = length == 0;
                            break;
                        case ReplyKind::kText: {
                            unsigned char *row = plan.values + event * plan.row_bytes;
                            std::memcpy(row, body, length);
                            row[length] = '\0';
                            count = static_cast<int>(length + 1);
                            break;
                        }
                        case ReplyKind::kValues4:
                        case ReplyKind::kValues8: {
                            const std::uint32_t element = plan.kind == ReplyKind::kValues4 ? 4 : 8;
                            plain = length % element == 0;
                            if (plain) {
                                values_to_host(plan.values + event * plan.row_bytes, body, length / element,
                                               element);
                                count = static_cast<int>(length / element);
                            }
                            break;
                        }
                        case ReplyKind::kPosition:
                            // One UR8; any other body goes through settle.
                            plain = length == sizeof position_;
                            if (plain) positions_[event - positions_from] = tm_wire::get_be_double(body);
                            break;
                    }
                    if (plain && plan.kind != ReplyKind::kFind && plan.kind != ReplyKind::kPosition) {
                        if (plan.counts != nullptr) plan.counts[event] = count;
                        if (plan.statuses != nullptr) plan.statuses[event] = 0;
                    }
                }
                if (plain) {
                    if (++slot == skipped_slot && event < positions_from) ++slot;
                    if (slot == per_event) {
                        slot = 0;
                        ++event;
                    }
                } else {
                    slot_ = slot;
                    event_ = static_cast<int>(event);
                    if (!ended) rows_ = event_;
                    settle(tm_pipeline::ReplyReader::Reply{0, length, true}, body);
                    at += frame;
                    ++taken;
                    *used = at;
                    return taken;
                }
            } else {
                slot_ = slot;
                event_ = static_cast<int>(event);
                if (!ended) rows_ = event_;
                settle(tm_pipeline::ReplyReader::Reply{header.status, 0u, true}, nullptr);
                at += frame;
                ++taken;
                *used = at;
                return taken;
            }
            at += frame;
            ++taken;
        }
        slot_ = slot;
        event_ = static_cast<int>(event);
        if (!ended) rows_ = event_;
        *used = at;
        return taken;
    }

    int rows() const { return rows_; }
    bool preamble_failed() const { return preamble_failed_; }
    bool ended() const { return ended_; }
    std::int32_t end_status() const { return end_status_; }
    bool stack_replaced() const { return stack_replaced_; }
    bool refused_body() const { return refused_body_; }

private:
    void append_frame(unsigned char *frame, std::uint8_t command, const unsigned char *payload,
                      std::size_t length)
    {
        const std::size_t size = tm_wire::encode_request(frame, command, payload, length);
        event_frames_.insert(event_frames_.end(), frame, frame + size);
    }

    // The table of an event's replies for the batch path, built once per
    // call: what each reply is and where its body goes.
    enum class ReplyKind : std::uint8_t { kFind, kPosition, kText, kValues4, kValues8 };
    struct ReplyPlan {
        ReplyKind kind;
        std::uint32_t capacity;  // body bytes that fit (0: none)
        unsigned char *values;   // the column's row 0
        std::size_t row_bytes;
        int *counts;
        int *statuses;
    };

    // What each of an event's replies is: a column's index, or one of these.
    static constexpr int kFindSlot = -1;
    static constexpr int kPositionSlot = -2;

    bool is_find_slot() const { return slots_[slot_] == kFindSlot; }
    unsigned char *row_of(std::size_t c) const
    {
        return static_cast<unsigned char *>(columns_[c].values) +
               static_cast<std::size_t>(event_) * plans_[c].row_bytes;
    }

    // Where the body of the next reply goes, and its room.
    unsigned char *destination(std::uint32_t *capacity)
    {
        const int slot = slots_[slot_];
        if (ended_) {
            *capacity = 0;
            return nullptr;
        }
        if (slot >= 0) {
            const std::size_t c = static_cast<std::size_t>(slot);
            *capacity = plans_[c].capacity;
            return row_of(c);
        }
        if (slot == kPositionSlot) {
            *capacity = sizeof position_;
            return position_;
        }
        *capacity = 0;
        return nullptr;
    }

    // Takes one reply: its body is at its place already (null `body`, the
    // reader put it there), or at `body` in the received bytes (whose
    // reply.fits is not yet known), from where it is first put in its
    // place as the reader would.
    void settle(tm_pipeline::ReplyReader::Reply reply, const unsigned char *body)
    {
        const int slot = slots_[slot_];
        if (body != nullptr) {
            // Put where the reader would have put it.
            std::uint32_t capacity = 0;
            unsigned char *place = destination(&capacity);
            reply.fits = reply.length <= capacity;
            if (place != nullptr && reply.fits && reply.length > 0) std::memcpy(place, body, reply.length);
        }
        if (slot >= 0 && !ended_) {
            fill(static_cast<std::size_t>(slot), reply);
        } else if (ended_) {
            // Replies still due after the end: each failure may replace
            // the server's record of the one that ended the stream.
            if (reply.status != 0) stack_replaced_ = !(is_find_slot() && reply.status == end_status_);
        } else if (is_find_slot()) {
            if (reply.status != 0) {
                ended_ = true;
                end_status_ = reply.status;
            } else if (reply.length != 0) {
                // A find-event reply carries no body: refused as
                // TM_Find_Event refuses it; the replies still due are read
                // and dropped.
                ended_ = true;
                refused_body_ = true;
            }
        } else {
            const bool one_ur8 = reply.status == 0 && reply.fits && reply.length == sizeof position_;
            positions_[event_ - positions_from_] = one_ur8 ? tm_wire::get_be_double(position_) : std::nan("");
        }
        if (++slot_ == skipped_slot_ && event_ < positions_from_) ++slot_;
        if (slot_ == per_event_) {
            slot_ = 0;
            ++event_;
            if (!ended_) rows_ = event_;
        }
    }

    // A column's reply, whose body is in its row.
    void fill(std::size_t c, const tm_pipeline::ReplyReader::Reply &reply)
    {
        const TM_Column &column = columns_[c];
        const ColumnPlan &plan = plans_[c];
        int status = reply.status;
        int count = 0;
        if (status == 0) {
            unsigned char *row = row_of(c);
            if (!reply.fits) {
                status = TM_ERR_BUFFER_TOO_SMALL;
            } else if (column.type == TM_ITEM_CHAR) {
                row[reply.length] = '\0';
                count = static_cast<int>(reply.length + 1);
            } else if (reply.length % plan.element != 0) {
                status = TM_ERR_INCOMPLETE_VALUES;
            } else {
                tm_wire::to_host_order(row, reply.length / plan.element, plan.element);
                count = static_cast<int>(reply.length / plan.element);
            }
        }
        if (column.counts != nullptr) column.counts[event_] = count;
        if (column.statuses != nullptr) column.statuses[event_] = status;
    }

    // Copies `count` big-endian values of `size` bytes (4 or 8) from the
    // wire to `row` in host order.
    static void values_to_host(unsigned char *row, const unsigned char *wire, std::size_t count,
                               std::uint32_t size)
    {
        if (size == 8) {
            for (std::size_t i = 0; i < count; ++i) {
                std::uint64_t word;
                std::memcpy(&word, wire + i * 8, 8);
                if (little_endian()) word = __builtin_bswap64(word);
                std::memcpy(row + i * 8, &word, 8);
            }
        } else {
            for (std::size_t i = 0; i < count; ++i) {
                std::uint32_t word;
                std::memcpy(&word, wire + i * 4, 4);
                if (little_endian()) word = __builtin_bswap32(word);
                std::memcpy(row + i * 4, &word, 4);
            }
        }
    }
    static constexpr bool little_endian() { return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__; }

    TM_Column *columns_;
    std::vector<ColumnPlan> plans_;
    std::vector<unsigned char> event_frames_;  // every request of one event
    std::vector<unsigned char> plain_frames_;  // the same without the position request
    std::vector<int> slots_;                   // per reply of one event: its column or kind
    std::vector<ReplyPlan> reply_plans_;       // the same, for the batch path
    double *positions_;                        // per row from positions_from_, or null
    int positions_from_;                       // the first row with a position request
    static constexpr std::uint32_t kNoSkippedSlot = UINT32_MAX;
    // The position reply's slot, which rows before positions_from_ skip.
    std::uint32_t skipped_slot_ = kNoSkippedSlot;
    unsigned char position_[8] = {};           // the body of a get-position reply
    bool find_events_;
    std::uint32_t per_event_;  // requests (and replies) per event
    int max_events_;
    int window_;
    tm_columns::WindowGrowth *growth_;
    const std::string *preamble_;  // request frames, or null
    int preamble_due_;             // its replies not yet taken
    bool preamble_queued_ = false;
    bool preamble_failed_ = false;
    int queued_ = 0;          // events whose requests are queued
    int event_ = 0;           // the event of the next reply
    std::uint32_t slot_ = 0;  // which of its replies
    int rows_ = 0;            // events whose rows are complete
    bool ended_ = false;
    std::int32_t end_status_ = 0;
    bool stack_replaced_ = false;
    bool refused_body_ = false;
};

// A failure of the link itself: the connection is gone or no longer
// answers, whatever was asked.
bool link_broken(int rc)
{
    return rc == TM_ERR_SEND_FAILED || rc == TM_ERR_RECEIVE_FAILED || rc == TM_ERR_TIMED_OUT;
}

// The rows of TM_Read_Columns after its argument tests; with `positions`,
// the positions of the rows from `positions_from` on, and with a preamble
// its requests ahead of them (tm_columns::read_flight).
int read_rows(int stream, TM_Column *columns, int ncolumns, double *positions, int max_events, int window,
              int *events, int positions_from = 0, const std::string *preamble = nullptr,
              int preamble_requests = 0);

}  // namespace

int TM_Get_Items_c(int stream, TM_Column *columns, int ncolumns)
{
    if (const int rc = check_columns(columns, ncolumns); rc != 0) return rc;
    try {
        ColumnReads reads(columns, ncolumns, false, 1, 1);
        return tm_pipeline::run_pipeline(stream, reads, "TM_Get_Items_c");
    } catch (const std::bad_alloc &) {
        return internal_error(TM_ERR_NO_MEMORY, TM_FILE, "TM_Get_Items_c", __LINE__);
    }
}

int TM_Read_Columns_c(int stream, TM_Column *columns, int ncolumns, int max_events, int window, int *events)
{
    if (const int rc = check_columns(columns, ncolumns); rc != 0) return rc;
    if (max_events < 0)
        return gseerror(TM_ERR_VALUE_OUT_OF_BOUNDS, "Number of events must not be negative, not %d.",
                        max_events);
    if (events == nullptr) return gseerror(TM_ERR_NULL_POINTER, "Events count pointer is NULL");
    *events = 0;
    return read_rows(stream, columns, ncolumns, nullptr, max_events, window, events);
}

namespace tm_columns {

int read_with_positions(int stream, TM_Column *columns, int ncolumns, double *positions, int max_events,
                        int window, int *events)
{
    *events = 0;
    return read_rows(stream, columns, ncolumns, positions, max_events, window, events);
}

int read_flight(int stream, const std::string &preamble, int preamble_requests, TM_Column *columns, int ncolumns,
                double *positions, int positions_from, int max_events, int window, int *events)
{
    *events = 0;
    return read_rows(stream, columns, ncolumns, positions, max_events, window, events, positions_from,
                     preamble_requests > 0 ? &preamble : nullptr, preamble_requests);
}

}  // namespace tm_columns

namespace {

int read_rows(int stream, TM_Column *columns, int ncolumns, double *positions, int max_events, int window,
              int *events, int positions_from, const std::string *preamble, int preamble_requests)
{
    if (max_events == 0 && preamble == nullptr) return 0;
    // Without a window from the caller, the library's grows with the link.
    const bool chosen = window <= 0;
    if (chosen) window = kDefaultWindow;
    window = std::min(window, max_events);
    // Grown no further than the largest window a slow link was measured to
    // carry well: beyond it the replies held in flight cost more than they
    // bring (bench/results/columns_profile.md).
    tm_columns::WindowGrowth growth(std::min(max_events, kLargestGrownWindow));

    int ended_with = 0;
    bool ask_again = false;
    try {
        ColumnReads reads(columns, ncolumns, true, max_events, window, positions, chosen ? &growth : nullptr,
                          positions_from, preamble, preamble_requests);
        const int rc = tm_pipeline::run_pipeline(stream, reads, "TM_Read_Columns_c");
        *events = reads.rows();
        if (reads.preamble_failed()) {
            if (rc != 0) return rc;
            if (reads.refused_body())
                return gseerror(TM_ERR_BUFFER_TOO_SMALL, "Response data too large for supplied buffer");
            tmerrno = 0;  // the server's status, passed through
            return reads.end_status();
        }
        // Once the end of the data has come, the replies still due carry
        // nothing: a link that breaks while they drain ends nothing early.
        const bool ended = reads.ended() && !reads.refused_body();
        if (rc != 0 && !(ended && link_broken(rc))) return rc;
        if (!reads.ended()) return 0;
        if (reads.refused_body())
            return gseerror(TM_ERR_BUFFER_TOO_SMALL, "Response data too large for supplied buffer");
        ended_with = reads.end_status();
        ask_again = rc == 0 && reads.stack_replaced();
    } catch (const std::bad_alloc &) {
        return internal_error(TM_ERR_NO_MEMORY, TM_FILE, "TM_Read_Columns_c", __LINE__);
    }
    // The requests answered after the end may have replaced the server's
    // record of why the stream ended; one more find-event request (which
    // does not move a stream at its end) makes it describe the end again.
    if (ask_again) {
        TM_Request again = make_request(stream, tm_wire::kFindEvent);
        if (const int rc = SendReceive(&again); rc < 0 && !link_broken(rc)) return rc;
    }
    tmerrno = 0;  // the server's status: its error stack tells the story
    return ended_with;
}

}  // namespace
