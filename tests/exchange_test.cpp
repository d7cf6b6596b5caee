// The request exchange: frames, statuses, oversized and broken replies.
#include "server/exchange.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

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
    EXPECT_EQ(TM_Noop(peer.stream()), 0);  // the next frame was left in place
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

TEST_F(ExchangeTest, SendToClosedPeerFailsWithoutSigpipe)
{
    peer.close_server();
    // SIGPIPE left at its default action would end the test process.
    EXPECT_EQ(TM_Noop(peer.stream()), TM_ERR_SEND_FAILED);
    EXPECT_EQ(TM_Noop(peer.stream()), TM_ERR_SEND_FAILED);
    EXPECT_NE(std::strstr(tme.message, "Error writing to socket id ["), nullptr);
}

TEST_F(ExchangeTest, SocketReadRefusesNullBufferAndZeroCountTouchesNothing)
{
    EXPECT_EQ(SocketRead(peer.stream(), nullptr, 4), TM_ERR_NULL_POINTER);
    EXPECT_STREQ(tme.message, "SocketRead got a NULL pointer to a buffer");
    char c;
    EXPECT_EQ(SocketRead(-1, &c, 0), 0);
    EXPECT_EQ(SendReceive(nullptr), TM_ERR_NULL_POINTER);
}

}  // namespace
