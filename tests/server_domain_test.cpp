// The domain connection against loopback servers: both connection modes,
// the settings it reads, and what every failure leaves behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bytes.h"
#include "exchange/wire.h"
#include "loopback_server.h"
#include "scripted_peer.h"
#include "temp_dir.h"
#include "tmclient.h"

namespace {

// Negative, so a test that expects a handle fails if nothing was stored, and not -1, so a failed
// call that overwrote the caller's variable with -1 would be noticed too.
const int kNoStream = -77;  // what the caller's variable holds before

// The domain request that the recorded ones are compared with, byte for byte. Its text is five
// words with single blanks between them: 5 + 1 + 6 + 1 + 8 + 1 + 6 + 1 + 6 = 35 bytes.
Bytes domain_frame()
{
    return request_frame(3,
                         text_bytes(std::string(tm_wire::kDomainToken) + " veldan veldan_a tirsal packet"));
}

// Bytes of the test client's domain text besides the mission word: the
// token, four blanks, and veldan_a, tirsal and packet.
constexpr std::size_t kDomainTextBesidesMission = 5 + 4 + 8 + 6 + 6;

// Request frames without a body: a four-byte length, high byte first, then one code byte. The
// length counts the code but not itself, hence 1 here. A frame with a four-byte body, such as the
// ticket presented in the default mode, has length 5.
const Bytes kAnnounce = hex("00 00 00 01 15");
const Bytes kAskTicket = hex("00 00 00 01 16");
const Bytes kNoop = hex("00 00 00 01 0F");

// Each test starts from a clean environment and a home directory without a
// configuration file, so only what the test sets is read.
class DomainTest : public ::testing::Test {
protected:
    // The settings live in the process environment and would otherwise carry over from one test to
    // the next. There is no matching TearDown, so what a test sets stays until the next SetUp
    // removes it.
    void SetUp() override
    {
        use_shipped_catalogue();
        unsetenv("VELDAN_Server");
        unsetenv("VELDAN_TM");
        unsetenv("VELDAN_SERVER_THREADED");
    }
    // Constructed before SetUp and destroyed with the fixture, so each test gets its own. The
    // TM_Select_Site check for a missing configuration file depends on it.
    PrivateHome home_;
};

// The length sums in this file count the token as 5 bytes. A token of another size would shift the
// 256-byte boundary that the domain text tests aim at.
TEST_F(DomainTest, DomainTokenHasItsAgreedForm)
{
    const std::string token = tm_wire::kDomainToken;
    ASSERT_EQ(token.size(), 5u);
    EXPECT_EQ(token[0], '.');
    // The cast is needed because isdigit is undefined for a negative char value.
    for (char digit : token.substr(1)) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(digit)));
}

// One session with three replies serves the announcement, the domain request and the no-op in that
// order. The request list and the connection count together prove that nothing else was sent and
// no second connection was opened.
TEST_F(DomainTest, ThreadedModeAnnouncesAndNamesTheDomainOnOneConnection)
{
    // Any announcement status that is not negative counts as connected.
    for (std::int32_t status : {0, 2}) {
        SCOPED_TRACE(status);
        LoopbackServer server;
        server.serve({LoopbackServer::answer_each({reply(status), reply(0), reply(0)})});
        point_library_at(server.port(), true);
        int stream = kNoStream;
        ASSERT_EQ(select_test_domain(&stream), 0);
        ASSERT_GE(stream, 0);
        EXPECT_EQ(TM_Noop(stream), 0);  // the stored handle is that connection
        close(stream);
        // The session has ended once this returns, so the records read below are complete.
        server.wait();
        EXPECT_EQ(server.requests(), (std::vector<Bytes>{kAnnounce, domain_frame(), kNoop}));
        EXPECT_EQ(server.connections(), 1);
        EXPECT_EQ(server.failures(), "");
    }
}

