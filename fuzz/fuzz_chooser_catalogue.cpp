// A catalogue reply of any content, read by the chooser's catalogue query,
// then browsed: the panes are moved and entries chosen by a key sequence,
// and the chosen names are joined into the stream URL, as the chooser does
// without its screen.
//
// Input: byte 0 gives the number of keys k (0 to 31), the next k bytes pick
// one key each; the rest is the catalogue text, which the server sends as
// the reply to every query.  Checks: the level's lists agree with their
// counts, names keep within their bound, date and size texts fit their
// buffers, and the URL never outgrows its buffer.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "chooser/chooser.h"
#include "chooser/screen.h"
#include "fuzz_support.h"
#include "scripted_peer.h"
#include "exchange/wire.h"
#include "tmclient.h"

namespace {

constexpr int kKeys[] = {'\t', '\n', 'l', 'n', 'p', 'u', 'x', tm_chooser::kKeyDown, tm_chooser::kKeyUp};
constexpr int kRounds = 8;

std::vector<std::uint8_t> catalogue_replies(const std::uint8_t *text, std::size_t size)
{
    std::vector<std::uint8_t> replies;
    unsigned char header[tm_wire::kReplyHeader];
    tm_wire::encode_reply_header(header, 0, static_cast<std::uint32_t>(size));
    for (int i = 0; i < kRounds; ++i) {
        replies.insert(replies.end(), header, header + sizeof header);
        replies.insert(replies.end(), text, text + size);
    }
    return replies;
}

void check_level(ChooserLevel *level)
{
    FUZZ_CHECK(level->nDir >= 0 && static_cast<std::size_t>(level->nDir) <= level->dirNam.size());
    FUZZ_CHECK(level->nDaq >= 0 && static_cast<std::size_t>(level->nDaq) <= level->daqNam.size());
    FUZZ_CHECK(level->nFile >= 0 && static_cast<std::size_t>(level->nFile) <= level->fileNam.size());
    FUZZ_CHECK(level->fileNam.size() <= level->fileMemSz.size() || level->nFile == 0);
    FUZZ_CHECK(static_cast<std::size_t>(level->nFile) <= level->fileDate.size());
    for (const auto *names : {&level->dirNam, &level->daqNam, &level->fileNam})
        for (const std::string &name : *names) FUZZ_CHECK(name.size() <= tm_chooser::kNameMax);

    for (int i = 0; i < level->nFile; ++i) {
        std::unique_ptr<char[]> name(new char[tm_chooser::kNameSize]);
        FUZZ_CHECK(getFileNam(i, name.get(), level) == 0);
        std::unique_ptr<char[]> date(new char[tm_chooser::kDateTextSize]);
        getFileDateAsString(i, date.get(), level);
        FUZZ_CHECK(std::memchr(date.get(), '\0', tm_chooser::kDateTextSize) != nullptr);
        double bytes = 0;
        FUZZ_CHECK(getFileMemSz(i, &bytes, level) == 0);
        std::unique_ptr<char[]> size_text(new char[tm_chooser::kSizeTextSize]);
        Curses_userFriendlyFileSize(size_text.get(), bytes);
        FUZZ_CHECK(std::memchr(size_text.get(), '\0', tm_chooser::kSizeTextSize) != nullptr);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    set_env("HOME", scratch_dir().c_str());
    set_env("VELDAN_Pelgo_Client_Home", nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1) return 0;
    const std::size_t key_count = data[0] % 32;
    if (size < 1 + key_count) return 0;
    const std::uint8_t *keys = data + 1;
    const std::vector<std::uint8_t> replies = catalogue_replies(data + 1 + key_count, size - 1 - key_count);
    ScriptedPeer server;
    server.preload(replies.data(), replies.size());
    server.end_replies();

    std::unique_ptr<char[]> url(new char[tm_chooser::kUrlSize]);
    std::memcpy(url.get(), tm_chooser::kRootUrl, tm_chooser::kRootUrlLength + 1);
    ChooserLevel *top = nullptr;
    stack_create(&top);

    std::size_t next_key = 0;
    for (int round = 0; round < kRounds; ++round) {
        if (top->needsQuery == 1) {
            const int result = query_Pelgo_server(server.stream(), url.get(), top);
            server.pending();  // discards the requests sent so far
            if (result != 0) break;
        }
        check_level(top);

        ChooserPane dir, files;
        chooser_init_panes(&dir, &files, top, 12, 12);
        bool ended = false;
        while (!ended && next_key < key_count) {
            const int key = kKeys[keys[next_key++] % (sizeof kKeys / sizeof kKeys[0])];
            ended = chooser_apply_key(key, &dir, &files, top, url.get()).ends == 1;
        }
        if (!ended) break;
        Curses_modifyChooserURL(&dir, &files, url.get(), &top);
        FUZZ_CHECK(std::memchr(url.get(), '\0', tm_chooser::kUrlSize) != nullptr);
        if (top->streamType != kStreamDirectory) break;
    }
    stack_clear(top);
    return 0;
}
