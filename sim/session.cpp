#include "session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/unique_fd.h"
#include "exchange/wire.h"

namespace tmsim {

namespace {

struct StatusText {
    Status code;
    const char *name;
    const char *description;
};

const StatusText kStatusTexts[] = {
    {kNotSetUp, "NOT_SET_UP", "The connection has not been set up with command 21 or 22."},
    {kBadFrame, "BAD_FRAME", "A request frame announced a length no request can have."},
    {kUnknownCommand, "UNKNOWN_COMMAND", "The server does not know this command code."},
    {kBadRequest, "BAD_REQUEST", "The request's payload does not fit its command."},
    {kBadTicket, "BAD_TICKET", "The data connection did not present a valid, unused ticket."},
    {kUnknownField, "UNKNOWN_FIELD", "The error stack knows the fields name, message, description and code."},
    {kBadDomainToken, "BAD_DOMAIN_TOKEN", "The domain request does not start with the agreed token."},
    {kBadDomain, "BAD_DOMAIN", "A domain is named by mission, spacecraft, instrument and event."},
    {kNoDomain, "NO_DOMAIN", "Select a domain (command 3) before selecting a stream."},
    {kStreamNotFound, "STREAM_NOT_FOUND", "No stream of this name exists under the data root."},
    {kPathRefused, "PATH_REFUSED", "The path leads out of the data root."},
    {kNotPacketStream, "NOT_A_PACKET_STREAM", "The named entry is not a stream of CCSDS packets."},
    {kNoStream, "NO_STREAM", "Select a stream before asking for events or positions."},
    {kBadTimeRange, "BAD_TIME_RANGE", "A time range needs two finite UR8 times."},
    {kEndOfData, "END_OF_DATA", "The stream has no further event."},
    {kNoCurrentEvent, "NO_CURRENT_EVENT", "Find an event (command 5) before asking for its items."},
    {kBadPosition, "BAD_POSITION", "A position is a finite UR8 time."},
    {kUnknownItem, "UNKNOWN_ITEM", "The events of this server carry no item of that name."},
    {kWrongItemType, "WRONG_ITEM_TYPE", "The item is delivered as another type than the one asked for."},
    {kCatalogueNotFound, "CATALOGUE_NOT_FOUND", "No catalogue directory of this name exists."},
    {kTooManyConnections, "TOO_MANY_CONNECTIONS",
     "The server holds as many connections as it serves at once (--max-connections); try again later."},
};

std::string text_of(const unsigned char *payload, std::size_t length)
{
    return std::string(reinterpret_cast<const char *>(payload), length);
}

// Printable form of client text for messages: bounded, control bytes as '?'.
std::string shown(const std::string &text)
{
    std::string out = text.substr(0, 200);
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return text.size() > 200 ? out + "..." : out;
}

std::string ur8_text(double ur8)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9f", ur8);
    return buf;
}

void append_be32(std::vector<unsigned char> *body, std::uint32_t v)
{
    unsigned char raw[4];
    tm_wire::put_be32(raw, v);
    body->insert(body->end(), raw, raw + 4);
}

void append_be_double(std::vector<unsigned char> *body, double v)
{
    unsigned char raw[8];
    tm_wire::put_be_double(raw, v);
    body->insert(body->end(), raw, raw + 8);
}

Reply ok(std::vector<unsigned char> body = {})
{
    Reply r;
    r.body = std::move(body);
    return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// Streams and items

// A stream refers to the shared packet files and holds only its position:
// runs of consecutive packets of its files, in stream order, or, when the
// files' packets interleave too finely for runs, the order of its events.
struct Session::Stream {
    struct Event {
        const PacketFile *file;
        const std::string *name;  // the file relative to the data root
        std::size_t packet;
        double ur8;
    };
    struct Source {
        std::shared_ptr<const PacketFile> file;
        std::string name;
    };
    struct Run {
        std::uint32_t source;
        std::uint32_t first, end;  // packets [first, end) of the source
    };
    std::string label;  // for messages: the path, list or range
    std::vector<Source> sources;
    std::vector<Run> runs;
    std::vector<std::size_t> run_starts;  // stream index of each run's first event
    // When not empty, event i is packet order[i].second of sources[order[i].first].
    std::vector<std::pair<std::uint32_t, std::uint32_t>> order;
    std::size_t total = 0;
    std::size_t next = 0;         // index of the event the next find returns
    std::ptrdiff_t current = -1;  // index of the current event, -1 for none
    double position = 0.0;

    std::uint32_t add_source(std::shared_ptr<const PacketFile> file, std::string name)
    {
        sources.push_back(Source{std::move(file), std::move(name)});
        return static_cast<std::uint32_t>(sources.size() - 1);
    }
    void add_run(std::uint32_t source, std::size_t first, std::size_t end)
    {
        run_starts.push_back(total);
        total += end - first;
        runs.push_back(Run{source, static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(end)});
    }
    std::size_t size() const { return order.empty() ? total : order.size(); }
    Event at(std::size_t i) const
    {
        std::size_t source, packet;
        if (!order.empty()) {
            source = order[i].first;
            packet = order[i].second;
        } else {
            const std::size_t run =
                static_cast<std::size_t>(std::upper_bound(run_starts.begin(), run_starts.end(), i) -
                                         run_starts.begin()) -
                1;
            source = runs[run].source;
            packet = runs[run].first + (i - run_starts[run]);
        }
        const Source &s = sources[source];
        return Event{s.file.get(), &s.name, packet, s.file->packet(packet).ur8};
    }
    void rewind()
    {
        next = 0;
        current = -1;
        position = size() == 0 ? 0.0 : at(0).ur8;
    }
};

namespace {

enum class ItemType { kI4, kR4, kR8, kChar };

struct ItemDef {
    const char *name;
    ItemType type;
    void (*fill)(const Session::Stream::Event &, std::vector<unsigned char> *);
};

PacketView view_of(const Session::Stream::Event &e)
{
    return e.file->view(e.packet);
}

const ItemDef kItems[] = {
    {"CCSDS_SCET_UR8", ItemType::kR8,
     [](const Session::Stream::Event &e, std::vector<unsigned char> *b) { append_be_double(b, e.ur8); }},
    {"CCSDS_APID", ItemType::kI4,
     [](const Session::Stream::Event &e, std::vector<unsigned char> *b) {
         append_be32(b, view_of(e).apid());
     }},
    {"CCSDS_SEQUENCE_COUNT", ItemType::kI4,
     [](const Session::Stream::Event &e, std::vector<unsigned char> *b) {
         append_be32(b, view_of(e).sequence_count());
     }},
    {"CCSDS_SEQUENCE_FLAGS", ItemType::kI4,
     [](const Session::Stream::Event &e, std::vector<unsigned char> *b) {
         append_be32(b, view_of(e).sequence_flags());
     }},
    // The primary header's packet data length field: octets after the
    // primary header, minus one.
    {"CCSDS_PACKET_LENGTH", ItemType::kI4,
     [](const Session::Stream::Event &e, std::vector<unsigned char> *b) {
         append_be32(b, view_of(e).data_length_field());
     }},
    // The bytes after the time code, unchanged.
    {"CCSDS_USER_DATA", ItemType::kChar,
     [](const Session::Stream::Event &e, std::vector<unsigned char> *b) {
         const PacketView v = view_of(e);
         b->assign(v.user_data(), v.user_data() + v.user_data_size());
     }},
    // The bytes after the time code as a series of big-endian 32-bit reals;
    // a remainder of fewer than 4 bytes is left out.
    {"CCSDS_USER_DATA_R4", ItemType::kR4,
     [](const Session::Stream::Event &e, std::vector<unsigned char> *b) {
         const PacketView v = view_of(e);
         b->assign(v.user_data(), v.user_data() + v.user_data_size() / 4 * 4);
     }},
    // The file the event comes from, relative to the data root.
    {"EVENT_SOURCE", ItemType::kChar,
     [](const Session::Stream::Event &e, std::vector<unsigned char> *b) {
         b->assign(e.name->begin(), e.name->end());
     }},
};

const char *type_name(ItemType t)
{
    switch (t) {
        case ItemType::kI4:
            return "I4 (32-bit integers, command 6)";
        case ItemType::kR4:
            return "R4 (32-bit reals, command 12)";
        case ItemType::kR8:
            return "R8 (64-bit reals, command 8)";
        case ItemType::kChar:
            return "text (command 9)";
    }
    return "";
}

ItemType type_of_command(std::uint8_t command)
{
    switch (command) {
        case tm_wire::kGetItemI4:
            return ItemType::kI4;
        case tm_wire::kGetItemR4:
            return ItemType::kR4;
        case tm_wire::kGetItemR8:
            return ItemType::kR8;
        default:
            return ItemType::kChar;
    }
}

// Reads a small text file (a data-acquisition list).
bool read_small_file(const std::string &path, std::size_t limit, std::string *out)
{
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file.valid()) return false;
    const int fd = file.get();
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= limit;
    if (ok) {
        out->resize(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        while (ok && done < out->size()) {
            const ssize_t got = ::read(fd, &(*out)[done], out->size() - done);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0)
                ok = false;
            else
                done += static_cast<std::size_t>(got);
        }
    }
    return ok;
}

}  // namespace

std::string help_text()
{
    std::string text =
        "tmsim, the telemetry server simulator.\n"
        "Help requests: \"pelgo://chooser/PATH\" answers the catalogue of directory PATH as XML;\n"
        "anything else answers this text.\n"
        "Streams: a path under the data root (\"+\" first marks the archive root), a chooser URL,\n"
        "a *.daq list of packet files, or a time range over the domain's files.\n"
        "Items:\n";
    for (const ItemDef &item : kItems)
        text += std::string("  ") + item.name + "  " + type_name(item.type) + "\n";
    return text;
}

// ---------------------------------------------------------------------------
// Tickets

constexpr std::chrono::seconds TicketOffice::kTicketLifetime;

TicketOffice::TicketOffice() = default;

void TicketOffice::drop_expired(std::chrono::steady_clock::time_point now)
{
    for (auto it = outstanding_.begin(); it != outstanding_.end();)
        it = now - it->second > kTicketLifetime ? outstanding_.erase(it) : std::next(it);
}

std::uint32_t TicketOffice::issue()
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    drop_expired(now);
    std::uint32_t ticket;
    do {
        ticket = static_cast<std::uint32_t>(random_());
    } while (outstanding_.count(ticket) != 0);
    outstanding_[ticket] = now;
    return ticket;
}

