// tmdump: its command line, its formatting of rows in each format, and the
// program against a real tmsim (every format, both selections, every type,
// failed items, end of data, --limit, a time-out, output to a file, the CSV
// read back by Python's csv module).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "item_list.h"
#include "loopback_server.h"
#include "netcdf_writer.h"
#include "options.h"
#include "program_run.h"
#include "progress.h"
#include "rows.h"
#include "scripted_peer.h"
#include "sim_process.h"
#include "tmclient.h"

namespace {

using tmdump::Format;
using tmdump::TimeColumns;

// ---------------------------------------------------------------------------
// Command line

std::string parse_error(std::vector<const char *> args)
{
    // parse_options takes an argv-shaped array whose first entry is the program's name, so the
    // tables list just the words after it. The insertion has to come before args.size() and
    // args.data() are taken, because it changes the count and may move the storage.
    args.insert(args.begin(), "tmdump");
    tmdump::Options options;
    std::string reason;
    const tmdump::Action action =
        tmdump::parse_options(static_cast<int>(args.size()), args.data(), &options, &reason);
    // The placeholder stands for an accepted line, help and version alike. It matches no expected
    // reason, so a mistake that parse_options lets through shows up as "<accepted>" in the failed
    // comparison instead of as an empty string.
    return action == tmdump::Action::usage_error ? reason : "<accepted>";
}

// Every row goes through parse_error and its reason is compared word for word, so a change to the
// wording or to a range in a message needs the same change here. The limits are tried just outside
// their ends: port 0 and 65536 against 1 to 65535, width 0 against a least width of 1.
TEST(TmdumpOptionsTest, UsageErrorsGiveTheirReason)
{
    // The expected text depends on which check speaks first when a line has several faults. A lone
    // X has an item but no stream and gets the stream message, and --domain a b c runs out of
    // words before the missing item can be reported. Reordering the checks in the parser can
    // therefore change these results.
    const struct {
        std::vector<const char *> args;
        const char *reason;
    } cases[] = {
        {{"X"}, "no stream: give --stream NAME or --from TIME --to TIME"},
        {{"--stream", "s"}, "no items: name at least one ITEM[:TYPE]"},
        {{"--stream", "s", "--from", "1", "--to", "2", "X"},
         "give either --stream or --from and --to, not both"},
        {{"--from", "1", "X"}, "--from needs --to"},
        {{"--to", "1", "X"}, "--to needs --from"},
        {{"--stream", "s", "X:i8"}, "unknown type 'i8' in 'X:i8': TYPE must be i4, r4, r8 or text"},
        {{"--stream", "s", ":r8"}, "empty item name in ':r8'"},
        {{"--stream", "s", "X:r4:0"}, "bad width '0' in 'X:r4:0': a count from 1 to 1048576"},
        {{"--stream", "s", "X", "X:i4"}, "item X given twice"},
        {{"--stream", "s", "--bogus", "X"}, "unknown option --bogus"},
        {{"--stream", "s", "X", "--limit"}, "--limit needs a value"},
        {{"--stream", "s", "--limit", "-1", "X"}, "--limit needs a count of events, 0 or more, not '-1'"},
        {{"--stream", "s", "--limit", "12x", "X"}, "--limit needs a count of events, 0 or more, not '12x'"},
        {{"--stream", "s", "--window", "0", "X"},
         "--window needs a count of events from 1 to 1048576, not '0'"},
        {{"--stream", "s", "--timeout", "soon", "X"},
         "--timeout needs milliseconds from 0 to 86400000, not 'soon'"},
        {{"--stream", "s", "--format", "xml", "X"}, "unknown format 'xml': csv, tsv, jsonl or netcdf"},
        {{"--stream", "s", "--time", "gps", "X"}, "unknown --time 'gps': ur8, iso or both"},
        {{"--stream", "s", "--domain", "a", "b", "c"},
         "--domain needs four words: MISSION SPACECRAFT INSTRUMENT EVENT"},
        {{"--from", "2006-13-01", "--to", "1", "X"},
         "cannot read the time '2006-13-01' of --from (a UR8 number, 2006-12-16T06:00:00Z, "
         "\"2006-12-16 06:00:00\", 2006-12-16T08:00+02:00 or 2006-350)"},
        {{"--from", "2006-12-17", "--to", "2006-12-16", "X"},
         "--from is after --to: give the earlier time first"},
        {{"--stream", "s", "--port", "0", "X"}, "--port needs a port from 1 to 65535, not '0'"},
        {{"--stream", "s", "--port", "65536", "X"}, "--port needs a port from 1 to 65535, not '65536'"},
        {{"--stream", "s", "--server", "", "X"}, "--server needs a host name or address"},
        {{"--stream", "s", "--retry-for", "-1", "X"},
         "--retry-for needs seconds from 0 to 2000000, not '-1'"},
        {{"--stream", "s", "--overwrite", "-o", "f", "X"},
         "--overwrite needs --follow (an export replaces its file only when complete)"},
        {{"--list-items"}, "no stream: give --stream NAME or --from TIME --to TIME"},
        {{"--stream", "s", "-o", "", "X"}, "-o needs a file name"},
        {{"--stream", "s", "--output=", "X"}, "--output needs a file name"},
        {{"--stream", "s", "--progress=yes", "X"}, "unknown option --progress"},
        {{"--stream", "s", "--domain=a", "X"},
         "--domain takes four words: --domain MISSION SPACECRAFT INSTRUMENT EVENT"},
        {{"--stream", "s", "-o=f", "X"}, "unknown option -o=f"},
        {{"--stream", "", "X"}, "--stream needs a stream name"},
        {{"--stream", "s", "--time-item=", "X"}, "--time-item needs an item name"},
    };
    for (const auto &c : cases) EXPECT_EQ(parse_error(c.args), c.reason) << c.args.front();
}

// One long command line sets many options at once and each field is then read back, which also
// shows that the options do not disturb one another and that items may follow them on the same
// line.
TEST(TmdumpOptionsTest, EveryOptionIsTaken)
{
    // Both spellings are mixed on purpose of coverage: "--to=9116" carries its value after the
    // equals sign, "--from" takes the next word. The "--" near the end stops option reading, so
    // "-D:r4:3" is taken as an item named -D with three reals and not as an unknown option.
    const char *args[] = {"tmdump",
                          "--from",
                          "2006-350T00:00:00Z",
                          "--to=9116",
                          "--domain",
                          "m",
                          "s",
                          "i",
                          "e",
                          "--format=jsonl",
                          "--time",
                          "iso",
                          "--time-item",
                          "T",
                          "-o",
                          "out.txt",
                          "--limit",
                          "10",
                          "--window",
                          "7",
                          "--timeout",
                          "250",
                          "--no-progress",
                          "A",
                          "B:I4",
                          "C:text:5",
                          "--",
                          "-D:r4:3"};
    tmdump::Options o;
    std::string reason;
    // The element count of the array serves as argc, so words can be added to the list without
    // keeping a number in step. The assertion is fatal because the checks below read fields that
    // mean something after a successful parse.
    ASSERT_EQ(tmdump::parse_options(sizeof args / sizeof *args, args, &o, &reason), tmdump::Action::run)
        << reason;
    EXPECT_TRUE(o.range);
    // Day 350 of 2006 is 16 December, UR8 day 9115: 24 years from 1982 give 24 * 365 + 6 leap days
    // = 8766, and 349 more days give 9115. Whole days are exact in a double, so plain equality is
    // right here, while the fractional times of the next test need a tolerance.
    EXPECT_EQ(o.from, 9115.0);
    EXPECT_EQ(o.to, 9116.0);
    EXPECT_EQ(o.domain, (std::vector<std::string>{"m", "s", "i", "e"}));
    EXPECT_EQ(o.format, Format::jsonl);
    EXPECT_EQ(o.time, TimeColumns::iso);
    EXPECT_EQ(o.time_item, "T");
    EXPECT_EQ(o.output, "out.txt");
    EXPECT_EQ(o.limit, 10);
    EXPECT_EQ(o.window, 7);
    EXPECT_EQ(o.timeout_ms, 250);
    EXPECT_EQ(o.progress, 0);
    ASSERT_EQ(o.items.size(), 4u);
    // An item without a type becomes r8 with the default number of values, and the type word is
    // read without regard to case, as "B:I4" shows. For a text the width grows by one over what
    // was asked, while for numbers it is the count as given.
    const struct {
        const char *name;
        int type, width;
    } expected[] = {{"A", TM_ITEM_R8, tmdump::kDefaultValues},
                    {"B", TM_ITEM_I4, tmdump::kDefaultValues},
                    {"C", TM_ITEM_CHAR, 6},  // five bytes and the terminator
                    {"-D", TM_ITEM_R4, 3}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(o.items[i].name, expected[i].name);
        EXPECT_EQ(o.items[i].type, expected[i].type) << i;
        EXPECT_EQ(o.items[i].width, expected[i].width) << i;
    }

    // The line names a stream but no item, which would be a usage error on its own. Help has to be
    // answered before that completeness check, or a user could not ask for it in the middle of a
    // half-written command.
    const char *help[] = {"tmdump", "--stream", "s", "--help"};
    EXPECT_EQ(tmdump::parse_options(4, help, &o, &reason), tmdump::Action::help);
    const char *version[] = {"tmdump", "--version"};
    EXPECT_EQ(tmdump::parse_options(2, version, &o, &reason), tmdump::Action::version);
}

// Runs parse_time over texts it must take and texts it must refuse, and checks the library's error
// number after each group. Neither outcome may leave tmerrno set, since a later report could
// otherwise pick up a stale error.
TEST(TmdumpOptionsTest, TimesInEveryAcceptedForm)
{
    // 2006-12-16 is UR8 day 9115; 06:00:00 is a quarter day.  The forms are
    // the library's TM_UR8_from_Text (its own tests have the full table).
    const struct {
        // The expected values with half a second are built as (9115.25 * 86400 + 0.5) / 86400: the
        // day count is turned into seconds, the fraction added, and the sum turned back into days.
        // The offset forms check the direction of the correction: 08:00 at +02:00 and 01:00 at
        // -0500 are both 06:00 UTC.
        const char *text;
        double ur8;
    } good[] = {
        {"9115.25", 9115.25},
        {"-1.5", -1.5},
        {"2006-12-16T06:00:00Z", 9115.25},
        {"2006-12-16T06:00:00.5Z", (9115.25 * 86400 + 0.5) / 86400},
        {"2006-12-16T06:00:00,5", (9115.25 * 86400 + 0.5) / 86400},
        {"2006-350T06:00:00Z", 9115.25},
        {"2006-350T06", 9115.25},
        {"2006-12-16", 9115.0},
        {"2004-366", 8400.0},              // a leap year's last day
        {"2006-12-16 06:00:00", 9115.25},  // one space for the T
        {"2006-12-16 06:00:00.500", (9115.25 * 86400 + 0.5) / 86400},
        {"2006-12-16T08:00:00+02:00", 9115.25},  // an offset from UTC
        {"2006-12-16T01:00-0500", 9115.25},
        {"16-Dec-2006:06:00:00", 9115.25},  // the library's absolute text
    };
    for (const auto &c : good) {
        // Starting from NaN makes a forgotten result visible, because EXPECT_NEAR fails on NaN
        // whatever the expected value is. A start of 0 could look like a real time, the epoch
        // itself.
        double ur8 = NAN;
        EXPECT_TRUE(tmdump::parse_time(c.text, &ur8)) << c.text;
        // The tolerance of 1e-9 days is 86.4 microseconds, which is finer than the half-second
        // steps in the table but leaves room for the rounding of the division by 86400.
        EXPECT_NEAR(ur8, c.ur8, 1e-9) << c.text;  // within 0.1 ms
    }
    EXPECT_EQ(tmerrno, 0);

    // The refusals cover dates that do not exist (2006-02-29 and 2006-366, as 2006 is no leap
    // year), fields out of range, and words that strtod alone would accept, such as 0x10, nan and
    // inf. Trailing characters are refused too, even one space, and 20061216 is not taken for a
    // day count.
    for (const char *bad :
         {"", "x", "2006-12-32", "2006-02-29", "2006-366", "2006-000", "2006-12-16T24:00:00",
          "2006-12-16T06:60", "2006-12-16T06:00:00.", "2006-12-16T06:00:00Zx", "06-12-16", "0x10", "nan",
          "inf", "9115.25 ", "20061216"}) {
        double ur8 = 0;
        EXPECT_FALSE(tmdump::parse_time(bad, &ur8)) << bad;
    }
    EXPECT_EQ(tmerrno, 0);  // a refusal leaves nothing on record
}

// Covers the options that decide whether and how a broken read is continued. The first table holds
// refusals, the second the values stored, including the defaults when an option is left out.
TEST(TmdumpOptionsTest, ResumingAndFollowingOptions)
{
    const struct {
        std::vector<const char *> args;
        const char *reason;
    } refused[] = {
        {{"--stream", "s", "--retries", "-1", "X"},
         "--retries needs a count of reconnections from 0 to 1000000, not '-1'"},
        {{"--stream", "s", "--retries", "1000001", "X"},
         "--retries needs a count of reconnections from 0 to 1000000, not '1000001'"},
        {{"--stream", "s", "--follow", "--poll", "0", "X"},
         "--poll needs milliseconds from 1 to 86400000, not '0'"},
        {{"--stream", "s", "--follow", "--poll", "1s", "X"},
         "--poll needs milliseconds from 1 to 86400000, not '1s'"},
        {{"--stream", "s", "--poll", "100", "X"}, "--poll needs --follow"},
        {{"--stream", "s", "--follow=yes", "X"}, "unknown option --follow"},
    };
    // The fourth word is printed to tell the rows apart, since they all begin with --stream s. A
    // new row therefore needs at least four words, or this index runs past its end.
    for (const auto &c : refused) EXPECT_EQ(parse_error(c.args), c.reason) << c.args[3];

    // These rows hold "tmdump" themselves because they go straight to parse_options; the rows
    // above get it from parse_error.
    const struct {
        std::vector<const char *> args;
        int retries;
        bool follow;
        int poll_ms;
    } taken[] = {
        {{"tmdump", "--stream", "s", "X"}, -1, false, 1000},  // no count: the time decides
        {{"tmdump", "--stream", "s", "--retries", "0", "X"}, 0, false, 1000},
        {{"tmdump", "--stream", "s", "--retries=1000000", "--follow", "X"}, 1000000, true, 1000},
        {{"tmdump", "--from", "1", "--to", "2", "--poll=250", "--follow", "X"}, -1, true, 250},
        // The chooser picks its stream on a plain connection, which reads it.
        {{"tmdump", "--stream", "Chooser", "X"}, -1, false, 1000},
    };
    for (const auto &c : taken) {
        // A fresh Options for each row keeps a value set by one row from passing as the default of
        // the next. With a shared object, the --follow of the third row would still be set in the
        // rows after it.
        tmdump::Options o;
        std::string reason;
        ASSERT_EQ(tmdump::parse_options(static_cast<int>(c.args.size()), c.args.data(), &o, &reason),
                  tmdump::Action::run)
            << reason;
        EXPECT_EQ(o.retries, c.retries);
        EXPECT_EQ(o.follow, c.follow);
        EXPECT_EQ(o.poll_ms, c.poll_ms);
        // No row gives --retry-for, so this is its default, one minute, held in milliseconds
        // although the option itself is given in seconds.
        EXPECT_EQ(o.retry_for_ms, 60000);
        // The expectation restates the rule for continuing a read: some reconnection is allowed or
        // the stream is followed, and the stream is not the chooser. With --retries 0 and no
        // --follow it is false; with no count (-1) it is true; for "Chooser" it is false although
        // the count is -1.
        EXPECT_EQ(o.resumable(), (c.retries != 0 || c.follow) && o.stream != "Chooser");
    }
}

// Checks the server options, the listing option and the help text that documents them. The last
// part ties the parser to its documentation: a word dropped from the help fails here.
TEST(TmdumpOptionsTest, ServerRetryTimeAndListingOptions)
{
    const char *args[] = {
        "tmdump",   "--server",    "ground.example", "--port",   "6001", "--threaded", "--retry-for", "5",
        "--follow", "--overwrite", "--list-items",   "--stream", "s",    "A",          "B:i4"};
    tmdump::Options o;
    std::string reason;
    ASSERT_EQ(tmdump::parse_options(sizeof args / sizeof *args, args, &o, &reason), tmdump::Action::run)
        << reason;
    EXPECT_EQ(o.server, "ground.example");
    EXPECT_EQ(o.port, 6001);
    EXPECT_TRUE(o.threaded);
    // The command line says 5 seconds and the field holds 5000 milliseconds. The range limit in
    // the refusal message, 2000000 seconds, still fits a 32-bit int after this multiplication by
    // 1000.
    EXPECT_EQ(o.retry_for_ms, 5000);
    EXPECT_TRUE(o.overwrite);
    EXPECT_TRUE(o.list_items);
    ASSERT_EQ(o.items.size(), 2u);
    // The type alone cannot tell "A" from "A:r8", as both end up as r8. The typed flag records the
    // difference, so that a listed type may replace the default but not a type the user wrote.
    EXPECT_FALSE(o.items[0].typed);  // the listed type, else r8
    EXPECT_EQ(o.items[0].type, TM_ITEM_R8);
    EXPECT_TRUE(o.items[1].typed);

    // --list-items needs no item.
    const char *listing[] = {"tmdump", "--list-items", "--from", "2006-12-16", "--to", "2006-12-17"};
    // A new object is needed because o already has list_items set and two items from the parse
    // above; reusing it could hide an error that an empty item list should not cause.
    tmdump::Options fresh;
    EXPECT_EQ(tmdump::parse_options(sizeof listing / sizeof *listing, listing, &fresh, &reason),
              tmdump::Action::run)
        << reason;

    // The help names what each server option overrides, and quotes a time
    // with a space.
    const std::string help = tmdump::usage_text();
    // "VELDAN_TM;" is searched with its semicolon so that the longer name VELDAN_TM_TIMEOUT, which
    // is also in the list, cannot satisfy it.
    for (const char *word : {"--server HOST", "VELDAN_Server", "--port N", "VELDAN_TM;", "--threaded",
                             "VELDAN_SERVER_THREADED", "--timeout MS", "VELDAN_TM_TIMEOUT", "--retry-for",
                             "\"2006-12-16 06:00:00\"", "+02:00", "--list-items", "--overwrite", "130/143"})
        EXPECT_NE(help.find(word), std::string::npos) << word;
}

// ---------------------------------------------------------------------------
// Formatting

TEST(TmdumpRowsTest, RealsAreTheShortestTextThatReadsBack)
{
    // The table covers values whose text is easy to get wrong: the sign of negative zero is kept,
    // 1.0 / 3 needs sixteen digits to read back, and NaN and infinity are written as words. JSON
    // cannot hold those words, so the row writer has to treat them separately there.
    const struct {
        double value;
        const char *text;
    } doubles[] = {{0.0, "0"},   {-0.0, "-0"},       {9115.25, "9115.25"},
                   {0.1, "0.1"}, {1e300, "1e+300"},  {1.0 / 3, "0.3333333333333333"},
                   {NAN, "nan"}, {-INFINITY, "-inf"}};
    for (const auto &c : doubles) {
        std::string out;
        tmdump::append_real(out, c.value);
        EXPECT_EQ(out, c.text);
    }
    std::string out;
    // The argument's type decides the digits. Passed as a float, 0.1f needs just "0.1" to read
    // back as the same float; widened to double first, it would need many more digits. Converting
    // a float on the way to append_real would therefore change the output.
    tmdump::append_real(out, 20.5f);
    out += ' ';
    tmdump::append_real(out, 0.1f);  // not 0.100000001490116...
    EXPECT_EQ(out, "20.5 0.1");

    // Every double of a sweep reads back to itself.
    double v = 9115.000057870371;
    // Each step is relative, about 0.0009 at this size, so 10000 steps walk from 9115 to about
    // 9124, the region of real event times, over values with no short decimal form. The comparison
    // is exact, as one lost last digit would make the text read back as a neighbouring double.
    for (int i = 0; i < 10000; ++i, v = std::nextafter(v, 1e9) * 1.0000001) {
        std::string text;
        tmdump::append_real(text, v);
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    }
}

TEST(TmdumpRowsTest, IsoTimesRoundToTheMillisecond)
{
    // Rounding is done on the whole time and not on the seconds field alone. 0.6 ms before
    // midnight is 59.9994 s and stays at 23:59:59.999, while 0.1 ms before midnight is 59.9999 s
    // and must carry through seconds, minutes, hours and the date. Negative values count back from
    // 1982: -4383 days is 12 * 365 + 3 leap days, which is 1970-01-01.
    const struct {
        double ur8;
        const char *text;
    } cases[] = {
        {0.0, "1982-01-01T00:00:00.000Z"},
        {9115.25, "2006-12-16T06:00:00.000Z"},
        {(9115.25 * 86400 + 0.5) / 86400, "2006-12-16T06:00:00.500Z"},
        {-0.25, "1981-12-31T18:00:00.000Z"},
        {(9115.0 * 86400 - 0.0006) / 86400, "2006-12-15T23:59:59.999Z"},
        {(9115.0 * 86400 - 0.0001) / 86400, "2006-12-16T00:00:00.000Z"},  // carried into the next day
        {8400.0, "2004-12-31T00:00:00.000Z"},
        {-4383.0, "1970-01-01T00:00:00.000Z"},
    };
    for (const auto &c : cases) {
        std::string out;
        EXPECT_TRUE(tmdump::append_iso_time(out, c.ur8));
        EXPECT_EQ(out, c.text);
    }
    // A time that has no calendar form is refused with nothing appended, so a caller that ignores
    // the result is left with an empty field and not with part of a date. 1e12 days is finite but
    // far beyond the years the formatter accepts.
    for (double bad : {double(NAN), double(INFINITY), 1e12}) {
        std::string out;
        EXPECT_FALSE(tmdump::append_iso_time(out, bad));
        EXPECT_EQ(out, "");
    }
}

TEST(TmdumpRowsTest, TextsAreEscapedOneWayAndQuotedAsEachFormatRequires)
{
    // Printable ASCII and printable UTF-8 as they are; the backslash as \\;
    // every other byte as \xNN.  JSON holds the same escaped text.
    const struct {
        // The input is a std::string with an explicit length because some cases contain a NUL
        // byte, where a plain C string would end early. The three outputs can be C strings, since
        // escaping removes NULs.
        std::string text;
        const char *csv, *tsv, *json;
    } cases[] = {
        {"plain", "plain", "plain", "\"plain\""},
        {"", "\"\"", "", "\"\""},
        {"a,b", "\"a,b\"", "a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\"", "say \"hi\"", "\"say \\\"hi\\\"\""},
        {"two\nlines\r", "two\\x0alines\\x0d", "two\\x0alines\\x0d", "\"two\\\\x0alines\\\\x0d\""},
        {"tab\there\\", "tab\\x09here\\\\", "tab\\x09here\\\\", "\"tab\\\\x09here\\\\\\\\\""},
        {"\\x41", "\\\\x41", "\\\\x41", "\"\\\\\\\\x41\""},  // a literal backslash-x stays apart from a byte
        {std::string("a\0\x01\x7f\xff", 5), "a\\x00\\x01\\x7f\\xff", "a\\x00\\x01\\x7f\\xff",
         "\"a\\\\x00\\\\x01\\\\x7f\\\\xff\""},
        {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80",
         "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80\""},
        // Not printable UTF-8: a C1 control, an overlong NUL, a surrogate, a
        // code point beyond U+10FFFF, a sequence cut short, a lone
        // continuation byte.
        {"\xc2\x85", "\\xc2\\x85", "\\xc2\\x85", "\"\\\\xc2\\\\x85\""},
        {"\xc0\x80", "\\xc0\\x80", "\\xc0\\x80", "\"\\\\xc0\\\\x80\""},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80", "\"\\\\xed\\\\xa0\\\\x80\""},
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\\xf4\\x90\\x80\\x80",
         "\"\\\\xf4\\\\x90\\\\x80\\\\x80\""},
        {"\xe2\x9c,", "\"\\xe2\\x9c,\"", "\\xe2\\x9c,", "\"\\\\xe2\\\\x9c,\""},
        {"\x80z", "\\x80z", "\\x80z", "\"\\\\x80z\""},
        // Data, not a spreadsheet: a leading =, +, - or @ is kept as sent.
        {"=SUM(A1:A9)", "=SUM(A1:A9)", "=SUM(A1:A9)", "\"=SUM(A1:A9)\""},
        {"+1", "+1", "+1", "\"+1\""},
        {"-2", "-2", "-2", "\"-2\""},
        {"@cmd", "@cmd", "@cmd", "\"@cmd\""},
    };
    // The escape is applied first and the format's own quoting on top of it. A line feed becomes
    // the four characters \x0a in CSV and TSV, and JSON doubles the backslash so that its reader
    // gets the same four characters back. An empty text is quoted in CSV, which keeps it apart
    // from the empty field of a failed item; TSV has no such distinction.
    for (const auto &c : cases) {
        std::string csv, tsv, json;
        tmdump::append_text(csv, Format::csv, c.text.data(), c.text.size());
        tmdump::append_text(tsv, Format::tsv, c.text.data(), c.text.size());
        tmdump::append_text(json, Format::jsonl, c.text.data(), c.text.size());
        EXPECT_EQ(csv, c.csv) << c.text;
        EXPECT_EQ(tsv, c.tsv) << c.text;
        EXPECT_EQ(json, c.json) << c.text;
    }
}

