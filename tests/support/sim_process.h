// A real tmsim process for integration tests and benchmarks.
//
//     SimProcess sim;              // sample data in a fresh temporary directory,
//                                  // tmsim --port 0 serving it on 127.0.0.1
//     sim.point_client_here();     // VELDAN_Server / VELDAN_TM for the library
//     TM_Select_Domain(&stream, "veldan", "veldan_a", "tirsal", "packet");
//     ...                          // the destructor stops tmsim (SIGTERM) and
//                                  // removes the temporary directory
//
// The target that uses it must be built after tmsim:
//     add_dependencies(<target> tmsim)
// The program is found at $TMSIM when that is set, else in the build tree
// (TM_BINARY_DIR/sim/tmsim).  Failures to generate or to start throw
// std::runtime_error with tmsim's reason.
#ifndef TMCLIENT_TEST_SIM_PROCESS_H
#define TMCLIENT_TEST_SIM_PROCESS_H

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "temp_dir.h"  // the tests that run tmsim use TempDir and PrivateHome too

// Path of the tmsim executable.
std::string tmsim_path();

// Runs "tmsim --generate dir [extra_args...]"; throws when it fails.
void generate_sample_data(const std::string &dir, const std::vector<std::string> &extra_args = {});

class SimProcess {
public:
    struct Options {
        std::string data_dir;                 // serve this root; empty: generate the sample data
        std::vector<std::string> extra_args;  // more tmsim options, e.g. {"--epoch", "2015-001"}
        // A program that starts tmsim with the arguments after its own and
        // keeps its process id, e.g. {"/bin/sh", "-c", "ulimit -n 256 && exec \"$0\" \"$@\""}.
        std::vector<std::string> launcher = {};
    };

    SimProcess() : SimProcess(Options{}) {}
    explicit SimProcess(const Options &options);
    ~SimProcess();
    SimProcess(const SimProcess &) = delete;
    SimProcess &operator=(const SimProcess &) = delete;

    const std::string &host() const { return host_; }  // as announced, "127.0.0.1"
    int port() const { return port_; }
    const std::string &data_dir() const { return data_dir_; }
    pid_t pid() const { return pid_; }  // -1 once stopped

    // Points the library at this simulator: VELDAN_Server and VELDAN_TM;
    // VELDAN_SERVER_THREADED set for the single-connection mode, unset for
    // the ticket mode.
    void point_client_here(bool threaded = false) const;

    // Sends SIGTERM and waits (SIGKILL after 10 s).  Returns tmsim's exit
    // status, or -1 when it had to be killed or died of a signal.  Later
    // calls return the same result.
    int stop();

private:
    std::unique_ptr<TempDir> generated_;
    std::string data_dir_;
    std::string host_;
    int port_ = 0;
    pid_t pid_ = -1;
    int exit_status_ = -1;
};

#endif
