// Help requests whose reply size is not known beforehand.
#ifndef TMCLIENT_HELP_H
#define TMCLIENT_HELP_H

#include <cstdint>
#include <vector>

// Sends `request` as a help request (command 1) and stores the reply text,
// terminated, in `reply`, which grows to fit up to `limit` bytes of text.
// 0, a recorded negative code (TM_ERR_VALUE_OUT_OF_BOUNDS, TM_ERR_BUFFER_TOO_SMALL beyond the limit, the
// exchange's), or the server's status.
int help_request(int stream, const char *request, std::vector<char> &reply, std::uint32_t limit);

#endif
