// The test client against a real tmsim when its standard output is closed
// or cannot take what is written: the run still reads every event and ends
// with the end-of-data report, and the write failure is reported once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "sim_process.h"

extern char **environ;

namespace {

constexpr int kEndOfData = -2030;

std::size_t occurrences(const std::string &text, const std::string &part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

struct ClientRun {
    int status = -1;
    std::string err;
};

// Runs tmclient with standard error to a file; standard output (and, with
// `close_input`, standard input) closed, or standard output on `output`.
ClientRun run_client(const TempDir &dir, const char *output, bool close_input)
{
    const std::string err = dir.path() + "/client.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (close_input)
        posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (output == nullptr)
        posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output, O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    char *argv[] = {const_cast<char *>(TMCLIENT_PROGRAM), nullptr};
    pid_t pid = -1;
    ClientRun run;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    std::ifstream in(err);
    std::stringstream text;
    text << in.rdbuf();
    run.err = text.str();
    return run;
}

TEST(AppStreamsTest, ClosedOrFullOutputStillEndsWithTheEndOfDataReport)
{
    TempDir home;
    setenv("HOME", home.path().c_str(), 1);  // no user sites file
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
            const ClientRun run = run_client(dir, c.output, c.close_input);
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
