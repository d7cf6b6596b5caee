// Broken and hostile servers: a reply cut off at every byte offset, a reply
// arriving one byte at a time, and replies announcing bodies of nearly 4 GB.
// Every stream operation must end in its documented error, without a crash,
// a leaked descriptor, or an allocation sized by what the server announced.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bytes.h"
#include "chooser/chooser.h"
#include "exchange/exchange.h"
#include "loopback_server.h"
#include "scripted_peer.h"
#include "sim_process.h"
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
    // A failure ends after its header, whatever its length word counts.
    static int failed_values[2];
    static int failed_count;
    ops.push_back({"ServerStatusCountingABody", hex("00 00 00 0C FF FF F8 08"), -2040,
                   [](int s) { return TM_Get_Item_I4(s, "MODE", failed_values, 2, &failed_count); },
                   [](int) { EXPECT_EQ(failed_count, 0); }});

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
    ops.push_back({"OversizedBodyDrained", reply(0, Bytes(300, 0x42)), TM_ERR_BUFFER_TOO_SMALL, [](int s) {
                       TM_Request r = make_request(s, tm_wire::kGetItemChar);
                       r.reply_buffer = body;
                       r.reply_capacity = 4;
                       return SendReceive(&r);
                   }});

    // Items: all values of the reply, their count only on success.
    static int count;
    static double reals[4];
    static float floats[4];
    static int integers[4];
    static char chars[16];
    const auto count_is = [](int expected) {
        return [expected](int result) { EXPECT_EQ(count, result == 0 ? expected : 0); };
    };
    ops.push_back({"GetItemR8", reply(0, hex("40 C1 F5 40 00 00 00 00 40 C1 F5 60 00 00 00 00")), 0,
                   [](int s) { return TM_Get_Item_R8(s, "CCSDS_SCET_UR8", reals, 4, &count); }, count_is(2)});
    ops.push_back({"GetItemR4", reply(0, hex("3F C0 00 00 BF 80 00 00")), 0,
                   [](int s) { return TM_Get_Item_R4(s, "GAIN", floats, 4, &count); }, count_is(2)});
    ops.push_back({"GetItemI4", reply(0, hex("00 00 00 07 FF FF FF FE")), 0,
                   [](int s) { return TM_Get_Item_I4(s, "MODE", integers, 4, &count); }, count_is(2)});
    ops.push_back({"GetItemChar", reply(0, text_bytes("veldan_a")), 0,
                   [](int s) { return TM_Get_Item_Char(s, "SPACECRAFT", chars, sizeof chars, &count); },
                   count_is(9)});
    ops.push_back({"Help", reply(0, text_bytes("<catalogue/>")), 0,
                   [](int s) { return TM_Help(s, "pelgo://chooser/", chars, sizeof chars, &count); },
                   count_is(13)});

    // Stream and event commands.
    static double position;
    ops.push_back({"GetPosition", reply(0, hex("40 C1 F5 40 00 00 00 00")), 0,
                   [](int s) {
                       position = -1;
                       return TM_Get_Position(s, &position);
                   },
                   [](int result) { EXPECT_EQ(position, result == 0 ? 9194.5 : -1); }});
    ops.push_back({"SetPosition", reply(0), 0, [](int s) { return TM_Set_Position(s, 9194.5); }});
    ops.push_back({"FindEvent", reply(0), 0, [](int s) { return TM_Find_Event(s); }});
    ops.push_back(
        {"SelectStream", reply(0), 0, [](int s) { return TM_Select_Stream(s, "+level_zero/a.pkt"); }});
    // The chooser's catalogue query reads a reply of unknown size.
    static int directories;
    ops.push_back({"CatalogueQuery", reply(0, text_bytes("<c><file nm=\"level_zero\" ty=\"d\"/></c>")), 0,
                   [](int s) {
                       ChooserLevel level;
                       char url[tm_chooser::kUrlSize];
                       std::strcpy(url, tm_chooser::kRootUrl);
                       const int result = query_Pelgo_server(s, url, &level);
                       directories = level.nDir;
                       return result;
                   },
                   [](int result) { EXPECT_EQ(directories, result == 0 ? 1 : 0); }});
    ops.push_back({"SelectTimeRange", reply(0), 0,
                   [](int s) { return TM_Select_Stream_TimeRange(s, 9194.0, 9195.0); }});

    // Column reads: the pipelined reader takes replies as they come.  Rows
    // are complete only with every reply of their event.
    static double column_reals[4];
    static char column_text[2 * 8];
    static int column_counts[2][2];
    static int rows;
    static TM_Column columns[2];
    const auto reset_columns = [] {
        std::memset(column_counts, 0x7F, sizeof column_counts);
        rows = -1;
        columns[0] = TM_Column{"CCSDS_SCET_UR8", TM_ITEM_R8, 2, column_reals, column_counts[0], nullptr};
        columns[1] = TM_Column{"SPACECRAFT", TM_ITEM_CHAR, 8, column_text, column_counts[1], nullptr};
    };
    ops.push_back({"GetItems", reply(0, hex("40 C1 F5 40 00 00 00 00")) + reply(0, text_bytes("veldan")), 0,
                   [reset_columns](int s) {
                       reset_columns();
                       return TM_Get_Items(s, columns, 2);
                   },
                   [](int result) {
                       if (result == 0) {
                           EXPECT_EQ(column_counts[0][0], 1);
                           EXPECT_STREQ(column_text, "veldan");
                       }
                   }});
    const Bytes event = reply(0) + reply(0, hex("40 C1 F5 40 00 00 00 00")) + reply(0, text_bytes("abc"));
    ops.push_back({"ReadColumns", event + event, 0,
                   [reset_columns](int s) {
                       reset_columns();
                       return TM_Read_Columns(s, columns, 2, 2, 0, &rows);
                   },
                   [](int result) {
                       EXPECT_GE(rows, 0);
                       EXPECT_LE(rows, result == 0 ? 2 : 1);
                       if (result == 0) {
                           EXPECT_STREQ(column_text + 8, "abc");
                       }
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
    EXPECT_EQ(result, TM_ERR_RECEIVE_FAILED);
    EXPECT_EQ(tmerrno, TM_ERR_RECEIVE_FAILED);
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
    for (std::uint32_t length :
         {0xFFFFFFF4u, 0xFFFFFFF0u, 0xFFFFFFFFu, 0x80000004u, 0x7FFFFFFFu, 0x03FFFFF0u}) {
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

// ---------------------------------------------------------------------------
// The domain connection.  Its replies come from a loopback server that
// sends a fixed byte sequence on each connection it accepts, ends its
// sending side and then reads until the client closes.

struct DomainMode {
    const char *name;
    bool threaded;
};
const DomainMode kDomainModes[] = {{"threaded", true}, {"ticket", false}};

// What each connection of a mode sends when all goes well: the announcement
// and the domain reply on one connection, or a grant naming `port` on the
// set-up connection, then the ticket's and the domain's replies.
std::vector<Bytes> domain_replies(bool threaded, std::uint16_t port)
{
    if (threaded) return {reply(0) + reply(0)};
    return {reply(0, be32(port) + be32(0x5EED1234)), reply(0) + reply(0)};
}

class DomainFaultTest : public FaultInjectionTest {
protected:
    // Runs TM_Select_Domain against a server sending `sends` (built for its
    // port); closes what it hands back and checks descriptors and
    // allocations.
    int select_domain(bool threaded, const std::function<std::vector<Bytes>(std::uint16_t)> &sends)
    {
        const int descriptors = open_descriptor_count();
        int result;
        {
            LoopbackServer server;
            setenv("VELDAN_Server", "127.0.0.1", 1);
            setenv("VELDAN_TM", std::to_string(server.port()).c_str(), 1);
            if (threaded)
                setenv("VELDAN_SERVER_THREADED", "1", 1);
            else
                unsetenv("VELDAN_SERVER_THREADED");
            std::vector<LoopbackServer::Session> sessions;
            for (Bytes &bytes : sends(server.port()))
                sessions.push_back(LoopbackServer::send_and_end(std::move(bytes)));
            server.serve(std::move(sessions));
            int stream = -1;
            g_largest_block = 0;
            result = TM_Select_Domain(&stream, "veldan", "veldan_a", "tirsal", "packet");
            EXPECT_LT(g_largest_block.load(), kLargeBlock);
            if (result == 0) {
                EXPECT_GE(stream, 0);
            }
            if (stream >= 0) close(stream);
            server.stop();
        }
        EXPECT_EQ(open_descriptor_count(), descriptors) << "leaked descriptor";
        return result;
    }
    void TearDown() override
    {
        unsetenv("VELDAN_Server");
        unsetenv("VELDAN_TM");
        unsetenv("VELDAN_SERVER_THREADED");
        FaultInjectionTest::TearDown();
    }
};

// The server closed while connecting: in a set-up exchange (the message
// names the server) or on the domain request after it.
void expect_closed_while_connecting(int result)
{
    EXPECT_EQ(result, TM_ERR_RECEIVE_FAILED);
    EXPECT_EQ(tmerrno, TM_ERR_RECEIVE_FAILED);
    const std::string message = tme.message;
    const std::string reason = "Server closed connection.";
    const std::string setup = "Set-up exchange with server 127.0.0.1:";
    EXPECT_TRUE(message == reason ||
                (message.rfind(setup, 0) == 0 && message.size() > reason.size() &&
                 message.compare(message.size() - reason.size(), reason.size(), reason) == 0))
        << message;
}

TEST_F(DomainFaultTest, SetUpRepliesCutOffAtEveryByteOffset)
{
    for (const DomainMode &mode : kDomainModes) {
        const std::size_t connections = domain_replies(mode.threaded, 0).size();
        for (std::size_t broken = 0; broken < connections; ++broken) {
            const std::size_t length = domain_replies(mode.threaded, 0)[broken].size();
            for (std::size_t cut = 0; cut < length; ++cut) {
                SCOPED_TRACE(std::string(mode.name) + " connection " + std::to_string(broken) +
                             " cut after " + std::to_string(cut) + " bytes");
                expect_closed_while_connecting(select_domain(mode.threaded, [&](std::uint16_t port) {
                    std::vector<Bytes> sends = domain_replies(mode.threaded, port);
                    sends[broken].resize(cut);
                    sends.resize(broken + 1);
                    return sends;
                }));
            }
        }
        SCOPED_TRACE(std::string(mode.name) + " whole replies");
        EXPECT_EQ(select_domain(mode.threaded,
                                [&](std::uint16_t port) { return domain_replies(mode.threaded, port); }),
                  0);
    }
}

TEST_F(DomainFaultTest, SetUpReplyAnnouncingHugeBodyIsNeverAllocated)
{
    const Bytes part_of_body(200000, 0x5A);
    for (const DomainMode &mode : kDomainModes) {
        const std::size_t connections = domain_replies(mode.threaded, 0).size();
        for (std::size_t broken = 0; broken < connections; ++broken) {
            SCOPED_TRACE(std::string(mode.name) + " connection " + std::to_string(broken));
            expect_closed_while_connecting(select_domain(mode.threaded, [&](std::uint16_t port) {
                std::vector<Bytes> sends = domain_replies(mode.threaded, port);
                sends[broken] = announce(0xFFFFFFF4u) + part_of_body;
                sends.resize(broken + 1);
                return sends;
            }));
        }
    }
}

// ---------------------------------------------------------------------------
// Hostile documents: one internal entity of 100 KB referenced 20 000 times
// (180 KB that expand to 2 GB), as the error catalogue and as the chooser's
// catalogue reply.  Both are refused whole, before anything is expanded.

std::string quadratic_document(const std::string &root, const std::string &element)
{
    std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE " + root + " [<!ENTITY a \"" +
                      std::string(100000, 'a') + "\">]>\n<" + root + ">" + element + "=\"";
    for (int k = 0; k < 20000; ++k) doc += "&a;";
    return doc + "\"/></" + root + ">\n";
}

TEST(EntityExpansion, QuadraticDocumentIsRefusedWithoutExpanding)
{
    struct Row {
        const char *place;
        std::function<void()> check;
    };
    const Row rows[] = {
        {"error catalogue",
         [] {
             TempDir home;
             mkdir((home.path() + "/config").c_str(), 0700);
             std::ofstream(home.path() + "/config/PelgoErrorDB.xml")
                 << quadratic_document("db", "<errorCode code=\"-1100\" name");
             setenv("VELDAN_Pelgo_Client_Home", home.path().c_str(), 1);
             g_largest_block = 0;
             EXPECT_EQ(gseerror(TM_ERR_VALUE_OUT_OF_BOUNDS, "m"), TM_ERR_VALUE_OUT_OF_BOUNDS);
             EXPECT_LT(g_largest_block.load(), kLargeBlock);
             EXPECT_STREQ(tme.name, "Cannot not find XML error database!");
             use_shipped_catalogue();
         }},
        {"chooser catalogue reply",
         [] {
             ScriptedPeer peer;
             const Bytes frame = reply(0, text_bytes(quadratic_document("dir", "<file ty=\"d\" nm")));
             std::thread server([&] { peer.write(frame); });
             char url[tm_chooser::kUrlSize] = "pelgo://chooser/";
             ChooserLevel level;
             testing::internal::CaptureStderr();
             g_largest_block = 0;
             const int rc = query_Pelgo_server(peer.stream(), url, &level);
             const std::size_t largest = g_largest_block.load();
             testing::internal::GetCapturedStderr();
             server.join();
             EXPECT_EQ(rc, -1);
             EXPECT_EQ(level.nDir, 0);
             // The reply itself is read whole; nothing beyond it is allocated.
             EXPECT_LT(largest, kLargeBlock);
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.place);
        row.check();
    }
}

}  // namespace
