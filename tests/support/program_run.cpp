/*
 * Runs a command as a child process and collects its exit status and its output by way of files.
 * The constructor assembles arguments, environment and redirections and spawns the child; finish()
 * polls until it ends or the time limit passes, then reads the files back. A positive pid_ marks a
 * child still to be reaped: finish(), a move and a failed spawn set it to -1, so the destructor
 * kills only a child nobody has waited for.
 */
#include "program_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

namespace {

// A missing or empty file gives an empty string, since inserting no characters merely sets the
// stream's failbit.
std::string read_file(const std::string &path)
{
    std::ostringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
}

}  // namespace

// Splits at whitespace only: quote characters get no special treatment and stay part of their
// word.
std::vector<std::string> program_wrapper()
{
    std::vector<std::string> words;
    if (const char *wrapper = std::getenv("TM_PROGRAM_WRAPPER")) {
        std::istringstream in(wrapper);
        for (std::string word; in >> word;) words.push_back(word);
    }
    return words;
}

int program_time_limit()
{
    return program_wrapper().empty() ? 60 : 600;
}

StartedProgram::StartedProgram(const std::vector<std::string> &command, const std::string &dir,
                               const ProgramOptions &options)
    : capture_out_(options.output == ProgramOptions::Output::capture),
      out_path_(dir + "/" + options.tag + ".out"),
      err_path_(dir + "/" + options.tag + ".err")
{
    // Wrapper words go first, so the wrapper becomes argv[0] and the command its arguments.
    std::vector<std::string> words = program_wrapper();
    words.insert(words.end(), command.begin(), command.end());
    std::vector<char *> argv;
    // These pointers lead into the strings of `words`, which must stay unchanged until the spawn.
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    std::vector<std::string> env;
    std::vector<char *> envp;
    char **environment = environ;
    if (options.environment) {
        env = *options.environment;
        for (const char *pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "PATH"})
            if (const char *value = std::getenv(pass)) env.push_back(std::string(pass) + "=" + value);
        // Taken only once `env` is complete, because a push_back may reallocate and leave earlier
        // pointers dangling.
        for (std::string &e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        environment = envp.data();
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.close_input)
        posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    switch (options.output) {
        case ProgramOptions::Output::capture:
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path_.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
            break;
        case ProgramOptions::Output::to_path:
            // Opened without O_CREAT or O_TRUNC: the path must exist, and a regular file is not
            // emptied first.
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.output_path.c_str(), O_WRONLY,
                                             0);
            break;
        case ProgramOptions::Output::closed:
            posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
            break;
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // posix_spawnp: a wrapper is named as on a command line.
    const int spawned = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environment);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself, so strerror gets that and not errno.
    if (spawned != 0) {
        pid_ = -1;
        failure_ = "cannot start " + words.front() + ": " + std::strerror(spawned);
    }
}

StartedProgram::StartedProgram(StartedProgram &&other) noexcept
    : pid_(other.pid_),
      capture_out_(other.capture_out_),
      out_path_(std::move(other.out_path_)),
      err_path_(std::move(other.err_path_)),
      failure_(std::move(other.failure_))
{
    // The source gives up the child, so its destructor cannot kill the process the new object now
    // owns.
    other.pid_ = -1;
}

StartedProgram::~StartedProgram()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

ProgramRun StartedProgram::finish()
{
    ProgramRun run;
    run.failure = failure_;
    if (pid_ <= 0) return run;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(program_time_limit());
    // With WNOHANG, waitpid returns 0 as long as the child runs.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            run.failure = "the program did not end";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The child is reaped and its process id may be reused, so the destructor must not signal it.
    pid_ = -1;
    // After death by a signal, including the SIGKILL above, status keeps its initial -1.
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    if (capture_out_) run.out = read_file(out_path_);
    run.err = read_file(err_path_);
    return run;
}

ProgramRun run_program(const std::vector<std::string> &command, const std::string &dir,
                       const ProgramOptions &options)
{
    return StartedProgram(command, dir, options).finish();
}
