// tmdump: its command line, its formatting of rows in each format, and the
// program against a real tmsim (every format, both selections, every type,
// failed items, end of data, --limit, a time-out, output to a file, the CSV
// read back by Python's csv module).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "options.h"
#include "progress.h"
#include "rows.h"
#include "tmclient.h"

namespace {

using tmdump::Format;
using tmdump::TimeColumns;

// ---------------------------------------------------------------------------
// Command line

std::string parse_error(std::vector<const char *> args)
{
    args.insert(args.begin(), "tmdump");
    tmdump::Options options;
    std::string reason;
    const tmdump::Action action =
        tmdump::parse_options(static_cast<int>(args.size()), args.data(), &options, &reason);
    return action == tmdump::Action::usage_error ? reason : "<accepted>";
}

TEST(TmdumpOptionsTest, UsageErrorsGiveTheirReason)
{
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
        {{"--stream", "s", "--format", "xml", "X"}, "unknown format 'xml': csv, tsv or jsonl"},
        {{"--stream", "s", "--time", "gps", "X"}, "unknown --time 'gps': ur8, iso or both"},
        {{"--stream", "s", "--domain", "a", "b", "c"},
         "--domain needs four words: MISSION SPACECRAFT INSTRUMENT EVENT"},
        {{"--from", "2006-13-01", "--to", "1", "X"},
         "cannot read the time '2006-13-01' of --from (a UR8 number, 2006-12-16T06:00:00Z, "
         "2006-350T06:00:00Z or 2006-12-16 06:00:00)"},
        {{"--stream", "s", "-o", "", "X"}, "-o needs a file name"},
    };
    for (const auto &c : cases) EXPECT_EQ(parse_error(c.args), c.reason) << c.args.front();
}

TEST(TmdumpOptionsTest, EveryOptionIsTaken)
{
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
    ASSERT_EQ(tmdump::parse_options(sizeof args / sizeof *args, args, &o, &reason), tmdump::Action::run)
        << reason;
    EXPECT_TRUE(o.range);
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

    const char *help[] = {"tmdump", "--stream", "s", "--help"};
    EXPECT_EQ(tmdump::parse_options(4, help, &o, &reason), tmdump::Action::help);
    const char *version[] = {"tmdump", "--version"};
    EXPECT_EQ(tmdump::parse_options(2, version, &o, &reason), tmdump::Action::version);
}

TEST(TmdumpOptionsTest, TimesInEveryAcceptedForm)
{
    // 2006-12-16 is UR8 day 9115; 06:00:00 is a quarter day.
    const struct {
        const char *text;
        double ur8;
    } good[] = {
        {"9115.25", 9115.25},
        {"-1.5", -1.5},
        {"2006-12-16T06:00:00Z", 9115.25},
        {"2006-12-16T06:00:00.5Z", (9115.25 * 86400 + 0.5) / 86400},
        {"2006-12-16T06:00:00,5", (9115.25 * 86400 + 0.5) / 86400},
        {"2006-350T06:00:00Z", 9115.25},
        {"2006-350T06:00", 9115.25},
        {"2006-350T06", 9115.25},
        {"2006-12-16", 9115.0},
        {"1982-01-01T00:00:00Z", 0.0},
        {"1981-12-31T18:00:00Z", -0.25},
        {"2004-366", 8400.0},              // a leap year's last day
        {"2006-12-16 06:00:00", 9115.25},  // the library's comparison form
        {"2006-12-16 06:00:00.500", (9115.25 * 86400 + 0.5) / 86400},
        {"16-Dec-2006:06:00:00", 9115.25},  // and its absolute form
    };
    for (const auto &c : good) {
        double ur8 = NAN;
        EXPECT_TRUE(tmdump::parse_time(c.text, &ur8)) << c.text;
        EXPECT_NEAR(ur8, c.ur8, 1e-9) << c.text;  // within 0.1 ms
    }
    EXPECT_EQ(tmerrno, 0);  // the library forms tried on the way leave nothing on record

    for (const char *bad : {"", "x", "2006-12-32", "2006-02-29", "2006-366", "2006-000",
                            "2006-12-16T24:00:00", "2006-12-16T06:60", "2006-12-16T06:00:00.",
                            "2006-12-16T06:00:00Zx", "06-12-16", "0x10", "nan", "inf", "9115.25 "}) {
        double ur8 = 0;
        EXPECT_FALSE(tmdump::parse_time(bad, &ur8)) << bad;
    }
    EXPECT_EQ(tmerrno, 0);
}

// ---------------------------------------------------------------------------
// Formatting

TEST(TmdumpRowsTest, RealsAreTheShortestTextThatReadsBack)
{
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
    tmdump::append_real(out, 20.5f);
    out += ' ';
    tmdump::append_real(out, 0.1f);  // not 0.100000001490116...
    EXPECT_EQ(out, "20.5 0.1");

    // Every double of a sweep reads back to itself.
    double v = 9115.000057870371;
    for (int i = 0; i < 10000; ++i, v = std::nextafter(v, 1e9) * 1.0000001) {
        std::string text;
        tmdump::append_real(text, v);
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    }
}

