// tmdump: the chosen items of every event of a stream or a time range, as
// CSV, TSV, JSON lines or NetCDF.  Rows are read in batches through a
// reader that reconnects after a broken link and resumes where it was (or,
// with no retries and no following, through TM_Read_Columns on a plain
// stream) and written as each batch arrives (the next batch is read while
// the last is written), so memory stays the same whatever the number of
// events.  An export into a file is written beside it and renamed over it
// only when complete (see output.h).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "export.h"
#include "item_list.h"
#include "options.h"
#include "source.h"
#include "tmclient.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// SIGINT and SIGTERM end an export after its whole rows: the handler
// notes the signal and stops the reader, whose read then returns the rows
// it has.
std::atomic<TM_Reader *> g_reader{nullptr};
volatile sig_atomic_t g_signal = 0;
static_assert(std::atomic<TM_Reader *>::is_always_lock_free, "the signal handler reads g_reader");

extern "C" void stop_export(int signal_number)
{
    g_signal = signal_number;
    if (TM_Reader *reader = g_reader.load()) TM_Reader_Stop(reader);
}

void install_stop_handlers()
{
    struct sigaction action {};
    action.sa_handler = stop_export;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// The options, or the exit status when the program ends with them.
bool read_options(int argc, char **argv, tmdump::Options *options, int *status)
{
    std::string reason;
    switch (tmdump::parse_options(argc, argv, options, &reason)) {
        case tmdump::Action::help:
            std::fputs(tmdump::usage_text(), stdout);
            *status = 0;
            return false;
        case tmdump::Action::version:
            std::printf("tmdump %s\n", version_string);
            *status = 0;
            return false;
        case tmdump::Action::usage_error:
            std::fprintf(stderr, "tmdump: %s (tmdump --help lists the options)\n", reason.c_str());
            *status = kExitUsage;
            return false;
        case tmdump::Action::run:
            break;
    }
    // The chooser draws its screen on standard output.
    if (options->names_the_chooser() && !::isatty(STDOUT_FILENO)) {
        std::fprintf(stderr,
                     "tmdump: --stream chooser draws on the terminal, but standard output is not one: "
                     "give the stream's name\n");
        *status = kExitUsage;
        return false;
    }
    // The chosen stream is read once, on the connection that chose it.
    if (options->names_the_chooser() && options->follow) {
        std::fprintf(stderr, "tmdump: --stream chooser cannot be followed: give the stream's name\n");
        *status = kExitUsage;
        return false;
    }
    if (options->format == tmdump::Format::netcdf && !tmdump::netcdf_available()) {
        std::fprintf(stderr,
                     "tmdump: this tmdump was built without the NetCDF library: no --format netcdf\n");
        *status = kExitFailure;
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    tmdump::Options options;
    int status = 0;
    if (!read_options(argc, argv, &options, &status)) return status;
    if (options.list_items) return tmdump::print_item_list(options) ? 0 : kExitFailure;

    install_stop_handlers();
    tmdump::Export output(options, argc, argv, &g_signal);
    if (!output.open()) return kExitFailure;

    tmdump::Source source(options);
    if (!source.open(&g_reader)) return output.fail_before_reading(source);
    return output.run(source);
}
