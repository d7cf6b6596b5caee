// Explicit server settings, and readers that survive broken links, resume
// at their cursor without losing or repeating rows, and follow live data.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bytes.h"
#include "link_proxy.h"
#include "loopback_server.h"
#include "packet_files.h"
#include "reader/reader_internal.h"
#include "sim_process.h"
#include "stream_player.h"
#include "tmclient.h"

namespace {

constexpr char kMission[] = "veldan", kSpacecraft[] = "veldan_a", kInstrument[] = "tirsal",
               kEvent[] = "packet";

// ---------------------------------------------------------------------------
// Packet files

// Appends numbered packets to `path` (the tests' one packet encoder).
void append_packets(const std::string &path, const std::vector<std::uint32_t> &coarse,
                    unsigned first_sequence)
{
    ASSERT_TRUE(append_numbered_packets(path, coarse, first_sequence)) << path;
}

// n packets one second apart from a second in December 2006.
std::vector<std::uint32_t> seconds(std::size_t n, std::uint32_t from = 1545000000u)
{
    std::vector<std::uint32_t> times(n);
    for (std::size_t i = 0; i < n; ++i) times[i] = from + static_cast<std::uint32_t>(i);
    return times;
}

// ---------------------------------------------------------------------------
// Rows

// The rows of the three columns the tests read, appended call by call.
struct Rows {
    std::vector<double> time;
    std::vector<int> sequence;
    std::vector<std::string> data;
    bool operator==(const Rows &o) const
    {
        return time == o.time && sequence == o.sequence && data == o.data;
    }
    std::size_t size() const { return time.size(); }
};

constexpr int kBatch = 5000;
constexpr int kDataWidth = 32;

struct Buffers {
    std::vector<double> time = std::vector<double>(kBatch);
    std::vector<int> sequence = std::vector<int>(kBatch);
    std::vector<char> data = std::vector<char>(static_cast<std::size_t>(kBatch) * kDataWidth);
    std::vector<int> statuses = std::vector<int>(3 * kBatch);
    TM_Column columns[3] = {
        {"CCSDS_SCET_UR8", TM_ITEM_R8, 1, time.data(), nullptr, statuses.data()},
        {"CCSDS_SEQUENCE_COUNT", TM_ITEM_I4, 1, sequence.data(), nullptr, statuses.data() + kBatch},
        {"CCSDS_USER_DATA", TM_ITEM_CHAR, kDataWidth, data.data(), nullptr, statuses.data() + 2 * kBatch},
    };
    void append(int n, Rows *rows) const
    {
        for (int r = 0; r < n; ++r) {
            for (int c = 0; c < 3; ++c) EXPECT_EQ(statuses[static_cast<std::size_t>(c * kBatch + r)], 0) << r;
            rows->time.push_back(time[static_cast<std::size_t>(r)]);
            rows->sequence.push_back(sequence[static_cast<std::size_t>(r)]);
            rows->data.emplace_back(&data[static_cast<std::size_t>(r) * kDataWidth]);
        }
    }
};

// Every row of a named stream, read directly with TM_Read_Columns.
Rows read_directly(const SimProcess &sim, const std::string &name)
{
    TM_Server at{"127.0.0.1", sim.port(), 1, 10000};
    int stream = -1;
    Rows rows;
    EXPECT_EQ(TM_Select_Domain_At(&stream, &at, kMission, kSpacecraft, kInstrument, kEvent), 0);
    EXPECT_EQ(TM_Select_Stream(stream, name.c_str()), 0);
    Buffers b;
    for (;;) {
        int n = 0;
        const int rc = TM_Read_Columns(stream, b.columns, 3, kBatch, 0, &n);
        b.append(n, &rows);
        if (rc != 0) {
            EXPECT_EQ(rc, -2030);
            break;
        }
    }
    TM_Close(stream);
    return rows;
}

TM_Reader_Options options_for(const TM_Server *server, const char *name, int retries, int follow_ms = 0)
{
    TM_Reader_Options o{};
    o.server = server;
    o.mission = kMission;
    o.spacecraft = kSpacecraft;
    o.instrument = kInstrument;
    o.event = kEvent;
    o.stream = name;
    o.retries = retries;
    o.follow_ms = follow_ms;
    return o;
}

// Reads until the reader's result is not 0 (or, with `until` rows, until
// that many); returns that result.
int read_all(TM_Reader *reader, Rows *rows, std::size_t until = SIZE_MAX)
{
    Buffers b;
    for (;;) {
        int n = -1;
        const int rc = TM_Reader_Read(reader, b.columns, 3, kBatch, &n);
        b.append(n, rows);
        if (rc != 0 || rows->size() >= until) return rc;
    }
}

class ReaderTest : public ::testing::Test {
protected:
    void SetUp() override { tm_reader::set_back_off(10, 200); }
    void TearDown() override { tm_reader::set_back_off(100, 5000); }
};

// ---------------------------------------------------------------------------
// TM_Select_Domain_At

// A loopback session that notes the command of the first request and
// refuses it, so the connection step fails after the choice was made.
TEST(SelectDomainAtTest, GivenFieldsWinOverTheEnvironment)
{
    struct Case {
        const char *what;
        int threaded_given;
        bool threaded_in_environment;
        std::uint8_t first_command;
    };
    const Case cases[] = {
        {"threaded given, environment says ticket", 1, false, 21},
        {"ticket given, environment says threaded", 0, true, 22},
        {"left to the environment: threaded", -1, true, 21},
        {"left to the environment: ticket", -1, false, 22},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackServer server;
        server.serve({LoopbackServer::answer_each({reply(-7)})});
        // The environment names a host that does not resolve and a port
        // where nothing listens: only the given host and port reach the server.
        setenv("VELDAN_Server", "host.invalid", 1);
        setenv("VELDAN_TM", std::to_string(closed_loopback_port()).c_str(), 1);
        if (c.threaded_in_environment)
            setenv("VELDAN_SERVER_THREADED", "", 1);
        else
            unsetenv("VELDAN_SERVER_THREADED");
        TM_Server at{"127.0.0.1", server.port(), c.threaded_given, 5000};
        int stream = -1;
        const int rc = TM_Select_Domain_At(&stream, &at, kMission, kSpacecraft, kInstrument, kEvent);
        server.wait();
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0][4], c.first_command);
        // A refused threaded announcement with a negative status fails the
        // call; so does a refused ticket.
        EXPECT_EQ(rc, -7);
        EXPECT_EQ(stream, -1);
    }
    unsetenv("VELDAN_SERVER_THREADED");
}

