// tmsim's packet definitions: the pure decoder (every type, byte order, bit
// position, array and calibration of one packet whose bytes are known),
// event times in the three scales across a leap second, the refusals of a
// table tmsim cannot use, sessions that serve and list the items, and the
// programs end to end (tmsim serving a packet file, tmdump reading it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "decode.h"
#include "definitions.h"
#include "exchange/wire.h"
#include "leap_seconds.h"
#include "program_run.h"
#include "session.h"
#include "sim_process.h"

namespace {

using Bytes = std::vector<unsigned char>;
using tmsim::Outcome;
using tmsim::Want;

// The table of the test packets.  Apid 100 holds a field of every kind;
// 101 and 102 carry only a clock, in the tai and elapsed scales.
const char kTable[] =
    "apid,name,type,byte_offset,byte_order,bit_offset,bit_length,count,calibration,unit,description,remark\n"
    "100,SECONDS,uint,6,,,32,,time 2000-01-01T00:00:00Z,s,whole seconds,ignored column\n"
    "100,FINE,uint,10,,,16,,time-fraction 65536,,,\n"
    "100,WORD_BE,uint,12,,,16,,,,,\n"
    "100,FLAG_A,uint,12,,3,1,,,,a flag inside WORD_BE,\n"
    "100,NIBBLE,uint,12,,4,4,,,,,\n"
    "100,ACROSS,uint,12,,6,5,,,,bits across a byte boundary,\n"
    "100,WORD_LE,uint,14,21,,16,,,,,\n"
    "100,MIXED,uint,16,3412,,32,,,,,\n"
    "100,MIXED_BITS,uint,16,3412,8,12,,,,,\n"
    "100,NEG,int,20,,,32,,,,,\n"
    "100,NEG4,int,20,,0,4,,,,,\n"
    "100,TEMP,float,24,,,32,,,degC,\"temperature, in \"\"C\"\"\",\n"
    "100,DBL,float,28,87654321,,64,,,,,\n"
    "100,ARR,uint,36,,,16,3,,,,\n"
    "100,ARR_LE,int,42,21,,16,3,,,,\n"
    "100,MODE,uint,48,,,8,,enum 0=OFF 1=ON 2..5=WARM,,,\n"
    "100,MODE2,uint,49,,,8,,enum 0=OFF 1=ON 2..5=WARM,,,\n"
    "100,VOLT,uint,50,,,16,,poly 1 0.5,V,,\n"
    "100,BIG,uint,52,,,32,,,,,\n"
    "100,NAME,str,56,,,64,,,,,\n"
    "100,WIDE,uint,64,,,64,,,,,\n"
    "100,TAIL,uint,200,,,8,,,,,\n"
    "100,CAL_NEG,int,20,,,32,,poly 0 -2,,,\n"
    "101,TAI_SECONDS,uint,6,,,32,,time 2017-01-01T00:00:00Z tai,,,\n"
    "101,TAI_FINE,uint,10,,,16,,time-fraction 65536,,,\n"
    "102,ELAPSED,uint,6,,,32,,time 2016-12-31T23:59:50Z elapsed,,,\n"
    "102,ELAPSED_FINE,uint,10,,,16,,time-fraction 65536,,,\n";

// The packet grows when the bytes reach past its end, so a caller who wants fewer bytes must cut
// it afterwards. Each value is reduced to its low eight bits.
void put(Bytes *p, std::size_t at, std::initializer_list<unsigned> bytes)
{
    if (p->size() < at + bytes.size()) p->resize(at + bytes.size());
    for (unsigned b : bytes) (*p)[at++] = static_cast<unsigned char>(b);
}

// A packet with the primary header of `apid` announcing `size` bytes in all.
Bytes header(int apid, std::size_t size, std::uint32_t seconds, unsigned fine)
{
    Bytes p(size);
    // A CCSDS packet gives its length as the bytes after the 6-byte primary header, less one, so
    // it is the whole size less 7: 72 bytes are announced as 65.
    const unsigned length_field = static_cast<unsigned>(size - 7);
    // In the first byte, 08 is the flag for a secondary header, and the low three bits are the top
    // of the 11-bit apid. Apid 100 gives 08 64. C0 marks an unsegmented packet, with a sequence
    // count of 0.
    put(&p, 0,
        {0x08u | ((static_cast<unsigned>(apid) >> 8) & 7u), static_cast<unsigned>(apid) & 0xFFu, 0xC0, 0,
         (length_field >> 8) & 0xFF, length_field & 0xFF});
    // The clock sits where the table's time fields look for it: seconds in bytes 6 to 9, the
    // fraction in 10 and 11, high byte first. These bytes make each packet at least 12 long, even
    // when a smaller size was asked for.
    put(&p, 6,
        {seconds >> 24, (seconds >> 16) & 0xFF, (seconds >> 8) & 0xFF, seconds & 0xFF, fine >> 8,
         fine & 0xFF});
    return p;
}

// The packet of apid 100 whose every field is known; `n` shifts a few.
Bytes full_packet(unsigned n = 0)
{
    // The clock reads one day and n seconds after 2000-01-01, and 8000 hex of 65536 is half a
    // second. Only the seconds and the low byte of WORD_BE depend on n, so n must stay at or below
    // 203 for that byte not to wrap.
    Bytes p = header(100, 72, 86400 + n, 0x8000);
    put(&p, 12, {0x12, 0x34 + n});                      // WORD_BE 0x1234 + n
    put(&p, 14, {0x78, 0x56});                          // WORD_LE 0x5678
    // The order 3412 says that the stored bytes have the ranks 3, 4, 1 and 2. So 33 44 11 22 is
    // put together as 11 22 33 44.
    put(&p, 16, {0x33, 0x44, 0x11, 0x22});              // MIXED 0x11223344
    put(&p, 20, {0xFF, 0xFF, 0xFF, 0xFB});              // NEG -5
    put(&p, 24, {0x3F, 0xC0, 0x00, 0x00});              // TEMP 1.5
    // -2.25 is C002000000000000 as a 64-bit real. The order 87654321 stores its last byte first,
    // which leaves 02 C0 at the end.
    put(&p, 28, {0, 0, 0, 0, 0, 0, 0x02, 0xC0});        // DBL -2.25, little-endian
    put(&p, 36, {0, 10, 0, 20, 0, 30});                 // ARR 10 20 30
    put(&p, 42, {0xFF, 0xFF, 0x02, 0x00, 0xFD, 0xFF});  // ARR_LE -1 2 -3
    put(&p, 48, {3, 9});                                // MODE WARM, MODE2 unlabelled
    put(&p, 50, {0, 100});                              // VOLT 100 -> 51
    put(&p, 52, {0xFF, 0xFF, 0xFF, 0xF0});              // BIG 4294967280
    put(&p, 56, {'A', 'B', 'C', 0, 0, 0, 0, 0});        // NAME "ABC"
    put(&p, 64, {0, 0, 1, 0, 0, 0, 0, 1});              // WIDE 2^40 + 1
    return p;
}

std::unique_ptr<const tmsim::Definitions> table(const std::string &text, std::vector<std::string> *problems)
{
    // The name t.csv is what each problem's message starts with, so the expected texts in the
    // tests depend on it.
    return tmsim::parse_definitions(text, "t.csv", tmsim::builtin_leap_seconds(), problems);
}

// The table is parsed once, at the first call, and shared by the tests that follow in this
// process. A problem in it is reported as a failure of whichever test asked first.
const tmsim::Definitions &definitions()
{
    static const std::unique_ptr<const tmsim::Definitions> defs = [] {
        std::vector<std::string> problems;
        auto d = table(kTable, &problems);
        for (const std::string &p : problems) ADD_FAILURE() << p;
        return d;
    }();
    return *defs;
}

// The values a decode appended: reals of R8, integers of I4, reals of R4.
std::vector<double> numbers(const Bytes &body, Want want)
{
    // Elements are taken off in steps of 8 bytes for R8 and 4 for the others, high byte first. A
    // remainder shorter than one element is dropped without notice, so a wrong body length shows
    // up through the number of values.
    std::vector<double> out;
    const std::size_t width = want == Want::kR8 ? 8 : 4;
    for (std::size_t at = 0; at + width <= body.size(); at += width) {
        if (want == Want::kR8)
            out.push_back(tm_wire::get_be_double(body.data() + at));
        else if (want == Want::kI4)
            out.push_back(static_cast<std::int32_t>(tm_wire::get_be32(body.data() + at)));
        else {
            // The four bytes are put together as an integer first and then copied into a float,
            // since a cast would convert the number instead of keeping its bits.
            const std::uint32_t raw = tm_wire::get_be32(body.data() + at);
            float f;
            std::memcpy(&f, &raw, sizeof f);
            out.push_back(f);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// The decoder

TEST(DecodeTest, EveryFieldOfAKnownPacketDecodesToItsValue)
{
    const Bytes p = full_packet();
    // Several fields appear under more than one type, because the type asked for changes the
    // result: VOLT holds 100, which is 100 as I4 and 1 + 0.5 x 100 = 51 as a real. Bits are
    // counted from the most significant one, after the byte order has been applied. MIXED_BITS
    // therefore skips the 11 of 11223344 and takes the next 12 bits, 223. NEG4 is the top four
    // bits of FF, 1111, which as a signed number is -1.
    const struct {
        const char *name;
        Want want;
        std::vector<double> values;
    } cases[] = {
        {"WORD_BE", Want::kI4, {0x1234}},
        {"FLAG_A", Want::kI4, {1}},     // 0x12 = 0001 0010: bit 3 is 1
        {"NIBBLE", Want::kI4, {2}},     // low nibble of 0x12
        {"ACROSS", Want::kI4, {0x11}},  // bits 6-10 of 0x1234: 10 001
        {"WORD_LE", Want::kI4, {0x5678}},
        {"MIXED", Want::kI4, {0x11223344}},
        {"MIXED_BITS", Want::kI4, {0x223}},
        {"NEG", Want::kI4, {-5}},
        {"NEG", Want::kR8, {-5}},
        {"NEG4", Want::kI4, {-1}},
        {"CAL_NEG", Want::kR8, {10}},
        {"CAL_NEG", Want::kI4, {-5}},  // I4: the raw integer, also when calibrated
        {"TEMP", Want::kR8, {1.5}},
        {"TEMP", Want::kR4, {1.5}},
        {"DBL", Want::kR8, {-2.25}},
        {"ARR", Want::kI4, {10, 20, 30}},
        {"ARR", Want::kR8, {10, 20, 30}},
        {"ARR_LE", Want::kI4, {-1, 2, -3}},
        {"MODE", Want::kI4, {3}},
        {"MODE", Want::kR8, {3}},  // an enumeration's real: its number
        {"MODE2", Want::kI4, {9}},
        {"VOLT", Want::kR8, {51}},
        {"VOLT", Want::kR4, {51}},
        {"VOLT", Want::kI4, {100}},
        {"BIG", Want::kR8, {4294967280.0}},
        {"WIDE", Want::kR8, {1099511627777.0}},  // exact in R8
        {"SECONDS", Want::kI4, {86400}},
        {"FINE", Want::kI4, {0x8000}},
    };
    for (const auto &c : cases) {
        const tmsim::FieldDef *f = definitions().find(100, c.name);
        ASSERT_NE(f, nullptr) << c.name;
        Bytes body;
        std::string detail;
        // The body is a new one for each case, because decode_item appends to what it is given. A
        // failure stops the test here, with the decoder's own explanation.
        ASSERT_EQ(tmsim::decode_item(p.data(), p.size(), *f, c.want, &body, &detail), Outcome::kOk)
            << c.name << ": " << detail;
        EXPECT_EQ(numbers(body, c.want), c.values) << c.name << " as " << static_cast<int>(c.want);
    }
}

TEST(DecodeTest, TextsAndRefusalsSayWhatTheFieldIs)
{
    const Bytes p = full_packet();
    // The refusals fall into separate outcomes: no label for the value, a value that is no
    // integer, one outside 32 signed bits, a type the field cannot be read as, and a field past
    // the end. BIG is 4294967280, which fits 32 bits unsigned but not signed. NAME's five zero
    // bytes after ABC do not appear in its text.
    const struct {
        const char *name;
        Want want;
        Outcome outcome;
        std::string text;  // the body on success, a part of the detail otherwise
    } cases[] = {
        {"MODE", Want::kText, Outcome::kOk, "WARM"},
        {"NAME", Want::kText, Outcome::kOk, "ABC"},
        {"MODE2", Want::kText, Outcome::kNoLabel, "holds 9, which no label covers"},
        {"TEMP", Want::kI4, Outcome::kNotInteger, "float"},
        {"BIG", Want::kI4, Outcome::kTooWide, "holds 4294967280"},
        {"WIDE", Want::kI4, Outcome::kTooWide, "1099511627777"},
        {"WORD_BE", Want::kText, Outcome::kWrongType, "without labels"},
        {"NAME", Want::kR8, Outcome::kWrongType, "str"},
        {"NAME", Want::kI4, Outcome::kWrongType, "str"},
        {"TAIL", Want::kI4, Outcome::kBeyondPacket, "beyond the end of this packet (72 bytes)"},
    };
    for (const auto &c : cases) {
        const tmsim::FieldDef *f = definitions().find(100, c.name);
        ASSERT_NE(f, nullptr) << c.name;
        Bytes body = {0xAA};  // what was there before stays, and only that on failure
        std::string detail;
        EXPECT_EQ(tmsim::decode_item(p.data(), p.size(), *f, c.want, &body, &detail), c.outcome) << c.name;
        if (c.outcome == Outcome::kOk) {
            // The first byte is the marker put there before the call, so the text starts after it.
            EXPECT_EQ(std::string(body.begin() + 1, body.end()), c.text) << c.name;
        } else {
            EXPECT_EQ(body, Bytes{0xAA}) << c.name;
            // The table holds just a telling part of the message, and the search accepts it at any
            // place in the detail.
            EXPECT_NE(detail.find(c.text), std::string::npos) << c.name << ": " << detail;
        }
    }
}

TEST(DecodeTest, AShortPacketFailsOnlyTheFieldsBeyondItsEndAndNothingIsReadPastIt)
{
    const Bytes full = full_packet();
    // Each cut copies the first bytes into a buffer of exactly that size, so
    // that a read past it is caught by the sanitizers and valgrind.
    for (std::size_t cut : {12u, 13u, 40u, 43u, 47u, 55u, 63u, 71u}) {
        // The block is allocated with exactly the cut size. A std::vector could own spare
        // capacity, and a read into that might go unnoticed.
        const std::unique_ptr<unsigned char[]> p(new unsigned char[cut]);
        std::memcpy(p.get(), full.data(), cut);
        for (const tmsim::FieldDef &f : definitions().packet_type(100)->fields) {
            // This works out the end of a field without asking the decoder. With a byte order the
            // element is its whole container; otherwise it is the bytes that its bits touch,
            // rounded up. ACROSS has bits 6 to 10, so (6 + 5 + 7) / 8 = 2 bytes.
            const std::uint64_t extent = f.order_size ? f.order_size : (f.bit_offset + f.bit_length + 7) / 8;
            // The last element decides whether an array fits. ARR starts at 36 with three elements
            // of 2 bytes and ends at 36 + 2 x 2 + 2 = 42, so it fails in 40 bytes and fits in 43.
            // In 13 bytes FLAG_A fits and WORD_BE, which shares its first byte, does not.
            const bool fits = f.byte_offset + std::uint64_t{f.stride} * (f.count - 1) + extent <= cut;
            // Each field is asked for in a form its type allows, so that a wrong type is not what
            // stops it before its place in the packet matters.
            const Want want = f.type == tmsim::FieldType::kStr     ? Want::kText
                              : f.type == tmsim::FieldType::kFloat ? Want::kR8
                                                                   : Want::kI4;
            Bytes body;
            std::string detail;
            const Outcome o = tmsim::decode_item(p.get(), cut, f, want, &body, &detail);
            // A field that fits may still be refused for its value: BIG as I4 is too wide in any
            // packet that holds it. So the test rules out the one outcome and does not demand a
            // success.
            if (fits)
                EXPECT_NE(o, Outcome::kBeyondPacket) << f.name << " in " << cut << " bytes";
            else
                EXPECT_EQ(o, Outcome::kBeyondPacket) << f.name << " in " << cut << " bytes";
        }
    }
}

TEST(DecodeTest, EveryByteOrderPermutationPutsEachStoredByteAtItsRank)
{
    // Value 0x0102...0n: the byte of rank r is r.  Stored byte i holds the
    // byte of rank digit i, so the stored bytes are the digits themselves.
    for (const char *order : {"1", "12", "21", "123", "321", "1234", "4321", "2143", "3412", "87654321",
                              "12345678", "35142", "615243"}) {
        // The number of digits is the number of bytes, and the row built from it asks for 8 times
        // as many bits, so the field fills its container.
        const std::size_t n = std::strlen(order);
        const std::string row = std::string("apid,name,type,byte_offset,byte_order,bit_length\n7,X,uint,6,") +
                                order + "," + std::to_string(8 * n) + "\n";
        std::vector<std::string> problems;
        const auto defs = table(row, &problems);
        ASSERT_TRUE(defs) << order << ": " << (problems.empty() ? "" : problems[0]);
        Bytes p = header(7, 6 + n, 0, 0);
        // header() returns at least 12 bytes because it writes a clock. For orders of fewer than
        // six digits this cuts the packet back, so that it ends exactly with the field.
        p.resize(6 + n);
        // The field starts at byte 6 and overwrites the clock, which has no meaning here because
        // this table defines no time field.
        for (std::size_t i = 0; i < n; ++i) p[6 + i] = static_cast<unsigned char>(order[i] - '0');
        std::uint64_t expected = 0;
        // The ranks are joined from 1 upwards, which for four bytes gives 01020304. The result is
        // the same for every order of the same length; for 3412 the packet holds 03 04 01 02.
        for (std::size_t r = 1; r <= n; ++r) expected = (expected << 8) | r;
        std::uint64_t bits = 0;
        ASSERT_TRUE(tmsim::field_bits(p.data(), p.size(), *defs->find(7, "X"), 0, &bits));
        EXPECT_EQ(bits, expected) << order;
    }
}

// ---------------------------------------------------------------------------
// Event times

double ur8_of(int y, unsigned m, unsigned d, int hh, int mm, double ss)
{
    // The text is always a whole minute, and the seconds are added afterwards as a real. In this
    // way a case can state 59.5 or 1.25 directly, and the fraction from the parser is not needed.
    std::int64_t seconds = 0;
    double fraction = 0;
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:00Z", y, m, d, hh, mm);
    EXPECT_TRUE(tmsim::parse_iso_epoch(text, &seconds, &fraction));
    // 378691200 s is 4383 days of 86400 s, the time from 1970-01-01 to 1982-01-01, so the result
    // counts days from 1982. It agrees with the export further down, where 2000-01-02 is day 6575.
    return (static_cast<double>(seconds - 378691200) + ss) / 86400.0;
}

TEST(EventTimeTest, TheThreeScalesAcrossTheLeapSecondOf2016)
{
    // A tai count loses the offset in force at that moment: 0 - 36 gives 23:59:24 on the day
    // before, and 38.25 - 37 gives 1.25 s into the new year. An elapsed count passes through the
    // leap second as through any other: 3600 s after 23:59:50 would be 00:59:50 on a plain clock
    // and is 00:59:49 with the extra second counted.
    const struct {
        int apid;
        std::uint32_t count;
        unsigned fine;
        double expected;
    } cases[] = {
        // utc: 2000-01-01 plus the count, days of 86400 s.
        {100, 86400, 0x8000, ur8_of(2000, 1, 2, 0, 0, 0.5)},
        {100, 0, 0, ur8_of(2000, 1, 1, 0, 0, 0)},
        // tai from 2017-01-01T00:00:00 TAI, when TAI-UTC was 36 s until the
        // leap second 2016-12-31T23:59:60 (TAI 00:00:36) and 37 s after it.
        {101, 0, 0, ur8_of(2016, 12, 31, 23, 59, 24)},
        {101, 35, 0x8000, ur8_of(2016, 12, 31, 23, 59, 59.5)},
        {101, 36, 0x8000, ur8_of(2017, 1, 1, 0, 0, 0)},  // inside the leap second: held at its end
        {101, 37, 0, ur8_of(2017, 1, 1, 0, 0, 0)},
        {101, 38, 0x4000, ur8_of(2017, 1, 1, 0, 0, 1.25)},
        // elapsed SI seconds from 2016-12-31T23:59:50 UTC: the tenth second
        // is the leap second, so 12 s later is 00:00:01.
        {102, 9, 0, ur8_of(2016, 12, 31, 23, 59, 59)},
        {102, 10, 0x8000, ur8_of(2017, 1, 1, 0, 0, 0)},
        {102, 11, 0, ur8_of(2017, 1, 1, 0, 0, 0)},
        {102, 12, 0, ur8_of(2017, 1, 1, 0, 0, 1)},
        {102, 3600, 0, ur8_of(2017, 1, 1, 0, 59, 49)},
    };
    for (const auto &c : cases) {
        // Twelve bytes are the primary header and the clock and nothing else, the smallest packet
        // from which these fields can be read.
        const Bytes p = header(c.apid, 12, c.count, c.fine);
        double ur8 = 0;
        ASSERT_TRUE(tmsim::event_time(p.data(), p.size(), *definitions().packet_type(c.apid),
                                      definitions().leap_seconds(), &ur8));
        // The tolerance is a microsecond expressed in days. Doubles near 12784 are about 0.16
        // microseconds apart, so exact equality would be too strict.
        EXPECT_NEAR(ur8, c.expected, 1e-6 / 86400) << "apid " << c.apid << " count " << c.count;
    }
    // A clock beyond a short packet gives no time (the packet keeps the
    // rule of packets without definitions).
    const Bytes p = header(101, 12, 0, 0);
    double ur8 = 0;
    // The size passed is 11 although the packet has 12 bytes. The seconds still fit, but the
    // fraction needs bytes 10 and 11, so losing half of it is enough to give no time at all.
    EXPECT_FALSE(
        tmsim::event_time(p.data(), 11, *definitions().packet_type(101), definitions().leap_seconds(), &ur8));
}

TEST(EventTimeTest, LeapSecondListsReadAndFallBackToTheBuiltInCopy)
{
    // The list counts seconds from 1900 and the steps hold Unix time, so 2208988800 is taken off:
    // 3692217600 becomes 1483228800, the start of 2017. Lines that begin with # are skipped, the
    // one with #@ included.
    std::vector<tmsim::LeapSeconds::Step> steps;
    ASSERT_TRUE(
        tmsim::parse_leap_seconds("#comment\n#@\t3960000000\n2272060800\t10\t# 1 Jan 1972\n"
                                  "3692217600 37 # 1 Jan 2017\n",
                                  &steps));
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[1].utc, 1483228800);
    EXPECT_EQ(steps[1].offset, 37);
    // The texts are an empty one, one with comments alone, a line without an offset, an unreadable
    // number, and steps that run backwards in time. A list without a single step is refused as
    // well, so it cannot pass for one that has no leap seconds.
    for (const char *bad :
         {"", "# only comments\n", "2272060800\n", "x 10\n", "3692217600 37\n2272060800 10\n"})
        EXPECT_FALSE(tmsim::parse_leap_seconds(bad, &steps)) << bad;

    // A path that cannot be read is not an error for the caller: the built-in list is used, and
    // the source says so. The programs report that text at start.
    const tmsim::LeapSeconds missing = tmsim::load_leap_seconds("/nonexistent/leap-seconds.list");
    EXPECT_NE(missing.source.find("built-in"), std::string::npos) << missing.source;
    EXPECT_EQ(missing.steps.size(), tmsim::builtin_leap_seconds().steps.size());
    // The new offset applies from the second of the step itself, so the second before it still has
    // 36. Unix time 0 gets 10 and not 0.
    EXPECT_EQ(missing.offset_at_utc(1483228800 - 1), 36);
    EXPECT_EQ(missing.offset_at_utc(1483228800), 37);
    EXPECT_EQ(missing.offset_at_utc(0), 10);
}

// ---------------------------------------------------------------------------
// Tables tmsim refuses

TEST(DefinitionsTest, EveryUnusableRowIsReportedWithFileLineAndColumn)
{
    const std::string head =
        "apid,name,type,byte_offset,byte_order,bit_offset,bit_length,count,calibration\n";
    // The expected text is the start of a message. A row is often cut short at the point that
    // identifies the column, so the wording after it may change without touching this table.
    const struct {
        const char *rows;  // after the header: line 2 on
        const char *expected;
    } cases[] = {
        {"1,A,double,12,,,32,,\n", "t.csv:2: column type: unknown type \"double\""},
        {"x,A,uint,12,,,8,,\n", "t.csv:2: column apid: apid \"x\" is not a whole number"},
        {"2048,A,uint,12,,,8,,\n", "t.csv:2: column apid:"},
        {"1,,uint,12,,,8,,\n", "t.csv:2: column name: the item has no name"},
        {"1,A,uint,-1,,,8,,\n", "t.csv:2: column byte_offset:"},
        {"1,A,uint,65542,,,8,,\n", "t.csv:2: column byte_offset:"},
        {"1,A,uint,12,1224,,16,,\n",
         "t.csv:2: column byte_order: byte_order \"1224\" is not a permutation of 1..4"},
        {"1,A,uint,12,13,,16,,\n", "t.csv:2: column byte_order: byte_order \"13\" is not a permutation"},
        {"1,A,uint,12,123456789,,16,,\n", "t.csv:2: column byte_order:"},
        {"1,A,uint,12,0,,8,,\n", "t.csv:2: column byte_order:"},
        {"1,A,uint,12,21,4,16,,\n",
         "t.csv:2: column bit_length: bits 4 to 19 lie outside the 16-bit container"},
        {"1,A,uint,12,,,65,,\n", "t.csv:2: column bit_length:"},
        {"1,A,uint,12,,,0,,\n", "t.csv:2: column bit_length:"},
        {"1,A,float,12,,,16,,\n", "t.csv:2: column bit_length: a float is 32 or 64 bits, not 16"},
        {"1,A,str,12,,,12,,\n", "t.csv:2: column bit_length: a str field is of whole bytes"},
        {"1,A,str,12,,4,16,,\n", "t.csv:2: column bit_offset: a str field is of whole bytes"},
        {"1,A,uint,12,,,8,0,\n", "t.csv:2: column count: count \"0\" is not a whole number from 1"},
        {"1,A,uint,12,,,8,-2,\n", "t.csv:2: column count:"},
        {"1,A,uint,12,,,12,3,\n",
         "t.csv:2: column count: an array needs a byte_order or a bit_length of whole bytes"},
        {"1,A,uint,12,,,8,,\n1,A,int,13,,,8,,\n",
         "t.csv:3: column name: the name A is given twice in apid 1 (first at t.csv:2)"},
        {"1,CCSDS_APID,uint,12,,,8,,\n",
         "t.csv:2: column name: the name CCSDS_APID is one of the built-in items"},
        {"1,A,uint,12,,,8,,enum 5..2=X\n",
         "t.csv:2: column calibration: enumeration range \"5..2\" has LO above HI"},
        {"1,A,uint,12,,,8,,enum 1=ON x=OFF\n",
         "t.csv:2: column calibration: enumeration entry \"x=OFF\" has an unreadable number"},
        {"1,A,uint,12,,,8,,enum 1..=ON\n",
         "t.csv:2: column calibration: enumeration entry \"1..=ON\" has an unreadable number"},
        {"1,A,uint,12,,,8,,enum 1\n", "t.csv:2: column calibration: enumeration entry \"1\" is not V=LABEL"},
        {"1,A,float,12,,,32,,enum 1=ON\n",
         "t.csv:2: column calibration: an enumeration needs a uint or int field"},
        {"1,A,uint,12,,,8,,poly 1 x\n",
         "t.csv:2: column calibration: polynomial coefficient \"x\" is not a finite number"},
        {"1,A,uint,12,,,8,,spline 1 2\n", "t.csv:2: column calibration: unknown calibration \"spline\""},
        {"1,T,uint,6,,,32,,time 2000-01-01T00:00:00Z\n1,U,uint,6,,,32,,time 2000-01-01T00:00:00Z\n",
         "t.csv:3: column calibration: a second time field in apid 1 (the first is T at t.csv:2)"},
        {"1,T,int,6,,,32,,time 2000-01-01T00:00:00Z\n", "t.csv:2: column type: a time field is a uint"},
        {"1,T,uint,6,,,32,,time 2000-01-01\n",
         "t.csv:2: column calibration: epoch \"2000-01-01\" does not parse"},
        {"1,T,uint,6,,,32,,time 2001-02-29T00:00:00Z\n", "t.csv:2: column calibration: epoch"},
        {"1,T,uint,6,,,32,,time 2000-01-01T00:00:00Z martian\n",
         "t.csv:2: column calibration: unknown time scale"},
        {"1,F,uint,10,,,16,,time-fraction 0\n",
         "t.csv:2: column calibration: a time-fraction calibration is"},
        {"1,F,uint,10,,,16,,time-fraction 65536\n",
         "t.csv:2: column calibration: a time-fraction field needs a time field in apid 1"},
        {"1,A,uint,65540,,,32,,\n",
         "t.csv:2: column byte_offset: the field reaches beyond the largest packet"},
        {"1,A,uint,12,,,8,,\n\n1,\"B\nC\",uint,12,,,8,,\n\"unclosed,",
         "t.csv:6: a quoted value is never closed"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> problems;
        // No definitions are returned as soon as one row is unusable, so a table is never accepted
        // in part. Two of the limits follow from the largest CCSDS packet, 6 + 65536 = 65542
        // bytes: offset 65542 is the first one past it, and 32 bits at offset 65540 would end at
        // 65544.
        EXPECT_FALSE(table(head + c.rows, &problems)) << c.rows;
        ASSERT_FALSE(problems.empty()) << c.rows;
        bool found = false;
        for (const std::string &p : problems) found = found || p.find(c.expected) == 0;
        EXPECT_TRUE(found) << c.rows << "gave: " << problems[0];
    }
    // Every problem of a table at once, one line each.
    std::vector<std::string> problems;
    // An unknown type, a byte order that is no permutation and a count of 0 stand in three
    // different rows. Reading goes on after the first of them, so the user sees the whole list in
    // one run.
    EXPECT_FALSE(table(head + "1,A,x,12,,,8,,\n1,B,uint,12,9,,8,,\n1,C,uint,12,,,8,0,\n", &problems));
    EXPECT_EQ(problems.size(), 3u);
    // A header without a needed column.
    problems.clear();
    // Without the column no row can be judged, so there is one problem, placed on the header line,
    // and none for the row below it.
    EXPECT_FALSE(table("apid,name,bit_length,type\n1,A,8,uint\n", &problems));
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0], "t.csv:1: column byte_offset: the header row has no such column");
}

TEST(DefinitionsTest, ColumnsComeInAnyOrderAndQuotedValuesFollowRfc4180)
{
    std::vector<std::string> problems;
    const auto defs = table(
        "Description,bit_length,NAME,byte_offset,type,apid,unit\r\n"
        "\"two\r\nlines, \"\"quoted\"\"\",8,A,12,uint,5,\"a\tb\"\r\n"
        ",,,,,,\r\n"
        "x,8,B,13,int,5,\r\n",
        &problems);
    ASSERT_TRUE(defs) << problems[0];
    const tmsim::FieldDef *a = defs->find(5, "A");
    ASSERT_NE(a, nullptr);
    // The carriage return and the line feed each become a space, hence two of them. The listing
    // separates its fields by TABs and its items by line ends, so either one inside a description
    // would break it.
    EXPECT_EQ(a->description, "two  lines, \"quoted\"");  // no TAB or line end in listings
    EXPECT_EQ(a->unit, "a b");
    ASSERT_NE(defs->find(5, "B"), nullptr);
    EXPECT_EQ(defs->find(5, "B")->line, 5);
    EXPECT_EQ(defs->find(6, "A"), nullptr);
}

TEST(DefinitionsTest, EveryNameFindsItsOwnFieldAmongNamesThatHashAlike)
{
    // Names that share their first and last 8 bytes differ only in the
    // middle; short names of every length; one apid holds them all.
    std::vector<std::string> names = {"A",
                                      "AB",
                                      "ABCDEFG",
                                      "ABCDEFGH",
                                      "ABCDEFGHI",
                                      "ABCDEFGH_x_12345678",
                                      "ABCDEFGH_y_12345678",
                                      "ABCDEFGH_xy_12345678",
                                      "ABCDEFGH__12345678"};
    // These add many names with a common ending that differ just in the number after FIELD_, so
    // the lookup has to tell apart long names of nearly equal content.
    for (int i = 0; i < 40; ++i) names.push_back("FIELD_" + std::to_string(i) + "_OF_THE_PACKET_TYPE");
    std::string text = "apid,name,type,byte_offset,bit_length\n";
    // Each field's byte offset is its index in the list. It serves as an identity below: the
    // offset shows that the field found was built from the right row, and not merely that its name
    // agrees.
    for (std::size_t i = 0; i < names.size(); ++i)
        text += "9," + names[i] + ",uint," + std::to_string(i) + ",8\n";
    std::vector<std::string> problems;
    const auto defs = table(text, &problems);
    ASSERT_TRUE(defs) << problems[0];
    for (std::size_t i = 0; i < names.size(); ++i) {
        const tmsim::FieldDef *f = defs->find(9, names[i]);
        ASSERT_NE(f, nullptr) << names[i];
        EXPECT_EQ(f->name, names[i]);
        EXPECT_EQ(f->byte_offset, i);
    }
    // The missing names come close to existing ones: one middle letter changed, one character
    // added, or the number just after the last of the forty. A lookup that trusted a hash without
    // comparing the whole name could return a neighbour.
    for (const char *missing : {"", "B", "ABCDEFGH_z_12345678", "ABCDEFGHIJ", "FIELD_40_OF_THE_PACKET_TYPE"})
        EXPECT_EQ(defs->find(9, missing), nullptr) << missing;
    // An apid without definitions, a negative one and one above the 11-bit range all give null, so
    // a caller may pass an unchecked number.
    EXPECT_EQ(defs->find(8, "A"), nullptr);
    EXPECT_EQ(defs->find(-1, "A"), nullptr);
    EXPECT_EQ(defs->find(4096, "A"), nullptr);
}

TEST(DefinitionsTest, AFolderIsReadInNameOrderAndAMissingPathIsAProblem)
{
    TempDir dir;
    // b.csv is created before a.csv. If files were read in the order of creation, the message
    // below would name b.csv as the first place; it names a.csv.
    std::ofstream(dir.path() + "/b.csv") << "apid,name,type,byte_offset,bit_length\n1,A,uint,12,8\n";
    std::ofstream(dir.path() + "/a.csv") << "apid,name,type,byte_offset,bit_length\n1,A,int,12,8\n";
    std::ofstream(dir.path() + "/notes.txt") << "not a table";
    std::vector<std::string> problems;
    EXPECT_FALSE(tmsim::load_definitions({dir.path()}, tmsim::builtin_leap_seconds(), &problems));
    // The one problem is the name given twice, across two files. notes.txt adds none, although it
    // is no table, so files with another ending are passed over.
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0], dir.path() +
                               "/b.csv:2: column name: the name A is given twice in apid 1 (first at " +
                               dir.path() + "/a.csv:2)");
    problems.clear();
    EXPECT_FALSE(
        tmsim::load_definitions({dir.path() + "/none.csv"}, tmsim::builtin_leap_seconds(), &problems));
    EXPECT_EQ(problems.size(), 1u);
    problems.clear();
    const auto defs =
        tmsim::load_definitions({dir.path() + "/a.csv"}, tmsim::builtin_leap_seconds(), &problems);
    ASSERT_TRUE(defs);
    // a.csv declares A as int and b.csv as uint, so the type shows which of the two was read.
    EXPECT_EQ(defs->find(1, "A")->type, tmsim::FieldType::kInt);
}

