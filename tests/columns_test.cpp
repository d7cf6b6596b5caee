// Column reads: whole columns of items of many events, with the requests of
// many events on the wire at once.  Against tmsim (the rows equal what the
// single-request calls read), against a scripted peer (the frames sent, a
// per-item status, the end of the data and a broken connection in the
// middle of a window, the stream afterwards) and against a peer that
// answers with texts larger than the socket buffers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bytes.h"
#include "exchange/wire.h"
#include "operations/column_reads.h"
#include "scripted_peer.h"
#include "sim_process.h"
#include "tmclient.h"

namespace {

const char kDefaultStream[] = "+level_zero/VELDAN/Tenvar/TIRSAL/tirsal_tenvar_2006_350_1_02.ptp";
constexpr int kDefaultStreamEvents = 360;
constexpr int kEndOfData = -2030;
constexpr int kUnknownItem = -2040;

// Storage for the rows of a few columns; columns() points into it.
class Table {
public:
    explicit Table(int rows) : rows_(rows) {}
    void add(const char *name, int type, int width)
    {
        const std::size_t element = type == TM_ITEM_R8 ? 8 : type == TM_ITEM_CHAR ? 1 : 4;
        storage_.emplace_back(static_cast<std::size_t>(rows_) * static_cast<std::size_t>(width) * element + 1,
                              0xEE);  // one guard byte past the last row
        counts_.emplace_back(static_cast<std::size_t>(rows_), -7);
        statuses_.emplace_back(static_cast<std::size_t>(rows_), -7);
        columns_.push_back(TM_Column{name, type, width, nullptr, nullptr, nullptr});
        for (std::size_t c = 0; c < columns_.size(); ++c) {
            columns_[c].values = storage_[c].data();
            columns_[c].counts = counts_[c].data();
            columns_[c].statuses = statuses_[c].data();
        }
    }
    TM_Column *columns() { return columns_.data(); }
    int ncolumns() const { return static_cast<int>(columns_.size()); }
    int count(int c, int row) const
    {
        return counts_[static_cast<std::size_t>(c)][static_cast<std::size_t>(row)];
    }
    int status(int c, int row) const
    {
        return statuses_[static_cast<std::size_t>(c)][static_cast<std::size_t>(row)];
    }
    template <typename T>
    T value(int c, int row, int k = 0) const
    {
        T v;
        std::memcpy(&v,
                    storage_[static_cast<std::size_t>(c)].data() +
                        (static_cast<std::size_t>(row) *
                             static_cast<std::size_t>(columns_[static_cast<std::size_t>(c)].width) +
                         static_cast<std::size_t>(k)) *
                            sizeof(T),
                    sizeof v);
        return v;
    }
    std::string text(int c, int row) const
    {
        const char *at = reinterpret_cast<const char *>(storage_[static_cast<std::size_t>(c)].data()) +
                         static_cast<std::size_t>(row) *
                             static_cast<std::size_t>(columns_[static_cast<std::size_t>(c)].width);
        return std::string(at, static_cast<std::size_t>(count(c, row) - 1));
    }
    bool guard_intact(int c) const { return storage_[static_cast<std::size_t>(c)].back() == 0xEE; }
    // Everything a read wrote to a column: values, counts and statuses.
    std::string written(int c) const
    {
        const std::size_t i = static_cast<std::size_t>(c);
        std::string all(storage_[i].begin(), storage_[i].end());
        for (std::size_t r = 0; r < counts_[i].size(); ++r)
            all += " " + std::to_string(counts_[i][r]) + "/" + std::to_string(statuses_[i][r]);
        return all;
    }

private:
    int rows_;
    std::vector<std::vector<unsigned char>> storage_;
    std::vector<std::vector<int>> counts_;
    std::vector<std::vector<int>> statuses_;
    std::vector<TM_Column> columns_;
};

// The four items of the benchmarks and the programs that read columns.
void add_usual_columns(Table &t)
{
    t.add("CCSDS_SCET_UR8", TM_ITEM_R8, 1);
    t.add("CCSDS_APID", TM_ITEM_I4, 1);
    t.add("CCSDS_USER_DATA_R4", TM_ITEM_R4, 16);  // science packets carry 32: TM_ERR_BUFFER_TOO_SMALL
    t.add("EVENT_SOURCE", TM_ITEM_CHAR, 128);
}

std::string error_field(int stream, const char *field)
{
    char text[2000];
    int length = 0;
    const int rc = TM_Error_Stack(stream, field, text, sizeof text, &length);
    return rc == 0 ? std::string(text) : "<error stack " + std::to_string(rc) + ">";
}

// ---------------------------------------------------------------------------
// Against tmsim

class ColumnsSimTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        home_ = new PrivateHome();
        ::setenv("VELDAN_Pelgo_Client_Home", TM_SOURCE_DIR, 1);
        sim_ = new SimProcess();
    }
    static void TearDownTestSuite()
    {
        EXPECT_EQ(sim_->stop(), 0);
        delete sim_;
        delete home_;
    }
    int open_stream()
    {
        sim_->point_client_here();
        int stream = -1;
        EXPECT_EQ(TM_Select_Domain(&stream, "veldan", "veldan_a", "tirsal", "packet"), 0);
        EXPECT_EQ(TM_Select_Stream(stream, kDefaultStream), 0);
        return stream;
    }

    // The same items through the single-request calls, for the event the
    // stream is at.
    static void expect_row_as_single_calls(int stream, const Table &t, int row)
    {
        double ur8[2];
        int apid[2];
        float reals[16];
        char source[128];
        int count = 0;
        ASSERT_EQ(TM_Get_Item_R8(stream, "CCSDS_SCET_UR8", ur8, 2, &count), 0);
        EXPECT_EQ(t.value<double>(0, row), ur8[0]) << "row " << row;
        ASSERT_EQ(TM_Get_Item_I4(stream, "CCSDS_APID", apid, 2, &count), 0);
        EXPECT_EQ(t.value<int>(1, row), apid[0]) << "row " << row;
        const int rc = TM_Get_Item_R4(stream, "CCSDS_USER_DATA_R4", reals, 16, &count);
        EXPECT_EQ(t.status(2, row), rc) << "row " << row;
        EXPECT_EQ(t.count(2, row), count) << "row " << row;
        for (int k = 0; k < count; ++k) EXPECT_EQ(t.value<float>(2, row, k), reals[k]);
        ASSERT_EQ(TM_Get_Item_Char(stream, "EVENT_SOURCE", source, sizeof source, &count), 0);
        EXPECT_EQ(t.text(3, row), std::string(source)) << "row " << row;
        for (int c = 0; c < t.ncolumns(); ++c)
            if (c != 2) {
                EXPECT_EQ(t.status(c, row), 0);
            }
    }

    static SimProcess *sim_;
    static PrivateHome *home_;
};