// Valid UTF-8 with no control character (C0, DEL or C1).
bool printable_utf8(const std::string &text)
{
    // Serves as an independent check on the escaper, so it decodes the bytes itself and does not
    // call the code under test. The index moves by one for ASCII and by the length of the sequence
    // otherwise; an empty text passes.
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            if (lead < 0x20 || lead == 0x7F) return false;
            ++i;
            continue;
        }
        // The lead byte gives the length of the sequence. A byte from 0x80 to 0xBF can only
        // continue one, gets size 0 and is refused as a lead; a sequence that would run past the
        // end of the text is refused before its bytes are read.
        const std::size_t size = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
        if (size == 0 || i + size > text.size()) return false;
        // The mask keeps the payload bits of the lead: 0x1F for two bytes, 0x0F for three, 0x07
        // for four. For C3 A9 the lead gives 3, and shifting in the low six bits of A9 (0x29)
        // gives 0xE9, the letter é.
        std::uint32_t code = lead & (0x7Fu >> size);
        for (std::size_t k = 1; k < size; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
            code = code << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
        }
        // Indexed by sequence length, this is the smallest code point that needs that many bytes.
        // C0 80 decodes to 0, which is below 0x80, and is thus recognised as an overlong form; the
        // first two entries are placeholders for lengths that do not reach this line.
        const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        // The last comparison removes the C1 controls: C2 85 is well formed and passes the length
        // check, but its code point 0x85 lies below 0xA0 and is not printable. Surrogates are
        // refused here as well, since the three-byte pattern by itself can express them.
        if (code < smallest[size] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || code < 0xA0)
            return false;
        i += size;
    }
    return true;
}

