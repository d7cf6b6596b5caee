/*
 * Moves the rows of a source to a file or standard output with two batches that change places
 * between a reading and a writing thread. run() fills one batch on the calling thread while
 * BatchWriter passes the other to write_batch(), which formats it as text or NetCDF rows. The
 * threads meet in wait(): once it returns the writing thread is idle, and only then may the caller
 * name statuses in the row writer, drop the progress object or close the output. open() has to
 * succeed before run(), and run() ends through close_output(), fail() or interrupted().
 */
#include "export.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>

#include "progress.h"
#include "tmclient.h"

namespace tmdump {

namespace {

constexpr int kMaxBatchRows = 4096;
constexpr int kMinBatchRows = 256;
constexpr std::size_t kBatchBytes = 16u << 20;  // row storage of one batch (two are in use)
constexpr int kExitFailure = 1;

// Writes batches on a thread of its own, one at a time and in order, so
// that the next batch is read from the server while the last one is
// formatted and written.
class BatchWriter {
public:
    explicit BatchWriter(Export &to) : to_(to), thread_([this] { run(); }) {}
    // Finishes the batch handed over, then ends the thread.
    ~BatchWriter()
    {
        {
            // Set under the mutex, so that run() cannot miss the change between testing its
            // condition and going to sleep.
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    BatchWriter(const BatchWriter &) = delete;
    BatchWriter &operator=(const BatchWriter &) = delete;

    // Hands over the next batch; call wait() first.
    void submit(const Batch &batch)
    {
        {
            // Only the pointer is kept, so the caller must leave the batch alone until wait() has
            // returned. Without a wait() first, a batch not yet written would be replaced here and
            // lost.
            const std::lock_guard<std::mutex> lock(mutex_);
            batch_ = &batch;
        }
        changed_.notify_all();
    }
    // Waits until the batch handed over is written.  False with *error
    // once a batch has failed.
    bool wait(std::string *error)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Returns at once when nothing was handed over, as in the first round of Export::run(). A
        // failure stays on record, so each later call reports it again.
        changed_.wait(lock, [this] { return batch_ == nullptr; });
        if (failed_) *error = error_;
        return !failed_;
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return batch_ != nullptr || stop_; });
            // batch_ is tested rather than stop_, so a batch handed over just before the end is
            // still written.
            if (batch_ == nullptr) return;
            const Batch *batch = batch_;
            const bool skip = failed_;  // nothing more after a failure
            // The slow work runs unlocked. batch_ stays set meanwhile, and that is what keeps
            // wait() blocked.
            lock.unlock();
            std::string error;
            const bool done = skip || to_.write_batch(*batch, &error);
            lock.lock();
            if (!done) {
                failed_ = true;
                error_ = error;
            }
            // Cleared last, under the same lock that stored the failure, so a caller woken by it
            // sees the outcome of this batch.
            batch_ = nullptr;
            changed_.notify_all();
        }
    }

    Export &to_;
    std::mutex mutex_;
    std::condition_variable changed_;
    const Batch *batch_ = nullptr;
    bool stop_ = false, failed_ = false;
    std::string error_;
    std::thread thread_;  // last: starts when the rest is ready
};

