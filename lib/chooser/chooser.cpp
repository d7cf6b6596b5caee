// The chooser's entry: keeps the chain of catalogue levels, has each new
// level filled from the server and shows one level per screen run until the
// user has chosen.
#include "chooser/chooser.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "chooser/screen.h"
#include "common/malloc_text.h"
#include "config/parameter_numbers.h"
#include "errors/error_record.h"
#include "tmclient.h"

namespace {

struct Chain {
    ChooserLevel *top = nullptr;
    Chain() = default;
    Chain(const Chain &) = delete;
    Chain &operator=(const Chain &) = delete;
    ~Chain() { stack_clear(top); }
};

void copy_url(char *url, const char *text)
{
    const std::size_t length = strnlen(text, tm_chooser::kUrlSize - 1);
    std::memcpy(url, text, length);
    url[length] = '\0';
}

bool fits_a_request(const char *url)
{
    return strnlen(url, tm_chooser::kUrlMax + 1) <= tm_chooser::kUrlMax;
}

int run_chooser(int stream, char *url)
{
    Chain chain;
    stack_create(&chain.top);
    copy_url(url, tm_chooser::kRootUrl);

    // A stored last file too long to be sent is offered but refused when
    // chosen; cutting it would name another stream.
    MallocText lastFile(tm_get_parameter(tm_parameter::kLastFile));
    if (lastFile) {
        chain.top->lastFileAvailable = 1;
        if (!fits_a_request(lastFile.get())) chain.top->lastFileTooLong = 1;
    }

    for (;;) {
        if (chain.top->needsQuery == 1) {
            if (const int rc = query_Pelgo_server(stream, url, chain.top); rc != 0) return rc;
        }
        if (const int rc = curses_gui_selector(url, &chain.top); rc != 0) return rc;
        if (chain.top->streamType != kStreamDirectory) break;
    }

    switch (chain.top->streamType) {
        case kStreamLastFile:
            if (lastFile) copy_url(url, lastFile.get());
            break;
        case kStreamFile:
            // Only a URL that can be sent is worth offering again.
            if (fits_a_request(url)) tm_set_parameter(tm_parameter::kLastFile, url);
            break;
        default:
            break;
    }
    return 0;
}

}  // namespace

int curses_chooserA(int stream, char *url)
{
    if (url == nullptr) return gseerror(TM_ERR_NULL_POINTER, "Chooser URL buffer is NULL");
    try {
        return run_chooser(stream, url);
    } catch (const std::bad_alloc &) {
        return internal_error(TM_ERR_NO_MEMORY, TM_FILE, "curses_chooserA", __LINE__);
    }
}