bool TicketOffice::redeem(std::uint32_t ticket)
{
    std::lock_guard<std::mutex> lock(mutex_);
    drop_expired(std::chrono::steady_clock::now());
    return outstanding_.erase(ticket) == 1;
}

// ---------------------------------------------------------------------------
// Session

Session::Session(const Settings &settings, TicketOffice &tickets, std::uint16_t data_port, Origin origin)
    : settings_(settings), tickets_(tickets), data_port_(data_port), origin_(origin)
{
}

Session::~Session() = default;

Reply Session::fail(Status status, const std::string &message)
{
    last_.code = status;
    last_.message = message;
    last_.name = "UNKNOWN";
    last_.description = "";
    for (const StatusText &t : kStatusTexts) {
        if (t.code == status) {
            last_.name = t.name;
            last_.description = t.description;
        }
    }
    Reply r;
    r.status = status;
    return r;
}

Reply Session::bad_frame(std::uint32_t length)
{
    Reply r = fail(kBadFrame, "Request frame length " + std::to_string(length) +
                                  " is outside 1 to 257; the connection is closed.");
    r.close_after = true;
    return r;
}

Reply Session::handle(std::uint8_t command, const unsigned char *payload, std::size_t length)
{
    if (origin_ == Origin::kData && !set_up_) return set_up_connection(command, payload, length);
    if (command == tm_wire::kErrorStack) return error_stack(text_of(payload, length));
    if (command == tm_wire::kAnnounceThreaded || command == tm_wire::kTicket || !set_up_)
        return set_up_connection(command, payload, length);

    switch (command) {
        case tm_wire::kHelp:
            return help(text_of(payload, length));
        case tm_wire::kSelectDomain:
            return select_domain(text_of(payload, length));
        case tm_wire::kSelectStream:
            return select_stream(text_of(payload, length));
        case tm_wire::kSelectTimeRange:
            return select_time_range(payload, length);
        case tm_wire::kFindEvent:
            return find_event();
        case tm_wire::kGetItemI4:
        case tm_wire::kGetItemR4:
        case tm_wire::kGetItemR8:
        case tm_wire::kGetItemChar:
            return get_item(command, text_of(payload, length));
        case tm_wire::kGetPosition:
            return get_position();
        case tm_wire::kSetPosition:
            return set_position(payload, length);
        case tm_wire::kNoop:
            return ok();
        case tm_wire::kClose: {
            Reply r = ok();
            r.close_after = true;
            return r;
        }
        default:
            return fail(kUnknownCommand, "Unknown command code " + std::to_string(command) + ".");
    }
}

