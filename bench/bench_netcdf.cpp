// tmdump's NetCDF writer in each layout: rows per chunk and compression.
//
// The events of the items of bench/bench_tmdump.cpp (CCSDS_SCET_UR8 as time,
// CCSDS_APID:i4, CCSDS_SEQUENCE_COUNT:i4, CCSDS_USER_DATA:text:WIDTH) are
// read once through TM_Read_Columns in batches of 4096 rows and kept; then
// each layout writes them into one file (open, every batch, close), the
// layouts taking turns round by round.  Per layout: the CPU time of the
// writing thread per event (compression included: what HDF5 keeps cached is
// compressed by the close at the latest), its minor page faults per event,
// and the file's size, beside the CSV file of the same events when --tmdump
// names the program to write it.
//
// With --tmdump, a second table: tmdump as a whole (a process, reading from
// the server) writing NetCDF beside writing CSV into the same directory,
// alternating, in CPU time of the process (its threads together) and wall
// time.
//
// Usage: tmbench_netcdf --port N --stream NAME --out-dir DIR [--host 127.0.0.1]
//            [--events 100000] [--reps 5] [--width 256] [--tmdump PATH]
//            [--layouts ROWS:LEVEL:SHUFFLE,...]   (default: the grid below)
// The stream must hold at least --events events.  The tables are written on
// standard output as markdown.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "netcdf_writer.h"
#include "tmclient.h"

// Keeps the events of one stream in memory as batches, so that reading from the server stays
// outside every measurement of the writer. The same batches then go through the writer once per
// layout and round, and the figures collect in one series per layout, from which the medians of
// the table come. A batch's arrays are laid out alike where they are filled and where they are
// written, and the item order is repeated in three functions, so these must change together. The
// environment variables that main sets name the server both to the library here and to the tmdump
// processes started later, so they come first.
extern char **environ;

