// The library as a guest in a program that uses libxml2 itself.  The
// library initialises libxml2 once and never cleans it up, so the host's
// parsers (in another thread, or a text reader between library calls) keep
// working, and the host's error handler is left as the host set it.
//
// Each host runs in a child process with a time limit: a crash or a hang of
// the host is a failed test, not a failed suite.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xmlreader.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "chooser/chooser.h"
#include "scripted_peer.h"
#include "tmclient.h"

namespace {

// Runs `host` in a child process for at most `seconds`.  "exit 0" when it
// returned 0; otherwise its exit code, the signal that ended it, or
// "timed out".
std::string run_host(const std::function<int()> &host, int seconds)
{
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) _exit(host());

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return "timed out";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
    return "stopped";
}

// One failing library call whose error goes through the catalogue.
bool failing_call_recorded()
{
    double value = 0;
    int count = 0;
    return TM_Get_Item_R8(-1, "X", &value, 0, &count) == TM_ERR_BAD_BUFFER_SIZE && tme.name != nullptr &&
           std::strcmp(tme.name, "BAD_BUFFER_SIZE") == 0;
}

// A host document in ISO-8859-1: its text passes through libxml2's encoding
// handlers, the state a clean-up would free.
std::string latin1_document(int entries)
{
    std::string doc = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<log>\n";
    for (int k = 0; k < entries; ++k)
        doc +=
            "<entry>Temp\xe9rature \xb0"
            "C</entry>\n";
    return doc + "</log>\n";
}
const char kEntryText[] =
    "Temp\xc3\xa9rature \xc2\xb0"
    "C";  // the same text in UTF-8

void host_error_handler(void *, const char *, ...) {}
int host_error_context;

TEST(LibxmlHost, SecondThreadParsesWhileTheLibraryRecordsErrors)
{
    use_shipped_catalogue();
    const std::string result = run_host(
        [] {
            xmlInitParser();
            const std::string doc = latin1_document(50);
            std::atomic<bool> done{false};
            std::atomic<int> bad_parses{0};
            std::thread parser([&] {
                while (!done) {
                    xmlDoc *parsed =
                        xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "host.xml", nullptr, 0);
                    const xmlNode *root = parsed ? xmlDocGetRootElement(parsed) : nullptr;
                    if (root == nullptr || xmlStrcmp(root->name, BAD_CAST "log") != 0) ++bad_parses;
                    xmlFreeDoc(parsed);
                }
            });
            int bad_calls = 0;
            for (int call = 0; call < 2000; ++call)
                if (!failing_call_recorded()) ++bad_calls;
            done = true;
            parser.join();
            if (bad_calls != 0 || bad_parses != 0) {
                std::fprintf(stderr, "%d calls, %d parses went wrong\n", bad_calls, bad_parses.load());
                return 1;
            }
            return 0;
        },
        60);
    EXPECT_EQ(result, "exit 0");
}

TEST(LibxmlHost, TextReaderKeepsReadingBetweenFailingCalls)
{
    use_shipped_catalogue();
    const std::string result = run_host(
        [] {
            xmlSetGenericErrorFunc(&host_error_context, host_error_handler);
            constexpr int kEntries = 2000;
            const std::string doc = latin1_document(kEntries);
            xmlTextReader *reader =
                xmlReaderForMemory(doc.data(), static_cast<int>(doc.size()), "host.xml", nullptr, 0);
            if (reader == nullptr) return 2;

            int texts = 0;
            int nodes = 0;
            int bad_calls = 0;
            int rc;
            while ((rc = xmlTextReaderRead(reader)) == 1) {
                if (xmlTextReaderNodeType(reader) == XML_READER_TYPE_TEXT) {
                    const xmlChar *value = xmlTextReaderConstValue(reader);
                    if (value != nullptr &&
                        std::strcmp(reinterpret_cast<const char *>(value), kEntryText) == 0)
                        ++texts;
                }
                if (!failing_call_recorded()) ++bad_calls;
                // Half way, a chooser query parses a catalogue reply too.
                if (++nodes == kEntries) {
                    ScriptedPeer peer;
                    peer.write(
                        reply(0, text_bytes("<?xml version=\"1.0\"?><dir><file nm=\"a\" ty=\"d\"/></dir>")));
                    char url[tm_chooser::kUrlSize] = "pelgo://chooser/";
                    ChooserLevel level;
                    if (query_Pelgo_server(peer.stream(), url, &level) != 0 || level.nDir != 1) ++bad_calls;
                }
            }
            xmlFreeTextReader(reader);
            const bool handler_kept = xmlGenericError == host_error_handler &&
                                      xmlGenericErrorContext == static_cast<void *>(&host_error_context);
            if (rc != 0 || texts != kEntries || bad_calls != 0 || !handler_kept) {
                std::fprintf(stderr, "end %d, %d texts, %d bad calls, handler %s\n", rc, texts, bad_calls,
                             handler_kept ? "kept" : "changed");
                return 1;
            }
            return 0;
        },
        60);
    EXPECT_EQ(result, "exit 0");
}

}  // namespace
