// A reply of the simulator before it is framed, and the big-endian numbers
// its bodies are made of.
#ifndef TMSIM_REPLY_H
#define TMSIM_REPLY_H

#include <cstdint>
#include <vector>

#include "exchange/wire.h"
#include "status.h"

namespace tmsim {

struct Reply {
    std::int32_t status = kOk;
    std::vector<unsigned char> body;  // sent only with status 0
    bool close_after = false;         // the connection ends after this reply
};

inline void append_be32(std::vector<unsigned char> *body, std::uint32_t v)
{
    unsigned char raw[4];
    tm_wire::put_be32(raw, v);
    body->insert(body->end(), raw, raw + 4);
}

inline void append_be_double(std::vector<unsigned char> *body, double v)
{
    unsigned char raw[8];
    tm_wire::put_be_double(raw, v);
    body->insert(body->end(), raw, raw + 8);
}

}  // namespace tmsim

#endif