// The NetCDF file's description: what was read, by what, when and how.
NetcdfInfo netcdf_info(const Options &options, int argc, char **argv)
{
    NetcdfInfo info;
    if (options.range) {
        info.title = "time range ";
        // A time that append_iso_time() does not take is written as a plain number instead.
        if (!append_iso_time(info.title, options.from)) append_real(info.title, options.from);
        info.title += " to ";
        if (!append_iso_time(info.title, options.to)) append_real(info.title, options.to);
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
    // The server named on the command line; the rest as the environment says.
    if (!options.server.empty() || options.port > 0) {
        // An option wins over the environment, and the environment over the built-in default, for
        // host and port separately. With only port 6000 given and VELDAN_Server unset the text is
        // "localhost:6000". With neither option given info.server is not set here.
        const char *host = options.server.empty() ? std::getenv("VELDAN_Server") : options.server.c_str();
        const char *port = std::getenv("VELDAN_TM");
        info.server = std::string(host != nullptr && *host != '\0' ? host : "localhost") + ":" +
                      (options.port > 0 ? std::to_string(options.port)
                                        : std::string(port != nullptr && *port != '\0' ? port : "5009"));
    }
    return info;
}

// Rows per batch: as many as the memory budget allows, at most 4096.
int rows_per_batch(const Options &options)
{
    // Eight doubles are the event time of one row, the same stride run() uses to find the last
    // time. Each item adds its values and two ints. Rows of up to 4096 bytes get the full 4096
    // rows; a row of 40000 bytes gets 16777216 / 40000 = 419. The lower bound of 1 lets a row
    // larger than the whole budget still be read.
    std::size_t row_bytes = sizeof(double) * 8;
    for (const ItemSpec &item : options.items)
        row_bytes += element_size(item.type) * static_cast<std::size_t>(item.width) + 2 * sizeof(int);
    return static_cast<int>(std::clamp<std::size_t>(kBatchBytes / row_bytes, 1, kMaxBatchRows));
}

// Taken from the steady clock, so that setting the system time does not disturb the spacing of the
// syncs. Only differences between two calls mean anything.
long long now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string what_was_read(const Options &options)
{
    if (!options.range) return "stream " + options.stream;
    std::string text = "the range ";
    if (!append_iso_time(text, options.from)) append_real(text, options.from);
    text += " to ";
    if (!append_iso_time(text, options.to)) append_real(text, options.to);
    return text;
}

}  // namespace

// Status 0 is success and is not counted, so an empty map means that the column has not failed;
// summary() relies on this to pass over such items.
void FailureTally::add(const Batch &batch)
{
    for (std::size_t c = 0; c < counts_.size() && c < batch.columns.size(); ++c)
        for (int r = 0; r < batch.events; ++r)
            if (const int status = batch.columns[c].statuses[r]) ++counts_[c][status];
}

// One row that differs is enough to acquit the column: statuses 7, 7, 7 are a refusal, while 7, 0,
// 7 are not. Codes that TM_Error_Name() knows are the client's own and do not count, so a buffer
// too small in every row does not stop the export.
bool refused_in_every_row(const TM_Column &column, int events)
{
    const int status = column.statuses[0];
    if (events == 0 || status == 0 || TM_Error_Name(status) != nullptr) return false;
    for (int r = 1; r < events; ++r)
        if (column.statuses[r] != status) return false;
    return true;
}

std::string status_reason(Source &source, int status)
{
    // The client's own codes are tried first, since they need no question to the source. If the
    // source cannot explain the status either, its number is given.
    if (const char *name = TM_Error_Name(status))
        return std::string(name) + (status == TM_ERR_BUFFER_TOO_SMALL ? ", raise :WIDTH" : "");
    std::string name, description;
    if (source.explain(status, &name, &description)) return name;
    return "server status " + std::to_string(status);
}

// Options, arguments and the signal flag are kept by reference or pointer, so they must outlive
// this object.
Export::Export(Options &options, int argc, char **argv, volatile sig_atomic_t *signal)
    : options_(options), argc_(argc), argv_(argv), signal_(signal), netcdf_(options.format == Format::netcdf)
{
}

Export::~Export() = default;

bool Export::open()
{
    // NetCDF names are checked before connecting, so that a collision costs
    // nothing and leaves any existing file alone.
    if (netcdf_) {
        const std::string problem = netcdf_name_problem(options_.items, options_.time);
        if (!problem.empty()) {
            std::fprintf(stderr, "tmdump: %s\n", problem.c_str());
            return false;
        }
        // The NetCDF library sets itself up while the connection is made.
        netcdf_file_.prepare();
    }
    std::string error;
    if (!output_.open(options_.output, options_.follow, options_.overwrite, !netcdf_, &error)) {
        std::fprintf(stderr, "tmdump: %s\n", error.c_str());
        return false;
    }
    return true;
}