namespace {

// Besides the batch size this is the stride inside sizes and statuses: column c starts at c *
// kRows, even when fewer events were read.
constexpr int kRows = 4096;

// One batch as TM_Read_Columns delivered it, kept.
struct Batch {
    // Rows that were filled, at most kRows. The vectors keep their full size, so rows from events
    // on hold no event.
    int events = 0;
    std::vector<double> times;
    std::vector<int> apids, counts;
    std::vector<char> texts;
    std::vector<int> sizes, statuses;  // 4 columns of kRows each
};

// Either the running totals of a thread, the difference of two such totals, or the totals of a
// finished tmdump process.
struct Usage {
    double cpu = 0;  // seconds, user and system
    // Minor faults: pages mapped without reading from disk.
    long faults = 0;
};

// RUSAGE_THREAD counts the calling thread alone, from its start, so a caller takes the difference
// of two calls around the work. CPU time spent on another thread would not show here.
Usage thread_usage()
{
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    // Seconds and microseconds are summed apart, which needs no carry: 1 s 700000 us of user time
    // and 0 s 500000 us of system time give 1 + 1.2 = 2.2 s.
    return {static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6,
            u.ru_minflt};
}

// Returns batches that hold exactly `wanted` events together, in stream order. Any library error
// or an early end of the stream ends the program, so callers need not check the result.
std::vector<Batch> read_events(const char *stream_name, long wanted, int width)
{
    // With the default width of 256 a row takes 257 bytes. item_specs and write_file use the same
    // width + 1, and a different figure in one of them would misplace every text after the first
    // row.
    const int text_bytes = width + 1;
    int stream = -1;
    int rc = TM_Select_Domain(&stream, "veldan", "veldan_a", "tirsal", "packet");
    if (rc != 0) bench::library_failure("TM_Select_Domain", rc);
    if ((rc = TM_Select_Stream(stream, stream_name)) != 0) bench::library_failure("TM_Select_Stream", rc);
    std::vector<Batch> batches;
    long done = 0;
    while (done < wanted) {
        Batch b;
        b.times.resize(kRows);
        b.apids.resize(kRows);
        b.counts.resize(kRows);
        // The casts come before the multiplication because at the largest width the product, 4096
        // * 1048577, does not fit an int.
        b.texts.resize(static_cast<std::size_t>(kRows) * static_cast<std::size_t>(text_bytes));
        b.sizes.resize(4 * kRows);
        b.statuses.resize(4 * kRows);
        // These point into b's vectors, so no vector may be resized between here and the end of
        // the read.
        TM_Column columns[4] = {
            {"CCSDS_SCET_UR8", TM_ITEM_R8, 1, b.times.data(), b.sizes.data(), b.statuses.data()},
            {"CCSDS_APID", TM_ITEM_I4, 1, b.apids.data(), b.sizes.data() + kRows, b.statuses.data() + kRows},
            {"CCSDS_SEQUENCE_COUNT", TM_ITEM_I4, 1, b.counts.data(), b.sizes.data() + 2 * kRows,
             b.statuses.data() + 2 * kRows},
            {"CCSDS_USER_DATA", TM_ITEM_CHAR, text_bytes, b.texts.data(), b.sizes.data() + 3 * kRows,
             b.statuses.data() + 3 * kRows},
        };
        // The last batch asks for the remainder: of 100000 events, 24 full batches take 98304 and
        // the 25th asks for 1696.
        const int batch = static_cast<int>(std::min<long>(kRows, wanted - done));
        rc = TM_Read_Columns(stream, columns, 4, batch, 0, &b.events);
        if (rc != 0) bench::library_failure("TM_Read_Columns", rc);
        // A successful read of no events means the stream is exhausted; without this check the
        // loop would never end.
        if (b.events == 0) bench::fail("the stream ends after %ld events", done);
        done += b.events;
        // Moving hands over the buffers instead of copying them, more than 1 MB of text per batch
        // at the default width.
        batches.push_back(std::move(b));
    }
    TM_Close(stream);
    return batches;
}

// The order here must be that of the items array in write_file. The time is missing because open
// takes it as an argument of its own.
std::vector<tmdump::ItemSpec> item_specs(int width)
{
    tmdump::ItemSpec apid, count, data;
    apid.name = "CCSDS_APID", apid.type = TM_ITEM_I4, apid.width = 1, apid.typed = true;
    count.name = "CCSDS_SEQUENCE_COUNT", count.type = TM_ITEM_I4, count.width = 1, count.typed = true;
    data.name = "CCSDS_USER_DATA", data.type = TM_ITEM_CHAR, data.width = width + 1, data.typed = true;
    return {apid, count, data};
}

// Writes every batch in `layout` into `path`: the writing thread's usage.
Usage write_file(const std::vector<Batch> &batches, int width, const tmdump::NetcdfLayout &layout,
                 const std::string &path)
{
    const int text_bytes = width + 1;
    tmdump::NetcdfInfo info;
    // Fixed texts, so that every layout writes from the same input.
    info.selection = "bench/long_stream.ptp";
    info.server = "127.0.0.1:0";
    // Taken before the writer exists, so its set-up counts as part of the cost.
    const Usage before = thread_usage();
    tmdump::NetcdfWriter writer;
    // HDF5 fixes chunk size and filters when a dataset is created, so the layout is handed over
    // before open.
    writer.set_layout(layout);
    std::string error;
    if (!writer.open(path, tmdump::TimeColumns::ur8, "CCSDS_SCET_UR8", item_specs(width), kRows, info,
                     &error))
        bench::fail("open %s: %s", path.c_str(), error.c_str());
    for (const Batch &c : batches) {
        auto &b = const_cast<Batch &>(c);  // TM_Column holds non-const pointers; nothing is changed
        // The time is column 0 of the batch, hence sizes and statuses without an offset.
        const TM_Column time = {"CCSDS_SCET_UR8", TM_ITEM_R8,     1,
                                b.times.data(),   b.sizes.data(), b.statuses.data()};
        // Offsets of one to three times kRows, as read_events laid them out; the order is that of
        // item_specs.
        const TM_Column items[3] = {
            {"CCSDS_APID", TM_ITEM_I4, 1, b.apids.data(), b.sizes.data() + kRows, b.statuses.data() + kRows},
            {"CCSDS_SEQUENCE_COUNT", TM_ITEM_I4, 1, b.counts.data(), b.sizes.data() + 2 * kRows,
             b.statuses.data() + 2 * kRows},
            {"CCSDS_USER_DATA", TM_ITEM_CHAR, text_bytes, b.texts.data(), b.sizes.data() + 3 * kRows,
             b.statuses.data() + 3 * kRows},
        };
        // Passes the filled rows and not kRows, as the last batch is usually short.
        if (!writer.write(time, items, b.events, &error))
            bench::fail("write %s: %s", path.c_str(), error.c_str());
    }
    // Buffered data may reach the disk only now, so a full disk can first show as a failure here.
    if (!writer.close(&error)) bench::fail("close %s: %s", path.c_str(), error.c_str());
    // Read while the writer still exists: what its destructor does is not counted.
    const Usage after = thread_usage();
    return {after.cpu - before.cpu, after.faults - before.faults};
}

long file_size(const std::string &path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) bench::fail("no file %s", path.c_str());
    return static_cast<long>(st.st_size);
}

