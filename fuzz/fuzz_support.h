// Helpers shared by the fuzz targets.
#ifndef TMCLIENT_FUZZ_SUPPORT_H
#define TMCLIENT_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>

// Ends the run with a message when an invariant of the library does not
// hold; libFuzzer keeps the input that led there.
#define FUZZ_CHECK(condition) ((condition) ? (void)0 : fuzz_failure(__FILE__, __LINE__, #condition))

[[noreturn]] void fuzz_failure(const char *file, int line, const char *what);

// A stream whose server side has already sent a fixed byte sequence and
// then ended what it sends, so every read of the client ends: with the
// bytes, or with end of stream.  The server side keeps reading, so the
// client's requests never fail to go out.
class ReplyStream {
public:
    // Inputs larger than kMaxReply are cut to that size: the socket buffer
    // takes them whole, so writing never blocks.
    static constexpr std::size_t kMaxReply = 256 * 1024;

    ReplyStream(const std::uint8_t *data, std::size_t size);
    ~ReplyStream();
    ReplyStream(const ReplyStream &) = delete;
    ReplyStream &operator=(const ReplyStream &) = delete;

    // The client's end: the stream handle.
    int stream() const { return client_; }
    // Discards the request frames the client has sent so far.
    void discard_requests();
    // The library closed the client's end (TM_Close succeeded).
    void forget_stream() { client_ = -1; }

private:
    int client_ = -1;
    int server_ = -1;
};

// A directory of this process's own, created on first use and removed at
// exit.
const std::string &scratch_dir();

// Replaces `path` with the given bytes.
void write_file(const std::string &path, const std::uint8_t *data, std::size_t size);

// Sets an environment variable, or removes it when value is null.
void set_env(const char *name, const char *value);

#endif
