// The request exchange: one framed request and its reply on a stream.
#ifndef TMCLIENT_EXCHANGE_H
#define TMCLIENT_EXCHANGE_H

#include <cstdint>
#include <vector>

#include "exchange/wire.h"

// One request and its reply, built by an operation in automatic storage.
struct TM_Request {
    std::int32_t sock;            // the stream handle
    std::int32_t payload_length;  // payload bytes to send, 0 to 256
    std::uint8_t command;
    unsigned char payload[tm_wire::kPayloadMax];
    std::uint32_t reply_length;    // body size of the reply
    std::int32_t reply_status;     // status word of the reply
    std::uint32_t reply_capacity;  // bytes reply_buffer can take
    void *reply_buffer;            // caller-owned, or null with capacity 0
};

// Sends the request and reads its reply.  0, a recorded negative code, or
// the server's non-zero status (unrecorded; tmerrno is then cleared).
int SendReceive(TM_Request *request);

// As SendReceive, with a limit in milliseconds for the whole reply (0 for
// none) instead of the stream's own.  For the connection step, whose
// sockets are not streams yet: a time-out or broken frame shuts the socket
// down without marking it (the connection step closes it).
int SendReceiveWithin(TM_Request *request, int limit_ms);

// As SendReceive, but the reply body goes into `reply`, which grows as the
// bytes arrive, up to `limit` bytes; a larger body is drained and refused
// with TM_ERR_BUFFER_TOO_SMALL.  For replies whose size the caller cannot know beforehand.
int SendReceiveGrowing(TM_Request *request, std::vector<char> &reply, std::uint32_t limit);

// A request record for `command` on `stream` with no payload and no body.
TM_Request make_request(int stream, std::uint8_t command);

// Copies a text into the payload; a text longer than the payload area is
// refused with TM_ERR_VALUE_OUT_OF_BOUNDS (recorded) and nothing is copied.
int set_text_payload(TM_Request &request, const char *text);

// Sends `text` as the request's payload and reads a text reply into
// `buffer` of `size` bytes, keeping one byte for the terminator.  On 0 the
// text is terminated and *length holds its size with the terminator; after
// any other result *length is left as it was.  Codes as set_text_payload
// and SendReceive.
int exchange_text(TM_Request &request, const char *text, char *buffer, int size, int *length);

// Sends `text` as the request's payload and stores the reply text,
// terminated, in `reply`, which grows to fit up to `limit` bytes of text.
// 0, or codes as set_text_payload and SendReceiveGrowing.
int exchange_growing_text(TM_Request &request, const char *text, std::vector<char> &reply, std::uint32_t limit);

#endif
