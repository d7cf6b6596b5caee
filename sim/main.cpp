// tmsim: a stand-in for the telemetry server, for demos, tests and
// benchmarks of the client.  See README.md, section "The server simulator".
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "calendar.h"
#include "common/malloc_text.h"
#include "definitions.h"
#include "generate.h"
#include "live.h"
#include "options.h"
#include "server.h"

namespace tmsim {

// Reads the packet definitions of the command line and installs them; false
// after printing every problem.  --check-definitions reports and stops.
bool load_definitions_of(const CommandLine &cl)
{
    // Leap seconds are loaded before the definitions because load_definitions takes them over.
    // That is also why their source is printed first: after the move, `leaps` no longer holds it
    // reliably.
    LeapSeconds leaps = load_leap_seconds(cl.leap_seconds);
    std::fprintf(stderr, "tmsim: leap seconds from %s\n", leaps.source.c_str());
    std::vector<std::string> problems;
    std::shared_ptr<const Definitions> defs = load_definitions(cl.definitions, std::move(leaps), &problems);
    // Problems are printed whether or not the load succeeded; only a null result counts as
    // failure.
    for (const std::string &p : problems) std::fprintf(stderr, "tmsim: %s\n", p.c_str());
    if (!defs) {
        std::fprintf(stderr, "tmsim: %zu problem%s in the packet definitions; not started\n", problems.size(),
                     problems.size() == 1 ? "" : "s");
        return false;
    }
    // A check prints its counts and installs nothing. Otherwise the definitions are installed for
    // the whole process, where item requests find them through installed_definitions().
    if (cl.check_definitions)
        std::printf("%zu packet types, %zu items: the packet definitions are usable\n", defs->apids().size(),
                    defs->field_count());
    else
        install_definitions(std::move(defs));
    return true;
}

}  // namespace tmsim

// Runs the steps in a fixed order: options, epoch, definitions, sample data, data root, live
// source, server. Before the server runs, the exit status is 2 for a mistake on the command line
// and 1 for a step that failed, with the reason on standard error.
int main(int argc, char **argv)
{
    tmsim::CommandLine cl;
    std::string reason;
    switch (tmsim::parse_options(argc, argv, &cl, &reason)) {
        case tmsim::Action::help:
            std::fputs(tmsim::usage_text().c_str(), stdout);
            return 0;
        case tmsim::Action::version:
            std::printf("tmsim %s\n", TMSIM_VERSION);
            return 0;
        case tmsim::Action::usage_error:
            // A usage error prints the whole usage text after the reason, while a bad argument
            // prints the reason alone, since the option itself was recognised.
            std::fprintf(stderr, "tmsim: %s\n%s", reason.c_str(), tmsim::usage_text().c_str());
            return 2;
        case tmsim::Action::bad_argument:
            std::fprintf(stderr, "tmsim: %s\n", reason.c_str());
            return 2;
        case tmsim::Action::run:
            break;
    }
    const tmsim::ServerOptions &options = cl.server;
    const std::string &data_dir = cl.data_dir, &generate_dir = cl.generate_dir, &epoch_text = cl.epoch_text;

    std::int64_t epoch_days = 0;
    // The date is parsed here and not with the options, because the default text has to be
    // converted as well. Sample data, live packets and server settings all use the resulting day
    // count.
    if (!tmsim::parse_epoch(epoch_text, &epoch_days)) {
        std::fprintf(stderr, "tmsim: --epoch needs a date YYYY-DDD or YYYY-MM-DD, not \"%s\"\n",
                     epoch_text.c_str());
        return 2;
    }

    // Comes before the sample data and the server, so unusable definitions stop either one.
    // --check-definitions adds its path to the same list, so the list is never empty when a check
    // was asked for.
    if (!cl.definitions.empty() && !tmsim::load_definitions_of(cl)) return 1;
    if (cl.check_definitions) return 0;

    if (!generate_dir.empty()) {
        std::string why;
        if (!tmsim::generate_sample_data(generate_dir, epoch_days, &why)) {
            std::fprintf(stderr, "tmsim: %s\n", why.c_str());
            return 1;
        }
        return 0;
    }

    if (data_dir.empty()) {
        std::fprintf(stderr, "tmsim: --data DIR is required (tmsim --generate DIR writes sample data)\n");
        return 2;
    }
    // With a null buffer realpath allocates the result itself. It also fails for a path that does
    // not exist, which is reported from errno before another call can change it.
    MallocText root(::realpath(data_dir.c_str(), nullptr));
    if (!root) {
        std::fprintf(stderr, "tmsim: data root %s: %s\n", data_dir.c_str(), std::strerror(errno));
        return 1;
    }
    struct stat st;
    // realpath resolves plain files too, so the type needs its own test.
    if (::stat(root.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr,
                     "tmsim: data root %s is not a directory (--data names the directory of the data set)\n",
                     data_dir.c_str());
        return 1;
    }
    const tmsim::Settings settings{tmsim::DataRoot(root.get()), epoch_days};
    // Declared outside the if so that the writer lives as long as main: its destructor stops the
    // thread after run_server has returned.
    std::unique_ptr<tmsim::LiveSource> live;
    if (!cl.live_name.empty()) {
        live = std::make_unique<tmsim::LiveSource>(root.get(), cl.live_name, cl.live_rate, epoch_days);
        std::string why;
        // Started before the server, so the live file already exists when the first client
        // connects.
        if (!live->start(&why)) {
            std::fprintf(stderr, "tmsim: %s\n", why.c_str());
            return 1;
        }
    }
    return tmsim::run_server(settings, options);
}
