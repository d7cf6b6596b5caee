// The report of a failed call that the command-line programs print on
// standard error: the four texts of the last error ("name", "message",
// "description", "code"), read through TM_Error_Stack, one line each.
#ifndef TMCLIENT_APP_ERROR_REPORT_H
#define TMCLIENT_APP_ERROR_REPORT_H

#include <cstdio>

namespace tmapp {

// Writes "Error Name: ...", "Error Message: ...", "Error Description: ..."
// and "Error Code: ..." to `to` and flushes it.  A text that cannot be read
// gives the line "Fatal error. Cound not get Error Stack." in its place.
// While a client error is on record the texts come from the record;
// otherwise they are asked of the server of `stream`.
void print_error_report(int stream, std::FILE *to);

}  // namespace tmapp

#endif
