/*
 * Starts tmsim as a child process, learns its address from the first line it prints, and stops it
 * again. The constructor generates sample data if no directory is given, spawns the server on port
 * 0 and waits for its announcement, throwing if none arrives. stop() serves callers, the
 * destructor and the failed start alike; pid_ is -1 once the child is reaped, which makes repeated
 * calls harmless.
 */
#include "sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace {

// Starts `args` with standard output on a new pipe whose read end is
// returned in *out (or inherited when out is null).
pid_t spawn(const std::vector<std::string> &args, int *out)
{
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    int pipe_fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out) {
        // Both ends close on exec, but the dup2 copy does not inherit that flag, so the child
        // keeps the write end only as its standard output.
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    }
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or reading would never reach end of stream after the
    // child exits.
    if (out) {
        ::close(pipe_fds[1]);
        *out = pipe_fds[0];
    }
    if (rc != 0) {
        if (out) ::close(pipe_fds[0]);
        throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
    }
    return pid;
}

// Gives -1 for death by a signal, so a caller testing for nonzero sees that as a failure too.
int wait_status(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string tmsim_path()
{
    if (const char *env = std::getenv("TMSIM")) return env;
    return std::string(TM_BINARY_DIR) + "/sim/tmsim";
}

void generate_sample_data(const std::string &dir, const std::vector<std::string> &extra_args)
{
    std::vector<std::string> args = {tmsim_path(), "--generate", dir};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    if (wait_status(spawn(args, nullptr)) != 0)
        throw std::runtime_error("tmsim --generate " + dir + " failed");
}

SimProcess::SimProcess(const Options &options)
{
    data_dir_ = options.data_dir;
    if (data_dir_.empty()) {
        generated_ = std::make_unique<TempDir>("tmsim-test");
        data_dir_ = generated_->path();
        // With generated data, extra_args reach both this run and the serving one below; with a
        // given directory, only the latter.
        generate_sample_data(data_dir_, options.extra_args);
    }
    // The first word must be a path, since posix_spawn does not search PATH. Without a launcher,
    // that word is tmsim_path().
    std::vector<std::string> args = options.launcher;
    args.insert(args.end(), {tmsim_path(), "--port", "0", "--data", data_dir_});
    args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
    int out = -1;
    pid_ = spawn(args, &out);

    // The first line: "listening on ADDRESS:PORT".
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The line may arrive in pieces. The time left is computed anew on each pass, so the 20
    // seconds bound the whole wait and not each poll.
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{out, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[256];
        const ssize_t got = ::read(out, buf, sizeof buf);
        if (got <= 0) break;
        line.append(buf, static_cast<std::size_t>(got));
    }
    ::close(out);
    const std::string prefix = "listening on ";
    const std::size_t colon = line.rfind(':');
    if (line.compare(0, prefix.size(), prefix) != 0 || colon == std::string::npos) {
        // A constructor that throws gets no destructor call, so the child has to be stopped here.
        stop();
        throw std::runtime_error("tmsim did not start; its first line: \"" + line + "\"");
    }
    host_ = line.substr(prefix.size(), colon - prefix.size());
    port_ = std::atoi(line.c_str() + colon + 1);
}

SimProcess::~SimProcess()
{
    stop();
}

void SimProcess::point_client_here(bool threaded) const
{
    ::setenv("VELDAN_Server", host_.c_str(), 1);
    ::setenv("VELDAN_TM", std::to_string(port_).c_str(), 1);
    if (threaded)
        ::setenv("VELDAN_SERVER_THREADED", "1", 1);
    else
        ::unsetenv("VELDAN_SERVER_THREADED");
}

int SimProcess::stop()
{
    if (pid_ < 0) return exit_status_;
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool killed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_ || (done < 0 && errno != EINTR)) break;
        if (!killed && std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            // SIGKILL is sent once; the loop then goes on until the child is reaped.
            killed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    exit_status_ = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
    return exit_status_;
}