TEST(SelectDomainAtTest, NullServerAndLeftFieldsBehaveAsSelectDomain)
{
    const std::uint16_t closed = closed_loopback_port();
    point_library_at(closed, true);
    int stream = -1;
    EXPECT_EQ(TM_Select_Domain(&stream, kMission, kSpacecraft, kInstrument, kEvent),
              TM_ERR_CONNECTION_FAILED);
    EXPECT_EQ(TM_Select_Domain_At(&stream, nullptr, kMission, kSpacecraft, kInstrument, kEvent),
              TM_ERR_CONNECTION_FAILED);
    TM_Server left{nullptr, 0, -1, -1};
    EXPECT_EQ(TM_Select_Domain_At(&stream, &left, kMission, kSpacecraft, kInstrument, kEvent),
              TM_ERR_CONNECTION_FAILED);
    EXPECT_EQ(stream, -1);

    SimProcess sim;
    sim.point_client_here(true);
    ASSERT_EQ(TM_Select_Domain_At(&stream, nullptr, kMission, kSpacecraft, kInstrument, kEvent), 0);
    EXPECT_EQ(TM_Noop(stream), 0);
    EXPECT_EQ(TM_Close(stream), 0);
    // Only the port given: the host still comes from the environment.
    point_library_at(closed, false);
    TM_Server port_only{nullptr, sim.port(), -1, -1};
    ASSERT_EQ(TM_Select_Domain_At(&stream, &port_only, kMission, kSpacecraft, kInstrument, kEvent), 0);
    EXPECT_EQ(TM_Close(stream), 0);
}

TEST(SelectDomainAtTest, GivenLimitBoundsTheConnectionAndItsReplies)
{
    // A server that takes the announcement and never answers.
    LoopbackServer server;
    server.serve({[](LoopbackConnection &c) {
        c.read_request();
        c.wait_for_close();
    }});
    TM_Set_Timeout(-1, 0);  // no default limit: only the given one can end the wait
    TM_Server at{"127.0.0.1", server.port(), 1, 150};
    int stream = -1;
    EXPECT_EQ(TM_Select_Domain_At(&stream, &at, kMission, kSpacecraft, kInstrument, kEvent),
              TM_ERR_TIMED_OUT);
    EXPECT_EQ(stream, -1);
    server.stop();
}

TEST(SelectDomainAtTest, BadGivenFieldsAreRefusedBeforeConnecting)
{
    const std::string long_host(256, 'h');
    const TM_Server cases[] = {
        {"127.0.0.1", -1, 1, 0},
        {"127.0.0.1", 65536, 1, 0},
        {long_host.c_str(), 5009, 1, 0},
    };
    for (const TM_Server &at : cases) {
        int stream = -1;
        EXPECT_EQ(TM_Select_Domain_At(&stream, &at, kMission, kSpacecraft, kInstrument, kEvent),
                  TM_ERR_VALUE_OUT_OF_BOUNDS)
            << at.port;
        EXPECT_EQ(stream, -1);
    }
}

// ---------------------------------------------------------------------------
// Readers against tmsim

class ReaderSimTest : public ReaderTest {
protected:
    static void SetUpTestSuite()
    {
        sim_ = new SimProcess();
        long_name_ = "long.ptp";
        append_packets(sim_->data_dir() + "/" + long_name_, seconds(120000), 0);
        reference_ = new Rows(read_directly(*sim_, long_name_));
    }
    static void TearDownTestSuite()
    {
        delete reference_;
        delete sim_;
    }
    static SimProcess *sim_;
    static std::string long_name_;
    static Rows *reference_;
};
SimProcess *ReaderSimTest::sim_ = nullptr;
std::string ReaderSimTest::long_name_;
Rows *ReaderSimTest::reference_ = nullptr;

TEST_F(ReaderSimTest, UnbrokenReadDeliversWhatTheColumnReadsDeliver)
{
    ASSERT_EQ(reference_->size(), 120000u);
    TM_Server at{"127.0.0.1", sim_->port(), 1, -1};
    const TM_Reader_Options o = options_for(&at, long_name_.c_str(), 0);
    TM_Reader *reader = TM_Reader_Open(&o);
    ASSERT_NE(reader, nullptr) << (tme.message ? tme.message : "");
    Rows rows;
    EXPECT_EQ(read_all(reader, &rows), -2030);
    EXPECT_TRUE(rows == *reference_);
    // The end is returned again, with no rows.
    Buffers b;
    int n = -1;
    EXPECT_EQ(TM_Reader_Read(reader, b.columns, 3, kBatch, &n), -2030);
    EXPECT_EQ(n, 0);
    TM_Reader_Counters counters{};
    EXPECT_EQ(TM_Reader_Stats(reader, &counters), 0);
    EXPECT_EQ(counters.reconnections, 0);
    EXPECT_EQ(counters.events, 120000);
    EXPECT_EQ(TM_Reader_Close(reader), 0);
}

TEST_F(ReaderSimTest, ReadThroughALinkResetManyTimesDeliversExactlyTheDirectRows)
{
    LinkProxy proxy({static_cast<std::uint16_t>(sim_->port()), 2906, 200000, 700000});
    TM_Server at{"127.0.0.1", proxy.port(), 1, 5000};
    const TM_Reader_Options o = options_for(&at, long_name_.c_str(), 5);
    TM_Reader *reader = TM_Reader_Open(&o);
    ASSERT_NE(reader, nullptr) << (tme.message ? tme.message : "");
    Rows rows;
    EXPECT_EQ(read_all(reader, &rows), -2030) << (tme.message ? tme.message : "");
    EXPECT_GE(proxy.resets(), 20);
    EXPECT_EQ(rows.size(), reference_->size());
    EXPECT_TRUE(rows == *reference_);
    TM_Reader_Counters counters{};
    TM_Reader_Stats(reader, &counters);
    EXPECT_GE(counters.reconnections, 20);
    EXPECT_EQ(counters.events, static_cast<long>(reference_->size()));
    TM_Reader_Close(reader);
}

TEST_F(ReaderSimTest, ALinkThatNeverComesBackEndsAfterTheRetriesWithWholeRows)
{
    LinkProxy proxy({static_cast<std::uint16_t>(sim_->port()), 1, 0, 0});
    TM_Server at{"127.0.0.1", proxy.port(), 1, 5000};
    const TM_Reader_Options o = options_for(&at, long_name_.c_str(), 3);
    TM_Reader *reader = TM_Reader_Open(&o);
    ASSERT_NE(reader, nullptr);
    Rows rows;
    ASSERT_EQ(read_all(reader, &rows, 10000), 0);
    proxy.set_down(true);
    const int rc = read_all(reader, &rows);
    // The link is reset as soon as it is made: the connect itself, or the
    // first request or reply, fails.
    EXPECT_TRUE(rc == TM_ERR_RECEIVE_FAILED || rc == TM_ERR_SEND_FAILED || rc == TM_ERR_CONNECTION_FAILED)
        << rc;
    EXPECT_EQ(tmerrno, rc);
    ASSERT_NE(tme.message, nullptr);
    EXPECT_NE(std::strstr(tme.message, "gave up after 3 reconnections"), nullptr) << tme.message;
    TM_Reader_Counters counters{};
    TM_Reader_Stats(reader, &counters);
    EXPECT_EQ(counters.reconnections, 3);
    // Every row delivered is whole and in place.
    ASSERT_GE(rows.size(), 10000u);
    ASSERT_LE(rows.size(), reference_->size());
    Rows prefix{{reference_->time.begin(), reference_->time.begin() + static_cast<long>(rows.size())},
                {reference_->sequence.begin(), reference_->sequence.begin() + static_cast<long>(rows.size())},
                {reference_->data.begin(), reference_->data.begin() + static_cast<long>(rows.size())}};
    EXPECT_TRUE(rows == prefix);
    // The link back: the next read goes on from the cursor with fresh retries.
    proxy.set_down(false);
    EXPECT_EQ(read_all(reader, &rows), -2030);
    EXPECT_TRUE(rows == *reference_);
    TM_Reader_Close(reader);
}