// ---------------------------------------------------------------------------
// tmsim and tmdump end to end

std::string write_file(const std::string &path, const Bytes &bytes)
{
    // Binary mode keeps the stream from translating any byte that happens to look like a line end.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

// One tmsim process, its data folder and its home serve the whole suite, so a test must not change
// them. What a test writes goes to work_, which is new for each test.
class DefinitionsEndToEndTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        data_ = new TempDir();
        home_ = new PrivateHome();
        // Three packets of apid 100 (the second one short: 44 bytes), then
        // one of each clock.
        Bytes file = full_packet(0);
        Bytes shorter = full_packet(1);
        // 44 bytes end inside ARR_LE, which takes 42 to 47, so that field and those after it are
        // missing while DBL and TEMP remain. The length field must follow: 44 - 7 = 37 fits its
        // low byte, and the high byte is 0 already. Otherwise a reader would take the start of the
        // next packet for the rest of this one.
        shorter.resize(44);
        shorter[5] = 44 - 7;
        file.insert(file.end(), shorter.begin(), shorter.end());
        const Bytes third = full_packet(2);
        file.insert(file.end(), third.begin(), third.end());
        // A tai count of 36 is the first moment of the leap second, and the elapsed count of 12
        // below falls one second after midnight. Both clocks are thus carried across it by the
        // programs too.
        const Bytes tai = header(101, 12, 36, 0);
        file.insert(file.end(), tai.begin(), tai.end());
        const Bytes elapsed = header(102, 12, 12, 0);
        file.insert(file.end(), elapsed.begin(), elapsed.end());
        write_file(data_->path() + "/mission.ptp", file);
        // The temporary stream is closed at the end of this statement, so the table is complete on
        // disk before the process below opens it.
        std::ofstream(data_->path() + "/mission.csv") << kTable;
        sim_ = new SimProcess(
            SimProcess::Options{data_->path(), {"--definitions", data_->path() + "/mission.csv"}});
    }
    static void TearDownTestSuite()
    {
        // The process is stopped first, while its data folder still exists, and it has to end with
        // status 0.
        EXPECT_EQ(sim_->stop(), 0);
        delete sim_;
        delete home_;
        delete data_;
    }

    ProgramRun dump(std::vector<std::string> args)
    {
        // The program and its fixed options go in front of what the test gives. The argument is a
        // copy, so the caller's list can be used for another run.
        args.insert(args.begin(), {TMDUMP_PROGRAM, "--stream", "mission.ptp", "--no-progress"});
        ProgramOptions options;
        // The server and the port lead tmdump to this suite's own process, and the home folder is
        // a private one, so the user's own settings stay out of the result.
        options.environment = std::vector<std::string>{
            "HOME=" + home_->path(), std::string("VELDAN_Pelgo_Client_Home=") + TM_SOURCE_DIR,
            "VELDAN_Server=127.0.0.1", "VELDAN_TM=" + std::to_string(sim_->port())};
        ProgramRun run = run_program(args, work_.path(), options);
        // This checks that the program could be run at all. Its exit status is left to the test,
        // as some of them expect a failure.
        EXPECT_EQ(run.failure, "");
        return run;
    }

    // This folder belongs to the test object and goes away with it, while the static members below
    // live as long as the suite.
    TempDir work_;
    static TempDir *data_;
    static PrivateHome *home_;
    static SimProcess *sim_;
};

