// One export: the rows of a source written out batch by batch (the next
// batch is read while the last is written, on a thread of its own), the
// progress line, the items that failed, and the end: the file renamed into
// place when complete, or left untouched with the rows so far beside it.
#ifndef TMDUMP_EXPORT_H
#define TMDUMP_EXPORT_H

#include <signal.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "netcdf_writer.h"
#include "options.h"
#include "output.h"
#include "progress.h"
#include "rows.h"
#include "source.h"

namespace tmdump {

// How often each column failed, by status, over the rows read so far.
class FailureTally {
public:
    explicit FailureTally(std::size_t columns) : counts_(columns) {}
    void add(const Batch &batch);
    const std::map<int, long long> &of(std::size_t column) const { return counts_[column]; }

private:
    std::vector<std::map<int, long long>> counts_;
};

// A column that failed with one server status in every row of a batch:
// the caller's mistake (a mistyped name, the wrong type), not the data's.
bool refused_in_every_row(const TM_Column &column, int events);

// Why a status failed a row, in a few words: the client code's name (and
// what to do), else the server's name when the source knows it.
std::string status_reason(Source &source, int status);

class Export {
public:
    // signal: set by the stop handlers (0 until a signal).
    Export(Options &options, int argc, char **argv, volatile sig_atomic_t *signal);
    ~Export();

    // Checks and opens the output before anything connects.  False after
    // reporting.
    bool open();
    // The source could not be opened: the report, the output left as it
    // was; the exit status.
    int fail_before_reading(const Source &source);
    // Reads and writes every row; the exit status.
    int run(Source &source);

    // Formats and writes one batch (on the writer's thread).
    bool write_batch(const Batch &batch, std::string *error);

private:
    bool judge_items(Source &source, const Batch &batch);
    void name_statuses(Source &source, const Batch &batch);
    bool close_output(std::string *error);
    int fail(const std::string &line, const Source *source);
    int interrupted(long long events);
    void summary(Source &source, const FailureTally &tally, long long events, double seconds);
    void finish_progress(bool complete);

    Options &options_;
    int argc_;
    char **argv_;
    volatile sig_atomic_t *signal_;
    bool netcdf_;
    OutputFile output_;
    NetcdfWriter netcdf_file_;
    std::unique_ptr<RowWriter> writer_;
    TextBuffer text_;  // used by the writer's thread only
    std::unique_ptr<Progress> progress_;
    bool progress_on_terminal_ = false;  // rows go to the terminal the line is on
    long long netcdf_synced_ms_ = -1000000;
};

}  // namespace tmdump

#endif
