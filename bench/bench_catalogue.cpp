// The chooser's catalogue query: query_Pelgo_server on a reply of 8096 files
// and on one of 50 000, timed from the request to the sorted level (send,
// receive, parse, file times, sort).  A thread plays the server on a
// socketpair and answers every help request with the prepared reply in one
// write.
//
// Half of the files carry a "ur8" attribute; the other half are dated from
// their names (characters 11-23), which goes through the calendar
// conversion.  The files arrive in a shuffled order, so the sort has real
// work.  The baseline is libxml2 alone parsing the same reply text in memory.
//
// Usage: tmbench_catalogue [--reps 7] [--small 8096] [--large 50000]
// (--large 0 leaves the second figure out)
#include <libxml/parser.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "chooser/chooser.h"
#include "harness.h"
#include "exchange/wire.h"
#include "tmclient.h"

namespace {

const char kUrl[] = "pelgo://chooser//level_zero/VELDAN/Tenvar/TIRSAL";

// The catalogue text: `files` files in shuffled order, a few directories and
// one entry of another kind.
std::string make_catalogue(long files)
{
    std::vector<long> order(static_cast<std::size_t>(files));
    for (long i = 0; i < files; ++i) order[static_cast<std::size_t>(i)] = i;
    std::uint64_t state = 0x2906 + static_cast<std::uint64_t>(files);
    for (std::size_t i = order.size(); i > 1; --i) {  // Fisher-Yates
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        std::swap(order[i - 1], order[static_cast<std::size_t>((state >> 33) % i)]);
    }

    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<catalogue>\n";
    xml += "  <file nm=\"calibration\" ty=\"d\"/>\n  <file nm=\"quicklook\" ty=\"d\"/>\n";
    xml += "  <file nm=\"live_feed\" ty=\"daq\"/>\n";
    char line[256];
    for (const long i : order) {
        // tirsal_tenv + YYYY _ DDD _ HHMM: year at 11-14, day of year at
        // 16-18, hour at 20-21, minute at 22-23.
        const int year = 2000 + static_cast<int>(i % 20);
        const int doy = 1 + static_cast<int>((i * 7) % 365);
        const int hour = static_cast<int>((i / 7) % 24);
        const int minute = static_cast<int>((i * 13) % 60);
        const double size = 1000.0 + static_cast<double>((i * 7919) % 100000000);
        if (i % 2 == 0) {
            const double ur8 = (year - 1982) * 365.25 + doy + hour / 24.0 + minute / 1440.0;
            std::snprintf(line, sizeof line,
                          "  <file nm=\"tirsal_tenv%04d_%03d_%02d%02d_%06ld.ptp\" ty=\"f\" sz=\"%.0f\" "
                          "ur8=\"%.6f\"/>\n",
                          year, doy, hour, minute, i, size, ur8);
        } else {
            std::snprintf(line, sizeof line,
                          "  <file nm=\"tirsal_tenv%04d_%03d_%02d%02d_%06ld.ptp\" ty=\"f\" sz=\"%.0f\"/>\n",
                          year, doy, hour, minute, i, size);
        }
        xml += line;
    }
    xml += "</catalogue>\n";
    return xml;
}

bool write_all(int fd, const unsigned char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool read_all(int fd, unsigned char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t got = recv(fd, data, size, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// Answers every request on `fd` with `reply` (a whole frame) until the
// client's end closes.
void serve(int fd, const std::vector<unsigned char> &reply)
{
    unsigned char request[tm_wire::kFrameMax];
    for (;;) {
        if (!read_all(fd, request, 4)) return;
        const std::uint32_t length = tm_wire::get_be32(request);
        if (length == 0 || length > tm_wire::kFrameMax - 4 || !read_all(fd, request + 4, length)) return;
        if (!write_all(fd, reply.data(), reply.size())) return;
    }
}

// One query on a fresh level: its result, the files listed and the
// milliseconds from the request to the sorted level (making and releasing
// the level are not timed).
int query(int stream, char *url, int *listed, double *ms)
{
    ChooserLevel *level = nullptr;
    if (stack_create(&level) != 0 || level == nullptr) bench::fail("stack_create failed");
    std::snprintf(url, 1024, "%s", kUrl);
    const double start = bench::seconds_now();
    const int rc = query_Pelgo_server(stream, url, level);
    *ms = (bench::seconds_now() - start) * 1000.0;
    *listed = level->nFile;
    stack_clear(level);
    return rc;
}

struct Figure {
    long files;
    double goal_ms;  // 0: no goal, for the record
};

void run(const Figure &figure, int reps)
{
    const std::string xml = make_catalogue(figure.files);
    std::vector<unsigned char> reply(tm_wire::kReplyHeader + xml.size());
    tm_wire::encode_reply_header(reply.data(), 0, static_cast<std::uint32_t>(xml.size()));
    std::copy(xml.begin(), xml.end(), reply.begin() + tm_wire::kReplyHeader);

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) bench::fail("socketpair failed");
    std::thread server(serve, fds[1], std::cref(reply));

    const std::string count = bench::grouped(static_cast<double>(figure.files));
    const std::string name = "4. catalogue query of " + count + " files (query, parse, sort), ms";
    bench::note("catalogue of %s files: %s KiB of XML", count.c_str(),
                bench::grouped(xml.size() / 1024.0).c_str());

    // One query, untimed: is the reply served at all?
    char url[1024];
    int listed = 0;
    double ms = 0;
    const int trial = query(fds[0], url, &listed, &ms);
    bench::Series query_ms, parse_ms;
    if (trial != 0 || listed != figure.files) {
        char message[2000] = "";
        int length = 0;
        if (trial < 0) TM_Error_Stack(fds[0], "message", message, sizeof message, &length);
        bench::note("query_Pelgo_server of %s files: result %d (%s), %d files listed", count.c_str(), trial,
                    message, listed);
        bench::print_row(
            name, "fails: " + std::to_string(trial) + " " + message, "", "",
            figure.goal_ms > 0 ? "< " + bench::fixed(figure.goal_ms, 0) + " ms: **missed**" : "");
    } else {
        bench::alternate(
            reps,
            [&] {
                if (query(fds[0], url, &listed, &ms) != 0 || listed != figure.files)
                    bench::fail("query_Pelgo_server of %ld files failed", figure.files);
                return ms;
            },
            query_ms,
            [&] {
                const double start = bench::seconds_now();
                xmlDoc *doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "reply.xml", nullptr,
                                            XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
                if (doc == nullptr) bench::fail("the catalogue text does not parse");
                xmlFreeDoc(doc);
                return (bench::seconds_now() - start) * 1000.0;
            },
            parse_ms);
    }

    shutdown(fds[0], SHUT_RDWR);
    server.join();
    close(fds[0]);
    close(fds[1]);

    if (query_ms.values.empty()) return;
    bench::note("catalogue of %s files, query ms: median %s, spread %s%% over %zu runs", count.c_str(),
                bench::fixed(query_ms.median(), 2).c_str(), bench::fixed(100 * query_ms.spread(), 1).c_str(),
                query_ms.values.size());
    bench::note("catalogue of %s files, parse only ms: median %s, spread %s%%", count.c_str(),
                bench::fixed(parse_ms.median(), 2).c_str(), bench::fixed(100 * parse_ms.spread(), 1).c_str());

    const double median = query_ms.median();
    std::string goal = "(for the record)";
    if (figure.goal_ms > 0)
        goal = "< " + bench::fixed(figure.goal_ms, 0) +
               " ms: " + (median < figure.goal_ms ? "met" : "**missed**");
    bench::print_row(name, bench::fixed(median, 2) + " ms",
                     bench::fixed(parse_ms.median(), 2) + " ms (parse only)",
                     bench::fixed(bench::ratios(query_ms, parse_ms).median(), 2) + "× parse time", goal);
}

}  // namespace

int main(int argc, char **argv)
{
    bench::set_program(argv[0]);
    const int reps = static_cast<int>(bench::option(argc, argv, "--reps", 7));
    const long small = bench::option(argc, argv, "--small", 8096);
    const long large = bench::option(argc, argv, "--large", 50000);
    if (reps < 1 || small < 1) bench::fail("usage: %s [--reps N] [--small N] [--large N]", argv[0]);

    run(Figure{small, 50.0}, reps);
    if (large > 0) run(Figure{large, 0.0}, reps);
    return 0;
}