// Outside follow mode a signal gives the shell's status for it, such as 130 for SIGINT (128 + 2).
// When following, the status is that of any other failure.
int Export::fail_before_reading(const Source &source)
{
    source.report_failure(stderr);
    output_.abandon();
    if (*signal_ != 0 && !options_.follow) return 128 + *signal_;
    return kExitFailure;
}

// Column 0 is the event time and the items start at column 1. Rows are counted only after their
// write has succeeded.
bool Export::write_batch(const Batch &batch, std::string *error)
{
    const TM_Column *columns = batch.columns.data();
    if (netcdf_) {
        // Synced after each batch when following, else about once a
        // second, so that a reader finds whole rows up to then.
        bool written = netcdf_file_.write(columns[0], columns + 1, batch.events, error);
        // netcdf_synced_ms_ starts far below zero, so the first batch is synced at once and a
        // reader need not wait for the second.
        const long long now = now_ms();
        if (written && (options_.follow ? batch.events > 0 : now - netcdf_synced_ms_ > 1000)) {
            written = netcdf_file_.sync(error);
            netcdf_synced_ms_ = now;
        }
        if (!written) *error = output_.write_path() + ": " + *error;
        if (written) output_.add_rows(batch.events);
        return written;
    }
    text_.clear();
    writer_->rows(text_, columns[0], columns + 1, batch.events);
    // When rows and progress line share a terminal, the write goes through the progress object so
    // that the two do not mix.
    const bool written =
        progress_on_terminal_
            ? progress_->cleared_for([&] { return output_.write(text_.data(), text_.size(), error); })
            : output_.write(text_.data(), text_.size(), error);
    if (written) output_.add_rows(batch.events);
    return written;
}

// Goes through every column before it answers, so that one run names all the mistaken items. It
// may end the progress line, which write_batch() can be using, so the writer must be idle.
bool Export::judge_items(Source &source, const Batch &batch)
{
    bool mistaken = false;
    for (const TM_Column &column : batch.columns) {
        if (!refused_in_every_row(column, batch.events)) continue;
        if (column.name == options_.time_item && &column != &batch.columns[0]) continue;  // said once
        const int status = column.statuses[0];
        if (!mistaken) finish_progress(false);
        // The event time's column is the option's, not an item of the list.
        const std::string what =
            (&column == &batch.columns[0] ? "--time-item " : "item ") + std::string(column.name);
        std::string name, description;
        if (source.explain(status, &name, &description))
            std::fprintf(stderr, "tmdump: %s fails in every event: %s (%d)%s%s\n", what.c_str(), name.c_str(),
                         status, description.empty() ? "" : ": ", description.c_str());
        else
            std::fprintf(stderr, "tmdump: %s fails in every event: server status %d (reason unknown)\n",
                         what.c_str(), status);
        mistaken = true;
    }
    return !mistaken;
}

// Must run after wait() and before submit(): the names go into the row writer that the other
// thread reads while it formats. A status that already has a name is not looked up again.
void Export::name_statuses(Source &source, const Batch &batch)
{
    for (const TM_Column &column : batch.columns) {
        for (int r = 0; r < batch.events; ++r) {
            const int status = column.statuses[r];
            if (status == 0 || writer_->status_name(status) != nullptr) continue;
            std::string name, description;
            if (const char *client_name = TM_Error_Name(status))
                name = client_name;
            else if (!source.explain(status, &name, &description))
                name.clear();
            writer_->name_status(status, name);  // empty: not named
        }
    }
}