TEST_F(ReaderSimTest, AStreamRefusedOnReconnectionIsAFailureNotTheEndOfTheData)
{
    // The stream goes away while the reader is in the middle of it: each
    // reconnection's selection is refused with a server status, which
    // must be retried and then recorded, never returned as if the data
    // had ended there.
    const std::string name = "vanishing.ptp";
    const std::string path = sim_->data_dir() + "/" + name;
    append_packets(path, seconds(20000), 0);
    LinkProxy proxy({static_cast<std::uint16_t>(sim_->port()), 1, 0, 0});
    TM_Server at{"127.0.0.1", proxy.port(), 1, 5000};
    const TM_Reader_Options o = options_for(&at, name.c_str(), 2);
    TM_Reader *reader = TM_Reader_Open(&o);
    ASSERT_NE(reader, nullptr) << (tme.message ? tme.message : "");
    Rows rows;
    ASSERT_EQ(read_all(reader, &rows, 5000), 0);
    ASSERT_EQ(std::remove(path.c_str()), 0);
    proxy.set_down(true);  // resets the reader's link
    proxy.set_down(false);
    const int rc = read_all(reader, &rows);
    EXPECT_EQ(rc, TM_ERR_CONNECTION_FAILED);
    EXPECT_EQ(tmerrno, rc);
    ASSERT_NE(tme.message, nullptr);
    EXPECT_NE(std::strstr(tme.message, "refused the reader's selection"), nullptr) << tme.message;
    EXPECT_NE(std::strstr(tme.message, "gave up after 2 reconnections"), nullptr) << tme.message;
    EXPECT_LT(rows.size(), 20000u);
    // The next read tries again with fresh retries, and reports the same:
    // never the server's status as if the data had ended.
    const std::size_t before = rows.size();
    EXPECT_EQ(read_all(reader, &rows), TM_ERR_CONNECTION_FAILED);
    EXPECT_EQ(tmerrno, TM_ERR_CONNECTION_FAILED);
    EXPECT_NE(std::strstr(tme.message, "gave up after 2 reconnections"), nullptr) << tme.message;
    EXPECT_EQ(rows.size(), before);
    TM_Reader_Counters counters{};
    TM_Reader_Stats(reader, &counters);
    EXPECT_GE(counters.reconnections, 3);
    TM_Reader_Close(reader);
}

TEST_F(ReaderSimTest, AFileWhoseTimesGoBackIsReadWholeThroughResets)
{
    // Files need not be in time order: 1000 packets, then 1000 earlier ones,
    // then 500 at one time between them.
    const std::string name = "backwards.ptp";
    const std::string path = sim_->data_dir() + "/" + name;
    append_packets(path, seconds(1000, 1545010000u), 0);
    append_packets(path, seconds(1000, 1545000000u), 1000);
    append_packets(path, std::vector<std::uint32_t>(500, 1545005000u), 2000);
    const Rows reference = read_directly(*sim_, name);
    ASSERT_EQ(reference.size(), 2500u);
    for (const auto &[seed, retries] : {std::pair<int, int>{0, 0}, {7, 5}}) {
        SCOPED_TRACE(seed);
        LinkProxy proxy({static_cast<std::uint16_t>(sim_->port()), static_cast<std::uint64_t>(seed),
                         seed != 0 ? 20000u : 0u, seed != 0 ? 60000u : 0u});
        TM_Server at{"127.0.0.1", proxy.port(), 1, 5000};
        const TM_Reader_Options o = options_for(&at, name.c_str(), retries);
        TM_Reader *reader = TM_Reader_Open(&o);
        ASSERT_NE(reader, nullptr);
        Rows rows;
        EXPECT_EQ(read_all(reader, &rows), -2030) << (tme.message ? tme.message : "");
        EXPECT_TRUE(rows == reference) << rows.size();
        if (seed != 0) {
            EXPECT_GE(proxy.resets(), 3);
        }
        TM_Reader_Close(reader);
    }
}

TEST_F(ReaderSimTest, TheReaderNamesTheStatusesItsReadsSaw)
{
    // An item refused in every row, read in batches that fill (the stream
    // then stands at the last row) and in one batch that reaches the end
    // (no current event): either way the reader asks its own server why,
    // on its own connection, and the end is still reported as the end.
    const std::string name = "explained.ptp";
    append_packets(sim_->data_dir() + "/" + name, seconds(30), 0);
    for (int batch : {7, 100}) {
        SCOPED_TRACE(batch);
        TM_Server at{"127.0.0.1", sim_->port(), 1, 5000};
        const TM_Reader_Options o = options_for(&at, name.c_str(), 0);
        TM_Reader *reader = TM_Reader_Open(&o);
        ASSERT_NE(reader, nullptr);
        char item_name[64], description[256];
        EXPECT_EQ(
            TM_Reader_Explain(reader, -2040, item_name, sizeof item_name, description, sizeof description),
            TM_ERR_VALUE_OUT_OF_BOUNDS);  // not seen yet
        std::vector<double> time(static_cast<std::size_t>(batch));
        std::vector<int> values(static_cast<std::size_t>(batch)), statuses(static_cast<std::size_t>(batch));
        TM_Column columns[2] = {{"CCSDS_SCET_UR8", TM_ITEM_R8, 1, time.data(), nullptr, nullptr},
                                {"NO_SUCH_ITEM", TM_ITEM_I4, 1, values.data(), nullptr, statuses.data()}};
        int total = 0, rc = 0, n = 0;
        while ((rc = TM_Reader_Read(reader, columns, 2, batch, &n)) == 0) {
            total += n;
            for (int i = 0; i < n; ++i) EXPECT_EQ(statuses[static_cast<std::size_t>(i)], -2040);
        }
        total += n;
        EXPECT_EQ(rc, -2030);
        EXPECT_EQ(tmerrno, 0);
        EXPECT_EQ(total, 30);
        ASSERT_EQ(
            TM_Reader_Explain(reader, -2040, item_name, sizeof item_name, description, sizeof description),
            0);
        EXPECT_STREQ(item_name, "UNKNOWN_ITEM");
        EXPECT_NE(std::strstr(description, "no item of that name"), nullptr) << description;
        ASSERT_EQ(
            TM_Reader_Explain(reader, -2030, item_name, sizeof item_name, description, sizeof description),
            0);
        EXPECT_STREQ(item_name, "END_OF_DATA");
        // Cut to the buffer.
        char tiny[4];
        ASSERT_EQ(TM_Reader_Explain(reader, -2040, tiny, sizeof tiny, description, 1), 0);
        EXPECT_STREQ(tiny, "UNK");
        EXPECT_STREQ(description, "");
        EXPECT_EQ(TM_Reader_Explain(reader, -2040, nullptr, 1, description, 1), TM_ERR_NULL_POINTER);
        EXPECT_EQ(TM_Reader_Explain(reader, -2040, tiny, 0, description, 1), TM_ERR_BAD_BUFFER_SIZE);
        // The end again, unchanged.
        EXPECT_EQ(TM_Reader_Read(reader, columns, 2, batch, &n), -2030);
        EXPECT_EQ(n, 0);
        TM_Reader_Close(reader);
    }
}