// Only the presence of the variable counts, not its text: set to an empty string it still selects
// threaded mode. The first request tells the modes apart, an announcement here and a ticket
// request in the default mode.
TEST_F(DomainTest, EmptyThreadedTextSelectsThreadedMode)
{
    LoopbackServer server;
    server.serve({LoopbackServer::answer_each({reply(0), reply(0)})});
    point_library_at(server.port(), false);
    // Set after point_library_at, whose false argument asks for the default mode, so that this
    // variable alone makes the difference.
    setenv("VELDAN_SERVER_THREADED", "", 1);
    int stream = kNoStream;
    ASSERT_EQ(select_test_domain(&stream), 0);
    close(stream);
    server.wait();
    EXPECT_EQ(server.requests().at(0), kAnnounce);
}

// Two servers take part. The set-up server answers the ticket request with a grant of two
// four-byte words, the data port and the ticket, and the client then closes that connection. On
// the data connection the client first sends the ticket back, then the domain request; the stored
// stream is the data connection, as the no-op arriving there shows.
TEST_F(DomainTest, DefaultModePresentsTheTicketOnTheDataConnection)
{
    LoopbackServer data;
    LoopbackServer setup;
    bool setup_closed = false;
    // Only the low 16 bits of the data port word name the port.
    const Bytes grant = be32(0xABCD0000u | data.port()) + hex("00 00 00 2A");
    // The session writes setup_closed through a reference, so the test reads it only after
    // setup.wait(). The server keeps its own end open until then, which makes the close it sees
    // the client's doing.
    setup.serve({[&](LoopbackConnection &connection) {
        connection.read_request();
        connection.write(reply(0, grant));
        setup_closed = connection.wait_for_close();
    }});
    // The three replies answer the ticket, the domain request and the no-op.
    data.serve({LoopbackServer::answer_each({reply(0), reply(0), reply(0)})});
    point_library_at(setup.port(), false);

    int stream = kNoStream;
    ASSERT_EQ(select_test_domain(&stream), 0);
    EXPECT_EQ(TM_Noop(stream), 0);
    close(stream);
    setup.wait();
    data.wait();
    EXPECT_EQ(setup.requests(), std::vector<Bytes>{kAskTicket});
    EXPECT_TRUE(setup_closed);
    // The ticket 2A from the grant comes back unchanged behind the same code 16 that asked for it;
    // length 5 is the code byte plus the four ticket bytes.
    EXPECT_EQ(data.requests(),
              (std::vector<Bytes>{hex("00 00 00 05 16 00 00 00 2A"), domain_frame(), kNoop}));
    EXPECT_EQ(setup.failures() + data.failures(), "");
}

// A positive status to the domain request is returned as it came, but it is not a connection
// failure: the handle is stored and still carries a no-op.
TEST_F(DomainTest, DomainStatusIsTheResultAndTheStreamStaysStored)
{
    LoopbackServer server;
    server.serve({LoopbackServer::answer_each({reply(0), reply(5), reply(0)})});
    point_library_at(server.port(), true);
    // Puts an error in place first, so that the zero in tmerrno afterwards proves the call cleared
    // it.
    gseerror(TM_ERR_CONNECTION_FAILED, "earlier failure");
    int stream = kNoStream;
    EXPECT_EQ(select_test_domain(&stream), 5);
    EXPECT_EQ(tmerrno, 0);
    ASSERT_GE(stream, 0);
    EXPECT_EQ(TM_Noop(stream), 0);
    close(stream);
}

// The port text may be decimal, hexadecimal with 0x or 0X, or octal with a leading 0, may have
// blanks before it, and is read up to the first character that does not belong to the number. Port
// 5009 would be written 5009, 0x1391 or 011621. Reaching the server is the proof that the form was
// understood.
TEST_F(DomainTest, PortTextForms)
{
    for (const char *form : {"%u", "0x%x", "0X%X", "0%o", "%u trailing text", "  %u"}) {
        SCOPED_TRACE(form);
        LoopbackServer server;
        server.serve({LoopbackServer::answer_each({reply(0), reply(0)})});
        point_library_at(server.port(), true);
        char text[64];
        // Each form holds exactly one conversion, and each of them takes an unsigned int, which is
        // why the port is cast.
        std::snprintf(text, sizeof text, form, static_cast<unsigned>(server.port()));
        // Has to follow point_library_at, so that this text and not the one set there is read.
        setenv("VELDAN_TM", text, 1);
        int stream = kNoStream;
        ASSERT_EQ(select_test_domain(&stream), 0);
        close(stream);
        server.wait();
        EXPECT_EQ(server.connections(), 1);
    }
}

