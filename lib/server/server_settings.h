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

}  // namespace tm_server

#endif