// The documented reading of an escaped text: \\ is a backslash, \xNN a byte.
std::string unescape(const std::string &text)
{
    std::string out;
    // Expects complete escapes, as append_escaped writes them: a backslash is followed by another
    // one or by x and two hexadecimal digits. What is not a backslash is copied unchanged, so
    // UTF-8 sequences pass through byte by byte.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out.push_back(text[i]);
        } else if (text[i + 1] == '\\') {
            out.push_back('\\');
            ++i;
        } else {
            EXPECT_EQ(text[i + 1], 'x') << text;
            // For \x0a the two digits after the x are read as 10 and become one byte. The index
            // then moves by three and the loop adds one more, which steps over the four characters
            // of the escape.
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16)));
            i += 3;
        }
    }
    return out;
}

TEST(TmdumpRowsTest, EveryByteStringEscapesToPrintableUtf8ThatReadsBack)
{
    // Random texts biased towards the bytes that matter: controls, the
    // backslash, UTF-8 lead and continuation bytes.
    std::uint32_t seed = 12345;
    // The high bits: the low bits of this generator repeat after a few steps.
    auto next = [&seed] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
    // The bytes are chosen at the borders of the rules: both ends of the continuation range, leads
    // of two, three and four bytes, ED and F4 whose sequences are valid for some followers alone,
    // and x, which next to a backslash looks like an escape. Drawn side by side they form valid,
    // broken and overlong sequences.
    const unsigned char kBiased[] = {0,    9,    10,   '\\', 'x',  '"',  ',',  0x7F, 0x80, 0xBF,
                                     0xC2, 0xC3, 0xE2, 0xED, 0xF0, 0xF4, 0xFF, 0xA0, 0x9C, 'a'};
    // The generator starts from a fixed seed, so a failing round comes back on the next run.
    // Changing the order or number of draws inside the loop changes all later texts.
    for (int round = 0; round < 20000; ++round) {
        // Every other text is mostly plain letters, with long runs that
        // need nothing and a byte that matters here and there.
        const bool mostly_plain = round % 2 == 1;
        // The length runs from 0 to 39, so the empty text, which CSV has to quote, turns up along
        // with texts long enough for several escapes.
        std::string text(next() % 40, '\0');
        // In the mostly plain rounds eleven draws in twelve give a letter and the twelfth falls
        // through to the mixture; in the other rounds each byte comes from the mixture at once.
        // The mixture takes a byte of kBiased half of the time and an arbitrary byte otherwise.
        for (char &c : text)
            c = static_cast<char>(mostly_plain && next() % 12 != 0 ? 'a' + next() % 26
                                  : next() % 2                     ? kBiased[next() % sizeof kBiased]
                                                                   : next() % 256);
        std::string escaped;
        tmdump::append_escaped(escaped, text.data(), text.size());
        // Two properties together define a correct escaping: the result is printable UTF-8, and
        // reading it back gives the original bytes. Either one alone could be met by a wrong
        // escaper, for example one that drops bad bytes or one that changes nothing. The fatal
        // form stops at the first bad text.
        ASSERT_TRUE(printable_utf8(escaped)) << escaped;
        ASSERT_EQ(unescape(escaped), text) << escaped;
        std::string tsv;
        tmdump::append_text(tsv, Format::tsv, text.data(), text.size());
        // TSV needs nothing beyond the escaping, because a tab or a line end in the text has
        // already become \x09 or \x0a and cannot split the row.
        ASSERT_EQ(tsv, escaped);
        // CSV: the same text, in quotes (its quotes doubled) when it holds a
        // comma or a quote, or when it is empty.
        std::string quoted = "\"";
        for (const char c : escaped) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        quoted += '"';
        std::string csv;
        tmdump::append_text(csv, Format::csv, text.data(), text.size());
        // The condition looks at the escaped text, and for commas and quotes that is the same as
        // looking at the original, since the escaper passes both through unchanged. A line end
        // does not call for quotes because none is left after escaping.
        ASSERT_EQ(csv, text.empty() || escaped.find_first_of(",\"") != std::string::npos ? quoted : escaped);
    }
}

// One batch of two rows: an event time, an I4, a multi-valued R4 and a
// text; the second row's R4 failed with a server status and its time with
// a client error.
class RowsFixture : public ::testing::Test {
protected:
    // The arrays are laid out row by row, each row taking the full width of its column whether it
    // has values or not. With a width of 8, the second row's time would be at index 8; it stays 0
    // there because that row failed.
    double times[2 * 8] = {9115.25};
    int time_counts[2] = {1, 0}, time_statuses[2] = {0, TM_ERR_BUFFER_TOO_SMALL};
    // Width 2 with one value per row: 929 is row 0, the 0 after it is unused room, and -3 at index
    // 2 is row 1. Reading the values one after another without the width would give 0 for the
    // second row.
    int apid[2 * 2] = {929, 0, -3, 0};
    int apid_counts[2] = {1, 1}, apid_statuses[2] = {0, 0};
    float r4[2 * 4] = {20.0f, 20.5f, 0.1f, 0, 0, 0, 0, 0};
    int r4_counts[2] = {3, 0}, r4_statuses[2] = {0, -2040};
    // A text count includes the terminator, so "a,b" has count 4 and the empty text of row 1, at
    // index 8, has count 1. That makes an empty text different from a failed item, which has count
    // 0 and a status.
    char text[2 * 8] = {'a', ',', 'b', '\0', 0, 0, 0, 0, '\0'};
    int text_counts[2] = {4, 1}, text_statuses[2] = {0, 0};

    // The columns hold pointers into the arrays above. A test can therefore change a value or a
    // count in place and call table() afterwards, and the writer sees the change without the
    // columns being rebuilt.
    TM_Column time{"CCSDS_SCET_UR8", TM_ITEM_R8, 8, times, time_counts, time_statuses};
    TM_Column items[3] = {{"CCSDS_APID", TM_ITEM_I4, 2, apid, apid_counts, apid_statuses},
                          {"CCSDS_USER_DATA_R4", TM_ITEM_R4, 4, r4, r4_counts, r4_statuses},
                          {"NOTE", TM_ITEM_CHAR, 8, text, text_counts, text_statuses}};
    // The writer gets names, types and widths from these specs when it is built, before it sees a
    // batch. They repeat what the columns say and have to be kept in step with them, in the same
    // order.
    std::vector<tmdump::ItemSpec> specs = {
        {"CCSDS_APID", TM_ITEM_I4, 2}, {"CCSDS_USER_DATA_R4", TM_ITEM_R4, 4}, {"NOTE", TM_ITEM_CHAR, 8}};

    // Builds a new writer for each call, so no state from one format reaches the next, and returns
    // the header followed by both rows. The event time's name is passed separately because the
    // time columns have fixed names, while an error about the time is reported under the item's
    // own name.
    std::string table(Format format, TimeColumns time_columns)
    {
        tmdump::RowWriter writer(format, time_columns, "CCSDS_SCET_UR8", specs);
        writer.name_status(TM_ERR_BUFFER_TOO_SMALL, "BUFFER_TOO_SMALL");  // -2040 stays unnamed
        std::string out;
        writer.header(out);
        writer.row(out, time, items, 0);
        writer.row(out, time, items, 1);
        return out;
    }
};

// The same batch is written in different formats and compared as whole texts, so separators, line
// ends and the order of the columns are fixed along with the values.
TEST_F(RowsFixture, EachFormatWritesHeaderValuesAndFailedItems)
{
    // In row 1 the delimited formats leave failed fields empty, and ",,-3,," still has its five
    // places. JSON writes null and adds an errors object at the end of that row, which row 0 does
    // not have. The code -1207 gets the name given to name_status, while -2040 has a null name
    // because none was given.
    const struct {
        Format format;
        TimeColumns time;
        const char *expected;
    } cases[] = {
        {Format::csv, TimeColumns::both,
         "time_ur8,time_iso,CCSDS_APID,CCSDS_USER_DATA_R4,NOTE\n"
         "9115.25,2006-12-16T06:00:00.000Z,929,20 20.5 0.1,\"a,b\"\n"
         ",,-3,,\"\"\n"},
        {Format::csv, TimeColumns::ur8,
         "time_ur8,CCSDS_APID,CCSDS_USER_DATA_R4,NOTE\n9115.25,929,20 20.5 0.1,\"a,b\"\n,-3,,\"\"\n"},
        {Format::tsv, TimeColumns::iso,
         "time_iso\tCCSDS_APID\tCCSDS_USER_DATA_R4\tNOTE\n"
         "2006-12-16T06:00:00.000Z\t929\t20 20.5 0.1\ta,b\n"
         "\t-3\t\t\n"},
        {Format::jsonl, TimeColumns::both,
         "{\"time_ur8\":9115.25,\"time_iso\":\"2006-12-16T06:00:00.000Z\",\"CCSDS_APID\":929,"
         "\"CCSDS_USER_DATA_R4\":[20,20.5,0.1],\"NOTE\":\"a,b\"}\n"
         "{\"time_ur8\":null,\"time_iso\":null,\"CCSDS_APID\":-3,\"CCSDS_USER_DATA_R4\":null,\"NOTE\":\"\","
         "\"errors\":{\"CCSDS_SCET_UR8\":{\"code\":-1207,\"name\":\"BUFFER_TOO_SMALL\"},"
         "\"CCSDS_USER_DATA_R4\":{\"code\":-2040,\"name\":null}}}\n"},
    };
    for (const auto &c : cases) EXPECT_EQ(table(c.format, c.time), c.expected);
}

// A count can be larger than the row's room when the item has more values than were asked for. The
// writer must stop at the width, or it would print the next row's values and finally read beyond
// the array.
TEST_F(RowsFixture, CountsBeyondTheRowAreCutToIt)
{
    // Row 0 has room for four reals, so after 20, 20.5 and 0.1 the unused fourth entry appears as
    // 0, and nothing of row 1 follows it.
    r4_counts[0] = 1000;
    text_counts[0] = 1000;
    // Bytes 0 to 6 of the row are a, comma, b, NUL, x, NUL, NUL, and these seven are what the
    // expected line shows. The NUL in the middle does not end the text, because the count and not
    // the terminator decides the length.
    text[4] = 'x';  // the rest of the first text row: no terminator
    const std::vector<std::string> lines = [&] {
        std::vector<std::string> out;
        std::istringstream in(table(Format::csv, TimeColumns::ur8));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }();
    // The header and two rows; the assertion is fatal because the next check reads index 1.
    ASSERT_EQ(lines.size(), 3u);
    // Four reals; seven bytes of text, the eighth being the terminator's room.
    EXPECT_EQ(lines[1], "9115.25,929,20 20.5 0.1 0,\"a,b\\x00x\\x00\\x00\"");
}

TEST_F(RowsFixture, JsonHasNoNumberThatIsNotJson)
{
    // Inside a list the NaN becomes null and keeps its place, so the positions of the other values
    // stay right. The infinite time makes both time columns null. No errors object is expected,
    // because the statuses are 0: a value JSON cannot express is not a failed item.
    r4[1] = NAN;
    r4_counts[0] = 2;
    times[0] = INFINITY;
    const std::string out = table(Format::jsonl, TimeColumns::both);
    EXPECT_EQ(out.substr(0, out.find('\n')),
              "{\"time_ur8\":null,\"time_iso\":null,\"CCSDS_APID\":929,\"CCSDS_USER_DATA_R4\":[20,null],"
              "\"NOTE\":\"a,b\"}");
}

