// A program of the build run as a subprocess: its standard streams
// redirected to files, its exit status collected, and a time limit so that a
// program that never ends fails the test instead of hanging it.
//
//     ProgramRun run = run_program({TMCLIENT_PROGRAM, "-c"}, dir.path());
//     EXPECT_EQ(run.status, 255) << run.err;
//
// When TM_PROGRAM_WRAPPER is set (words separated by spaces, e.g.
// "valgrind -q --error-exitcode=97"), every program runs under that
// command: scripts/valgrind.sh checks the programs this way.
#ifndef TMCLIENT_TEST_PROGRAM_RUN_H
#define TMCLIENT_TEST_PROGRAM_RUN_H

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

struct ProgramRun {
    int status = -1;      // exit status; -1 when it did not exit normally
    std::string out;      // standard output, when captured
    std::string err;      // standard error
    std::string failure;  // why it could not start or did not end; empty when it ended
};

struct ProgramOptions {
    // The program's whole environment; this process's own when unset.  The
    // sanitizer settings (ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS) and
    // PATH are passed on into a given environment.
    std::optional<std::vector<std::string>> environment;
    // Standard input closed instead of /dev/null.
    bool close_input = false;
    // Standard output: into a file of the run's directory, read back into
    // `out` (the default); into the existing file `output_path`; or closed.
    enum class Output { capture, to_path, closed } output = Output::capture;
    std::string output_path;
    // Names the files of the run (<dir>/<tag>.out, <dir>/<tag>.err), so
    // that runs in one directory keep their own.
    std::string tag = "program";
};

// The default options with the run's files named by `tag`.
inline ProgramOptions tagged(const std::string &tag)
{
    ProgramOptions options;
    options.tag = tag;
    return options;
}

// The default options with `environment` as the program's whole
// environment (see ProgramOptions::environment).
inline ProgramOptions in_environment(std::vector<std::string> environment)
{
    ProgramOptions options;
    options.environment = std::move(environment);
    return options;
}

// The words of TM_PROGRAM_WRAPPER; empty when it is not set.
std::vector<std::string> program_wrapper();

// Seconds a program may take: 60, or 600 under a wrapper.
int program_time_limit();

// A started program; finish() waits for it (within the time limit) and
// reads back what it wrote.
class StartedProgram {
public:
    StartedProgram(const std::vector<std::string> &command, const std::string &dir,
                   const ProgramOptions &options = {});
    ~StartedProgram();
    StartedProgram(const StartedProgram &) = delete;
    StartedProgram &operator=(const StartedProgram &) = delete;
    StartedProgram(StartedProgram &&other) noexcept;

    ProgramRun finish();
    // The process (under TM_PROGRAM_WRAPPER, the wrapper's), e.g. for a
    // signal; -1 when it could not start.
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool capture_out_ = true;
    std::string out_path_, err_path_, failure_;
};

// Runs `command` (program path first) to its end.
ProgramRun run_program(const std::vector<std::string> &command, const std::string &dir,
                       const ProgramOptions &options = {});

#endif
