// The error record, the catalogue lookup and the error stack query.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "errors/error_record.h"
#include "scripted_peer.h"
#include "temp_dir.h"
#include "tmclient.h"
#include "common/xml_handles.h"

namespace {

// A client home whose config/PelgoErrorDB.xml holds the given entries.
class CatalogueTest : public ::testing::Test {
protected:
    // Googletest runs this before each test, after the members are built, so home_ is already
    // valid. The config directory must exist first, because an ofstream creates a file but never
    // its parent directory.
    void SetUp() override
    {
        mkdir((home_ + "/config").c_str(), 0700);
        setenv("VELDAN_Pelgo_Client_Home", home_.c_str(), 1);
    }
    // Wraps the entries in a root element, since XML allows only one. The temporary stream is
    // destroyed at the end of the statement, which flushes and closes the file before a lookup can
    // read it.
    void write_catalogue(const std::string &entries)
    {
        std::ofstream(home_ + "/config/PelgoErrorDB.xml") << "<?xml version=\"1.0\"?>\n<db>\n"
                                                          << entries << "</db>\n";
    }
    // Turns a result below 1 into a marker text, so that an attribute that is missing stays
    // distinct from one that is present but empty. A successful result counts the terminator:
    // "FIRST" gives 6 and an empty value gives 1.
    std::string lookup(int code, unsigned field, int *result = nullptr)
    {
        char work[tm_errors::kWorkBufferSize];
        const int rc = get_xml_string(code, work, field);
        if (result) *result = rc;
        return rc >= 1 ? std::string(work) : std::string("<none>");
    }
    // Must stay above home_, which is initialised from it: members are initialised in the order of
    // their declaration.
    TempDir clientHome_;
    std::string home_ = clientHome_.path();
};

TEST_F(CatalogueTest, RecordTakesNameAndDescriptionFromTheCatalogue)
{
    // The name here differs on purpose from the shipped BAD_BUFFER_SIZE, so the test passes only
    // if the text came from this file.
    write_catalogue("<errorCode code=\"-1209\" name=\"BAD_SIZE\" desc=\"Size below one.\"/>\n");
    EXPECT_EQ(gseerror(TM_ERR_BAD_BUFFER_SIZE, "Size of buffer must be a positive integer."),
              TM_ERR_BAD_BUFFER_SIZE);
    EXPECT_EQ(tmerrno, TM_ERR_BAD_BUFFER_SIZE);
    EXPECT_STREQ(tme.code, "-1209");
    EXPECT_STREQ(tme.message, "Size of buffer must be a positive integer.");
    EXPECT_STREQ(tme.name, "BAD_SIZE");
    EXPECT_STREQ(tme.description, "Size below one.");
}

TEST_F(CatalogueTest, LookupRules)
{
    // The wrongly cased element stands first, so it would win if element names were matched
    // without regard to case. Of two entries with the same code the earlier one counts. Codes are
    // read as leading digits: " -8xyz" is -8 and "abc" is 0. The nested entry is not found,
    // because only direct children of the root are searched.
    write_catalogue(
        "<ErrorCode code=\"-7\" name=\"WRONG_CASE\"/>\n"
        "<errorCode code=\"-7\" name=\"FIRST\" desc=\"\" remedy=\"R\" fatal=\"TRUE\"/>\n"
        "<errorCode code=\"-7\" name=\"SECOND\"/>\n"
        "<errorCode code=\" -8xyz\" name=\"DIGITS\"/>\n"
        "<errorCode code=\"abc\" name=\"ZERO\"/>\n"
        "<errorCode name=\"NO_CODE\"/>\n"
        "<group><errorCode code=\"-9\" name=\"NESTED\"/></group>\n");
    int rc = 0;
    EXPECT_EQ(lookup(-7, kFieldName, &rc), "FIRST");
    EXPECT_EQ(rc, 6);
    EXPECT_EQ(lookup(-7, kFieldDesc, &rc), "");  // present but empty
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(lookup(-7, kFieldRemedy), "R");
    EXPECT_EQ(lookup(-7, kFieldCode), "-7");
    EXPECT_EQ(lookup(-7, kFieldFatal), "TRUE");
    // A field number outside the five attributes fails like a missing attribute, although the
    // entry for -7 exists.
    EXPECT_EQ(lookup(-7, 5), "<none>");
    EXPECT_EQ(lookup(-8, kFieldName), "DIGITS");
    EXPECT_EQ(lookup(0, kFieldName), "ZERO");
    EXPECT_EQ(lookup(-9, kFieldName), "<none>");
    EXPECT_EQ(lookup(-8, kFieldDesc), "<none>");  // attribute missing
    EXPECT_EQ(get_xml_string(-7, nullptr, kFieldName), -1);
}

TEST_F(CatalogueTest, FallbackWithoutCatalogue)
{
    const char *fallback = "Cannot not find XML error database!";
    // An empty file and an unfinished tag both fail to parse. Opening the stream truncates the
    // file, so nothing of the first content remains in the second round.
    for (const char *content : {"", "<not-closed"}) {
        SCOPED_TRACE(content);
        std::ofstream(home_ + "/config/PelgoErrorDB.xml") << content;
        // Code and formatted message do not depend on the catalogue; only name and description
        // fall back.
        gseerror(TM_ERR_NULL_POINTER, "x %d", 5);
        EXPECT_STREQ(tme.name, fallback);
        EXPECT_STREQ(tme.description, fallback);
        EXPECT_STREQ(tme.code, "-1001");
        EXPECT_STREQ(tme.message, "x 5");
    }
}

// With no client home and no catalogue installed beside this program (a
// test program of the build, linked statically), the compiled-in copy of
// the shipped catalogue names every code as the file itself does.
TEST_F(CatalogueTest, WithoutAnyCatalogueFileTheCompiledInCopyNamesEveryCode)
{
    // Each code is looked up twice, first with the source tree as client home and then with no
    // home set, and both answers must match.
    const std::string shipped = TM_SOURCE_DIR;
    for (const int code : {TM_ERR_NULL_POINTER, TM_ERR_VALUE_OUT_OF_BOUNDS, TM_ERR_CONNECTION_FAILED,
                           TM_ERR_BAD_BUFFER_SIZE, TM_ERR_TIMED_OUT, TM_ERR_TIME_PARSE_ERROR,
                           TM_ERR_TIME_STRING_OVERFLOW}) {
        SCOPED_TRACE(code);
        setenv("VELDAN_Pelgo_Client_Home", shipped.c_str(), 1);
        gseerror(code, "m");
        // Copies are needed because the next gseerror overwrites the record.
        const std::string name = tme.name, description = tme.description;
        // Without this check both rounds could yield the fallback text and still compare equal.
        ASSERT_NE(name, "Cannot not find XML error database!");
        unsetenv("VELDAN_Pelgo_Client_Home");
        gseerror(code, "m");
        EXPECT_EQ(tme.name, name);
        EXPECT_EQ(tme.description, description);
    }
    // The record still holds the last code of the list, so this pins one name to a literal instead
    // of comparing two lookups. Reordering the list would break it.
    EXPECT_EQ(std::string("TIME_STRING_OVERFLOW"), tme.name);
}

TEST_F(CatalogueTest, OverlongHomeOrAttributeGivesTheFallback)
{
    // The two attributes are judged separately. The 5000-character name does not fit and gives the
    // fallback, while the 4095-character description, 4096 bytes with its terminator, is kept
    // whole.
    write_catalogue("<errorCode code=\"-1\" name=\"" + std::string(5000, 'N') + "\" desc=\"" +
                    std::string(4095, 'D') + "\"/>\n");
    gseerror(-1, "m");
    EXPECT_STREQ(tme.name, "Cannot not find XML error database!");
    EXPECT_EQ(std::strlen(tme.description), 4095u);

    // Repeated leading slashes still name the same directory, so it is the length of the path that
    // causes the fallback. Had the file been read, the description would be the 4095 letters from
    // above.
    setenv("VELDAN_Pelgo_Client_Home", (std::string(5000, '/') + home_).c_str(), 1);
    gseerror(-1, "m");
    EXPECT_STREQ(tme.description, "Cannot not find XML error database!");
}

TEST_F(CatalogueTest, LongMessageIsCutTo4095Characters)
{
    // The long text goes in as an argument of "%s", so the limit is tested on the formatted result
    // and not on the format string.
    const std::string longer(6000, 'm');
    gseerror(TM_ERR_VALUE_OUT_OF_BOUNDS, "%s", longer.c_str());
    EXPECT_EQ(std::string(tme.message), longer.substr(0, 4095));
}

TEST_F(CatalogueTest, ExternalEntitiesAreNotLoaded)
{
    // The target of the entity really exists and is readable, so an absent "SECRET" in the name
    // cannot be explained by a missing file.
    std::ofstream(home_ + "/secret") << "SECRET";
    std::ofstream(home_ + "/config/PelgoErrorDB.xml")
        << "<?xml version=\"1.0\"?>\n<!DOCTYPE db [<!ENTITY x SYSTEM \"file://" << home_
        << "/secret\">]>\n<db><errorCode code=\"-1\" name=\"&x;\"/></db>\n";
    gseerror(-1, "m");
    EXPECT_EQ(std::strstr(tme.name, "SECRET"), nullptr);
    unlink((home_ + "/secret").c_str());
}

// One internal entity of 100 KB referenced 20 000 times: 180 KB of text
// that would expand to 2 GB.
std::string quadratic_document(const std::string &root, const std::string &element)
{
    // The element argument must be an open start tag that ends in an attribute name, with no
    // equals sign. This function adds the equals sign, the quoted references and the closing of
    // the tag, so the whole expansion would land in that one attribute.
    std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE " + root + " [<!ENTITY a \"" +
                      std::string(100000, 'a') + "\">]>\n<" + root + ">" + element + "=\"";
    for (int k = 0; k < 20000; ++k) doc += "&a;";
    return doc + "\"/></" + root + ">\n";
}

TEST_F(CatalogueTest, CatalogueDeclaringEntitiesGivesTheFallback)
{
    // The three short documents differ in how the entity appears: used in the name, declared but
    // never used, and declared as a parameter entity. All must fall back, so the declaration alone
    // is enough for refusal, even when the entry's own text is plain.
    const std::string small =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE db [<!ENTITY n \"NAMED\">]>\n"
        "<db><errorCode code=\"-1\" name=\"&n;\" desc=\"d\"/></db>\n";
    const std::string unused =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE db [<!ENTITY n \"NAMED\">]>\n"
        "<db><errorCode code=\"-1\" name=\"plain\" desc=\"d\"/></db>\n";
    const std::string parameter =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE db [<!ENTITY % p \"\">]>\n"
        "<db><errorCode code=\"-1\" name=\"plain\" desc=\"d\"/></db>\n";
    for (const std::string &doc :
         {small, unused, parameter, quadratic_document("db", "<errorCode code=\"-1\" name")}) {
        // Only the start of the document goes into the trace, since the last one is far too long
        // for a failure message.
        SCOPED_TRACE(doc.substr(0, 60));
        std::ofstream(home_ + "/config/PelgoErrorDB.xml") << doc;
        // The call hands back the code it was given even when the catalogue is refused.
        EXPECT_EQ(gseerror(-1, "m"), -1);
        EXPECT_STREQ(tme.name, tm_errors::kFallbackText);
        EXPECT_STREQ(tme.description, tm_errors::kFallbackText);
    }
}

TEST_F(CatalogueTest, CharacterReferencesAndPredefinedEntitiesStillWork)
{
    // A DOCTYPE that declares no entities is accepted, so the refusal depends on declarations and
    // not on the DOCTYPE itself. Reference 53 decimal is the digit 5 and 41 hexadecimal is the
    // letter A, hence "N5A".
    std::ofstream(home_ + "/config/PelgoErrorDB.xml")
        << "<?xml version=\"1.0\"?>\n<!DOCTYPE db>\n"
           "<db><errorCode code=\"-1\" name=\"N&#53;&#x41;\" desc=\"&lt;&gt;&amp;&apos;&quot;\"/></db>\n";
    gseerror(-1, "m");
    EXPECT_STREQ(tme.name, "N5A");
    EXPECT_STREQ(tme.description, "<>&'\"");
}

// What stands where the catalogue belongs: only a regular file (or a link
// to one) is read; anything else gives the fallback text, and a FIFO with no
// writer must not block the failing call.
TEST_F(CatalogueTest, OnlyARegularFileIsRead)
{
    const std::string place = home_ + "/config/PelgoErrorDB.xml";
    const std::string target = home_ + "/target.xml";
    std::ofstream(target) << "<?xml version=\"1.0\"?><db><errorCode code=\"-1\" name=\"LINKED\"/></db>";
    // The make function creates the object at the catalogue's place and returns 0 on success, as
    // the system calls it wraps do. The name is what the record must then show.
    struct Case {
        const char *what;
        std::function<int()> make;
        const char *name;
    };
    // Every row needs the place to be free, because these calls fail if the name exists. SetUp
    // creates no catalogue file, and the loop removes each object at its end.
    const Case cases[] = {
        {"FIFO", [&] { return mkfifo(place.c_str(), 0600); }, tm_errors::kFallbackText},
        {"directory", [&] { return mkdir(place.c_str(), 0700); }, tm_errors::kFallbackText},
        {"link to a device", [&] { return symlink("/dev/zero", place.c_str()); }, tm_errors::kFallbackText},
        {"link to a regular file", [&] { return symlink(target.c_str(), place.c_str()); }, "LINKED"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.make(), 0);
        // Should the call block on the FIFO, a writer comes after 10 s to
        // end the wait and the test fails instead of hanging.
        std::atomic<bool> finished{false};
        // Written only by the watchdog thread and read after the join, so the check below sees its
        // final value.
        std::atomic<bool> unblocked{false};
        std::thread watchdog([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!finished) {
                if (std::chrono::steady_clock::now() > deadline) {
                    // On a FIFO, a non-blocking open for writing fails while no reader has it
                    // open. Success therefore shows that the lookup is waiting there, and the same
                    // open releases it; closing the descriptor then gives the reader end of file.
                    const int fd = open(place.c_str(), O_WRONLY | O_NONBLOCK);
                    if (fd >= 0) {
                        unblocked = true;
                        close(fd);
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        gseerror(-1, "m");
        // Must be set before the join, since the watchdog loops until it sees this flag. It looks
        // every 20 ms, so a passing case adds only about that much delay.
        finished = true;
        watchdog.join();
        EXPECT_FALSE(unblocked) << "the lookup blocked";
        EXPECT_STREQ(tme.name, c.name);
        // rmdir succeeds only for the directory case. The FIFO and the links then go through
        // unlink, which removes the link itself and leaves its target for the later row and the
        // final cleanup.
        if (rmdir(place.c_str()) != 0) unlink(place.c_str());
    }
    unlink(target.c_str());
}

TEST_F(CatalogueTest, UndecodableBytesGiveTheFallbackSilently)
{
    // The NUL byte is streamed as a one-character std::string, because a string literal would be
    // written only up to its first NUL.
    std::ofstream(home_ + "/config/PelgoErrorDB.xml")
        << "<?xml version=\"1.0\" encoding=\"SHIFT_JIS\"?><r><errorCode code=\"-1001\" name=\"n\xff\xfe"
        << std::string(1, '\0') << "x\"/></r>";
    // libxml2 reports parse errors on stderr by default, and a failing client call must not print
    // into the caller's output.
    testing::internal::CaptureStderr();
    gseerror(TM_ERR_NULL_POINTER, "x");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_STREQ(tme.name, "Cannot not find XML error database!");
}

class ErrorStackTest : public ::testing::Test {
protected:
    // The tests below expect the shipped texts, such as "BAD_BUFFER_SIZE".
    void SetUp() override { use_shipped_catalogue(); }
    ScriptedPeer peer;
    char buffer[2000];
    int length = -1;
};

TEST_F(ErrorStackTest, LocalRecordAnswersEachFieldRepeatedly)
{
    gseerror(TM_ERR_BAD_BUFFER_SIZE, "Size of buffer must be a positive integer.");
    struct Case {
        const char *request;
        const char *answer;
    };
    // The second round shows that a query neither clears nor uses up the record. The length counts
    // the terminator, so "-1209" gives 6.
    for (int round = 0; round < 2; ++round) {
        for (const Case c :
             {Case{"code", "-1209"}, Case{"message", "Size of buffer must be a positive integer."},
              Case{"name", "BAD_BUFFER_SIZE"},
              Case{"description", "A buffer size argument is not a positive number."}}) {
            SCOPED_TRACE(c.request);
            EXPECT_EQ(TM_Error_Stack(peer.stream(), c.request, buffer, sizeof buffer, &length), 0);
            EXPECT_STREQ(buffer, c.answer);
            EXPECT_EQ(length, static_cast<int>(std::strlen(c.answer)) + 1);
        }
    }
    EXPECT_EQ(peer.pending(), Bytes{});  // nothing went to the server
}

TEST_F(ErrorStackTest, LocalRecordIgnoresNearMisses)
{
    gseerror(TM_ERR_BAD_BUFFER_SIZE, "m");
    // Requests are compared exactly, including case and trailing blanks. "remedy" is an attribute
    // of the catalogue but not a field that this query answers.
    for (const char *request : {"Code", "code ", "codes", "", "remedy"}) {
        SCOPED_TRACE(request);
        // The sentinels tell an untouched buffer from an emptied one: an unknown request returns 0
        // and sets the length to 0, but writes nothing to the buffer.
        std::memset(buffer, 'Q', sizeof buffer);
        length = 99;
        EXPECT_EQ(TM_Error_Stack(peer.stream(), request, buffer, sizeof buffer, &length), 0);
        EXPECT_EQ(length, 0);
        EXPECT_EQ(buffer[0], 'Q');
    }
}

TEST_F(ErrorStackTest, LocalTextIsCutToTheBuffer)
{
    gseerror(TM_ERR_BAD_BUFFER_SIZE, "Size of buffer must be a positive integer.");
    // Five bytes hold "Size" and the terminator. A local text that is too long is cut without an
    // error, whereas a server text that does not fit is refused. With a size of 1 only the
    // terminator remains.
    EXPECT_EQ(TM_Error_Stack(peer.stream(), "message", buffer, 5, &length), 0);
    EXPECT_STREQ(buffer, "Size");
    EXPECT_EQ(length, 5);
    EXPECT_EQ(TM_Error_Stack(peer.stream(), "code", buffer, 1, &length), 0);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(length, 1);
}

TEST_F(ErrorStackTest, ServerAnswersWhenNoLocalErrorIsOnRecord)
{
    // A zero tmerrno is what sends the query to the server instead of the local record.
    tmerrno = 0;
    // The reply is queued before the call, because call and peer share this thread and nobody
    // could write it while the call waits.
    peer.write(reply(0, text_bytes("end of data")));
    EXPECT_EQ(TM_Error_Stack(peer.stream(), "message", buffer, sizeof buffer, &length), 0);
    // The first four bytes are the length, most significant first: 8 covers the byte 02 and the
    // seven letters of "message".
    EXPECT_EQ(peer.read_request(), hex("00 00 00 08 02") + text_bytes("message"));
    EXPECT_STREQ(buffer, "end of data");
    EXPECT_EQ(length, 12);

    // A successful reply without text becomes an empty string, whose length is 1 for the
    // terminator.
    peer.write(reply(0));
    EXPECT_EQ(TM_Error_Stack(peer.stream(), "code", buffer, sizeof buffer, &length), 0);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(length, 1);
}

TEST_F(ErrorStackTest, ServerBranchFailures)
{
    tmerrno = 0;
    // A server status is returned as it is and leaves tmerrno at 0, so the next query still goes
    // to the server.
    peer.write(reply(7));
    EXPECT_EQ(TM_Error_Stack(peer.stream(), "name", buffer, sizeof buffer, &length), 7);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(tmerrno, 0);

    // Four letters and a terminator need five bytes, one more than the buffer has.
    peer.write(reply(0, text_bytes("abcd")));
    EXPECT_EQ(TM_Error_Stack(peer.stream(), "name", buffer, 4, &length), TM_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(tmerrno, TM_ERR_BUFFER_TOO_SMALL);  // the next query answers locally
    EXPECT_EQ(TM_Error_Stack(peer.stream(), "code", buffer, sizeof buffer, &length), 0);
    EXPECT_STREQ(buffer, "-1207");

    // The failure above left an error on record, which would answer the next query locally;
    // clearing it leads back to the server branch.
    tmerrno = 0;
    const std::string overlong(257, 'r');
    EXPECT_EQ(TM_Error_Stack(peer.stream(), overlong.c_str(), buffer, sizeof buffer, &length),
              TM_ERR_VALUE_OUT_OF_BOUNDS);
    EXPECT_STREQ(tme.message, "Variable length exceeds maximum number of characters.");
    // Takes away the two "name" requests sent above. Nothing may be left after them, which proves
    // that neither the local "code" query nor the overlong request wrote to the stream.
    peer.read_request();
    peer.read_request();
    EXPECT_EQ(peer.pending(), Bytes{});
}

TEST_F(ErrorStackTest, ArgumentTestsRecordTheirOwnError)
{
    struct Case {
        const char *request;
        char *buf;
        int size;
        int *len;
        int code;
        const char *message;
    };
    // Each row spoils exactly one argument, so the code and message identify the check that
    // failed.
    const Case cases[] = {
        {nullptr, buffer, 10, &length, TM_ERR_NULL_POINTER, "Request string is NULL"},
        {"code", nullptr, 10, &length, TM_ERR_NULL_POINTER, "Buffer pointer is NULL"},
        {"code", buffer, 10, nullptr, TM_ERR_NULL_POINTER, "Length pointer is NULL"},
        {"code", buffer, 0, &length, TM_ERR_BAD_BUFFER_SIZE, "Size of buffer must be a positive integer."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // From the second row on, the previous row's error is on record. The argument checks must
        // therefore come before the local answer, or "code" would be answered instead of refused.
        EXPECT_EQ(TM_Error_Stack(peer.stream(), c.request, c.buf, c.size, c.len), c.code);
        EXPECT_EQ(tmerrno, c.code);
        EXPECT_STREQ(tme.message, c.message);
    }
}

// ---- TM_Error_Name, and the agreement of the header with the catalogue ----

// code -> name of every "#define TM_ERR_<name> (<code>)" in the public header.
std::map<int, std::string> header_codes()
{
    std::ifstream in(std::string(TM_SOURCE_DIR) + "/include/tmclient.h");
    std::stringstream text;
    text << in.rdbuf();
    // Kept in a named variable because the regex iterators point into this string for the whole
    // loop.
    const std::string header = text.str();
    // Finds a definition only if its value is a decimal number in parentheses; one written
    // differently would escape the comparisons below. TM_ERR_BAD_BUFFER_SIZE with (-1209) gives
    // the pair -1209 and "BAD_BUFFER_SIZE".
    const std::regex define(R"(#define\s+TM_ERR_([A-Z0-9_]+)\s+\((-?[0-9]+)\))");
    std::map<int, std::string> codes;
    for (std::sregex_iterator it(header.begin(), header.end(), define), end; it != end; ++it) {
        const int code = std::stoi((*it)[2]);
        // emplace keeps the first name and reports false for a repeated code, so two macros
        // sharing one value fail the test.
        EXPECT_TRUE(codes.emplace(code, (*it)[1]).second) << "code " << code << " defined twice";
    }
    return codes;
}

// code -> name of every errorCode entry of the shipped catalogue.
std::map<int, std::string> catalogue_codes()
{
    const std::string path = std::string(TM_SOURCE_DIR) + "/config/PelgoErrorDB.xml";
    const XmlDocPtr doc = parse_xml_file(path.c_str());
    EXPECT_TRUE(doc) << path;
    std::map<int, std::string> codes;
    // EXPECT_TRUE only records the failure, and a fatal ASSERT cannot be used in a function that
    // returns a value, so the null document needs its own exit.
    if (!doc) return codes;
    for (const xmlNode *entry = xmlDocGetRootElement(doc.get())->children; entry != nullptr;
         entry = entry->next) {
        // The line breaks between entries are text nodes among the root's children and must be
        // skipped, as must comments and other elements.
        if (entry->type != XML_ELEMENT_NODE || xmlStrcmp(entry->name, BAD_CAST "errorCode") != 0) continue;
        const XmlString code = xml_prop(entry, "code");
        const XmlString name = xml_prop(entry, "name");
        EXPECT_TRUE(code && name) << "an entry without code or name";
        if (!code || !name) continue;
        EXPECT_TRUE(codes.emplace(std::atoi(as_chars(code.get())), as_chars(name.get())).second)
            << "code " << as_chars(code.get()) << " listed twice";
    }
    return codes;
}

TEST(ErrorNameTest, EveryHeaderCodeGivesItsName)
{
    const std::map<int, std::string> codes = header_codes();
    // Guards against a loop that passes because the pattern matched nothing. Removing codes from
    // the header may require lowering this number.
    ASSERT_GE(codes.size(), 18u);  // the parse found the definitions
    for (const auto &[code, name] : codes) {
        SCOPED_TRACE(code);
        // Stops before the comparison below, which would otherwise build on a null pointer.
        ASSERT_NE(TM_Error_Name(code), nullptr);
        EXPECT_EQ(TM_Error_Name(code), name);
    }
    EXPECT_STREQ(TM_Error_Name(TM_ERR_BUFFER_TOO_SMALL), "BUFFER_TOO_SMALL");
    EXPECT_STREQ(TM_Error_Name(-1207), "BUFFER_TOO_SMALL");
}

TEST(ErrorNameTest, OtherValuesGiveNull)
{
    // Success, the configuration layer's plain -1, gaps between client
    // codes, server statuses (end of data; a full server, whose texts only
    // the server can give), the codes' positive twins, the extremes.
    for (const int code : {0, -1, -1000, -1002, -1099, -1103, -1204, -1206, -1211, -1300, -1405, -2030, -2060,
                           1001, 1207, 4, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(TM_Error_Name(code), nullptr);
    }
}

TEST(ErrorNameTest, TouchesNoRecord)
{
    gseerror(TM_ERR_NO_DATA, "Server returned no data?");
    // Keeps the address as well as the text, so the test notices a message that was replaced by an
    // equal copy.
    char *const message = tme.message;
    EXPECT_STREQ(TM_Error_Name(TM_ERR_TIMED_OUT), "TIMED_OUT");
    EXPECT_EQ(TM_Error_Name(12345), nullptr);
    EXPECT_EQ(tmerrno, TM_ERR_NO_DATA);
    EXPECT_EQ(tme.message, message);
    EXPECT_STREQ(tme.message, "Server returned no data?");
}

// Adding a client code means changing the header, the catalogue and TM_Error_Name together. The
// first loop finds catalogue entries that the function does not know or names differently; the
// second finds header codes that the catalogue lacks or names differently.
TEST(ErrorNameTest, CatalogueAndHeaderAgreeBothWays)
{
    const std::map<int, std::string> header = header_codes();
    const std::map<int, std::string> catalogue = catalogue_codes();
    // With an empty catalogue the first loop would check nothing and pass.
    ASSERT_FALSE(catalogue.empty());
    for (const auto &[code, name] : catalogue) {
        SCOPED_TRACE("catalogue entry " + std::to_string(code));
        const char *known = TM_Error_Name(code);
        ASSERT_NE(known, nullptr);
        EXPECT_EQ(name, known);
    }
    for (const auto &[code, name] : header) {
        SCOPED_TRACE("TM_ERR_" + name);
        const auto entry = catalogue.find(code);
        // Fatal, because the next line dereferences the iterator.
        ASSERT_NE(entry, catalogue.end());
        EXPECT_EQ(entry->second, name);
    }
}

// This is a plain TEST without a fixture, so it selects the shipped catalogue itself; the home
// variable may still hold what an earlier CatalogueTest put there.
TEST(ErrorNameTest, RecordedNameIsTheSameName)
{
    // The record looks the name up in the catalogue file; for every client
    // code it must say what TM_Error_Name says without one.
    use_shipped_catalogue();
    for (const auto &entry : header_codes()) {
        SCOPED_TRACE(entry.second);
        gseerror(entry.first, "test");
        EXPECT_STREQ(tme.name, TM_Error_Name(entry.first));
    }
}

}  // namespace
