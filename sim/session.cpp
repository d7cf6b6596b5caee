/*
 * Answers the requests of one client connection and keeps its state: set-up, domain, stream,
 * position, current event and last failure. Raw bytes enter through feed, which cuts them into
 * frames; answer reserves a reply header, dispatch picks the handler from a table by command code,
 * and the handler appends its body straight to the output buffer. A connection must be set up
 * first, by announcement or by ticket; a stream then needs a domain, and finding events or reading
 * items needs a stream. Selecting a stream discards the previous one, and finding an event moves
 * the position and supplies the event that item requests read.
 */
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

// The length alone decides where the text ends, so zero bytes inside a payload are kept and no
// terminator is expected.
std::string text_of(const unsigned char *payload, std::size_t length)
{
    return std::string(reinterpret_cast<const char *>(payload), length);
}

// Printable form of client text for messages: bounded, control bytes as '?'.
std::string shown(const std::string &text)
{
    // At most 200 bytes of the text are kept, and three dots mark a cut: 250 bytes come out as 203
    // characters, exactly 200 come out unmarked.
    std::string out = text.substr(0, 200);
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return text.size() > 200 ? out + "..." : out;
}

std::string ur8_text(double ur8)
{
    // A client may set any finite position, and a value such as 1e300 prints far more digits than
    // fit. snprintf then cuts the text at 63 characters and still terminates it.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9f", ur8);
    return buf;
}

// Appends behind what is there: the body handed to handlers is the output buffer itself, already
// holding this reply's header and perhaps earlier replies.
void append_text(std::vector<unsigned char> *body, const std::string &text)
{
    body->insert(body->end(), text.begin(), text.end());
}

