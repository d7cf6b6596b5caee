// Where tmdump's rows come from: a reader that resumes after a broken link
// (the default, and when following), or TM_Read_Columns on a plain stream
// (--retries 0 without --follow); with the batches of rows they fill.
#ifndef TMDUMP_SOURCE_H
#define TMDUMP_SOURCE_H

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "options.h"
#include "tmclient.h"

namespace tmdump {

// Memory for a batch's rows, mapped from the system rather than filled by
// the program: it reads as zeros, and a page costs nothing until a row
// lands on it.  Large blocks ask for huge pages, so that tens of megabytes
// of wide texts fault in a few steps rather than one per 4 KiB page.
class RowMemory {
public:
    explicit RowMemory(std::size_t bytes);  // std::bad_alloc when refused
    ~RowMemory();
    RowMemory(const RowMemory &) = delete;
    RowMemory &operator=(const RowMemory &) = delete;
    unsigned char *data() const { return data_; }

private:
    void *map_ = nullptr;
    std::size_t mapped_ = 0;
    unsigned char *data_ = nullptr;
};

// One batch of rows: a column per item (the event time first), the values,
// counts and statuses of all of them in one block of memory.
struct Batch {
    std::vector<std::string> names;
    std::vector<TM_Column> columns;
    std::unique_ptr<RowMemory> memory;
    int events = 0;

    Batch(const Options &options, int rows);
};

// The server a connection goes to: the options given, the rest from the
// parameters.
TM_Server server_of(const Options &options);

// A plain connection with the domain and the selection made.  *stream is
// -1 unless connected (it may be connected when the selection failed).
int open_selection(const Options &options, int *stream);

class Source {
public:
    explicit Source(Options &options) : options_(options) {}
    ~Source();
    Source(const Source &) = delete;
    Source &operator=(const Source &) = delete;

    // Connects and selects; items given without a type take the type the
    // server lists for them.  The reader, when one is used, is published
    // in *reader for a signal handler to stop.  False: report_failure()
    // says why.
    bool open(std::atomic<TM_Reader *> *reader);
    // Up to `wanted` rows into `batch`.  0 with the rows (none when
    // stopped); 0 and *at_end at the end of the data; otherwise a failure
    // that report_failure() describes, with the rows before it.
    int read(Batch &batch, int wanted, bool *at_end);
    // The server's name and description of a status a read saw.  False
    // when no one can say (a plain read, or a reader that holds no texts).
    bool explain(int status, std::string *name, std::string *description);
    // Reconnections after a broken link so far.
    long reconnections() const;
    // The four lines of the failure's report on `to`.
    void report_failure(std::FILE *to) const;

private:
    Options &options_;
    int stream_ = -1;  // the plain read's connection
    TM_Reader *reader_ = nullptr;
    std::atomic<TM_Reader *> *published_ = nullptr;
    std::map<int, std::pair<std::string, std::string>> explained_;
};

}  // namespace tmdump

#endif
