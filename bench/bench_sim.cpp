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
//   serving  tmsim's own rate: one connection on --big-stream, a writer
//            thread sending the pre-encoded frames of --serve-events events
//            (find + an R8, two I4 and a text item) as fast as the socket
//            takes them, a reader taking the replies in large chunks.  The
//            figure is requests per second of tmsim's CPU time (its
//            threads' run time, from /proc): what one core of tmsim answers,
//            whatever else the machine runs; the wall-clock rate is noted.
//
// Usage: tmbench_sim --port N --pid PID --stream NAME --big-stream NAME
//            [--host 127.0.0.1] [--seconds 3] [--reps 3] [--connections 40]
//            [--serve-events 1000000] [--only serving]
// --only serving measures the serving rate alone (for a profiler attached
// to tmsim); --serve-events must not exceed the big stream's events.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <fstream>
#include <iterator>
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

// CPU seconds process `pid` has used, every thread: the scheduler's run
// time of each (/proc/PID/task/TID/schedstat, in nanoseconds), or where that
// is missing user + system time from /proc/PID/stat (in clock ticks).
double cpu_seconds_of(long pid)
{
    const std::string base = "/proc/" + std::to_string(pid);
    if (DIR *tasks = opendir((base + "/task").c_str())) {
        double ns = 0;
        bool any = false;
        while (const dirent *entry = readdir(tasks)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream schedstat(base + "/task/" + entry->d_name + "/schedstat");
            double run = 0;
            if (schedstat >> run) {
                ns += run;
                any = true;
            }
        }
        closedir(tasks);
        if (any) return ns * 1e-9;
    }
    std::ifstream stat(base + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may hold spaces: the fields follow its closing ')'.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) bench::fail("cannot read the CPU time of process %ld", pid);
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields 3 to 13, then utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i) fields >> field;
    if (!(fields >> utime >> stime)) bench::fail("cannot read the CPU time of process %ld", pid);
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

constexpr int kRequestsPerEvent = 5;

// One pipelined pass over the first `events` events of the selected stream:
// returns the wall seconds; *server_cpu gets tmsim's CPU seconds meanwhile.
double serve_pass(raw::Connection &c, const std::vector<unsigned char> &selection,
                  const std::vector<unsigned char> &block, long block_events, long events, long pid,
                  double *server_cpu)
{
    raw::Reply reply;
    if (!c.exchange(selection.data(), selection.size(), reply) || reply.status != 0)
        bench::fail("serving: stream selection failed (status %d)", reply.status);
    const int fd = c.fd();
    std::vector<unsigned char> buffer(std::size_t{4} << 20);
    const double cpu_start = cpu_seconds_of(pid);
    const double start = bench::seconds_now();
    raw::BlockWriter writer(fd, block, block_events, events);
    const long replies = kRequestsPerEvent * events;
    long seen = 0;
    std::size_t have = 0;
    double sum = 0;
    while (seen < replies) {
        const ssize_t got = recv(fd, buffer.data() + have, buffer.size() - have, 0);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) continue;
            writer.join();
            bench::fail("serving: connection lost%s", writer.failed() ? " (send failed)" : "");
        }
        have += static_cast<std::size_t>(got);
        std::size_t at = 0;
        while (seen < replies && have - at >= tm_wire::kReplyHeader) {
            const tm_wire::ReplyHeader header = tm_wire::decode_reply_header(buffer.data() + at);
            if (header.status != 0 || header.length < 4) {
                writer.join();
                bench::fail("serving: reply %ld has status %d", seen, header.status);
            }
            const std::size_t body = header.length - 4u;
            if (have - at < tm_wire::kReplyHeader + body) break;
            if (seen % kRequestsPerEvent == 1 && body == 8)
                sum += tm_wire::get_be_double(buffer.data() + at + tm_wire::kReplyHeader);
            at += tm_wire::kReplyHeader + body;
            ++seen;
        }
        std::memmove(buffer.data(), buffer.data() + at, have - at);
        have -= at;
    }
    const double elapsed = bench::seconds_now() - start;
    writer.join();
    *server_cpu = cpu_seconds_of(pid) - cpu_start;
    if (have != 0) bench::fail("serving: %zu bytes beyond the last reply", have);
    if (sum < 0) bench::note("sum %f", sum);
    return elapsed;
}