// Runs tmdump writing `format` into `output`: the process's usage and the
// wall seconds.
Usage run_tmdump(const char *tmdump, const char *stream, long events, int width, const char *format,
                 const std::string &output, double *wall)
{
    // Owns the argument texts until the process has ended; argv below merely points into them.
    std::vector<std::string> words = {tmdump,
                                      "--stream",
                                      stream,
                                      "--limit",
                                      std::to_string(events),
                                      "--time",
                                      "ur8",
                                      "--no-progress",
                                      "--format",
                                      format,
                                      "-o",
                                      output,
                                      "CCSDS_APID:i4",
                                      "CCSDS_SEQUENCE_COUNT:i4",
                                      "CCSDS_USER_DATA:text:" + std::to_string(width)};
    std::vector<char *> argv;
    // No string may be added to words after this: a short string keeps its characters inside the
    // object, and a reallocation would leave these pointers dangling.
    for (std::string &w : words) argv.push_back(w.data());
    // posix_spawn finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    // The wall time includes starting the process and waiting for its exit.
    const double start = bench::seconds_now();
    pid_t pid = 0;
    // The path is used as given, without a search through PATH. Passing environ is what tells
    // tmdump the server, as no argument names it.
    if (posix_spawn(&pid, tmdump, nullptr, nullptr, argv.data(), environ) != 0)
        bench::fail("cannot start %s", tmdump);
    int status = 0;
    rusage u{};
    // wait4 gives the usage of this one child, where getrusage(RUSAGE_CHILDREN) would add up all
    // the earlier runs too.
    wait4(pid, &status, 0, &u);
    *wall = bench::seconds_now() - start;
    // A process killed by a signal fails here as well. The number printed is the raw wait status,
    // so exit code 1 appears as 256.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) bench::fail("tmdump ended with status %d", status);
    return {static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6,
            u.ru_minflt};
}

