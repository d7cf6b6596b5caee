// The test client as a subprocess against scripted loopback servers: its
// output lines, its error reports, its exit status and its options.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bytes.h"
#include "exchange/wire.h"
#include "loopback_server.h"
#include "program_run.h"
#include "scripted_peer.h"
#include "temp_dir.h"
#include "tmclient.h"

namespace {

const char kDefaultStream[] = "+level_zero/VELDAN/Tenvar/TIRSAL/tirsal_tenvar_2006_350_1_02.ptp";
// The spelling must match the program's own output byte for byte, since the tests compare whole
// streams.
const char kFatalLine[] = "Fatal error. Cound not get Error Stack.\n";

Bytes domain_frame()
{
    return request_frame(3,
                         text_bytes(std::string(tm_wire::kDomainToken) + " veldan veldan_a tirsal packet"));
}

const Bytes kFindEvent = hex("00 00 00 01 05");
const Bytes kEventTime = request_frame(8, text_bytes("CCSDS_SCET_UR8"));
const Bytes kClose = hex("00 00 00 01 0B");

// The four error-stack questions and the server's answers to them.
std::vector<Bytes> stack_questions()
{
    std::vector<Bytes> frames;
    for (const char *field : {"name", "message", "description", "code"})
        frames.push_back(request_frame(2, text_bytes(field)));
    return frames;
}
// The answers stand in the order of stack_questions: name, message, description, code. A scripted
// server only replies in turn, so a different order would put a text under the wrong label of
// kServerReport.
std::vector<Bytes> stack_answers()
{
    return {reply(0, text_bytes("SRV_NAME")), reply(0, text_bytes("server message")),
            reply(0, text_bytes("server description")), reply(0, text_bytes("42"))};
}
const char kServerReport[] =
    "Error Name: SRV_NAME\nError Message: server message\n"
    "Error Description: server description\nError Code: 42\n";

// A braced list gives nothing to deduce T from, so T comes from the first argument alone; that is
// what lets the tests write append(replies, {reply(0)}).
template <typename T>
void append(std::vector<T> &to, const std::vector<T> &more)
{
    to.insert(to.end(), more.begin(), more.end());
}

class AppTest : public ::testing::Test {
protected:
    void SetUp() override { use_shipped_catalogue(); }

    // Runs the program with `args` in an environment of its own: a home
    // without a configuration file, the shipped catalogue, and the server
    // at 127.0.0.1:port.
    ProgramRun run(const std::vector<std::string> &args, std::uint16_t port, bool threaded = true)
    {
        ProgramOptions options;
        options.environment = std::vector<std::string>{
            "HOME=" + work_,
            std::string("VELDAN_Pelgo_Client_Home=") + TM_SOURCE_DIR,
            "VELDAN_Server=127.0.0.1",
            "VELDAN_TM=" + std::to_string(port),
        };
        // With this variable the client works over one connection, which it opens with an
        // announcement. Without it, it first asks a set-up connection for a port and a ticket, so
        // a default-mode test needs two servers.
        if (threaded) options.environment->push_back("VELDAN_SERVER_THREADED=1");
        std::vector<std::string> command = {TMCLIENT_PROGRAM};
        command.insert(command.end(), args.begin(), args.end());
        ProgramRun outcome = run_program(command, work_, options);
        // A program that could not be run properly fails the test here, before its empty output is
        // mistaken for a result.
        if (!outcome.failure.empty()) ADD_FAILURE() << outcome.failure;
        return outcome;
    }

    // The report the program writes after a client failure with `code`:
    // the texts the error record holds for it.
    static std::string client_report(int code, const char *message)
    {
        // Fills the error record of the test process itself, so the expected texts come from the
        // library and not from a copy here. The message goes through "%s" so that a percent sign
        // in it is not read as a format.
        gseerror(code, "%s", message);
        return std::string("Error Name: ") + tme.name + "\nError Message: " + tme.message +
               "\nError Description: " + tme.description + "\nError Code: " + tme.code + "\n";
    }

