/*
 * Turns a status code into the name and description texts reported for it. Both public functions
 * go through one lookup over a constant table and fall back to a fixed text when no row matches,
 * so neither returns null. The pointers refer to string literals, which stay valid for the whole
 * run and must not be freed.
 */
#include "status.h"

namespace tmsim {

namespace {

// Both texts must be set in each row, since the public functions hand them out unchecked.
struct StatusText {
    Status code;
    const char *name;
    const char *description;
};

// Rows are matched by code, so their order has no effect. A status added to the enum needs a row
// here too, or it is reported as UNKNOWN with an empty description; kOk has no row, so 0 reads
// that way as well.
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
    {kFieldBeyondPacket, "FIELD_BEYOND_PACKET",
     "The item's field reaches beyond the end of this event's packet."},
    {kNotAnI4, "NOT_AN_I4", "The item's value is a real or does not fit 32 signed bits; ask for R8."},
    {kNoLabel, "NO_LABEL", "No label of the item's enumeration covers its value; ask for I4 or R8."},
    {kCatalogueNotFound, "CATALOGUE_NOT_FOUND", "No catalogue directory of this name exists."},
    {kTooManyConnections, "TOO_MANY_CONNECTIONS",
     "The server holds as many connections as it serves at once (--max-connections); try again later."},
};

// Takes a plain integer, so any value may be asked for: -2030 finds the END_OF_DATA row, while
// -2007 matches none and gives null, which both callers replace.
const StatusText *find(std::int32_t status)
{
    for (const StatusText &t : kStatusTexts)
        if (t.code == status) return &t;
    return nullptr;
}

}  // namespace

const char *status_name(std::int32_t status)
{
    const StatusText *t = find(status);
    return t ? t->name : "UNKNOWN";
}

const char *status_description(std::int32_t status)
{
    const StatusText *t = find(status);
    return t ? t->description : "";
}

}  // namespace tmsim
