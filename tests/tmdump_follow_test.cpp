// tmdump reads that survive a broken link and follow live data: output
// byte-identical through a link reset many times, whole rows when the link
// never comes back, appended packets (ties at the cursor included) written
// once each and in order while following, and a clean end on a signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "link_proxy.h"
#include "packet_files.h"
#include "program_run.h"
#include "sim_process.h"

namespace {

using Clock = std::chrono::steady_clock;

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

std::string file_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Waits up to `limit` for `done`; false when it never held.
bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
    const Clock::time_point end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The output holds only whole rows: empty, or ending with a line end.
bool whole_rows(const std::string &text)
{
    return text.empty() || text.back() == '\n';
}

constexpr char kLong[] = "long.ptp";
constexpr std::size_t kLongEvents = 120000;
constexpr char kLive[] = "live.ptp";
const std::vector<std::string> kItems = {"CCSDS_SEQUENCE_COUNT:i4", "CCSDS_USER_DATA:text:16",
                                         "CCSDS_APID:i4"};

class TmdumpFollowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        home_ = new PrivateHome();
        data_ = new TempDir("tmdump-follow");
        generate_sample_data(data_->path());
        append_packets(data_->path() + "/" + kLong, seconds(kLongEvents), 0);
        sim_ = new SimProcess(SimProcess::Options{data_->path(), {}, {}});
    }
    static void TearDownTestSuite()
    {
        delete sim_;
        delete data_;
        delete home_;
    }

    // tmdump's environment: the server at `port` in the single-connection
    // mode (the only one the proxy passes whole).
    static ProgramOptions at_port(int port, const std::string &tag)
    {
        ProgramOptions options;
        options.environment = std::vector<std::string>{
            "HOME=" + home_->path(),    std::string("VELDAN_Pelgo_Client_Home=") + TM_SOURCE_DIR,
            "VELDAN_Server=127.0.0.1",  "VELDAN_TM=" + std::to_string(port),
            "VELDAN_SERVER_THREADED=1", "TERM=dumb"};
        options.tag = tag;
        return options;
    }

    static std::vector<std::string> command(std::vector<std::string> args,
                                            const std::vector<std::string> &items)
    {
        args.insert(args.begin(), TMDUMP_PROGRAM);
        args.insert(args.end(), items.begin(), items.end());
        return args;
    }

    ProgramRun dump(int port, const std::vector<std::string> &args, const std::string &tag)
    {
        ProgramRun run = run_program(command(args, kItems), work_.path(), at_port(port, tag));
        EXPECT_EQ(run.failure, "");
        return run;
    }

    std::string path(const std::string &name) const { return work_.path() + "/" + name; }

    TempDir work_;
    static PrivateHome *home_;
    static TempDir *data_;
    static SimProcess *sim_;
};
PrivateHome *TmdumpFollowTest::home_ = nullptr;
TempDir *TmdumpFollowTest::data_ = nullptr;
SimProcess *TmdumpFollowTest::sim_ = nullptr;

TEST_F(TmdumpFollowTest, ALinkResetManyTimesGivesTheOutputOfAnUnbrokenRead)
{
    const std::vector<std::string> args = {"--stream", kLong, "--time", "both", "--no-progress"};
    // The plain column read (no retries) and the reader on an unbroken link
    // write the same bytes.
    std::vector<std::string> plain_args = args;
    plain_args.insert(plain_args.end(), {"--retries", "0"});
    const ProgramRun plain = dump(sim_->port(), plain_args, "plain");
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(lines_of(plain.out).size(), 1 + kLongEvents);
    const ProgramRun direct = dump(sim_->port(), args, "direct");
    ASSERT_EQ(direct.status, 0) << direct.err;
    EXPECT_TRUE(direct.out == plain.out);

    // Through a link reset every 100 to 400 KB: the same bytes, and the
    // progress line counts the reconnections.
    LinkProxy proxy({static_cast<std::uint16_t>(sim_->port()), 2207, 100000, 400000});
    const ProgramRun reset = dump(proxy.port(), {"--stream", kLong, "--progress", "--retries", "3"}, "reset");
    EXPECT_EQ(reset.status, 0) << reset.err;
    EXPECT_GE(proxy.resets(), 20);
    EXPECT_EQ(reset.out.size(), plain.out.size());
    EXPECT_TRUE(reset.out == plain.out);
    // The progress line, then the summary line.
    const std::vector<std::string> progress = lines_of(reset.err);
    ASSERT_EQ(progress.size(), 2u) << reset.err;
    EXPECT_EQ(progress[1].rfind("tmdump: " + std::to_string(kLongEvents) + " rows in ", 0), 0u) << reset.err;
    const std::string last = progress[0].substr(progress[0].rfind('\r') + 1);
    EXPECT_EQ(last.rfind(std::to_string(kLongEvents) + " events, ", 0), 0u) << last;
    EXPECT_NE(last.find(" reconnections"), std::string::npos) << last;
}

