// Packet files for the tests that serve them through tmsim: numbered
// packets appended in one write (tmsim_encoder writes each packet).
#ifndef TM_TEST_PACKET_FILES_H
#define TM_TEST_PACKET_FILES_H

#include <cstdint>
#include <string>
#include <vector>

// Appends to `path` (created when missing), in one write so that the server
// never sees a part of a step, one packet per entry of `coarse`: APID 0x64,
// time coarse[i] s (no fraction), a sequence count running on from
// `first_sequence`, and 10 bytes of user data, letters from 'A' + (sequence
// + k) mod 26.  False when the file cannot be written.
bool append_numbered_packets(const std::string &path, const std::vector<std::uint32_t> &coarse,
                             unsigned first_sequence);

#endif
