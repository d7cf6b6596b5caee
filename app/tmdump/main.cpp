// tmdump: the chosen items of every event of a stream or a time range, as
// CSV, TSV, JSON lines or NetCDF.  Rows are read in batches through a
// reader that reconnects after a broken link and resumes where it was (or,
// with no retries and no following, through TM_Read_Columns on a plain
// stream) and written as each batch arrives (the next batch is read while
// the last is written), so memory stays the same whatever the number of
// events and the output holds only complete rows.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "error_report.h"
#include "netcdf_writer.h"
#include "options.h"
#include "progress.h"
#include "rows.h"
#include "tmclient.h"

namespace {

constexpr int kMaxBatchRows = 4096;
constexpr int kMinBatchRows = 256;
constexpr std::size_t kBatchBytes = 16u << 20;  // row storage of one batch (two are in use)
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// --follow ends cleanly on SIGINT and SIGTERM: the handler stops the reader,
// whose read then returns the rows it has.
std::atomic<TM_Reader *> g_reader{nullptr};
volatile sig_atomic_t g_signalled = 0;
static_assert(std::atomic<TM_Reader *>::is_always_lock_free, "the signal handler reads g_reader");

extern "C" void stop_following(int)
{
    g_signalled = 1;
    if (TM_Reader *reader = g_reader.load()) TM_Reader_Stop(reader);
}

void install_stop_handlers()
{
    struct sigaction action {};
    action.sa_handler = stop_following;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// A plain connection with the selection made: the read itself when the
// read does not resume, else tmdump's own side connection, through which
// the server names its statuses.  *stream is -1 unless connected.
int open_selection(const tmdump::Options &options, int *stream)
{
    const std::vector<std::string> &d = options.domain;
    *stream = -1;
    int rc = TM_Select_Domain(stream, d[0].c_str(), d[1].c_str(), d[2].c_str(), d[3].c_str());
    if (rc != 0) return rc;
    return options.range ? TM_Select_Stream_TimeRange(*stream, options.from, options.to)
                         : TM_Select_Stream(*stream, options.stream.c_str());
}

// The error report of the record or of `stream`'s server, as text.
std::string error_report(int stream)
{
    char *text = nullptr;
    std::size_t size = 0;
    std::FILE *file = open_memstream(&text, &size);
    if (file == nullptr) return "Fatal error. Cound not get Error Stack.\n";
    tmapp::print_error_report(stream, file);
    std::fclose(file);
    std::string report(text, size);
    std::free(text);
    return report;
}

// The server's status at the end of the selection.
bool is_end_of_data(int stream)
{
    char name[256];
    int length = 0;
    return TM_Error_Stack(stream, "name", name, sizeof name, &length) == 0 &&
           std::strcmp(name, "END_OF_DATA") == 0;
}

bool write_all(int fd, const std::string &text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A server's text fit for one line of ours: bounded, control bytes as '?'.
std::string one_line(const char *text)
{
    std::string out(text, strnlen(text, 300));
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return out;
}

// A server status's name and message, asked of the server: the column's
// item is asked again for the current event, and when that fails with the
// same status the server's error stack holds its texts.  False when the
// status is a client code or the server cannot name it.  Leaves no client
// error on record.
bool ask_status(int stream, const TM_Column &column, int status, std::string *name, std::string *message)
{
    if (status == 0 || TM_Error_Name(status) != nullptr) return false;
    constexpr int kValues = 1024;
    std::vector<double> area(kValues);
    int count = 0, rc = 0;
    switch (column.type) {
        case TM_ITEM_I4:
            rc = TM_Get_Item_I4(stream, column.name, reinterpret_cast<int *>(area.data()), kValues, &count);
            break;
        case TM_ITEM_R4:
            rc = TM_Get_Item_R4(stream, column.name, reinterpret_cast<float *>(area.data()), kValues, &count);
            break;
        case TM_ITEM_R8:
            rc = TM_Get_Item_R8(stream, column.name, area.data(), kValues, &count);
            break;
        default:
            rc = TM_Get_Item_Char(stream, column.name, reinterpret_cast<char *>(area.data()),
                                  kValues * static_cast<int>(sizeof(double)), &count);
    }
    char text[2000];
    int length = 0;
    bool named =
        rc == status && TM_Error_Stack(stream, "name", text, sizeof text, &length) == 0 && length > 1;
    if (named) *name = one_line(text);
    if (named && TM_Error_Stack(stream, "message", text, sizeof text, &length) == 0 && length > 1)
        *message = one_line(text);
    tmerrno = 0;
    return named;
}

// A side connection on the event of row r (by its time, when it has one),
// for ask_status; -1 when it cannot be made.
int side_on_row(const tmdump::Options &options, const TM_Column &time, int r)
{
    int side = -1;
    if (open_selection(options, &side) != 0) {
        if (side >= 0) TM_Close(side);
        tmerrno = 0;
        return -1;
    }
    if (time.statuses[r] == 0 && time.counts[r] > 0)
        TM_Set_Position(side, static_cast<const double *>(time.values)[static_cast<std::size_t>(r) * 8]);
    if (TM_Find_Event(side) != 0) {
        TM_Close(side);
        tmerrno = 0;
        return -1;
    }
    return side;
}

// An item that fails with the same server status in every event of a batch
// is the caller's mistake (a mistyped name, the wrong type), not the data's.
bool fails_in_every_row(const TM_Column &column, int events)
{
    const int status = column.statuses[0];
    if (events == 0 || status == 0 || TM_Error_Name(status) != nullptr) return false;
    for (int r = 1; r < events; ++r)
        if (column.statuses[r] != status) return false;
    return true;
}

std::size_t element_size(int type)
{
    return type == TM_ITEM_R8 ? 8 : type == TM_ITEM_CHAR ? 1 : 4;
}

// One column's storage for a batch of rows.
struct ColumnStore {
    std::vector<unsigned char> values;
    std::vector<int> counts, statuses;
    TM_Column column{};

    ColumnStore(const std::string &name, int type, int width, int rows)
        : values(element_size(type) * static_cast<std::size_t>(width) * rows), counts(rows), statuses(rows)
    {
        column = {name.c_str(), type, width, values.data(), counts.data(), statuses.data()};
    }
};

// One batch of rows: a store per column (the event time first).
struct Batch {
    std::vector<ColumnStore> stores;
    std::vector<TM_Column> columns;
    int events = 0;

    Batch(const tmdump::Options &options, int rows)
    {
        stores.reserve(options.items.size() + 1);
        stores.emplace_back(options.time_item, TM_ITEM_R8, 8, rows);
        for (const tmdump::ItemSpec &item : options.items)
            stores.emplace_back(item.name, item.type, item.width, rows);
        for (const ColumnStore &store : stores) columns.push_back(store.column);
    }
};

// Writes batches on a thread of its own, one at a time and in order, so
// that the next batch is read from the server while the last one is
// formatted and written.
class BatchWriter {
public:
    using Job = std::function<bool(std::string *error)>;

    BatchWriter() : thread_([this] { run(); }) {}
    // Finishes the job handed over, then ends the thread.
    ~BatchWriter()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    BatchWriter(const BatchWriter &) = delete;
    BatchWriter &operator=(const BatchWriter &) = delete;

    // Hands over the next job; call wait() first.
    void submit(Job job)
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            job_ = std::move(job);
            pending_ = true;
        }
        changed_.notify_all();
    }
    // Waits until the job handed over is done.  False with *error once a
    // job has failed.
    bool wait(std::string *error)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !pending_; });
        if (failed_) *error = error_;
        return !failed_;
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return pending_ || stop_; });
            if (!pending_) return;
            Job job = std::move(job_);
            const bool skip = failed_;  // nothing more after a failure
            lock.unlock();
            std::string error;
            const bool done = skip || job(&error);
            lock.lock();
            if (!done) {
                failed_ = true;
                error_ = error;
            }
            pending_ = false;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    Job job_;
    bool pending_ = false, stop_ = false, failed_ = false;
    std::string error_;
    std::thread thread_;  // last: starts when the rest is ready
};