TempDir *DefinitionsEndToEndTest::data_ = nullptr;
PrivateHome *DefinitionsEndToEndTest::home_ = nullptr;
SimProcess *DefinitionsEndToEndTest::sim_ = nullptr;

TEST_F(DefinitionsEndToEndTest, TmdumpWritesTheDecodedValuesOfEveryEventAsCsvAndJsonLines)
{
    const std::vector<std::string> items = {"WORD_BE:i4", "WORD_LE:i4",       "ARR_LE:i4", "DBL:r8",
                                            "VOLT:r8",    "MODE:text",        "NAME:text", "BIG:r8",
                                            "TEMP:r4",    "CCSDS_SCET_UR8:r8"};
    std::vector<std::string> args = {"--format", "csv"};
    args.insert(args.end(), items.begin(), items.end());
    const ProgramRun csv = dump(args);
    // A failed item does not fail the export: the status is 0 and its cell is empty. The commas
    // stay, so the columns keep their places. The last two packets have other apids, so they have
    // nothing but their times.
    EXPECT_EQ(csv.status, 0) << csv.err;
    // Times: 2000-01-02 + 0.5 s + n s by the packets' own clock (utc); the
    // tai packet inside the leap second of 2016 and the elapsed one 12 s
    // after 2016-12-31T23:59:50, both across it.  The second packet is
    // short: the fields beyond its 44 bytes fail for it alone.
    EXPECT_EQ(
        csv.out,
        "time_ur8,time_iso,WORD_BE,WORD_LE,ARR_LE,DBL,VOLT,MODE,NAME,BIG,TEMP,CCSDS_SCET_UR8\n"
        "6575.0000057870375,2000-01-02T00:00:00.500Z,4660,22136,-1 2 -3,-2.25,51,WARM,ABC,4294967280,1.5,"
        "6575.0000057870375\n"
        "6575.0000173611115,2000-01-02T00:00:01.500Z,4661,22136,,-2.25,,,,,1.5,6575.0000173611115\n"
        "6575.000028935186,2000-01-02T00:00:02.500Z,4662,22136,-1 2 -3,-2.25,51,WARM,ABC,4294967280,1.5,"
        "6575.000028935186\n"
        "12784,2017-01-01T00:00:00.000Z,,,,,,,,,,12784\n"
        "12784.000011574075,2017-01-01T00:00:01.000Z,,,,,,,,,,12784.000011574075\n");

    // The format is the second argument of the list built above; the items stay the same, which
    // makes the two outputs comparable.
    args[1] = "jsonl";
    const ProgramRun jsonl = dump(args);
    EXPECT_EQ(jsonl.status, 0) << jsonl.err;
    std::vector<std::string> lines;
    // Only text that ends in a line feed is counted as a line, so an unfinished last line would
    // make the number of events come out short.
    for (std::size_t start = 0, end; (end = jsonl.out.find('\n', start)) != std::string::npos;
         start = end + 1)
        lines.push_back(jsonl.out.substr(start, end - start));
    ASSERT_EQ(lines.size(), 5u) << jsonl.out;
    EXPECT_EQ(
        lines[0],
        "{\"time_ur8\":6575.0000057870375,\"time_iso\":\"2000-01-02T00:00:00.500Z\",\"WORD_BE\":4660,"
        "\"WORD_LE\":22136,\"ARR_LE\":[-1,2,-3],\"DBL\":-2.25,\"VOLT\":51,\"MODE\":\"WARM\",\"NAME\":\"ABC\","
        "\"BIG\":4294967280,\"TEMP\":1.5,\"CCSDS_SCET_UR8\":6575.0000057870375}");
    // A failed item is null, its status under "errors".
    EXPECT_NE(lines[1].find("\"ARR_LE\":null,"), std::string::npos) << lines[1];
    // The two codes tell two causes apart. -2042 is a field that the packet is too short for, and
    // -2040 an item that is not defined for the packet's apid.
    EXPECT_NE(lines[1].find("\"errors\":{\"ARR_LE\":{\"code\":-2042,"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("\"WORD_LE\":22136"), std::string::npos) << lines[1];
    EXPECT_NE(lines[3].find("\"WORD_BE\":null,"), std::string::npos) << lines[3];
    EXPECT_NE(lines[3].find("\"errors\":{\"WORD_BE\":{\"code\":-2040,"), std::string::npos) << lines[3];
}

// Statuses first seen in later rows of a batch that ends at the end of the
// data are named too: the reader asks at the row that saw them.
TEST_F(DefinitionsEndToEndTest, TheStatusesOfFailedItemsAreNamedInJsonLines)
{
    // The first event has both items, ARR_LE first fails in the second, and WORD_BE first fails in
    // the fourth. Neither status is known when the first row is written.
    const ProgramRun jsonl = dump({"--format", "jsonl", "WORD_BE:i4", "ARR_LE:i4"});
    EXPECT_EQ(jsonl.status, 0) << jsonl.err;
    EXPECT_NE(jsonl.out.find("\"ARR_LE\":{\"code\":-2042,\"name\":\"FIELD_BEYOND_PACKET\"}"),
              std::string::npos)
        << jsonl.out;
    EXPECT_NE(jsonl.out.find("\"WORD_BE\":{\"code\":-2040,\"name\":\"UNKNOWN_ITEM\"}"), std::string::npos)
        << jsonl.out;
}

TEST_F(DefinitionsEndToEndTest, NetcdfHoldsTheDecodedValues)
{
    const std::string nc = work_.path() + "/items.nc";
    const ProgramRun o =
        dump({"--format", "netcdf", "-o", nc, "WORD_LE:i4", "ARR_LE:i4", "DBL:r8", "MODE:text"});
    // A tmdump without NetCDF support skips the test. Any other failure goes on to the assertion
    // below, so it is not hidden by the skip.
    if (o.status != 0 && o.err.find("NetCDF") != std::string::npos) GTEST_SKIP() << "tmdump without NetCDF";
    ASSERT_EQ(o.status, 0) << o.err;
    ProgramOptions options;
    options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    // The shell gives 77 when there is no ncdump, which cannot be confused with a success or with
    // the usual status of a failing ncdump. That leads to a skip and not to a failure.
    const ProgramRun values = run_program(
        {"/bin/sh", "-c", "command -v ncdump >/dev/null || exit 77; ncdump -v WORD_LE,ARR_LE,DBL,MODE " + nc},
        work_.path(), options);
    if (values.status == 77) GTEST_SKIP() << "no ncdump";
    ASSERT_EQ(values.status, 0) << values.err;
    // What comes before "data:" declares the variables and repeats their names, so the search is
    // limited to the values.
    const std::string data = values.out.substr(values.out.find("data:"));
    // The two packets of other apids and the short one's array are fill
    // values; the rest as constructed.
    for (const char *expected :
         {"WORD_LE = 22136, 22136, 22136, _, _ ;", "{-1, 2, -3},\n  {_, _, _},\n  {-1, 2, -3},\n  {_, _, _},",
          "DBL = -2.25, -2.25, -2.25, _, _ ;", "{\"WARM\"},\n  {\"\"},\n  {\"WARM\"},"})
        EXPECT_NE(data.find(expected), std::string::npos) << expected << " in\n" << data;
}

// --list-items prints tmsim's listing of the stream under its header line:
// the built-in items first (apid "*"), then the items of every packet type
// the stream holds, each with the type that always succeeds.
TEST_F(DefinitionsEndToEndTest, ListItemsPrintsTheBuiltInAndTheDefinedItemsWithTheirTypes)
{
    const ProgramRun o = dump({"--list-items"});
    ASSERT_EQ(o.status, 0) << o.err;
    // Nothing may appear on the error stream, because the listing is meant to be read by other
    // programs as well as by people.
    EXPECT_EQ(o.err, "");
    // rfind with position 0 can match only at the start, so this is a test for a prefix. It fixes
    // the header line and the first built-in item together.
    EXPECT_EQ(o.out.rfind("apid\tname\ttype\tcount\tunit\tdescription\n*\tCCSDS_SCET_UR8\tr8\t1\t\t\n", 0),
              0u)
        << o.out;
    // Each text begins with the line end before it, so it matches a whole line and not the tail of
    // another. SECONDS and BIG are listed as r8 because 32 unsigned bits can exceed an i4; WORD_BE
    // has 16 bits and NEG is signed, so i4 holds both. An array is listed with its number of
    // elements.
    for (const char *line :
         {"\n*\tCCSDS_APID\ti4\t1\t\t\n", "\n*\tCCSDS_USER_DATA_R4\tr4\t16382\t\t\n",
          "\n*\tEVENT_SOURCE\ttext\t1\t\t\n", "\n100\tSECONDS\tr8\t1\ts\twhole seconds\n",
          "\n100\tWORD_BE\ti4\t1\t\t\n", "\n100\tNEG\ti4\t1\t\t\n",
          "\n100\tTEMP\tr8\t1\tdegC\ttemperature, in \"C\"\n", "\n100\tARR_LE\ti4\t3\t\t\n",
          "\n100\tMODE\ttext\t1\t\t\n", "\n100\tBIG\tr8\t1\t\t\n", "\n100\tNAME\ttext\t1\t\t\n",
          "\n101\tTAI_SECONDS\tr8\t1\t\t\n", "\n102\tELAPSED\tr8\t1\t\t\n"})
        EXPECT_NE(o.out.find(line), std::string::npos) << line << " in\n" << o.out;
    // Every line has the six fields, and no built-in item follows a
    // defined one.
    bool defined_seen = false;
    for (std::size_t start = 0, end; (end = o.out.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = o.out.substr(start, end - start);
        // Six fields have five TABs between them, also when the unit and the description are
        // empty.
        EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 5) << line;
        if (start == 0) continue;
        const bool builtin = line.rfind("*\t", 0) == 0;
        EXPECT_FALSE(builtin && defined_seen) << line;
        // Once an item of a packet type has been seen this stays true, so a later line with "*" is
        // out of order. The check after the loop makes sure that the order was tested on
        // something.
        defined_seen = defined_seen || !builtin;
    }
    EXPECT_TRUE(defined_seen) << o.out;
}

// Items given without a type take the listed one: the same export as with
// the listed types written out, an integer as an integer, an enumeration
// as its label, the user data's reals as r4.
TEST_F(DefinitionsEndToEndTest, ItemsWithoutATypeTakeTheListedType)
{
    const ProgramRun untyped =
        dump({"--format", "jsonl", "WORD_BE", "NEG", "ARR_LE", "MODE", "TEMP", "CCSDS_USER_DATA_R4"});
    ASSERT_EQ(untyped.status, 0) << untyped.err;
    // The types written out here are the ones the listing gives. If the listed type of one of
    // these items changes, this line has to follow.
    const ProgramRun typed = dump({"--format", "jsonl", "WORD_BE:i4", "NEG:i4", "ARR_LE:i4", "MODE:text",
                                   "TEMP:r8", "CCSDS_USER_DATA_R4:r4"});
    ASSERT_EQ(typed.status, 0) << typed.err;
    // Comparing the whole outputs also covers the events in which items fail, with their codes and
    // names. The checks below then look into the first line, so that two equal but wrong outputs
    // do not pass.
    EXPECT_EQ(untyped.out, typed.out);
    const std::string first = untyped.out.substr(0, untyped.out.find('\n'));
    EXPECT_NE(first.find("\"WORD_BE\":4660,"), std::string::npos) << first;
    EXPECT_NE(first.find("\"ARR_LE\":[-1,2,-3],\"MODE\":\"WARM\",\"TEMP\":1.5,"), std::string::npos) << first;
    EXPECT_NE(first.find("\"CCSDS_USER_DATA_R4\":["), std::string::npos) << first;
    EXPECT_EQ(untyped.out.find("WRONG_ITEM_TYPE"), std::string::npos) << untyped.out;

    // The old default, r8, is refused for the user data's reals.
    const ProgramRun r8 = dump({"--format", "jsonl", "CCSDS_USER_DATA_R4:r8"});
    // An item that fails in every event ends the program with status 1, unlike one that fails in
    // some of them, as in the exports above.
    EXPECT_EQ(r8.status, 1);
    EXPECT_NE(r8.err.find("CCSDS_USER_DATA_R4 fails in every event: WRONG_ITEM_TYPE"), std::string::npos)
        << r8.err;
}

// The Python package reads the same values into numpy columns.
const char kPythonRead[] = R"PY(
import sys, tmclient
with tmclient.connect(server="127.0.0.1", port=int(sys.argv[1])) as s:
    s.select("mission.ptp")
    t = s.read({"WORD_LE": "i4", "ARR_LE": "i4", "VOLT": "r8", "MODE": "text", "NAME": "text"})
    df = t.to_pandas()
    text = lambda column: [v.decode() if isinstance(v, bytes) else v for v in column]
    print(list(df["WORD_LE"][:3]), list(df["VOLT"][:3]), text(df["MODE"][:3]), text(df["NAME"][:1]))
    print(list(df["ARR_LE"].iloc[0]))
)PY";

