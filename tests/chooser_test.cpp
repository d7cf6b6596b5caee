// Stream chooser: catalogue query, level records, texts, and navigation of
// the two panes (records only, no terminal).
#include "chooser/chooser.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "chooser/navigation.h"
#include "chooser/screen.h"
#include "common/civil_days.h"
#include "scripted_peer.h"
#include "temp_dir.h"
#include "tmclient.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

using tm_civil::days_from_civil;

// UR8 of a day of year (1-based) at a time of day.
double ur8_of(long year, int doy, int hour, int minute)
{
    // UR8 counts days from 1 January 1982, and day of year 1 adds nothing, hence the - 1. For
    // 2006, day 350, 12:30: 8766 days to the start of 2006, plus 349, gives 9115, and the time of
    // day adds 0.5208.
    const long day = days_from_civil(year, 1, 1) + doy - 1 - days_from_civil(1982, 1, 1);
    return static_cast<double>(day) + hour / 24.0 + minute / 1440.0;
}

std::string catalogue(const std::string &entries)
{
    return "<?xml version=\"1.0\"?><dir>" + entries + "</dir>";
}

std::vector<std::string> names(const std::vector<std::string> &list, int count)
{
    // A count beyond the list is held to its size, so a list that is too short shows up as an
    // unequal comparison and not as a read past its end.
    return std::vector<std::string>(list.begin(), list.begin() + std::min<std::size_t>(count, list.size()));
}

// What one catalogue query leaves behind: its result, the level it filled, its standard error
// output and the request frame the server received.
struct QueryRun {
    int rc = 0;
    ChooserLevel level;
    std::string err;
    Bytes request;
};

// Plays the server for one catalogue query of `url`.
QueryRun run_query(const std::string &url, const Bytes &replyFrame)
{
    QueryRun run;
    ScriptedPeer peer;
    // The reply is written from a thread of its own because a large one, such as the 20000 entries
    // of a test below, can fill the connection's buffer. Written before the query on this thread,
    // it could block for good with nobody reading.
    std::thread writer([&] { peer.write(replyFrame); });
    std::vector<char> buffer(url.begin(), url.end());
    // The query takes a writable buffer of kUrlSize characters. Padding with NUL also ends the
    // text, so url must be shorter than kUrlSize.
    buffer.resize(tm_chooser::kUrlSize, '\0');
    CaptureStderr();
    run.rc = query_Pelgo_server(peer.stream(), buffer.data(), &run.level);
    run.err = GetCapturedStderr();
    writer.join();
    // The query sent its request while it ran; the frame waits in the connection until it is read
    // here.
    run.request = peer.read_request();
    return run;
}

// The usual case: the text arrives as the body of a reply with status 0.
QueryRun run_query(const std::string &url, const std::string &text)
{
    return run_query(url, reply(0, text_bytes(text)));
}

// Only the exact types "d" and "f" make directories and files. Any other type, "file" and "F"
// included, lands among the data acquisition names, and both of those lists keep the order of the
// reply.
TEST(ChooserQuery, RootListsEntriesByKindWithoutParentEntry)
{
    const QueryRun r =
        run_query("pelgo://chooser/", catalogue("<file nm=\"a\" ty=\"d\"/>"
                                                "<file nm=\"live\" ty=\"r\"/>"
                                                "<file nm=\"b\" ty=\"d\"/>"
                                                "<file nm=\"x.ptp\" ty=\"f\" sz=\"12\" ur8=\"5.5\"/>"
                                                "<file nm=\"odd\" ty=\"file\"/>"
                                                "<file nm=\"F\" ty=\"F\"/>"));
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.request, request_frame(1, text_bytes("pelgo://chooser/")));
    EXPECT_EQ(r.level.atRoot, 1);
    EXPECT_EQ(r.level.needsQuery, 0);
    ASSERT_EQ(r.level.nDir, 2);
    EXPECT_EQ(names(r.level.dirNam, 2), (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(r.level.nDaq, 3);
    EXPECT_EQ(names(r.level.daqNam, 3), (std::vector<std::string>{"live", "odd", "F"}));
    ASSERT_EQ(r.level.nFile, 1);
    EXPECT_EQ(r.level.fileNam[0], "x.ptp");
    EXPECT_EQ(r.level.fileMemSz[0], 12.0);
    EXPECT_EQ(r.level.fileDate[0], 5.5);
    EXPECT_EQ(r.err, "");
}

// Only direct children named "file" that have a name count: the nested "deep" and the nameless
// entry are dropped. A missing type makes a data acquisition entry, and a missing size reads as 0.
TEST(ChooserQuery, BelowRootStartsWithParentEntryAndSkipsWhatIsNotAnEntry)
{
    const QueryRun r = run_query("pelgo://chooser//a",
                                 catalogue("text<!-- note --><entry nm=\"no\" ty=\"d\"/>"
                                           "<file nm=\"c\" ty=\"d\"><file nm=\"deep\" ty=\"d\"/></file>"
                                           "<file ty=\"d\"/>"
                                           "<file nm=\"untyped\"/>"
                                           "<file nm=\"nosize\" ty=\"f\" ur8=\"1\"/>"));
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.request, request_frame(1, text_bytes("pelgo://chooser//a")));
    EXPECT_EQ(r.level.atRoot, 0);
    ASSERT_EQ(r.level.nDir, 2);
    EXPECT_EQ(names(r.level.dirNam, 2), (std::vector<std::string>{"..", "c"}));
    ASSERT_EQ(r.level.nDaq, 1);
    EXPECT_EQ(r.level.daqNam[0], "untyped");
    ASSERT_EQ(r.level.nFile, 1);
    EXPECT_EQ(r.level.fileMemSz[0], 0.0);
}

