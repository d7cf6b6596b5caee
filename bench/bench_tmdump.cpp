// tmdump's throughput beside TM_Read_Columns alone, against the same running
// server in the same run: the program writing CSV (and, with --formats, TSV
// and JSON lines) of four items (the event
// time R8, two I4, a text of --width bytes) of --events events to /dev/null,
// against this process reading the same four columns through
// TM_Read_Columns in batches of 4096 rows and discarding them.  Both sides
// include connecting and selecting the stream; the rounds alternate which
// side goes first.  A second figure: tmdump as it reads by default (through
// a reader that would reconnect after a broken link) beside tmdump
// --retries 0 (the plain column read on one connection).
//
// With --out-dir, two more figures: tmdump writing a NetCDF file of the
// same items beside tmdump writing a CSV file, in events per second and in
// file size.
//
// Usage: tmbench_tmdump --tmdump PATH --port N --stream NAME [--host 127.0.0.1]
//            [--events 100000] [--reps 5] [--width 1023] [--out-dir DIR]
//            [--formats csv,tsv,jsonl]
// The stream must hold at least --events events.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"
#include "tmclient.h"

extern char **environ;

namespace {

constexpr int kRows = 4096;

struct Setup {
    const char *tmdump;
    const char *stream;
    long events;
    int width;  // bytes of the text item, without the terminator
};

// CPU seconds of each side's last round: waiting for the server or for a
// turn on a busy machine does not count.
double tmdump_cpu = 0, columns_cpu = 0;

// Seconds tmdump takes for the events in `format`, its output going to
// `output`; `retries` "": tmdump's default.
double run_tmdump(const Setup &setup, const char *format = "csv", const std::string &output = "/dev/null",
                  const std::string &retries = "")
{
    const std::string limit = std::to_string(setup.events);
    std::vector<std::string> words = {setup.tmdump,
                                      "--stream",
                                      setup.stream,
                                      "--limit",
                                      limit,
                                      "--time",
                                      "ur8",
                                      "--no-progress",
                                      "--format",
                                      format,
                                      "-o",
                                      output,
                                      "CCSDS_APID:i4",
                                      "CCSDS_SEQUENCE_COUNT:i4",
                                      "CCSDS_USER_DATA:text:" + std::to_string(setup.width)};
    if (!retries.empty()) words.insert(words.begin() + 1, {"--retries", retries});
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const double start = bench::seconds_now();
    pid_t pid = 0;
    if (posix_spawn(&pid, setup.tmdump, nullptr, nullptr, argv.data(), environ) != 0)
        bench::fail("cannot start %s", setup.tmdump);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const double elapsed = bench::seconds_now() - start;
    tmdump_cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) bench::fail("tmdump ended with status %d", status);
    return elapsed;
}

// Seconds TM_Read_Columns alone takes for the same columns.
double run_columns(const Setup &setup)
{
    const int text_bytes = setup.width + 1;
    std::vector<double> times(kRows);
    std::vector<int> apids(kRows), counts(kRows), text_sizes(kRows);
    std::vector<char> texts(static_cast<std::size_t>(kRows) * static_cast<std::size_t>(text_bytes));
    std::vector<int> statuses(4 * kRows), sizes(4 * kRows);
    TM_Column columns[4] = {
        {"CCSDS_SCET_UR8", TM_ITEM_R8, 1, times.data(), sizes.data(), statuses.data()},
        {"CCSDS_APID", TM_ITEM_I4, 1, apids.data(), sizes.data() + kRows, statuses.data() + kRows},
        {"CCSDS_SEQUENCE_COUNT", TM_ITEM_I4, 1, counts.data(), sizes.data() + 2 * kRows,
         statuses.data() + 2 * kRows},
        {"CCSDS_USER_DATA", TM_ITEM_CHAR, text_bytes, texts.data(), text_sizes.data(),
         statuses.data() + 3 * kRows},
    };
    const double start = bench::seconds_now();
    const double cpu_start = bench::cpu_seconds_now();
    int stream = -1;
    int rc = TM_Select_Domain(&stream, "veldan", "veldan_a", "tirsal", "packet");
    if (rc != 0) bench::library_failure("TM_Select_Domain", rc);
    if ((rc = TM_Select_Stream(stream, setup.stream)) != 0) bench::library_failure("TM_Select_Stream", rc);
    long done = 0;
    while (done < setup.events) {
        int events = 0;
        const int batch = static_cast<int>(std::min<long>(kRows, setup.events - done));
        rc = TM_Read_Columns(stream, columns, 4, batch, 0, &events);
        if (rc != 0) bench::library_failure("TM_Read_Columns", rc);
        done += events;
    }
    TM_Close(stream);
    columns_cpu = bench::cpu_seconds_now() - cpu_start;
    return bench::seconds_now() - start;
}

}  // namespace

