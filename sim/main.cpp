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
#include "generate.h"
#include "server.h"

namespace {

// CUC epoch when --epoch is not given: 1958-01-01, the epoch CCSDS
// recommends for unsegmented time codes.
constexpr const char kDefaultEpoch[] = "1958-01-01";

void usage(FILE *to)
{
    std::fprintf(to,
                 "usage: tmsim --data DIR [--port N] [--bind ADDRESS] [--epoch DATE] [--verbose]\n"
                 "             [--max-connections N] [--idle-timeout SECONDS] [--latency MS]\n"
                 "       tmsim --generate DIR [--epoch DATE]\n"
                 "       tmsim --version | --help\n"
                 "  --data DIR      data root: packet files and catalogue directories\n"
                 "  --port N        port to listen on (default 5009; 0 picks a free port)\n"
                 "  --bind ADDRESS  IPv4 address to listen on (default 127.0.0.1)\n"
                 "  --epoch DATE    CUC epoch of the packet times, YYYY-DDD or YYYY-MM-DD\n"
                 "                  (UTC, days of 86400 s; default %s)\n"
                 "  --generate DIR  write the sample data set into DIR and exit\n"
                 "  --max-connections N\n"
                 "                  connections served at once (default 256); one more is answered\n"
                 "                  TOO_MANY_CONNECTIONS (-2060) and closed\n"
                 "  --idle-timeout SECONDS\n"
                 "                  close a connection that sends nothing for this long\n"
                 "                  (default 300; 0: never); a frame half sent for 10 s is closed too\n"
                 "  --latency MS    send each reply MS milliseconds after its request arrived, as\n"
                 "                  over a link of that round trip (default 0)\n"
                 "  --verbose       log connections and limits on standard error\n"
                 "  --version       print the version and exit\n"
                 "Prints \"listening on ADDRESS:PORT\" once ready; SIGINT or SIGTERM stops it.\n",
                 kDefaultEpoch);
}

// A whole decimal number from `low` to `high`.
bool parse_number(const char *text, long low, long high, long *out)
{
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high) return false;
    *out = value;
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    tmsim::ServerOptions options;
    std::string data_dir, generate_dir, epoch_text = kDefaultEpoch;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else if (arg == "--version") {
            std::printf("tmsim %s\n", TMSIM_VERSION);
            return 0;
        } else if (arg == "--verbose") {
            options.verbose = true;
        } else if (has_value && arg == "--port") {
            long port = 0;
            if (!parse_number(argv[++i], 0, 65535, &port)) {
                std::fprintf(stderr, "tmsim: --port needs a number from 0 to 65535\n");
                return 2;
            }
            options.port = static_cast<int>(port);
        } else if (has_value && arg == "--max-connections") {
            long n = 0;
            if (!parse_number(argv[++i], 1, 1000000, &n)) {
                std::fprintf(stderr, "tmsim: --max-connections needs a number from 1 to 1000000\n");
                return 2;
            }
            options.max_connections = static_cast<int>(n);
        } else if (has_value && arg == "--idle-timeout") {
            long seconds = 0;
            if (!parse_number(argv[++i], 0, 1000000000, &seconds)) {
                std::fprintf(stderr, "tmsim: --idle-timeout needs a number of seconds (0: never)\n");
                return 2;
            }
            options.idle_timeout = std::chrono::seconds(seconds);
        } else if (has_value && arg == "--latency") {
            long ms = 0;
            if (!parse_number(argv[++i], 0, 3600000, &ms)) {
                std::fprintf(stderr, "tmsim: --latency needs a number of milliseconds from 0 to 3600000\n");
                return 2;
            }
            options.latency = std::chrono::milliseconds(ms);
        } else if (has_value && arg == "--bind") {
            options.bind = argv[++i];
        } else if (has_value && arg == "--data") {
            data_dir = argv[++i];
        } else if (has_value && arg == "--epoch") {
            epoch_text = argv[++i];
        } else if (has_value && arg == "--generate") {
            generate_dir = argv[++i];
        } else {
            std::fprintf(stderr, "tmsim: unknown or incomplete option \"%s\"\n", arg.c_str());
            usage(stderr);
            return 2;
        }
    }

    std::int64_t epoch_days = 0;
    if (!tmsim::parse_epoch(epoch_text, &epoch_days)) {
        std::fprintf(stderr, "tmsim: --epoch needs a date YYYY-DDD or YYYY-MM-DD, not \"%s\"\n",
                     epoch_text.c_str());
        return 2;
    }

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
    MallocText root(::realpath(data_dir.c_str(), nullptr));
    if (!root) {
        std::fprintf(stderr, "tmsim: data root %s: %s\n", data_dir.c_str(), std::strerror(errno));
        return 1;
    }
    struct stat st;
    if (::stat(root.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr,
                     "tmsim: data root %s is not a directory (--data names the directory of the data set)\n",
                     data_dir.c_str());
        return 1;
    }
    const tmsim::Settings settings{tmsim::DataRoot(root.get()), epoch_days};
    return tmsim::run_server(settings, options);
}
