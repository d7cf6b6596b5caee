// tmdump: the chosen items of every event of a stream or a time range, as
// CSV, TSV or JSON lines.  Rows are read in batches through TM_Read_Columns
// and written as each batch arrives, so memory stays the same whatever the
// number of events and the output holds only complete rows.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "error_report.h"
#include "options.h"
#include "progress.h"
#include "rows.h"
#include "tmclient.h"

namespace {

constexpr int kMaxBatchRows = 4096;
constexpr int kMinBatchRows = 256;
constexpr std::size_t kBatchBytes = 32u << 20;  // row storage of one batch
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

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

    int out = STDOUT_FILENO;
    if (!options.output.empty()) {
        out = ::open(options.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (out < 0) {
            std::fprintf(stderr, "tmdump: cannot open %s: %s\n", options.output.c_str(),
                         std::strerror(errno));
            return kExitFailure;
        }
    }
    const char *out_name = options.output.empty() ? "standard output" : options.output.c_str();

    // Rows per batch: as many as the memory budget allows, at most 4096.
    std::size_t row_bytes = sizeof(double) * 8;
    for (const tmdump::ItemSpec &item : options.items)
        row_bytes += element_size(item.type) * static_cast<std::size_t>(item.width) + 2 * sizeof(int);
    const int rows = static_cast<int>(std::clamp<std::size_t>(kBatchBytes / row_bytes, 1, kMaxBatchRows));

    std::vector<ColumnStore> stores;
    stores.reserve(options.items.size() + 1);
    stores.emplace_back(options.time_item, TM_ITEM_R8, 8, rows);
    for (const tmdump::ItemSpec &item : options.items)
        stores.emplace_back(item.name, item.type, item.width, rows);
    std::vector<TM_Column> columns;
    for (const ColumnStore &store : stores) columns.push_back(store.column);

    const bool show_progress = options.progress == 1 || (options.progress == -1 && ::isatty(STDERR_FILENO));
    tmdump::Progress progress(stderr, options.range, options.from, options.to);

    int stream = -1;
    auto fail = [&](bool have_stream) {
        if (show_progress) progress.finish();
        tmapp::print_error_report(stream, stderr);
        if (have_stream) TM_Close(stream);
        return kExitFailure;
    };
    if (options.timeout_ms >= 0 && TM_Set_Timeout(-1, options.timeout_ms) != 0) return fail(false);
    const std::vector<std::string> &d = options.domain;
    int rc = TM_Select_Domain(&stream, d[0].c_str(), d[1].c_str(), d[2].c_str(), d[3].c_str());
    if (rc != 0) return fail(stream >= 0);
    rc = options.range ? TM_Select_Stream_TimeRange(stream, options.from, options.to)
                       : TM_Select_Stream(stream, options.stream.c_str());
    if (rc != 0) return fail(true);

    const tmdump::RowWriter writer(options.format, options.time, options.time_item, options.items);
    std::string text;
    writer.header(text);
    long long total = 0;
    int batch = show_progress ? std::min(rows, kMinBatchRows) : rows;
    for (;;) {
        if (options.limit >= 0) batch = static_cast<int>(std::min<long long>(batch, options.limit - total));
        int events = 0;
        rc = batch > 0 ? TM_Read_Columns(stream, columns.data(), static_cast<int>(columns.size()), batch,
                                         options.window, &events)
                       : 0;
        for (int r = 0; r < events; ++r) writer.row(text, columns[0], columns.data() + 1, r);
        if (!write_all(out, text)) {
            if (show_progress) progress.finish();
            std::fprintf(stderr, "tmdump: cannot write to %s: %s\n", out_name, std::strerror(errno));
            TM_Close(stream);
            return kExitFailure;
        }
        text.clear();
        total += events;
        if (show_progress && events > 0) {
            const TM_Column &time = columns[0];
            const bool have_time = time.statuses[events - 1] == 0 && time.counts[events - 1] > 0;
            progress.update(total, have_time,
                            have_time ? static_cast<const double *>(time.values)[(events - 1) * 8] : 0.0);
            // Batches of about a quarter second keep the line moving on a
            // slow link.
            batch = static_cast<int>(std::clamp(progress.rate() / 4, double(kMinBatchRows), double(rows)));
        }
        if (rc != 0) {
            if (!is_end_of_data(stream)) return fail(true);
            break;
        }
        if (batch == 0 || (options.limit >= 0 && total >= options.limit)) break;
    }
    if (show_progress) progress.finish();
    if (out != STDOUT_FILENO && ::close(out) != 0) {
        std::fprintf(stderr, "tmdump: cannot write to %s: %s\n", out_name, std::strerror(errno));
        TM_Close(stream);
        return kExitFailure;
    }
    TM_Close(stream);
    return 0;
}
