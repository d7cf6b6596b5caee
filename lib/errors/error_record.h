// Internals of the error record shared with the rest of the library.
#ifndef TMCLIENT_ERROR_RECORD_H
#define TMCLIENT_ERROR_RECORD_H

#include <cstddef>

#include "tmclient.h"

// The source file's name for internal-error messages.
#if defined(__FILE_NAME__)
#define TM_FILE __FILE_NAME__
#else
#define TM_FILE __FILE__
#endif

namespace tm_errors {
constexpr std::size_t kWorkBufferSize = 4096;
constexpr std::size_t kPathBufferSize = 4096;
constexpr const char kFallbackText[] = "Cannot not find XML error database!";
}  // namespace tm_errors

// Records `code` with the one internal-error message, "Internal error: file:
// <file> function: <function> line: <line>", and returns `code`.  Callers
// pass TM_FILE (or their unit's name) and __LINE__ of the failing test.
int internal_error(int code, const char *file, const char *function, int line);

// Replaces the name and description of the record gseerror has just
// filled with the server's own texts, for a server status recorded as a
// failure (the catalogue holds client codes only).  An empty text leaves
// the field as it is.
void name_recorded_status(const char *name, const char *description);

// Catalogue fields served by get_xml_string.
enum CatalogueField : unsigned {
    kFieldDesc = 0,
    kFieldName = 1,
    kFieldRemedy = 2,
    kFieldCode = 3,
    kFieldFatal = 4
};

// Looks field `field` of the catalogue entry for `code` up and copies it,
// terminated, into destination (tm_errors::kWorkBufferSize bytes).  The
// text's length plus 1, or -1 when there is no answer (no catalogue, no
// entry, no attribute, or a text that does not fit).
int get_xml_string(int code, char *destination, unsigned field);

#endif