SimProcess *ColumnsSimTest::sim_ = nullptr;
PrivateHome *ColumnsSimTest::home_ = nullptr;

TEST_F(ColumnsSimTest, BatchesReadEveryEventAsTheSingleCallsDoAndEndAtTheEndOfData)
{
    const int stream = open_stream();
    const int check = open_stream();  // the same stream read event by event
    ASSERT_GE(check, 0);

    // Batches of 100 with a window of 7, then a window larger than what is
    // left: the end of the data comes in the middle of a window.
    Table t(100);
    add_usual_columns(t);
    int total = 0;
    int rc = 0;
    for (const int window : {7, 0, 500, 1}) {
        int events = -1;
        rc = TM_Read_Columns(stream, t.columns(), t.ncolumns(), 100, window, &events);
        if (rc != 0) {
            // A server status: the server's error stack describes the end.
            EXPECT_EQ(tmerrno, 0);
            EXPECT_EQ(error_field(stream, "name"), "END_OF_DATA");
        }
        for (int row = 0; row < events; ++row) {
            ASSERT_EQ(TM_Find_Event(check), 0);
            expect_row_as_single_calls(check, t, row);
        }
        total += events;
        if (rc != 0) break;
        EXPECT_EQ(events, 100);
    }
    for (int c = 0; c < t.ncolumns(); ++c) EXPECT_TRUE(t.guard_intact(c));
    EXPECT_EQ(total, kDefaultStreamEvents);
    EXPECT_EQ(rc, kEndOfData);
    // The stream stays at the end, at a frame boundary, for the
    // single-request calls.
    EXPECT_EQ(TM_Find_Event(check), kEndOfData);
    EXPECT_EQ(TM_Find_Event(stream), kEndOfData);
    EXPECT_EQ(TM_Noop(stream), 0);
    double position = 0;
    EXPECT_EQ(TM_Get_Position(stream, &position), 0);
    EXPECT_EQ(TM_Close(stream), 0);
    EXPECT_EQ(TM_Close(check), 0);
}

TEST_F(ColumnsSimTest, ClientErrorsBetweenBatchesLeaveTheNextBatchWhereTheLastEnded)
{
    const int stream = open_stream();
    Table t(10);
    add_usual_columns(t);
    int events = 0;
    ASSERT_EQ(TM_Read_Columns(stream, t.columns(), t.ncolumns(), 10, 4, &events), 0);
    ASSERT_EQ(events, 10);
    const double tenth = t.value<double>(0, 9);

    // Refused before anything is sent, then refused after the exchange.
    EXPECT_EQ(TM_Read_Columns(stream, t.columns(), 0, 10, 4, &events), TM_ERR_VALUE_OUT_OF_BOUNDS);
    char tiny[2];
    int count = 0;
    EXPECT_EQ(TM_Get_Item_Char(stream, "EVENT_SOURCE", tiny, sizeof tiny, &count), TM_ERR_BUFFER_TOO_SMALL);

    ASSERT_EQ(TM_Read_Columns(stream, t.columns(), t.ncolumns(), 10, 0, &events), 0);
    ASSERT_EQ(events, 10);
    EXPECT_GT(t.value<double>(0, 0), tenth);
    // The next event, as the single calls see it, follows the batch.
    double after = 0;
    ASSERT_EQ(TM_Find_Event(stream), 0);
    ASSERT_EQ(TM_Get_Item_R8(stream, "CCSDS_SCET_UR8", &after, 1, &count), 0);
    EXPECT_GT(after, t.value<double>(0, 9));
    EXPECT_EQ(TM_Close(stream), 0);
}