std::vector<tmdump::NetcdfLayout> parse_layouts(const char *text)
{
    std::vector<tmdump::NetcdfLayout> layouts;
    if (text == nullptr) {
        // Gives 12 layouts: for each chunk size no compression, then deflate 1 without shuffle,
        // then deflate 1 with it.
        for (int rows : {1024, 4096, 16384, 65536})
            for (int compression = 0; compression < 3; ++compression)
                layouts.push_back({rows, compression == 0 ? 0 : 1, compression == 2});
        return layouts;
    }
    std::string all = text;
    // The bound is <= so that a trailing comma is refused: "4096:1:1," leaves at = 9 = size, an
    // empty piece, on which sscanf fails. Without the comma at ends at 9 > 8 and the loop stops.
    for (std::size_t at = 0; at <= all.size();) {
        std::size_t end = all.find(',', at);
        if (end == std::string::npos) end = all.size();
        int rows = 0, level = 0, shuffle = 0;
        if (std::sscanf(all.substr(at, end - at).c_str(), "%d:%d:%d", &rows, &level, &shuffle) != 3 ||
            rows < 1 || level < 0 || level > 9)
            bench::fail("--layouts: ROWS:LEVEL:SHUFFLE, e.g. 4096:1:1");
        layouts.push_back({rows, level, shuffle != 0});
        at = end + 1;
    }
    return layouts;
}

std::string compression_name(const tmdump::NetcdfLayout &layout)
{
    if (layout.deflate_level == 0) return "none";
    return "deflate " + std::to_string(layout.deflate_level) +
           (layout.shuffle ? ", shuffle" : ", no shuffle");
}

}  // namespace

