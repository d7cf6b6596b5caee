// The error record per thread: two threads fail at the same time, one with
// client errors, the other with server statuses, and each reads its own
// error back.  Also built with ThreadSanitizer (scripts/tsan.sh).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "scripted_peer.h"
#include "tmclient.h"

namespace {

constexpr int kRounds = 3000;
constexpr std::uint8_t kNoopCommand = 15;
const char kServerText[] = "status 7 from the server";

// Answers every no-op with status 7 and every other request (the error
// stack query) with kServerText, until the client ends its sending side.
void serve_statuses(ScriptedPeer &peer)
{
    for (;;) {
        Bytes request;
        try {
            request = peer.read_request();
        } catch (const std::runtime_error &) {
            return;
        }
        if (request.size() > 4 && request[4] == kNoopCommand)
            peer.write(reply(7));
        else
            peer.write(reply(0, text_bytes(kServerText)));
    }
}

TEST(ErrorRecordThreads, EachThreadReadsItsOwnErrorBack)
{
    use_shipped_catalogue();
    gseerror(TM_ERR_NO_DATA, "left on the main thread");

    ScriptedPeer peer;
    std::thread server([&] { serve_statuses(peer); });

    std::atomic<int> client_mismatches{0};
    std::atomic<int> status_mismatches{0};
    std::atomic<bool> fresh_record{false};

    std::thread client([&] {
        char buffer[64];
        int length = 0;
        double value = 0;
        int count = 0;
        for (int round = 0; round < kRounds; ++round) {
            const int rc = TM_Get_Item_R8(-1, "X", &value, 0, &count);
            const bool ok = rc == TM_ERR_BAD_BUFFER_SIZE && tmerrno == TM_ERR_BAD_BUFFER_SIZE &&
                            TM_Error_Stack(-1, "code", buffer, sizeof buffer, &length) == 0 &&
                            std::strcmp(buffer, "-1209") == 0 && tme.name != nullptr &&
                            std::strcmp(tme.name, "BAD_BUFFER_SIZE") == 0;
            if (!ok) ++client_mismatches;
        }
    });

    std::thread status([&] {
        fresh_record = tmerrno == 0 && tme.code == nullptr && tme.message == nullptr;
        char buffer[64];
        int length = 0;
        for (int round = 0; round < kRounds; ++round) {
            const int rc = TM_Noop(peer.stream());
            // With the other thread's error visible here, the stack query
            // would answer locally and never reach the server.
            const bool ok = rc == 7 && tmerrno == 0 &&
                            TM_Error_Stack(peer.stream(), "message", buffer, sizeof buffer, &length) == 0 &&
                            std::strcmp(buffer, kServerText) == 0;
            if (!ok) {
                ++status_mismatches;
                break;  // the exchange is out of step from here on
            }
        }
        ::shutdown(peer.stream(), SHUT_WR);
    });

    client.join();
    status.join();
    server.join();
    EXPECT_EQ(client_mismatches.load(), 0);
    EXPECT_EQ(status_mismatches.load(), 0);
    EXPECT_TRUE(fresh_record.load()) << "a new thread starts with an empty record";

    // The main thread's own record is untouched by both.
    EXPECT_EQ(tmerrno, TM_ERR_NO_DATA);
    ASSERT_NE(tme.message, nullptr);
    EXPECT_STREQ(tme.message, "left on the main thread");
}

}  // namespace
