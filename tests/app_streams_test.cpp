// The test client against a real tmsim when its standard output is closed
// or cannot take what is written: the run still reads every event and ends
// with the end-of-data report, and the write failure is reported once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "program_run.h"
#include "sim_process.h"

namespace {

constexpr int kEndOfData = -2030;

std::size_t occurrences(const std::string &text, const std::string &part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Runs tmclient with standard error to a file; standard output (and, with
// `close_input`, standard input) closed, or standard output on `output`.
ProgramRun run_client(const TempDir &dir, const char *output, bool close_input)
{
    ProgramOptions options;
    options.close_input = close_input;
    options.output = output == nullptr ? ProgramOptions::Output::closed : ProgramOptions::Output::to_path;
    if (output != nullptr) options.output_path = output;
    ProgramRun run = run_program({TMCLIENT_PROGRAM}, dir.path(), options);
    if (!run.failure.empty()) ADD_FAILURE() << run.failure;
    return run;
}

TEST(AppStreamsTest, ClosedOrFullOutputStillEndsWithTheEndOfDataReport)
{
    PrivateHome home;  // no user sites file
    setenv("VELDAN_Pelgo_Client_Home", TM_SOURCE_DIR, 1);
    SimProcess sim;
    TempDir dir;

    struct Case {
        const char *what;
        const char *output;  // null: closed
        bool close_input;
        int error;  // what the write fails with
    };
    const Case cases[] = {
        {"output closed", nullptr, false, EBADF},
        {"input and output closed", nullptr, true, EBADF},
        {"output on a full device", "/dev/full", false, ENOSPC},
    };
    for (const Case &c : cases) {
        for (const bool threaded : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (threaded ? ", threaded" : ", default mode"));
            sim.point_client_here(threaded);
            const ProgramRun run = run_client(dir, c.output, c.close_input);
            EXPECT_EQ(run.status, 255);
            EXPECT_NE(run.err.find("Error Name: END_OF_DATA\n"), std::string::npos) << run.err;
            EXPECT_NE(run.err.find("Error Code: " + std::to_string(kEndOfData) + "\n"), std::string::npos)
                << run.err;
            EXPECT_EQ(occurrences(run.err, "Error Name: "), 1u)
                << "only the end of data is reported: " << run.err;
            EXPECT_EQ(occurrences(run.err, "tmclient: cannot write standard output: " +
                                               std::string(std::strerror(c.error)) + "\n"),
                      1u)
                << run.err;
            EXPECT_EQ(occurrences(run.err, "cannot write"), 1u) << run.err;
        }
    }
    EXPECT_EQ(sim.stop(), 0);
}

}  // namespace