TEST_F(DefinitionsEndToEndTest, PythonReadsTheDecodedValues)
{
    ProgramOptions options;
    // The library and the package are taken from this source tree and this build, not from an
    // installed copy. PYTHONDONTWRITEBYTECODE keeps the interpreter from writing cache files into
    // the tree.
    options.environment = std::vector<std::string>{
        "HOME=" + home_->path(), std::string("VELDAN_Pelgo_Client_Home=") + TM_SOURCE_DIR,
        std::string("PYTHONPATH=") + TM_SOURCE_DIR + "/python", std::string("TMCLIENT_LIBRARY=") + TM_LIBRARY,
        "PYTHONDONTWRITEBYTECODE=1"};
#ifdef TM_PYTHON_CANNOT_LOAD
    GTEST_SKIP() << "this sanitizer build's library cannot be loaded into " << TM_PYTHON;
#endif
#ifdef TM_PYTHON_PRELOAD
    // The sanitizer's runtime has to be loaded before the program's other libraries, and the
    // Python interpreter is not linked with it. Leak detection is off because memory the
    // interpreter still holds at its exit would be reported as leaks.
    options.environment->push_back(std::string("LD_PRELOAD=") + TM_PYTHON_PRELOAD);
    options.environment->push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1");
#endif
    // The trial import runs with the same environment as the real one, so a status other than 0
    // here means that the packages cannot be used in this setting.
    const ProgramRun have = run_program({TM_PYTHON, "-c", "import numpy, pandas"}, work_.path(), options);
    if (have.status != 0) GTEST_SKIP() << "no numpy and pandas for " << TM_PYTHON;
    const ProgramRun py =
        run_program({TM_PYTHON, "-c", kPythonRead, std::to_string(sim_->port())}, work_.path(), options);
    ASSERT_EQ(py.status, 0) << py.err;
    // The second packet is too short for VOLT, which becomes a NaN in its column, while WORD_LE is
    // still there. The comparison stops after the first label, so it does not fix how a missing
    // text is shown.
    EXPECT_NE(py.out.find("[22136, 22136, 22136] [51.0, nan, 51.0] ['WARM', "), std::string::npos) << py.out;
    EXPECT_NE(py.out.find("['ABC']"), std::string::npos) << py.out;
    EXPECT_NE(py.out.find("[-1, 2, -3]"), std::string::npos) << py.out;
}