TEST_F(ReaderSimTest, RetryTimeEndsTheRetriesOfALinkThatNeverComesBack)
{
    // No count limit: only the time ends the series of failed reconnections.
    LinkProxy proxy({static_cast<std::uint16_t>(sim_->port()), 1, 0, 0});
    TM_Server at{"127.0.0.1", proxy.port(), 1, 5000};
    const TM_Reader_Options o = options_for(&at, long_name_.c_str(), -1);
    TM_Reader *reader = TM_Reader_Open(&o);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(TM_Reader_Retry_For(reader, -1), TM_ERR_VALUE_OUT_OF_BOUNDS);
    EXPECT_EQ(TM_Reader_Retry_For(nullptr, 10), TM_ERR_NULL_POINTER);
    ASSERT_EQ(TM_Reader_Retry_For(reader, 300), 0);
    Rows rows;
    ASSERT_EQ(read_all(reader, &rows, 5000), 0);
    proxy.set_down(true);
    const int rc = read_all(reader, &rows);
    EXPECT_TRUE(rc == TM_ERR_RECEIVE_FAILED || rc == TM_ERR_SEND_FAILED || rc == TM_ERR_CONNECTION_FAILED)
        << rc;
    EXPECT_EQ(tmerrno, rc);
    EXPECT_NE(std::strstr(tme.message, "gave up after"), nullptr) << tme.message;
    TM_Reader_Counters counters{};
    TM_Reader_Stats(reader, &counters);
    EXPECT_GE(counters.reconnections, 2);
    // Back up: the next read goes on with a fresh series.
    proxy.set_down(false);
    EXPECT_EQ(read_all(reader, &rows), -2030);
    EXPECT_TRUE(rows == *reference_);
    TM_Reader_Close(reader);
}

TEST_F(ReaderTest, ServerStoppedAndStartedAgainOnTheSamePortCompletesTheRead)
{
    TempDir dir;
    generate_sample_data(dir.path());
    append_packets(dir.path() + "/long.ptp", seconds(60000), 0);
    auto sim = std::make_unique<SimProcess>(SimProcess::Options{dir.path(), {}, {}});
    const Rows reference = read_directly(*sim, "long.ptp");
    ASSERT_EQ(reference.size(), 60000u);
    const int port = sim->port();

    TM_Server at{"127.0.0.1", port, 1, 5000};
    const TM_Reader_Options o = options_for(&at, "long.ptp", 10);
    tm_reader::set_back_off(100, 5000);
    TM_Reader *reader = TM_Reader_Open(&o);
    ASSERT_NE(reader, nullptr);
    Rows rows;
    ASSERT_EQ(read_all(reader, &rows, 20000), 0);
    sim->stop();
    sim.reset();
    std::thread restart([&] {
        sleep(1);
        sim = std::make_unique<SimProcess>(
            SimProcess::Options{dir.path(), {"--port", std::to_string(port)}, {}});
    });
    const int rc = read_all(reader, &rows);
    restart.join();
    EXPECT_EQ(rc, -2030) << (tme.message ? tme.message : "");
    EXPECT_TRUE(rows == reference);
    TM_Reader_Counters counters{};
    TM_Reader_Stats(reader, &counters);
    EXPECT_GE(counters.reconnections, 1);
    TM_Reader_Close(reader);
}

TEST_F(ReaderTest, FollowingDeliversAppendedPacketsOnceIncludingTiesAtTheCursor)
{
    TempDir dir;
    generate_sample_data(dir.path());
    const std::string file = dir.path() + "/live.ptp";
    // The file ends with three packets of one time: the cursor sits there.
    std::vector<std::uint32_t> first = seconds(100);
    first.insert(first.end(), {1545000100u, 1545000100u, 1545000100u});
    append_packets(file, first, 0);
    SimProcess sim(SimProcess::Options{dir.path(), {}, {}});

    TM_Server at{"127.0.0.1", sim.port(), 1, 5000};
    const TM_Reader_Options o = options_for(&at, "live.ptp", 3, 20);
    TM_Reader *reader = TM_Reader_Open(&o);
    ASSERT_NE(reader, nullptr);
    Rows rows;
    ASSERT_EQ(read_all(reader, &rows, 103), 0);
    ASSERT_EQ(rows.size(), 103u);

    // Two more at the cursor's time, then later ones, appended in steps.
    unsigned sequence = 103;
    const std::vector<std::vector<std::uint32_t>> steps = {
        {1545000100u, 1545000100u}, {1545000101u}, seconds(50, 1545000102u)};
    std::size_t expected = rows.size();
    for (const auto &step : steps) {
        append_packets(file, step, sequence);
        sequence += static_cast<unsigned>(step.size());
        expected += step.size();
        ASSERT_EQ(read_all(reader, &rows, expected), 0);
        ASSERT_EQ(rows.size(), expected);
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows.sequence[i], static_cast<int>(i)) << i;
        if (i > 0) {
            EXPECT_GE(rows.time[i], rows.time[i - 1]) << i;
        }
    }
    TM_Reader_Counters counters{};
    TM_Reader_Stats(reader, &counters);
    EXPECT_GE(counters.waits, 1);
    EXPECT_GE(counters.duplicates, 3);
    TM_Reader_Close(reader);
}

// ---------------------------------------------------------------------------
// Stopping

TM_Reader *g_signalled_reader = nullptr;
extern "C" void stop_on_signal(int)
{
    TM_Reader_Stop(g_signalled_reader);
}