TEST_F(TmdumpFollowTest, ALinkThatNeverComesBackEndsWithStatusOneAndWholeRows)
{
    const ProgramRun direct = dump(sim_->port(), {"--stream", kLong, "--no-progress"}, "direct");
    ASSERT_EQ(direct.status, 0) << direct.err;

    // A server slow to answer (each reply 200 ms after its request), so
    // that the link goes down well before the end of the data.
    SimProcess slow(SimProcess::Options{data_->path(), {"--latency", "200"}, {}});
    LinkProxy proxy({static_cast<std::uint16_t>(slow.port()), 1, 0, 0});
    const std::string out = path("cut.csv");
    StartedProgram run(command({"--stream", kLong, "--no-progress", "--retries", "2", "-o", out}, kItems),
                       work_.path(), at_port(proxy.port(), "cut"));
    // The link goes down for good once rows have been written.
    // Rows go to FILE.partial until the export completes.
    const std::string partial = out + ".partial";
    ASSERT_TRUE(
        wait_until([&] { return lines_of(file_text(partial)).size() > 1; }, std::chrono::seconds(30)));
    proxy.set_down(true);
    const ProgramRun o = run.finish();
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("gave up after 2 reconnections"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("\nError Code: "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("rows so far are in " + partial + "\n"), std::string::npos) << o.err;
    EXPECT_FALSE(std::ifstream(out).good()) << "the export never completed: no file";
    const std::string written = file_text(partial);
    EXPECT_TRUE(whole_rows(written));
    EXPECT_LT(written.size(), direct.out.size()) << "the read ended before the link went down";
    EXPECT_EQ(direct.out.compare(0, written.size(), written), 0) << "not the rows of the unbroken read";
}

TEST_F(TmdumpFollowTest, ASignalEndsAnExportWithWholeRowsBesideTheUntouchedFile)
{
    // A server slow to answer, so that the signal comes mid-read.
    SimProcess slow(SimProcess::Options{data_->path(), {"--latency", "100"}, {}});
    for (const int signal_number : {SIGINT, SIGTERM}) {
        const std::string out = path("kept" + std::to_string(signal_number) + ".csv");
        {
            std::ofstream(out) << "kept\n";
        }
        StartedProgram run(command({"--stream", kLong, "--progress", "-o", out}, kItems), work_.path(),
                           at_port(slow.port(), "signal"));
        ASSERT_TRUE(wait_until([&] { return lines_of(file_text(out + ".partial")).size() > 1; },
                               std::chrono::seconds(30)));
        ASSERT_EQ(::kill(run.pid(), signal_number), 0);
        const ProgramRun o = run.finish();
        EXPECT_EQ(o.status, 128 + signal_number) << o.err << o.failure;
        EXPECT_EQ(file_text(out), "kept\n");
        const std::string partial = file_text(out + ".partial");
        EXPECT_TRUE(whole_rows(partial));
        const std::string rows = std::to_string(lines_of(partial).size() - 1);
        EXPECT_NE(o.err.find("\ntmdump: interrupted after " + rows + " events; " + out +
                             " is unchanged; the " + rows + " rows so far are in " + out + ".partial\n"),
                  std::string::npos)
            << o.err;
    }
}

TEST_F(TmdumpFollowTest, FollowingWritesAppendedPacketsOnceInOrderTiesAtTheCursorIncluded)
{
    TempDir dir("tmdump-live");
    const std::string file = dir.path() + "/" + kLive;
    // The file ends with three packets of one time: the cursor sits there.
    std::vector<std::uint32_t> first = seconds(20);
    first.insert(first.end(), {1545000020u, 1545000020u, 1545000020u});
    append_packets(file, first, 0);
    SimProcess sim(SimProcess::Options{dir.path(), {}, {}});

    const int poll_ms = 100;
    const std::string out = path("live.csv");
    StartedProgram run(command({"--stream", kLive, "--follow", "--poll", std::to_string(poll_ms), "--time",
                                "ur8", "--no-progress", "-o", out},
                               {"CCSDS_SEQUENCE_COUNT:i4"}),
                       work_.path(), at_port(sim.port(), "live"));
    auto rows_written = [&] { return lines_of(file_text(out)).size() - 1; };  // less the header
    std::size_t expected = first.size();
    ASSERT_TRUE(wait_until([&] { return file_text(out).size() > 0 && rows_written() == expected; },
                           std::chrono::seconds(30)))
        << file_text(out);

    // More at the cursor's time, then later ones, appended in steps; each
    // step is written within the poll interval and a generous margin.
    unsigned sequence = static_cast<unsigned>(first.size());
    const std::vector<std::vector<std::uint32_t>> steps = {
        {1545000020u, 1545000020u}, {1545000021u}, {1545000021u, 1545000021u}, seconds(40, 1545000022u)};
    for (const auto &step : steps) {
        append_packets(file, step, sequence);
        sequence += static_cast<unsigned>(step.size());
        expected += step.size();
        EXPECT_TRUE(
            wait_until([&] { return rows_written() >= expected; }, std::chrono::milliseconds(poll_ms + 5000)))
            << "step of " << step.size() << " not written in time";
        // Nothing more than appended, even after further looks.
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * poll_ms));
        ASSERT_EQ(rows_written(), expected);
    }

    ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
    const ProgramRun o = run.finish();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "tmdump: interrupted after " + std::to_string(expected) + " events\n");
    const std::string text = file_text(out);
    EXPECT_TRUE(whole_rows(text));
    const std::vector<std::string> lines = lines_of(text);
    ASSERT_EQ(lines.size(), 1 + expected);
    EXPECT_EQ(lines[0], "time_ur8,CCSDS_SEQUENCE_COUNT");
    for (std::size_t i = 1; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].substr(lines[i].find(',') + 1), std::to_string(i - 1)) << lines[i];
}