TEST_F(ColumnsSimTest, GetItemsFillsRowZeroWithAStatusForTheItemThatFails)
{
    const int stream = open_stream();
    Table t(1);
    t.add("CCSDS_SCET_UR8", TM_ITEM_R8, 4);
    t.add("NO_SUCH_ITEM", TM_ITEM_I4, 4);
    t.add("EVENT_SOURCE", TM_ITEM_CHAR, 128);
    ASSERT_EQ(TM_Find_Event(stream), 0);
    ASSERT_EQ(TM_Get_Items(stream, t.columns(), t.ncolumns()), 0);
    EXPECT_EQ(t.status(0, 0), 0);
    EXPECT_EQ(t.count(0, 0), 1);
    EXPECT_EQ(t.status(1, 0), kUnknownItem);
    EXPECT_EQ(t.count(1, 0), 0);
    EXPECT_EQ(t.text(2, 0), kDefaultStream + 1);
    double ur8 = 0;
    int count = 0;
    ASSERT_EQ(TM_Get_Item_R8(stream, "CCSDS_SCET_UR8", &ur8, 1, &count), 0);
    EXPECT_EQ(t.value<double>(0, 0), ur8);
    EXPECT_EQ(TM_Close(stream), 0);
}

// ---------------------------------------------------------------------------
// Against a scripted peer

class ColumnsPeerTest : public ::testing::Test {
protected:
    void SetUp() override { use_shipped_catalogue(); }
    void expect_stream_usable()
    {
        peer.write(reply(0));
        EXPECT_EQ(TM_Noop(peer.stream()), 0);
        EXPECT_EQ(peer.read_request(), hex("00 00 00 01 0F"));
    }
    // Request frames the client sent, one after the other.
    std::vector<Bytes> frames_sent()
    {
        const Bytes all = peer.pending();
        std::vector<Bytes> frames;
        for (std::size_t at = 0; at + 4 <= all.size();) {
            const std::size_t size = 4 + tm_wire::get_be32(all.data() + at);
            frames.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at),
                                all.begin() + static_cast<std::ptrdiff_t>(std::min(at + size, all.size())));
            at += size;
        }
        return frames;
    }
    ScriptedPeer peer;
};

TEST_F(ColumnsPeerTest, EachEventSendsItsFindAndItemFramesAndNoFindBeyondMaxEvents)
{
    Table t(3);
    t.add("A", TM_ITEM_I4, 2);
    t.add("BC", TM_ITEM_CHAR, 8);
    for (int e = 0; e < 3; ++e)
        peer.write(reply(0) + reply(0, be32(static_cast<std::uint32_t>(e)) + be32(7)) +
                   reply(0, text_bytes("x")));
    int events = 0;
    ASSERT_EQ(TM_Read_Columns(peer.stream(), t.columns(), t.ncolumns(), 3, 0, &events), 0);
    EXPECT_EQ(events, 3);
    const std::vector<Bytes> frames = frames_sent();
    ASSERT_EQ(frames.size(), 9u);
    for (int e = 0; e < 3; ++e) {
        EXPECT_EQ(frames[static_cast<std::size_t>(3 * e)], hex("00 00 00 01 05"));
        EXPECT_EQ(frames[static_cast<std::size_t>(3 * e + 1)], hex("00 00 00 02 06 41"));
        EXPECT_EQ(frames[static_cast<std::size_t>(3 * e + 2)], hex("00 00 00 03 09 42 43"));
        EXPECT_EQ(t.value<int>(0, e, 0), e);
        EXPECT_EQ(t.value<int>(0, e, 1), 7);
        EXPECT_EQ(t.count(0, e), 2);
        EXPECT_EQ(t.text(1, e), "x");
        EXPECT_EQ(t.count(1, e), 2);
    }
    expect_stream_usable();
}

