// Broken and hostile servers: a reply cut off at every byte offset, a reply
// arriving one byte at a time, and replies announcing bodies of nearly 4 GB.
// Every stream operation must end in its documented error, without a crash,
// a leaked descriptor, or an allocation sized by what the server announced.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "scripted_peer.h"
#include "server/exchange.h"
#include "tmclient.h"

// ---------------------------------------------------------------------------
// Allocation observation: the largest single block requested since the last
// reset.  Operator new is replaced here; the C allocation calls of every
// object linked into this test are wrapped (-Wl,--wrap, see fault.cmake).
// Both only forward to the real allocator, so AddressSanitizer still checks
// every block.

namespace {
std::atomic<std::size_t> g_largest_block{0};

void note_block(std::size_t bytes)
{
    std::size_t seen = g_largest_block.load(std::memory_order_relaxed);
    while (bytes > seen && !g_largest_block.compare_exchange_weak(seen, bytes)) {
    }
}
}  // namespace

extern "C" {
void *__real_malloc(std::size_t bytes);
void *__real_calloc(std::size_t count, std::size_t bytes);
void *__real_realloc(void *block, std::size_t bytes);

void *__wrap_malloc(std::size_t bytes)
{
    note_block(bytes);
    return __real_malloc(bytes);
}

void *__wrap_calloc(std::size_t count, std::size_t bytes)
{
    note_block(count * bytes);
    return __real_calloc(count, bytes);
}

void *__wrap_realloc(void *block, std::size_t bytes)
{
    note_block(bytes);
    return __real_realloc(block, bytes);
}
}

void *operator new(std::size_t bytes)
{
    if (void *block = std::malloc(bytes ? bytes : 1)) return block;
    throw std::bad_alloc();
}
void *operator new[](std::size_t bytes)
{
    return operator new(bytes);
}
void *operator new(std::size_t bytes, const std::nothrow_t &) noexcept
{
    return std::malloc(bytes ? bytes : 1);
}
void *operator new[](std::size_t bytes, const std::nothrow_t &) noexcept
{
    return std::malloc(bytes ? bytes : 1);
}
void operator delete(void *block) noexcept
{
    std::free(block);
}
void operator delete[](void *block) noexcept
{
    std::free(block);
}
void operator delete(void *block, std::size_t) noexcept
{
    std::free(block);
}
void operator delete[](void *block, std::size_t) noexcept
{
    std::free(block);
}
void operator delete(void *block, const std::nothrow_t &) noexcept
{
    std::free(block);
}
void operator delete[](void *block, const std::nothrow_t &) noexcept
{
    std::free(block);
}

namespace {

// No operation may allocate anywhere near what a server announces.
constexpr std::size_t kLargeBlock = 1 << 20;

// One stream operation, with a complete reply it accepts and its result for
// that reply.  `after` checks what the operation leaves behind (counts,
// buffers) for any result.
struct Operation {
    std::string name;
    Bytes reply;
    int complete_result;
    std::function<int(int stream)> call;
    std::function<void(int result)> after = [](int) {};
    bool closes_stream = false;  // the socket is closed on result 0
};

std::vector<Operation> operations()
{
    std::vector<Operation> ops;
    ops.push_back({"Noop", reply(0), 0, [](int s) { return TM_Noop(s); }});
    ops.push_back({"Close", reply(0), 0, [](int s) { return TM_Close(s); }, [](int) {}, true});
    ops.push_back({"ServerStatus", reply(-7), -7, [](int s) { return TM_Noop(s); }});

    // The error stack query goes to the server only while no local error
    // is on record.
    static int length;
    static char text[32];
    ops.push_back({"ErrorStack", reply(0, text_bytes("no such event")), 0,
                   [](int s) {
                       tmerrno = 0;
                       std::memset(text, 'X', sizeof text);
                       return TM_Error_Stack(s, "message", text, sizeof text, &length);
                   },
                   [](int result) {
                       if (result == 0) {
                           EXPECT_EQ(length, 14);
                           EXPECT_STREQ(text, "no such event");
                       } else {
                           EXPECT_EQ(length, 0);
                       }
                   }});

    static unsigned char body[16];
    ops.push_back({"BodyIntoBuffer", reply(0, Bytes(10, 0x41)), 0, [](int s) {
                       TM_Request r = make_request(s, tm_wire::kGetItemChar);
                       r.reply_buffer = body;
                       r.reply_capacity = sizeof body;
                       return SendReceive(&r);
                   }});
    ops.push_back({"OversizedBodyDrained", reply(0, Bytes(300, 0x42)), -1207, [](int s) {
                       TM_Request r = make_request(s, tm_wire::kGetItemChar);
                       r.reply_buffer = body;
                       r.reply_capacity = 4;
                       return SendReceive(&r);
                   }});
    return ops;
}

class FaultInjectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        use_shipped_catalogue();
        descriptors_before_ = open_descriptor_count();
    }
    void TearDown() override
    {
        EXPECT_EQ(open_descriptor_count(), descriptors_before_) << "leaked descriptor";
    }

    // Runs the operation on a fresh stream after `sent` has been written and
    // ended; returns its result and checks the allocations and descriptors
    // of the call.
    int run_with(const Operation &op, const Bytes &sent)
    {
        const int descriptors = open_descriptor_count();
        int result;
        {
            ScriptedPeer peer;
            peer.write(sent);
            peer.end_replies();
            g_largest_block = 0;
            result = op.call(peer.stream());
            EXPECT_LT(g_largest_block.load(), kLargeBlock) << op.name;
            if (op.closes_stream && result == 0) peer.release_stream();
        }
        EXPECT_EQ(open_descriptor_count(), descriptors) << op.name;
        op.after(result);
        return result;
    }

    int descriptors_before_ = 0;
};

