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

    // What one call of feed did.
    struct Fed {
        std::size_t used = 0;   // bytes taken from the front (whole frames)
        bool answered = false;  // at least one reply was appended
        bool close = false;     // the connection ends after the replies appended
    };
    // Takes bytes as they arrive from the client: every complete request
    // frame at the front is answered, its reply framed (header, then the
    // body with status 0) and appended to *out.  Stops at a partial frame,
    // after a reply that ends the connection (a frame whose length word no
    // request can have gets its status and ends it too), or once the replies
    // appended by this call exceed `room` bytes.  The caller keeps the bytes
    // not used and feeds them again with what arrives next.
    Fed feed(const unsigned char *bytes, std::size_t size, std::vector<unsigned char> *out,
             std::size_t room = static_cast<std::size_t>(-1));

    // One request answered: its reply framed and appended to *out; true
    // when the connection ends after it.  Every command goes through the
    // one table of handlers, which write their bodies in place, so a
    // pipelining client costs no allocation per request.
    bool answer(std::uint8_t command, const unsigned char *payload, std::size_t length,
                std::vector<unsigned char> *out);
    // The same reply unframed, for tables of request -> reply.
    Reply handle(std::uint8_t command, const unsigned char *payload, std::size_t length);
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

    // A request's handler: appends the reply body (kept with status 0
    // only) to *body and returns the status; sets *close_after when the
    // connection ends after the reply.
    struct Request {
        std::uint8_t command;
        const unsigned char *payload;
        std::size_t length;
        std::vector<unsigned char> *body;
        bool *close_after;
    };
    using Handler = std::int32_t (Session::*)(const Request &);
    struct Route {
        Handler handler;
        bool before_set_up;  // answered on a connection not yet set up
    };
    static const Route *routes();
    std::int32_t dispatch(const Request &q);

    // Records a failure; returns its status.
    std::int32_t failed(Status status, const std::string &message);
    std::int32_t set_up_connection(const Request &q);
    std::int32_t help(const Request &q);
    std::int32_t error_stack(const Request &q);
    std::int32_t select_domain(const Request &q);
    std::int32_t select_stream(const Request &q);
    std::int32_t select_daq_list(const std::string &real, const std::string &relative);
    std::int32_t select_time_range(const Request &q);
    // The two requests of every event read.
    std::int32_t find_event(const Request &q);
    std::int32_t get_item(const Request &q);
    std::int32_t get_position(const Request &q);
    std::int32_t set_position(const Request &q);
    std::int32_t noop(const Request &q);
    std::int32_t close(const Request &q);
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