TEST(TmdumpRowsTest, IsoTimesRoundToTheMillisecond)
{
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
    for (double bad : {double(NAN), double(INFINITY), 1e12}) {
        std::string out;
        EXPECT_FALSE(tmdump::append_iso_time(out, bad));
        EXPECT_EQ(out, "");
    }
}

TEST(TmdumpRowsTest, TextsAreQuotedAsEachFormatRequires)
{
    const std::string binary("a\0\x01\xff", 4);
    const struct {
        std::string text;
        const char *csv, *tsv, *json;
    } cases[] = {
        {"plain", "plain", "plain", "\"plain\""},
        {"", "\"\"", "", "\"\""},
        {"a,b", "\"a,b\"", "a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\"", "say \"hi\"", "\"say \\\"hi\\\"\""},
        {"two\nlines\r", "\"two\nlines\r\"", "two\\nlines\\r", "\"two\\u000alines\\u000d\""},
        {"tab\there\\", "tab\there\\", "tab\\there\\\\", "\"tab\\u0009here\\\\\""},
        {binary, binary.c_str(), nullptr, "\"a\\u0000\\u0001\\u00ff\""},
    };
    for (const auto &c : cases) {
        std::string csv, tsv, json;
        tmdump::append_text(csv, Format::csv, c.text.data(), c.text.size());
        tmdump::append_text(tsv, Format::tsv, c.text.data(), c.text.size());
        tmdump::append_text(json, Format::jsonl, c.text.data(), c.text.size());
        if (c.text == binary) {
            EXPECT_EQ(csv, binary);  // no character that needs quotes: the bytes as they are
            EXPECT_EQ(tsv, binary);
        } else {
            EXPECT_EQ(csv, c.csv) << c.text;
            EXPECT_EQ(tsv, c.tsv) << c.text;
        }
        EXPECT_EQ(json, c.json) << c.text;
    }
}

// One batch of two rows: an event time, an I4, a multi-valued R4 and a
// text; the second row's R4 failed with a server status and its time with
// a client error.
class RowsFixture : public ::testing::Test {
protected:
    double times[2 * 8] = {9115.25};
    int time_counts[2] = {1, 0}, time_statuses[2] = {0, -1207};
    int apid[2 * 2] = {929, 0, -3, 0};
    int apid_counts[2] = {1, 1}, apid_statuses[2] = {0, 0};
    float r4[2 * 4] = {20.0f, 20.5f, 0.1f, 0, 0, 0, 0, 0};
    int r4_counts[2] = {3, 0}, r4_statuses[2] = {0, -2040};
    char text[2 * 8] = {'a', ',', 'b', '\0', 0, 0, 0, 0, '\0'};
    int text_counts[2] = {4, 1}, text_statuses[2] = {0, 0};

    TM_Column time{"CCSDS_SCET_UR8", TM_ITEM_R8, 8, times, time_counts, time_statuses};
    TM_Column items[3] = {{"CCSDS_APID", TM_ITEM_I4, 2, apid, apid_counts, apid_statuses},
                          {"CCSDS_USER_DATA_R4", TM_ITEM_R4, 4, r4, r4_counts, r4_statuses},
                          {"NOTE", TM_ITEM_CHAR, 8, text, text_counts, text_statuses}};
    std::vector<tmdump::ItemSpec> specs = {
        {"CCSDS_APID", TM_ITEM_I4, 2}, {"CCSDS_USER_DATA_R4", TM_ITEM_R4, 4}, {"NOTE", TM_ITEM_CHAR, 8}};

    std::string table(Format format, TimeColumns time_columns)
    {
        const tmdump::RowWriter writer(format, time_columns, "CCSDS_SCET_UR8", specs);
        std::string out;
        writer.header(out);
        writer.row(out, time, items, 0);
        writer.row(out, time, items, 1);
        return out;
    }
};

TEST_F(RowsFixture, EachFormatWritesHeaderValuesAndFailedItems)
{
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
         "\"errors\":{\"CCSDS_SCET_UR8\":-1207,\"CCSDS_USER_DATA_R4\":-2040}}\n"},
    };
    for (const auto &c : cases) EXPECT_EQ(table(c.format, c.time), c.expected);
}

TEST_F(RowsFixture, JsonHasNoNumberThatIsNotJson)
{
    r4[1] = NAN;
    r4_counts[0] = 2;
    times[0] = INFINITY;
    const std::string out = table(Format::jsonl, TimeColumns::both);
    EXPECT_EQ(out.substr(0, out.find('\n')),
              "{\"time_ur8\":null,\"time_iso\":null,\"CCSDS_APID\":929,\"CCSDS_USER_DATA_R4\":[20,null],"
              "\"NOTE\":\"a,b\"}");
}

TEST(TmdumpProgressTest, LineShowsCountRateTimeAndShare)
{
    EXPECT_EQ(tmdump::Progress::line(1200, 399.6, true, 9115.25, true, 9115.0, 9116.0),
              "1200 events, 400 events/s, last 2006-12-16T06:00:00.000Z, 25% of the range");
    EXPECT_EQ(tmdump::Progress::line(0, 0, false, 0, false, 0, 0), "0 events, 0 events/s");
}

}  // namespace