void expect_closed_connection(int result)
{
    EXPECT_EQ(result, -1203);
    EXPECT_EQ(tmerrno, -1203);
    EXPECT_STREQ(tme.message, "Server closed connection.");
}

TEST_F(FaultInjectionTest, ReplyCutOffAtEveryByteOffset)
{
    for (const Operation &op : operations()) {
        for (std::size_t cut = 0; cut < op.reply.size(); ++cut) {
            SCOPED_TRACE(op.name + " cut after " + std::to_string(cut) + " bytes");
            expect_closed_connection(run_with(op, Bytes(op.reply.begin(), op.reply.begin() + cut)));
        }
        SCOPED_TRACE(op.name + " whole reply");
        EXPECT_EQ(run_with(op, op.reply), op.complete_result);
    }
}

// Writes each byte only once the client has taken the one before, so every
// read the client makes returns a single byte.
void trickle(ScriptedPeer &peer, const Bytes &bytes)
{
    for (std::uint8_t byte : bytes) {
        peer.write({byte});
        int unread = 1;
        while (ioctl(peer.stream(), FIONREAD, &unread) == 0 && unread > 0) std::this_thread::yield();
    }
}

TEST_F(FaultInjectionTest, ReplyArrivingOneByteAtATime)
{
    for (const Operation &op : operations()) {
        SCOPED_TRACE(op.name);
        ScriptedPeer peer;
        std::thread server([&] { trickle(peer, op.reply); });
        const int result = op.call(peer.stream());
        server.join();
        EXPECT_EQ(result, op.complete_result);
        op.after(result);
        if (op.closes_stream) {
            peer.release_stream();
            continue;
        }
        // The whole reply was taken: the next exchange starts at a frame.
        peer.write(reply(0));
        EXPECT_EQ(TM_Noop(peer.stream()), 0);
    }
}

// A header announcing a body of (length - 4) bytes, status 0.
Bytes announce(std::uint32_t length)
{
    return {static_cast<std::uint8_t>(length >> 24),
            static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length),
            0,
            0,
            0,
            0};
}

TEST_F(FaultInjectionTest, HugeAnnouncedBodyIsNeverAllocated)
{
    // Some of the body arrives (more than any fixed drain block), then the
    // server goes away.
    const Bytes part_of_body(200000, 0x5A);
    for (std::uint32_t length : {0xFFFFFFF4u, 0xFFFFFFF0u, 0xFFFFFFFFu, 0x80000004u, 0x7FFFFFFFu}) {
        const Bytes sent = announce(length) + part_of_body;
        for (const Operation &op : operations()) {
            SCOPED_TRACE(op.name + " announcing " + std::to_string(length));
            const int descriptors = open_descriptor_count();
            int result;
            {
                ScriptedPeer peer;
                std::thread server([&] {
                    peer.write(sent);
                    peer.end_replies();
                });
                g_largest_block = 0;
                result = op.call(peer.stream());
                EXPECT_LT(g_largest_block.load(), kLargeBlock);
                server.join();
                if (op.closes_stream && result == 0) peer.release_stream();
            }
            EXPECT_EQ(open_descriptor_count(), descriptors);
            expect_closed_connection(result);
            op.after(result);
        }
    }
}

}  // namespace