Reply Session::set_up_connection(std::uint8_t command, const unsigned char *payload, std::size_t length)
{
    if (origin_ == Origin::kData && !set_up_) {
        // The first request on the data port must present a ticket; anything
        // else ends the connection.
        Reply r;
        if (command != tm_wire::kTicket || length != 4)
            r = fail(kBadTicket, "The data connection must first present its ticket (command 22, 4 bytes).");
        else if (!tickets_.redeem(tm_wire::get_be32(payload)))
            r = fail(kBadTicket, "Ticket not issued, already used or expired.");
        else {
            set_up_ = true;
            return ok();
        }
        r.close_after = true;
        return r;
    }
    if (set_up_) {
        if (command == tm_wire::kAnnounceThreaded && length == 0) return ok();
        return fail(kBadRequest, "The connection is already set up.");
    }
    if (command == tm_wire::kAnnounceThreaded && length == 0) {
        set_up_ = true;
        return ok();
    }
    if (command == tm_wire::kTicket && length == 0) {
        std::vector<unsigned char> body;
        append_be32(&body, data_port_);
        append_be32(&body, tickets_.issue());
        Reply r = ok(std::move(body));
        r.close_after = true;  // the set-up connection's work is done
        return r;
    }
    if (command == tm_wire::kAnnounceThreaded || command == tm_wire::kTicket)
        return fail(kBadRequest, "Connection set-up requests carry no payload on this port.");
    return fail(kNotSetUp,
                "Set the connection up first: command 21, or command 22 for a data port and ticket.");
}