void Export::finish_progress(bool complete)
{
    // A second call does nothing, which lets fail() call this after judge_items() has already
    // ended the line.
    if (progress_ == nullptr) return;
    progress_->finish(complete);
    progress_.reset();
}

bool Export::close_output(std::string *error)
{
    // The NetCDF file has to be closed before the commit, because the close may still write and
    // fail. After such a failure nothing is committed, and the caller goes on to fail().
    if (netcdf_ && !netcdf_file_.close(error)) {
        *error = output_.write_path() + ": " + *error;
        return false;
    }
    return output_.commit(error);
}

// An empty line means that the reason is already printed or comes from the source. The writer must
// be idle, since the file is closed here.
int Export::fail(const std::string &line, const Source *source)
{
    finish_progress(false);
    if (!line.empty()) std::fprintf(stderr, "tmdump: %s\n", line.c_str());
    if (source != nullptr) source->report_failure(stderr);
    // The first failure is the one reported; a further one from this close would only hide it.
    std::string ignored;
    if (netcdf_) netcdf_file_.close(&ignored);  // whole rows, a file that opens
    const std::string left = output_.abandon();
    if (!left.empty()) std::fprintf(stderr, "tmdump: %s\n", left.c_str());
    return kExitFailure;
}

// Following has no natural end, so a signal is its normal way to stop and gives 0 if the output
// closes well. Otherwise the export is incomplete: the output is abandoned and the status is 128
// plus the signal, 143 for SIGTERM.
int Export::interrupted(long long events)
{
    finish_progress(false);
    std::string error;
    std::string line = "interrupted after " + std::to_string(events) + (events == 1 ? " event" : " events");
    if (options_.follow) {
        // Written in place: the file ends with the rows so far.
        const bool closed = close_output(&error);
        std::fprintf(stderr, "tmdump: %s\n", line.c_str());
        if (!closed) return fail(error, nullptr);
        return 0;
    }
    if (netcdf_ && !netcdf_file_.close(&error)) std::fprintf(stderr, "tmdump: %s\n", error.c_str());
    const std::string left = output_.abandon();
    if (!left.empty()) line += "; " + left;
    std::fprintf(stderr, "tmdump: %s\n", line.c_str());
    return 128 + *signal_;
}

void Export::summary(Source &source, const FailureTally &tally, long long events, double seconds)
{
    std::fprintf(stderr, "tmdump: %lld %s in %.1f s\n", events, events == 1 ? "row" : "rows", seconds);
    // Column 0 is the event time, so column c belongs to item c - 1. With 3 rows failed by one
    // status and 2 by another, the item is shown once with 5 rows and both reasons.
    for (std::size_t c = 1; c <= options_.items.size(); ++c) {
        const std::map<int, long long> &counts = tally.of(c);
        if (counts.empty()) continue;
        long long failed = 0;
        std::string reasons;
        for (const auto &entry : counts) {
            failed += entry.second;
            reasons += (reasons.empty() ? "" : ", ") + status_reason(source, entry.first);
        }
        std::fprintf(stderr, "tmdump: %s failed in %lld %s: %s\n", options_.items[c - 1].name.c_str(), failed,
                     failed == 1 ? "row" : "rows", reasons.c_str());
    }
}

