// The one owner of text the C allocator handed out (malloc, strdup,
// realpath, a parameter read from the configuration file): freed with
// std::free when the holder goes.
#ifndef TMCLIENT_MALLOC_TEXT_H
#define TMCLIENT_MALLOC_TEXT_H

#include <cstdlib>
#include <memory>

struct MallocFree {
    void operator()(void *block) const { std::free(block); }
};
using MallocText = std::unique_ptr<char, MallocFree>;

#endif