// Needs the real port 5009, so the test is skipped rather than failed when the server cannot be
// made on it.
TEST_F(DomainTest, PortDefaultsTo5009)
{
    std::unique_ptr<LoopbackServer> server;
    try {
        server = std::make_unique<LoopbackServer>(5009);
    } catch (const std::exception &) {
        GTEST_SKIP() << "port 5009 is taken on this machine";
    }
    server->serve({LoopbackServer::answer_each({reply(0), reply(0)})});
    point_library_at(0, true);
    // Removes the port given to point_library_at one line earlier; with the variable absent the
    // library has to fall back on its default.
    unsetenv("VELDAN_TM");
    int stream = kNoStream;
    ASSERT_EQ(select_test_domain(&stream), 0);
    close(stream);
    server->wait();
    EXPECT_EQ(server->connections(), 1);
}

// Each case starts from settings that would connect and spoils one of them. The result, the
// message, the untouched handle, the unchanged descriptor count and a server that saw no
// connection together show that the value was refused before any network work.
TEST_F(DomainTest, BoundsAreCheckedBeforeAnySocketIsMade)
{
    struct Case {
        const char *what;
        // Runs after point_library_at, so it changes one setting of an otherwise working set. The
        // last case spoils the mission word instead and arranges nothing.
        std::function<void()> arrange;
        const char *message;
        const char *mission;
    };
    // 257 - 29 = 228 letters, which with the other 29 bytes make a text of 257. It is declared
    // before the cases because the last one keeps a pointer into it.
    const std::string word_too_long(257 - kDomainTextBesidesMission, 'm');  // one byte over the payload
    // The wrapping port is 4294967296 + 5009: cut to 32 bits it would become the valid port 5009,
    // so the bound must be tested on the full value.
    const Case cases[] = {
        {"server not set", [] { unsetenv("VELDAN_Server"); }, "VELDAN Server parameter was not set",
         "veldan"},
        {"server of 256 characters", [] { setenv("VELDAN_Server", std::string(256, 'h').c_str(), 1); },
         "VELDAN Server parameter out-of-bounds", "veldan"},
        {"port 65536", [] { setenv("VELDAN_TM", "65536", 1); }, "VELDAN Port parameter out-of-bounds",
         "veldan"},
        {"port -1", [] { setenv("VELDAN_TM", "-1", 1); }, "VELDAN Port parameter out-of-bounds", "veldan"},
        {"port 0x10000", [] { setenv("VELDAN_TM", "0x10000", 1); }, "VELDAN Port parameter out-of-bounds",
         "veldan"},
        {"port wrapping to a small number", [] { setenv("VELDAN_TM", "4294972305", 1); },
         "VELDAN Port parameter out-of-bounds", "veldan"},
        {"domain text over 256 bytes", [] {}, "Variable length exceeds maximum number of characters.",
         word_too_long.c_str()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackServer server;
        server.serve({LoopbackServer::answer_each({reply(0), reply(0)})});
        point_library_at(server.port(), true);
        c.arrange();
        // Counted after the server is up, so its own descriptors are in both counts and only what
        // the client leaves behind can make a difference.
        const int open_before = open_descriptor_count();
        int stream = kNoStream;
        EXPECT_EQ(TM_Select_Domain(&stream, c.mission, "veldan_a", "tirsal", "packet"),
                  TM_ERR_VALUE_OUT_OF_BOUNDS);
        EXPECT_STREQ(tme.message, c.message);
        EXPECT_EQ(stream, kNoStream);
        EXPECT_EQ(open_descriptor_count(), open_before);
        // stop() rather than wait(), since no client connects and the scripted session never gets
        // to run.
        server.stop();
        EXPECT_EQ(server.connections(), 0);
    }
}

// The other side of the bound: 256 - 29 = 227 letters fill the text exactly. The request is then 4
// length bytes, 1 code byte and 256 text bytes, 261 in all.
TEST_F(DomainTest, DomainTextOfExactly256BytesIsSent)
{
    const std::string mission(256 - kDomainTextBesidesMission, 'm');
    LoopbackServer server;
    server.serve({LoopbackServer::answer_each({reply(0), reply(0)})});
    point_library_at(server.port(), true);
    int stream = kNoStream;
    ASSERT_EQ(TM_Select_Domain(&stream, mission.c_str(), "veldan_a", "tirsal", "packet"), 0);
    close(stream);
    server.wait();
    // Request 0 is the announcement; the domain request comes second.
    EXPECT_EQ(server.requests().at(1).size(), 4u + 1u + 256u);
}

// A name of 255 characters gets past the length test that stops 256, so the failure comes from the
// resolver: a single label of a host name may not exceed 63 characters.
TEST_F(DomainTest, ServerNameOf255CharactersPassesTheLengthTest)
{
    setenv("VELDAN_Server", std::string(255, 'h').c_str(), 1);
    int stream = kNoStream;
    // The port is not set in this test, which is why the message names the default 5009. Only the
    // start of the message is compared, as the resolver's reason follows it.
    EXPECT_EQ(select_test_domain(&stream), TM_ERR_HOST_NOT_FOUND);
    EXPECT_EQ(std::string(tme.message).rfind("Could not find host " + std::string(255, 'h') + ":5009: ", 0),
              0u)
        << tme.message;
}

// Each argument is null in turn while the others are valid. The last row has them all null and
// fixes the order of the tests: the stream pointer is reported first.
TEST_F(DomainTest, ArgumentTests)
{
    const char *const w = "w";
    struct Case {
        // False passes a null pointer for the stream; the local variable is then never handed to
        // the library.
        bool stream;
        const char *mission, *spacecraft, *instrument, *event;
        const char *message;
    };
    const Case cases[] = {
        {false, w, w, w, w, "Stream buffer pointer is NULL"},
        {true, nullptr, w, w, w, "mission argument is NULL"},
        {true, w, nullptr, w, w, "spacecraft argument is NULL"},
        {true, w, w, nullptr, w, "instrument argument is NULL"},
        {true, w, w, w, nullptr, "event argument is NULL"},
        {false, nullptr, nullptr, nullptr, nullptr, "Stream buffer pointer is NULL"},
    };
    LoopbackServer server;
    point_library_at(server.port(), true);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        int stream = kNoStream;
        EXPECT_EQ(
            TM_Select_Domain(c.stream ? &stream : nullptr, c.mission, c.spacecraft, c.instrument, c.event),
            TM_ERR_NULL_POINTER);
        EXPECT_STREQ(tme.message, c.message);
        EXPECT_EQ(stream, kNoStream);
    }
    // The server was listening all along, so a count of zero means the arguments were tested
    // before any connection was tried.
    server.stop();
    EXPECT_EQ(server.connections(), 0);
}