TEST_F(DefinitionsEndToEndTest, TmsimRefusesABrokenTableAndChecksOneWithoutStarting)
{
    const std::string bad = work_.path() + "/bad.csv";
    std::ofstream(bad) << "apid,name,type,byte_offset,byte_order,bit_length\n1,A,uint,12,1123,16\n"
                          "1,B,float,12,,16\n";
    // Starting with a broken table and merely checking it must give the same messages and the same
    // status of 1.
    for (const char *option : {"--definitions", "--check-definitions"}) {
        // The list of leap seconds named here does not exist, which forces the built-in one. That
        // is reported without being counted as one of the two problems.
        const ProgramRun run = run_program({tmsim_path(), "--data", data_->path(), option, bad,
                                            "--leap-seconds", work_.path() + "/none.list"},
                                           work_.path());
        EXPECT_EQ(run.status, 1) << option;
        EXPECT_NE(run.err.find("leap seconds from built-in list"), std::string::npos) << run.err;
        EXPECT_NE(
            run.err.find("tmsim: " + bad + ":2: column byte_order: byte_order \"1123\" is not a permutation"),
            std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("tmsim: " + bad + ":3: column bit_length: a float is 32 or 64 bits"),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("2 problems in the packet definitions"), std::string::npos) << run.err;
    }
    const ProgramRun good =
        run_program({tmsim_path(), "--check-definitions", data_->path() + "/mission.csv"}, work_.path());
    // The 27 items are the 23 of apid 100 and two each of 101 and 102. A row added to kTable
    // changes the number in the next line.
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(good.out, "3 packet types, 27 items: the packet definitions are usable\n");
}