// Values at the edges of what each type holds, times far from the epoch
// and texts that need every kind of escape, formatted straight into the
// output buffer as an export does: the bytes each format has always given.
TEST(TmdumpRowsTest, AwkwardValuesKeepTheirBytesInEveryFormat)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Row 0 holds the extremes; the others a time each (before the epoch
    // by a nanosecond, a six-digit year, NaN, a year before 0) and a text.
    double times[5 * 8] = {9115.25, 0, 0, 0, 0, 0, 0, 0, -1e-9};
    // The width of the time column is 8, so indices 16, 24 and 32 are the first values of rows 2,
    // 3 and 4; row 1 is the ninth initialiser above.
    times[16] = 36499999.5;
    times[24] = nan;
    times[32] = -1000000.0;
    int time_counts[5] = {1, 1, 1, 1, 1}, none[5] = {};
    // The width is 3: row 0 takes the first three values and -1 is the first value of row 1. Row 2
    // has count 0 with a good status, which gives an empty field in CSV and TSV and an empty list
    // in JSON, not null.
    int ints[5 * 3] = {std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), 0, -1};
    int int_counts[5] = {3, 1, 0, 1, 1};
    // Row 0 runs from the smallest subnormal float to the largest finite one. 16777217 is 2^24 +
    // 1, which a float cannot hold; it is stored as 16777216, and that is the text expected.
    float floats[5 * 7] = {1e-45f,     std::numeric_limits<float>::max(), -0.0f, float(nan), -inf, 0.3f,
                           16777217.0f};
    int float_counts[5] = {7, 1, 1, 1, 1};
    // Here 0.1 + 0.2 needs seventeen digits to read back as itself, and 5e-324 is the smallest
    // positive double. The others lie near the points where the shortest form changes between
    // plain digits and an exponent.
    double doubles[5 * 8] = {
        5e-324, std::numeric_limits<double>::max(), 1e21, 0.1 + 0.2, 1e-7, 123456789012345680.0, -double(inf),
        2.5e-5};
    int double_counts[5] = {8, 1, 1, 1, 1};
    const std::string texts[5] = {"a\\b,\"c\"\xff", "\xc3\xa9\t,", "\"", "\xe2\x82", "x y"};
    char text[5 * 16] = {};
    int text_counts[5];
    // std::string::copy writes no terminator; the array is zeroed, so the byte after each text
    // already is one, and the count adds 1 for it. A text added to the list must stay below 16
    // bytes to leave that room.
    for (int r = 0; r < 5; ++r) {
        texts[r].copy(text + 16 * r, texts[r].size());
        text_counts[r] = static_cast<int>(texts[r].size()) + 1;
    }
    const TM_Column time{"T", TM_ITEM_R8, 8, times, time_counts, none};
    const TM_Column items[4] = {{"I", TM_ITEM_I4, 3, ints, int_counts, none},
                                {"F", TM_ITEM_R4, 7, floats, float_counts, none},
                                {"D", TM_ITEM_R8, 8, doubles, double_counts, none},
                                {"X", TM_ITEM_CHAR, 16, text, text_counts, none}};
    const std::vector<tmdump::ItemSpec> specs = {
        {"I", TM_ITEM_I4, 3}, {"F", TM_ITEM_R4, 7}, {"D", TM_ITEM_R8, 8}, {"X", TM_ITEM_CHAR, 16}};

    // The time of row 1, -1e-9 days, is 86.4 microseconds before the epoch and rounds up to
    // 1982-01-01, not to the last millisecond of 1981. A NaN time prints as nan with an empty ISO
    // field in the delimited formats and as null twice in JSON. An item with one value is a bare
    // number in JSON; the brackets appear for the lists.
    const struct {
        Format format;
        const char *expected;
    } cases[] = {
        {Format::csv,
         "time_ur8,time_iso,I,F,D,X\n"
         "9115.25,2006-12-16T06:00:00.000Z,-2147483648 2147483647 0,1e-45 3.4028235e+38 -0 nan -inf 0.3 "
         "16777216,"
         "5e-324 1.7976931348623157e+308 1e+21 0.30000000000000004 1e-07 123456789012345680 -inf 2.5e-05,"
         "\"a\\\\b,\"\"c\"\"\\xff\"\n"
         "-1e-09,1982-01-01T00:00:00.000Z,-1,0,0,\"\xc3\xa9\\x09,\"\n"
         "36499999.5,101915-08-10T12:00:00.000Z,,0,0,\"\"\"\"\n"
         "nan,,0,0,0,\\xe2\\x82\n"
         "-1e+06,-0756-02-04T00:00:00.000Z,0,0,0,x y\n"},
        {Format::tsv,
         "time_ur8\ttime_iso\tI\tF\tD\tX\n"
         "9115.25\t2006-12-16T06:00:00.000Z\t-2147483648 2147483647 0\t1e-45 3.4028235e+38 -0 nan -inf 0.3 "
         "16777216\t"
         "5e-324 1.7976931348623157e+308 1e+21 0.30000000000000004 1e-07 123456789012345680 -inf 2.5e-05\t"
         "a\\\\b,\"c\"\\xff\n"
         "-1e-09\t1982-01-01T00:00:00.000Z\t-1\t0\t0\t\xc3\xa9\\x09,\n"
         "36499999.5\t101915-08-10T12:00:00.000Z\t\t0\t0\t\"\n"
         "nan\t\t0\t0\t0\t\\xe2\\x82\n"
         "-1e+06\t-0756-02-04T00:00:00.000Z\t0\t0\t0\tx y\n"},
        {Format::jsonl,
         "{\"time_ur8\":9115.25,\"time_iso\":\"2006-12-16T06:00:00.000Z\",\"I\":[-2147483648,2147483647,0],"
         "\"F\":[1e-45,3.4028235e+38,-0,null,null,0.3,16777216],"
         "\"D\":[5e-324,1.7976931348623157e+308,1e+21,0.30000000000000004,1e-07,123456789012345680,null,2.5e-"
         "05],"
         "\"X\":\"a\\\\\\\\b,\\\"c\\\"\\\\xff\"}\n"
         "{\"time_ur8\":-1e-09,\"time_iso\":\"1982-01-01T00:00:00.000Z\",\"I\":-1,\"F\":0,\"D\":0,"
         "\"X\":\"\xc3\xa9\\\\x09,\"}\n"
         "{\"time_ur8\":36499999.5,\"time_iso\":\"101915-08-10T12:00:00.000Z\",\"I\":[],\"F\":0,\"D\":0,"
         "\"X\":\"\\\"\"}\n"
         "{\"time_ur8\":null,\"time_iso\":null,\"I\":0,\"F\":0,\"D\":0,\"X\":\"\\\\xe2\\\\x82\"}\n"
         "{\"time_ur8\":-1e+06,\"time_iso\":\"-0756-02-04T00:00:00.000Z\",\"I\":0,\"F\":0,\"D\":0,\"X\":\"x "
         "y\"}\n"},
    };
    for (const auto &c : cases) {
        tmdump::RowWriter writer(c.format, TimeColumns::both, "T", specs);
        // The other formatting tests append to a std::string; this one uses the TextBuffer, so
        // that both kinds of output are held to the same bytes. It has no string conversion here,
        // hence the copy built from data() and size().
        tmdump::TextBuffer out;
        writer.header(out);
        for (int r = 0; r < 5; ++r) writer.row(out, time, items, r);
        EXPECT_EQ(std::string(out.data(), out.size()), c.expected);
    }
}

// A batch of wide rows fills one buffer that grows many times over: the
// buffer holds exactly the rows, one after another, whatever it grew by.
TEST(TmdumpRowsTest, ABufferThatGrowsKeepsEveryRowWhole)
{
    // The texts have room for about 2.4 million bytes in all, and single rows are up to some four
    // thousand bytes long, so the buffer has to grow at many different fill levels.
    constexpr int kRows = 600, kWidth = 4097;
    std::vector<char> text(static_cast<std::size_t>(kRows) * kWidth);
    std::vector<int> counts(kRows), statuses(kRows, 0), time_counts(kRows, 1);
    std::vector<double> times(kRows * 8);
    for (int r = 0; r < kRows; ++r) {
        times[r * 8] = 9115.25 + r / 86400.0;
        // The remainder jumps about instead of rising steadily: row 0 has count 1, an empty text,
        // row 4 has 3989 and row 5 falls to 889. Long rows thus follow short ones, and growth is
        // needed at uneven points.
        counts[r] = 1 + (r * 997) % kWidth;  // lengths from empty to the whole width
        for (int k = 0; k < counts[r] - 1; ++k)
            text[r * kWidth + k] = static_cast<char>((r + k) % 7 == 0 ? ',' : 'a' + k % 26);
        // The control byte takes four characters once escaped, so the output of such a row is
        // longer than its input. Space reserved from the input length alone would be too small for
        // it. Empty rows are left out, as their first byte is the terminator.
        if (r % 5 == 0 && counts[r] > 1) text[r * kWidth] = '\x01';  // escapes: four bytes for one
    }
    const TM_Column time{"T", TM_ITEM_R8, 8, times.data(), time_counts.data(), statuses.data()};
    const TM_Column items[1] = {{"X", TM_ITEM_CHAR, kWidth, text.data(), counts.data(), statuses.data()}};
    for (const Format format : {Format::csv, Format::jsonl}) {
        tmdump::RowWriter writer(format, TimeColumns::both, "T", {{"X", TM_ITEM_CHAR, kWidth}});
        // The same rows go to the growing buffer and to a std::string, which serves as the
        // reference. The comparison shows whether growth lost, repeated or moved bytes, without a
        // huge expected text in the source.
        tmdump::TextBuffer out;
        std::string each;
        for (int r = 0; r < kRows; ++r) {
            writer.row(out, time, items, r);
            writer.row(each, time, items, r);
        }
        ASSERT_EQ(out.size(), each.size());
        // Comparing inside EXPECT_TRUE keeps a failure from printing two texts of megabytes, which
        // EXPECT_EQ would do.
        EXPECT_TRUE(std::string(out.data(), out.size()) == each);
        out.clear();
        writer.row(out, time, items, 1);
        // After clear() the buffer must start again from nothing. Row 1 is written into it and
        // compared with the second line of the reference, found after the first line end; that
        // works because no header was written and no text contains a raw line end.
        EXPECT_EQ(std::string(out.data(), out.size()), each.substr(each.find('\n') + 1, out.size()));
    }
}

TEST(TmdumpProgressTest, LineShowsCountRateTimeAndShare)
{
    // The rate 399.6 is rounded to 400, and the share is (9115.25 - 9115.0) / (9116.0 - 9115.0) =
    // 25%. The second call has neither a time nor a range, and both parts of the line disappear
    // instead of showing zeros.
    EXPECT_EQ(tmdump::Progress::line(1200, 399.6, true, 9115.25, true, 9115.0, 9116.0),
              "1200 events, 400 events/s, last 2006-12-16T06:00:00.000Z, 25% of the range");
    EXPECT_EQ(tmdump::Progress::line(0, 0, false, 0, false, 0, 0), "0 events, 0 events/s");
}

TEST(TmdumpProgressTest, LineCountsReconnectionsOnceThereAreAny)
{
    // The count of reconnections is the last argument and can be left out, as in the test above.
    // Zero adds nothing to the line, 1 is written in the singular and 23 in the plural.
    EXPECT_EQ(tmdump::Progress::line(10, 5, false, 0, false, 0, 0, 0), "10 events, 5 events/s");
    EXPECT_EQ(tmdump::Progress::line(10, 5, false, 0, false, 0, 0, 1),
              "10 events, 5 events/s, 1 reconnection");
    EXPECT_EQ(tmdump::Progress::line(1200, 399.6, true, 9115.25, true, 9115.0, 9116.0, 23),
              "1200 events, 400 events/s, last 2006-12-16T06:00:00.000Z, 25% of the range, 23 reconnections");
}

// ---------------------------------------------------------------------------
// The program against tmsim

const char kDefaultStream[] = "+level_zero/VELDAN/Tenvar/TIRSAL/tirsal_tenvar_2006_350_1_02.ptp";
// One event every 240 seconds fills a day of 86400 seconds with 360 events. Many expected line
// counts below are this number plus one for the header.
constexpr int kDefaultStreamEvents = 360;
constexpr double kDay350 = 9115.0;  // 2006-12-16 on the UR8 scale

// Event i of the default stream: 00:00:05 plus 240 s per event, plus a
// quarter second times (i mod 4).
double default_event_time(int i)
{
    // Event 1 is at 5 + 240 + 0.25 = 245.25 s. The last one, number 359, is at 5 + 86160 + 0.75 =
    // 86165.75 s, which is 23:56:05.750, the time the progress test expects at the end.
    return kDay350 + (5.0 + 240.0 * i + 0.25 * (i % 4)) / 86400.0;
}