// Size and time must move together with their name, or the pane would show them beside the wrong
// file. The size "3e3" also shows that sizes are read as reals.
TEST(ChooserQuery, FilesAreSortedGreatestNameFirstWithTheirSizesAndTimes)
{
    const QueryRun r =
        run_query("pelgo://chooser/", catalogue("<file nm=\"x1\" ty=\"f\" sz=\"1\" ur8=\"10\"/>"
                                                "<file nm=\"x3\" ty=\"f\" sz=\"3e3\" ur8=\"30\"/>"
                                                "<file nm=\"x2\" ty=\"f\" sz=\"2\" ur8=\"20\"/>"));
    ASSERT_EQ(r.rc, 0);
    ASSERT_EQ(r.level.nFile, 3);
    EXPECT_EQ(names(r.level.fileNam, 3), (std::vector<std::string>{"x3", "x2", "x1"}));
    EXPECT_EQ(r.level.fileMemSz, (std::vector<double>{3000, 2, 1}));
    EXPECT_EQ(r.level.fileDate, (std::vector<double>{30, 20, 10}));
}

TEST(ChooserQuery, FileTimeComesFromUr8OrFromTheNamesCharacterPositions)
{
    struct Case {
        const char *name;
        double expected;
    };
    // The positions count from 0 and the characters between the fields are not looked at, so
    // "2006x350y0945" reads like the form with underscores. Day 1 of 1970 lies before the 1982
    // epoch and day 400 is in no year, so both keep only their time of day.
    const Case cases[] = {
        // positions 11-14 year, 16-18 day of year, 20-21 hour, 22-23 minute
        {"tirsal_tenv2006_350_1230.ptp", ur8_of(2006, 350, 12, 30)},
        {"tirsal_tenv2006x350y0945", ur8_of(2006, 350, 9, 45)},
        // no valid day: the time of day on 1982-01-01
        {"tirsal_tenv1970_001_1230.ptp", 12 / 24.0 + 30 / 1440.0},
        {"tirsal_tenv2006_400_0600", 6 / 24.0},
        // fields past the end of the name read as empty
        {"tirsal_tenv2006_350_1", ur8_of(2006, 350, 1, 0)},
        {"short", 0.0},
    };
    std::string entries;
    for (const Case &c : cases) entries += std::string("<file nm=\"") + c.name + "\" ty=\"f\" sz=\"1\"/>";
    // The ur8 attribute must win over whatever the name's positions hold. The "zz" puts this file
    // first in the descending order, where the test looks for it.
    entries += "<file nm=\"zz_attribute_wins_2006_350_1230\" ty=\"f\" sz=\"1\" ur8=\"1234.25\"/>";

    const QueryRun r = run_query("pelgo://chooser/", catalogue(entries));
    ASSERT_EQ(r.rc, 0);
    ASSERT_EQ(r.level.nFile, 7);
    EXPECT_EQ(r.level.fileNam[0], "zz_attribute_wins_2006_350_1230");
    EXPECT_EQ(r.level.fileDate[0], 1234.25);
    for (const Case &c : cases) {
        // The level is sorted by name and not in the order of the cases, so each one is looked up.
        const auto at = std::find(r.level.fileNam.begin(), r.level.fileNam.end(), c.name);
        ASSERT_NE(at, r.level.fileNam.end()) << c.name;
        EXPECT_NEAR(r.level.fileDate[static_cast<std::size_t>(at - r.level.fileNam.begin())], c.expected,
                    1e-9)
            << c.name;
    }
}

TEST(ChooserQuery, ReplyThatIsNotXmlGivesMinusOneAndTheMessage)
{
    for (const std::string &text :
         {std::string(), std::string("not xml"), std::string("<dir><file></dir>")}) {
        // Cleared first, so that a value left by an earlier call cannot pass for one recorded by
        // this query.
        tmerrno = 0;
        const QueryRun r = run_query("pelgo://chooser/", text);
        EXPECT_EQ(r.rc, -1) << text;
        EXPECT_EQ(r.err, "XML for chooser not parsed successfully. \n") << text;
        EXPECT_EQ(tmerrno, 0) << "nothing is recorded";
    }
}

// The body holds a complete document, a NUL and then "<junk". Were the text behind the NUL parsed
// too, the document would be malformed and the query would give -1.
TEST(ChooserQuery, TextAfterANulByteIsNotParsed)
{
    const QueryRun r = run_query(
        "pelgo://chooser/",
        reply(0, text_bytes(catalogue("<file nm=\"a\" ty=\"d\"/>")) + Bytes{0} + text_bytes("<junk")));
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.level.nDir, 1);
}

// Status 7 comes back unchanged. The parent entry is there although no list arrived, and
// needsQuery is cleared even on failure.
TEST(ChooserQuery, FailedHelpRequestPassesItsResultAndKeepsTheParentEntry)
{
    const QueryRun r = run_query("pelgo://chooser//a", reply(7));
    EXPECT_EQ(r.rc, 7);
    EXPECT_EQ(r.level.needsQuery, 0);
    ASSERT_EQ(r.level.nDir, 1);
    EXPECT_EQ(r.level.dirNam[0], "..");
}