// tmsim's serving rate: requests per second of its CPU time.
using ItemRequests = std::vector<std::pair<std::uint8_t, std::string>>;
double serving_rate(const sockaddr_in &server, long pid, const char *big_stream, long events, int reps,
                    const ItemRequests &items = {{tm_wire::kGetItemR8, "CCSDS_SCET_UR8"},
                                                 {tm_wire::kGetItemI4, "CCSDS_APID"},
                                                 {tm_wire::kGetItemI4, "CCSDS_SEQUENCE_COUNT"},
                                                 {tm_wire::kGetItemChar, "CCSDS_USER_DATA"}},
                    bool print = true)
{
    const auto domain = raw::frame(tm_wire::kSelectDomain, raw::domain_text("veldan", "veldan_a", "tirsal", "packet"));
    raw::Connection c = raw::open_default(server, domain);
    if (!c.is_open()) bench::fail("serving: cannot open a connection");
    const auto selection = raw::frame(tm_wire::kSelectStream, std::string(big_stream));
    std::vector<unsigned char> event_frames = raw::frame(tm_wire::kFindEvent);
    for (const auto &[command, name] : items) {
        const auto f = raw::frame(command, name);
        event_frames.insert(event_frames.end(), f.begin(), f.end());
    }
    constexpr long kBlockEvents = 4096;
    std::vector<unsigned char> block;
    for (long e = 0; e < kBlockEvents; ++e) block.insert(block.end(), event_frames.begin(), event_frames.end());

    bench::Series per_cpu, per_wall;
    for (int r = 0; r < reps; ++r) {
        double cpu = 0;
        const double wall = serve_pass(c, selection, block, kBlockEvents, events, pid, &cpu);
        const double requests = static_cast<double>(kRequestsPerEvent * events);
        per_wall.values.push_back(requests / wall);
        per_cpu.values.push_back(cpu > 0 ? requests / cpu : 0.0);
    }
    bench::note_series("tmsim requests per CPU second", per_cpu);
    bench::note_series("requests per wall second", per_wall);
    const double rate = per_cpu.median();
    if (!print) return rate;
    bench::print_row("6d. tmsim serving rate: requests per second of its CPU time, one pipelining connection (" +
                         bench::grouped(static_cast<double>(events)) + " events of find + 4 items)",
                     bench::grouped(rate), bench::grouped(per_wall.median()) + " per wall second",
                     bench::fixed(rate > 0 ? 1e9 / rate : 0.0, 0) + " ns of CPU per request", "(for the record)");
    return rate;
}

// A decoded item of tmsim's packet definitions beside CCSDS_APID: the same
// pass, each event's four item requests all for the one item (I4).
void decoded_serving_rate(const sockaddr_in &server, long pid, const char *big_stream, long events, int reps,
                          const std::string &decoded)
{
    const auto four = [](const std::string &name) { return ItemRequests(4, {tm_wire::kGetItemI4, name}); };
    const double apid = serving_rate(server, pid, big_stream, events, reps, four("CCSDS_APID"), false);
    const double field = serving_rate(server, pid, big_stream, events, reps, four(decoded), false);
    const double cost = field > 0 ? apid / field : 0.0;
    bench::print_row(
        "6d, decoded field: tmsim requests per second of its CPU time, find + 4 x I4 " + decoded +
            " beside find + 4 x I4 CCSDS_APID (" + bench::grouped(static_cast<double>(events)) + " events)",
        bench::grouped(field), bench::grouped(apid) + " (CCSDS_APID)",
        bench::fixed(cost, 3) + " x the CPU per request", cost <= 1.5 ? "<= 1.5: met" : "<= 1.5: not met");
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
    const long serve_events = bench::option(argc, argv, "--serve-events", 1000000);
    const std::string only = bench::option_text(argc, argv, "--only", "");
    const char *decoded = bench::option_text(argc, argv, "--decoded-item", nullptr);
    if (port <= 0 || pid <= 0 || !stream || !big_stream || serve_events < 1 || (!only.empty() && only != "serving"))
        bench::fail("usage: tmbench_sim --port N --pid PID --stream NAME --big-stream NAME [--serve-events N] "
                    "[--only serving]");
    setenv("VELDAN_Server", host, 1);
    setenv("VELDAN_TM", std::to_string(port).c_str(), 1);
    unsetenv("VELDAN_SERVER_THREADED");

    const sockaddr_in server = raw::address(host, port);
    if (only == "serving") {
        if (decoded)
            decoded_serving_rate(server, pid, big_stream, serve_events, reps, decoded);
        else
            serving_rate(server, pid, big_stream, serve_events, reps);
        return 0;
    }
    // Memory first, while tmsim has served nothing else of the big file.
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
    serving_rate(server, pid, big_stream, serve_events, reps);
    return 0;
}