    // Must stay declared before work_, which is initialised from its path.
    TempDir workDir_;
    std::string work_ = workDir_.path();
};

// Plays a whole default-mode session and compares each request on the data connection, so a
// missing, extra or reordered request fails as surely as a wrong output line.
TEST_F(AppTest, PrintsTheEventTimeOfEveryEventInTheDefaultMode)
{
    LoopbackServer data;
    LoopbackServer setup;
    // The set-up reply carries the data server's port and then ticket 7. The same four ticket
    // bytes must open the data connection, as the first expected frame below shows.
    setup.serve({LoopbackServer::answer_each({reply(0, be32(data.port()) + hex("00 00 00 07"))})});

    std::vector<Bytes> replies = {reply(0), reply(0), reply(0)};  // ticket, domain, stream
    std::vector<Bytes> expected = {hex("00 00 00 05 16 00 00 00 07"), domain_frame(),
                                   request_frame(4, text_bytes(kDefaultStream))};
    for (double time : {9000.5, 0.25, -1.0, 12345.678}) {
        // The item reply holds two reals, and only the first may be printed: 9000.5 gives a line,
        // the 1.0 behind it does not.
        append(replies, {reply(0), reply(0, be_double(time) + be_double(1.0))});
        append(expected, {kFindEvent, kEventTime});
    }
    // A negative status on the search ends the loop, so no item request follows it. The client
    // then asks the four error questions and closes.
    append(replies, {reply(-5)});  // the end: a negative status
    append(expected, {kFindEvent});
    append(replies, stack_answers());
    append(expected, stack_questions());
    append(replies, {reply(0)});
    append(expected, {kClose});
    data.serve({LoopbackServer::answer_each(replies)});

    const ProgramRun outcome = run({}, setup.port(), false);
    setup.wait();
    data.wait();
    // Times are padded to 16 characters with 12 decimals: 0.25 gets two leading blanks, -1 gets
    // one, and 9000.5 needs 17 characters and so gets none.
    EXPECT_EQ(outcome.out, "9000.500000000000\n  0.250000000000\n -1.000000000000\n12345.678000000000\n");
    EXPECT_EQ(outcome.err, kServerReport);
    // An exit status of -1 reaches the parent as its low eight bits, 255.
    EXPECT_EQ(outcome.status, 255);
    EXPECT_EQ(data.requests(), expected);
    EXPECT_EQ(setup.failures() + data.failures(), "");
}

// Positive statuses are reported but do not stop the run. Four statuses are not zero (3, 6, 4 and
// the final -1), which makes four reports, while three items are asked for, which makes three
// lines.
TEST_F(AppTest, PositiveStatusIsReportedAndTheEventStillPrinted)
{
    LoopbackServer server;
    std::vector<Bytes> replies = {reply(0), reply(0), reply(0)};  // announce, domain, stream
    std::vector<Bytes> expected = {hex("00 00 00 01 15"), domain_frame(),
                                   request_frame(4, text_bytes(kDefaultStream))};
    append(replies, {reply(0), reply(0, be_double(1.5))});
    append(expected, {kFindEvent, kEventTime});
    append(replies, {reply(3)});  // a positive status on the next event ...
    append(expected, {kFindEvent});
    append(replies, stack_answers());
    append(expected, stack_questions());
    append(replies, {reply(0, be_double(2.5))});  // ... and the item is still fetched
    append(expected, {kEventTime});
    append(replies, {reply(6)});  // positive on the item too: the line repeats
    append(expected, {kFindEvent});
    append(replies, stack_answers());
    append(expected, stack_questions());
    // This item reply has a status and no value, so the client prints the 2.5 it still holds from
    // the event before.
    append(replies, {reply(4)});
    append(expected, {kEventTime});
    append(replies, stack_answers());
    append(expected, stack_questions());
    append(replies, {reply(-1)});
    append(expected, {kFindEvent});
    append(replies, stack_answers());
    append(expected, stack_questions());
    append(replies, {reply(0)});
    append(expected, {kClose});
    server.serve({LoopbackServer::answer_each(replies)});

    const ProgramRun outcome = run({}, server.port());
    server.wait();
    EXPECT_EQ(outcome.out, "  1.500000000000\n  2.500000000000\n  2.500000000000\n");
    EXPECT_EQ(outcome.err, std::string(kServerReport) + kServerReport + kServerReport + kServerReport);
    EXPECT_EQ(outcome.status, 255);
    EXPECT_EQ(server.requests(), expected);
}

TEST_F(AppTest, UnavailableErrorTextsAreEachReplacedByTheFatalLine)
{
    LoopbackServer server;
    std::vector<Bytes> replies = {reply(0), reply(0), reply(0), reply(-4)};
    // Each of the four questions fails with status 7, and each failure must give its own fatal
    // line. The last reply answers the close, which is still sent.
    append(replies, {reply(7), reply(7), reply(7), reply(7), reply(0)});
    server.serve({LoopbackServer::answer_each(replies)});

    const ProgramRun outcome = run({}, server.port());
    server.wait();
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, std::string(kFatalLine) + kFatalLine + kFatalLine + kFatalLine);
    EXPECT_EQ(outcome.status, 255);
    EXPECT_EQ(server.requests().back(), kClose);
}