// A final line end does not produce an extra empty line, so for complete output the size is the
// number of rows plus the header. A last line without its end counts too, which is why the
// full-disk test checks the last character separately.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The simulator and the private home directory are shared by the whole suite, as starting a server
// for each test would be slow; tests must not change the state of either. What a test writes goes
// into work_, which belongs to the single fixture object and so to one test.
class TmdumpSimTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The home directory is set up before the simulator starts, and the test process itself is
        // made a client by point_client_here, since one test reads the stream through the library
        // to compare values.
        home_ = new PrivateHome();
        ::setenv("VELDAN_Pelgo_Client_Home", TM_SOURCE_DIR, 1);
        sim_ = new SimProcess();
        sim_->point_client_here();
    }
    static void TearDownTestSuite()
    {
        // The result of stopping the simulator is checked as well, so a server that ended badly
        // during the suite is reported even if each test got its answers.
        EXPECT_EQ(sim_->stop(), 0);
        delete sim_;
        delete home_;
    }

    // tmdump against the simulator (or the server at `port`).
    ProgramRun dump(const std::vector<std::string> &args, int port = 0, bool threaded = false,
                    const std::vector<std::string> &more_env = {})
    {
        // The program gets its settings through this list, so HOME and the server's address are
        // those of the suite. Port 0 means the simulator; another number sends the program to a
        // scripted or dead server. Additions from more_env go last.
        std::vector<std::string> env = {
            "HOME=" + home_->path(), std::string("VELDAN_Pelgo_Client_Home=") + TM_SOURCE_DIR,
            "VELDAN_Server=127.0.0.1", "VELDAN_TM=" + std::to_string(port ? port : sim_->port())};
        if (threaded) env.push_back("VELDAN_SERVER_THREADED=1");
        env.insert(env.end(), more_env.begin(), more_env.end());
        std::vector<std::string> command = {TMDUMP_PROGRAM};
        command.insert(command.end(), args.begin(), args.end());
        ProgramRun run = run_program(command, work_.path(), in_environment(env));
        // This checks just that the program could be run. The exit status is left to the caller,
        // as many tests expect it to be 1 or 2.
        EXPECT_EQ(run.failure, "");
        return run;
    }

    static std::vector<std::string> default_stream(std::vector<std::string> items)
    {
        // The common words go in front and the caller's list behind them. That list may contain
        // options as well as items, because the parser accepts both in any order. With
        // --no-progress a clean run is expected to leave standard error empty.
        items.insert(items.begin(), {"--stream", kDefaultStream, "--no-progress"});
        return items;
    }

    // Not static, unlike the two below: the test framework makes a new fixture object for each
    // test, so file names like out.csv cannot meet a leftover from another test.
    TempDir work_;
    static SimProcess *sim_;
    static PrivateHome *home_;
};

SimProcess *TmdumpSimTest::sim_ = nullptr;
PrivateHome *TmdumpSimTest::home_ = nullptr;

TEST_F(TmdumpSimTest, EveryFormatWritesEveryEventOfTheStreamAndEndsAtTheEndOfData)
{
    // The time 9115 + 5 / 86400 has no short decimal form, so its text is made with append_real,
    // which has its own tests, instead of being typed into each expected row.
    std::string t0;
    tmdump::append_real(t0, default_event_time(0));
    // Adding 1 skips the plus sign at the start of the stream name; the event's source comes back
    // without it.
    const std::string source = kDefaultStream + 1;
    const struct {
        const char *format;
        const char *header;
        std::string first_row;
    } cases[] = {
        {"csv", "time_ur8,time_iso,CCSDS_APID,CCSDS_USER_DATA_R4,EVENT_SOURCE,CCSDS_SCET_UR8",
         t0 + ",2006-12-16T00:00:05.000Z,929,20 20.5 21 21.5 22 22.5 23 23.5," + source + "," + t0},
        {"tsv", "time_ur8\ttime_iso\tCCSDS_APID\tCCSDS_USER_DATA_R4\tEVENT_SOURCE\tCCSDS_SCET_UR8",
         t0 + "\t2006-12-16T00:00:05.000Z\t929\t20 20.5 21 21.5 22 22.5 23 23.5\t" + source + "\t" + t0},
        {"jsonl", nullptr,
         "{\"time_ur8\":" + t0 +
             ",\"time_iso\":\"2006-12-16T00:00:05.000Z\",\"CCSDS_APID\":929,"
             "\"CCSDS_USER_DATA_R4\":[20,20.5,21,21.5,22,22.5,23,23.5],\"EVENT_SOURCE\":\"" +
             source + "\",\"CCSDS_SCET_UR8\":" + t0 + "}"},
    };
    for (const auto &c : cases) {
        // CCSDS_SCET_UR8 is given without a type and must come out equal to the time column, which
        // is read from the same item. The expected rows therefore hold t0 at both ends.
        const ProgramRun o =
            dump(default_stream({"--format", c.format, "CCSDS_APID:i4", "CCSDS_USER_DATA_R4:r4",
                                 "EVENT_SOURCE:text", "CCSDS_SCET_UR8"}));
        EXPECT_EQ(o.status, 0) << c.format << ": " << o.err;
        EXPECT_EQ(o.err, "");
        std::vector<std::string> lines = lines_of(o.out);
        // JSON has its names in each row and no header, marked by the null pointer in the table.
        // Removing the header line from the other formats lets the same count and first-row checks
        // serve them all.
        if (c.header) {
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.front(), c.header);
            lines.erase(lines.begin());
        }
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(kDefaultStreamEvents)) << c.format;
        EXPECT_EQ(lines.front(), c.first_row) << c.format;
    }
}

// The two ends of the range are written in different forms, day of year and a date with a space,
// to show that both reach the server as times.
TEST_F(TmdumpSimTest, TimeRangeGivesTheDomainEventsInTimeOrder)
{
    // As in the simulator's own test: 60 + 130 + 60 events of three files.
    const ProgramRun o = dump({"--from", "2006-350T20:00:00Z", "--to", "2006-12-17 13:00:00", "--format",
                               "tsv", "--time", "iso", "--no-progress", "EVENT_SOURCE:text"});
    EXPECT_EQ(o.status, 0) << o.err;
    std::vector<std::string> lines = lines_of(o.out);
    ASSERT_EQ(lines.size(), 1u + 250u);
    EXPECT_EQ(lines[0], "time_iso\tEVENT_SOURCE");
    // ISO times of this fixed width sort as text in the same order as in time, so string
    // comparison is enough. Starting from the beginning of the range makes the first pass check
    // the lower limit, and the later ones check the order.
    std::string previous = "2006-12-16T20:00:00.000Z";
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string time = lines[i].substr(0, lines[i].find('\t'));
        EXPECT_LE(previous, time) << i;
        EXPECT_LE(time, "2006-12-17T13:00:00.000Z") << i;
        previous = time;
    }
}

TEST_F(TmdumpSimTest, ItemsFailingInSomeEventsLeaveTheirFieldsEmptyAndNameTheirStatus)
{
    // The first three packets: housekeeping (32 bytes of user data), science
    // (128: more than the 64 bytes given) and status text (35).
    const ProgramRun o = dump(default_stream(
        {"--format", "jsonl", "--time", "ur8", "--limit", "3", "CCSDS_USER_DATA:text:64", "CCSDS_APID:i4"}));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    const std::vector<std::string> lines = lines_of(o.out);
    ASSERT_EQ(lines.size(), 3u);
    // The housekeeping packet fits into 64 bytes, so its row has no errors object at all; the
    // object is written for rows with a failed item.
    EXPECT_EQ(lines[0].find("errors"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("\"CCSDS_USER_DATA\":null,"), std::string::npos) << lines[1];
    // The three closing braces are those of the one error, of the errors object and of the row, so
    // the pattern also proves that the errors come last. The failed item still has its key, with
    // null, and the other item of the same event is not affected.
    EXPECT_NE(
        lines[1].find(",\"errors\":{\"CCSDS_USER_DATA\":{\"code\":-1207,\"name\":\"BUFFER_TOO_SMALL\"}}}"),
        std::string::npos)
        << lines[1];
    EXPECT_NE(lines[2].find("\"CCSDS_USER_DATA\":\"TIRSAL STATUS n=0002 mode=CALIBRATE\""), std::string::npos)
        << lines[2];

    // In CSV the same field is simply empty.
    const ProgramRun csv = dump(default_stream({"--time", "ur8", "--limit", "2", "CCSDS_USER_DATA:text:64"}));
    EXPECT_EQ(csv.status, 0) << csv.err;
    const std::vector<std::string> rows = lines_of(csv.out);
    ASSERT_EQ(rows.size(), 3u);
    std::string t1;
    tmdump::append_real(t1, default_event_time(1));
    // The second event is the science packet that does not fit. Its field is empty without quotes,
    // whereas a text of length zero would have been written as a pair of quotes.
    EXPECT_EQ(rows[2], t1 + ",");
}

// The line for an item refused in every event: the server's name for the
// status where the reader could ask for it, else the status alone.
bool refusal_line(const std::string &line, const std::string &what, int status, const char *name)
{
    // Builds the expected line for one item. The first form is compared whole; the second by its
    // beginning, as explaining text may follow the status, for example "item CCSDS_APIDX fails in
    // every event: UNKNOWN_ITEM (-2040)". rfind with position 0 tests for a prefix.
    const std::string head = "tmdump: " + what + " fails in every event: ";
    return line == head + "server status " + std::to_string(status) + " (reason unknown)" ||
           line.rfind(head + name + " (" + std::to_string(status) + ")", 0) == 0;
}

TEST_F(TmdumpSimTest, AnItemFailingAlikeInEveryEventIsOneLineAndStatusOne)
{
    // A mistyped name or the wrong type fails in every event with one server
    // status: the caller's mistake, one line each, the header row written
    // (at once) and nothing more.
    struct Refused {
        // The text as it appears after "tmdump: ", so an item and the --time-item option can be
        // told apart by the same check.
        std::string what;
        int status;
        const char *name;
    };
    const Refused unknown_apidx{"item CCSDS_APIDX", -2040, "UNKNOWN_ITEM"};
    const Refused apid_r4{"item CCSDS_APID", -2041, "WRONG_ITEM_TYPE"};
    // Where several things are refused, the lines come in a fixed order, the event time first. In
    // the row that gives SCET both as the time item and as an item, it is reported once, under the
    // option. The row with --limit 1 shows that a single event is enough to decide.
    const struct {
        std::vector<std::string> args;
        std::vector<Refused> lines;
    } cases[] = {
        {default_stream({"CCSDS_APIDX:i4"}), {unknown_apidx}},
        {default_stream({"--retries", "0", "CCSDS_APIDX:i4"}), {unknown_apidx}},  // the plain read
        {default_stream({"CCSDS_APID:r4"}), {apid_r4}},
        {default_stream({"--format", "jsonl", "--limit", "1", "CCSDS_APID:i4", "CCSDS_APID2:r4"}),
         {{"item CCSDS_APID2", -2040, "UNKNOWN_ITEM"}}},
        // The event time's item is named by its option.
        {default_stream({"--time-item", "SCET", "CCSDS_APID:i4"}),
         {{"--time-item SCET", -2040, "UNKNOWN_ITEM"}}},
        {default_stream({"--time-item", "SCET", "SCET", "CCSDS_APID:r4"}),
         {{"--time-item SCET", -2040, "UNKNOWN_ITEM"}, apid_r4}},
        {{"--from", "2006-350T20:00:00Z", "--to", "2006-351T13:00:00Z", "--no-progress", "CCSDS_APIDX:i4"},
         {unknown_apidx}},
    };
    for (const auto &c : cases) {
        const ProgramRun o = dump(c.args);
        EXPECT_EQ(o.status, 1) << o.err;
        // The delimited formats may have written their header before the refusal was known, while
        // JSON writes nothing. A second line would mean that rows without their item were
        // exported.
        EXPECT_EQ(lines_of(o.out).size(), o.out.empty() ? 0u : 1u) << o.out;  // the header at most
        const std::vector<std::string> lines = lines_of(o.err);
        // The number of lines is settled first, because the loop uses one index for both lists.
        ASSERT_EQ(lines.size(), c.lines.size()) << o.err;
        for (std::size_t i = 0; i < lines.size(); ++i)
            EXPECT_TRUE(refusal_line(lines[i], c.lines[i].what, c.lines[i].status, c.lines[i].name))
                << lines[i];
    }

    // An empty selection has no event to judge by: the header, status 0,
    // and a line that says the range holds no events.
    const ProgramRun empty = dump({"--from", "1990-01-01", "--to", "1990-01-02", "--no-progress", "NO_ITEM"});
    // With no event the misspelled name cannot be noticed, so this run is a success and the header
    // still carries the name as given.
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, "time_ur8,time_iso,NO_ITEM\n");
    EXPECT_EQ(empty.err,
              "tmdump: no events in the range 1990-01-01T00:00:00.000Z to 1990-01-02T00:00:00.000Z\n");
}

TEST_F(TmdumpSimTest, LimitStopsAfterThatManyEvents)
{
    // With a window of 3, a limit of 5 ends inside the second window, and 1 ends inside the first.
    // The two large limits lie beyond the 360 events of the stream and must have no effect. A
    // limit of 0 still writes the header.
    for (const int limit : {0, 1, 5, 4096 + 3, 100000}) {
        const ProgramRun o =
            dump(default_stream({"--limit", std::to_string(limit), "--window", "3", "CCSDS_APID:i4"}));
        EXPECT_EQ(o.status, 0) << limit << ": " << o.err;
        EXPECT_EQ(lines_of(o.out).size(), 1u + std::min(limit, kDefaultStreamEvents)) << limit;
    }
}