// ---------------------------------------------------------------------------
// Sessions serving the items (in this process, with the table installed)

class DefinitionsSessionTest : public ::testing::Test {
protected:
    // The definitions are installed for the whole process and not for one session, so TearDown has
    // to take them away again, or tests that run later would see them.
    void SetUp() override
    {
        std::vector<std::string> problems;
        tmsim::install_definitions(table(kTable, &problems));
        Bytes file = full_packet(0);
        const Bytes other = header(101, 12, 36, 0);
        file.insert(file.end(), other.begin(), other.end());
        write_file(dir_.path() + "/mission.ptp", file);
        // realpath resolves symbolic links in the temporary path and returns memory from malloc.
        // It is released only after the settings have been built from it.
        char *real = ::realpath(dir_.path().c_str(), nullptr);
        settings_ = std::make_unique<tmsim::Settings>(tmsim::Settings{tmsim::DataRoot(real), -8766});
        std::free(real);
        session_ =
            std::make_unique<tmsim::Session>(*settings_, tickets_, 5010, tmsim::Session::Origin::kMain);
        // Both requests have to succeed before a stream can be selected by the tests. An ASSERT in
        // SetUp keeps the test body from running when one fails.
        ASSERT_EQ(request(tm_wire::kAnnounceThreaded, "").status, 0);
        ASSERT_EQ(request(tm_wire::kSelectDomain, ".2906 veldan veldan_a tirsal packet").status, 0);
    }
    void TearDown() override { tmsim::install_definitions(nullptr); }

