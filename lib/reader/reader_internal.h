// Internals of the readers that tests and fuzz targets reach.
#ifndef TMCLIENT_READER_INTERNAL_H
#define TMCLIENT_READER_INTERNAL_H

namespace tm_reader {

// The waits between attempts: the first, and the longest it doubles to.
// For tests and fuzz targets, which cannot spend 100 ms per reconnection;
// readers use 100 ms and 5 s.  Process-wide; takes effect at the next wait.
void set_back_off(int first_ms, int longest_ms);

}  // namespace tm_reader

#endif