// Names of kNameMax characters are kept and longer ones are left out, whatever their kind. One
// file and one directory are too long here, which makes the 2 in the message, while the 8200
// numbered directories are all listed.
TEST(ChooserQuery, ListsMoreThanEightThousandEntriesAndLeavesOutOverlongNames)
{
    std::string entries;
    for (int k = 0; k < 8200; ++k) entries += "<file nm=\"" + std::to_string(k) + "\" ty=\"d\"/>";
    const std::string longest(tm_chooser::kNameMax, 'n');
    const std::string tooLong(tm_chooser::kNameMax + 1, 'n');
    entries += "<file nm=\"" + longest + "\" ty=\"f\" sz=\"1\"/>";
    entries += "<file nm=\"" + tooLong + "\" ty=\"f\" sz=\"1\"/>";
    entries += "<file nm=\"" + tooLong + "x\" ty=\"d\"/>";

    const QueryRun r = run_query("pelgo://chooser/", catalogue(entries));
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.level.nDir, 8200);
    EXPECT_EQ(r.level.dirNam[8199], "8199");
    ASSERT_EQ(r.level.nFile, 1);
    EXPECT_EQ(r.level.fileNam[0], longest);
    EXPECT_EQ(r.err, "Chooser: 2 catalogue entries left out (names longer than 767 characters).\n");
}

TEST(ChooserQuery, ReplyLargerThanAQuarterMegabyteIsListedWhole)
{
    std::string entries;
    // Starting at 100000 gives every number six digits, so descending byte order is also
    // descending numeric order and the first and last names are known. At 54 bytes an entry the
    // text is 1080000 bytes.
    for (int k = 0; k < 20000; ++k)
        entries +=
            "<file nm=\"f" + std::to_string(100000 + k) + ".ptp\" ty=\"f\" sz=\"1000\" ur8=\"9000.5\"/>";
    ASSERT_GT(entries.size(), 262144u * 2);
    const QueryRun r = run_query("pelgo://chooser/", catalogue(entries));
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.level.nFile, 20000);
    EXPECT_EQ(r.level.fileNam[0], "f119999.ptp");
    EXPECT_EQ(r.level.fileNam[19999], "f100000.ptp");
}

TEST(ChooserQuery, ExternalEntitiesAreNotLoaded)
{
    const QueryRun r = run_query("pelgo://chooser/",
                                 "<?xml version=\"1.0\"?>"
                                 "<!DOCTYPE dir [<!ENTITY e SYSTEM \"file:///etc/hostname\">]>"
                                 "<dir><file nm=\"&e;\" ty=\"d\"/></dir>");
    // Two outcomes are accepted: the parser refuses the document, or the reference leaves the name
    // empty. A name holding the contents of the file would fail.
    if (r.rc == 0) {
        ASSERT_EQ(r.level.nDir, 1);
        EXPECT_EQ(r.level.dirNam[0], "");
    }
}

