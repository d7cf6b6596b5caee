// tmsim: a stand-in for the telemetry server, for demos, tests and
// benchmarks of the client.  See README.md, section "The server simulator".
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "calendar.h"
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
                 "       tmsim --generate DIR [--epoch DATE]\n"
                 "  --data DIR      data root: packet files and catalogue directories\n"
                 "  --port N        port to listen on (default 5009; 0 picks a free port)\n"
                 "  --bind ADDRESS  IPv4 address to listen on (default 127.0.0.1)\n"
                 "  --epoch DATE    CUC epoch of the packet times, YYYY-DDD or YYYY-MM-DD\n"
                 "                  (UTC, days of 86400 s; default %s)\n"
                 "  --generate DIR  write the sample data set into DIR and exit\n"
                 "  --verbose       log connections on standard error\n"
                 "Prints \"listening on ADDRESS:PORT\" once ready; SIGINT or SIGTERM stops it.\n",
                 kDefaultEpoch);
}

bool parse_port(const char *text, int *port)
{
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 0 || value > 65535) return false;
    *port = static_cast<int>(value);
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
        } else if (arg == "--verbose") {
            options.verbose = true;
        } else if (has_value && arg == "--port") {
            if (!parse_port(argv[++i], &options.port)) {
                std::fprintf(stderr, "tmsim: --port needs a number from 0 to 65535\n");
                return 2;
            }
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
    std::unique_ptr<char, decltype(&std::free)> root(::realpath(data_dir.c_str(), nullptr), &std::free);
    if (!root) {
        std::fprintf(stderr, "tmsim: data root %s: %s\n", data_dir.c_str(), std::strerror(errno));
        return 1;
    }
    const tmsim::Settings settings{tmsim::DataRoot(root.get()), epoch_days};
    return tmsim::run_server(settings, options);
}
