// Where a connection goes and how: the fields of a TM_Server with every
// field left to the parameters filled in, read once.
#ifndef TMCLIENT_SERVER_SETTINGS_H
#define TMCLIENT_SERVER_SETTINGS_H

#include <string>

#include "tmclient.h"

namespace tm_server {

struct Settings {
    std::string host;
    long port = 0;
    bool threaded = false;
    int limit_ms = 0;             // for each connect, set-up reply and reply of the stream; 0: none
    bool explicit_limit = false;  // the limit was given, not taken from the default
};

// Fills *settings from `given` (NULL: every field from the parameters).
// 0, or TM_ERR_VALUE_OUT_OF_BOUNDS (recorded) for a host that is not set
// or is longer than 255 characters, or a port outside 0 to 65535.  May
// throw std::bad_alloc.
int resolve(const TM_Server *given, Settings *settings);

// The domain request (command 3) for the four words, as its frame is sent.
// 0, or TM_ERR_VALUE_OUT_OF_BOUNDS (recorded) when its text exceeds a
// request's payload.  May throw std::bad_alloc.
int domain_frame(const char *mission, const char *spacecraft, const char *instrument, const char *event,
                 std::string *frame);

}  // namespace tm_server

#endif