TEST_F(TmdumpFollowTest, ALiveSourceIsFollowedUntilTheLimitOrASignal)
{
    TempDir dir("tmdump-live");
    SimProcess sim(SimProcess::Options{dir.path(), {"--live", "station/today.ptp", "--rate", "50"}, {}});
    const std::vector<std::string> follow = {
        "--stream", "station/today.ptp", "--follow", "--poll", "50", "--time", "ur8", "--no-progress"};
    const std::vector<std::string> items = {"CCSDS_SEQUENCE_COUNT:i4", "CCSDS_APID:i4"};
    // Rows in stream order, each once: the sequence counts of the live
    // packets run on by one.
    auto check_rows = [](const std::string &text, std::size_t at_least) {
        EXPECT_TRUE(whole_rows(text));
        const std::vector<std::string> lines = lines_of(text);
        ASSERT_GE(lines.size(), 1 + at_least) << text;
        EXPECT_EQ(lines[0], "time_ur8,CCSDS_SEQUENCE_COUNT,CCSDS_APID");
        int previous = -1;
        for (std::size_t i = 1; i < lines.size(); ++i) {
            const std::string &row = lines[i];
            const std::size_t a = row.find(','), b = row.rfind(',');
            const int sequence = std::stoi(row.substr(a + 1, b - a - 1));
            EXPECT_EQ(row.substr(b + 1), std::to_string(0x3C0)) << row;
            if (previous >= 0) {
                EXPECT_EQ(sequence, (previous + 1) & 0x3FFF) << row;
            }
            previous = sequence;
        }
    };

    // --limit ends it by itself.
    std::vector<std::string> limited = follow;
    limited.insert(limited.end(), {"--limit", "40"});
    const ProgramRun o = run_program(command(limited, items), work_.path(), at_port(sim.port(), "limit"));
    EXPECT_EQ(o.status, 0) << o.err << o.failure;
    check_rows(o.out, 40);
    EXPECT_EQ(lines_of(o.out).size(), 41u);

    // SIGINT and SIGTERM end it with status 0 and the rows read so far.
    for (const int signal_number : {SIGINT, SIGTERM}) {
        const std::string out = path("signal" + std::to_string(signal_number) + ".csv");
        std::vector<std::string> args = follow;
        args.insert(args.end(), {"-o", out});
        StartedProgram run(command(args, items), work_.path(), at_port(sim.port(), "signal"));
        ASSERT_TRUE(
            wait_until([&] { return lines_of(file_text(out)).size() > 10; }, std::chrono::seconds(30)));
        ASSERT_EQ(::kill(run.pid(), signal_number), 0);
        const ProgramRun stopped = run.finish();
        EXPECT_EQ(stopped.status, 0) << signal_number << ": " << stopped.err << stopped.failure;
        const std::size_t rows = lines_of(file_text(out)).size() - 1;
        EXPECT_EQ(stopped.err, "tmdump: interrupted after " + std::to_string(rows) + " events\n");
        check_rows(file_text(out), 10);
    }
}

