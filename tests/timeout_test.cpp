// Reply time limits: a server that never answers (connecting and replying,
// both connection modes), half a reply, a reply that trickles in past the
// limit, signals during the wait, and what the stream is afterwards.
//
// The limits here are a few hundred milliseconds; a call must end within
// its limit plus a margin wide enough for a loaded machine.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bytes.h"
#include "exchange/stream_limits.h"
#include "loopback_server.h"
#include "scripted_peer.h"
#include "stalled_listener.h"
#include "temp_dir.h"
#include "tmclient.h"

namespace {

constexpr int kLimitMs = 300;
constexpr int kMarginMs = 700;

// Runs `call` and checks that it gave up with TM_ERR_TIMED_OUT once its limit ran out,
// not before and not long after.
template <typename Call>
void expect_timed_out(int limit_ms, Call call)
{
    const auto start = std::chrono::steady_clock::now();
    const int rc = call();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    EXPECT_EQ(rc, TM_ERR_TIMED_OUT);
    EXPECT_EQ(tmerrno, TM_ERR_TIMED_OUT);
    EXPECT_GE(elapsed, limit_ms - 5);
    EXPECT_LT(elapsed, limit_ms + kMarginMs);
}

// A session that reads one request and then never answers.
void read_and_stay_silent(LoopbackConnection &c)
{
    c.read_request();
    c.wait_for_close();
}

class TimeoutTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        use_shipped_catalogue();
        descriptors_ = open_descriptor_count();
    }
    void TearDown() override
    {
        TM_Set_Timeout(-1, 0);
        EXPECT_EQ(open_descriptor_count(), descriptors_) << "a descriptor was left open";
    }

    PrivateHome home_;
    int descriptors_ = 0;
};

// ---------------------------------------------------------------------------
// TM_Select_Domain under the limit for new connections

class DomainTimeoutTest : public TimeoutTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DomainTimeoutTest, ConnectingToAListenerThatNeverLetsUsInTimesOut)
{
    StalledListener listener;
    point_library_at(listener.port(), GetParam());
    ASSERT_EQ(TM_Set_Timeout(-1, kLimitMs), 0);
    int stream = -77;
    int err = 0;
    expect_timed_out(kLimitMs, [&] {
        const int rc = select_test_domain(&stream);
        err = errno;
        return rc;
    });
    EXPECT_EQ(err, ETIMEDOUT);
    EXPECT_NE(std::strstr(tme.message, ("127.0.0.1:" + std::to_string(listener.port())).c_str()), nullptr)
        << tme.message;
    EXPECT_EQ(stream, -77);
}

TEST_P(DomainTimeoutTest, ASetUpRequestNeverAnsweredTimesOut)
{
    LoopbackServer server;
    server.serve({read_and_stay_silent});
    point_library_at(server.port(), GetParam());
    ASSERT_EQ(TM_Set_Timeout(-1, kLimitMs), 0);
    int stream = -77;
    int err = 0;
    expect_timed_out(kLimitMs, [&] {
        const int rc = select_test_domain(&stream);
        err = errno;
        return rc;
    });
    EXPECT_EQ(err, ETIMEDOUT);
    EXPECT_NE(std::strstr(tme.message, ("127.0.0.1:" + std::to_string(server.port())).c_str()), nullptr)
        << tme.message;
    EXPECT_EQ(stream, -77);
    server.stop();
}

TEST_P(DomainTimeoutTest, ADomainRequestNeverAnsweredTimesOutAndTheStreamIsClosedByTMClose)
{
    LoopbackServer server;
    if (GetParam()) {
        server.serve({[](LoopbackConnection &c) {
            c.read_request();
            c.write(reply(0));
            read_and_stay_silent(c);
        }});
    } else {
        const std::uint16_t port = server.port();
        server.serve({[port](LoopbackConnection &c) {
                          c.read_request();
                          c.write(reply(0, be32(port) + be32(7)));
                      },
                      [](LoopbackConnection &c) {
                          c.read_request();
                          c.write(reply(0));
                          read_and_stay_silent(c);
                      }});
    }
    point_library_at(server.port(), GetParam());
    ASSERT_EQ(TM_Set_Timeout(-1, kLimitMs), 0);
    int stream = -77;
    expect_timed_out(kLimitMs, [&] { return select_test_domain(&stream); });
    ASSERT_GE(stream, 0);  // the stream is stored whatever the domain request gave
    // Shut down: later calls fail at once; TM_Close releases the descriptor.
    EXPECT_EQ(TM_Noop(stream), TM_ERR_SEND_FAILED);
    EXPECT_EQ(TM_Close(stream), TM_ERR_SEND_FAILED);
    server.stop();
}

