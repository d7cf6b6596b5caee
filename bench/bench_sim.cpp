// tmsim under load: the aggregate event rate of several clients reading the
// same stream at once, and tmsim's memory with many connections on a large
// file.
//
//   clients  N processes, each with its own library stream on --stream,
//            walk TM_Find_Event + TM_Get_Item_R8("CCSDS_SCET_UR8") for
//            --seconds; the figure is all their events over that time
//            (a stream at its end is selected again)
//   memory   tmsim's resident memory (from /proc/PID/status) after 40
//            connections select --big-stream, find one event and read one
//            item, then stay idle; and after 10 connections select a time
//            range over all the data.  RssAnon is the memory beyond the
//            file's pages (which RssFile counts and the kernel may drop).
//
// Usage: tmbench_sim --port N --pid PID --stream NAME --big-stream NAME
//            [--host 127.0.0.1] [--seconds 3] [--reps 3] [--connections 40]
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "raw_client.h"
#include "exchange/wire.h"
#include "tmclient.h"

namespace {

constexpr int kEndOfData = -2030;
constexpr double kGoalAnonMiB = 60.0;

struct MemoryFigures {
    double rss = 0, anon = 0, file = 0;  // MiB
};

MemoryFigures memory_of(long pid)
{
    MemoryFigures m;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    double kib = 0;
    std::string line;
    while (std::getline(status, line)) {
        std::istringstream fields(line);
        if (!(fields >> key >> kib)) continue;
        if (key == "VmRSS:") m.rss = kib / 1024;
        if (key == "RssAnon:") m.anon = kib / 1024;
        if (key == "RssFile:") m.file = kib / 1024;
    }
    if (m.rss == 0) bench::fail("cannot read the memory of process %ld", pid);
    return m;
}

// One client process: opens its stream, says it is ready, waits for the
// start, walks for `seconds` and writes its event count.
[[noreturn]] void client(const char *stream_name, double seconds, int ready_fd, int go_fd, int result_fd)
{
    int stream = -1;
    if (TM_Select_Domain(&stream, "veldan", "veldan_a", "tirsal", "packet") != 0 ||
        TM_Select_Stream(stream, stream_name) != 0)
        _exit(2);
    char byte = 1;
    if (write(ready_fd, &byte, 1) != 1 || read(go_fd, &byte, 1) != 1) _exit(3);
    double values[16];
    int count = 0;
    long events = 0;
    const double end = bench::seconds_now() + seconds;
    while (bench::seconds_now() < end) {
        for (int i = 0; i < 100; ++i) {
            int rc = TM_Find_Event(stream);
            if (rc == kEndOfData) {
                if (TM_Select_Stream(stream, stream_name) != 0) _exit(4);
                rc = TM_Find_Event(stream);
            }
            if (rc != 0 || TM_Get_Item_R8(stream, "CCSDS_SCET_UR8", values, 16, &count) != 0) _exit(5);
            ++events;
        }
    }
    if (write(result_fd, &events, sizeof events) != sizeof events) _exit(6);
    TM_Close(stream);
    _exit(0);
}

// Aggregate events per second of `n` clients at once.
double aggregate_rate(int n, const char *stream_name, double seconds)
{
    int ready[2], go[2], result[2];
    if (pipe(ready) != 0 || pipe(go) != 0 || pipe(result) != 0) bench::fail("pipe failed");
    std::vector<pid_t> pids;
    for (int i = 0; i < n; ++i) {
        const pid_t pid = fork();
        if (pid < 0) bench::fail("fork failed");
        if (pid == 0) client(stream_name, seconds, ready[1], go[0], result[1]);
        pids.push_back(pid);
    }
    char byte;
    for (int i = 0; i < n; ++i)
        if (read(ready[0], &byte, 1) != 1) bench::fail("a client did not start");
    const std::vector<char> start(static_cast<std::size_t>(n), 1);
    if (write(go[1], start.data(), start.size()) != static_cast<ssize_t>(start.size())) bench::fail("go failed");
    long total = 0;
    for (int i = 0; i < n; ++i) {
        long events = 0;
        if (read(result[0], &events, sizeof events) != sizeof events) bench::fail("a client failed");
        total += events;
    }
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) bench::fail("a client ended with %d", status);
    }
    for (int fd : {ready[0], ready[1], go[0], go[1], result[0], result[1]}) close(fd);
    return total / seconds;
}

std::vector<unsigned char> range_frame(double first, double last)
{
    unsigned char bounds[16];
    tm_wire::put_be_double(bounds, first);
    tm_wire::put_be_double(bounds + 8, last);
    return raw::frame(tm_wire::kSelectTimeRange, bounds, sizeof bounds);
}