// The NetCDF file's description: what was read, by what, when and how.
tmdump::NetcdfInfo netcdf_info(const tmdump::Options &options, int argc, char **argv)
{
    tmdump::NetcdfInfo info;
    if (options.range) {
        info.title = "time range ";
        if (!tmdump::append_iso_time(info.title, options.from)) tmdump::append_real(info.title, options.from);
        info.title += " to ";
        if (!tmdump::append_iso_time(info.title, options.to)) tmdump::append_real(info.title, options.to);
    } else {
        info.title = "stream " + options.stream;
    }
    info.source = std::string("tmdump ") + version_string;
    char date[64];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", &utc);
    info.history = date;
    info.history += ":";
    for (int i = 0; i < argc; ++i) {
        info.history += ' ';
        info.history += argv[i];
    }
    for (const std::string &word : options.domain) info.domain += (info.domain.empty() ? "" : " ") + word;
    return info;
}

}  // namespace

int main(int argc, char **argv)
{
    tmdump::Options options;
    std::string reason;
    switch (tmdump::parse_options(argc, argv, &options, &reason)) {
        case tmdump::Action::help:
            std::fputs(tmdump::usage_text(), stdout);
            return 0;
        case tmdump::Action::version:
            std::printf("tmdump %s\n", version_string);
            return 0;
        case tmdump::Action::usage_error:
            std::fprintf(stderr, "tmdump: %s (tmdump --help lists the options)\n", reason.c_str());
            return kExitUsage;
        case tmdump::Action::run:
            break;
    }

    const bool netcdf = options.format == tmdump::Format::netcdf;
    if (netcdf && !tmdump::netcdf_available()) {
        std::fprintf(stderr,
                     "tmdump: this tmdump was built without the NetCDF library: no --format netcdf\n");
        return kExitFailure;
    }
    const bool to_stdout = options.output.empty() || options.output == "-";
    int out = STDOUT_FILENO;
    if (!to_stdout && !netcdf) {
        out = ::open(options.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (out < 0) {
            std::fprintf(stderr, "tmdump: cannot open %s: %s\n", options.output.c_str(),
                         std::strerror(errno));
            return kExitFailure;
        }
    }
    const char *out_name = to_stdout ? "standard output" : options.output.c_str();
    // NetCDF: the file is created before connecting, so that a file that
    // cannot be written costs no connection.
    tmdump::NetcdfWriter netcdf_file;
    std::string netcdf_error;

    // Rows per batch: as many as the memory budget allows, at most 4096.
    std::size_t row_bytes = sizeof(double) * 8;
    for (const tmdump::ItemSpec &item : options.items)
        row_bytes += element_size(item.type) * static_cast<std::size_t>(item.width) + 2 * sizeof(int);
    const int rows = static_cast<int>(std::clamp<std::size_t>(kBatchBytes / row_bytes, 1, kMaxBatchRows));

    // One batch is read while the other is written.
    Batch batches[2] = {Batch(options, rows), Batch(options, rows)};

    if (netcdf && !netcdf_file.open(options.output, options.time, options.time_item, options.items, rows,
                                    netcdf_info(options, argc, argv), &netcdf_error)) {
        std::fprintf(stderr, "tmdump: %s\n", netcdf_error.c_str());
        return kExitFailure;
    }

    const bool show_progress = options.progress == 1 || (options.progress == -1 && ::isatty(STDERR_FILENO));
    const char *term = std::getenv("TERM");
    const bool dumb_terminal = term != nullptr && std::strcmp(term, "dumb") == 0;
    tmdump::Progress progress(stderr, options.range, options.from, options.to, dumb_terminal);

    // A resumable read goes through a reader on a connection of its own;
    // with no retries and no following, through TM_Read_Columns on `stream`.
    const bool resumable = options.retries > 0 || options.follow;
    int stream = -1;  // the plain read's connection; -1 on the reader's path
    TM_Reader *reader = nullptr;
    auto release = [&] {
        g_reader.store(nullptr);
        if (reader != nullptr) TM_Reader_Close(reader);
        reader = nullptr;
        if (stream >= 0) TM_Close(stream);
        stream = -1;
    };
    // The report of a failure: the record's, else the server's of `stream`;
    // a server status with neither, in one line.
    int unreported_status = 0;
    auto fail = [&] {
        if (show_progress) progress.finish();
        if (unreported_status != 0 && tmerrno == 0 && stream < 0)
            std::fprintf(stderr, "tmdump: the server answered a new selection of the stream with status %d\n",
                         unreported_status);
        else
            tmapp::print_error_report(stream, stderr);
        release();
        return kExitFailure;
    };
    if (options.follow) install_stop_handlers();
    if (options.timeout_ms >= 0 && TM_Set_Timeout(-1, options.timeout_ms) != 0) return fail();
    if (!resumable) {
        if (open_selection(options, &stream) != 0) return fail();
    } else {
        const std::vector<std::string> &d = options.domain;
        TM_Reader_Options o{};
        o.mission = d[0].c_str();
        o.spacecraft = d[1].c_str();
        o.instrument = d[2].c_str();
        o.event = d[3].c_str();
        o.stream = options.range ? nullptr : options.stream.c_str();
        o.first = options.from;
        o.second = options.to;
        o.retries = options.retries;
        o.follow_ms = options.follow ? options.poll_ms : 0;
        reader = TM_Reader_Open(&o);
        if (reader == nullptr) {
            // A server status: the server's own report, asked on a side
            // connection that makes the same selection.
            const std::string report = error_report(-1);
            if (tmerrno != 0 && TM_Error_Name(tmerrno) == nullptr && open_selection(options, &stream) != 0)
                return fail();
            if (show_progress) progress.finish();
            std::fputs(report.c_str(), stderr);
            release();
            return kExitFailure;
        }
        g_reader.store(reader);
        if (g_signalled) TM_Reader_Stop(reader);
    }

    // The rows of the next batch: up to `wanted` events into `into`; the
    // result is TM_Read_Columns's or TM_Reader_Read's.
    auto read_rows = [&](Batch &into, int wanted) {
        into.events = 0;
        const int ncolumns = static_cast<int>(into.columns.size());
        if (wanted <= 0) return 0;
        return reader != nullptr ? TM_Reader_Read(reader, into.columns.data(), ncolumns, wanted, &into.events)
                                 : TM_Read_Columns(stream, into.columns.data(), ncolumns, wanted,
                                                   options.window, &into.events);
    };
    // A server status that a reader returns (not following) is the end of
    // the data, or a new selection refused after a reconnection: the same
    // selection made on a side connection tells them apart.  On refusal,
    // `stream` holds the side connection for the report.
    auto reader_at_end = [&] {
        const int rc = open_selection(options, &stream);
        if (rc != 0) return false;
        TM_Close(stream);
        stream = -1;
        return true;
    };
    // Names a server status through the plain read's stream, or a side
    // connection on the event of row r.
    auto ask = [&](const Batch &batch, const TM_Column &column, int r, std::string *name,
                   std::string *message) {
        const int status = column.statuses[r];
        if (reader == nullptr) return ask_status(stream, column, status, name, message);
        if (status == 0 || TM_Error_Name(status) != nullptr) return false;
        const int side = side_on_row(options, batch.columns[0], r);
        if (side < 0) return false;
        const bool named = ask_status(side, column, status, name, message);
        TM_Close(side);
        tmerrno = 0;
        return named;
    };

    // Formats and writes one batch; run by the batch writer's thread.
    tmdump::RowWriter writer(options.format, options.time, options.time_item, options.items);
    std::string text;  // used by the batch writer only
    if (!netcdf) writer.header(text);
    std::chrono::steady_clock::time_point synced{};  // the first batch is synced at once
    auto write_batch = [&](const Batch &batch, std::string *error) {
        const TM_Column *columns = batch.columns.data();
        if (netcdf) {
            // Synced after each batch when following, else about once a
            // second, so that a reader (or a killed tmdump) finds whole rows
            // up to then.
            const auto now = std::chrono::steady_clock::now();
            bool written = netcdf_file.write(columns[0], columns + 1, batch.events, error);
            if (written && (options.follow ? batch.events > 0 : now - synced > std::chrono::seconds(1))) {
                written = netcdf_file.sync(error);
                synced = now;
            }
            if (!written) *error = options.output + ": " + *error;
            return written;
        }
        for (int r = 0; r < batch.events; ++r) writer.row(text, columns[0], columns + 1, r);
        if (!write_all(out, text)) {
            *error = std::string("cannot write to ") + out_name + ": " + std::strerror(errno);
            return false;
        }
        text.clear();
        return true;
    };
    BatchWriter batch_writer;
    std::string write_error;
    auto write_failed = [&] {
        if (show_progress) progress.finish();
        std::fprintf(stderr, "tmdump: %s\n", write_error.c_str());
        release();
        return kExitFailure;
    };

    long long total = 0;
    int rc = 0;
    bool judged = false;
    int wanted = show_progress ? std::min(rows, kMinBatchRows) : rows;
    for (int round = 0;; ++round) {
        Batch &batch = batches[round % 2];
        const TM_Column *columns = batch.columns.data();
        if (options.limit >= 0) wanted = static_cast<int>(std::min<long long>(wanted, options.limit - total));
        rc = read_rows(batch, wanted);
        const int events = batch.events;
        // Asked before any other request changes what the server last
        // reported.
        bool at_end = false;
        if (rc != 0 && reader == nullptr) at_end = is_end_of_data(stream);
        if (rc != 0 && reader != nullptr && tmerrno == 0) {
            // Following, the end of the data is no result: the status is
            // a refused selection, reported from the side connection.
            at_end = reader_at_end() && !options.follow;
            unreported_status = rc;
        }
        const bool broken = rc != 0 && !at_end;
        // From here on the batch before is written and the writer idle.
        if (!batch_writer.wait(&write_error)) return write_failed();

        // The first rows judge the items.
        if (!judged && events > 0 && !broken) {
            judged = true;
            bool mistaken = false;
            for (const TM_Column &column : batch.columns) {
                if (!fails_in_every_row(column, events)) continue;
                if (column.name == options.time_item && &column != &columns[0]) continue;  // said once
                std::string name, message;
                const int status = column.statuses[0];
                if (show_progress && !mistaken) progress.finish();
                if (ask(batch, column, 0, &name, &message))
                    std::fprintf(stderr, "tmdump: item %s fails in every event: %s (%d)%s%s\n", column.name,
                                 name.c_str(), status, message.empty() ? "" : ": ", message.c_str());
                else
                    std::fprintf(stderr, "tmdump: item %s fails in every event: server status %d\n",
                                 column.name, status);
                mistaken = true;
            }
            if (mistaken) {
                release();
                if (!to_stdout && !netcdf) ::close(out);
                return kExitFailure;
            }
        }

        // JSON names each status in "errors": a client code by its name,
        // a server status by the server's own name, asked once.
        if (options.format == tmdump::Format::jsonl && !broken) {
            for (const TM_Column &column : batch.columns) {
                for (int r = 0; r < events; ++r) {
                    const int status = column.statuses[r];
                    if (status == 0 || writer.status_name(status) != nullptr) continue;
                    std::string name, message;
                    if (const char *client_name = TM_Error_Name(status))
                        name = client_name;
                    else if (!ask(batch, column, r, &name, &message))
                        name.clear();
                    writer.name_status(status, name);  // empty: asked, not named
                }
            }
        }

        batch_writer.submit([&write_batch, &batch](std::string *error) { return write_batch(batch, error); });
        total += events;
        if (show_progress && reader != nullptr) {
            TM_Reader_Counters counters{};
            if (TM_Reader_Stats(reader, &counters) == 0) progress.set_reconnections(counters.reconnections);
        }
        if (show_progress && events > 0) {
            const TM_Column &time = columns[0];
            const bool have_time = time.statuses[events - 1] == 0 && time.counts[events - 1] > 0;
            progress.update(total, have_time,
                            have_time ? static_cast<const double *>(time.values)[(events - 1) * 8] : 0.0);
            // Batches of about a quarter second keep the line moving on a
            // slow link.
            wanted = static_cast<int>(std::clamp(progress.rate() / 4, double(kMinBatchRows), double(rows)));
        }
        if (broken) {
            if (!batch_writer.wait(&write_error)) return write_failed();
            return fail();
        }
        if (at_end || wanted == 0 || (options.limit >= 0 && total >= options.limit) || g_signalled) break;
    }
    if (!batch_writer.wait(&write_error)) return write_failed();
    if (show_progress) progress.finish();
    if (netcdf && !netcdf_file.close(&netcdf_error)) {
        std::fprintf(stderr, "tmdump: %s: %s\n", options.output.c_str(), netcdf_error.c_str());
        release();
        return kExitFailure;
    }
    if (!to_stdout && !netcdf && ::close(out) != 0) {
        std::fprintf(stderr, "tmdump: cannot write to %s: %s\n", out_name, std::strerror(errno));
        release();
        return kExitFailure;
    }
    release();
    return 0;
}
