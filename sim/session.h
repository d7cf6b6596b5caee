// The protocol state of one client connection: connection set-up, domain,
// the selected stream with its current event and position, and the record
// of the last failure that the error stack request (command 2) reads back.
// Pure request-to-reply logic; the socket work is in server.cpp.
#ifndef TMSIM_SESSION_H
#define TMSIM_SESSION_H

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "data_root.h"
#include "packets.h"

namespace tmsim {

// What every connection shares: the data root and the mission epoch.
struct Settings {
    DataRoot root;
    std::int64_t epoch_days;  // CUC epoch, days since 1982-01-01
};

// Statuses the simulator answers with.  All failures are negative, so that
// a client that stops only on negative results stops on each of them.
enum Status : std::int32_t {
    kOk = 0,
    kNotSetUp = -2001,
    kBadFrame = -2002,
    kUnknownCommand = -2003,
    kBadRequest = -2004,
    kBadTicket = -2005,
    kUnknownField = -2006,
    kBadDomainToken = -2010,
    kBadDomain = -2011,
    kNoDomain = -2012,
    kStreamNotFound = -2020,
    kPathRefused = -2021,
    kNotPacketStream = -2022,
    kNoStream = -2023,
    kBadTimeRange = -2024,
    kEndOfData = -2030,
    kNoCurrentEvent = -2031,
    kBadPosition = -2032,
    kUnknownItem = -2040,
    kWrongItemType = -2041,
    kCatalogueNotFound = -2050,
    kTooManyConnections = -2060,
};

// Tickets of the set-up connection: random 32-bit numbers, each good for
// one data connection within kTicketLifetime of its issue.
class TicketOffice {
public:
    static constexpr std::chrono::seconds kTicketLifetime{10};

    TicketOffice();
    std::uint32_t issue();
    // True (and the ticket is used up) for an issued, unused, unexpired ticket.
    bool redeem(std::uint32_t ticket);

private:
    void drop_expired(std::chrono::steady_clock::time_point now);

    std::mutex mutex_;
    std::random_device random_;  // the system's entropy source: tickets are not predictable
    std::map<std::uint32_t, std::chrono::steady_clock::time_point> outstanding_;
};

struct Reply {
    std::int32_t status = kOk;
    std::vector<unsigned char> body;  // sent only with status 0
    bool close_after = false;         // the connection ends after this reply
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
    // Reply to a frame whose length word announces no command or more than a
    // request can hold; the connection cannot be read further.
    Reply bad_frame(std::uint32_t length);

    bool set_up() const { return set_up_; }

    struct Stream;

private:
    struct LastStatus {
        std::int32_t code = 0;
        std::string name = "NO_ERROR";
        std::string message = "No request on this connection has failed.";
        std::string description = "No failure to report.";
    };

    Reply fail(Status status, const std::string &message);
    Reply set_up_connection(std::uint8_t command, const unsigned char *payload, std::size_t length);
    Reply help(const std::string &request);
    Reply error_stack(const std::string &field) const;
    Reply select_domain(const std::string &text);
    Reply select_stream(const std::string &name);
    Reply select_daq_list(const std::string &real, const std::string &relative);
    Reply select_time_range(const unsigned char *payload, std::size_t length);
    Reply find_event();
    Reply get_item(std::uint8_t command, const std::string &name);
    Reply get_position();
    Reply set_position(const unsigned char *payload, std::size_t length);

    const Settings &settings_;
    TicketOffice &tickets_;
    std::uint16_t data_port_;
    Origin origin_;
    bool set_up_ = false;
    bool have_domain_ = false;
    std::string mission_, spacecraft_, instrument_, event_;
    std::unique_ptr<Stream> stream_;
    LastStatus last_;
};

// The help text (command 1 with anything but a chooser URL).
std::string help_text();

}  // namespace tmsim

#endif