// Twelve bytes are one and a half reals. The script has no answers for the error questions: the
// next request after the bad item must be the close.
TEST_F(AppTest, ClientFailureReportsTheLocalRecordAndClosesTheStream)
{
    LoopbackServer server;
    // A partial real: the client fails on its own, without asking the server.
    server.serve({LoopbackServer::answer_each(
        {reply(0), reply(0), reply(0), reply(0), reply(0, Bytes(12, 0)), reply(0)})});

    const ProgramRun outcome = run({}, server.port());
    server.wait();
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err,
              client_report(TM_ERR_INCOMPLETE_VALUES, "Server returned incomplete set of bytes."));
    EXPECT_EQ(outcome.status, 255);
    EXPECT_EQ(server.requests().back(), kClose);
}

TEST_F(AppTest, FailedConnectionIsReportedAndEndsTheProgram)
{
    // Nothing listens on this port, so the connection is refused at once and the message can be
    // predicted in full.
    const std::uint16_t closed = closed_loopback_port();
    const ProgramRun outcome = run({}, closed);
    EXPECT_EQ(outcome.out, "");
    const std::string message =
        "Could not make setup connection to server 127.0.0.1:" + std::to_string(closed) +
        ": Connection refused";
    EXPECT_EQ(outcome.err, client_report(TM_ERR_CONNECTION_FAILED, message.c_str()));
    EXPECT_EQ(outcome.status, 255);
}

// The cases mix -h or an unknown option with -c, in one word or in several. Usage must win over
// the chooser in each, and a lone "-" must not end the scan before the -h behind it.
TEST_F(AppTest, UsageEndsTheProgramWithoutConnecting)
{
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"-h"}, {"-x"}, {"-hc"}, {"-ch"}, {"-c", "-h"}, {"-", "-h"}, {"-cc", "-x", "word"}}) {
        SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
        LoopbackServer server;
        server.serve({LoopbackServer::answer_each({reply(0)})});
        const ProgramRun outcome = run(args, server.port());
        // No client is expected to connect, so the server is stopped and not waited for.
        server.stop();
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, std::string("usage: ") + TMCLIENT_PROGRAM +
                                   " [-c] [-h]\n-h\t\tThis message.\n-c\t\tUse chooser to select stream.\n");
        EXPECT_EQ(server.connections(), 0);
    }
}

// Options behind the first plain word are ignored, while a lone "-" does not count as that word.
// So {"-", "word", "-c"} must run like a call without options.
TEST_F(AppTest, FirstWordEndsTheOptionScan)
{
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"word", "-h"}, {"-", "word", "-c"}, {"word", "-c"}}) {
        SCOPED_TRACE(args.back());
        LoopbackServer server;
        // Announcement, domain, stream and search succeed, the item fails with -1, the four error
        // questions fail, and the last reply answers the close.
        server.serve({LoopbackServer::answer_each({reply(0), reply(0), reply(0), reply(0), reply(-1),
                                                   reply(7), reply(7), reply(7), reply(7), reply(0)})});
        const ProgramRun outcome = run(args, server.port());
        server.wait();
        EXPECT_EQ(outcome.status, 255);
        // The third request tells the outcomes apart: the chooser would have sent a catalogue
        // query here, and the usage text no request at all.
        EXPECT_EQ(server.requests().at(2), request_frame(4, text_bytes(kDefaultStream)));
    }
}

}  // namespace