    // The payload goes straight to the session, without a socket or a frame around it, so the
    // tests see the status and the body as the session made them.
    tmsim::Reply request(std::uint8_t command, const std::string &payload)
    {
        return session_->handle(command, reinterpret_cast<const unsigned char *>(payload.data()),
                                payload.size());
    }
    // The text comes from the session's own error stack, so it has to be asked for before another
    // request can change it.
    std::string last_message()
    {
        const tmsim::Reply r = request(tm_wire::kErrorStack, "message");
        return std::string(r.body.begin(), r.body.end());
    }

    TempDir dir_;
    std::unique_ptr<tmsim::Settings> settings_;
    tmsim::TicketOffice tickets_;
    // The session is declared last and therefore destroyed first, before the settings and the
    // ticket office that were passed to it.
    std::unique_ptr<tmsim::Session> session_;
};

TEST_F(DefinitionsSessionTest, TheItemListingNamesEveryItemOfTheStreamsPacketTypesWithTheTypeThatSucceeds)
{
    // The listing depends on the packet types found in the selected stream, so without a stream it
    // is refused and does not fall back to the whole table.
    EXPECT_EQ(request(tm_wire::kHelp, "items").status, tmsim::kNoStream);
    ASSERT_EQ(request(tm_wire::kSelectStream, "mission.ptp").status, 0);
    const tmsim::Reply r = request(tm_wire::kHelp, "items");
    ASSERT_EQ(r.status, 0);
    const std::string text(r.body.begin(), r.body.end());
    for (const char *line :
         {"*\tCCSDS_SCET_UR8\tr8\t1\t\t\n", "*\tCCSDS_APID\ti4\t1\t\t\n", "*\tEVENT_SOURCE\ttext\t1\t\t\n",
          "100\tSECONDS\tr8\t1\ts\twhole seconds\n", "100\tFLAG_A\ti4\t1\t\ta flag inside WORD_BE\n",
          "100\tNEG\ti4\t1\t\t\n", "100\tTEMP\tr8\t1\tdegC\ttemperature, in \"C\"\n", "100\tARR\ti4\t3\t\t\n",
          "100\tMODE\ttext\t1\t\t\n", "100\tVOLT\tr8\t1\tV\t\n", "100\tBIG\tr8\t1\t\t\n",
          "100\tNAME\ttext\t1\t\t\n", "101\tTAI_SECONDS\tr8\t1\t\t\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    // The table defines items for apid 102, but the file written in SetUp holds packets of 100 and
    // 101 alone.
    EXPECT_EQ(text.find("102\t"), std::string::npos) << "apid 102 has no packet in the stream";
    EXPECT_EQ(text.find("*\tCCSDS_SCET_UR8"), 0u) << "the built-in items come first";
}

TEST_F(DefinitionsSessionTest, EachRefusalHasItsStatusAndSaysWhy)
{
    ASSERT_EQ(request(tm_wire::kSelectStream, "mission.ptp").status, 0);
    // Before the first event a defined name is refused for want of an event, while a name found
    // nowhere is already unknown. The name is thus looked up before the position in the stream
    // matters.
    EXPECT_EQ(request(tm_wire::kGetItemI4, "WORD_BE").status, tmsim::kNoCurrentEvent);
    EXPECT_EQ(request(tm_wire::kGetItemI4, "NO_SUCH").status, tmsim::kUnknownItem);
    ASSERT_EQ(request(tm_wire::kFindEvent, "").status, 0);
    // The name TAI_SECONDS is in the table, but for apid 101, and the current packet is of apid
    // 100. It is unknown here, and the message gives the apid so that the user can see why.
    const struct {
        std::uint8_t command;
        const char *name;
        std::int32_t status;
        const char *message;
    } cases[] = {
        {tm_wire::kGetItemI4, "BIG", tmsim::kNotAnI4, "BIG holds 4294967280, outside 32 signed bits"},
        {tm_wire::kGetItemI4, "TEMP", tmsim::kNotAnI4, "TEMP is a float field"},
        {tm_wire::kGetItemChar, "MODE2", tmsim::kNoLabel, "MODE2 holds 9, which no label covers"},
        {tm_wire::kGetItemChar, "WORD_BE", tmsim::kWrongItemType, "(it is listed as i4)"},
        {tm_wire::kGetItemR8, "NAME", tmsim::kWrongItemType, "NAME is a str field"},
        {tm_wire::kGetItemI4, "TAIL", tmsim::kFieldBeyondPacket,
         "TAIL reaches beyond the end of this packet"},
        {tm_wire::kGetItemI4, "TAI_SECONDS", tmsim::kUnknownItem, "not defined for packets of apid 100"},
    };
    for (const auto &c : cases) {
        const tmsim::Reply r = request(c.command, c.name);
        EXPECT_EQ(r.status, c.status) << c.name;
        // A refusal carries no bytes, because a client must not find values next to a status that
        // is not 0.
        EXPECT_TRUE(r.body.empty()) << c.name;
        EXPECT_NE(last_message().find(c.message), std::string::npos) << c.name << ": " << last_message();
    }
    // A success after the refusals, and the built-in items unchanged.
    tmsim::Reply r = request(tm_wire::kGetItemI4, "ARR");
    ASSERT_EQ(r.status, 0);
    // The field stores its three numbers in 16 bits each; the reply widens them to 32 bits, high
    // byte first.
    EXPECT_EQ(r.body, (Bytes{0, 0, 0, 10, 0, 0, 0, 20, 0, 0, 0, 30}));
    r = request(tm_wire::kGetItemI4, "CCSDS_APID");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.body, (Bytes{0, 0, 0, 100}));
    // The next event is of apid 101: its own items only.
    ASSERT_EQ(request(tm_wire::kFindEvent, "").status, 0);
    EXPECT_EQ(request(tm_wire::kGetItemI4, "ARR").status, tmsim::kUnknownItem);
    r = request(tm_wire::kGetItemI4, "TAI_SECONDS");
    ASSERT_EQ(r.status, 0);
    // This is the raw count from the packet, not the time it stands for. The item is listed as r8,
    // but I4 works whenever the count fits 32 signed bits, as 36 does.
    EXPECT_EQ(r.body, (Bytes{0, 0, 0, 36}));
}

}  // namespace