// Opens `n` connections that each send `selection`, find one event and read
// its time; they are returned open and idle.
std::vector<raw::Connection> idle_readers(const sockaddr_in &server, int n,
                                          const std::vector<unsigned char> &selection)
{
    const auto domain = raw::frame(tm_wire::kSelectDomain, raw::domain_text("veldan", "veldan_a", "tirsal", "packet"));
    const auto find = raw::frame(tm_wire::kFindEvent);
    const auto item = raw::frame(tm_wire::kGetItemR8, std::string("CCSDS_SCET_UR8"));
    std::vector<raw::Connection> connections;
    raw::Reply reply;
    for (int i = 0; i < n; ++i) {
        raw::Connection c = raw::open_default(server, domain);
        if (!c.is_open() || !c.exchange(selection.data(), selection.size(), reply) || reply.status != 0 ||
            !c.exchange(find.data(), find.size(), reply) || reply.status != 0 ||
            !c.exchange(item.data(), item.size(), reply) || reply.status != 0)
            bench::fail("connection %d could not read the stream (status %d)", i, reply.status);
        connections.push_back(std::move(c));
    }
    return connections;
}

std::string mib(double value)
{
    return bench::fixed(value, 1) + " MiB";
}

}  // namespace

int main(int argc, char **argv)
{
    bench::set_program(argv[0]);
    const char *host = bench::option_text(argc, argv, "--host", "127.0.0.1");
    const int port = static_cast<int>(bench::option(argc, argv, "--port", 0));
    const long pid = bench::option(argc, argv, "--pid", 0);
    const char *stream = bench::option_text(argc, argv, "--stream", nullptr);
    const char *big_stream = bench::option_text(argc, argv, "--big-stream", nullptr);
    const double seconds = static_cast<double>(bench::option(argc, argv, "--seconds", 3));
    const int reps = static_cast<int>(bench::option(argc, argv, "--reps", 3));
    const int idle = static_cast<int>(bench::option(argc, argv, "--connections", 40));
    if (port <= 0 || pid <= 0 || !stream || !big_stream)
        bench::fail("usage: tmbench_sim --port N --pid PID --stream NAME --big-stream NAME");
    setenv("VELDAN_Server", host, 1);
    setenv("VELDAN_TM", std::to_string(port).c_str(), 1);
    unsetenv("VELDAN_SERVER_THREADED");

    // Memory first, while tmsim has served nothing else of the big file.
    const sockaddr_in server = raw::address(host, port);
    const MemoryFigures before = memory_of(pid);
    {
        auto readers = idle_readers(server, idle, raw::frame(tm_wire::kSelectStream, std::string(big_stream)));
        usleep(300 * 1000);
        const MemoryFigures after = memory_of(pid);
        const double beyond = after.anon;
        bench::print_row("6b. tmsim memory, " + std::to_string(idle) +
                             " idle connections on one large file (RssAnon: beyond the file's pages)",
                         mib(beyond), mib(before.anon) + " before", "RSS " + mib(after.rss) + ", file " + mib(after.file),
                         std::string("< ") + bench::fixed(kGoalAnonMiB, 0) + " MiB: " +
                             (beyond < kGoalAnonMiB ? "met" : "NOT met"));
        bench::note("memory before: RSS %.1f MiB (anon %.1f, file %.1f); with %d readers: RSS %.1f MiB (anon %.1f, file %.1f)",
                    before.rss, before.anon, before.file, idle, after.rss, after.anon, after.file);
    }
    {
        auto readers = idle_readers(server, 10, range_frame(0.0, 1e6));
        usleep(300 * 1000);
        const MemoryFigures after = memory_of(pid);
        bench::print_row("6c. tmsim memory, 10 idle connections on a time range over all the data (RssAnon)",
                         mib(after.anon), mib(before.anon) + " before", "RSS " + mib(after.rss), "(for the record)");
    }

    double one = 0;
    for (const int n : {1, 2, 8, 32}) {
        bench::Series series = bench::repeat(reps, [&] { return aggregate_rate(n, stream, seconds); });
        const double rate = series.median();
        if (n == 1) one = rate;
        bench::note_series(("aggregate events/s, " + std::to_string(n) + " clients").c_str(), series);
        bench::print_row("6a. aggregate events/s, " + std::to_string(n) + " client" + (n == 1 ? "" : "s") +
                             " on one stream (TM_Find_Event + TM_Get_Item_R8 each)",
                         bench::grouped(rate), n == 1 ? "" : bench::grouped(one) + " (1 client)",
                         n == 1 ? "" : bench::fixed(rate / one, 2) + "×", n == 2 ? "≈ 2× (2 cores)" : "(for the record)");
    }
    return 0;
}