TEST_F(TmdumpSimTest, CsvReadBackByPythonMatchesTheLibrarysValues)
{
    const std::string file = work_.path() + "/items.csv";
    const ProgramRun o = dump(default_stream({"-o", file, "--time", "ur8", "CCSDS_SCET_UR8", "CCSDS_APID:i4",
                                              "CCSDS_SEQUENCE_COUNT:i4", "CCSDS_USER_DATA_R4:r4",
                                              "CCSDS_USER_DATA:text:200", "EVENT_SOURCE:text"}));
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "");  // everything went to the file

    // Python's csv module reads the file, strict UTF-8 with no NUL; each
    // field comes back as its numbers in hexadecimal or, for the texts, its
    // bytes (escapes read back) in hexadecimal.
    const std::string script =
        "import csv, re, sys\n"
        "data = open(sys.argv[1], 'rb').read()\n"
        "assert b'\\0' not in data\n"
        "rows = list(csv.reader(data.decode('utf-8').splitlines()))\n"
        "def raw(field):\n"
        "    return re.sub(rb'\\\\(\\\\|x([0-9a-f]{2}))', lambda m: bytes([int(m.group(2), 16)]) "
        "if m.group(2) else b'\\\\', field.encode('utf-8'))\n"
        "print(','.join(rows[0]))\n"
        "for row in rows[1:]:\n"
        "    out = [' '.join(float(v).hex() for v in f.split()) for f in row[:5]]\n"
        "    out += [raw(f).hex() for f in row[5:]]\n"
        "    print('|'.join(out))\n";
    // The script prints numbers with float.hex, which loses no digit on the way back, and joins
    // the fields with a bar. Neither hexadecimal numbers nor hexadecimal bytes contain that
    // character, so the split below is unambiguous whatever the texts hold.
    const ProgramRun py = run_program({TM_PYTHON, "-c", script, file}, work_.path(), in_environment({}));
    EXPECT_EQ(py.failure, "");
    ASSERT_EQ(py.status, 0) << py.err;
    const std::vector<std::string> lines = lines_of(py.out);
    ASSERT_EQ(lines.size(), 1u + kDefaultStreamEvents);
    EXPECT_EQ(lines[0],
              "time_ur8,CCSDS_SCET_UR8,CCSDS_APID,CCSDS_SEQUENCE_COUNT,CCSDS_USER_DATA_R4,"
              "CCSDS_USER_DATA,EVENT_SOURCE");

    // The same values read event by event through the library.
    int stream = -1;
    // Opens the same stream a second time, now in this process and through the library's own
    // calls. The values found there are the reference; the exported file is compared with them and
    // not with another export.
    ASSERT_EQ(TM_Select_Domain(&stream, "veldan", "veldan_a", "tirsal", "packet"), 0);
    ASSERT_EQ(TM_Select_Stream(stream, kDefaultStream), 0);
    // strtod reads the hexadecimal notation of Python's float.hex exactly, so the comparisons
    // below can use equality. An empty field gives an empty list.
    auto numbers = [](const std::string &field) {
        std::vector<double> values;
        std::istringstream in(field);
        for (std::string token; in >> token;) values.push_back(std::strtod(token.c_str(), nullptr));
        return values;
    };
    // Produces the notation of Python's bytes.hex, two lower-case digits for each byte. The cast
    // to unsigned char matters for bytes from 0x80 up, which a signed char would turn into a
    // negative index.
    auto hex = [](const char *bytes, int length) {
        static const char kHex[] = "0123456789abcdef";
        std::string text;
        for (int i = 0; i < length; ++i) {
            text.push_back(kHex[static_cast<unsigned char>(bytes[i]) >> 4]);
            text.push_back(kHex[bytes[i] & 15]);
        }
        return text;
    };
    for (int e = 0; e < kDefaultStreamEvents; ++e) {
        // Moves the library to the next event, so it has to be called exactly once for each row; a
        // second call would shift all following comparisons by one.
        ASSERT_EQ(TM_Find_Event(stream), 0);
        std::vector<std::string> fields;
        std::istringstream row(lines[1 + e]);
        for (std::string field; std::getline(row, field, '|');) fields.push_back(field);
        // getline yields no field after a final bar, so a row whose last text is empty would come
        // out one short. Filling up to seven keeps the indices below valid and lets such a field
        // compare as empty.
        fields.resize(7);

        double time[4];
        int i4[4], count = 0;
        float r4[64];
        char text[256];
        ASSERT_EQ(TM_Get_Item_R8(stream, "CCSDS_SCET_UR8", time, 4, &count), 0);
        // Fields 0 and 1 hold the same value, once from the time column and once from the item of
        // the same name.
        EXPECT_EQ(numbers(fields[0]), std::vector<double>{time[0]}) << e;
        EXPECT_EQ(numbers(fields[1]), std::vector<double>{time[0]}) << e;
        ASSERT_EQ(TM_Get_Item_I4(stream, "CCSDS_APID", i4, 4, &count), 0);
        EXPECT_EQ(numbers(fields[2]), std::vector<double>{double(i4[0])}) << e;
        ASSERT_EQ(TM_Get_Item_I4(stream, "CCSDS_SEQUENCE_COUNT", i4, 4, &count), 0);
        EXPECT_EQ(numbers(fields[3]), std::vector<double>{double(i4[0])}) << e;
        ASSERT_EQ(TM_Get_Item_R4(stream, "CCSDS_USER_DATA_R4", r4, 64, &count), 0);
        // A 4-byte real's shortest text reads back to it as a 4-byte real.
        const std::vector<double> reals = numbers(fields[4]);
        // The text was the shortest for a float, but Python read it as a double. For 0.1f the file
        // says 0.1; as a double that is not the float's value, and narrowing it to float gives the
        // original back. Comparing as doubles would fail for such values.
        EXPECT_EQ(std::vector<float>(reals.begin(), reals.end()), std::vector<float>(r4, r4 + count)) << e;
        ASSERT_EQ(TM_Get_Item_Char(stream, "CCSDS_USER_DATA", text, sizeof text, &count), 0);
        // The library's count includes the terminator, which the export does not contain, hence
        // one less.
        EXPECT_EQ(fields[5], hex(text, count - 1)) << e;
        ASSERT_EQ(TM_Get_Item_Char(stream, "EVENT_SOURCE", text, sizeof text, &count), 0);
        EXPECT_EQ(fields[6], hex(text, count - 1)) << e;
    }
    EXPECT_EQ(TM_Close(stream), 0);
}

// Reads a NetCDF file of tmdump with xarray and compares it, value for
// value, with the CSV export of the same items: times (decoded to
// datetime64 without a warning, and the raw UR8), every type, multi-valued
// items through their counts, texts through their byte counts, and failed
// rows (empty in CSV, a fill value and a status in NetCDF).
const char kNetcdfAgainstCsv[] = R"PY(import csv, re, sys, warnings
import numpy as np
import netCDF4  # its own import warnings are not about the file
warnings.simplefilter("error")
import xarray as xr
nc, csvfile = sys.argv[1], sys.argv[2]
with xr.open_dataset(nc) as ds:
    ds.load()
with open(csvfile, 'rb') as f:
    rows = list(csv.reader(f.read().decode('utf-8').splitlines()))
head, rows = rows[0], rows[1:]
assert ds.sizes['time'] == len(rows), (ds.sizes['time'], len(rows))
assert ds['time'].dtype == np.dtype('datetime64[ns]'), ds['time'].dtype
def raw(field):
    return re.sub(rb'\\(\\|x([0-9a-f]{2}))', lambda m: bytes([int(m.group(2), 16)]) if m.group(2) else b'\\', field.encode('utf-8'))
epoch = np.datetime64('1982-01-01T00:00:00', 'ns')
checked = 0
for i, row in enumerate(rows):
    f = dict(zip(head, row))
    ur8 = float(f['time_ur8'])
    assert ds['time_ur8'].values[i] == ur8, (i, ur8)
    delta = ds['time'].values[i] - (epoch + np.timedelta64(int(round(ur8 * 86400e9)), 'ns'))
    assert abs(delta.astype(np.int64)) <= 1000, (i, delta)
    for name in head[2:]:
        var = ds[name]
        kind = var.attrs['item_type']
        status = int(ds[name + '_status'].values[i])
        field = f[name]
        if status != 0:
            assert field == '', (i, name, field)
            if kind != 'text':
                assert np.all(np.isnan(np.atleast_1d(var.values[i]))), (i, name)
            checked += 1
            continue
        if kind == 'text':
            count = int(ds[name + '_count'].values[i])
            got = bytes(var.values[i]).ljust(count, b'\0')[:count]
            want = raw(field[1:-1] if field.startswith('"') else field)
            assert got == want, (i, name, got, want)
        elif var.ndim == 2:
            count = int(ds[name + '_count'].values[i])
            dtype = np.float32 if kind == 'r4' else np.float64
            want = np.array([float(v) for v in field.split()], dtype=dtype)
            got = var.values[i][:count].astype(dtype)
            assert np.array_equal(got, want), (i, name, got, want)
            assert np.all(np.isnan(var.values[i][count:])), (i, name)
        else:
            dtype = np.float32 if kind == 'r4' else np.float64
            assert var.values[i].astype(dtype) == dtype(float(field)), (i, name, var.values[i], field)
        checked += 1
print('ok', len(rows), checked)
)PY";

TEST_F(TmdumpSimTest, NetcdfHoldsTheValuesOfTheCsvExportWithItsMetadata)
{
    if (!tmdump::netcdf_available()) GTEST_SKIP() << "built without NetCDF";
    // The mixture exercises the main shapes in the NetCDF file: single integers, a list of reals,
    // texts with a width, and a real. CCSDS_USER_DATA with 64 bytes fails in some events, so
    // failed rows are compared too.
    const std::vector<std::string> items = {"CCSDS_APID:i4",         "CCSDS_SEQUENCE_COUNT:i4",
                                            "CCSDS_USER_DATA_R4:r4", "CCSDS_USER_DATA:text:64",
                                            "EVENT_SOURCE:text",     "CCSDS_SCET_UR8"};
    const std::string nc = work_.path() + "/items.nc", csv = work_.path() + "/items.csv";
    std::vector<std::string> args = default_stream(items);
    args.insert(args.end(), {"--format", "netcdf", "-o", nc});
    ProgramRun o = dump(args);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out + o.err, "");
    args = default_stream(items);
    args.insert(args.end(), {"-o", csv});
    ASSERT_EQ(dump(args).status, 0);

    // The shell looks for ncdump first, so a missing tool and a failing one both end with a status
    // other than 0, and the header checks are then left out. PATH is given because the child's
    // environment is built from the listed settings.
    const ProgramRun header =
        run_program({"/bin/sh", "-c", "command -v ncdump >/dev/null && ncdump -h " + nc}, work_.path(),
                    in_environment({"PATH=/usr/bin:/bin"}));
    EXPECT_EQ(header.failure, "");
    if (header.status == 0) {
        // Each text is searched for by itself, which leaves the order of the attributes free. They
        // are the ones other programs rely on to decode the times, to recognise fill values and to
        // find an item's status variable.
        for (const char *attribute :
             {"time = UNLIMITED ; // (360 currently)", "double time(time) ;",
              "time:units = \"days since 1982-01-01 00:00:00\" ;", "time:calendar = \"standard\" ;",
              "time:standard_name = \"time\" ;", "time:axis = \"T\" ;", "int CCSDS_APID(time) ;",
              "CCSDS_APID:_FillValue = -2147483647 ;",
              "CCSDS_APID:ancillary_variables = \"CCSDS_APID_status\" ;",
              "float CCSDS_USER_DATA_R4(time, CCSDS_USER_DATA_R4_values) ;",
              "CCSDS_USER_DATA_R4:_FillValue = NaNf ;", "CCSDS_USER_DATA:long_name = \"CCSDS_USER_DATA\" ;",
              "CCSDS_USER_DATA:item_type = \"text\" ;", ":Conventions = \"CF-1.8\" ;",
              ":title = \"Telemetry items of +level_zero/VELDAN",
              ":domain = \"veldan veldan_a tirsal packet\" ;"})
            EXPECT_NE(header.out.find(attribute), std::string::npos) << attribute << "\n" << header.out;
        EXPECT_NE(
            header.out.find(std::string(":source = \"tmclient ") + version_string + ", server 127.0.0.1:"),
            std::string::npos)
            << header.out;
    }

    const ProgramRun have =
        run_program({TM_PYTHON, "-c", "import xarray, netCDF4"}, work_.path(), in_environment({}));
    EXPECT_EQ(have.failure, "");
    // The modules are tried in a separate run, so that a machine without them skips the
    // comparison, while an error raised by the comparison script itself still counts as a failure.
    if (have.status != 0) GTEST_SKIP() << "no xarray with netCDF4 for " << TM_PYTHON;
    const ProgramRun py =
        run_program({TM_PYTHON, "-c", kNetcdfAgainstCsv, nc, csv}, work_.path(), in_environment({}));
    EXPECT_EQ(py.failure, "");
    EXPECT_EQ(py.status, 0) << py.err;
    // The script prints the number of rows and then the number of values it compared. The row
    // count is fixed here, and the rest of the line is left open.
    EXPECT_EQ(py.out.rfind("ok 360 ", 0), 0u) << py.out << py.err;
}