TEST_F(ReaderTest, StopEndsAWaitingReadFromAnotherThreadOrASignalHandler)
{
    // Waits at the end of the data (following, an hour between looks), and
    // waits for a reply that never comes (a limit of an hour): only Stop
    // can end either.
    struct Case {
        const char *what;
        bool by_signal;
        bool silent_server;
    };
    const Case cases[] = {
        {"following, another thread", false, false},
        {"following, signal handler", true, false},
        {"awaiting a reply, another thread", false, true},
        {"awaiting a reply, signal handler", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        StreamPlayer player({{1.0, 2.0}});
        LoopbackServer server;
        if (c.silent_server) {
            // Announce, domain and stream are answered; then silence.
            server.serve({[](LoopbackConnection &connection) {
                for (int i = 0; i < 3; ++i) {
                    connection.read_request();
                    connection.write(reply(0));
                }
                connection.wait_for_close();
            }});
        } else {
            server.serve({player.session()});
        }
        TM_Server at{"127.0.0.1", server.port(), 1, 3600000};
        const TM_Reader_Options o = options_for(&at, "s", 0, c.silent_server ? 0 : 3600000);
        TM_Reader *reader = TM_Reader_Open(&o);
        ASSERT_NE(reader, nullptr);
        Buffers b;
        int n = 0;
        if (!c.silent_server) {
            ASSERT_EQ(TM_Reader_Read(reader, b.columns, 2, kBatch, &n), 0);
            EXPECT_EQ(n, 2);
        }
        int rc = -1;
        std::thread waiting([&] { rc = TM_Reader_Read(reader, b.columns, 2, kBatch, &n); });
        usleep(100000);
        if (c.by_signal) {
            g_signalled_reader = reader;
            struct sigaction action {};
            struct sigaction before {};
            action.sa_handler = stop_on_signal;
            sigaction(SIGUSR1, &action, &before);
            pthread_kill(waiting.native_handle(), SIGUSR1);
            waiting.join();
            sigaction(SIGUSR1, &before, nullptr);
        } else {
            EXPECT_EQ(TM_Reader_Stop(reader), 0);
            waiting.join();
        }
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(n, 0);
        // Stopped for good: later reads return at once with no rows.
        EXPECT_EQ(TM_Reader_Read(reader, b.columns, 2, kBatch, &n), 0);
        EXPECT_EQ(n, 0);
        TM_Reader_Close(reader);
        server.stop();
    }
}

// ---------------------------------------------------------------------------
// Hostile positions and streams that change, against a scripted server

struct Played {
    int rc;
    std::vector<int> index;  // CCSDS_SEQUENCE_COUNT: the event's index in its look
    std::vector<double> time;
    TM_Reader_Counters counters;
};

// Reads with a reader against a StreamPlayer whose connections break after
// the given numbers of events found.
Played play(const std::vector<std::vector<double>> &looks, const std::vector<long> &finds, int retries,
            int batch = 4)
{
    StreamPlayer player(looks);
    LoopbackServer server;
    server.serve(player.sessions(finds, 16));
    TM_Server at{"127.0.0.1", server.port(), 1, 2000};
    const TM_Reader_Options o = options_for(&at, "s", retries);
    Played out{};
    TM_Reader *reader = TM_Reader_Open(&o);
    EXPECT_NE(reader, nullptr);
    if (reader == nullptr) return out;
    std::vector<double> time(static_cast<std::size_t>(batch));
    std::vector<int> index(static_cast<std::size_t>(batch));
    TM_Column columns[2] = {{"CCSDS_SCET_UR8", TM_ITEM_R8, 1, time.data(), nullptr, nullptr},
                            {"CCSDS_SEQUENCE_COUNT", TM_ITEM_I4, 1, index.data(), nullptr, nullptr}};
    for (int calls = 0; calls < 100; ++calls) {
        int n = 0;
        out.rc = TM_Reader_Read(reader, columns, 2, batch, &n);
        out.index.insert(out.index.end(), index.begin(), index.begin() + n);
        out.time.insert(out.time.end(), time.begin(), time.begin() + n);
        if (out.rc != 0) break;
    }
    TM_Reader_Stats(reader, &out.counters);
    TM_Reader_Close(reader);
    server.stop();
    return out;
}

TEST_F(ReaderTest, ResumesAtTheCursorPastEventsOfOneTime)
{
    // Seven events, four of them at one time; each connection breaks after
    // a number of finds (those passing over delivered events included),
    // also in the middle of the tie.
    const std::vector<double> events = {1, 2, 2, 2, 2, 3, 4};
    const std::vector<std::vector<long>> breaks = {
        {1, 2, 3, 4, 5, 6, 7, 8, -1}, {2, 4, 6, 8, -1}, {3, 6, 9, -1}, {4, 5, 9, -1}};
    for (const std::vector<long> &finds : breaks) {
        SCOPED_TRACE(finds[0]);
        const Played p = play({events}, finds, 2);
        EXPECT_EQ(p.rc, -2030);
        EXPECT_EQ(p.index, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
        EXPECT_EQ(p.time, events);
        EXPECT_GE(p.counters.reconnections, 1);
        EXPECT_GE(p.counters.duplicates, 1);
    }
}

TEST_F(ReaderTest, RowsAlikeInEveryColumnReadAreNeitherLostNorRepeatedThroughResets)
{
    // Only the time is read: the rows of a tie cannot be told apart by
    // their values, and a read's last row among them is never the place.
    const std::vector<double> events = {1, 2, 2, 2, 2, 2, 2, 3, 3, 4};
    for (const std::vector<long> &finds : std::vector<std::vector<long>>{
             {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, -1}, {4, 6, 8, 10, 12, -1}, {-1}}) {
        for (int batch : {1, 2, 3}) {
            SCOPED_TRACE(testing::PrintToString(finds) + " batch " + std::to_string(batch));
            StreamPlayer player({events});
            LoopbackServer server;
            server.serve(player.sessions(finds, 16));
            TM_Server at{"127.0.0.1", server.port(), 1, 2000};
            const TM_Reader_Options o = options_for(&at, "s", 3);
            TM_Reader *reader = TM_Reader_Open(&o);
            ASSERT_NE(reader, nullptr);
            std::vector<double> time(static_cast<std::size_t>(batch));
            TM_Column column = {"CCSDS_SCET_UR8", TM_ITEM_R8, 1, time.data(), nullptr, nullptr};
            std::vector<double> got;
            int rc = 0;
            for (int calls = 0; calls < 100 && rc == 0; ++calls) {
                int n = 0;
                rc = TM_Reader_Read(reader, &column, 1, batch, &n);
                got.insert(got.end(), time.begin(), time.begin() + n);
            }
            EXPECT_EQ(rc, -2030) << (tme.message ? tme.message : "");
            EXPECT_EQ(got, events);
            TM_Reader_Close(reader);
            server.stop();
        }
    }
}

TEST_F(ReaderTest, HostilePositionsEndTheReadWithoutRepeatingARow)
{
    const double nan = std::nan("");
    struct Case {
        const char *what;
        std::vector<std::vector<double>> looks;
        std::vector<long> finds;
        std::vector<int> delivered;
    };
    const Case cases[] = {
        // The reader asks for the position of a read's last row (4 rows per read).
        {"a position that is not a number", {{1, 2, 3, nan, 5}}, {-1}, {0, 1, 2}},
        {"an infinite position", {{1, 2, 3, INFINITY}}, {-1}, {0, 1, 2}},
        // After the break at 3 events, the stream holds one event at the
        // cursor's time where two were delivered.
        {"a stream that shrank at the cursor", {{1, 2, 2, 3}, {1, 2}}, {3, -1}, {0, 1, 2}},
        {"a stream that lost the cursor's events", {{1, 2, 2, 3}, {1, 3, 4}}, {3, -1}, {0, 1, 2}},
        {"a stream whose events at the cursor changed", {{1, 2, 2, 3}, {1, 2, 2.5, 3}}, {3, -1}, {0, 1, 2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Played p = play(c.looks, c.finds, 3);
        EXPECT_EQ(p.rc, TM_ERR_VALUE_OUT_OF_BOUNDS);
        EXPECT_EQ(p.index, c.delivered);
        for (double t : p.time) EXPECT_TRUE(std::isfinite(t));
    }
}

TEST_F(ReaderTest, PositionsThatGoBackAreReadWholeThroughResets)
{
    // Files need not be in time order: a stream whose positions go back is
    // read whole, also when its links break in the middle of the part that
    // went back (the reader resumes by count from the last position above
    // everything before it).
    const std::vector<std::vector<double>> streams = {
        {1, 2, 3, 2.5, 4},
        {5, 1, 2, 3, 4, 6, 0, 0, 7},
        {3, 3, 1, 3, 2, 3, 3, 8},
    };
    const std::vector<std::vector<long>> breaks = {
        {-1}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, -1}, {3, 5, 7, 9, 11, 13, -1}};
    for (const auto &events : streams) {
        for (const auto &finds : breaks) {
            SCOPED_TRACE(testing::PrintToString(events) + " breaks " + testing::PrintToString(finds));
            const Played p = play({events}, finds, 2, 3);
            EXPECT_EQ(p.rc, -2030) << (tme.message ? tme.message : "");
            std::vector<int> all(events.size());
            for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
            EXPECT_EQ(p.index, all);
            EXPECT_EQ(p.time, events);
        }
    }
}

TEST_F(ReaderTest, FollowingAScriptedStreamThatGrows)
{
    // Each look (selection) sees more events; ties at the cursor included.
    StreamPlayer player({{1, 2, 2}, {1, 2, 2}, {1, 2, 2, 2, 3}, {1, 2, 2, 2, 3, 3, 4}});
    LoopbackServer server;
    server.serve({player.session()});
    TM_Server at{"127.0.0.1", server.port(), 1, 2000};
    const TM_Reader_Options o = options_for(&at, "s", 0, 5);
    TM_Reader *reader = TM_Reader_Open(&o);
    ASSERT_NE(reader, nullptr);
    std::vector<double> time(16);
    std::vector<int> index(16);
    TM_Column columns[2] = {{"CCSDS_SCET_UR8", TM_ITEM_R8, 1, time.data(), nullptr, nullptr},
                            {"CCSDS_SEQUENCE_COUNT", TM_ITEM_I4, 1, index.data(), nullptr, nullptr}};
    std::vector<double> all;
    while (all.size() < 7) {
        int n = 0;
        ASSERT_EQ(TM_Reader_Read(reader, columns, 2, 16, &n), 0);
        ASSERT_GT(n, 0);  // a following read returns only with rows
        all.insert(all.end(), time.begin(), time.begin() + n);
    }
    EXPECT_EQ(all, (std::vector<double>{1, 2, 2, 2, 3, 3, 4}));
    TM_Reader_Counters counters{};
    TM_Reader_Stats(reader, &counters);
    EXPECT_GE(counters.waits, 2);
    TM_Reader_Close(reader);
    server.stop();
}

// ---------------------------------------------------------------------------
// Faults of a hostile peer and a busy operator, against a scripted stream
// whose events carry an id of their own (CCSDS_SEQUENCE_COUNT), so that a
// look may insert events or change contents at the same times.

struct ScriptEvent {
    double position;
    int id;
    int find_status = 0;  // not 0: a find that reaches this event fails with it
};
struct ScriptLook {
    std::vector<ScriptEvent> events;
    int select_status = 0;  // not 0: the selection is refused with it
};

class ScriptPlayer {
public:
    struct Options {
        long finds = -1;               // per connection: the link breaks after this many finds
        bool close_on_relook = false;  // a second selection on a connection finds it closed (idle)
        bool close_after_end = false;  // the server closes right after its end-of-data reply
    };
    explicit ScriptPlayer(std::vector<ScriptLook> looks) : shared_(std::make_shared<Shared>())
    {
        shared_->looks = std::move(looks);
    }
    std::vector<LoopbackServer::Session> sessions(Options o, std::size_t count = 40) const
    {
        std::vector<LoopbackServer::Session> all;
        for (std::size_t i = 0; i < count; ++i) all.push_back(session(o));
        return all;
    }
    int selections() const { return shared_->selections.load(); }

private:
    struct Shared {
        std::vector<ScriptLook> looks;
        std::atomic<int> selections{0};
    };
    LoopbackServer::Session session(Options o) const
    {
        auto shared = shared_;
        return [shared, o](LoopbackConnection &connection) {
            const std::vector<ScriptEvent> *events = nullptr;
            std::size_t next = 0;
            long current = -1, found = 0;
            int selected = 0;
            for (;;) {
                Bytes frame;
                try {
                    frame = connection.read_request();
                } catch (const std::exception &) {
                    return;
                }
                const std::uint8_t command = frame[4];
                Bytes answer = reply(0);
                bool close_now = false;
                switch (command) {
                    case 4:  // select by name
                    case 16: {
                        if (o.close_on_relook && selected > 0) {
                            connection.end_replies();
                            connection.wait_for_close();
                            return;
                        }
                        ++selected;
                        const std::size_t k = static_cast<std::size_t>(shared->selections.fetch_add(1));
                        const ScriptLook &look = shared->looks[std::min(k, shared->looks.size() - 1)];
                        events = look.select_status != 0 ? nullptr : &look.events;
                        if (look.select_status != 0) answer = reply(look.select_status);
                        next = 0;
                        current = -1;
                        break;
                    }
                    case 14: {  // set position: the first event at or after it
                        if (events == nullptr) {
                            answer = reply(-2023);
                            break;
                        }
                        std::uint64_t bits = 0;
                        for (int i = 0; i < 8; ++i) bits = bits << 8 | frame[5 + static_cast<std::size_t>(i)];
                        double position;
                        std::memcpy(&position, &bits, 8);
                        next = events->size();
                        for (std::size_t i = 0; i < events->size(); ++i)
                            if ((*events)[i].position >= position) {
                                next = i;
                                break;
                            }
                        current = -1;
                        break;
                    }
                    case 5:  // find
                        if (events == nullptr || next >= events->size()) {
                            current = -1;
                            answer = reply(-2030);
                            close_now = o.close_after_end;
                            break;
                        }
                        if ((*events)[next].find_status != 0) {
                            current = -1;
                            answer = reply((*events)[next].find_status);
                            break;
                        }
                        if (o.finds >= 0 && found == o.finds) {
                            connection.end_replies();
                            connection.wait_for_close();
                            return;
                        }
                        ++found;
                        current = static_cast<long>(next++);
                        break;
                    case 13:  // position
                    case 8:   // CCSDS_SCET_UR8
                        answer =
                            current < 0
                                ? reply(-2031)
                                : reply(0, be_double((*events)[static_cast<std::size_t>(current)].position));
                        break;
                    case 6:  // CCSDS_SEQUENCE_COUNT, or REFUSED
                        if (frame.size() == 5 + 7 && std::memcmp(frame.data() + 5, "REFUSED", 7) == 0) {
                            // A failure whose length word counts a body
                            // the server never sends.
                            answer = {0, 0, 0, 10, 0xFF, 0xFF, 0xF8, 0x08};
                            break;
                        }
                        answer = current < 0
                                     ? reply(-2031)
                                     : reply(0, {0, 0, 0,
                                                 static_cast<std::uint8_t>(
                                                     (*events)[static_cast<std::size_t>(current)].id)});
                        break;
                    case 11:
                        connection.write(answer);
                        return;
                    default:
                        break;
                }
                try {
                    connection.write(answer);
                } catch (const std::exception &) {
                    return;
                }
                if (close_now) {
                    usleep(1000);
                    connection.end_replies();
                    connection.wait_for_close();
                    return;
                }
            }
        };
    }
    std::shared_ptr<Shared> shared_;
};

std::vector<ScriptEvent> numbered(std::vector<double> positions)
{
    std::vector<ScriptEvent> events;
    for (std::size_t i = 0; i < positions.size(); ++i) events.push_back({positions[i], static_cast<int>(i)});
    return events;
}

struct Scripted {
    int rc = 0;
    int recorded = 0;  // tmerrno after the last read
    std::string message;
    std::vector<int> ids;
    TM_Reader_Counters counters{};
};

// Reads a scripted stream until a read does not return 0 (or, following,
// until `until` rows).
Scripted play_script(const ScriptPlayer &player, ScriptPlayer::Options o, int retries, int follow_ms = 0,
                     std::size_t until = SIZE_MAX, int batch = 4)
{
    LoopbackServer server;
    server.serve(player.sessions(o));
    TM_Server at{"127.0.0.1", server.port(), 1, 2000};
    const TM_Reader_Options options = options_for(&at, "s", retries, follow_ms);
    Scripted out;
    TM_Reader *reader = TM_Reader_Open(&options);
    EXPECT_NE(reader, nullptr) << (tme.message ? tme.message : "");
    if (reader == nullptr) return out;
    std::vector<double> time(static_cast<std::size_t>(batch));
    std::vector<int> id(static_cast<std::size_t>(batch));
    TM_Column columns[2] = {{"CCSDS_SCET_UR8", TM_ITEM_R8, 1, time.data(), nullptr, nullptr},
                            {"CCSDS_SEQUENCE_COUNT", TM_ITEM_I4, 1, id.data(), nullptr, nullptr}};
    for (int calls = 0; calls < 200 && out.ids.size() < until; ++calls) {
        int n = 0;
        out.rc = TM_Reader_Read(reader, columns, 2, batch, &n);
        out.recorded = tmerrno;
        out.message = tme.message != nullptr ? tme.message : "";
        out.ids.insert(out.ids.end(), id.begin(), id.begin() + n);
        if (out.rc != 0) break;
    }
    TM_Reader_Stats(reader, &out.counters);
    TM_Reader_Close(reader);
    server.stop();
    return out;
}

std::vector<int> upto(int n)
{
    std::vector<int> all(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) all[static_cast<std::size_t>(i)] = i;
    return all;
}

TEST_F(ReaderTest, AFailureStatusMidStreamIsRetriedAndNeverTakenForTheEnd)
{
    std::vector<double> times;
    for (int i = 0; i < 40; ++i) times.push_back(i);
    std::vector<ScriptEvent> failing = numbered(times);
    failing[5].find_status = -2099;
    // The first look fails at the 6th event; later looks do not.
    const ScriptPlayer player({{failing}, {numbered(times)}});
    Scripted s = play_script(player, {}, 0);
    EXPECT_EQ(s.rc, TM_ERR_CONNECTION_FAILED);
    EXPECT_EQ(s.recorded, s.rc);
    EXPECT_NE(s.message.find("status -2099"), std::string::npos) << s.message;
    EXPECT_EQ(s.ids, upto(5));

    const ScriptPlayer again({{failing}, {numbered(times)}});
    s = play_script(again, {}, 2);
    EXPECT_EQ(s.rc, -2030) << s.message;
    EXPECT_EQ(s.ids, upto(40));

    // Failing in every look: the retries are spent, then recorded.
    const ScriptPlayer always({{failing}});
    s = play_script(always, {}, 2);
    EXPECT_EQ(s.rc, TM_ERR_CONNECTION_FAILED);
    EXPECT_EQ(s.recorded, s.rc);
    EXPECT_NE(s.message.find("gave up after 2 reconnections"), std::string::npos) << s.message;
    EXPECT_EQ(s.ids, upto(5));
}

TEST_F(ReaderTest, ANewEventAtTheCursorsTimeIsDeliveredOnceAndOtherContentsEndTheRead)
{
    struct Case {
        const char *what;
        std::vector<ScriptLook> looks;
        long finds;  // the first link breaks after these finds (a read of 2 rows
                     // finds its last row again: 3 finds)
        int rc;
        std::vector<int> ids;
    };
    const std::vector<ScriptEvent> first = {{1, 0}, {2, 1}, {2, 2}, {3, 3}, {4, 4}};
    const Case cases[] = {
        {"a new event before the delivered ones at the cursor's time",
         {{first}, {{{1, 0}, {2, 9}, {2, 1}, {2, 2}, {3, 3}, {4, 4}}}},
         4,
         -2030,
         {0, 1, 2, 9, 3, 4}},
        {"a new event between them",
         {{first}, {{{1, 0}, {2, 1}, {2, 9}, {2, 2}, {3, 3}, {4, 4}}}},
         4,
         -2030,
         {0, 1, 2, 9, 3, 4}},
        {"a new event after them",
         {{first}, {{{1, 0}, {2, 1}, {2, 2}, {2, 9}, {3, 3}, {4, 4}}}},
         4,
         -2030,
         {0, 1, 2, 9, 3, 4}},
        {"a server restarted with other contents at the same times",
         {{first}, {{{1, 10}, {2, 11}, {2, 12}, {3, 13}, {4, 14}}}},
         4,
         TM_ERR_VALUE_OUT_OF_BOUNDS,
         {0, 1, 2}},
        {"other contents, the cursor on one event",
         {{first}, {{{1, 10}, {2, 11}, {2, 12}, {3, 13}, {4, 14}}}},
         6,
         TM_ERR_VALUE_OUT_OF_BOUNDS,
         {0, 1, 2, 3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const ScriptPlayer player(c.looks);
        ScriptPlayer::Options o;
        o.finds = c.finds;
        LoopbackServer server;
        // Only the first link breaks.
        std::vector<LoopbackServer::Session> sessions = player.sessions(o, 1);
        const std::vector<LoopbackServer::Session> rest = player.sessions({}, 10);
        sessions.insert(sessions.end(), rest.begin(), rest.end());
        server.serve(sessions);
        TM_Server at{"127.0.0.1", server.port(), 1, 2000};
        const TM_Reader_Options options = options_for(&at, "s", 3);
        TM_Reader *reader = TM_Reader_Open(&options);
        ASSERT_NE(reader, nullptr);
        std::vector<double> time(2);
        std::vector<int> id(2);
        TM_Column columns[2] = {{"CCSDS_SCET_UR8", TM_ITEM_R8, 1, time.data(), nullptr, nullptr},
                                {"CCSDS_SEQUENCE_COUNT", TM_ITEM_I4, 1, id.data(), nullptr, nullptr}};
        std::vector<int> ids;
        int rc = 0;
        for (int calls = 0; calls < 50 && rc == 0; ++calls) {
            int n = 0;
            rc = TM_Reader_Read(reader, columns, 2, 2, &n);
            ids.insert(ids.end(), id.begin(), id.begin() + n);
        }
        EXPECT_EQ(rc, c.rc) << (tme.message ? tme.message : "");
        EXPECT_EQ(ids, c.ids);
        if (c.rc != -2030) {
            EXPECT_EQ(tmerrno, c.rc);
            // The reader is spent: the same again, with no rows.
            int n = -1;
            EXPECT_EQ(TM_Reader_Read(reader, columns, 2, 2, &n), c.rc);
            EXPECT_EQ(n, 0);
        }
        TM_Reader_Close(reader);
        server.stop();
    }
}

TEST_F(ReaderTest, FollowingRetriesABrieflyAbsentStreamAndAServerThatClosesIdleLinks)
{
    // The followed stream is absent for two looks, then back with more.
    {
        const ScriptPlayer player({{numbered({1, 2})}, {{}, -2020}, {{}, -2020}, {numbered({1, 2, 3})}});
        const Scripted s = play_script(player, {}, 3, 5, 3);
        EXPECT_EQ(s.rc, 0) << s.message;
        EXPECT_EQ(s.ids, upto(3));
    }
    // Every look after the first finds its link closed while idle; every
    // reconnection succeeds.  With one retry, ten looks go by without
    // giving up: only failures in a row count.
    {
        std::vector<ScriptLook> looks(10, ScriptLook{numbered({1, 2})});
        looks.push_back({numbered({1, 2, 3})});
        const ScriptPlayer player(looks);
        ScriptPlayer::Options o;
        o.close_on_relook = true;
        const Scripted s = play_script(player, o, 1, 5, 3);
        EXPECT_EQ(s.rc, 0) << s.message;
        EXPECT_EQ(s.ids, upto(3));
        EXPECT_GE(s.counters.reconnections, 9);
    }
}

TEST_F(ReaderTest, TheEndThenABrokenLinkIsTheEnd)
{
    std::vector<double> times;
    for (int i = 0; i < 40; ++i) times.push_back(i);
    for (int retries : {0, 5}) {
        SCOPED_TRACE(retries);
        const ScriptPlayer player({{numbered(times)}});
        ScriptPlayer::Options o;
        o.close_after_end = true;
        const Scripted s = play_script(player, o, retries, 0, SIZE_MAX, 64);
        EXPECT_EQ(s.rc, -2030) << s.message;
        EXPECT_EQ(s.ids, upto(40));
    }
}

TEST_F(ReaderTest, PassingOverManyTiesThroughResetsCountsAsProgress)
{
    // 3000 events at one time after a few others; the links break after
    // more finds, one after the other, but the second and third not even
    // after all the ties delivered: passing over more of them than the
    // link before is progress, not a spent retry (one retry allowed).
    std::vector<double> times = {1, 2, 3};
    times.insert(times.end(), 3000, 4.0);
    times.push_back(5);
    const ScriptPlayer player({{numbered(times)}});
    std::vector<LoopbackServer::Session> sessions;
    std::vector<long> finds = {700, 500, 600};
    for (long f = 800; f < 4000; f += 200) finds.push_back(f);
    finds.push_back(-1);
    for (long f : finds) {
        ScriptPlayer::Options o;
        o.finds = f;
        const auto one = player.sessions(o, 1);
        sessions.insert(sessions.end(), one.begin(), one.end());
    }
    LoopbackServer server;
    server.serve(sessions);
    TM_Server at{"127.0.0.1", server.port(), 1, 2000};
    const TM_Reader_Options options = options_for(&at, "s", 1);
    TM_Reader *reader = TM_Reader_Open(&options);
    ASSERT_NE(reader, nullptr);
    std::vector<double> time(500);
    std::vector<int> id(500);
    TM_Column columns[2] = {{"CCSDS_SCET_UR8", TM_ITEM_R8, 1, time.data(), nullptr, nullptr},
                            {"CCSDS_SEQUENCE_COUNT", TM_ITEM_I4, 1, id.data(), nullptr, nullptr}};
    std::vector<double> got;
    int rc = 0;
    for (int calls = 0; calls < 1000 && rc == 0; ++calls) {
        int n = 0;
        rc = TM_Reader_Read(reader, columns, 2, 500, &n);
        got.insert(got.end(), time.begin(), time.begin() + n);
    }
    EXPECT_EQ(rc, -2030) << (tme.message ? tme.message : "");
    EXPECT_EQ(got, times);
    TM_Reader_Close(reader);
    server.stop();
}

TEST_F(ReaderTest, AFailureReplyEndsAfterItsHeaderWhateverItsLengthWord)
{
    // Every row's REFUSED item is answered with status -2040 and a length
    // word of 10 with no body after the header; the next reply follows at
    // once and must be read as the next reply.
    std::vector<double> times;
    for (int i = 0; i < 10; ++i) times.push_back(i);
    const ScriptPlayer player({{numbered(times)}});
    LoopbackServer server;
    server.serve(player.sessions({}, 3));
    TM_Server at{"127.0.0.1", server.port(), 1, 2000};
    const TM_Reader_Options options = options_for(&at, "s", 0);
    TM_Reader *reader = TM_Reader_Open(&options);
    ASSERT_NE(reader, nullptr);
    std::vector<double> time(32);
    std::vector<int> refused(32), statuses(32), id(32);
    TM_Column columns[3] = {{"CCSDS_SCET_UR8", TM_ITEM_R8, 1, time.data(), nullptr, nullptr},
                            {"REFUSED", TM_ITEM_I4, 1, refused.data(), nullptr, statuses.data()},
                            {"CCSDS_SEQUENCE_COUNT", TM_ITEM_I4, 1, id.data(), nullptr, nullptr}};
    int n = 0;
    EXPECT_EQ(TM_Reader_Read(reader, columns, 3, 32, &n), -2030) << (tme.message ? tme.message : "");
    ASSERT_EQ(n, 10);
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(time[static_cast<std::size_t>(i)], i);
        EXPECT_EQ(statuses[static_cast<std::size_t>(i)], -2040);
        EXPECT_EQ(id[static_cast<std::size_t>(i)], i);
    }
    TM_Reader_Close(reader);
    server.stop();
}

TEST_F(ReaderTest, OpenRefusesWhatCannotBeRead)
{
    TM_Server at{"127.0.0.1", closed_loopback_port(), 1, 1000};
    TM_Reader_Options o = options_for(&at, "s", 3);
    EXPECT_EQ(TM_Reader_Open(nullptr), nullptr);
    EXPECT_EQ(tmerrno, TM_ERR_NULL_POINTER);
    o.mission = nullptr;
    EXPECT_EQ(TM_Reader_Open(&o), nullptr);
    EXPECT_EQ(tmerrno, TM_ERR_NULL_POINTER);
    o = options_for(&at, "CHOOSER", 3);
    EXPECT_EQ(TM_Reader_Open(&o), nullptr);
    EXPECT_EQ(tmerrno, TM_ERR_VALUE_OUT_OF_BOUNDS);
    o = options_for(&at, "s", 3, -1);
    EXPECT_EQ(TM_Reader_Open(&o), nullptr);
    EXPECT_EQ(tmerrno, TM_ERR_VALUE_OUT_OF_BOUNDS);
    o = options_for(&at, "s", 3);
    EXPECT_EQ(TM_Reader_Open(&o), nullptr);
    EXPECT_EQ(tmerrno, TM_ERR_CONNECTION_FAILED);
    EXPECT_EQ(TM_Reader_Close(nullptr), 0);
    EXPECT_EQ(TM_Reader_Stop(nullptr), TM_ERR_NULL_POINTER);
}

}  // namespace
