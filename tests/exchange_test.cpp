// The request exchange: frames, statuses, oversized and broken replies.
#include "exchange/exchange.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "exchange/wire.h"
#include "scripted_peer.h"
#include "tmclient.h"

namespace {

class ExchangeTest : public ::testing::Test {
protected:
    void SetUp() override { use_shipped_catalogue(); }
    ScriptedPeer peer;
};

TEST_F(ExchangeTest, NoopSendsFiveBytesAndAcceptsEmptyReply)
{
    peer.write(hex("00 00 00 04 00 00 00 00"));
    EXPECT_EQ(TM_Noop(peer.stream()), 0);
    EXPECT_EQ(peer.read_request(), hex("00 00 00 01 0F"));
}

TEST_F(ExchangeTest, CloseClosesOnlyOnSuccess)
{
    peer.write(reply(3));
    EXPECT_EQ(TM_Close(peer.stream()), 3);
    EXPECT_EQ(peer.read_request(), hex("00 00 00 01 0B"));
    // Still open: a no-op goes through.
    peer.write(reply(0));
    EXPECT_EQ(TM_Noop(peer.stream()), 0);
    peer.read_request();

    peer.write(reply(0));
    EXPECT_EQ(TM_Close(peer.stream()), 0);
    EXPECT_EQ(fcntl(peer.stream(), F_GETFD), -1);
    peer.release_stream();
}

TEST_F(ExchangeTest, ServerStatusPassesThroughAndClearsErrorNumber)
{
    gseerror(TM_ERR_BAD_BUFFER_SIZE, "Size of buffer must be a positive integer.");
    ASSERT_EQ(tmerrno, TM_ERR_BAD_BUFFER_SIZE);
    peer.write(hex("00 00 00 04 FF FF FF FB"));
    TM_Request r = make_request(peer.stream(), 15);
    r.reply_length = 77;
    EXPECT_EQ(SendReceive(&r), -5);
    EXPECT_EQ(r.reply_status, -5);
    EXPECT_EQ(r.reply_length, 0u);
    EXPECT_EQ(tmerrno, 0);
}

TEST_F(ExchangeTest, NonZeroStatusEndsTheReplyAfterItsHeader)
{
    peer.write(reply(4) + reply(0));
    EXPECT_EQ(TM_Noop(peer.stream()), 4);
    EXPECT_EQ(TM_Noop(peer.stream()), 0);
}

TEST_F(ExchangeTest, BodyGoesIntoTheCallersBuffer)
{
    peer.write(reply(0, text_bytes("abcdef")));
    char buffer[8] = {};
    TM_Request r = make_request(peer.stream(), 1);
    r.reply_buffer = buffer;
    r.reply_capacity = 8;
    EXPECT_EQ(SendReceive(&r), 0);
    EXPECT_EQ(r.reply_length, 6u);
    EXPECT_EQ(std::string(buffer, 6), "abcdef");
}

TEST_F(ExchangeTest, OversizedBodyIsDrainedAndTheStreamStaysUsable)
{
    struct Case {
        std::uint32_t capacity;
        std::size_t body;
    };
    for (const Case c : {Case{8, 10}, Case{0, 3}, Case{16, 200000}}) {
        SCOPED_TRACE(c.body);
        std::thread server([&] { peer.write(reply(0, Bytes(c.body, 0x5A)) + reply(0)); });
        std::vector<char> buffer(c.capacity + 1);
        TM_Request r = make_request(peer.stream(), 8);
        r.reply_buffer = c.capacity ? buffer.data() : nullptr;
        r.reply_capacity = c.capacity;
        EXPECT_EQ(SendReceive(&r), TM_ERR_BUFFER_TOO_SMALL);
        EXPECT_EQ(r.reply_length, c.body);
        EXPECT_EQ(tmerrno, TM_ERR_BUFFER_TOO_SMALL);
        EXPECT_STREQ(tme.message, "Response data too large for supplied buffer");
        EXPECT_EQ(TM_Noop(peer.stream()), 0);
        server.join();
        peer.pending();
    }
}

TEST_F(ExchangeTest, GrowingReplyTakesAnySizeUpToItsLimit)
{
    const Bytes big(300000, 'x');
    std::thread server([&] { peer.write(reply(0, big) + reply(0, Bytes(11, 'y')) + reply(0)); });
    std::vector<char> body;
    TM_Request r = make_request(peer.stream(), 1);
    EXPECT_EQ(SendReceiveGrowing(&r, body, 1u << 20), 0);
    EXPECT_EQ(r.reply_length, big.size());
    EXPECT_EQ(Bytes(body.begin(), body.end()), big);

    // Beyond the limit: drained, refused, and the stream stays at a frame boundary.
    r = make_request(peer.stream(), 1);
    EXPECT_EQ(SendReceiveGrowing(&r, body, 10), TM_ERR_BUFFER_TOO_SMALL);
    EXPECT_TRUE(body.empty());
    EXPECT_EQ(TM_Noop(peer.stream()), 0);
    server.join();
}

TEST_F(ExchangeTest, GrowingReplyNeverAllocatesWhatAHostileLengthAnnounces)
{
    // Announces almost 4 GiB, sends 10 bytes, then closes.
    peer.write(hex("FF FF FF F4 00 00 00 00") + Bytes(10, 'z'));
    peer.end_replies();
    std::vector<char> body;
    TM_Request r = make_request(peer.stream(), 1);
    EXPECT_EQ(SendReceiveGrowing(&r, body, 0xFFFFFFFFu), TM_ERR_RECEIVE_FAILED);
    EXPECT_LT(body.capacity(), 1u << 20);
}

TEST_F(ExchangeTest, ReplyLengthBelowFourReadsNothingMore)
{
    peer.write(hex("00 00 00 02 00 00 00 00") + reply(0));
    TM_Request r = make_request(peer.stream(), 15);
    EXPECT_EQ(SendReceive(&r), TM_ERR_NO_MEMORY);
    EXPECT_EQ(r.reply_length, 0xFFFFFFFEu);
    EXPECT_NE(std::strstr(tme.message, "function: SendReceive line: "), nullptr);
}

// A frame that cannot be followed leaves the stream at no known place: the
// connection is shut down, later calls fail at once, TM_Close releases it.
TEST_F(ExchangeTest, BrokenFrameShutsTheConnectionDown)
{
    static double reals[2];
    static char text[8];
    static int rows;
    static TM_Column columns[2];
    const auto set_columns = [] {
        columns[0] = TM_Column{"CCSDS_SCET_UR8", TM_ITEM_R8, 2, reals, nullptr, nullptr};
        columns[1] = TM_Column{"SPACECRAFT", TM_ITEM_CHAR, 8, text, nullptr, nullptr};
    };
    struct Case {
        const char *name;
        Bytes sent;
        int result;
        std::function<int(int)> call;
    };
    const Case cases[] = {
        {"length below 4, single request", hex("00 00 00 02 00 00 00 00") + reply(0), TM_ERR_NO_MEMORY,
         [](int s) { return TM_Noop(s); }},
        {"length below 4 among column replies", reply(0) + hex("00 00 00 03 00 00 00 00") + reply(0),
         TM_ERR_NO_MEMORY,
         [set_columns](int s) {
             set_columns();
             return TM_Read_Columns(s, columns, 2, 1, 0, &rows);
         }},
        {"reply to no request", reply(0, hex("40 C1 F5 40 00 00 00 00")) + reply(0) + reply(0) + reply(0),
         TM_ERR_RECEIVE_FAILED,
         [set_columns](int s) {
             set_columns();
             return TM_Get_Items(s, columns, 2);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer own;
        own.write(c.sent);
        EXPECT_EQ(c.call(own.stream()), c.result);
        EXPECT_EQ(tmerrno, c.result);
        // What followed the broken frame is never taken for a reply.
        EXPECT_EQ(TM_Noop(own.stream()), TM_ERR_SEND_FAILED);
        EXPECT_EQ(TM_Close(own.stream()), TM_ERR_SEND_FAILED);
        EXPECT_EQ(fcntl(own.stream(), F_GETFD), -1);
        own.release_stream();
    }
}

// A reply with a non-zero status ends after its header whatever its length
// word counts: the server may announce a body it never sends.  The next
// reply is read from the next byte, for a single request and for the
// column reads alike.
TEST_F(ExchangeTest, FailureEndsAfterItsHeaderWhateverItsLengthWord)
{
    static int values[2];
    static int counts[1];
    static int statuses[1];
    static int rows;
    static TM_Column column;
    column = TM_Column{"MODE", TM_ITEM_I4, 2, values, counts, statuses};
    const auto single = [](int s) { return TM_Get_Item_I4(s, "MODE", values, 2, &counts[0]); };
    const auto items = [](int s) { return TM_Get_Items(s, &column, 1); };
    const auto read = [](int s) {
        rows = 0;
        return TM_Read_Columns(s, &column, 1, 1, 0, &rows);
    };
    const Bytes value = reply(0, hex("00 00 00 07"));
    struct Case {
        const char *name;
        Bytes header;  // the failure's header; no body follows it
        std::function<int(int)> call;
        int result;       // of the first call: the status itself, or 0 with the status in the row
        bool find_first;  // the call asks for an event first
    };
    const Bytes counts_ten = hex("00 00 00 0E FF FF F8 08");   // status -2040, length word 14
    const Bytes counts_huge = hex("FF FF FF FF FF FF F8 08");  // status -2040, length word 2^32 - 1
    const Bytes counts_none = hex("00 00 00 00 FF FF F8 08");  // status -2040, length word 0
    const Case cases[] = {
        {"single request", counts_ten, single, -2040, false},
        {"single request, huge length", counts_huge, single, -2040, false},
        {"single request, length below 4", counts_none, single, -2040, false},
        {"one event's items", counts_ten, items, 0, false},
        {"one event's items, huge length", counts_huge, items, 0, false},
        {"column reads", counts_ten, read, 0, true},
        {"column reads, length below 4", counts_none, read, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer own;
        ASSERT_EQ(TM_Set_Timeout(own.stream(), 5000), 0);  // a wait for the counted body fails, not hangs
        const Bytes find = c.find_first ? reply(0) : Bytes{};
        // For a single reply due, both calls' replies wait in the socket
        // before the first call: whatever it took past the failure's
        // header would be lost.  (The column reads take what the socket
        // holds while several replies are due, so theirs come in turn.)
        own.write(find + c.header + (c.find_first ? Bytes{} : value));
        values[0] = values[1] = 0;
        statuses[0] = 0;
        EXPECT_EQ(c.call(own.stream()), c.result);
        EXPECT_EQ(counts[0], 0);
        if (c.result == 0) {
            EXPECT_EQ(statuses[0], -2040);
        } else {
            EXPECT_EQ(tmerrno, 0);
        }
        if (c.find_first) own.write(find + value);
        EXPECT_EQ(c.call(own.stream()), 0);
        EXPECT_EQ(values[0], 7);
        EXPECT_EQ(values[1], 0);
        EXPECT_EQ(counts[0], 1);
        own.write(reply(0));
        EXPECT_EQ(TM_Noop(own.stream()), 0);
    }
}

// A find-event reply carries no body: one that does is refused the same
// way whether a single call or the column reads asked, and the stream
// stays at a frame boundary.
TEST_F(ExchangeTest, FindEventReplyWithABodyIsRefusedByEveryCaller)
{
    static double reals[1];
    static int rows;
    static TM_Column column;
    column = TM_Column{"CCSDS_SCET_UR8", TM_ITEM_R8, 1, reals, nullptr, nullptr};
    const Bytes with_body = reply(0, hex("00 00 00 01"));
    const Bytes real = reply(0, hex("40 C1 F5 40 00 00 00 00"));
    struct Case {
        const char *name;
        Bytes sent;
        std::function<int(int)> call;
    };
    const Case cases[] = {
        {"TM_Find_Event", with_body, [](int s) { return TM_Find_Event(s); }},
        {"TM_Read_Columns", with_body + real + reply(0) + real,
         [](int s) {
             rows = -1;
             const int rc = TM_Read_Columns(s, &column, 1, 2, 2, &rows);
             EXPECT_EQ(rows, 0);
             return rc;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer own;
        own.write(c.sent);
        EXPECT_EQ(c.call(own.stream()), TM_ERR_BUFFER_TOO_SMALL);
        EXPECT_EQ(tmerrno, TM_ERR_BUFFER_TOO_SMALL);
        own.write(reply(0));
        EXPECT_EQ(TM_Noop(own.stream()), 0);
    }
}

TEST_F(ExchangeTest, PeerClosingMidHeader)
{
    peer.write(hex("00 00 00"));
    peer.end_replies();
    EXPECT_EQ(TM_Noop(peer.stream()), TM_ERR_RECEIVE_FAILED);
    EXPECT_STREQ(tme.message, "Server closed connection.");
}

TEST_F(ExchangeTest, PeerClosingMidBody)
{
    peer.write(hex("00 00 00 0C 00 00 00 00 01 02"));
    peer.end_replies();
    double value[1];
    TM_Request r = make_request(peer.stream(), 8);
    r.reply_buffer = value;
    r.reply_capacity = 8;
    EXPECT_EQ(SendReceive(&r), TM_ERR_RECEIVE_FAILED);
    EXPECT_EQ(r.reply_length, 0u);
}

TEST_F(ExchangeTest, BodyInPiecesIsReassembled)
{
    const Bytes whole = reply(0, text_bytes("0123456789abcdef"));
    std::thread server([&] {
        for (std::uint8_t byte : whole) {
            peer.write({byte});
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    char buffer[16];
    TM_Request r = make_request(peer.stream(), 9);
    r.reply_buffer = buffer;
    r.reply_capacity = sizeof buffer;
    EXPECT_EQ(SendReceive(&r), 0);
    EXPECT_EQ(std::string(buffer, 16), "0123456789abcdef");
    server.join();
}

extern "C" void ignore_signal(int) {}

TEST_F(ExchangeTest, InterruptedReceiveIsResumed)
{
    struct sigaction action {};
    action.sa_handler = ignore_signal;  // no SA_RESTART: recv fails with EINTR
    struct sigaction previous {};
    sigaction(SIGUSR1, &action, &previous);

    const pthread_t client = pthread_self();
    std::thread server([&] {
        peer.read_request();
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            pthread_kill(client, SIGUSR1);
        }
        peer.write(reply(0));
    });
    EXPECT_EQ(TM_Noop(peer.stream()), 0);
    server.join();
    sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(ExchangeTest, InterruptedSendIsResumed)
{
    struct sigaction action {};
    action.sa_handler = ignore_signal;
    struct sigaction previous {};
    sigaction(SIGUSR1, &action, &previous);

    // Fill the client's send path so the request's send blocks until the
    // server reads; signals arrive meanwhile.
    const Bytes filler(1 << 16, 0);
    std::size_t queued = 0;
    for (;;) {
        const ssize_t n = send(peer.stream(), filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        queued += static_cast<std::size_t>(n);
    }
    const pthread_t client = pthread_self();
    std::thread server([&] {
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            pthread_kill(client, SIGUSR1);
        }
        Bytes received;
        while (received.size() < queued + 5) {
            const Bytes more = peer.pending();
            received.insert(received.end(), more.begin(), more.end());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(Bytes(received.end() - 5, received.end()), hex("00 00 00 01 0F"));
        peer.write(reply(0));
    });
    EXPECT_EQ(TM_Noop(peer.stream()), 0);
    server.join();
    sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(ExchangeTest, SendReceiveRefusesANullRecord)
{
    EXPECT_EQ(SendReceive(nullptr), TM_ERR_NULL_POINTER);
}

TEST_F(ExchangeTest, SendToClosedPeerFailsWithoutSigpipe)
{
    peer.close_server();
    // SIGPIPE left at its default action would end the test process.
    EXPECT_EQ(TM_Noop(peer.stream()), TM_ERR_SEND_FAILED);
    EXPECT_EQ(TM_Noop(peer.stream()), TM_ERR_SEND_FAILED);
    EXPECT_NE(std::strstr(tme.message, "Error writing to socket id ["), nullptr);
}

// Values arrive most significant byte first; every element size reverses
// each element in place and leaves the bytes beyond the count alone.
TEST(ByteOrderTest, EachElementIsReversedWholeForEverySize)
{
    if (archIsLittleEndian() == 0) GTEST_SKIP() << "wire order is host order here";
    struct Case {
        std::size_t size;
        std::size_t count;
    };
    for (const Case c : {Case{1, 5}, Case{2, 3}, Case{4, 3}, Case{8, 2}, Case{3, 2}, Case{4, 0}}) {
        unsigned char bytes[32];
        for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(i);
        tm_wire::to_host_order(bytes, c.count, c.size);
        for (std::size_t i = 0; i < sizeof bytes; ++i) {
            const std::size_t element = i / c.size;
            const std::size_t expected =
                element < c.count ? element * c.size + (c.size - 1 - i % c.size) : i;
            EXPECT_EQ(bytes[i], expected) << "size " << c.size << " count " << c.count << " byte " << i;
        }
    }
}

}  // namespace