// Each round reads a batch, waits for the previous one to be written, checks the new one and hands
// it over. Rows that came with a failed read are still written before the failure is reported.
int Export::run(Source &source)
{
    const int rows = rows_per_batch(options_);
    // One batch is read while the other is written.
    Batch batches[2] = {Batch(options_, rows), Batch(options_, rows)};
    FailureTally tally(batches[0].columns.size());
    std::string error;

    writer_ = std::make_unique<RowWriter>(options_.format, options_.time, options_.time_item, options_.items);
    if (netcdf_ && !netcdf_file_.open(output_.write_path(), options_.time, options_.time_item, options_.items,
                                      rows, netcdf_info(options_, argc_, argv_), &error))
        return fail(error, nullptr);

    // The header at once, before the first rows arrive.
    if (!netcdf_) {
        // text_ may be used here because the writer's thread does not exist yet.
        writer_->header(text_);
        if (!text_.empty() && !output_.write(text_.data(), text_.size(), &error)) return fail(error, nullptr);
        text_.clear();
    }

    const bool show_progress = options_.progress == 1 || (options_.progress == -1 && ::isatty(STDERR_FILENO));
    if (show_progress) {
        const char *term = std::getenv("TERM");
        const bool dumb_terminal = term != nullptr && std::strcmp(term, "dumb") == 0;
        progress_ =
            std::make_unique<Progress>(stderr, options_.range, options_.from, options_.to, dumb_terminal);
        progress_on_terminal_ = output_.to_stdout() && ::isatty(STDOUT_FILENO) && ::isatty(STDERR_FILENO);
        progress_->start();
    }

    // Started after the row writer and the progress object are in place, as write_batch() uses
    // both. Being declared after the batches it is destroyed before them, so an early return never
    // frees a batch still being written.
    BatchWriter batch_writer(*this);
    long long total = 0;
    bool judged = false, at_end = false;
    // With a progress line the first batch is small, so that the line has something to show early.
    int wanted = show_progress ? std::min(rows, kMinBatchRows) : rows;
    for (int round = 0; *signal_ == 0; ++round) {
        Batch &batch = batches[round % 2];
        // Cuts the last batch to the limit: with 4096 rows a batch and a limit of 10000, the reads
        // ask for 4096, 4096 and 1808.
        if (options_.limit >= 0)
            wanted = static_cast<int>(std::min<long long>(wanted, options_.limit - total));
        const int rc = source.read(batch, wanted, &at_end);
        const int events = batch.events;
        // From here on the batch before is written and the writer idle.
        if (!batch_writer.wait(&error)) return fail(error, nullptr);
        tally.add(batch);

        // The first rows judge the items.
        if (!judged && events > 0 && rc == 0) {
            judged = true;
            if (!judge_items(source, batch)) return fail("", nullptr);
        }
        if (options_.format == Format::jsonl && rc == 0) name_statuses(source, batch);

        batch_writer.submit(batch);
        total += events;
        if (progress_ != nullptr) {
            progress_->set_reconnections(source.reconnections());
            if (events > 0) {
                const TM_Column &time = batch.columns[0];
                // The time shown is that of the last row, if it was read. In a batch of 256 rows
                // it is element 255 * 8 = 2040.
                const bool have_time = time.statuses[events - 1] == 0 && time.counts[events - 1] > 0;
                progress_->update(
                    total, have_time,
                    have_time ? static_cast<const double *>(time.values)[(events - 1) * 8] : 0.0);
                // Batches of about a quarter second keep the output moving
                // on a slow link.
                wanted =
                    static_cast<int>(std::clamp(progress_->rate() / 4, double(kMinBatchRows), double(rows)));
            }
        }
        if (rc != 0) {
            if (!batch_writer.wait(&error)) return fail(error, nullptr);
            return fail("", &source);
        }
        if (at_end || wanted == 0 || (options_.limit >= 0 && total >= options_.limit) || *signal_ != 0) break;
    }
    if (!batch_writer.wait(&error)) return fail(error, nullptr);
    // Tested before anything is committed, so a signal during the last write also counts as an
    // interruption.
    if (*signal_ != 0) return interrupted(total);

    if (progress_ != nullptr) {
        // Taken first, because finish_progress() destroys the object that knows the time.
        const double seconds = progress_->seconds();
        finish_progress(at_end);
        summary(source, tally, total, seconds);
    }
    if (at_end && total == 0)
        std::fprintf(stderr, "tmdump: no events in %s\n", what_was_read(options_).c_str());
    if (!close_output(&error)) return fail(error, nullptr);
    return 0;
}

}  // namespace tmdump