TEST_F(TmdumpFollowTest, AMistypedItemIsJudgedByTheFirstRowsThatArriveWhileFollowing)
{
    // A time range with no event yet: the only file of the instrument
    // starts before it, and the packets of the range come later.
    TempDir dir("tmdump-live");
    ASSERT_EQ(::mkdir((dir.path() + "/VELDAN").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir.path() + "/VELDAN/LIVEIN").c_str(), 0755), 0);
    const std::string file = dir.path() + "/VELDAN/LIVEIN/" + kLive;
    append_packets(file, seconds(1), 0);
    SimProcess sim(SimProcess::Options{dir.path(), {}, {}});
    // Seconds since 1958 (tmsim's epoch) as UR8 days: 8766 days later.
    auto ur8 = [](std::uint32_t s) { return std::to_string(s / 86400.0 - 8766.0); };
    StartedProgram run(command({"--from", ur8(1545001000u), "--to", ur8(1545002000u), "--domain", "veldan",
                                "veldan_a", "livein", "packet", "--follow", "--poll", "50", "--no-progress"},
                               {"CCSDS_APID:i4", "CCSDS_APIDX:i4"}),
                       work_.path(), at_port(sim.port(), "mistyped"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    append_packets(file, seconds(5, 1545001100u), 1);
    const ProgramRun o = run.finish();
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(o.out, "time_ur8,time_iso,CCSDS_APID,CCSDS_APIDX\n");  // the header at once
    EXPECT_TRUE(o.err.rfind("tmdump: item CCSDS_APIDX fails in every event: UNKNOWN_ITEM (-2040)", 0) == 0 ||
                o.err ==
                    "tmdump: item CCSDS_APIDX fails in every event: server status -2040 (reason unknown)\n")
        << o.err;
}

// The values of `variable` in a NetCDF file as ncdump prints them, read
// while the file may still be open for writing; empty when ncdump cannot
// read it.
std::vector<int> netcdf_values(const std::string &file, const std::string &variable, const std::string &dir)
{
    ProgramOptions options;
    options.environment = std::vector<std::string>{"HDF5_USE_FILE_LOCKING=FALSE"};
    options.tag = "ncdump";
    const ProgramRun run =
        run_program({"/bin/sh", "-c", "exec ncdump -v " + variable + " " + file}, dir, options);
    std::vector<int> values;
    const std::size_t data = run.out.find("\ndata:");
    const std::size_t at = run.out.find(" " + variable + " = ", data == std::string::npos ? 0 : data);
    if (run.status != 0 || data == std::string::npos || at == std::string::npos) return values;
    std::string list = run.out.substr(at + variable.size() + 4);
    list = list.substr(0, list.find(';'));
    for (char &c : list)
        if (c == ',') c = ' ';
    std::istringstream in(list);
    for (int v = 0; in >> v;) values.push_back(v);
    return values;
}

TEST_F(TmdumpFollowTest, FollowingIntoNetcdfSyncsEachBatchForAReaderMeanwhile)
{
    ProgramOptions quiet;
    quiet.tag = "probe";
    if (run_program({"/bin/sh", "-c", "command -v ncdump"}, work_.path(), quiet).status != 0)
        GTEST_SKIP() << "no ncdump";
    const std::string nc = path("live.nc");
    {
        const ProgramRun probe =
            dump(sim_->port(), {"--stream", kLive, "--format", "netcdf", "-o", nc}, "probe");
        if (probe.err.find("built without the NetCDF library") != std::string::npos)
            GTEST_SKIP() << "built without NetCDF";
    }

    TempDir dir("tmdump-live");
    const std::string file = dir.path() + "/" + kLive;
    append_packets(file, seconds(30), 0);
    SimProcess sim(SimProcess::Options{dir.path(), {}, {}});
    StartedProgram run(command({"--stream", kLive, "--follow", "--poll", "50", "--no-progress", "--format",
                                "netcdf", "-o", nc},
                               {"CCSDS_SEQUENCE_COUNT:i4"}),
                       work_.path(), at_port(sim.port(), "netcdf"));
    std::vector<int> expected(30);
    for (int i = 0; i < 30; ++i) expected[static_cast<std::size_t>(i)] = i;
    // While tmdump runs, a reader of the file finds every row so far.
    for (const std::size_t more : {0, 5, 40}) {
        append_packets(file, seconds(more, 1545000000u + static_cast<std::uint32_t>(expected.size())),
                       static_cast<unsigned>(expected.size()));
        for (std::size_t i = 0; i < more; ++i) expected.push_back(static_cast<int>(expected.size()));
        EXPECT_TRUE(
            wait_until([&] { return netcdf_values(nc, "CCSDS_SEQUENCE_COUNT", work_.path()) == expected; },
                       std::chrono::seconds(20)))
            << expected.size() << " rows";
    }
    ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
    const ProgramRun o = run.finish();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(netcdf_values(nc, "CCSDS_SEQUENCE_COUNT", work_.path()), expected);
}

}  // namespace