Reply Session::error_stack(const std::string &field) const
{
    std::string text;
    if (field == "name")
        text = last_.name;
    else if (field == "message")
        text = last_.message;
    else if (field == "description")
        text = last_.description;
    else if (field == "code")
        text = std::to_string(last_.code);
    else {
        // Answered without touching the record, so that it stays readable.
        Reply r;
        r.status = kUnknownField;
        return r;
    }
    return ok(std::vector<unsigned char>(text.begin(), text.end()));
}

Reply Session::help(const std::string &request)
{
    const std::size_t prefix = std::strlen(tm_wire::kChooserPrefix);
    std::string text;
    if (request.compare(0, prefix, tm_wire::kChooserPrefix) == 0) {
        std::string real, relative;
        const std::string path = request.substr(prefix);
        switch (settings_.root.resolve(path, &real, &relative)) {
            case PathError::kRefused:
                return fail(kPathRefused, "Catalogue path leaves the data root: " + shown(path));
            case PathError::kNotFound:
                return fail(kCatalogueNotFound, "No catalogue directory " + shown(path));
            case PathError::kNone:
                break;
        }
        struct stat st;
        if (::stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return fail(kCatalogueNotFound, "Not a catalogue directory: " + shown(path));
        text = settings_.root.catalogue_xml(real, relative, settings_.epoch_days);
    } else {
        text = help_text();
    }
    return ok(std::vector<unsigned char>(text.begin(), text.end()));
}

Reply Session::select_domain(const std::string &text)
{
    std::vector<std::string> words;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(' ', start);
        words.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (words[0] != tm_wire::kDomainToken)
        return fail(kBadDomainToken, "Domain request without the agreed token: " + shown(words[0]));
    if (words.size() != 5 ||
        std::any_of(words.begin() + 1, words.end(), [](const std::string &w) { return w.empty(); }))
        return fail(kBadDomain,
                    "A domain is four words after the token: mission spacecraft instrument event; got " +
                        shown(text));
    have_domain_ = true;
    mission_ = words[1];
    spacecraft_ = words[2];
    instrument_ = words[3];
    event_ = words[4];
    stream_.reset();
    return ok();
}

Reply Session::select_stream(const std::string &name)
{
    if (!have_domain_) return fail(kNoDomain, "No domain selected.");
    stream_.reset();
    std::string real, relative;
    switch (settings_.root.resolve_stream_name(name, &real, &relative)) {
        case PathError::kRefused:
            return fail(kPathRefused, "Stream path leaves the data root: " + shown(name));
        case PathError::kNotFound:
            return fail(kStreamNotFound, "No stream " + shown(name));
        case PathError::kNone:
            break;
    }
    struct stat st;
    if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(kNotPacketStream, "Not a packet file: " + shown(name));
    if (is_daq_name(relative)) return select_daq_list(real, relative);

    std::string why;
    auto file = settings_.root.cache().packet_file(real, settings_.epoch_days, &why);
    if (!file) return fail(kNotPacketStream, relative + ": " + why);
    auto stream = std::make_unique<Stream>();
    stream->label = relative;
    const std::size_t count = file->packet_count();
    stream->add_run(stream->add_source(std::move(file), relative), 0, count);
    stream->rewind();
    stream_ = std::move(stream);
    return ok();
}

// A data-acquisition list: one packet file per line (as a stream name),
// blank lines and lines starting with '#' skipped; its stream is the events
// of the listed files in the order listed.
Reply Session::select_daq_list(const std::string &real, const std::string &relative)
{
    std::string text;
    if (!read_small_file(real, 64 * 1024, &text))
        return fail(kNotPacketStream, relative + ": unreadable data-acquisition list");
    auto stream = std::make_unique<Stream>();
    stream->label = relative;
    std::size_t start = 0;
    for (int line_number = 1; start < text.size(); ++line_number) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const std::string where = relative + " line " + std::to_string(line_number) + ": ";
        std::string file_real, file_relative;
        switch (settings_.root.resolve_stream_name(line, &file_real, &file_relative)) {
            case PathError::kRefused:
                return fail(kPathRefused, where + "path leaves the data root");
            case PathError::kNotFound:
                return fail(kStreamNotFound, where + "no stream " + shown(line));
            case PathError::kNone:
                break;
        }
        if (is_daq_name(file_relative)) return fail(kNotPacketStream, where + "lists another list");
        std::string why;
        auto file = settings_.root.cache().packet_file(file_real, settings_.epoch_days, &why);
        if (!file) return fail(kNotPacketStream, where + why);
        const std::size_t count = file->packet_count();
        stream->add_run(stream->add_source(std::move(file), file_relative), 0, count);
    }
    if (stream->runs.empty()) return fail(kNotPacketStream, relative + ": lists no packet file");
    stream->rewind();
    stream_ = std::move(stream);
    return ok();
}