TEST_F(TmdumpSimTest, NetcdfNeedsAWritableFile)
{
    const ProgramRun no_file = dump(default_stream({"--format", "netcdf", "CCSDS_APID:i4"}));
    // Status 2 marks a command line that cannot work as written; status 1, further down, marks a
    // correct one that failed in running. "-o -" is refused in the same way, because it means
    // standard output and not a file.
    EXPECT_EQ(no_file.status, 2);
    EXPECT_EQ(no_file.err,
              "tmdump: --format netcdf needs a file: -o FILE.nc (tmdump --help lists the options)\n");
    EXPECT_EQ(dump(default_stream({"--format", "netcdf", "-o", "-", "CCSDS_APID:i4"})).status, 2);

    const ProgramRun unwritable = dump(
        default_stream({"--format", "netcdf", "-o", work_.path() + "/no/such/dir/x.nc", "CCSDS_APID:i4"}));
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_EQ(unwritable.out, "");
    // Counting line ends makes sure that the failure is told once, without a second message from
    // the library underneath.
    EXPECT_EQ(std::count(unwritable.err.begin(), unwritable.err.end(), '\n'), 1) << unwritable.err;
    if (tmdump::netcdf_available())
        EXPECT_EQ(unwritable.err.rfind("tmdump: cannot create " + work_.path() + "/no/such/dir/x.nc: ", 0),
                  0u)
            << unwritable.err;
    else
        EXPECT_EQ(unwritable.err,
                  "tmdump: this tmdump was built without the NetCDF library: no --format netcdf\n");
}