TEST_F(ColumnsPeerTest, AnItemFailingForOneEventIsThatRowsStatusAndTheBatchGoesOn)
{
    Table t(5);
    t.add("N", TM_ITEM_R8, 2);
    t.add("T", TM_ITEM_CHAR, 4);
    struct Row {
        Bytes number_reply;
        Bytes text_reply;
        int number_status, number_count, text_status, text_count;
    };
    const Row rows[] = {
        {reply(0, be_double(1.5)), reply(0, text_bytes("abc")), 0, 1, 0, 4},
        {reply(5), reply(0, text_bytes("abcd")), 5, 0, TM_ERR_BUFFER_TOO_SMALL,
         0},  // server status; text too long
        {reply(0, Bytes(12, 1)), reply(0), TM_ERR_INCOMPLETE_VALUES, 0, 0, 1},  // 1.5 values; empty text
        {reply(0, Bytes(24, 2)), reply(-9), TM_ERR_BUFFER_TOO_SMALL, 0, -9,
         0},  // three values in a row of two
        {reply(0, be_double(-2.0) + be_double(4.0)), reply(0, text_bytes("z")), 0, 2, 0, 2},
    };
    for (const Row &r : rows) peer.write(reply(0) + r.number_reply + r.text_reply);
    int events = 0;
    ASSERT_EQ(TM_Read_Columns(peer.stream(), t.columns(), t.ncolumns(), 5, 2, &events), 0);
    EXPECT_EQ(events, 5);
    for (int e = 0; e < 5; ++e) {
        const Row &r = rows[e];
        EXPECT_EQ(t.status(0, e), r.number_status) << "row " << e;
        EXPECT_EQ(t.count(0, e), r.number_count) << "row " << e;
        EXPECT_EQ(t.status(1, e), r.text_status) << "row " << e;
        EXPECT_EQ(t.count(1, e), r.text_count) << "row " << e;
    }
    EXPECT_EQ(t.value<double>(0, 0), 1.5);
    EXPECT_EQ(t.text(1, 0), "abc");
    EXPECT_EQ(t.value<double>(0, 4, 1), 4.0);
    EXPECT_TRUE(t.guard_intact(0));
    EXPECT_TRUE(t.guard_intact(1));
    EXPECT_EQ(frames_sent().size(), 15u);
    expect_stream_usable();
}

// Writes `bytes` in pieces of 1 to 13 bytes (the first of `first`), each
// only once the client has taken the one before.
void write_in_pieces(ScriptedPeer &peer, const Bytes &bytes, std::size_t first)
{
    std::size_t piece = first;
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t n = std::min(piece, bytes.size() - at);
        peer.write(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                         bytes.begin() + static_cast<std::ptrdiff_t>(at + n)));
        at += n;
        piece = piece % 13 + 1;
        int unread = 1;
        while (ioctl(peer.stream(), FIONREAD, &unread) == 0 && unread > 0) std::this_thread::yield();
    }
}

// The same replies fill the same rows however they are cut: taken whole
// from a receive (several replies in one) or in pieces through the reply
// reader, a reply's header and body split anywhere.
TEST_F(ColumnsPeerTest, RepliesCutAnywhereFillTheSameRowsAsRepliesTakenWhole)
{
    const auto fill = [](Table &t) {
        t.add("N", TM_ITEM_R8, 2);
        t.add("I", TM_ITEM_I4, 1);
        t.add("T", TM_ITEM_CHAR, 4);
    };
    // Per event: find, two values, one value, a text; then the end of the
    // data in the middle of a window, with the replies still due after it.
    const Bytes event_replies[] = {
        reply(0) + reply(0, be_double(1.5) + be_double(-3.0)) + reply(0, be32(7)) +
            reply(0, text_bytes("abc")),
        reply(0) + reply(5) + reply(0, text_bytes("ab")) + reply(0, text_bytes("abcd")),  // failure; 2 bytes
        reply(0) + reply(0, Bytes(12, 1)) + reply(0) + reply(0),  // 1.5 values; none; empty text
        reply(0) + reply(0, Bytes(24, 2)) + reply(-9) + reply(0, text_bytes("z")),  // three in a row of two
        reply(0) + reply(0, be_double(4.0)) + reply(0, be32(8) + be32(9)) + reply(0, text_bytes("xyz")),
        reply(-30) + reply(0, be_double(5.0)) + reply(0, be32(1)) + reply(0, text_bytes("after")),
        reply(-30) + reply(0, Bytes(3, 0)) + reply(0, be32(2)) + reply(0),
    };
    Bytes all;
    for (const Bytes &e : event_replies) all = all + e;

    Table whole(7);
    fill(whole);
    peer.write(all);
    int whole_events = 0;
    ASSERT_EQ(TM_Read_Columns(peer.stream(), whole.columns(), whole.ncolumns(), 7, 7, &whole_events), -30);
    EXPECT_EQ(whole_events, 5);
    EXPECT_EQ(whole.value<double>(0, 0, 1), -3.0);
    EXPECT_EQ(whole.text(2, 4), "xyz");
    EXPECT_EQ(whole.status(1, 1), TM_ERR_INCOMPLETE_VALUES);
    EXPECT_EQ(frames_sent().size(), 28u);
    expect_stream_usable();

    // Pieces of 1 to 13 bytes, each taken before the next is written.
    for (std::size_t first : {1u, 5u, 8u, 12u}) {
        SCOPED_TRACE("pieces starting at " + std::to_string(first) + " bytes");
        ScriptedPeer cut;
        Table pieces(7);
        fill(pieces);
        std::thread server([&] { write_in_pieces(cut, all, first); });
        int events = 0;
        EXPECT_EQ(TM_Read_Columns(cut.stream(), pieces.columns(), pieces.ncolumns(), 7, 7, &events), -30);
        server.join();
        EXPECT_EQ(events, whole_events);
        for (int c = 0; c < whole.ncolumns(); ++c)
            EXPECT_EQ(pieces.written(c), whole.written(c)) << "column " << c;
        cut.write(reply(0));
        EXPECT_EQ(TM_Noop(cut.stream()), 0);
    }
}