// Setting index 9000 of an empty list grows it, with empty names in between, so 8999 reads as ""
// and succeeds. Index 9001 lies past the end: the getter returns -1 and still clears the output,
// so no old text is left in it.
TEST(ChooserLevels, AccessorsGrowTheListsAndRefuseWhatDoesNotFit)
{
    ChooserLevel level;
    char out[tm_chooser::kNameSize];
    EXPECT_EQ(setDirNam(9000, "far", &level), 0);
    EXPECT_EQ(getDirNam(9000, out, &level), 0);
    EXPECT_STREQ(out, "far");
    EXPECT_EQ(getDirNam(8999, out, &level), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(getDirNam(9001, out, &level), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(getDirNam(-1, out, &level), -1);
    EXPECT_EQ(setDaqNam(-1, "x", &level), -1);
    EXPECT_EQ(setFileNam(0, nullptr, &level), -1);

    const std::string longest(tm_chooser::kNameMax, 'a');
    EXPECT_EQ(setFileNam(0, longest.c_str(), &level), 0);
    EXPECT_EQ(getFileNam(0, out, &level), 0);
    EXPECT_EQ(out, longest);
    EXPECT_EQ(setFileNam(0, (longest + "b").c_str(), &level), -1);
    EXPECT_EQ(getFileNam(0, out, &level), 0);
    EXPECT_EQ(out, longest) << "a refused name leaves the entry as it was";

    double value = -1;
    EXPECT_EQ(setFileMemSz(3, 42.0, &level), 0);
    EXPECT_EQ(getFileMemSz(3, &value, &level), 0);
    EXPECT_EQ(value, 42.0);
    // Each list grows on its own. Only a size was set at index 3, so the date there does not
    // exist, and the getter returns -1 and sets the value to 0.
    EXPECT_EQ(getFileDate(3, &value, &level), -1);
    EXPECT_EQ(value, 0.0);
}

TEST(ChooserLevels, ChainPushesAndPopsLevels)
{
    ChooserLevel *top = nullptr;
    stack_create(&top);
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->streamType, 2);
    EXPECT_EQ(top->needsQuery, 1);
    EXPECT_EQ(top->previous, nullptr);
    ChooserLevel *first = top;
    // A mark on the first level: the pushed level must start with its own cursor at 0 and not take
    // over the 3.
    first->savedCursor = 3;
    stack_push(&top);
    EXPECT_EQ(top->previous, first);
    EXPECT_EQ(top->savedCursor, 0);
    EXPECT_EQ(top->needsQuery, 1);
    stack_push(&top);
    stack_pop(&top);
    stack_pop(&top);
    EXPECT_EQ(top, first);
    stack_push(&top);
    stack_push(&top);
    stack_clear(top);  // the sanitizer build reports any level left behind
}

// Bytes are compared, so "B" comes after every lower-case name and "" comes last. The three "b"
// records start with sizes 1, 4 and 7 and must stay in that order.
TEST(ChooserLevels, SortIsDescendingByteOrderAndKeepsEqualNamesInOrder)
{
    std::vector<std::string> n{"b", "B", "a", "b", "ab", "", "b"};
    std::vector<double> s{1, 2, 3, 4, 5, 6, 7};
    std::vector<double> t{10, 20, 30, 40, 50, 60, 70};
    sortFilenames(n, s, t, 7);
    EXPECT_EQ(n, (std::vector<std::string>{"b", "b", "b", "ab", "a", "B", ""}));
    EXPECT_EQ(s, (std::vector<double>{1, 4, 7, 5, 3, 2, 6}));
    EXPECT_EQ(t, (std::vector<double>{10, 40, 70, 50, 30, 20, 60}));

    // Only the first n records take part; a count beyond the lists is held to them.
    std::vector<std::string> m{"a", "c", "b"};
    std::vector<double> ms{1, 3, 2};
    std::vector<double> mt{1, 3, 2};
    // With n = 2 only "a" and "c" change places; "b" stays third although it belongs between them.
    sortFilenames(m, ms, mt, 2);
    EXPECT_EQ(m, (std::vector<std::string>{"c", "a", "b"}));
    sortFilenames(m, ms, mt, 100);
    EXPECT_EQ(m, (std::vector<std::string>{"c", "b", "a"}));
    EXPECT_EQ(ms, (std::vector<double>{3, 2, 1}));
    // A negative count sorts nothing.
    sortFilenames(m, ms, mt, -1);
    EXPECT_EQ(m, (std::vector<std::string>{"c", "b", "a"}));
}

TEST(ChooserTexts, SizeTextTable)
{
    struct Case {
        double bytes;
        const char *text;
    };
    // As the rows show, a value that reaches 999 moves on to the next unit, divided by 1000 and
    // cut to a whole number. So 999 becomes 0K, while 998999 is 998.999K and stays 998K. NaN ends
    // up in the largest unit as 0, and values beyond the range of an int are held to its limits.
    const Case cases[] = {
        {0, "    0B"},
        {998, "  998B"},
        {999, "    0K"},
        {1500, "    1K"},
        {998999, "  998K"},
        {999999, "    0M"},
        {2500000, "    2M"},
        {999999999, "    0G"},
        {5e9, "    5G"},
        {-5, "   -5B"},
        {std::numeric_limits<double>::quiet_NaN(), "    0G"},
        {1e300, "2147483647G"},
        {std::numeric_limits<double>::infinity(), "2147483647G"},
        {-1e300, "-2147483648B"},
    };
    for (const Case &c : cases) {
        // The longest text of the table, "-2147483648B", needs 13 characters with its NUL.
        char out[tm_chooser::kSizeTextSize];
        EXPECT_EQ(Curses_userFriendlyFileSize(out, c.bytes), 0);
        EXPECT_STREQ(out, c.text) << c.bytes;
    }
}

TEST(ChooserTexts, DateTextIsDateHourAndMinute)
{
    ChooserLevel level;
    // 56.789 seconds past 12:34 show that seconds are cut off: rounding to the minute would give
    // 12:35.
    const double noon = static_cast<double>(days_from_civil(2006, 12, 5) - days_from_civil(1982, 1, 1)) +
                        (12 * 3600 + 34 * 60 + 56.789) / 86400.0;
    setFileDate(0, noon, &level);
    setFileDate(1, std::numeric_limits<double>::quiet_NaN(), &level);
    char out[tm_chooser::kDateTextSize];
    EXPECT_EQ(getFileDateAsString(0, out, &level), 0);
    EXPECT_STREQ(out, "05-Dec-2006 12:34");
    // The month name must be English whatever the locale, and the call must leave the process's
    // time locale as it found it.
    EXPECT_STREQ(std::setlocale(LC_TIME, nullptr), "C");
    EXPECT_EQ(getFileDateAsString(1, out, &level), 0);
    EXPECT_STREQ(out, "?");
    EXPECT_EQ(getFileDateAsString(0, nullptr, &level), -1);
}

// ---- Navigation ----------------------------------------------------------

// A level with the given entries; "dirs" lists the directory names as the
// query stores them (".." first below the root).
ChooserLevel make_level(int nDaq, const std::vector<std::string> &dirs, int nFile, int atRoot)
{
    ChooserLevel level;
    level.atRoot = atRoot;
    for (int k = 0; k < nDaq; ++k) setDaqNam(k, ("daq" + std::to_string(k)).c_str(), &level);
    for (std::size_t k = 0; k < dirs.size(); ++k) setDirNam(static_cast<int>(k), dirs[k].c_str(), &level);
    for (int k = 0; k < nFile; ++k) {
        setFileNam(k, ("file" + std::to_string(k)).c_str(), &level);
        setFileMemSz(k, 1.0, &level);
        setFileDate(k, 1.0, &level);
    }
    // The counts are set by hand because the panes go by them. atRoot is a parameter of its own
    // and does not follow from "..", since one test below puts ".." at the root.
    level.nDaq = nDaq;
    level.nDir = static_cast<int>(dirs.size());
    level.nFile = nFile;
    level.needsQuery = 0;
    return level;
}

// n counts the parent entry: dir_names(8, true) gives ".." and d0 to d6.
std::vector<std::string> dir_names(int n, bool withParent)
{
    std::vector<std::string> out;
    if (withParent) out.push_back("..");
    for (int k = 0; static_cast<int>(out.size()) < n; ++k) out.push_back("d" + std::to_string(k));
    return out;
}

// The panes of a 24 x 80 screen: directory pane 6 rows (4 list rows), file
// pane 17 rows (15 list rows).
struct Screen {
    ChooserPane dir;
    ChooserPane files;
    // The panes start from the position saved in the level, so a second Screen on the same level
    // opens where a directory was last entered.
    explicit Screen(ChooserLevel &level) { chooser_init_panes(&dir, &files, &level, 6, 17); }
};

struct Keys {
    int ended = 0;  // result of the last key
    int refusals = 0;
};

// Applies each key, even behind one that ends the run, so an ending key belongs last in the list:
// ended tells of the last key only, while refusals add up over all of them.
Keys press(Screen &s, ChooserLevel &level, const std::vector<int> &keys, const char *url = "pelgo://chooser/")
{
    Keys k;
    CaptureStdout();
    for (int key : keys) {
        const ChooserStep result = chooser_apply_key(key, &s.dir, &s.files, &level, url);
        k.ended = result.ends;
        k.refusals += result.refusals;
    }
    EXPECT_EQ(GetCapturedStdout(), "") << "navigation reports refusals to the key loop and writes nothing";
    return k;
}

std::vector<int> repeat(int key, int times)
{
    return std::vector<int>(static_cast<std::size_t>(times), key);
}
std::vector<int> operator+(std::vector<int> a, const std::vector<int> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

constexpr int kDown = tm_chooser::kKeyDown;
constexpr int kUp = tm_chooser::kKeyUp;

// top is the index of the first entry on show and cursor the row within the pane, so the
// highlighted entry is top + cursor. A pane without the focus has cursor -1. The mark is 'v' on
// the bottom row with more entries below, '^' on the top row with more above, and otherwise a
// blank.
struct PaneState {
    int top;
    int cursor;
    int active;
    char mark;
};

bool operator==(const PaneState &a, const PaneState &b)
{
    return a.top == b.top && a.cursor == b.cursor && a.active == b.active && a.mark == b.mark;
}

// Lets a failed comparison print both states in readable form.
std::ostream &operator<<(std::ostream &os, const PaneState &p)
{
    return os << "{top " << p.top << ", cursor " << p.cursor << ", active " << p.active << ", mark '"
              << p.mark << "'}";
}

PaneState state(const ChooserPane &w)
{
    return {w.topLine, w.cursorLine, w.active, w.scrollMark};
}

// One row of the table: the lists, the keys pressed from the first directory on, then the expected
// state of both panes and the sum of refusals.
struct NavCase {
    const char *what;
    int nDirs;  // directories at the root (no "..")
    int nFiles;
    std::vector<int> keys;
    PaneState dir;
    PaneState files;
    int refusals;
};

// The directory pane shows 4 rows, so 10 entries end at top 6: of nine downs, three move the
// cursor to row 3 and six scroll. The tenth moves the focus to the files. A page is as many single
// steps as the pane has rows, so one 'n' goes from entry 0 to entry 4, which is top 1, cursor 3.
// In the directories, paging stops on the last entry, and only the next page key crosses over.
TEST(ChooserNavigation, KeysMoveHighlightsScrollAndFocusAsTabled)
{
    // Refusals are counted by step, not by key. Reaching the last file gives one, and so does each
    // further step down. With 20 files and 15 rows, the first 'n' goes to file 15; the second
    // needs 4 steps to file 19, which gives 1, and its other 11 steps are refused, 12 in all.
    // Scrolling back to the first directory likewise gives one refusal on arrival and one for the
    // next push.
    const NavCase cases[] = {
        {"down to row 4 marks more below", 10, 20, repeat(kDown, 3), {0, 3, 1, 'v'}, {0, -1, 0, ' '}, 0},
        {"down past row 4 scrolls", 10, 20, repeat(kDown, 4), {1, 3, 1, 'v'}, {0, -1, 0, ' '}, 0},
        {"last entry clears the mark", 10, 20, repeat(kDown, 9), {6, 3, 1, ' '}, {0, -1, 0, ' '}, 0},
        {"down off the last entry enters the files",
         10,
         20,
         repeat(kDown, 10),
         {6, -1, 0, ' '},
         {0, 0, 1, ' '},
         0},
        {"down off the last entry without files only signals",
         3,
         0,
         repeat(kDown, 3),
         {0, 2, 1, ' '},
         {0, -1, 0, ' '},
         1},
        {"down in a short file list stops on the last file",
         10,
         3,
         repeat(kDown, 13),
         {6, -1, 0, ' '},
         {0, 2, 1, ' '},
         2},
        {"up to row 1 with entries above marks them",
         10,
         20,
         repeat(kDown, 9) + repeat(kUp, 3),
         {6, 0, 1, '^'},
         {0, -1, 0, ' '},
         0},
        {"scrolling back to the top signals on arrival and push",
         10,
         20,
         repeat(kDown, 9) + repeat(kUp, 10),
         {0, 0, 1, ' '},
         {0, -1, 0, ' '},
         2},
        {"up on the first file returns to the last shown row",
         10,
         20,
         repeat(kDown, 10) + repeat(kUp, 1),
         {6, 3, 1, ' '},
         {0, -1, 0, ' '},
         0},
        {"up on the first file with a short list",
         3,
         20,
         repeat(kDown, 3) + repeat(kUp, 1),
         {0, 2, 1, ' '},
         {0, -1, 0, ' '},
         0},
        {"tab there and back restores both rows",
         10,
         20,
         repeat(kDown, 2) + repeat('\t', 1) + repeat(kDown, 5) + repeat('\t', 2),
         {0, -1, 0, ' '},
         {0, 5, 1, ' '},
         0},
        {"tab back to the directories",
         10,
         20,
         repeat(kDown, 2) + repeat('\t', 1) + repeat(kDown, 5) + repeat('\t', 1),
         {0, 2, 1, ' '},
         {0, -1, 0, ' '},
         0},
        {"tab without files signals", 10, 0, repeat('\t', 1), {0, 0, 1, ' '}, {0, -1, 0, ' '}, 1},
        {"next page moves one page", 10, 20, repeat('n', 1), {1, 3, 1, 'v'}, {0, -1, 0, ' '}, 0},
        {"next page stops on the last entry", 10, 20, repeat('N', 3), {6, 3, 1, ' '}, {0, -1, 0, ' '}, 0},
        {"next page on the last entry enters the files",
         10,
         20,
         repeat('N', 4),
         {6, -1, 0, ' '},
         {0, 0, 1, ' '},
         0},
        {"next page in the files, then to the last file",
         10,
         20,
         repeat(kDown, 10) + repeat('n', 2),
         {6, -1, 0, ' '},
         {5, 14, 1, ' '},
         12},
        {"prev page in the files stops at the pane top",
         10,
         20,
         repeat(kDown, 10) + repeat('n', 2) + repeat('p', 1),
         {6, -1, 0, ' '},
         {4, 0, 1, '^'},
         12},
        {"prev page on the first file returns to the directories",
         10,
         20,
         repeat(kDown, 10) + repeat('P', 1),
         {6, 3, 1, ' '},
         {0, -1, 0, ' '},
         0},
        {"prev page at the top of the directories signals each row",
         10,
         20,
         repeat('p', 1),
         {0, 0, 1, ' '},
         {0, -1, 0, ' '},
         4},
        {"other keys change nothing",
         10,
         20,
         std::vector<int>{'X', 'q', 'L', 'u', 27, ' '},
         {0, 0, 1, ' '},
         {0, -1, 0, ' '},
         0},
    };
    for (const NavCase &c : cases) {
        // Each case gets its own level and screen, because a used level may hold a saved position.
        // Without data acquisition names, entry k is directory k.
        ChooserLevel level = make_level(0, dir_names(c.nDirs, false), c.nFiles, 1);
        Screen s(level);
        const Keys k = press(s, level, c.keys);
        EXPECT_EQ(state(s.dir), c.dir) << c.what;
        EXPECT_EQ(state(s.files), c.files) << c.what;
        EXPECT_EQ(k.refusals, c.refusals) << c.what;
        EXPECT_EQ(k.ended, 0) << c.what;
    }
}

TEST(ChooserNavigation, EmptyDirectoryPaneRefusesMovesAndEnterButTabReachesTheFiles)
{
    ChooserLevel level = make_level(0, {}, 5, 1);
    Screen s(level);
    Keys k = press(s, level, {kUp, kDown, 'n', 'p', '\n'});
    // One refusal for each of the five keys: with no entries a page key refuses once, and not once
    // for each row.
    EXPECT_EQ(k.refusals, 5);
    EXPECT_EQ(k.ended, 0);
    EXPECT_EQ(state(s.dir), (PaneState{0, 0, 1, ' '}));

    k = press(s, level, {'\t', kDown});
    EXPECT_EQ(state(s.files), (PaneState{0, 1, 1, ' '}));
    // The first up goes from file 1 to file 0, the second leaves the file pane. There is no entry
    // to return to, so the directory pane goes back to row 0.
    k = press(s, level, {kUp, kUp});
    EXPECT_EQ(state(s.dir), (PaneState{0, 0, 1, ' '})) << "up off the first file, back to the empty pane";
    EXPECT_EQ(s.files.active, 0);
    k = press(s, level, {'\n'});
    EXPECT_EQ(k.refusals, 1);
    EXPECT_EQ(k.ended, 0);
}

// The key loop turns the refusals a key reports into the refusal signal.
TEST(ChooserScreen, EachRefusedStepSendsOneRefusalByte)
{
    // No refusals must write nothing, and three must write three bytes, so a refused page is
    // signalled once for each step.
    for (int count : {0, 1, 3}) {
        CaptureStdout();
        chooser_signal_refusals(count);
        EXPECT_EQ(GetCapturedStdout(), std::string(static_cast<std::size_t>(count), '\x03')) << count;
    }
}

TEST(ChooserNavigation, EnterGivesTheOutcomeOfTheSelection)
{
    // Below the root: daq0, daq1, "..", d0, d1.
    ChooserLevel level = make_level(2, {"..", "d0", "d1"}, 3, 0);
    {
        Screen s(level);
        // Entry 1 is daq1. The type of the chosen entry decides the stream type, not the row it
        // stands on.
        const Keys k = press(s, level, {kDown, '\n'});
        EXPECT_EQ(k.ended, 1);
        EXPECT_EQ(level.streamType, kStreamDaq);
    }
    {
        Screen s(level);
        // Four downs reach entry 4, d1, at top 1, cursor 3. This also shows that choosing daq1
        // saved no position: four downs from entry 1 would have run into the files.
        const Keys k = press(s, level, repeat(kDown, 4) + repeat('\n', 1));
        EXPECT_EQ(k.ended, 1);
        EXPECT_EQ(level.streamType, kStreamDirectory);
        EXPECT_EQ(level.savedCursor, 3);
        EXPECT_EQ(level.savedTop, 1);
    }
    {
        Screen s(level);  // a new run starts where the directory was entered
        EXPECT_EQ(state(s.dir), (PaneState{1, 3, 1, ' '}));
        // The tab leads from the directory pane to file 0, and down then selects file 1.
        const Keys k = press(s, level, {'\t', kDown, '\n'});
        EXPECT_EQ(k.ended, 1);
        EXPECT_EQ(level.streamType, kStreamFile);
    }
}

// With no stored file and no parent, L and U do nothing in either case. Only the small x exits; a
// capital X is ignored.
TEST(ChooserNavigation, LetterKeysEndTheRunWhenTheyApply)
{
    ChooserLevel root = make_level(0, {"a"}, 1, 1);
    Screen s(root);
    EXPECT_EQ(press(s, root, {'L', 'l', 'U', 'u', 'X'}).ended, 0);
    root.lastFileAvailable = 1;
    EXPECT_EQ(press(s, root, {'l'}).ended, 1);
    EXPECT_EQ(root.streamType, kStreamLastFile);
    EXPECT_EQ(press(s, root, {'x'}).ended, 1);
    EXPECT_EQ(root.streamType, kStreamExit);
}

// ---- URL and chain -------------------------------------------------------

struct Chooser {
    ChooserLevel *top = nullptr;
    char url[tm_chooser::kUrlSize] = "pelgo://chooser/";
    // The struct owns the whole chain of levels: created here, freed from the top down in the
    // destructor, whichever level a test stops on.
    Chooser() { stack_create(&top); }
    ~Chooser() { stack_clear(top); }
    void fill(int nDaq, const std::vector<std::string> &dirs, int nFile, int atRoot)
    {
        // make_level returns a level without a predecessor. Assigning it alone would cut the
        // chain, so there would be no way back up and the levels below would never be freed.
        ChooserLevel *previous = top->previous;
        *top = make_level(nDaq, dirs, nFile, atRoot);
        top->previous = previous;
    }
    // One screen run's keys, then the outcome applied as the screen does.
    Keys run(const std::vector<int> &keys)
    {
        Screen s(*top);
        const Keys k = press(s, *top, keys, url);
        // The outcome is applied only when a key ended the run, so refused keys leave URL and
        // chain alone. It takes the address of top because entering a directory pushes a level and
        // leaving one pops it.
        if (k.ended) Curses_modifyChooserURL(&s.dir, &s.files, url, &top);
        return k;
    }
};

TEST(ChooserUrl, EnteringAndLeavingDirectoriesGrowsAndCutsTheUrl)
{
    Chooser c;
    c.fill(0, {"x", "a"}, 0, 1);
    ChooserLevel *root = c.top;
    ASSERT_EQ(c.run({kDown, '\n'}).ended, 1);
    EXPECT_STREQ(c.url, "pelgo://chooser//a");
    ASSERT_NE(c.top, root);
    EXPECT_EQ(c.top->previous, root);
    EXPECT_EQ(c.top->streamType, kStreamDirectory);
    EXPECT_EQ(c.top->needsQuery, 1);

    // Stands in for the query that the new level still asks for through needsQuery.
    c.fill(0, {"..", "b"}, 0, 0);
    ChooserLevel *a = c.top;
    c.run({kDown, '\n'});
    EXPECT_STREQ(c.url, "pelgo://chooser//a/b");
    c.fill(0, {".."}, 0, 0);
    c.run({'\n'});
    EXPECT_STREQ(c.url, "pelgo://chooser//a");
    // The level of a itself is on top again and not a new one, which is why its cursor is kept.
    ASSERT_EQ(c.top, a);
    EXPECT_EQ(c.top->streamType, kStreamDirectory);
    EXPECT_EQ(c.top->savedCursor, 1) << "back on the level, the cursor is on b";

    c.run({'u'});
    EXPECT_STREQ(c.url, "pelgo://chooser/");
    EXPECT_EQ(c.top, root);
    EXPECT_EQ(c.run({'u'}).ended, 0) << "no way up from the root";
}

TEST(ChooserUrl, UpLeavesTheLevelWhenScrolledOrInTheFiles)
{
    Chooser c;
    c.fill(0, {"a"}, 0, 1);
    c.run({'\n'});
    // Eleven entries here: three data acquisition names, "..", and d0 to d6. The focus is in the
    // files when U is pressed, so going up must not depend on the highlighted entry.
    c.fill(3, dir_names(8, true), 4, 0);
    c.run({'\t', kDown, 'U'});
    EXPECT_STREQ(c.url, "pelgo://chooser/");
    EXPECT_EQ(c.top->previous, nullptr);
}

TEST(ChooserUrl, ParentEntryAfterDataAcquisitionNamesLeavesTheLevel)
{
    Chooser c;
    c.fill(0, {"a"}, 0, 1);
    c.run({'\n'});
    // Data acquisition names are listed before the directories, so ".." is entry 2 here. It has to
    // be known by its name and not by being the first row.
    c.fill(2, {"..", "d0", "d1"}, 0, 0);
    c.run({kDown, kDown, '\n'});  // third row
    EXPECT_STREQ(c.url, "pelgo://chooser/");
    EXPECT_EQ(c.top->previous, nullptr);
}

TEST(ChooserUrl, ChoosingAFileOrDataAcquisitionEntryAppendsItsName)
{
    Chooser c;
    c.fill(1, {"d"}, 3, 1);
    c.run({'\t', kDown, '\n'});
    EXPECT_EQ(c.top->streamType, kStreamFile);
    EXPECT_STREQ(c.url, "pelgo://chooser//file1");

    // The file's name is still in the URL, and the next choice would be appended to it. The level
    // needs no reset, as choosing a file neither pushed one nor saved a position.
    std::strcpy(c.url, "pelgo://chooser/");
    c.run({'\n'});
    EXPECT_EQ(c.top->streamType, kStreamDaq);
    EXPECT_STREQ(c.url, "pelgo://chooser//daq0");

    // Exit adds nothing: the URL stays as it was.
    c.run({'x'});
    EXPECT_STREQ(c.url, "pelgo://chooser//daq0");
}

TEST(ChooserUrl, EntryWhoseUrlWouldNotFitARequestIsRefused)
{
    // Every URL is sent as one request's text: 256 characters fit, 257 do
    // not.  At the root ("pelgo://chooser/" and "/"), a name of 239
    // characters gives 256; the 250-character name of a deep catalogue
    // gives 267.
    const std::size_t root = tm_chooser::kRootUrlLength;
    for (const std::size_t length : {std::size_t{239}, std::size_t{240}, std::size_t{250}}) {
        // The 1 is the slash between the root URL and the name: 16 + 1 + 239 = 256 still fits, and
        // 240 gives 257.
        const bool fits = root + 1 + length <= 256;
        SCOPED_TRACE(length);
        const std::string name(length, 'n');
        for (const bool file : {false, true}) {
            Chooser c;
            c.fill(0, {name}, 1, 1);
            // Both panes offer the same long name as their first entry, so Enter alone tests the
            // directory and Tab with Enter the file.
            setFileNam(0, name.c_str(), c.top);
            const Keys k = c.run(file ? std::vector<int>{'\t', '\n'} : std::vector<int>{'\n'});
            EXPECT_EQ(k.ended, fits ? 1 : 0) << (file ? "file" : "directory");
            EXPECT_EQ(k.refusals, fits ? 0 : 1) << (file ? "file" : "directory");
            // After a refusal the URL must be untouched, with its length back at the root's 16,
            // and not cut to fit.
            EXPECT_EQ(std::strlen(c.url), fits ? 256u : root);
            EXPECT_EQ(c.top->previous != nullptr, fits && !file)
                << "a directory is entered only when it fits";
        }
    }
}

TEST(ChooserUrl, StoredLastFileTooLongToSendIsRefused)
{
    ChooserLevel root = make_level(0, {"a"}, 1, 1);
    root.lastFileAvailable = 1;
    // The file is stored but its URL is too long for a request. L is then refused with a signal,
    // unlike the case without a stored file, where it does nothing, and the stream type stays at
    // its first value.
    root.lastFileTooLong = 1;
    Screen s(root);
    const Keys k = press(s, root, {'L', 'l'});
    EXPECT_EQ(k.ended, 0);
    EXPECT_EQ(k.refusals, 2);
    EXPECT_EQ(root.streamType, kStreamDirectory);
}

TEST(ChooserUrl, ParentEntryFromTheServerAtTheRootIsRefused)
{
    Chooser c;
    // A server may send an entry named ".." even for the root. There is no level to go back to, so
    // Enter on it must leave chain and URL as they are.
    c.fill(0, {"..", "a"}, 0, 1);
    const Keys k = c.run({'\n'});
    EXPECT_EQ(k.ended, 0);
    EXPECT_EQ(k.refusals, 1);
    EXPECT_STREQ(c.url, "pelgo://chooser/");
}

// ---- The chooser's entry, up to its first screen ---------------------------

class ChooserEntry : public testing::Test {
protected:
    // Keeps the user's own configuration, and any last file stored there, out of these tests.
    PrivateHome home_;
};

TEST_F(ChooserEntry, FirstQueryIsForTheRootAndItsFailureEndsTheChooser)
{
    struct Case {
        Bytes replyFrame;
        int rc;
        const char *err;
    };
    // An empty reply with status 0 is no XML and gives -1 with the message; any other status is
    // passed on as it is, without one.
    const Case cases[] = {
        {reply(0), -1, "XML for chooser not parsed successfully. \n"},
        {reply(9), 9, ""},
    };
    for (const Case &c : cases) {
        ScriptedPeer peer;
        peer.write(c.replyFrame);
        char url[tm_chooser::kUrlSize];
        // Fills the buffer with other text, to show that the chooser writes the root URL itself
        // and does not rely on what the caller left there.
        std::memset(url, 'z', sizeof url - 1);
        url[sizeof url - 1] = '\0';
        CaptureStderr();
        EXPECT_EQ(curses_chooserA(peer.stream(), url), c.rc);
        EXPECT_EQ(GetCapturedStderr(), c.err);
        EXPECT_EQ(peer.read_request(), request_frame(1, text_bytes("pelgo://chooser/")));
        EXPECT_STREQ(url, "pelgo://chooser/");
    }
}

// ---- Hand-over from stream selection ---------------------------------------

TEST_F(ChooserEntry, StreamSelectionRunsTheChooserOnlyForTheWholeWordInAnyCase)
{
    // The chooser is recognised by its first request, a catalogue query for the root where a
    // stream request would otherwise go out.
    for (const char *name : {"chooser", "Chooser", "CHOOSER", "cHoOsEr"}) {
        ScriptedPeer peer;
        peer.write(reply(0));  // a catalogue reply that is not XML ends the chooser with -1
        CaptureStderr();
        EXPECT_EQ(TM_Select_Stream(peer.stream(), name), -1) << name;
        GetCapturedStderr();
        EXPECT_EQ(peer.read_request(), request_frame(1, text_bytes("pelgo://chooser/"))) << name;
        EXPECT_EQ(peer.pending(), Bytes{}) << name << ": nothing sent after the chooser failed";
    }
    // Names that only resemble the word, a trailing blank and the empty name included, go to the
    // server unchanged as an ordinary stream request.
    for (const char *name : {"chooser ", "chooser/x", "choose", "chooserx", "xchooser", ""}) {
        ScriptedPeer peer;
        peer.write(reply(0));
        EXPECT_EQ(TM_Select_Stream_File(peer.stream(), name), 0) << name;
        EXPECT_EQ(peer.read_request(), request_frame(4, text_bytes(name))) << name;
    }
}

TEST_F(ChooserEntry, ServerStatusOfTheCatalogueQueryIsTheSelectionsResult)
{
    ScriptedPeer peer;
    // The server's status must come back as it is, and not as the -1 that stands for a reply
    // without XML. Nothing more is sent afterwards.
    peer.write(reply(-2031));
    EXPECT_EQ(TM_Select_Stream_File_c(peer.stream(), "chooser"), -2031);
    EXPECT_EQ(peer.read_request(), request_frame(1, text_bytes("pelgo://chooser/")));
    EXPECT_EQ(peer.pending(), Bytes{});
}

}  // namespace