int main(int argc, char **argv)
{
    bench::set_program(argv[0]);
    const char *stream = bench::option_text(argc, argv, "--stream", nullptr);
    const char *out_dir = bench::option_text(argc, argv, "--out-dir", nullptr);
    const char *tmdump = bench::option_text(argc, argv, "--tmdump", nullptr);
    const long events = bench::option(argc, argv, "--events", 100000);
    const long port = bench::option(argc, argv, "--port", 0);
    const int reps = static_cast<int>(bench::option(argc, argv, "--reps", 5));
    const int width = static_cast<int>(bench::option(argc, argv, "--width", 256));
    // A missing --port arrives as 0 and is caught here. The cap on width keeps width + 1 well
    // inside an int.
    if (stream == nullptr || out_dir == nullptr || port <= 0 || events < 1 || reps < 1 || width < 1 ||
        width > (1 << 20))
        bench::fail(
            "usage: tmbench_netcdf --port N --stream NAME --out-dir DIR [--events N] [--reps N] "
            "[--width N] [--tmdump PATH] [--layouts ROWS:LEVEL:SHUFFLE,...]");
    const std::vector<tmdump::NetcdfLayout> layouts =
        parse_layouts(bench::option_text(argc, argv, "--layouts", nullptr));
    // Set before the first library call, since read_events passes no address.
    setenv("VELDAN_Server", bench::option_text(argc, argv, "--host", "127.0.0.1"), 1);
    setenv("VELDAN_TM", std::to_string(port).c_str(), 1);

    const std::vector<Batch> batches = read_events(stream, events, width);
    long csv_bytes = 0;
    const std::string csv = std::string(out_dir) + "/bench.csv", nc = std::string(out_dir) + "/bench.nc";
    if (tmdump != nullptr) {
        double wall = 0;
        // Run for the file's size alone; its times are dropped.
        run_tmdump(tmdump, stream, events, width, "csv", csv, &wall);
        csv_bytes = file_size(csv);
    }

    // The layouts take turns, each round in another order.
    std::vector<bench::Series> cpu_us(layouts.size()), faults(layouts.size());
    std::vector<long> bytes(layouts.size());
    for (int round = 0; round < reps; ++round)
        for (std::size_t k = 0; k < layouts.size(); ++k) {
            // Rotates the start by one each round, so no layout keeps the place after the same
            // pause or at the same warmth: with 12 layouts round 2 begins at layout 2 and ends at
            // layout 1.
            const std::size_t i = (k + static_cast<std::size_t>(round)) % layouts.size();
            const std::string path = std::string(out_dir) + "/layout" + std::to_string(i) + ".nc";
            const Usage used = write_file(batches, width, layouts[i], path);
            // Microseconds per event: 0.25 s for 100000 events gives 2.5.
            cpu_us[i].values.push_back(used.cpu / static_cast<double>(events) * 1e6);
            faults[i].values.push_back(static_cast<double>(used.faults) / static_cast<double>(events));
            // Each round overwrites the size, so the table shows that of the last one.
            bytes[i] = file_size(path);
            // Removed once measured, so the next round creates the file anew and one layout file
            // at a time takes up disk space.
            std::remove(path.c_str());
        }
    std::printf(
        "| rows per chunk | compression | writer CPU per event | spread | events per CPU second | page "
        "faults "
        "per event | file bytes | of the CSV |\n|---|---|---|---|---|---|---|---|\n");
    // Rows follow the order of the layouts, not of the measuring. A CPU median of 0 prints 0
    // events per second instead of dividing by it, and without a CSV file the last column is "-".
    for (std::size_t i = 0; i < layouts.size(); ++i)
        std::printf("| %d | %s | %.3f us | %.0f %% | %s | %.3f | %s | %s |\n", layouts[i].chunk_rows,
                    compression_name(layouts[i]).c_str(), cpu_us[i].median(), cpu_us[i].spread() * 100,
                    bench::grouped(cpu_us[i].median() > 0 ? 1e6 / cpu_us[i].median() : 0).c_str(),
                    faults[i].median(), bench::grouped(static_cast<double>(bytes[i])).c_str(),
                    csv_bytes > 0 ? bench::fixed(static_cast<double>(bytes[i]) / csv_bytes, 3).c_str() : "-");
    if (tmdump == nullptr) return 0;

    // tmdump as a whole: NetCDF (its own layout) beside CSV, alternating.
    bench::Series nc_cpu, csv_cpu, nc_wall, csv_wall, nc_faults, csv_faults;
    for (int round = 0; round < reps; ++round)
        for (int side = 0; side < 2; ++side) {
            // Even rounds start with NetCDF and odd ones with CSV, so neither side always runs
            // first.
            const bool netcdf = (side + round) % 2 == 0;
            double wall = 0;
            const Usage used = run_tmdump(tmdump, stream, events, width, netcdf ? "netcdf" : "csv",
                                          netcdf ? nc : csv, &wall);
            (netcdf ? nc_cpu : csv_cpu).values.push_back(used.cpu / static_cast<double>(events) * 1e6);
            (netcdf ? nc_faults : csv_faults).values.push_back(static_cast<double>(used.faults));
            (netcdf ? nc_wall : csv_wall).values.push_back(bench::rate(events, wall));
        }
    // Both series hold events/s, so a ratio above 1 means NetCDF took less wall time.
    const bench::Series wall_ratio = bench::ratios(nc_wall, csv_wall);
    std::printf(
        "\n| tmdump | CPU per event (process) | page faults | events/s (wall) | file bytes |\n"
        "|---|---|---|---|---|\n");
    std::printf("| CSV | %.3f us | %s | %s | %s |\n", csv_cpu.median(),
                bench::grouped(csv_faults.median()).c_str(), bench::grouped(csv_wall.median()).c_str(),
                bench::grouped(static_cast<double>(file_size(csv))).c_str());
    std::printf("| NetCDF | %.3f us | %s | %s | %s |\n", nc_cpu.median(),
                bench::grouped(nc_faults.median()).c_str(), bench::grouped(nc_wall.median()).c_str(),
                bench::grouped(static_cast<double>(file_size(nc))).c_str());
    // The CPU figure divides CSV by NetCDF, so above 1 favours NetCDF: 2 us beside 4 us gives 0.5.
    // The size divides the other way, and there below 1 favours NetCDF.
    std::printf("\nNetCDF beside CSV: CPU %.3f, events/s %.3f (median of the rounds' ratios), size %.3f\n",
                csv_cpu.median() / nc_cpu.median(), wall_ratio.median(),
                static_cast<double>(file_size(nc)) / static_cast<double>(file_size(csv)));
    bench::note_series("tmdump NetCDF CPU us/event", nc_cpu);
    bench::note_series("tmdump CSV CPU us/event", csv_cpu);
    return 0;
}