// The reads with each event's position (for readers that resume): one
// UR8 is the row's position, anything else NaN, taken whole or in pieces.
TEST_F(ColumnsPeerTest, EachRowsPositionIsItsOneUr8WholeOrCutAnywhere)
{
    const Bytes all = reply(0) + reply(0, be_double(2.5)) + reply(0, be32(1)) +  // find, position, item
                      reply(0) + reply(-4) + reply(0, be32(2)) +                 // position refused
                      reply(0) + reply(0, be32(9)) + reply(0, be32(3)) +         // four bytes
                      reply(0) + reply(0, be_double(1) + be_double(2)) + reply(0, be32(4)) +  // two UR8s
                      reply(0) + reply(0, be_double(-7.25)) + reply(0, be32(5));
    const double expected[] = {2.5, NAN, NAN, NAN, -7.25};
    for (std::size_t first : {0u, 1u, 6u, 11u}) {
        SCOPED_TRACE(first == 0 ? std::string("whole") : "pieces starting at " + std::to_string(first));
        ScriptedPeer own;
        Table t(5);
        t.add("N", TM_ITEM_I4, 1);
        std::vector<double> positions(5, 0.0);
        std::thread server([&] {
            if (first == 0)
                own.write(all);
            else
                write_in_pieces(own, all, first);
        });
        int events = 0;
        EXPECT_EQ(
            tm_columns::read_with_positions(own.stream(), t.columns(), 1, positions.data(), 5, 5, &events),
            0);
        server.join();
        EXPECT_EQ(events, 5);
        for (int e = 0; e < 5; ++e) {
            if (std::isnan(expected[e]))
                EXPECT_TRUE(std::isnan(positions[static_cast<std::size_t>(e)])) << "row " << e;
            else
                EXPECT_EQ(positions[static_cast<std::size_t>(e)], expected[e]) << "row " << e;
            EXPECT_EQ(t.value<int>(0, e), e + 1);
        }
    }
}

// A flight of rows that asks positions only for its last rows, behind a
// preamble of bodiless requests (how a reader reads a batch, and sets a
// position and finds the event there, in one round trip each).  The
// requests go out in order, all at once; a preamble reply that fails ends
// the read with no rows, its status passed through (a body: refused), and
// the replies due after it are read so that the stream stays usable.
TEST_F(ColumnsPeerTest, AFlightAsksPositionsForItsLastRowsOnlyBehindItsPreamble)
{
    const Bytes set_position = request_frame(tm_wire::kSetPosition, be_double(4.5));
    const Bytes find = hex("00 00 00 01 05"), position = hex("00 00 00 01 0D"), item = hex("00 00 00 02 06 4E");
    struct Case {
        const char *name;
        int preamble;         // set-position requests ahead of the rows
        Bytes preamble_reply;
        int rows, positioned_from;
        int result, events;
    };
    const Case cases[] = {
        {"positions of the last two of five rows", 0, {}, 5, 3, 0, 5},
        {"every row's position", 0, {}, 2, 0, 0, 2},
        {"a set position, then its event", 1, reply(0), 1, 0, 0, 1},
        {"a set position refused", 1, reply(-4), 1, 0, -4, 0},
        {"a set position answered with a body", 1, reply(0, be32(1)), 1, 0, TM_ERR_BUFFER_TOO_SMALL, 0},
    };
    for (const Case &c : cases) {
        for (std::size_t first : {0u, 3u}) {
            SCOPED_TRACE(std::string(c.name) + (first == 0 ? ", whole" : ", in pieces"));
            ScriptedPeer own;
            Bytes all = c.preamble_reply;
            std::vector<Bytes> expected_frames;
            if (c.preamble > 0) expected_frames.push_back(set_position);
            for (int e = 0; e < c.rows; ++e) {
                const bool positioned = e >= c.positioned_from;
                all = all + reply(0) + (positioned ? reply(0, be_double(10.0 + e)) : Bytes()) +
                      reply(0, be32(static_cast<std::uint32_t>(e + 1)));
                expected_frames.push_back(find);
                if (positioned) expected_frames.push_back(position);
                expected_frames.push_back(item);
            }
            std::thread server([&] {
                if (first == 0)
                    own.write(all);
                else
                    write_in_pieces(own, all, first);
            });
            Table t(c.rows);
            t.add("N", TM_ITEM_I4, 1);
            std::vector<double> positions(static_cast<std::size_t>(c.rows), -1.0);
            const std::string preamble(set_position.begin(), set_position.end());
            int events = -1;
            tmerrno = 12345;
            EXPECT_EQ(tm_columns::read_flight(own.stream(), preamble, c.preamble, t.columns(), 1, positions.data(),
                                              c.positioned_from, c.rows, c.rows, &events),
                      c.result);
            server.join();
            if (c.result != 0) {
                EXPECT_EQ(tmerrno, c.result == TM_ERR_BUFFER_TOO_SMALL ? c.result : 0);
            }
            EXPECT_EQ(events, c.events);
            for (int e = 0; e < c.events; ++e) {
                EXPECT_EQ(t.value<int>(0, e), e + 1) << "row " << e;
                if (e >= c.positioned_from) {
                    EXPECT_EQ(positions[static_cast<std::size_t>(e - c.positioned_from)], 10.0 + e) << "row " << e;
                }
            }
            // Nothing written beyond the positions asked.
            for (std::size_t k = static_cast<std::size_t>(c.rows - c.positioned_from); k < positions.size(); ++k)
                EXPECT_EQ(positions[k], -1.0) << "position " << k;
            const Bytes sent = own.pending();
            Bytes expected;
            for (const Bytes &frame : expected_frames) expected = expected + frame;
            EXPECT_EQ(sent, expected);
            own.write(reply(0));
            EXPECT_EQ(TM_Noop(own.stream()), 0);
        }
    }
}