// Every failure of the connection step: the result, and no descriptor of
// the step left open.
TEST_F(DomainTest, FailedConnectionLeavesNoDescriptorOpen)
{
    // Serves as the data port in the grant of the refused data connection.
    const std::uint16_t refused = closed_loopback_port();
    struct Case {
        const char *what;
        bool threaded;
        // Takes the data server's port because that server is made anew for each case, and a grant
        // has to name it.
        std::function<Bytes(std::uint16_t)> setup_reply;  // empty bytes: hang up without answering
        // Left empty, the data server gets no session, as the client is not expected to reach it.
        Bytes ticket_reply;                               // what the data server answers to the ticket
        int result;
        // For client failures: the message names the server (the set-up
        // port, or for the data connection the data port) and ends with
        // the reason; errno holds the system's number for it.
        const char *message;
        int err;
    };
    // Complete as it stands, with the data port already in it, unlike the other messages, whose %u
    // is filled with the set-up port in the loop.
    const std::string data_refused =
        "Could not make data connection to server 127.0.0.1:" + std::to_string(refused) + ": " +
        std::strerror(ECONNREFUSED);
    // A grant is 8 bytes. None at all, 5 bytes and 12 bytes give three different errors. A status
    // other than zero from the server, positive or negative, is returned as it is, with no message
    // to compare; the data connection and the ticket come into play only after a good grant.
    const Case cases[] = {
        {"threaded announcement refused", true, [](std::uint16_t) { return reply(-2); }, {}, -2, nullptr, 0},
        {"no grant",
         false,
         [](std::uint16_t) { return reply(0); },
         {},
         TM_ERR_NO_DATA,
         "Set-up exchange with server 127.0.0.1:%u failed: Server returned no data?",
         EPROTO},
        {"partial grant",
         false,
         [](std::uint16_t) { return reply(0, hex("00 00 13 92 00")); },
         {},
         TM_ERR_INCOMPLETE_VALUES,
         "Set-up exchange with server 127.0.0.1:%u failed: Server returned incomplete set of bytes.",
         EPROTO},
        {"grant too long",
         false,
         [](std::uint16_t) { return reply(0, Bytes(12, 0)); },
         {},
         TM_ERR_BUFFER_TOO_SMALL,
         "Set-up exchange with server 127.0.0.1:%u failed: Response data too large for supplied buffer",
         EPROTO},
        {"grant refused with a status", false, [](std::uint16_t) { return reply(7); }, {}, 7, nullptr, 0},
        {"set-up server hangs up",
         false,
         [](std::uint16_t) { return Bytes{}; },
         {},
         TM_ERR_RECEIVE_FAILED,
         "Set-up exchange with server 127.0.0.1:%u failed: Server closed connection.",
         ECONNRESET},
        {"data connection refused",
         false,
         [refused](std::uint16_t) { return reply(0, be32(refused) + hex("00 00 00 01")); },
         {},
         TM_ERR_CONNECTION_FAILED,
         data_refused.c_str(),
         ECONNREFUSED},
        {"ticket refused with a status", false,
         [](std::uint16_t data) { return reply(0, be32(data) + hex("00 00 00 01")); }, reply(9), 9, nullptr,
         0},
        {"ticket refused with a negative status", false,
         [](std::uint16_t data) { return reply(0, be32(data) + hex("00 00 00 01")); }, reply(-3), -3, nullptr,
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackServer setup;
        LoopbackServer data;
        // Worked out before the session starts. The session refers to it, and setup.wait() below
        // ends the session while it still exists.
        const Bytes setup_reply = c.setup_reply(data.port());
        setup.serve({[&](LoopbackConnection &connection) {
            connection.read_request();
            if (setup_reply.empty()) return;
            connection.write(setup_reply);
            // Holds the server's end open after the reply, so that closing the connection is left
            // to the client, also when the grant was refused.
            connection.wait_for_close();
        }});
        if (!c.ticket_reply.empty()) data.serve({LoopbackServer::answer_each({c.ticket_reply})});
        point_library_at(setup.port(), c.threaded);
        // Gives the later test for a cleared tmerrno something to clear.
        gseerror(-1, "earlier failure");

        const int open_before = open_descriptor_count();
        int stream = kNoStream;
        // A value that a failed connection would not produce, so the number found afterwards must
        // have been set by the call.
        errno = EDOM;
        EXPECT_EQ(select_test_domain(&stream), c.result);
        // Saved at once, because the checks that follow may change errno themselves.
        const int err = errno;
        EXPECT_EQ(stream, kNoStream);
        if (c.message != nullptr) {
            char expected[512];
            // For the data connection message, which has no %u, the extra argument is simply
            // ignored.
            std::snprintf(expected, sizeof expected, c.message, static_cast<unsigned>(setup.port()));
            EXPECT_STREQ(tme.message, expected);
            EXPECT_EQ(err, c.err) << std::strerror(err);
        }
        // Only a positive status has to leave tmerrno at zero; for the negative ones, -2 and -3,
        // the result alone is checked.
        if (c.result > 0) {
            EXPECT_EQ(tmerrno, 0);
        }
        setup.wait();  // returns once the client has closed the set-up connection
        data.stop();   // the servers have closed their ends: count what is left
        EXPECT_EQ(open_descriptor_count(), open_before);
    }
}

// Failures on the very first connection. Both modes start by connecting to the configured server,
// so each case runs in both and expects the same message, result and errno.
TEST_F(DomainTest, UnreachableServerLeavesNoDescriptorOpen)
{
    struct Case {
        const char *host;
        std::uint16_t port;
        int result;
        const char *message;
        int err;
    };
    const std::uint16_t closed = closed_loopback_port();
    const std::string refused = std::string(": ") + std::strerror(ECONNREFUSED);
    const std::string closed_at = ":" + std::to_string(closed) + refused;
    const std::string not_found = std::string(":5009: ") + gai_strerror(EAI_NONAME);
    // The message names host:port and the system's reason, and errno holds
    // the system's number for it (the resolver's own for a name that does
    // not resolve), whatever the catalogue lookup did to errno meanwhile.
    const std::string messages[] = {"Could not find host " + not_found,
                                    "Could not make setup connection to server 127.0.0.1" + closed_at,
                                    "Could not make setup connection to server localhost" + closed_at};
    // The empty host name reaches the resolver and fails there, so the message has nothing between
    // "host" and the colon. The numeric and the named host both fail on connecting, and the
    // message repeats the host as it was given.
    const Case cases[] = {
        {"", 5009, TM_ERR_HOST_NOT_FOUND, messages[0].c_str(), EAI_NONAME},
        {"127.0.0.1", closed, TM_ERR_CONNECTION_FAILED, messages[1].c_str(), ECONNREFUSED},
        {"localhost", closed, TM_ERR_CONNECTION_FAILED, messages[2].c_str(), ECONNREFUSED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        for (bool threaded : {false, true}) {
            point_library_at(c.port, threaded);
            // Replaces the host set by point_library_at and keeps its port and mode.
            setenv("VELDAN_Server", c.host, 1);
            const int open_before = open_descriptor_count();
            int stream = kNoStream;
            errno = EDOM;
            EXPECT_EQ(select_test_domain(&stream), c.result);
            EXPECT_EQ(errno, c.err);
            EXPECT_STREQ(tme.message, c.message);
            EXPECT_EQ(stream, kNoStream);
            EXPECT_EQ(open_descriptor_count(), open_before);
        }
    }
}

// Does without point_library_at, so the address can only come from the two setters; the mode is
// the one setting made directly.
TEST_F(DomainTest, SelectedServerAndPortReachTheNextConnection)
{
    LoopbackServer server;
    server.serve({LoopbackServer::answer_each({reply(0), reply(0)})});
    setenv("VELDAN_SERVER_THREADED", "1", 1);
    ASSERT_EQ(TM_Select_Server("127.0.0.1"), 0);
    ASSERT_EQ(TM_Select_Port(server.port()), 0);
    int stream = kNoStream;
    ASSERT_EQ(select_test_domain(&stream), 0);
    close(stream);
    server.wait();
    EXPECT_EQ(server.connections(), 1);
}

// A refused port must leave the variable as it was, here unset, and an accepted one is stored as
// decimal text. Both ends of the range are tried with the values next to them.
TEST_F(DomainTest, SelectPortRange)
{
    struct Case {
        int port;
        int result;
        const char *stored;  // VELDAN_TM afterwards, null when unset
    };
    // One bound with the connection: every TCP port, 1 to 65535.
    for (const Case c :
         {Case{1, 0, "1"}, Case{65534, 0, "65534"}, Case{65535, 0, "65535"},
          Case{0, TM_ERR_VALUE_OUT_OF_BOUNDS, nullptr}, Case{65536, TM_ERR_VALUE_OUT_OF_BOUNDS, nullptr},
          Case{-1, TM_ERR_VALUE_OUT_OF_BOUNDS, nullptr}}) {
        SCOPED_TRACE(c.port);
        // Clears what the previous case stored, so that the value read back belongs to this call.
        unsetenv("VELDAN_TM");
        EXPECT_EQ(TM_Select_Port(c.port), c.result);
        if (c.result != 0) {
            EXPECT_STREQ(tme.message, "Port number outside valid range.");
        }
        const char *stored = getenv("VELDAN_TM");
        if (c.stored == nullptr)
            EXPECT_EQ(stored, nullptr);
        else
            EXPECT_STREQ(stored, c.stored);
        // A port the setter stores passes the connection's bound too (and
        // fails only on connecting), given as a parameter or explicitly.
        if (c.result == 0) {
            setenv("VELDAN_Server", "127.0.0.1", 1);
            TM_Set_Timeout(-1, 2000);  // whatever may listen there, the test ends
            int stream = kNoStream;
            // Any other outcome will do, even success, since it depends on what listens on that
            // port of the machine.
            EXPECT_NE(select_test_domain(&stream), TM_ERR_VALUE_OUT_OF_BOUNDS) << tme.message;
            // SetUp does nothing about the timeout, so it is put back here.
            TM_Set_Timeout(-1, 0);
            // Something may have been listening and the connection made; the stream then has to be
            // closed here.
            if (stream != kNoStream) close(stream);
            const TM_Server at{"127.0.0.1", c.port, 1, 2000};
            stream = kNoStream;
            EXPECT_NE(TM_Select_Domain_At(&stream, &at, "veldan", "veldan_a", "tirsal", "packet"),
                      TM_ERR_VALUE_OUT_OF_BOUNDS)
                << tme.message;
            if (stream != kNoStream) close(stream);
        }
    }
}

// The setters accept 254 characters, one fewer than the connection itself takes from the
// environment. A refused call leaves the value stored before it in place.
TEST_F(DomainTest, SelectServerAndSiteTextLimits)
{
    const std::string longest(254, 's');
    EXPECT_EQ(TM_Select_Server(longest.c_str()), 0);
    EXPECT_EQ(getenv("VELDAN_Server"), longest);
    EXPECT_EQ(TM_Select_Server((longest + "s").c_str()), TM_ERR_VALUE_OUT_OF_BOUNDS);
    EXPECT_STREQ(tme.message, "Variable length exceeds maximum number of characters.");
    EXPECT_EQ(getenv("VELDAN_Server"), longest);
    EXPECT_EQ(TM_Select_Server(nullptr), TM_ERR_NULL_POINTER);
    EXPECT_STREQ(tme.message, "String argument is NULL");

    EXPECT_EQ(TM_Select_Site((longest + "s").c_str()), TM_ERR_VALUE_OUT_OF_BOUNDS);
    EXPECT_STREQ(tme.message, "Variable length exceeds maximum number of characters.");
    EXPECT_EQ(TM_Select_Site(nullptr), TM_ERR_NULL_POINTER);
    EXPECT_STREQ(tme.message, "String argument is NULL");
    // No configuration file: the store's own failure comes back unrecorded.
    tmerrno = 0;
    // The longest text passes the length test and reaches the configuration store, which has no
    // file to work on. The zero in tmerrno shows that this -1 was not recorded as an error, unlike
    // the two failures above it.
    EXPECT_EQ(TM_Select_Site(longest.c_str()), -1);
    EXPECT_EQ(tmerrno, 0);
}

// What descriptor `fd` of this process refers to ("socket:[1234]"), or "".
std::string descriptor_target(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[256];
    // readlink writes no terminating zero, so the string is built from the size it returns.
    const ssize_t size = readlink(link, target, sizeof target - 1);
    return size < 0 ? std::string() : std::string(target, static_cast<std::size_t>(size));
}

// A child started with fork and exec from a host holding an open stream
// inherits none of the stream's sockets: the child lists its own
// descriptors, and the stream's socket is not among them.
TEST_F(DomainTest, ChildOfTheHostInheritsNoStreamSocket)
{
    for (const bool threaded : {true, false}) {
        SCOPED_TRACE(threaded ? "threaded" : "default");
        LoopbackServer data;
        LoopbackServer server;
        if (threaded) {
            server.serve({LoopbackServer::answer_each({reply(0), reply(0)})});
        } else {
            // The single reply carries the grant; the ticket and the domain request are then
            // answered by the data server.
            server.serve({LoopbackServer::answer_each({reply(0, be32(data.port()) + hex("00 00 00 01"))})});
            data.serve({LoopbackServer::answer_each({reply(0), reply(0)})});
        }
        point_library_at(server.port(), threaded);
        int stream = kNoStream;
        ASSERT_EQ(select_test_domain(&stream), 0);
        // Descriptors 0 to 2 are the standard ones, which a child is meant to inherit, so a stream
        // must lie above them.
        EXPECT_GT(stream, STDERR_FILENO);
        EXPECT_NE(fcntl(stream, F_GETFD) & FD_CLOEXEC, 0);
        // The number in brackets identifies the socket itself, so the same text in the child's
        // listing would mean the child holds it too.
        const std::string socket = descriptor_target(stream);
        ASSERT_EQ(socket.rfind("socket:", 0), 0u) << socket;

        int pipe_fds[2];
        // Both ends close on exec. The copy that dup2 puts on standard output does not carry the
        // flag, so it is the only one the shell keeps.
        ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            dup2(pipe_fds[1], STDOUT_FILENO);
            // $$ is the shell's own process number, so it lists what survived the exec. The final
            // exit 0 hides a readlink that failed on a descriptor already closed again.
            execl("/bin/sh", "sh", "-c", "for f in /proc/$$/fd/*; do readlink \"$f\"; done; exit 0",
                  (char *)nullptr);
            // Reached only if the exec failed. _exit leaves the parent's copied buffers and exit
            // handlers alone, and 127 makes the status check below fail.
            _exit(127);
        }
        // While the parent holds a write end, the read loop would never see the end of the output.
        close(pipe_fds[1]);
        std::string listing;
        char block[512];
        for (ssize_t got; (got = read(pipe_fds[0], block, sizeof block)) > 0;)
            listing.append(block, static_cast<std::size_t>(got));
        close(pipe_fds[0]);
        int status = 0;
        // Waited for only after reading to the end, as a child with more output than the pipe
        // holds could not finish otherwise.
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << listing;
        // Without this an empty listing would pass the next check and prove nothing.
        EXPECT_NE(listing.find("pipe:"), std::string::npos) << "the listing itself is seen: " << listing;
        EXPECT_EQ(listing.find(socket), std::string::npos) << listing;
        close(stream);
    }
}

// A close whose exchange fails because the connection is broken releases
// the socket; a status from a healthy server keeps the stream open.
TEST_F(DomainTest, CloseReleasesABrokenStreamAndKeepsOneThatAnswered)
{
    struct Case {
        const char *what;
        // Runs before TM_Close, so a reply written here is already waiting when the request goes
        // out.
        std::function<void(ScriptedPeer &)> server;
        int result;
        bool closed;
    };
    const Case cases[] = {
        {"server gone: the request cannot be sent", [](ScriptedPeer &p) { p.close_server(); },
         TM_ERR_SEND_FAILED, true},
        {"server hung up: no reply", [](ScriptedPeer &p) { p.end_replies(); }, TM_ERR_RECEIVE_FAILED, true},
        {"server refuses the close", [](ScriptedPeer &p) { p.write(reply(3)); }, 3, false},
        {"server closes", [](ScriptedPeer &p) { p.write(reply(0)); }, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedPeer peer;
        c.server(peer);
        const int stream = peer.stream();
        EXPECT_EQ(TM_Close(stream), c.result);
        // F_GETFD fails on a closed descriptor, which shows whether TM_Close released it.
        EXPECT_EQ(fcntl(stream, F_GETFD) == -1, c.closed);
        // Told to the peer only when the descriptor is gone; after a refused close the stream is
        // still open and stays with the peer.
        if (c.closed) peer.release_stream();
    }
}

// Connections whose server has gone, each closed with TM_Close: no
// descriptor is left behind, however many there are.
TEST_F(DomainTest, ClosingManyDeadConnectionsLeavesTheDescriptorCountFlat)
{
    constexpr int kConnections = 200;
    LoopbackServer server;
    // Each session answers the announcement and the domain request, then
    // hangs up.
    server.serve(std::vector<LoopbackServer::Session>(kConnections,
                                                      LoopbackServer::answer_each({reply(0), reply(0)})));
    point_library_at(server.port(), true);
    // Taken before the first connection: one descriptor left per connection would raise the count
    // by 200.
    const int open_before = open_descriptor_count();
    int failures = 0;
    for (int k = 0; k < kConnections; ++k) {
        int stream = kNoStream;
        if (select_test_domain(&stream) != 0) {
            ++failures;
            continue;
        }
        const int rc = TM_Close(stream);
        // Whether the hang-up is noticed while sending or while waiting for the reply is a matter
        // of timing, so both are accepted; any other result, success included, counts as a
        // failure.
        if (rc != TM_ERR_SEND_FAILED && rc != TM_ERR_RECEIVE_FAILED) ++failures;
    }
    server.wait();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(open_descriptor_count(), open_before);
}

}  // namespace