int main(int argc, char **argv)
{
    bench::set_program(argv[0]);
    Setup setup{bench::option_text(argc, argv, "--tmdump", nullptr),
                bench::option_text(argc, argv, "--stream", nullptr),
                bench::option(argc, argv, "--events", 100000),
                static_cast<int>(bench::option(argc, argv, "--width", 1023))};
    const long port = bench::option(argc, argv, "--port", 0);
    const int reps = static_cast<int>(bench::option(argc, argv, "--reps", 5));
    if (!setup.tmdump || !setup.stream || port <= 0 || setup.width < 1 || setup.width > (1 << 20))
        bench::fail("usage: tmbench_tmdump --tmdump PATH --port N --stream NAME [--events N] [--reps N]");
    // The library here and tmdump alike find the server in the environment.
    setenv("VELDAN_Server", bench::option_text(argc, argv, "--host", "127.0.0.1"), 1);
    setenv("VELDAN_TM", std::to_string(port).c_str(), 1);

    const std::string width = "text width " + std::to_string(setup.width);
    // Each text format beside TM_Read_Columns, its rounds alternating with
    // the C loop's; the rows are printed last, CSV first.
    std::vector<std::string> formats;
    for (std::string list = bench::option_text(argc, argv, "--formats", "csv"); !list.empty();) {
        const std::size_t comma = list.find(',');
        formats.push_back(list.substr(0, comma));
        list = comma == std::string::npos ? "" : list.substr(comma + 1);
    }
    struct FormatFigure {
        std::string label;
        double tmdump_rate, columns_rate, ratio;
    };
    std::vector<FormatFigure> figures;
    for (const std::string &format : formats) {
        const std::string label = format == "csv"     ? "CSV"
                                  : format == "tsv"   ? "TSV"
                                  : format == "jsonl" ? "JSON lines"
                                                      : format;
        bench::Series tmdump_rates, column_rates, tmdump_cpu_us, columns_cpu_us;
        bench::alternate(
            reps,
            [&] {
                const double r = bench::rate(setup.events, run_tmdump(setup, format.c_str()));
                tmdump_cpu_us.values.push_back(tmdump_cpu / setup.events * 1e6);
                return r;
            },
            tmdump_rates,
            [&] {
                const double r = bench::rate(setup.events, run_columns(setup));
                columns_cpu_us.values.push_back(columns_cpu / setup.events * 1e6);
                return r;
            },
            column_rates);
        const bench::Series ratio = bench::ratios(tmdump_rates, column_rates);
        bench::note_series(("tmdump " + label + " events/s, " + width).c_str(), tmdump_rates);
        bench::note_series(("TM_Read_Columns events/s, " + width).c_str(), column_rates);
        bench::note("ratio (%s), %s: median %.3f", label.c_str(), width.c_str(), ratio.median());
        bench::note(
            "client CPU per event (%s, %s): tmdump %.2f us (process start and formatting included), "
            "TM_Read_Columns alone %.2f us",
            label.c_str(), width.c_str(), tmdump_cpu_us.median(), columns_cpu_us.median());
        figures.push_back({label, tmdump_rates.median(), column_rates.median(), ratio.median()});
    }
    const char *out_dir = bench::option_text(argc, argv, "--out-dir", nullptr);
    if (out_dir != nullptr) {
        // NetCDF beside CSV, both into files of the same directory.
        const std::string nc = std::string(out_dir) + "/bench.nc", csv = std::string(out_dir) + "/bench.csv";
        bench::Series netcdf_rates, csv_rates;
        bench::alternate(
            reps, [&] { return bench::rate(setup.events, run_tmdump(setup, "netcdf", nc)); }, netcdf_rates,
            [&] { return bench::rate(setup.events, run_tmdump(setup, "csv", csv)); }, csv_rates);
        const bench::Series file_ratio = bench::ratios(netcdf_rates, csv_rates);
        struct stat nc_stat {
        }, csv_stat{};
        if (stat(nc.c_str(), &nc_stat) != 0 || stat(csv.c_str(), &csv_stat) != 0 || csv_stat.st_size == 0)
            bench::fail("no output files in %s", out_dir);
        const double size_ratio =
            static_cast<double>(nc_stat.st_size) / static_cast<double>(csv_stat.st_size);
        bench::note_series("tmdump NetCDF events/s", netcdf_rates);
        bench::note_series("tmdump CSV file events/s", csv_rates);
        bench::print_row("tmdump: NetCDF-4 file beside a CSV file of the same items, events/s",
                         bench::grouped(netcdf_rates.median()), bench::grouped(csv_rates.median()) + " (CSV)",
                         bench::fixed(file_ratio.median(), 3),
                         std::string("≥ 0.8: ") + (file_ratio.median() >= 0.8 ? "met" : "not met"));
        bench::print_row("tmdump: NetCDF-4 file size beside the CSV file, bytes",
                         bench::grouped(static_cast<double>(nc_stat.st_size)),
                         bench::grouped(static_cast<double>(csv_stat.st_size)) + " (CSV)",
                         bench::fixed(size_ratio, 3),
                         std::string("≤ 0.5: ") + (size_ratio <= 0.5 ? "met" : "not met"));
    }

    // The resumable read beside the plain one, both of tmdump.
    bench::Series reader_rates, plain_rates;
    bench::alternate(
        reps, [&] { return bench::rate(setup.events, run_tmdump(setup)); }, reader_rates,
        [&] { return bench::rate(setup.events, run_tmdump(setup, "csv", "/dev/null", "0")); }, plain_rates);
    const bench::Series resume_ratio = bench::ratios(reader_rates, plain_rates);
    bench::note_series(("tmdump (resumable) events/s, " + width).c_str(), reader_rates);
    bench::note_series(("tmdump --retries 0 events/s, " + width).c_str(), plain_rates);
    bench::print_row(
        "tmdump: CSV as above, resumable read (the default) beside --retries 0, events/s (" + width + ")",
        bench::grouped(reader_rates.median()), bench::grouped(plain_rates.median()) + " (--retries 0)",
        bench::fixed(resume_ratio.median(), 3),
        std::string("≥ 0.95: ") + (resume_ratio.median() >= 0.95 ? "met" : "not met"));

    for (const FormatFigure &f : figures)
        bench::print_row("tmdump: " + f.label + " of 4 items (R8, 2 × I4, text) to /dev/null, events/s (" +
                             bench::grouped(static_cast<double>(setup.events)) + " events, " + width + ")",
                         bench::grouped(f.tmdump_rate),
                         bench::grouped(f.columns_rate) + " (TM_Read_Columns alone)",
                         bench::fixed(f.ratio, 3),
                         std::string(setup.width > 1024 ? "≥ 0.8: " : "≥ 0.9: ") +
                             (f.ratio >= (setup.width > 1024 ? 0.8 : 0.9) ? "met" : "not met"));
    return 0;
}
