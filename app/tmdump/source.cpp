/*
 * Connects to the server, lays out the memory a batch of rows is read into, fills it, and prints
 * the server's item listing. Source::open takes one of two paths: a resumable reader held in
 * reader_, or a plain connection held in stream_. The later calls tell them apart by whether
 * reader_ is null. A Batch takes its column types from the options, which open may still change,
 * so it has to be built after open. End of data is recognised partly by tmerrno being 0, so helper
 * requests whose failure is tolerated reset it.
 */
#include "source.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "error_report.h"
#include "item_list.h"

namespace tmdump {

namespace {

// A server's text fit for a terminal: control bytes as '?'.
std::string printable(std::string text)
{
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative, compare
    // below 0x20 and be replaced. Tabs and newlines do become '?', so a server's field cannot
    // split a row of the tab-separated listing.
    for (char &c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return text;
}

// The sizes a listing is asked with: a larger one only when the answer did
// not fit.
constexpr int kListingSizes[] = {1 << 16, 1 << 20, 1 << 24};

}  // namespace

namespace {

constexpr std::size_t kHugePage = 2u << 20;

// The next multiple of unit, or bytes itself if it is one already: with unit 64, 100 gives 128,
// 128 stays 128 and 0 stays 0.
std::size_t round_up(std::size_t bytes, std::size_t unit)
{
    return (bytes + unit - 1) / unit * unit;
}

}  // namespace

RowMemory::RowMemory(std::size_t bytes)
{
    // mmap refuses a length of zero.
    bytes = std::max<std::size_t>(bytes, 1);
    // Room to start on a huge page's boundary, where huge pages can back it.
    const bool huge = bytes >= kHugePage;
    // mmap aligns only to an ordinary page, so the start may have to move up by nearly 2 MiB. The
    // extra huge page keeps the whole rounded block inside the mapping: 3 MiB asked for maps 4 + 2
    // = 6 MiB.
    mapped_ = huge ? round_up(bytes, kHugePage) + kHugePage : bytes;
    map_ = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map_ == MAP_FAILED) {
        map_ = nullptr;
        throw std::bad_alloc();
    }
    data_ = static_cast<unsigned char *>(map_);
    if (huge) {
        // From here data_ may lie past map_, so map_ and mapped_ are kept unchanged for munmap.
        data_ =
            reinterpret_cast<unsigned char *>(round_up(reinterpret_cast<std::uintptr_t>(map_), kHugePage));
#ifdef MADV_HUGEPAGE
        ::madvise(data_, round_up(bytes, kHugePage), MADV_HUGEPAGE);  // a hint: no huge pages is fine
#endif
    }
}

RowMemory::~RowMemory()
{
    if (map_ != nullptr) ::munmap(map_, mapped_);
}

Batch::Batch(const Options &options, int rows)
{
    names.reserve(options.items.size() + 1);
    names.push_back(options.time_item);
    // The event time is entry 0 here and in names; the two lists must stay in step, as one index
    // serves both below.
    std::vector<std::pair<int, int>> shapes = {{TM_ITEM_R8, 8}};  // type, width
    for (const ItemSpec &item : options.items) {
        names.push_back(item.name);
        shapes.emplace_back(item.type, item.width);
    }
    // Values first (each column's block 64-byte aligned), then the counts
    // and statuses.
    const auto n = static_cast<std::size_t>(rows);
    // Offsets rather than pointers, because the block can be allocated only once its total size is
    // known.
    std::vector<std::size_t> at;
    std::size_t bytes = 0;
    for (const auto &shape : shapes) {
        at.push_back(bytes);
        // Rounding the end places the next column: a block ending at byte 100 puts it at 128. This
        // aligns the addresses too, since the base is at least page-aligned.
        bytes = round_up(bytes + element_size(shape.first) * static_cast<std::size_t>(shape.second) * n, 64);
    }
    const std::size_t counts_at = bytes;
    bytes += 2 * shapes.size() * n * sizeof(int);
    memory = std::make_unique<RowMemory>(bytes);
    unsigned char *base = memory->data();
    auto *ints = reinterpret_cast<int *>(base + counts_at);
    // Each column owns two runs of n ints: with n = 100, column 1 has its counts from int 200 and
    // its statuses from int 300. The columns point into names and memory, so neither may be
    // changed while they are in use.
    for (std::size_t c = 0; c < shapes.size(); ++c)
        columns.push_back({names[c].c_str(), shapes[c].first, shapes[c].second, base + at[c],
                           ints + 2 * c * n, ints + (2 * c + 1) * n});
}

// The host pointer refers to the string inside options, which must outlive the result and stay
// unmodified.
TM_Server server_of(const Options &options)
{
    TM_Server server{};
    server.host = options.server.empty() ? nullptr : options.server.c_str();
    server.port = options.port;
    server.threaded = options.threaded ? 1 : -1;
    server.timeout_ms = options.timeout_ms;
    return server;
}

// Needs four entries in options.domain. The caller closes *stream whenever it is not negative,
// even after a failure.
int open_selection(const Options &options, int *stream)
{
    const std::vector<std::string> &d = options.domain;
    const TM_Server server = server_of(options);
    *stream = -1;
    const int rc =
        TM_Select_Domain_At(stream, &server, d[0].c_str(), d[1].c_str(), d[2].c_str(), d[3].c_str());
    if (rc != 0) return rc;
    return options.range ? TM_Select_Stream_TimeRange(*stream, options.from, options.to)
                         : TM_Select_Stream(*stream, options.stream.c_str());
}

Source::~Source()
{
    // Withdrawn before the reader is closed, so that a later load of the pointer finds null
    // instead of a closed reader.
    if (published_ != nullptr) published_->store(nullptr);
    if (reader_ != nullptr) TM_Reader_Close(reader_);
    if (stream_ >= 0) TM_Close(stream_);
}

bool Source::open(std::atomic<TM_Reader *> *reader)
{
    const bool untyped = std::any_of(options_.items.begin(), options_.items.end(),
                                     [](const ItemSpec &item) { return !item.typed; });
    if (!options_.resumable()) {
        // On failure stream_ is kept: report_failure() reads the error from it and the destructor
        // closes it.
        if (open_selection(options_, &stream_) != 0) return false;
        if (untyped) take_listed_types(stream_, &options_.items);
        return true;
    }
    if (untyped) {
        // The listing is asked once, before the read, on a connection of
        // its own; a failure here leaves the old default types.
        int stream = -1;
        if (open_selection(options_, &stream) == 0) take_listed_types(stream, &options_.items);
        if (stream >= 0) TM_Close(stream);
        // A tolerated listing failure must not linger here, or read() could take the end of the
        // data for an error.
        tmerrno = 0;
    }
    const std::vector<std::string> &d = options_.domain;
    const TM_Server server = server_of(options_);
    TM_Reader_Options o{};
    o.server = &server;
    o.mission = d[0].c_str();
    o.spacecraft = d[1].c_str();
    o.instrument = d[2].c_str();
    o.event = d[3].c_str();
    o.stream = options_.range ? nullptr : options_.stream.c_str();
    o.first = options_.from;
    o.second = options_.to;
    o.retries = options_.retries;
    o.follow_ms = options_.follow ? options_.poll_ms : 0;
    reader_ = TM_Reader_Open(&o);
    if (reader_ == nullptr) return false;
    // On failure the reader is not yet published, but reader_ is set, so the destructor still
    // closes it.
    if (TM_Reader_Retry_For(reader_, options_.retry_for_ms) != 0) return false;
    published_ = reader;
    published_->store(reader_);
    return true;
}

// `wanted` must not exceed the rows the batch was built for; nothing here checks it.
int Source::read(Batch &batch, int wanted, bool *at_end)
{
    batch.events = 0;
    *at_end = false;
    if (wanted <= 0) return 0;
    const int ncolumns = static_cast<int>(batch.columns.size());
    if (reader_ != nullptr) {
        const int rc = TM_Reader_Read(reader_, batch.columns.data(), ncolumns, wanted, &batch.events);
        // A server status with nothing on record is the end of the data;
        // everything else the reader records.
        *at_end = rc != 0 && tmerrno == 0 && !options_.follow;
        // The end is reported as 0 with *at_end set. When following, the same status is returned
        // as it came and *at_end stays false.
        return *at_end ? 0 : rc;
    }
    const int rc =
        TM_Read_Columns(stream_, batch.columns.data(), ncolumns, wanted, options_.window, &batch.events);
    // Success, or a failure recorded in tmerrno, goes back as it is; only a non-zero result with
    // tmerrno 0 can be the end.
    if (rc == 0 || tmerrno != 0) return rc;
    // A server status: the end of the data when the server says so.
    char name[256];
    int length = 0;
    *at_end = TM_Error_Stack(stream_, "name", name, sizeof name, &length) == 0 &&
              std::strcmp(name, "END_OF_DATA") == 0;
    return *at_end ? 0 : rc;
}

bool Source::explain(int status, std::string *name, std::string *description)
{
    if (reader_ == nullptr || status == 0) return false;
    auto known = explained_.find(status);
    if (known == explained_.end()) {
        char name_text[256], description_text[1024];
        std::pair<std::string, std::string> texts;
        if (TM_Reader_Explain(reader_, status, name_text, sizeof name_text, description_text,
                              sizeof description_text) == 0) {
            texts = {name_text, description_text};
        }
        tmerrno = 0;
        // A failed lookup is stored too, as two empty texts, so each status is asked about only
        // once.
        known = explained_.emplace(status, texts).first;
    }
    if (known->second.first.empty()) return false;
    *name = known->second.first;
    *description = known->second.second;
    return true;
}

// A plain read has no reader to count for it and gives 0, as does a failed request for the
// counters.
long Source::reconnections() const
{
    TM_Reader_Counters counters{};
    if (reader_ == nullptr || TM_Reader_Stats(reader_, &counters) != 0) return 0;
    return counters.reconnections;
}

void Source::report_failure(std::FILE *to) const
{
    tmapp::print_error_report(stream_, to);
}

// Tries 64 KiB, 1 MiB, then 16 MiB, moving on only when the answer was too large; any other
// failure ends the attempt at once.
bool fetch_item_list(int stream, std::string *text)
{
    for (const int size : kListingSizes) {
        std::vector<char> buffer(static_cast<std::size_t>(size));
        int length = 0;
        const int rc = TM_Help(stream, "items", buffer.data(), size, &length);
        if (rc == 0 && length >= 1) {
            // The last byte counted in length is dropped: length 5 keeps 4 characters, and length
            // 1 is a success with an empty text.
            text->assign(buffer.data(), static_cast<std::size_t>(length - 1));
            return true;
        }
        tmerrno = 0;
        if (rc != TM_ERR_BUFFER_TOO_SMALL) return false;
    }
    return false;
}

// When no listing can be fetched, the items are left as they were and the caller is not told.
void take_listed_types(int stream, std::vector<ItemSpec> *items)
{
    std::string text;
    if (fetch_item_list(stream, &text)) apply_listed_types(parse_item_list(text), items);
}

bool print_item_list(const Options &options)
{
    int stream = -1;
    if (open_selection(options, &stream) != 0) {
        tmapp::print_error_report(stream, stderr);
        if (stream >= 0) TM_Close(stream);
        return false;
    }
    std::string text;
    const bool listed = fetch_item_list(stream, &text);
    if (!listed) {
        std::fprintf(stderr, "tmdump: the server refused the item listing of this selection:\n");
        tmapp::print_error_report(stream, stderr);
        TM_Close(stream);
        return false;
    }
    TM_Close(stream);
    // The lines of a listing, as the server sent them; a text with none is
    // no listing (a server that answers every help request with its help).
    const std::vector<ListedItem> listing = parse_item_list(text);
    // An entirely empty answer is accepted and prints just the heading line.
    if (listing.empty() && !text.empty()) {
        std::fprintf(stderr, "tmdump: the server's answer to the item listing request is no listing\n");
        return false;
    }
    std::string out = "apid\tname\ttype\tcount\tunit\tdescription\n";
    for (const ListedItem &item : listing)
        out += printable(item.apid) + '\t' + printable(item.name) + '\t' + item.type + '\t' +
               std::to_string(item.count) + '\t' + printable(item.unit) + '\t' + printable(item.description) +
               '\n';
    // Output is buffered, so a write error such as a full disk may show only at the flush; both
    // results count.
    return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() && std::fflush(stdout) == 0;
}

}  // namespace tmdump
