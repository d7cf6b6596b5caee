// The protocol state of one client connection: connection set-up, domain,
// the selected stream with its current event and position, and the record
// of the last failure that the error stack request (command 2) reads back.
// Pure request-to-reply logic; the socket work is in server.cpp.  The
// statuses are in status.h, the items in items.h, the streams in stream.h.
#ifndef TMSIM_SESSION_H
#define TMSIM_SESSION_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data_root.h"
#include "reply.h"
#include "status.h"
#include "stream.h"
#include "tickets.h"

namespace tmsim {

// What every connection shares: the data root and the mission epoch.
struct Settings {
    DataRoot root;
    std::int64_t epoch_days;  // CUC epoch, days since 1982-01-01
};

class Session {
public:
    // kMain: a connection to the announced port (command 21, or command 22
    // to obtain a ticket).  kData: a connection to the data port, which
    // must first present a ticket.
    enum class Origin { kMain, kData };

    Session(const Settings &settings, TicketOffice &tickets, std::uint16_t data_port, Origin origin);
    ~Session();

    Reply handle(std::uint8_t command, const unsigned char *payload, std::size_t length);
    // The same reply, framed (header, then the body with status 0) and
    // appended to *out; true when the connection ends after it.  Finding an
    // event and reading an item write straight into *out, so a pipelining
    // client costs no allocation per request.
    bool answer(std::uint8_t command, const unsigned char *payload, std::size_t length,
                std::vector<unsigned char> *out);
    // Reply to a frame whose length word announces no command or more than a
    // request can hold; the connection cannot be read further.
    Reply bad_frame(std::uint32_t length);

    bool set_up() const { return set_up_; }

private:
    struct LastStatus {
        std::int32_t code = 0;
        std::string name = "NO_ERROR";
        std::string message = "No request on this connection has failed.";
        std::string description = "No failure to report.";
    };

    Reply fail(Status status, const std::string &message);
    // Records a failure; returns its status.
    std::int32_t failed(Status status, const std::string &message);
    Reply set_up_connection(std::uint8_t command, const unsigned char *payload, std::size_t length);
    Reply help(const std::string &request);
    Reply error_stack(const std::string &field) const;
    Reply select_domain(const std::string &text);
    Reply select_stream(const std::string &name);
    Reply select_daq_list(const std::string &real, const std::string &relative);
    Reply select_time_range(const unsigned char *payload, std::size_t length);
    // The two requests of every event read: each returns its status and
    // appends its body (status 0 only) to *body.
    std::int32_t find_event();
    std::int32_t get_item(std::uint8_t command, const unsigned char *name, std::size_t length,
                          std::vector<unsigned char> *body);
    Reply get_position();
    Reply set_position(const unsigned char *payload, std::size_t length);
    // Makes `stream` the selected one, before its first event; an empty
    // stream's position is `if_empty`.
    void select(std::unique_ptr<Stream> stream, double if_empty);

    const Settings &settings_;
    TicketOffice &tickets_;
    std::uint16_t data_port_;
    Origin origin_;
    bool set_up_ = false;
    bool have_domain_ = false;
    std::string mission_, spacecraft_, instrument_, event_;
    std::unique_ptr<Stream> stream_;
    std::optional<Event> current_;  // the event found last, until the stream moves
    double position_ = 0.0;
    LastStatus last_;
};

}  // namespace tmsim

#endif