Reply Session::select_time_range(const unsigned char *payload, std::size_t length)
{
    if (!have_domain_) return fail(kNoDomain, "No domain selected.");
    if (length != 16) return fail(kBadRequest, "A time range is two 8-byte UR8 times.");
    stream_.reset();
    double first = tm_wire::get_be_double(payload);
    double second = tm_wire::get_be_double(payload + 8);
    if (!std::isfinite(first) || !std::isfinite(second))
        return fail(kBadTimeRange, "Time range bounds must be finite.");
    if (first > second) std::swap(first, second);

    auto stream = std::make_unique<Stream>();
    stream->label = "the time range " + ur8_text(first) + " to " + ur8_text(second) + " of " + mission_ +
                    "/" + instrument_;
    // Each file contributes the packets inside the range: for a file in
    // time order, one stretch found by binary search.  The stream is these
    // stretches merged by time (ties: files in name order) into runs of
    // consecutive packets; when files interleave so finely that the runs
    // would take more room than a list of events, or a file is out of time
    // order, it is the list of events, sorted stably by time.
    struct Part {
        std::uint32_t source;
        std::size_t first, end;
    };
    std::vector<Part> parts;
    bool all_in_order = true;
    for (const std::string &relative : settings_.root.domain_files(mission_, instrument_)) {
        std::string why;
        auto file = settings_.root.cache().packet_file(settings_.root.path() + "/" + relative,
                                                       settings_.epoch_days, &why);
        if (!file) continue;  // other files beside the packet files
        const PacketFile &f = *file;
        const auto bound = [&f](auto before) {
            std::size_t a = 0, b = f.packet_count();
            while (a < b) {
                const std::size_t mid = a + (b - a) / 2;
                if (before(f.packet(mid).ur8))
                    a = mid + 1;
                else
                    b = mid;
            }
            return a;
        };
        std::size_t lo = 0, hi = f.packet_count();
        if (f.in_time_order()) {
            lo = bound([&](double t) { return t < first; });
            hi = bound([&](double t) { return t <= second; });
            if (lo == hi) continue;
        } else {
            all_in_order = false;
        }
        parts.push_back(Part{stream->add_source(std::move(file), relative), lo, hi});
    }

    const auto time_of = [&](std::uint32_t source, std::size_t packet) {
        return stream->sources[source].file->packet(packet).ur8;
    };
    bool use_runs = all_in_order;
    if (use_runs) {
        // Merge: the part whose next packet comes first (by time, then by
        // file order) extends its run as far as it stays ahead of the others.
        std::vector<std::size_t> at(parts.size());
        for (std::size_t k = 0; k < parts.size(); ++k) at[k] = parts[k].first;
        const std::size_t runs_worth_it = [&] {
            std::size_t events = 0;
            for (const Part &p : parts) events += p.end - p.first;
            return events * sizeof(std::pair<std::uint32_t, std::uint32_t>) /
                   (sizeof(Stream::Run) + sizeof(std::size_t));
        }();
        for (;;) {
            std::size_t best = parts.size(), rival = parts.size();
            for (std::size_t k = 0; k < parts.size(); ++k) {
                if (at[k] == parts[k].end) continue;
                const double t = time_of(parts[k].source, at[k]);
                if (best == parts.size() || t < time_of(parts[best].source, at[best])) {
                    rival = best;
                    best = k;
                } else if (rival == parts.size() || t < time_of(parts[rival].source, at[rival])) {
                    rival = k;
                }
            }
            if (best == parts.size()) break;
            const Part &p = parts[best];
            std::size_t end = p.end;
            if (rival != parts.size()) {
                // Packets of `best` that still come before the rival's next
                // one; on equal times the part of the earlier file goes first.
                const double limit = time_of(parts[rival].source, at[rival]);
                const bool ties_first = best < rival;
                std::size_t a = at[best] + 1, b = p.end;
                while (a < b) {
                    const std::size_t mid = a + (b - a) / 2;
                    const double t = time_of(p.source, mid);
                    if (t < limit || (ties_first && t == limit))
                        a = mid + 1;
                    else
                        b = mid;
                }
                end = a;
            }
            stream->add_run(p.source, at[best], end);
            at[best] = end;
            if (stream->runs.size() > runs_worth_it) {
                use_runs = false;
                break;
            }
        }
    }
    if (!use_runs) {
        stream->runs.clear();
        stream->run_starts.clear();
        stream->total = 0;
        for (const Part &p : parts)
            for (std::size_t i = p.first; i < p.end; ++i) {
                const double t = time_of(p.source, i);
                if (t >= first && t <= second)
                    stream->order.emplace_back(p.source, static_cast<std::uint32_t>(i));
            }
        std::stable_sort(stream->order.begin(), stream->order.end(), [&](const auto &a, const auto &b) {
            return time_of(a.first, a.second) < time_of(b.first, b.second);
        });
    }
    stream->rewind();
    if (stream->size() == 0) stream->position = first;
    stream_ = std::move(stream);
    return ok();
}

