// The statuses tmsim answers with, and the texts its error stack reports
// for each.  All failures are negative, so that a client that stops only on
// negative results stops on each of them.
#ifndef TMSIM_STATUS_H
#define TMSIM_STATUS_H

#include <cstdint>

namespace tmsim {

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
    kFieldBeyondPacket = -2042,
    kNotAnI4 = -2043,
    kNoLabel = -2044,
    kCatalogueNotFound = -2050,
    kTooManyConnections = -2060,
};

// The name ("END_OF_DATA") and description of a failure status; "UNKNOWN"
// and "" for a code the table does not hold.
const char *status_name(std::int32_t status);
const char *status_description(std::int32_t status);

}  // namespace tmsim

#endif
