// Test doubles for the server side of a stream.
//
// ScriptedPeer: the test plays the server on a socketpair.  Replies can be
// written before the client call (the socket buffers them), then the request
// frame the client sent is read back and checked.
#ifndef TMCLIENT_TEST_SCRIPTED_PEER_H
#define TMCLIENT_TEST_SCRIPTED_PEER_H

#include <cstdint>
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

// Counts the open file descriptors of this process.
int open_descriptor_count();

// Points VELDAN_Pelgo_Client_Home at the source tree, whose config/ holds
// the shipped error catalogue.
void use_shipped_catalogue();

#endif