INSTANTIATE_TEST_SUITE_P(BothModes, DomainTimeoutTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? std::string("Threaded") : std::string("Ticket");
                         });

TEST_F(TimeoutTest, TheDataConnectionOfTheTicketModeIsBoundedToo)
{
    StalledListener listener;
    LoopbackServer server;
    const std::uint16_t data_port = listener.port();
    server.serve({[data_port](LoopbackConnection &c) {
        c.read_request();
        c.write(reply(0, be32(data_port) + be32(7)));
    }});
    point_library_at(server.port(), false);
    ASSERT_EQ(TM_Set_Timeout(-1, kLimitMs), 0);
    int stream = -77;
    expect_timed_out(kLimitMs, [&] { return select_test_domain(&stream); });
    EXPECT_NE(std::string(tme.message).find("data"), std::string::npos) << tme.message;
    server.stop();
}

// The environment gives the first value of the limit for new connections.
// It is read once per process, so the check runs in a fresh process: this
// test program again, with only the disabled test below.
TEST_F(TimeoutTest, VeldanTmTimeoutGivesTheLimitForNewConnections)
{
    StalledListener listener;
    point_library_at(listener.port(), true);
    setenv("VELDAN_TM_TIMEOUT", "200", 1);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execl("/proc/self/exe", "timeout_test", "--gtest_also_run_disabled_tests",
              "--gtest_filter=TimeoutTest.DISABLED_SelectDomainUnderTheEnvironmentsLimit",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    unsetenv("VELDAN_TM_TIMEOUT");
    int status = 0;
    pid_t done = 0;
    for (int waited = 0; waited < 200 && (done = waitpid(child, &status, WNOHANG)) == 0; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the connection did not give up under VELDAN_TM_TIMEOUT";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(TimeoutTest, DISABLED_SelectDomainUnderTheEnvironmentsLimit)
{
    int stream = -77;
    expect_timed_out(200, [&] { return select_test_domain(&stream); });
}

// Runs the disabled case `test` of this program in a fresh process with
// VELDAN_TM_TIMEOUT set to `value`; true when it passed within 10 s.
bool passes_in_a_fresh_process(const char *test, const char *value)
{
    setenv("VELDAN_TM_TIMEOUT", value, 1);
    const std::string filter = std::string("--gtest_filter=TimeoutTest.") + test;
    const pid_t child = fork();
    if (child == 0) {
        execl("/proc/self/exe", "timeout_test", "--gtest_also_run_disabled_tests", filter.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    unsetenv("VELDAN_TM_TIMEOUT");
    if (child < 0) return false;
    int status = 0;
    pid_t done = 0;
    for (int waited = 0; waited < 200 && (done = waitpid(child, &status, WNOHANG)) == 0; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A mistyped limit must not silently mean "no limit": the connection is
// refused, naming the variable and its text, until a limit is set.
TEST_F(TimeoutTest, MistypedVeldanTmTimeoutRefusesTheConnection)
{
    StalledListener listener;
    point_library_at(listener.port(), true);
    for (const char *value : {"5s", "1e3", "0x10", "-5", "2147483648", " 200", "200 ", "+5", "99999999999999999999"}) {
        SCOPED_TRACE(value);
        EXPECT_TRUE(passes_in_a_fresh_process("DISABLED_SelectDomainRefusesTheEnvironmentsText", value));
    }
}

TEST_F(TimeoutTest, DISABLED_SelectDomainRefusesTheEnvironmentsText)
{
    const std::string value = std::getenv("VELDAN_TM_TIMEOUT");
    int stream = -77;
    EXPECT_EQ(select_test_domain(&stream), TM_ERR_VALUE_OUT_OF_BOUNDS);
    EXPECT_EQ(tmerrno, TM_ERR_VALUE_OUT_OF_BOUNDS);
    EXPECT_EQ(stream, -77);
    const std::string message = tme.message;
    EXPECT_NE(message.find("VELDAN_TM_TIMEOUT"), std::string::npos) << message;
    EXPECT_NE(message.find("\"" + value + "\""), std::string::npos) << message;
    // Refused again, not only once.
    EXPECT_EQ(select_test_domain(&stream), TM_ERR_VALUE_OUT_OF_BOUNDS);
    // A limit set by the program replaces the text.
    ASSERT_EQ(TM_Set_Timeout(-1, 200), 0);
    expect_timed_out(200, [&] { return select_test_domain(&stream); });
}

TEST(LimitText, DecimalDigitsOnlyWithinIntRange)
{
    struct Case {
        const char *text;
        bool accepted;
        int value;
    };
    const Case cases[] = {
        {"0", true, 0},        {"250", true, 250},    {"007", true, 7},        {"2147483647", true, 2147483647},
        {"2147483648", false, 0}, {"", false, 0},           {"5s", false, 0},           {"1e3", false, 0},
        {"0x10", false, 0},       {"-5", false, 0},         {"+5", false, 0},           {" 5", false, 0},
        {"5 ", false, 0},         {"1_000", false, 0},      {"99999999999999999999", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        int value = -1;
        EXPECT_EQ(tm_limits::parse_limit_text(c.text, &value), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(value, c.value);
        }
    }
}

// ---------------------------------------------------------------------------
// Replies on an open stream

class StreamTimeoutTest : public TimeoutTest {
protected:
    void SetUp() override
    {
        TimeoutTest::SetUp();
        owned_peer_ = std::make_unique<ScriptedPeer>();
        ASSERT_EQ(TM_Set_Timeout(peer().stream(), kLimitMs), 0);
    }
    void TearDown() override
    {
        owned_peer_.reset();
        TimeoutTest::TearDown();
    }
    // The stream after a time-out: shut down, every call fails at once,
    // TM_Close releases the descriptor.
    void expect_shut_down_and_released()
    {
        const auto start = std::chrono::steady_clock::now();
        double position = 0;
        EXPECT_EQ(TM_Get_Position(peer().stream(), &position), TM_ERR_SEND_FAILED);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kLimitMs));
        const int before = open_descriptor_count();
        EXPECT_EQ(TM_Close(peer().stream()), TM_ERR_SEND_FAILED);
        EXPECT_EQ(open_descriptor_count(), before - 1);
        peer().release_stream();
    }
    std::unique_ptr<ScriptedPeer> owned_peer_;
    ScriptedPeer &peer() { return *owned_peer_; }
};

TEST_F(StreamTimeoutTest, SilenceHalfAReplyOrATrickleEachEndWithinTheLimit)
{
    struct Case {
        const char *what;
        std::function<void(ScriptedPeer &)> serve;
    };
    const Case cases[] = {
        {"silence", [](ScriptedPeer &) {}},
        {"half a header", [](ScriptedPeer &p) { p.write(hex("00 00 00")); }},
        {"header without its body", [](ScriptedPeer &p) { p.write(hex("00 00 00 0C 00 00 00 00 40")); }},
        {"a byte every 100 ms",
         [](ScriptedPeer &p) {
             const Bytes whole = reply(0, Bytes(16, 1));
             for (const std::uint8_t byte : whole) {
                 try {
                     p.write({byte});
                 } catch (const std::exception &) {
                     return;  // the client shut the stream down
                 }
                 std::this_thread::sleep_for(std::chrono::milliseconds(100));
             }
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedPeer peer;
        ASSERT_EQ(TM_Set_Timeout(peer.stream(), kLimitMs), 0);
        std::thread server([&] { c.serve(peer); });
        double values[4];
        int count = 0;
        expect_timed_out(kLimitMs, [&] { return TM_Get_Item_R8(peer.stream(), "X", values, 4, &count); });
        server.join();
        EXPECT_EQ(TM_Noop(peer.stream()), TM_ERR_SEND_FAILED);
        EXPECT_EQ(TM_Close(peer.stream()), TM_ERR_SEND_FAILED);
        peer.release_stream();
    }
}

TEST_F(StreamTimeoutTest, ASignalDuringTheWaitResumesAgainstTheSameDeadline)
{
    struct sigaction action {};
    action.sa_handler = [](int) {};  // no SA_RESTART: each wait fails with EINTR
    struct sigaction previous {};
    sigaction(SIGALRM, &action, &previous);
    itimerval every{{0, 40000}, {0, 40000}};
    setitimer(ITIMER_REAL, &every, nullptr);
    double values[4];
    int count = 0;
    expect_timed_out(kLimitMs, [&] { return TM_Get_Item_R8(peer().stream(), "X", values, 4, &count); });
    // The pipelined calls wait the same way.
    ScriptedPeer other;
    ASSERT_EQ(TM_Set_Timeout(other.stream(), kLimitMs), 0);
    TM_Column column{"X", TM_ITEM_R8, 4, values, nullptr, nullptr};
    int events = 0;
    expect_timed_out(kLimitMs, [&] { return TM_Read_Columns(other.stream(), &column, 1, 10, 0, &events); });
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    expect_shut_down_and_released();
}

TEST_F(StreamTimeoutTest, ColumnReadsKeepTheRowsBeforeTheServerFellSilent)
{
    std::thread server([this] {
        try {
            for (int e = 0; e < 3; ++e) {
                peer().read_request();
                peer().write(reply(0));
                peer().read_request();
                peer().write(reply(0, be32(static_cast<std::uint32_t>(e))));
            }
        } catch (const std::exception &) {
        }
    });
    int values[10] = {};
    TM_Column column{"N", TM_ITEM_I4, 1, values, nullptr, nullptr};
    int events = 0;
    expect_timed_out(kLimitMs, [&] { return TM_Read_Columns(peer().stream(), &column, 1, 10, 4, &events); });
    server.join();
    EXPECT_EQ(events, 3);
    EXPECT_EQ(values[2], 2);
    expect_shut_down_and_released();
}

TEST_F(StreamTimeoutTest, RepliesWithinTheLimitAndLimitZeroWaitAsLongAsItTakes)
{
    // A reply that comes in pieces, each well within the limit and all of it too.
    std::thread server([this] {
        peer().read_request();
        const Bytes whole = reply(0, hex("40 C1 94 40 00 00 00 00"));
        peer().write(Bytes(whole.begin(), whole.begin() + 6));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        peer().write(Bytes(whole.begin() + 6, whole.end()));
    });
    double value = 0;
    int count = 0;
    EXPECT_EQ(TM_Get_Item_R8(peer().stream(), "X", &value, 1, &count), 0);
    server.join();
    EXPECT_EQ(value, 9000.5);

    // Without a limit a reply later than the old limit still arrives.
    ASSERT_EQ(TM_Set_Timeout(peer().stream(), 0), 0);
    std::thread late([this] {
        peer().read_request();
        std::this_thread::sleep_for(std::chrono::milliseconds(kLimitMs + 200));
        peer().write(reply(0));
    });
    EXPECT_EQ(TM_Noop(peer().stream()), 0);
    late.join();
}

TEST_F(TimeoutTest, SetTimeoutRefusesANegativeLimitAndWhatIsNotAConnection)
{
    EXPECT_EQ(TM_Set_Timeout(-1, -1), TM_ERR_VALUE_OUT_OF_BOUNDS);
    EXPECT_EQ(TM_Set_Timeout(-2, 100), TM_ERR_VALUE_OUT_OF_BOUNDS);
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    EXPECT_EQ(TM_Set_Timeout_c(pipe_ends[0], 100), TM_ERR_VALUE_OUT_OF_BOUNDS);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    EXPECT_EQ(TM_Set_Timeout(-1, 0), 0);
}

}  // namespace