// The window the library chooses grows once per round trip while it was
// full and the round trip stays near the shortest seen (the link's delay
// kept the replies away), up to the largest; it stays once the round trip
// grows with it (the server's work), and while it was not full.
TEST(WindowGrowthTest, GrowsWithTheLinksDelayNotWithTheServersWork)
{
    using Clock = tm_columns::WindowGrowth::Clock;
    using std::chrono::milliseconds;
    struct Round {
        int trip_ms;
        bool full;
        int window;  // after the round
    };
    struct Case {
        const char *name;
        std::vector<Round> rounds;
    };
    const Case cases[] = {
        {"a slow link: fourfold, then twofold as the trip grows, up to the largest",
         {{20, true, 16384}, {21, true, 65536}, {35, true, 100000}, {20, true, 100000}}},
        {"the trip grows with the window: it stays",
         {{20, true, 16384}, {41, true, 16384}, {60, true, 16384}, {29, true, 65536}}},
        {"a window that was not full stays", {{20, false, 4096}, {20, false, 4096}, {20, true, 16384}}},
        {"a shorter trip later is the new shortest",
         {{40, true, 16384}, {10, true, 65536}, {30, true, 65536}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tm_columns::WindowGrowth growth(100000);
        int window = 4096;
        int last = 0;
        Clock::time_point now{};
        for (const Round &r : c.rounds) {
            last += window;
            growth.queued(last, r.full, now);
            // Before the marked event's replies are all in, nothing changes.
            EXPECT_EQ(growth.adapt(window, last, now + milliseconds(r.trip_ms)), window);
            now += milliseconds(r.trip_ms);
            window = growth.adapt(window, last + 1, now);
            EXPECT_EQ(window, r.window);
        }
    }
}

// Plays a server on the peer: reads each request as it comes and answers
// it with the next reply of the list, keeping the frames.
class Answerer {
public:
    Answerer(ScriptedPeer &peer, std::vector<Bytes> replies)
        : peer_(peer), thread_([this, replies] {
              try {
                  for (const Bytes &r : replies) {
                      frames_.push_back(peer_.read_request());
                      peer_.write(r);
                  }
              } catch (const std::exception &) {
                  // The client shut its end down: the test says why.
              }
          })
    {
    }
    // Waits for the last answer; the frames read, in order.
    const std::vector<Bytes> &frames()
    {
        if (thread_.joinable()) thread_.join();
        return frames_;
    }
    ~Answerer()
    {
        if (thread_.joinable()) {
            ::shutdown(peer_.stream(), SHUT_RDWR);
            thread_.join();
        }
    }

private:
    ScriptedPeer &peer_;
    std::vector<Bytes> frames_;
    std::thread thread_;
};

TEST_F(ColumnsPeerTest, EndOfDataInTheMiddleOfAWindowReadsWhatIsDueAndAsksOnceMore)
{
    Table t(6);
    t.add("N", TM_ITEM_I4, 1);
    // Event 0 delivered; event 1's find ends the stream; the replies still
    // due follow (an item after the end fails with another status, which
    // replaces the server's record), and one more find-event request gets
    // the end again.
    std::vector<Bytes> replies = {reply(0), reply(0, be32(42))};
    for (int e = 1; e < 6; ++e) {
        replies.push_back(reply(-30));
        replies.push_back(reply(-31));
    }
    replies.push_back(reply(-30));
    Answerer server(peer, replies);
    int events = 0;
    EXPECT_EQ(TM_Read_Columns(peer.stream(), t.columns(), 1, 6, 6, &events), -30);
    EXPECT_EQ(events, 1);
    EXPECT_EQ(tmerrno, 0);
    EXPECT_EQ(t.value<int>(0, 0), 42);
    EXPECT_EQ(t.status(0, 1), -7);  // rows after the end are not touched
    const std::vector<Bytes> &frames = server.frames();
    ASSERT_EQ(frames.size(), 13u);  // six events of two requests, one more find
    EXPECT_EQ(frames.back(), hex("00 00 00 01 05"));
    expect_stream_usable();
}

TEST_F(ColumnsPeerTest, ABrokenConnectionEndsTheCallWithTheRowsBeforeItValid)
{
    Table t(4);
    t.add("N", TM_ITEM_I4, 1);
    peer.write(reply(0) + reply(0, be32(1)) + reply(0) + reply(0, be32(2)) + reply(0) +
               hex("00 00 00 08 00"));
    peer.end_replies();
    int events = 0;
    EXPECT_EQ(TM_Read_Columns(peer.stream(), t.columns(), 1, 4, 0, &events), TM_ERR_RECEIVE_FAILED);
    EXPECT_EQ(tmerrno, TM_ERR_RECEIVE_FAILED);
    EXPECT_EQ(events, 2);
    EXPECT_EQ(t.value<int>(0, 1), 2);
}

// A link cut anywhere in the replies: before the end of the data came, the
// read fails with the rows before the cut; once it came, the replies still
// due carry nothing, and the read ends with the end status and its rows,
// whether the client learns of the cut on receiving (the server ended its
// side) or on sending (the server closed).
TEST_F(ColumnsPeerTest, ALinkCutAfterTheEndOfTheDataIsStillTheEnd)
{
    constexpr int kEvents = 3;  // events before the end
    constexpr int kAsked = 8;
    constexpr std::int32_t kEnd = -2030;
    Bytes sent;
    for (int e = 0; e < kEvents; ++e)
        sent = sent + reply(0) + reply(0, be32(static_cast<std::uint32_t>(e + 1)));
    const std::size_t event_bytes = sent.size() / kEvents;
    sent = sent + reply(kEnd);
    const std::size_t end_at = sent.size();
    // The replies due after the end: the ending event's item, then a find
    // and an item for each later event of the window.
    sent = sent + reply(-2031);
    for (int e = kEvents + 1; e < kAsked; ++e) sent = sent + reply(kEnd) + reply(-2031);

    for (const bool closed : {false, true}) {
        for (std::size_t cut = 0; cut <= sent.size(); ++cut) {
            SCOPED_TRACE(std::string(closed ? "closed" : "ended") + " after " + std::to_string(cut) +
                         " bytes");
            ScriptedPeer own;
            own.write(Bytes(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(cut)));
            if (closed)
                own.close_server();
            else
                own.end_replies();
            Table t(kAsked);
            t.add("N", TM_ITEM_I4, 1);
            int events = -1;
            const int rc = TM_Read_Columns(own.stream(), t.columns(), 1, kAsked, 0, &events);
            if (cut >= end_at) {
                EXPECT_EQ(rc, kEnd);
                EXPECT_EQ(tmerrno, 0);
                EXPECT_EQ(events, kEvents);
            } else {
                EXPECT_TRUE(rc == TM_ERR_SEND_FAILED || rc == TM_ERR_RECEIVE_FAILED) << rc;
                EXPECT_EQ(tmerrno, rc);
                EXPECT_EQ(events, static_cast<int>(std::min<std::size_t>(cut / event_bytes, kEvents)));
            }
            for (int e = 0; e < std::max(events, 0); ++e) EXPECT_EQ(t.value<int>(0, e), e + 1);
            // The link is gone: the stream fails, and TM_Close releases it.
            EXPECT_LT(TM_Close(own.stream()), 0);
            EXPECT_EQ(fcntl(own.stream(), F_GETFD), -1);
            own.release_stream();
        }
    }
}

TEST_F(ColumnsPeerTest, ArgumentsAreRefusedBeforeAnythingIsSent)
{
    int values[4];
    const auto column = [&](const char *name, int type, int width, void *v) {
        return TM_Column{name, type, width, v, nullptr, nullptr};
    };
    struct Case {
        const char *what;
        std::vector<TM_Column> columns;
        int ncolumns, max_events;
        bool events;
        int expected;
    };
    const std::string long_name(257, 'x');
    const Case cases[] = {
        {"no columns", {}, 1, 1, true, TM_ERR_NULL_POINTER},
        {"no column count", {column("A", TM_ITEM_I4, 1, values)}, 0, 1, true, TM_ERR_VALUE_OUT_OF_BOUNDS},
        {"no name", {column(nullptr, TM_ITEM_I4, 1, values)}, 1, 1, true, TM_ERR_NULL_POINTER},
        {"long name",
         {column(long_name.c_str(), TM_ITEM_I4, 1, values)},
         1,
         1,
         true,
         TM_ERR_VALUE_OUT_OF_BOUNDS},
        {"width 0", {column("A", TM_ITEM_I4, 0, values)}, 1, 1, true, TM_ERR_BAD_BUFFER_SIZE},
        {"unknown type", {column("A", 0, 1, values)}, 1, 1, true, TM_ERR_VALUE_OUT_OF_BOUNDS},
        {"type 5", {column("A", 5, 1, values)}, 1, 1, true, TM_ERR_VALUE_OUT_OF_BOUNDS},
        {"no values", {column("A", TM_ITEM_R8, 1, nullptr)}, 1, 1, true, TM_ERR_NULL_POINTER},
        {"second column",
         {column("A", TM_ITEM_I4, 1, values), column("B", TM_ITEM_CHAR, -1, values)},
         2,
         1,
         true,
         TM_ERR_BAD_BUFFER_SIZE},
        {"negative max_events",
         {column("A", TM_ITEM_I4, 1, values)},
         1,
         -1,
         true,
         TM_ERR_VALUE_OUT_OF_BOUNDS},
        {"no events count", {column("A", TM_ITEM_I4, 1, values)}, 1, 1, false, TM_ERR_NULL_POINTER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TM_Column *columns = c.columns.empty() ? nullptr : const_cast<TM_Column *>(c.columns.data());
        int events = 99;
        EXPECT_EQ(TM_Read_Columns(peer.stream(), columns, c.ncolumns, c.max_events, 0,
                                  c.events ? &events : nullptr),
                  c.expected);
        EXPECT_EQ(tmerrno, c.expected);
        EXPECT_EQ(events, 99);
        if (c.max_events >= 0 && c.events) {
            EXPECT_EQ(TM_Get_Items(peer.stream(), columns, c.ncolumns), c.expected);
        }
    }
    // No events asked for: nothing sent, nothing read.
    TM_Column one = column("A", TM_ITEM_I4, 1, values);
    int events = 99;
    EXPECT_EQ(TM_Read_Columns(peer.stream(), &one, 1, 0, 0, &events), 0);
    EXPECT_EQ(events, 0);
    EXPECT_TRUE(peer.pending().empty());
}

// A peer that answers each request as it reads it, with replies larger than
// the socket buffers, while the client has thousands of events' requests to
// send: neither side may wait for the other for ever.
TEST_F(ColumnsPeerTest, RepliesLargerThanTheSocketBuffersWithAWindowOfThousandsDoNotDeadlock)
{
    constexpr int kEvents = 3000;
    constexpr std::size_t kBig = 1u << 20;  // every 100th event's text
    int small = 4096;
    ASSERT_EQ(::setsockopt(peer.stream(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);

    std::thread server([this] {
        try {
            for (int e = 0; e < kEvents; ++e) {
                peer.read_request();
                peer.write(reply(0));
                peer.read_request();
                peer.write(reply(0, be32(static_cast<std::uint32_t>(e))));
                peer.read_request();
                peer.write(
                    reply(0, Bytes(e % 100 == 0 ? kBig : 10, static_cast<std::uint8_t>('a' + e % 26))));
            }
        } catch (const std::exception &) {
            // The client gave up and shut its end: the test reports why.
        }
    });
    Table t(kEvents);
    t.add("N", TM_ITEM_I4, 1);
    t.add("T", TM_ITEM_CHAR, 16);
    int events = 0;
    const int rc = TM_Read_Columns(peer.stream(), t.columns(), t.ncolumns(), kEvents, kEvents, &events);
    if (rc != 0) ::shutdown(peer.stream(), SHUT_RDWR);
    server.join();
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(events, kEvents);
    for (int e = 0; e < kEvents; ++e) {
        ASSERT_EQ(t.value<int>(0, e), e);
        if (e % 100 == 0) {
            ASSERT_EQ(t.status(1, e), TM_ERR_BUFFER_TOO_SMALL);
        } else {
            ASSERT_EQ(t.text(1, e), std::string(10, static_cast<char>('a' + e % 26)));
        }
    }

    // A few rows that take the large texts whole.
    std::thread again([this] {
        try {
            for (int e = 0; e < 4; ++e) {
                peer.read_request();
                peer.write(reply(0));
                peer.read_request();
                peer.write(
                    reply(0, Bytes(kBig + static_cast<std::size_t>(e), static_cast<std::uint8_t>('k' + e))));
            }
        } catch (const std::exception &) {
        }
    });
    Table big(4);
    big.add("T", TM_ITEM_CHAR, static_cast<int>(kBig) + 8);
    const int rc2 = TM_Read_Columns(peer.stream(), big.columns(), 1, 4, 4, &events);
    if (rc2 != 0) ::shutdown(peer.stream(), SHUT_RDWR);
    again.join();
    ASSERT_EQ(rc2, 0);
    for (int e = 0; e < 4; ++e)
        EXPECT_EQ(big.text(0, e),
                  std::string(kBig + static_cast<std::size_t>(e), static_cast<char>('k' + e)));
    EXPECT_TRUE(big.guard_intact(0));
}

}  // namespace
