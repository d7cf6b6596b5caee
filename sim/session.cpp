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
#include "items.h"

namespace tmsim {

namespace {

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

Reply ok(std::vector<unsigned char> body = {})
{
    Reply r;
    r.body = std::move(body);
    return r;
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

Session::Session(const Settings &settings, TicketOffice &tickets, std::uint16_t data_port, Origin origin)
    : settings_(settings), tickets_(tickets), data_port_(data_port), origin_(origin)
{
}

Session::~Session() = default;

std::int32_t Session::failed(Status status, const std::string &message)
{
    last_.code = status;
    last_.message = message;
    last_.name = status_name(status);
    last_.description = status_description(status);
    return status;
}

Reply Session::fail(Status status, const std::string &message)
{
    Reply r;
    r.status = failed(status, message);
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
        case tm_wire::kFindEvent: {
            Reply r;
            r.status = find_event();
            return r;
        }
        case tm_wire::kGetItemI4:
        case tm_wire::kGetItemR4:
        case tm_wire::kGetItemR8:
        case tm_wire::kGetItemChar: {
            Reply r;
            r.status = get_item(command, payload, length, &r.body);
            if (r.status != kOk) r.body.clear();
            return r;
        }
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

bool Session::answer(std::uint8_t command, const unsigned char *payload, std::size_t length,
                     std::vector<unsigned char> *out)
{
    const std::size_t at = out->size();
    // The header's place, filled in below (inserted: a resize would zero it
    // out of line, which costs more than the rest of a find).
    const unsigned char header[tm_wire::kReplyHeader] = {};
    out->insert(out->end(), header, header + tm_wire::kReplyHeader);
    std::int32_t status;
    bool close_after = false;
    // Once set up, these go straight to their work (as in handle), writing
    // their bodies in place.
    if (set_up_ && command == tm_wire::kFindEvent) {
        status = find_event();
    } else if (set_up_ && (command == tm_wire::kGetItemI4 || command == tm_wire::kGetItemR4 ||
                           command == tm_wire::kGetItemR8 || command == tm_wire::kGetItemChar)) {
        status = get_item(command, payload, length, out);
    } else {
        const Reply r = handle(command, payload, length);
        status = r.status;
        close_after = r.close_after;
        if (status == kOk) out->insert(out->end(), r.body.begin(), r.body.end());
    }
    if (status != kOk) out->resize(at + tm_wire::kReplyHeader);  // a failure has no body
    tm_wire::encode_reply_header(out->data() + at, status,
                                 static_cast<std::uint32_t>(out->size() - at - tm_wire::kReplyHeader));
    return close_after;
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
    } else if (request == "items") {
        if (!stream_) return fail(kNoStream, "No stream selected: the item listing is that of a stream.");
        text = item_listing(stream_->apids());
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
    auto stream = std::make_unique<FileSequence>(relative);
    stream->add(std::move(file), relative);
    select(std::move(stream), 0.0);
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
    auto stream = std::make_unique<FileSequence>(relative);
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
        stream->add(std::move(file), file_relative);
    }
    if (stream->empty()) return fail(kNotPacketStream, relative + ": lists no packet file");
    select(std::move(stream), 0.0);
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

    // Every packet file of the domain takes part, merged by time (ties:
    // files in name order) as the client reads on.
    std::vector<Source> sources;
    for (const std::string &relative : settings_.root.domain_files(mission_, instrument_)) {
        std::string why;
        auto file = settings_.root.cache().packet_file(settings_.root.path() + "/" + relative,
                                                       settings_.epoch_days, &why);
        if (file) sources.push_back(Source{std::move(file), relative});  // other files lie beside them
    }
    select(std::make_unique<TimeRange>("the time range " + ur8_text(first) + " to " + ur8_text(second) + " of " +
                                           mission_ + "/" + instrument_,
                                       std::move(sources), first, second),
           first);
    return ok();
}

void Session::select(std::unique_ptr<Stream> stream, double if_empty)
{
    if (!stream->first_time(&position_)) position_ = if_empty;
    current_.reset();
    stream_ = std::move(stream);
}

std::int32_t Session::find_event()
{
    if (!stream_) return failed(kNoStream, "No stream selected.");
    Event event;
    if (!stream_->next(&event)) {
        current_.reset();
        return failed(kEndOfData, "End of data: no event after position " + ur8_text(position_) + " in " +
                                      stream_->label() + " (" + std::to_string(stream_->size()) + " events).");
    }
    current_ = event;
    position_ = event.ur8;
    return kOk;
}

std::int32_t Session::get_item(std::uint8_t command, const unsigned char *name, std::size_t length,
                               std::vector<unsigned char> *body)
{
    if (!stream_) return failed(kNoStream, "No stream selected.");
    const ItemDef *item = find_item(reinterpret_cast<const char *>(name), length);
    std::string why;  // items of the packet definitions
    const std::int32_t defined = item ? kUnknownItem
                                      : get_defined_item(command, reinterpret_cast<const char *>(name),
                                                         length, current_ ? &*current_ : nullptr, body, &why);
    if (defined == kOk) return kOk;
    if (!why.empty()) return failed(static_cast<Status>(defined), why);
    if (!item)
        return failed(kUnknownItem,
                      "Unknown item \"" + shown(text_of(name, length)) + "\"; a help request lists the items.");
    if (item->type != type_of_command(command))
        return failed(kWrongItemType,
                      std::string("Item ") + item->name + " is delivered as " + type_name(item->type) + ".");
    if (!current_) return failed(kNoCurrentEvent, "No current event.");
    item->fill(*current_, body);
    return kOk;
}

Reply Session::get_position()
{
    if (!stream_) return fail(kNoStream, "No stream selected.");
    std::vector<unsigned char> body;
    append_be_double(&body, position_);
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
    stream_->seek(position);
    current_.reset();
    position_ = position;
    return ok();
}

}  // namespace tmsim