Reply Session::find_event()
{
    if (!stream_) return fail(kNoStream, "No stream selected.");
    Stream &s = *stream_;
    if (s.next >= s.size()) {
        s.current = -1;
        return fail(kEndOfData, "End of data: no event after position " + ur8_text(s.position) + " in " +
                                    s.label + " (" + std::to_string(s.size()) + " events).");
    }
    s.current = static_cast<std::ptrdiff_t>(s.next++);
    s.position = s.at(static_cast<std::size_t>(s.current)).ur8;
    return ok();
}

Reply Session::get_item(std::uint8_t command, const std::string &name)
{
    if (!stream_) return fail(kNoStream, "No stream selected.");
    const ItemDef *item = nullptr;
    for (const ItemDef &d : kItems)
        if (name == d.name) item = &d;
    if (!item)
        return fail(kUnknownItem, "Unknown item \"" + shown(name) + "\"; a help request lists the items.");
    if (item->type != type_of_command(command))
        return fail(kWrongItemType,
                    std::string("Item ") + item->name + " is delivered as " + type_name(item->type) + ".");
    if (stream_->current < 0) return fail(kNoCurrentEvent, "No current event.");
    Reply r;
    item->fill(stream_->at(static_cast<std::size_t>(stream_->current)), &r.body);
    return r;
}

Reply Session::get_position()
{
    if (!stream_) return fail(kNoStream, "No stream selected.");
    std::vector<unsigned char> body;
    append_be_double(&body, stream_->position);
    return ok(std::move(body));
}

// The next event found is the first, in stream order, at or after the new
// position; until then there is no current event.
Reply Session::set_position(const unsigned char *payload, std::size_t length)
{
    if (!stream_) return fail(kNoStream, "No stream selected.");
    if (length != 8) return fail(kBadRequest, "A position is one 8-byte UR8 time.");
    const double position = tm_wire::get_be_double(payload);
    if (!std::isfinite(position)) return fail(kBadPosition, "Position is not a finite UR8 time.");
    Stream &s = *stream_;
    s.next = s.size();
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s.at(i).ur8 >= position) {
            s.next = i;
            break;
        }
    }
    s.current = -1;
    s.position = position;
    return ok();
}

}  // namespace tmsim
