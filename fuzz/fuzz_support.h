// Helpers shared by the fuzz targets.  The test doubles (the scripted peer
// that plays the server, the descriptor count) are those of tests/support/.
#ifndef TMCLIENT_FUZZ_SUPPORT_H
#define TMCLIENT_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>

// Ends the run with a message when an invariant of the library does not
// hold; libFuzzer keeps the input that led there.
#define FUZZ_CHECK(condition) ((condition) ? (void)0 : fuzz_failure(__FILE__, __LINE__, #condition))

[[noreturn]] void fuzz_failure(const char *file, int line, const char *what);

// A directory of this process's own, created on first use and removed at
// exit.
const std::string &scratch_dir();

// Replaces `path` with the given bytes.
void write_file(const std::string &path, const std::uint8_t *data, std::size_t size);

// Sets an environment variable, or removes it when value is null.
void set_env(const char *name, const char *value);

#endif
