// Test doubles for the server side of a stream.
//
// ScriptedPeer: the test plays the server on a socketpair.  Replies can be
// written before the client call (the socket buffers them), then the request
// frame the client sent is read back and checked.  A fuzz target preloads
// its whole input as what the server sends and ends it, so every read of
// the client ends, with the bytes or with end of stream.
#ifndef TMCLIENT_TEST_SCRIPTED_PEER_H
#define TMCLIENT_TEST_SCRIPTED_PEER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// "00 00 00 01 0F" -> bytes.
Bytes hex(const std::string &text);
// Bytes of a text, without terminator.
Bytes text_bytes(const std::string &text);
// Concatenation.
Bytes operator+(Bytes a, const Bytes &b);

// A reply frame: length word (body + 4), status word, body.
Bytes reply(std::int32_t status, const Bytes &body = {});
// A request frame as the client must send it.
Bytes request_frame(std::uint8_t command, const Bytes &payload = {});

// Reads one request frame (length word, command, payload) through
// `read_exact`, which fills the given bytes or throws.  Throws when the
// length word is out of range for a request.
Bytes read_request_frame(const std::function<void(std::uint8_t *, std::size_t)> &read_exact);

class ScriptedPeer {
public:
    ScriptedPeer();
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer &) = delete;
    ScriptedPeer &operator=(const ScriptedPeer &) = delete;

    // The client's end: pass it as the stream handle.
    int stream() const { return client_; }
    // Gives up ownership of the client's end (after TM_Close closed it).
    void release_stream() { client_ = -1; }

    // Writes raw bytes to the client.
    void write(const Bytes &bytes);
    // Writes up to kMaxPreload bytes without blocking (the send buffer is
    // enlarged to take them whole) and returns how many were written.
    static constexpr std::size_t kMaxPreload = 256 * 1024;
    std::size_t preload(const std::uint8_t *data, std::size_t size);
    // Reads one request frame (length word, command, payload) the client sent.
    Bytes read_request();
    // Bytes the client sent that have not been read yet (non-blocking).
    Bytes pending();
    // Closes the server's end.
    void close_server();
    // Ends what the server sends (the client reads end of stream) while the
    // client may still send.
    void end_replies();

private:
    int client_ = -1;
    int server_ = -1;
};

// Counts the open file descriptors of this process (for the checks that
// nothing is left open).
int open_descriptor_count();

// Points VELDAN_Pelgo_Client_Home at the source tree, whose config/ holds
// the shipped error catalogue.
void use_shipped_catalogue();

#endif