TEST_F(TmdumpSimTest, FailuresReportTheFourErrorLinesAndExitOne)
{
    // A stream the server does not have: the four lines (named by the
    // server's error stack on the plain read's own connection), nothing
    // written.
    ProgramRun o = dump({"--stream", "no/such/file.ptp", "--retries", "0", "X"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    // rfind with position 0 requires the name line to be the very first output, with the message
    // line directly after it.
    EXPECT_EQ(o.err.rfind("Error Name: STREAM_NOT_FOUND\nError Message: ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find("\nError Code: -2020\n"), std::string::npos) << o.err;
    o = dump({"--stream", "no/such/file.ptp", "X"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    // With reconnection allowed by default the code is still checked, but not the name, which on
    // the plain read comes from the server's error stack.
    EXPECT_NE(o.err.find("\nError Code: -2020\n"), std::string::npos) << o.err;

    // A listener that never answers, in both connection modes: the reply
    // time limit ends the program with the client's time-out code.
    for (const bool threaded : {true, false}) {
        LoopbackServer silent;
        // The handler accepts the connection and then just waits for the client to leave. The
        // client thus gets a connection but no reply, which is a different case from a refused
        // connection.
        silent.serve({[](LoopbackConnection &c) { c.wait_for_close(); }});
        const auto start = std::chrono::steady_clock::now();
        o = dump({"--stream", kDefaultStream, "--timeout", "300", "X"}, silent.port(), threaded);
        // The limit is loose enough for a slow machine and yet far below the default of 60 seconds
        // for reconnecting, so a program that went on trying for that whole time would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find("Error Code: " + std::to_string(TM_ERR_TIMED_OUT) + "\n"), std::string::npos)
            << o.err;
        silent.stop();
    }
}

std::string file_text(const std::string &path)
{
    // A file that cannot be opened gives an empty text and no error, so tests that depend on its
    // existence have to check that themselves. Given a FIFO, it waits for a writer and reads until
    // the writer closes.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool exists(const std::string &path)
{
    return ::access(path.c_str(), F_OK) == 0;
}

TEST_F(TmdumpSimTest, AFailedExportLeavesTheExistingFileAsItWas)
{
    const std::string out = work_.path() + "/out.csv";
    const std::string kept = "yesterday's good export\n";
    int closed_port = 0;
    {
        // The server exists just long enough to be given a port. When the block ends it is gone
        // and the number stays behind, which gives a port where a connection should be refused.
        LoopbackServer gone;
        closed_port = gone.port();
    }
    const struct {
        std::vector<std::string> args;
        int port;
    } failures[] = {
        {{"--stream", "no/such/file.ptp", "X"}, 0},
        {{"--stream", "no/such/file.ptp", "--retries", "0", "X"}, 0},
        {default_stream({"CCSDS_APIDX:i4"}), 0},  // a mistyped item
        {default_stream({"--retries", "0", "--retry-for", "0", "CCSDS_APID:i4"}),
         closed_port},  // server down
    };
    for (const auto &c : failures) {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the program starts. The content is written anew for each case, so one
        // case cannot damage the next one's starting point.
        std::ofstream(out, std::ios::binary) << kept;
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", out});
        const ProgramRun o = dump(args, c.port);
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_EQ(file_text(out), kept) << o.err;
        // The rows go to a file beside the target which takes its place at the end. Where no row
        // was ever written, even that file must not stay behind.
        EXPECT_FALSE(exists(out + ".partial")) << "no rows, no partial file: " << o.err;
    }
    // A complete export replaces it, and leaves nothing beside it.
    const ProgramRun done = dump(default_stream({"-o", out, "CCSDS_APID:i4"}));
    EXPECT_EQ(done.status, 0) << done.err;
    // The success case runs on the same path after the failures, so it also shows that the earlier
    // text is replaced as a whole and not appended to.
    EXPECT_EQ(lines_of(file_text(out)).size(), 1u + kDefaultStreamEvents);
    EXPECT_FALSE(exists(out + ".partial"));
}

TEST_F(TmdumpSimTest, ADeviceOrPipeIsWrittenDirectlyNeverReplaced)
{
    // /dev/null, and a FIFO that a reader drains: written as they are, no
    // FILE.partial beside them, never renamed over.
    const ProgramRun null_run = dump(default_stream({"-o", "/dev/null", "CCSDS_APID:i4"}));
    EXPECT_EQ(null_run.status, 0) << null_run.err;
    // Looks at the device after the run: had the program renamed a finished file over it, the path
    // would now be a regular file.
    struct stat st {};
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_FALSE(exists("/dev/null.partial"));

    const std::string fifo = work_.path() + "/rows.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string drained;
    // Opening a FIFO blocks until the other end is opened too, so the reader needs a thread of its
    // own while dump() waits for the program. The join comes before drained is used, as the thread
    // writes that string.
    std::thread reader([&] { drained = file_text(fifo); });
    const ProgramRun o = dump(default_stream({"-o", fifo, "CCSDS_APID:i4"}));
    reader.join();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(lines_of(drained).size(), 1u + kDefaultStreamEvents);
    ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_FALSE(exists(fifo + ".partial"));
}

TEST_F(TmdumpSimTest, AFileThatCannotBeWrittenSaysWhatIsWrong)
{
    const std::string missing = work_.path() + "/no/such/dir/x.csv";
    // Both paths fail for a reason the system's error text alone would describe poorly, so the
    // message names the directory that is missing or says that the path is a directory. The texts
    // are compared whole.
    const struct {
        std::string path;
        std::string err;
    } cases[] = {
        {missing, "tmdump: cannot create " + missing + ": the directory " + work_.path() +
                      "/no/such/dir does not exist\n"},
        {work_.path(), "tmdump: cannot create " + work_.path() + ": " + work_.path() +
                           " is a directory: give a file name\n"},
    };
    for (const auto &c : cases) {
        const ProgramRun o = dump(default_stream({"-o", c.path, "CCSDS_APID:i4"}));
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, c.err);
    }
}

TEST_F(TmdumpSimTest, FollowingWritesInPlaceAndRefusesAFileWithDataUnlessOverwrite)
{
    const std::string out = work_.path() + "/live.csv";
    // Following has no end at which a finished file could replace the old one, so it writes to the
    // target directly. Existing data would be lost at the start, and the program refuses unless
    // told otherwise.
    std::ofstream(out, std::ios::binary) << "kept\n";
    const std::vector<std::string> args =
        default_stream({"--follow", "--limit", "3", "-o", out, "CCSDS_APID:i4"});
    const ProgramRun refused = dump(args);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "tmdump: " + out +
                  " exists and is not empty: following writes its file in place; give --overwrite "
                  "to replace it, or another file\n");
    // The refusal must come before the file is opened for writing, since opening it with
    // truncation would already have emptied it.
    EXPECT_EQ(file_text(out), "kept\n");

    std::vector<std::string> overwrite = args;
    overwrite.insert(overwrite.begin(), "--overwrite");
    const ProgramRun o = dump(overwrite);
    EXPECT_EQ(o.status, 0) << o.err;
    // The header and the three rows of the limit, which is also what ends the following; without
    // --limit the run would go on waiting for new events.
    EXPECT_EQ(lines_of(file_text(out)).size(), 4u);
    EXPECT_FALSE(exists(out + ".partial"));
}

TEST_F(TmdumpSimTest, AFullDiskNeverLeavesPartOfARow)
{
    // A file size limit with SIGXFSZ ignored, as under many service
    // managers: the write that reaches it fails with EFBIG after part of a
    // batch.  The first batch (256 rows with --progress) fits; the second
    // does not.
    const std::string out = work_.path() + "/full.csv";
    std::vector<std::string> env = {"HOME=" + home_->path(),
                                    std::string("VELDAN_Pelgo_Client_Home=") + TM_SOURCE_DIR,
                                    "VELDAN_Server=127.0.0.1", "VELDAN_TM=" + std::to_string(sim_->port())};
    // A POSIX shell counts ulimit -f in blocks of 512 bytes, so 30 blocks are 15360 bytes. A row
    // here takes about 47 bytes: 256 rows need about 12000, all 360 nearly 17000. The ignored
    // signal is inherited through exec, and exec makes the status seen below the program's own.
    const std::string script = std::string("trap '' XFSZ; ulimit -f 30; exec ") + TMDUMP_PROGRAM +
                               " --stream '" + kDefaultStream + "' --progress -o " + out + " CCSDS_APID:i4";
    const ProgramRun o = run_program({"/bin/sh", "-c", script}, work_.path(), in_environment(env));
    EXPECT_EQ(o.failure, "");
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("File too large"), std::string::npos) << o.err;
    EXPECT_FALSE(exists(out));
    const std::string partial = file_text(out + ".partial");
    ASSERT_FALSE(partial.empty()) << o.err;
    // The failed write may have put part of a row on the disk. The file must have been cut back to
    // the last complete row, which a final line end shows.
    EXPECT_EQ(partial.back(), '\n');
    // One line is the header. The number left is compared with the number in the message, so the
    // count reported to the user has to describe the file as it is after the cut.
    const std::size_t rows = lines_of(partial).size() - 1;
    EXPECT_LT(rows, static_cast<std::size_t>(kDefaultStreamEvents));
    EXPECT_NE(o.err.find("the " + std::to_string(rows) + " rows so far are in " + out + ".partial"),
              std::string::npos)
        << o.err;
}

TEST_F(TmdumpSimTest, TheServerIsNamedOnTheCommandLineOverTheEnvironment)
{
    // VELDAN_TM names a port where nothing listens; --server and --port win.
    const ProgramRun o = dump(default_stream({"--server", "127.0.0.1", "--port", std::to_string(sim_->port()),
                                              "--limit", "2", "CCSDS_APID:i4"}),
                              1);
    // The last argument of dump() put port 1 into the environment. Rows can arrive only if the
    // command line's port is used instead.
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(lines_of(o.out).size(), 3u);
}

TEST_F(TmdumpSimTest, TheChooserNeedsATerminalOnStandardOutput)
{
    // The name is recognised whatever its case. run_program collects standard output, so it is no
    // terminal here, and the program has to say so before it tries to draw or connect.
    for (const char *name : {"chooser", "CHOOSER"}) {
        const ProgramRun o = dump({"--stream", name, "X"});
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err,
                  "tmdump: --stream chooser draws on the terminal, but standard output is not one: give the "
                  "stream's name\n");
    }
}

// ---------------------------------------------------------------------------
// The server's item listing

TEST(TmdumpItemListTest, LinesWithTheSixFieldsAreTakenAndTheRestLeftOut)
{
    // Six fields mean exactly five tabs; unit and description may be empty, as their tabs are
    // still there. The faulty lines stand between good ones, so the test also shows that a bad
    // line is left out without ending the reading.
    const std::string text =
        "*\tCCSDS_APID\ti4\t1\t\tthe packet type\n"
        "929\tHK_TEMP\tr8\t1\tdegC\ttemperature, calibrated\n"
        "929\tHK_MODE\ttext\t1\t\t\n"
        "930\tSPECTRUM\tr8\t256\tcounts\tone spectrum\n"
        "930\tHK_TEMP\ti4\t1\t\tanother packet's field of the same name\n"
        "\n"
        "930\tFIVE\tr8\t1\tfields\n"        // five fields
        "930\tSEVEN\tr8\t1\tu\td\textra\n"  // seven
        "930\tFLOAT\tr4\t1\t\t\n"
        "930\tHALF\tr2\t1\t\t\n"           // not a listed type
        "930\tBIG\tr8\t99999999999\t\t\n"  // a count that does not read
        "930\tNEG\tr8\t-1\t\t\n"
        "930\t\tr8\t1\t\t\n"  // no name
        "931\tLAST\ti4\t2\t\tno line end";
    const std::vector<tmdump::ListedItem> listing = tmdump::parse_item_list(text);
    std::vector<std::string> names;
    for (const tmdump::ListedItem &item : listing) names.push_back(item.name);
    // HK_TEMP stays in the list twice, once for each packet type, in the order of the text. The
    // parser does not merge such lines; the choice between them is made later, when types are
    // applied.
    EXPECT_EQ(names, (std::vector<std::string>{"CCSDS_APID", "HK_TEMP", "HK_MODE", "SPECTRUM", "HK_TEMP",
                                               "FLOAT", "LAST"}));
    ASSERT_EQ(listing.size(), 7u);
    EXPECT_EQ(listing[0].apid, "*");
    EXPECT_EQ(listing[1].unit, "degC");
    EXPECT_EQ(listing[1].description, "temperature, calibrated");
    EXPECT_EQ(listing[3].count, 256);
    EXPECT_EQ(listing[5].type, "r4");
    EXPECT_EQ(listing[6].count, 2);
    EXPECT_TRUE(tmdump::parse_item_list("").empty());
    // Text from a server that does not know the request gives an empty list and no error. The
    // caller has to tell an empty listing from an answer that is none by other means.
    EXPECT_TRUE(tmdump::parse_item_list("tmsim, the telemetry server simulator.\nItems:\n").empty());
}

TEST(TmdumpItemListTest, AnItemWithoutATypeTakesTheFirstListedType)
{
    const std::vector<tmdump::ListedItem> listing = tmdump::parse_item_list(
        "*\tCCSDS_APID\ti4\t1\t\t\n929\tHK_TEMP\tr8\t1\t\t\n930\tHK_"
        "TEMP\ti4\t1\t\t\n929\tMODE\ttext\t1\t\t\n*\tCCSDS_USER_DATA_R4\tr4\t16382\t\t\n");
    // The listing supplies the type alone. The count in it is not taken as the width:
    // CCSDS_USER_DATA_R4 is listed with 16382 values and still gets the default width for numbers,
    // while a listed text gets the default for texts.
    const struct {
        const char *given;
        int type;
        int width;
    } cases[] = {
        {"CCSDS_APID", TM_ITEM_I4, tmdump::kDefaultValues},
        {"HK_TEMP", TM_ITEM_R8, tmdump::kDefaultValues},  // the first line that names it
        {"MODE", TM_ITEM_CHAR, tmdump::kDefaultTextBytes},
        {"CCSDS_USER_DATA_R4", TM_ITEM_R4, tmdump::kDefaultValues},
        {"UNLISTED", TM_ITEM_R8, tmdump::kDefaultValues},       // the old default stays
        {"CCSDS_APID:r4", TM_ITEM_R4, tmdump::kDefaultValues},  // a type given wins
        {"MODE:r8:3", TM_ITEM_R8, 3},
    };
    for (const auto &c : cases) {
        std::vector<tmdump::ItemSpec> items(1);
        std::string reason;
        // Parsing comes first and gives an untyped item r8 for the time being. The listing may
        // then replace that, but leaves an item alone whose type was written out, together with
        // its width.
        ASSERT_TRUE(tmdump::parse_item(c.given, &items[0], &reason)) << reason;
        tmdump::apply_listed_types(listing, &items);
        EXPECT_EQ(items[0].type, c.type) << c.given;
        EXPECT_EQ(items[0].width, c.width) << c.given;
    }
}

TEST_F(TmdumpSimTest, ListItemsPrintsTheServersListingAsTsv)
{
    // A scripted server in the single-connection mode: announcement,
    // domain, selection, then the listing (one line with a control byte,
    // printed as '?'), then the close.
    const std::string listing =
        "*\tCCSDS_APID\ti4\t1\t\tthe packet type\n929\tHK_TEMP\tr8\t1\tdeg\x1b C\tt\n";
    // Three answers are told apart: a listing, an empty one, which is a success with just the
    // header, and a text in which no line is a listing line, which is an error. In the last case
    // the header must not be printed either.
    const struct {
        std::string answer;
        int status;
        std::string out, err;
    } cases[] = {
        {listing, 0,
         "apid\tname\ttype\tcount\tunit\tdescription\n*\tCCSDS_APID\ti4\t1\t\tthe packet type\n"
         "929\tHK_TEMP\tr8\t1\tdeg? C\tt\n",
         ""},
        {"", 0, "apid\tname\ttype\tcount\tunit\tdescription\n", ""},
        {"This server's help text.\n", 1, "",
         "tmdump: the server's answer to the item listing request is no listing\n"},
    };
    for (const auto &c : cases) {
        LoopbackServer peer;
        // One connection gets five replies in order, and the fourth carries the listing text. The
        // program is run in the threaded mode so that its requests all arrive on this connection
        // in a known sequence.
        peer.serve({LoopbackServer::answer_each(
            {reply(0), reply(0), reply(0), reply(0, text_bytes(c.answer)), reply(0)})});
        const ProgramRun o = dump({"--list-items", "--stream", "s"}, peer.port(), true);
        peer.wait();
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
        const std::vector<Bytes> requests = peer.requests();
        ASSERT_GE(requests.size(), 4u);
        // The fourth request, at index 3, must be the one for the listing. wait() above has let
        // the server finish, so the recorded requests are complete when they are read.
        EXPECT_EQ(requests[3], request_frame(1, text_bytes("items")));
    }
}

TEST_F(TmdumpSimTest, AMistypedTimeoutSettingFailsTheConnectionWithTheFourLines)
{
    // The values are ones that a lenient reading would half accept: 5s and 1e3 begin with a digit,
    // 0x10 is hexadecimal, -5 is a number out of range, and 2147483648 is one more than a 32-bit
    // int can hold.
    for (const char *value : {"5s", "1e3", "0x10", "-5", "2147483648"}) {
        const ProgramRun o = dump({"--stream", kDefaultStream, "--no-progress", "CCSDS_APID:i4"}, 0, false,
                                  {std::string("VELDAN_TM_TIMEOUT=") + value});
        // Success means that the library used here takes the value without complaint. The
        // behaviour belongs to the library and not to tmdump, so the test is skipped in that case
        // and not failed.
        if (o.status == 0) GTEST_SKIP() << "this build's library still reads " << value << " as no limit";
        EXPECT_EQ(o.status, 1) << value;
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err.rfind("Error Name: ", 0), 0u) << o.err;
        EXPECT_NE(o.err.find("VELDAN_TM_TIMEOUT"), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("\nError Code: "), std::string::npos) << o.err;
        // Four line ends are the complete report, which shows that the program adds no line of its
        // own to it.
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 4) << o.err;
    }
}

TEST_F(TmdumpSimTest, UsageErrorsAreOneLineWithStatusTwo)
{
    // Some of the parser's reasons are repeated here to check how the program prints them. The
    // empty command line lacks both a stream and an item, and it is the stream that gets
    // mentioned.
    const struct {
        std::vector<std::string> args;
        const char *reason;
    } cases[] = {
        {{}, "no stream: give --stream NAME or --from TIME --to TIME"},
        {{"--stream", kDefaultStream}, "no items: name at least one ITEM[:TYPE]"},
        {{"--stream", kDefaultStream, "X:float"},
         "unknown type 'float' in 'X:float': TYPE must be i4, r4, r8 or text"},
        {{"--from", "yesterday", "--to", "1", "X"},
         "cannot read the time 'yesterday' of --from (a UR8 number, 2006-12-16T06:00:00Z, "
         "\"2006-12-16 06:00:00\", 2006-12-16T08:00+02:00 or 2006-350)"},
        {{"--from", "2", "--to", "1", "X"}, "--from is after --to: give the earlier time first"},
        {{"--stream", kDefaultStream, "--format", "xls", "X"},
         "unknown format 'xls': csv, tsv, jsonl or netcdf"},
        {{"--stream", kDefaultStream, "--frobnicate", "X"}, "unknown option --frobnicate"},
    };
    for (const auto &c : cases) {
        const ProgramRun o = dump(c.args);
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.out, "");
        // The program adds its name in front and the hint about --help behind; the reason itself
        // is the parser's text without change.
        EXPECT_EQ(o.err, std::string("tmdump: ") + c.reason + " (tmdump --help lists the options)\n");
    }

    ProgramRun o = dump({"--version"});
    EXPECT_EQ(o.status, 0);
    // Version and help are answers and not errors, so they go to standard output with status 0.
    EXPECT_EQ(o.out, std::string("tmdump ") + version_string + "\n");
    o = dump({"--help"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, tmdump::usage_text());
}

TEST_F(TmdumpSimTest, ProgressLineOnRequestEndsWithTheTotal)
{
    // Drawn at once (before any row arrives), each drawing clearing the
    // line first; then the summary: rows, time, and the items that failed
    // in some rows with why.
    const ProgramRun o = dump({"--stream", kDefaultStream, "--progress", "-o", "/dev/null", "CCSDS_APID:i4",
                               "CCSDS_USER_DATA:text:64"});
    EXPECT_EQ(o.status, 0) << o.err;
    // Each drawing starts with a carriage return and the sequence that clears to the end of the
    // line. The first one shows 0 events, which proves that it was drawn before rows arrived.
    EXPECT_EQ(o.err.rfind("\r\033[K0 events, ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find("\r\033[K360 events, "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("last 2006-12-16T23:56:05.750Z\ntmdump: 360 rows in "), std::string::npos) << o.err;
    // The packet kind that does not fit into 64 bytes makes up a third of the stream, 120 of 360.
    // The summary gives the count and the remedy once, instead of a message for each row.
    EXPECT_NE(o.err.find("\ntmdump: CCSDS_USER_DATA failed in 120 rows: BUFFER_TOO_SMALL, raise :WIDTH\n"),
              std::string::npos)
        << o.err;
    EXPECT_EQ(o.err.find("CCSDS_APID failed"), std::string::npos) << o.err;

    // A time range read to its end ends at 100 % of it.
    const ProgramRun range = dump({"--from", "2006-12-16T00:00:00Z", "--to", "2006-12-18", "--progress", "-o",
                                   "/dev/null", "CCSDS_APID:i4"});
    EXPECT_EQ(range.status, 0) << range.err;
    // The last event lies before the end of the range, so its time alone would give less than
    // 100%. Reaching the end of the data is what completes the share.
    EXPECT_NE(range.err.find("100% of the range\n"), std::string::npos) << range.err;

    // Without the option nothing, standard error being a file.
    EXPECT_EQ(dump({"--stream", kDefaultStream, "-o", "/dev/null", "CCSDS_APID:i4"}).err, "");

    // A terminal without escape sequences gets none; "-o -" is standard
    // output, not a file named "-".
    const ProgramRun dumb =
        dump({"--stream", kDefaultStream, "--progress", "-o", "-", "CCSDS_APID:i4"}, 0, false, {"TERM=dumb"});
    EXPECT_EQ(dumb.status, 0) << dumb.err;
    EXPECT_EQ(dumb.err.find('\033'), std::string::npos) << dumb.err;
    EXPECT_NE(dumb.err.find("\r360 events, "), std::string::npos) << dumb.err;
    // The line is redrawn in place without a line end, so one has to be written at the end or the
    // shell's prompt would land on it.
    EXPECT_EQ(dumb.err.back(), '\n');
    EXPECT_NE(dumb.err.find("\ntmdump: 360 rows in "), std::string::npos) << dumb.err;
    EXPECT_EQ(lines_of(dumb.out).size(), 1u + kDefaultStreamEvents);
    // Looks in the directory the program was run in for a file whose name is a single dash.
    EXPECT_FALSE(std::ifstream(work_.path() + "/-").good());
}

TEST(TmdumpProgressTest, PlainLinesCoverTheLongerLineBeforeThemWithSpaces)
{
    // A temporary file takes the place of the terminal, so the exact bytes of the drawings can be
    // read back, carriage returns included.
    std::FILE *file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    tmdump::Progress progress(file, false, 0, 0, true);
    progress.update(123456, true, 9115.25, true);
    // The line for 7 events is shorter than the one for 123456 events. Without a clearing
    // sequence, the end of the longer line would stay visible behind it unless spaces cover it.
    progress.update(7, false, 0, true);  // no time given: the last one is kept
    progress.finish();
    std::rewind(file);
    char text[512] = {};
    // One byte less than the array is read, so the zero at its end stays in place; the length
    // returned decides what is compared.
    const std::size_t length = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    const std::string out(text, length);
    EXPECT_EQ(out.find('\033'), std::string::npos) << out;
    const std::size_t second = out.find("\r7 events");
    ASSERT_NE(second, std::string::npos) << out;
    const std::size_t third = out.find('\r', second + 1);
    ASSERT_NE(third, std::string::npos);
    // Each redrawing is at least as long as the one before it.
    EXPECT_GE(third - second, second);
}

}  // namespace
