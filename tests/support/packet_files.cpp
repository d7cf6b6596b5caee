/*
 * Builds a run of numbered packets in one memory buffer and hands the whole buffer to a single
 * append_to_file call.
 */
#include "packet_files.h"

#include "encoder.h"

bool append_numbered_packets(const std::string &path, const std::vector<std::uint32_t> &coarse,
                             unsigned first_sequence)
{
    std::vector<unsigned char> all;
    for (std::size_t i = 0; i < coarse.size(); ++i) {
        // With first_sequence 25, packet 0 starts at 'Z' and wraps to 'A' at k = 1.
        unsigned char data[10];
        for (unsigned k = 0; k < sizeof data; ++k)
            data[k] = static_cast<unsigned char>('A' + (first_sequence + i + k) % 26);
        tmsim::PacketFields fields;
        fields.apid = 0x64;
        fields.sequence_count = first_sequence + static_cast<unsigned>(i);
        fields.coarse = coarse[i];
        fields.user_data = data;
        fields.user_data_size = sizeof data;
        tmsim::append_packet(&all, fields);
    }
    return tmsim::append_to_file(path, all);
}