// Reads a small text file (a data-acquisition list).
bool read_small_file(const std::string &path, std::size_t limit, std::string *out)
{
    // Without O_NONBLOCK, opening a FIFO that has no writer would block the calling thread. The
    // type is checked only afterwards, on the open descriptor, so the check and the reads concern
    // the same file.
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file.valid()) return false;
    const int fd = file.get();
    struct stat st;
    // A file of exactly the limit is accepted. An empty file succeeds with empty text, since the
    // read loop then has nothing to do.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= limit;
    if (ok) {
        out->resize(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        while (ok && done < out->size()) {
            // A read may return fewer bytes than asked, so the loop continues from done. An end of
            // file before the size seen by fstat counts as failure, and out may then hold partial
            // data; bytes added after fstat are not read.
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

// Records the failure for a later error-stack request and hands the status back, so that a handler
// can end with "return failed(...)". A request that succeeds does not clear the record, so it
// describes the latest recorded failure, not necessarily the latest request.
std::int32_t Session::failed(Status status, const std::string &message)
{
    last_.code = status;
    last_.message = message;
    last_.name = status_name(status);
    last_.description = status_description(status);
    return status;
}

// A wrong length leaves no way to tell where the next frame starts, so the connection cannot go
// on. No command has been decoded at this point, hence a reply built apart from dispatch, though
// still recorded as a failure.
Reply Session::bad_frame(std::uint32_t length)
{
    Reply r;
    r.status = failed(kBadFrame, "Request frame length " + std::to_string(length) +
                                     " is outside 1 to 257; the connection is closed.");
    r.close_after = true;
    return r;
}

// Answers the complete frames in the buffer, in order, and reports the bytes consumed. An
// unfinished frame at the end is not counted in used, so the caller must present those bytes again
// together with what follows.
Session::Fed Session::feed(const unsigned char *bytes, std::size_t size, std::vector<unsigned char> *out,
                           std::size_t room)
{
    Fed fed;
    const std::size_t start = out->size();
    // The bound is tested before each request, not within one, so the output can pass room by part
    // of a reply. With room 100 and replies of 60 bytes, the second still starts at 60 and the
    // loop stops at 120. Even with room 0 one request is answered.
    while (out->size() - start <= room) {
        const tm_wire::RequestHeader h = tm_wire::decode_request_header(bytes + fed.used, size - fed.used);
        if (h.kind == tm_wire::RequestHeader::kIncomplete) break;
        fed.answered = true;
        if (h.kind == tm_wire::RequestHeader::kBadLength) {
            const Reply r = bad_frame(h.length);
            const std::size_t at = out->size();
            out->resize(at + tm_wire::kReplyHeader);
            // The reply to a bad length is a bare header with body length 0. The bad frame is not
            // added to used.
            tm_wire::encode_reply_header(out->data() + at, r.status, 0);
            fed.close = true;
            break;
        }
        fed.used += h.frame_size;
        // Frames that follow a closing request in the same buffer stay unanswered.
        if (answer(h.command, h.payload, h.payload_size, out)) {
            fed.close = true;
            break;
        }
    }
    return fed;
}

bool Session::answer(std::uint8_t command, const unsigned char *payload, std::size_t length,
                     std::vector<unsigned char> *out)
{
    // An offset, not a pointer: the handler appends to the same vector, which may reallocate and
    // leave a pointer into it dangling.
    const std::size_t at = out->size();
    // The header's place, filled in below (inserted: a resize would zero it
    // out of line, which costs more than the rest of a find).
    const unsigned char header[tm_wire::kReplyHeader] = {};
    out->insert(out->end(), header, header + tm_wire::kReplyHeader);
    bool close_after = false;
    const std::int32_t status = dispatch(Request{command, payload, length, out, &close_after});
    // Cuts back to just behind this reply's header, dropping whatever the handler had appended
    // before it failed; earlier replies in the buffer lie before that offset and survive.
    if (status != kOk) out->resize(at + tm_wire::kReplyHeader);  // a failure has no body
    tm_wire::encode_reply_header(out->data() + at, status,
                                 static_cast<std::uint32_t>(out->size() - at - tm_wire::kReplyHeader));
    return close_after;
}

// Answers a single request without a frame around it, by running the same path as feed into a
// private buffer and splitting the result into status and body.
Reply Session::handle(std::uint8_t command, const unsigned char *payload, std::size_t length)
{
    std::vector<unsigned char> framed;
    Reply r;
    r.close_after = answer(command, payload, length, &framed);
    const tm_wire::ReplyHeader h = tm_wire::decode_reply_header(framed.data());
    r.status = h.status;
    r.body.assign(framed.begin() + tm_wire::kReplyHeader, framed.end());
    return r;
}

// Every command's handler, by command code: one table, looked up once per
// request.  A command not listed is unknown.
const Session::Route *Session::routes()
{
    // Built on the first call and only read afterwards; C++ makes the initialisation of a local
    // static safe when several threads arrive at once. The 256 entries cover every value of the
    // one-byte command, so the lookup needs no range check. The flag in each entry tells whether
    // the command may run before set-up.
    static const struct Table {
        Route at[256] = {};
        Table()
        {
            at[tm_wire::kAnnounceThreaded] = {&Session::set_up_connection, true};
            at[tm_wire::kTicket] = {&Session::set_up_connection, true};
            at[tm_wire::kErrorStack] = {&Session::error_stack, true};
            at[tm_wire::kHelp] = {&Session::help, false};
            at[tm_wire::kSelectDomain] = {&Session::select_domain, false};
            at[tm_wire::kSelectStream] = {&Session::select_stream, false};
            at[tm_wire::kSelectTimeRange] = {&Session::select_time_range, false};
            at[tm_wire::kFindEvent] = {&Session::find_event, false};
            at[tm_wire::kGetItemI4] = {&Session::get_item, false};
            at[tm_wire::kGetItemR4] = {&Session::get_item, false};
            at[tm_wire::kGetItemR8] = {&Session::get_item, false};
            at[tm_wire::kGetItemChar] = {&Session::get_item, false};
            at[tm_wire::kGetPosition] = {&Session::get_position, false};
            at[tm_wire::kSetPosition] = {&Session::set_position, false};
            at[tm_wire::kNoop] = {&Session::noop, false};
            at[tm_wire::kClose] = {&Session::close, false};
        }
    } table;
    return table.at;
}

std::int32_t Session::dispatch(const Request &q)
{
    // The data port's first request must be its ticket, whatever it is.
    if (origin_ == Origin::kData && !set_up_) return set_up_connection(q);
    const Route &route = routes()[q.command];
    // Entries not filled in have a false flag and a null handler, so before set-up an unknown code
    // is answered as "not set up". Only afterwards does it reach the unknown-command test, which
    // must come before the call through the pointer.
    if (!set_up_ && !route.before_set_up) return set_up_connection(q);
    if (!route.handler)
        return failed(kUnknownCommand, "Unknown command code " + std::to_string(q.command) + ".");
    return (this->*route.handler)(q);
}

std::int32_t Session::noop(const Request &)
{
    return kOk;
}

// The OK reply is still written; the flag only tells the caller to end the connection after it.
std::int32_t Session::close(const Request &q)
{
    *q.close_after = true;
    return kOk;
}

// Handles the announcement and the ticket, and also serves as the refusal for other commands that
// arrive too early. What it does depends on the port the connection came in on and on whether
// set-up is complete.
std::int32_t Session::set_up_connection(const Request &q)
{
    const std::uint8_t command = q.command;
    if (origin_ == Origin::kData && !set_up_) {
        // The first request on the data port must present a ticket; anything
        // else ends the connection.
        *q.close_after = true;
        if (command != tm_wire::kTicket || q.length != 4)
            return failed(kBadTicket,
                          "The data connection must first present its ticket (command 22, 4 bytes).");
        if (!tickets_.redeem(tm_wire::get_be32(q.payload)))
            return failed(kBadTicket, "Ticket not issued, already used or expired.");
        *q.close_after = false;
        set_up_ = true;
        return kOk;
    }
    // Repeating the announcement is harmless, while a ticket request on a connection already set
    // up is refused without closing it.
    if (set_up_) {
        if (command == tm_wire::kAnnounceThreaded && q.length == 0) return kOk;
        return failed(kBadRequest, "The connection is already set up.");
    }
    if (command == tm_wire::kAnnounceThreaded && q.length == 0) {
        set_up_ = true;
        return kOk;
    }
    // The body is 8 bytes: the data port widened to 32 bits, then a newly issued ticket. set_up_
    // stays false, because the client continues on a new connection to that port, where the ticket
    // is redeemed.
    if (command == tm_wire::kTicket && q.length == 0) {
        append_be32(q.body, data_port_);
        append_be32(q.body, tickets_.issue());
        *q.close_after = true;  // the set-up connection's work is done
        return kOk;
    }
    // Reached only when the payload is not empty. This refusal and the next leave the connection
    // open, so the client can send a correct set-up request.
    if (command == tm_wire::kAnnounceThreaded || command == tm_wire::kTicket)
        return failed(kBadRequest, "Connection set-up requests carry no payload on this port.");
    return failed(kNotSetUp,
                  "Set the connection up first: command 21, or command 22 for a data port and ticket.");
}

// Returns one field of the last recorded failure, chosen by name. It may run before set-up on the
// announced port, so a refused set-up can be looked into; on the data port the ticket still has to
// come first.
std::int32_t Session::error_stack(const Request &q)
{
    const std::string field = text_of(q.payload, q.length);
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
        return kUnknownField;
    }
    append_text(q.body, text);
    return kOk;
}

// The payload chooses the answer: the chooser prefix and a path give a catalogue, "items" gives
// the listing for the selected stream, and other text, including none, gives the general help.
std::int32_t Session::help(const Request &q)
{
    const std::string request = text_of(q.payload, q.length);
    const std::size_t prefix = std::strlen(tm_wire::kChooserPrefix);
    std::string text;
    if (request.compare(0, prefix, tm_wire::kChooserPrefix) == 0) {
        std::string real, relative;
        const std::string path = request.substr(prefix);
        switch (settings_.root.resolve(path, &real, &relative)) {
            case PathError::kRefused:
                return failed(kPathRefused, "Catalogue path leaves the data root: " + shown(path));
            case PathError::kNotFound:
                return failed(kCatalogueNotFound, "No catalogue directory " + shown(path));
            case PathError::kNone:
                break;
        }
        struct stat st;
        // A path that resolves may still name a plain file, and a catalogue is built only from a
        // directory.
        if (::stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return failed(kCatalogueNotFound, "Not a catalogue directory: " + shown(path));
        text = settings_.root.catalogue_xml(real, relative, settings_.epoch_days);
    } else if (request == "items") {
        if (!stream_) return failed(kNoStream, "No stream selected: the item listing is that of a stream.");
        text = item_listing(stream_->apids());
    } else {
        text = help_text();
    }
    append_text(q.body, text);
    return kOk;
}

std::int32_t Session::select_domain(const Request &q)
{
    const std::string text = text_of(q.payload, q.length);
    std::vector<std::string> words;
    std::size_t start = 0;
    // Splits at each single space, so doubled or trailing spaces produce empty words. "T A  B C"
    // gives T, A, an empty word, B and C: five words, yet refused below. There is at least one
    // word even for an empty payload, which makes words[0] valid.
    for (;;) {
        const std::size_t end = text.find(' ', start);
        words.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (words[0] != tm_wire::kDomainToken)
        return failed(kBadDomainToken, "Domain request without the agreed token: " + shown(words[0]));
    if (words.size() != 5 ||
        std::any_of(words.begin() + 1, words.end(), [](const std::string &w) { return w.empty(); }))
        return failed(kBadDomain,
                      "A domain is four words after the token: mission spacecraft instrument event; got " +
                          shown(text));
    // Nothing is changed until the request has passed its checks, so a refused domain leaves the
    // old domain and stream in use. An accepted one drops the stream, and the client must select
    // again.
    have_domain_ = true;
    mission_ = words[1];
    spacecraft_ = words[2];
    instrument_ = words[3];
    event_ = words[4];
    stream_.reset();
    return kOk;
}

std::int32_t Session::select_stream(const Request &q)
{
    const std::string name = text_of(q.payload, q.length);
    if (!have_domain_) return failed(kNoDomain, "No domain selected.");
    // Dropped before the name is resolved: a selection that fails from here on leaves no stream,
    // rather than letting later finds read from the old one.
    stream_.reset();
    std::string real, relative;
    switch (settings_.root.resolve_stream_name(name, &real, &relative)) {
        case PathError::kRefused:
            return failed(kPathRefused, "Stream path leaves the data root: " + shown(name));
        case PathError::kNotFound:
            return failed(kStreamNotFound, "No stream " + shown(name));
        case PathError::kNone:
            break;
    }
    struct stat st;
    if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return failed(kNotPacketStream, "Not a packet file: " + shown(name));
    // Tested on the resolved relative name. The list branch must come before the packet-file
    // attempt, since a list is text and not packets.
    if (is_daq_name(relative)) return select_daq_list(real, relative);

    std::string why;
    auto file = settings_.root.cache().packet_file(real, settings_.epoch_days, &why);
    if (!file) return failed(kNotPacketStream, relative + ": " + why);
    auto stream = std::make_unique<FileSequence>(relative);
    stream->add(std::move(file), relative);
    // If the file holds no event, the position becomes 0.
    select(std::move(stream), 0.0);
    return kOk;
}

// A data-acquisition list: one packet file per line (as a stream name),
// blank lines and lines starting with '#' skipped; its stream is the events
// of the listed files in the order listed.
std::int32_t Session::select_daq_list(const std::string &real, const std::string &relative)
{
    std::string text;
    if (!read_small_file(real, 64 * 1024, &text))
        return failed(kNotPacketStream, relative + ": unreadable data-acquisition list");
    // Filled locally and handed to select only when every line has succeeded, so one bad entry
    // fails the whole list and no partial stream becomes visible.
    auto stream = std::make_unique<FileSequence>(relative);
    std::size_t start = 0;
    for (int line_number = 1; start < text.size(); ++line_number) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // Only the end of the line is trimmed, which also takes care of CR LF endings. A line with
        // a space before '#' is therefore not a comment but is resolved as a name.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const std::string where = relative + " line " + std::to_string(line_number) + ": ";
        std::string file_real, file_relative;
        switch (settings_.root.resolve_stream_name(line, &file_real, &file_relative)) {
            case PathError::kRefused:
                return failed(kPathRefused, where + "path leaves the data root");
            case PathError::kNotFound:
                return failed(kStreamNotFound, where + "no stream " + shown(line));
            case PathError::kNone:
                break;
        }
        // Refusing nested lists keeps this to one level, so a list that names itself cannot cause
        // endless recursion.
        if (is_daq_name(file_relative)) return failed(kNotPacketStream, where + "lists another list");
        std::string why;
        auto file = settings_.root.cache().packet_file(file_real, settings_.epoch_days, &why);
        if (!file) return failed(kNotPacketStream, where + why);
        stream->add(std::move(file), file_relative);
    }
    if (stream->empty()) return failed(kNotPacketStream, relative + ": lists no packet file");
    select(std::move(stream), 0.0);
    return kOk;
}

std::int32_t Session::select_time_range(const Request &q)
{
    if (!have_domain_) return failed(kNoDomain, "No domain selected.");
    if (q.length != 16) return failed(kBadRequest, "A time range is two 8-byte UR8 times.");
    // As with a named stream, the old one is dropped before the bounds are checked, so a bad range
    // leaves none selected.
    stream_.reset();
    double first = tm_wire::get_be_double(q.payload);
    double second = tm_wire::get_be_double(q.payload + 8);
    // Must precede the comparison: any comparison with NaN is false, so the swap could not put
    // such bounds in order.
    if (!std::isfinite(first) || !std::isfinite(second))
        return failed(kBadTimeRange, "Time range bounds must be finite.");
    if (first > second) std::swap(first, second);

    // Every packet file of the domain takes part, merged by time (ties:
    // files in name order) as the client reads on.
    std::vector<Source> sources;
    // Only mission and instrument choose the files; the spacecraft and event words of the domain
    // play no part here.
    for (const std::string &relative : settings_.root.domain_files(mission_, instrument_)) {
        std::string why;
        auto file = settings_.root.cache().packet_file(settings_.root.path() + "/" + relative,
                                                       settings_.epoch_days, &why);
        if (file) sources.push_back(Source{std::move(file), relative});  // other files lie beside them
    }
    // Succeeds even when no file or event matches. The position is then the earlier bound, after
    // any swap, and the first find reports end of data.
    select(std::make_unique<TimeRange>("the time range " + ur8_text(first) + " to " + ur8_text(second) + " of " +
                                           mission_ + "/" + instrument_,
                                       std::move(sources), first, second),
           first);
    return kOk;
}

// Common end of the three ways to select. The position becomes the time of the first event, but no
// event is current until a find. first_time is asked through the parameter, so it must run before
// the pointer is moved into stream_.
void Session::select(std::unique_ptr<Stream> stream, double if_empty)
{
    if (!stream->first_time(&position_)) position_ = if_empty;
    current_.reset();
    stream_ = std::move(stream);
}

std::int32_t Session::find_event(const Request &)
{
    if (!stream_) return failed(kNoStream, "No stream selected.");
    Event event;
    // At the end the current event is dropped, so item requests fail instead of repeating the last
    // event. The stream and the position stay, and a client can set an earlier position and read
    // on.
    if (!stream_->next(&event)) {
        current_.reset();
        return failed(kEndOfData, "End of data: no event after position " + ur8_text(position_) + " in " +
                                      stream_->label() + " (" + std::to_string(stream_->size()) + " events).");
    }
    current_ = event;
    position_ = event.ur8;
    return kOk;
}

std::int32_t Session::get_item(const Request &q)
{
    const unsigned char *name = q.payload;
    const std::size_t length = q.length;
    if (!stream_) return failed(kNoStream, "No stream selected.");
    const ItemDef *item = find_item(reinterpret_cast<const char *>(name), length);
    std::string why;  // items of the packet definitions
    // Built-in items take precedence. For one of those, the packet definitions are not consulted
    // and kUnknownItem is a mere placeholder: why stays empty, so neither of the next two tests
    // fires. For other names, an empty why with a failure status means the name is unknown there
    // too.
    const std::int32_t defined = item ? kUnknownItem
                                      : get_defined_item(q.command, reinterpret_cast<const char *>(name),
                                                         length, current_ ? &*current_ : nullptr, q.body, &why);
    if (defined == kOk) return kOk;
    if (!why.empty()) return failed(static_cast<Status>(defined), why);
    if (!item)
        return failed(kUnknownItem,
                      "Unknown item \"" + shown(text_of(name, length)) + "\"; a help request lists the items.");
    // The four item commands share this handler, and each stands for one delivery type. The type
    // is checked before the current event, so a wrong command is reported even when no event has
    // been found yet.
    if (item->type != type_of_command(q.command))
        return failed(kWrongItemType,
                      std::string("Item ") + item->name + " is delivered as " + type_name(item->type) + ".");
    if (!current_) return failed(kNoCurrentEvent, "No current event.");
    item->fill(*current_, q.body);
    return kOk;
}

// Right after a selection this is the time of the first event, or the fallback given to select;
// after a find it is that event's time.
std::int32_t Session::get_position(const Request &q)
{
    if (!stream_) return failed(kNoStream, "No stream selected.");
    append_be_double(q.body, position_);
    return kOk;
}

// The next event found is the first, in stream order, at or after the new
// position; until then there is no current event.
std::int32_t Session::set_position(const Request &q)
{
    if (!stream_) return failed(kNoStream, "No stream selected.");
    if (q.length != 8) return failed(kBadRequest, "A position is one 8-byte UR8 time.");
    const double position = tm_wire::get_be_double(q.payload);
    if (!std::isfinite(position)) return failed(kBadPosition, "Position is not a finite UR8 time.");
    // The checks above come first, so a refused position leaves stream, event and position as they
    // were. Afterwards the position reads back as the value requested, not the time of the event
    // that the next find will deliver.
    stream_->seek(position);
    current_.reset();
    position_ = position;
    return kOk;
}

}  // namespace tmsim
