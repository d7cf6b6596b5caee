// Stream, event, position, item and help operations against a scripted
// peer: the frames they send, how they read the replies, and the short
// public entries.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <regex>
#include <string>

#include "bytes.h"
#include "exchange/wire.h"
#include "scripted_peer.h"
#include "tmclient.h"

namespace {

// gtest builds a new fixture object for each test, and with it a new peer, so bytes that one test
// leaves behind cannot reach the next. A test normally queues the peer's reply first, then calls
// the client, then reads the request that arrived; in this order a single thread can play both
// ends.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override { use_shipped_catalogue(); }
    // Nothing reached the peer.
    void expect_nothing_sent() { EXPECT_TRUE(peer.pending().empty()); }
    // The stream is at a frame boundary: a no-op goes through.
    void expect_stream_usable()
    {
        // The no-op's frame is a length of 1 and the command byte 0F, without payload. Had the
        // call before it left part of its reply unread, TM_Noop would take those bytes for the
        // start of its own reply. A test must read its own request off the peer before coming
        // here, or that frame is compared with the no-op's.
        peer.write(reply(0));
        EXPECT_EQ(TM_Noop(peer.stream()), 0);
        EXPECT_EQ(peer.read_request(), hex("00 00 00 01 0F"));
    }
    ScriptedPeer peer;
};

// Tests compare reals through their bits where == would mislead: a NaN differs from itself, and
// negative zero equals positive zero. memcpy reads the representation without breaking the
// aliasing rules.
std::uint64_t bits_of(double value)
{
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// A separate overload keeps a float from being widened to double on the way in, which would give a
// different pattern and could quiet a signalling NaN.
std::uint32_t bits_of(float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// ---------------------------------------------------------------------------
// Streams and events

TEST_F(ServerTest, StreamRequestsSendTheirFrames)
{
    // Wrapping each entry in a function of the stream alone lets one loop drive entries with
    // different parameters. The frame is the whole request, length field included.
    struct Case {
        const char *what;
        std::function<int(int)> call;
        Bytes frame;
    };
    // The length field counts the command byte and the payload, not itself. A time range is 1 + 2
    // x 8 = 17 bytes, hence 11 hex, and a position is 1 + 8 = 9. An empty name leaves just the
    // command byte, so the length is 1.
    const Case cases[] = {
        {"empty name", [](int s) { return TM_Select_Stream(s, ""); }, hex("00 00 00 01 04")},
        {"name", [](int s) { return TM_Select_Stream_File(s, "+a/b.ptp"); },
         request_frame(4, text_bytes("+a/b.ptp"))},
        {"range 0 to 1", [](int s) { return TM_Select_Stream_TimeRange(s, 0.0, 1.0); },
         hex("00 00 00 11 10 00 00 00 00 00 00 00 00 3F F0 00 00 00 00 00 00")},
        {"range kept in the caller's order",
         [](int s) { return TM_Select_Stream_TimeRange(s, 9000.5, -2.0); },
         hex("00 00 00 11 10 40 C1 94 40 00 00 00 00 C0 00 00 00 00 00 00 00")},
        {"find event", [](int s) { return TM_Find_Event(s); }, hex("00 00 00 01 05")},
        {"set position", [](int s) { return TM_Set_Position(s, 9000.5); },
         hex("00 00 00 09 0E 40 C1 94 40 00 00 00 00")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        peer.write(reply(0));
        EXPECT_EQ(c.call(peer.stream()), 0);
        EXPECT_EQ(peer.read_request(), c.frame);
    }
}

TEST_F(ServerTest, StreamNameOf256BytesIsSentAndLongerIsRefused)
{
    // 256 characters is the longest name that is sent. With the command byte the length field
    // becomes 257, or 00 00 01 01, so its second lowest byte is exercised as well.
    const std::string longest(256, 'n');
    peer.write(reply(0));
    EXPECT_EQ(TM_Select_Stream(peer.stream(), longest.c_str()), 0);
    EXPECT_EQ(peer.read_request(), request_frame(4, text_bytes(longest)));

    // 257 is the first length refused; the others lie around 1024 and far above it. No reply is
    // queued in this loop, because a refused call has to return before it touches the stream.
    for (std::size_t length : {257u, 1023u, 1024u, 5000u}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(TM_Select_Stream(peer.stream(), std::string(length, 'n').c_str()),
                  TM_ERR_VALUE_OUT_OF_BOUNDS);
        EXPECT_STREQ(tme.message, "Variable length exceeds maximum number of characters.");
        expect_nothing_sent();
    }
}

TEST_F(ServerTest, StreamOperationsPassStatusesAndRefuseUnexpectedBodies)
{
    // A positive status from the server is handed back as the result and is not a client error, so
    // tmerrno stays 0. Negative results are the client's own codes.
    peer.write(reply(4));
    EXPECT_EQ(TM_Find_Event(peer.stream()), 4);
    EXPECT_EQ(tmerrno, 0);
    peer.read_request();

    // This operation expects no body, so even three bytes count as too many. The no-op that
    // follows shows that they were still taken off the stream and not left for the next reply.
    peer.write(reply(0, hex("01 02 03")));
    EXPECT_EQ(TM_Find_Event(peer.stream()), TM_ERR_BUFFER_TOO_SMALL);
    peer.read_request();
    expect_stream_usable();

    EXPECT_EQ(TM_Select_Stream(peer.stream(), nullptr), TM_ERR_NULL_POINTER);
    EXPECT_STREQ(tme.message, "TM_Select_Stream Filename is NULL");
    expect_nothing_sent();
}

TEST_F(ServerTest, PositionBodies)
{
    struct Case {
        Bytes body;
        int result;
        double position;  // what the caller's variable holds afterwards
    };
    // The value is exact in binary and none of the bodies below decodes to it, so an equality test
    // tells whether the call wrote to the variable.
    const double untouched = -123.25;
    // A position is exactly one 8-byte real. No bytes, half a real and two reals each get a
    // different error, and none of the three may store anything.
    const Case cases[] = {
        {hex("40 C1 94 40 00 00 00 00"), 0, 9000.5},
        {{}, TM_ERR_NO_DATA, untouched},
        {hex("40 C1 94 40"), TM_ERR_INCOMPLETE_VALUES, untouched},
        {Bytes(16, 0x40), TM_ERR_BUFFER_TOO_SMALL, untouched},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body.size());
        peer.write(reply(0, c.body));
        double position = untouched;
        EXPECT_EQ(TM_Get_Position(peer.stream(), &position), c.result);
        EXPECT_EQ(position, c.position);
        EXPECT_EQ(peer.read_request(), hex("00 00 00 01 0D"));
        expect_stream_usable();
    }
    EXPECT_EQ(TM_Get_Position(peer.stream(), nullptr), TM_ERR_NULL_POINTER);
    EXPECT_STREQ(tme.message, "UR8 buffer is NULL");
    expect_nothing_sent();
}

// ---------------------------------------------------------------------------
// Items

TEST_F(ServerTest, EventTimeRequestAndValue)
{
    peer.write(reply(0, hex("40 C1 94 40 00 00 00 00")));
    double values[2000];
    // Starting from -1 separates a count that was written from one that was left alone. The count
    // below is 1, the number of values received, and not the capacity of 2000.
    int count = -1;
    EXPECT_EQ(TM_Get_Item_R8(peer.stream(), "CCSDS_SCET_UR8", values, 2000, &count), 0);
    // 0F hex is 15: one command byte and the 14 characters of the name, which travels without a
    // terminator.
    EXPECT_EQ(peer.read_request(), hex("00 00 00 0F 08") + text_bytes("CCSDS_SCET_UR8"));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(values[0], 9000.5);
}

TEST_F(ServerTest, NumericItemReplies)
{
    enum Kind { I4, R4, R8 };
    // One table serves three element types because a double holds each 32-bit integer and each
    // float exactly. The size is a number of elements, not bytes.
    struct Case {
        const char *what;
        Kind kind;
        int size;
        Bytes reply;
        int result;
        int count;
        std::vector<double> values;  // first values, as the host sees them
    };
    // In the partial rows the body is not a multiple of the element: 12 bytes are one and a half
    // R8, 6 bytes one and a half I4, 3 bytes less than one R4. In the rows with too many, 16 bytes
    // are four R4 for a size of 3, or two R8 for a size of 1. The size of 2000 exceeds the arrays
    // of eight in the loop, so a body added here must still fit those.
    const Case cases[] = {
        {"I4 negative", I4, 4, reply(0, hex("FF FF FF FE")), 0, 1, {-2}},
        {"I4 extremes",
         I4,
         4,
         reply(0, hex("80 00 00 00 7F FF FF FF 00 00 01 00")),
         0,
         3,
         {INT_MIN, INT_MAX, 256}},
        {"R4", R4, 4, reply(0, hex("3F C0 00 00 C1 20 00 00")), 0, 2, {1.5, -10.0}},
        {"R8 two",
         R8,
         2,
         reply(0, hex("40 C1 94 40 00 00 00 00 BF F0 00 00 00 00 00 00")),
         0,
         2,
         {9000.5, -1.0}},
        {"I4 empty", I4, 1, reply(0), 0, 0, {}},
        {"R4 empty", R4, 1, reply(0), 0, 0, {}},
        {"R8 empty", R8, 1, reply(0), 0, 0, {}},
        {"R8 partial element", R8, 2000, reply(0, Bytes(12, 1)), TM_ERR_INCOMPLETE_VALUES, 0, {}},
        {"I4 partial element", I4, 2000, reply(0, Bytes(6, 1)), TM_ERR_INCOMPLETE_VALUES, 0, {}},
        {"R4 partial element", R4, 2000, reply(0, Bytes(3, 1)), TM_ERR_INCOMPLETE_VALUES, 0, {}},
        {"R4 too many", R4, 3, reply(0, Bytes(16, 1)), TM_ERR_BUFFER_TOO_SMALL, 0, {}},
        {"R8 too many", R8, 1, reply(0, Bytes(16, 1)), TM_ERR_BUFFER_TOO_SMALL, 0, {}},
        {"server status", R8, 8, reply(4), 4, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // This leaves an old error code behind on purpose. Without it, the test for tmerrno being
        // 0 after a server status would also pass if the call never reset it.
        gseerror(TM_ERR_BAD_BUFFER_SIZE, "earlier failure");
        peer.write(c.reply);
        int count = -1;
        double values[8] = {};
        int i4[8] = {};
        float r4[8] = {};
        int rc = 0;
        Bytes frame;
        switch (c.kind) {
            case I4:
                rc = TM_Get_Item_I4(peer.stream(), "ITEM", i4, c.size, &count);
                // The eight elements are copied whatever the count, since the array starts as
                // zeros. The expected values then need no case of their own for each type.
                for (int i = 0; i < 8; ++i) values[i] = i4[i];
                frame = request_frame(6, text_bytes("ITEM"));
                break;
            case R4:
                rc = TM_Get_Item_R4(peer.stream(), "ITEM", r4, c.size, &count);
                for (int i = 0; i < 8; ++i) values[i] = r4[i];
                frame = request_frame(12, text_bytes("ITEM"));
                break;
            case R8:
                rc = TM_Get_Item_R8(peer.stream(), "ITEM", values, c.size, &count);
                frame = request_frame(8, text_bytes("ITEM"));
                break;
        }
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(count, c.count);
        for (std::size_t i = 0; i < c.values.size(); ++i) EXPECT_EQ(values[i], c.values[i]) << i;
        // The sign tells who refused: above zero is the server's status, with tmerrno cleared;
        // below zero is the client's error, repeated in tmerrno. A result of 0 has no tmerrno
        // check here.
        if (c.result > 0) {
            EXPECT_EQ(tmerrno, 0);
        }
        if (c.result < 0) {
            EXPECT_EQ(tmerrno, c.result);
        }
        if (c.result == TM_ERR_INCOMPLETE_VALUES) {
            EXPECT_STREQ(tme.message, "Server returned incomplete set of bytes.");
        }
        EXPECT_EQ(peer.read_request(), frame);
        expect_stream_usable();
    }
}

TEST_F(ServerTest, RealBitPatternsArriveUnchanged)
{
    const std::uint64_t doubles[] = {
        0x7FF0000000000001u,  // signalling NaN
        0x7FF8000000000000u,  // quiet NaN
        0xFFF8DEADBEEF0001u,  // negative NaN with a payload
        0x7FF4000000000000u,  // signalling NaN, high payload bit
        0x8000000000000000u,  // negative zero
        0x0000000000000001u,  // smallest denormal
        0x7FF0000000000000u,  // infinity
    };
    Bytes body;
    // The reals are joined most significant byte first, as they travel. Building the body from
    // integers keeps the signalling NaNs from passing through a floating-point register on the way
    // to the peer.
    for (std::uint64_t bits : doubles) body = body + be64(bits);
    peer.write(reply(0, body));
    double values[8];
    int count = 0;
    ASSERT_EQ(TM_Get_Item_R8(peer.stream(), "X", values, 8, &count), 0);
    ASSERT_EQ(count, 7);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(bits_of(values[i]), doubles[i]) << i;
    peer.read_request();

    // The same idea in four bytes: a signalling NaN, a negative NaN with payload 123 hex, negative
    // zero and the smallest denormal. They are compared as integers below, because as floats the
    // NaNs would never be equal.
    peer.write(reply(0, hex("7F 80 00 01 FF C0 01 23 80 00 00 00 00 00 00 01")));
    float reals[4];
    ASSERT_EQ(TM_Get_Item_R4(peer.stream(), "X", reals, 4, &count), 0);
    ASSERT_EQ(count, 4);
    const std::uint32_t floats[] = {0x7F800001u, 0xFFC00123u, 0x80000000u, 0x00000001u};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(bits_of(reals[i]), floats[i]) << i;
    peer.read_request();
}

TEST_F(ServerTest, ByteOrderConversionIsItsOwnInverseForEveryPattern)
{
    // The generator starts from a fixed non-zero value, so a failing pattern comes back on the
    // next run. Zero must not be used as the start: shifts and exclusive ors would keep it at zero
    // for ever.
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    std::vector<std::uint64_t> patterns = {0x7FF0000000000001u, 0xFFF8DEADBEEF0001u, 0x7FF4000000000000u,
                                           0x0000000000000001u, 0x8000000000000000u};
    for (int i = 0; i < 10000; ++i) {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        patterns.push_back(state);
        patterns.push_back(state | 0x7FF0000000000000u);  // a NaN or infinity
    }
    for (std::uint64_t bits : patterns) {
        double value;
        std::memcpy(&value, &bits, sizeof value);
        // The inner result is a double whose bytes are reversed, so it can have any pattern at
        // all, a signalling NaN included. The round trip holds only if passing it around as a
        // double changes no bit.
        ASSERT_EQ(bits_of(htond(htond(value))), bits);
        float single;
        // Setting the eight exponent bits makes each single a NaN or an infinity, the patterns
        // most likely to be altered by a conversion that loads them as numbers.
        const auto low = static_cast<std::uint32_t>(bits) | 0x7F800000u;
        std::memcpy(&single, &low, sizeof single);
        ASSERT_EQ(bits_of(htonf(htonf(single))), low);
    }
    // On the wire the most significant byte comes first.
    unsigned char wire[8];
    const double one = htond(1.0);
    std::memcpy(wire, &one, sizeof wire);
    EXPECT_EQ(Bytes(wire, wire + 8), hex("3F F0 00 00 00 00 00 00"));
    // The integer 1 has its 1 in the lowest address on a little-endian machine and a 0 there on a
    // big-endian one, which gives an answer independent of archIsLittleEndian.
    const std::uint32_t probe = 1;
    unsigned char lowest_address;
    std::memcpy(&lowest_address, &probe, 1);
    EXPECT_EQ(archIsLittleEndian(), lowest_address == 1 ? 1 : 0);
}

TEST_F(ServerTest, CapacityOfHugeBuffersDoesNotWrapAround)
{
    // size x element size is 2^32: without a guard the capacity would wrap
    // to 0 and refuse every value.
    double r8[1];
    int i4[1];
    float r4[1];
    int count = 0;
    // 2^29 elements of 8 bytes and 2^30 of 4 bytes both come to 2^32. The arrays really hold one
    // element, so each reply must carry one value and no more: the client has been told there is
    // room for far more.
    peer.write(reply(0, hex("40 C1 94 40 00 00 00 00")));
    EXPECT_EQ(TM_Get_Item_R8(peer.stream(), "X", r8, 1 << 29, &count), 0);
    EXPECT_EQ(count, 1);
    peer.write(reply(0, hex("FF FF FF FE")));
    EXPECT_EQ(TM_Get_Item_I4(peer.stream(), "X", i4, 1 << 30, &count), 0);
    EXPECT_EQ(i4[0], -2);
    peer.write(reply(0, hex("3F C0 00 00")));
    // INT_MAX x 4 is 2^33 - 4, which cut to 32 bits is not 0 but FFFFFFFC, or -4 when read as
    // signed. It covers a different wrong capacity from the two calls above.
    EXPECT_EQ(TM_Get_Item_R4(peer.stream(), "X", r4, INT_MAX, &count), 0);
    EXPECT_EQ(r4[0], 1.5f);
}

// A text item and a help reply are read alike: the text with its
// terminator when it fits the caller's buffer, nothing written past it, and
// the stream left at a frame boundary whatever the outcome.
TEST_F(ServerTest, TextRepliesFillTheBufferOrReportItTooSmall)
{
    struct TextCall {
        const char *what;
        std::function<int(int stream, char *buffer, int size, int *length)> call;
        Bytes request;
    };
    const TextCall calls[] = {
        {"text item",
         [](int s, char *b, int size, int *n) { return TM_Get_Item_Char(s, "NAME", b, size, n); },
         request_frame(9, text_bytes("NAME"))},
        {"help", [](int s, char *b, int size, int *n) { return TM_Help(s, "help", b, size, n); },
         hex("00 00 00 05 01 68 65 6C 70")},
    };
    // The length counts the terminator, so "hello" gives 6. After a status or an error it is 0,
    // not the -1 it was set to before the call.
    struct Case {
        int size;
        Bytes reply;
        int result;
        int length;
        std::string text;  // with its terminator checked
    };
    // A text fits when its characters plus one do not exceed the size: "abc" fits 4 and not 3. An
    // empty reply is a success that needs one byte for the terminator alone, unlike an empty
    // position, which is an error.
    const Case cases[] = {
        {6, reply(0, text_bytes("hello")), 0, 6, "hello"},
        {6, reply(0, text_bytes("hello!")), TM_ERR_BUFFER_TOO_SMALL, 0, ""},
        {4, reply(0, text_bytes("abc")), 0, 4, "abc"},
        {3, reply(0, text_bytes("abc")), TM_ERR_BUFFER_TOO_SMALL, 0, ""},
        {1, reply(0), 0, 1, ""},
        {1, reply(0, text_bytes("x")), TM_ERR_BUFFER_TOO_SMALL, 0, ""},
        {6, reply(3), 3, 0, ""},
        {4, reply(6), 6, 0, ""},
    };
    for (const TextCall &t : calls) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(t.what) + ", size " + std::to_string(c.size) + ", " +
                         std::to_string(c.reply.size()) + " bytes");
            peer.write(c.reply);
            // The buffer is larger than the largest size in the table, 6, so the byte just after
            // the text can be looked at without leaving the array. Rows with a size of 8 would
            // break that.
            char buffer[8];
            std::memset(buffer, '#', sizeof buffer);
            int length = -1;
            EXPECT_EQ(t.call(peer.stream(), buffer, c.size, &length), c.result);
            EXPECT_EQ(length, c.length);
            if (c.result == 0) {
                EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(length)), c.text + '\0');
                EXPECT_EQ(buffer[length], '#');  // nothing written past the text
            }
            EXPECT_EQ(peer.read_request(), t.request);
            expect_stream_usable();
        }
    }
}

TEST_F(ServerTest, ItemArgumentTestsComeFirstAndSendNothing)
{
    double values[4];
    struct Case {
        const char *name;
        double *buffer;
        int size;
        bool with_count;
        int result;
        const char *message;
    };
    // The row where everything is wrong at once fixes the order of the tests: the name is looked
    // at first. Sizes of zero and below are refused alike.
    const Case cases[] = {
        {nullptr, values, 4, true, TM_ERR_NULL_POINTER, "itemname string is NULL"},
        {"X", nullptr, 4, true, TM_ERR_NULL_POINTER, "Data buffer is NULL"},
        {"X", values, 4, false, TM_ERR_NULL_POINTER, "Length buffer is NULL"},
        {nullptr, nullptr, 0, false, TM_ERR_NULL_POINTER, "itemname string is NULL"},
        {"X", values, 0, true, TM_ERR_BAD_BUFFER_SIZE, "Size of buffer must be a positive integer."},
        {"X", values, -5, true, TM_ERR_BAD_BUFFER_SIZE, "Size of buffer must be a positive integer."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // A call refused for a null pointer or a bad size leaves the caller's count as it was. A
        // name that is too long is different: ItemNameBounds finds the count set to 0.
        int count = 77;
        int *count_at = c.with_count ? &count : nullptr;
        EXPECT_EQ(TM_Get_Item_R8(peer.stream(), c.name, c.buffer, c.size, count_at), c.result);
        EXPECT_STREQ(tme.message, c.message);
        EXPECT_EQ(count, 77);
        // The text entry goes through the same rows. Its buffer has another type, so a null buffer
        // in the table is passed on as a null text.
        char text[4];
        EXPECT_EQ(TM_Get_Item_Char(peer.stream(), c.name, c.buffer ? text : nullptr, c.size, count_at),
                  c.result);
        EXPECT_STREQ(tme.message, c.message);
        EXPECT_EQ(count, 77);
        expect_nothing_sent();
    }
}

TEST_F(ServerTest, ItemNameBounds)
{
    const std::string longest(256, 'i');
    int values[1];
    int count = -1;
    peer.write(reply(0));
    EXPECT_EQ(TM_Get_Item_I4(peer.stream(), longest.c_str(), values, 1, &count), 0);
    EXPECT_EQ(peer.read_request(), request_frame(6, text_bytes(longest)));

    // The count is set back to -1 so that the 0 below can come only from the refused call. The
    // count is therefore cleared before the length of the name is tested.
    count = -1;
    EXPECT_EQ(TM_Get_Item_I4(peer.stream(), (longest + "i").c_str(), values, 1, &count),
              TM_ERR_VALUE_OUT_OF_BOUNDS);
    EXPECT_EQ(count, 0);
    expect_nothing_sent();
}

// ---------------------------------------------------------------------------
// Help and client information

TEST_F(ServerTest, HelpArgumentTestsAndBounds)
{
    char buffer[4];
    int length = 9;
    struct Case {
        const char *request;
        char *buffer;
        int *length;
        int size;
        int result;
        const char *message;
    };
    // The string has to outlive the table, which keeps just the pointer from c_str().
    const std::string too_long(257, 'h');
    const Case cases[] = {
        {nullptr, buffer, &length, 4, TM_ERR_NULL_POINTER, "Command string is NULL"},
        {"help", nullptr, &length, 4, TM_ERR_NULL_POINTER, "Buffer pointer is NULL"},
        {"help", buffer, nullptr, 4, TM_ERR_NULL_POINTER, "Length pointer is NULL"},
        {"help", buffer, &length, 0, TM_ERR_BAD_BUFFER_SIZE, "Size of buffer must be a positive integer."},
        {too_long.c_str(), buffer, &length, 4, TM_ERR_VALUE_OUT_OF_BOUNDS,
         "Variable length exceeds maximum number of characters."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(TM_Help_c(peer.stream(), c.request, c.buffer, c.size, c.length), c.result);
        EXPECT_STREQ(tme.message, c.message);
        expect_nothing_sent();
    }
}

TEST_F(ServerTest, ClientInfoFillsEachAreaExactly)
{
    char version[20];
    char date[24];
    // The filler shows where writing stopped. Both arrays are longer than the sizes passed, so the
    // byte after each area can be checked.
    std::memset(version, '#', sizeof version);
    std::memset(date, '#', sizeof date);
    // The version has 8 characters, and the other 8 of its 16 bytes are filled with zeros. The
    // date takes 20 characters and a terminator, which is exactly 21; a one-digit day is padded
    // with a space to keep that width.
    ASSERT_EQ(TM_Client_Info_c(version, 16, date, 21), 0);
    EXPECT_EQ(std::string(version, 16), std::string("1.6.2906") + std::string(8, '\0'));
    EXPECT_EQ(version[16], '#');
    EXPECT_EQ(date[20], '\0');
    EXPECT_EQ(date[21], '#');
    EXPECT_TRUE(
        std::regex_match(std::string(date), std::regex("(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                                       "( [1-9]|[12][0-9]|3[01]) [0-9]{4} "
                                                       "([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]")))
        << date;
    EXPECT_STREQ(date, build_date_string);

    std::memset(version, '#', sizeof version);
    // With 8 bytes the version fills its area and has no terminator, so a caller who wants a C
    // string must offer at least 9. Sizes of zero or less are not errors: the call succeeds and
    // writes nothing.
    ASSERT_EQ(TM_Client_Info_c(version, 8, date, 0), 0);
    EXPECT_EQ(std::string(version, 9), "1.6.2906#");  // cut, without terminator
    ASSERT_EQ(TM_Client_Info_c(version, -4, date, -1), 0);
    EXPECT_EQ(version[0], '1');  // nothing written

    EXPECT_EQ(TM_Client_Info_c(nullptr, 4, date, 4), TM_ERR_NULL_POINTER);
    EXPECT_STREQ(tme.message, "version string is NULL");
    EXPECT_EQ(TM_Client_Info_c(version, 4, nullptr, 4), TM_ERR_NULL_POINTER);
    EXPECT_STREQ(tme.message, "build_date string is NULL");
    EXPECT_STREQ(version_string, "1.6.2906");
}

// ---------------------------------------------------------------------------
// Short entries

// Both sides of a pair of entries, each run through the same call.
struct EntryPair {
    const char *what;
    Bytes reply;
    std::function<std::string(int)> short_name, implementation;
};

// Both entries share one template parameter, so a pair whose signatures differ does not compile.
// The closures copy the function pointers and the call, and so remain valid after this function
// returns.
template <typename Entry, typename Call>
EntryPair entry_pair(const char *what, Bytes reply, Entry short_name, Entry implementation, Call call)
{
    return {what, std::move(reply), [=](int s) { return call(short_name, s); },
            [=](int s) { return call(implementation, s); }};
}

// Calls: the result of entry(stream, args...) ...
template <typename... Args>
auto result_of(Args... args)
{
    // The entry is a generic parameter, so one closure serves both sides. The arguments are
    // captured by value and passed on unchanged.
    return [=](auto entry, int s) { return std::to_string(entry(s, args...)); };
}
// ... with a text and its length (help, text items, the error stack) ...
auto text_of(const char *argument)
{
    return [=](auto entry, int s) {
        char text[8] = {};
        int length = -1;
        // Clearing the code gives both sides the same starting state, whatever the earlier call
        // left. The zeroed text keeps the string readable even when the call writes nothing.
        tmerrno = 0;
        const int result = entry(s, argument, text, 8, &length);
        return std::to_string(result) + "/" + text + "/" + std::to_string(length);
    };
}
// ... with the first of up to two values of type T and their count ...
template <typename T>
auto values_of()
{
    return [](auto entry, int s) {
        T values[2] = {};
        int count = -1;
        const int result = entry(s, "X", values, 2, &count);
        return std::to_string(result) + "/" + std::to_string(count) + "/" + std::to_string(values[0]);
    };
}
// ... with the position read.
auto position_of()
{
    // std::to_string keeps six decimals, enough to compare 9000.5 but not to compare bits. Bit
    // patterns are checked on the request frames instead.
    return [](auto entry, int s) {
        double position = 0;
        const int result = entry(s, &position);
        return std::to_string(result) + "/" + std::to_string(position);
    };
}

TEST_F(ServerTest, ShortEntriesBehaveAsTheirImplementations)
{
    // Each pair runs on the same reply; the requests, results and outputs
    // must agree.  The reals carry NaN payloads to show they pass bit for bit.
    double nan_position;
    const std::uint64_t nan_bits = 0x7FF4000000000ABCu;
    std::memcpy(&nan_position, &nan_bits, sizeof nan_position);
    const Bytes r8 = hex("40 C1 94 40 00 00 00 00");
    // Several replies carry a status other than 0, such as 5 or 2, so an entry that always
    // returned success would not pass for its implementation.
    const EntryPair pairs[] = {
        entry_pair("help", reply(0, text_bytes("ok")), TM_Help, TM_Help_c, text_of("h")),
        entry_pair("select stream", reply(5), TM_Select_Stream, TM_Select_Stream_File_c, result_of("f")),
        entry_pair("select stream file", reply(5), TM_Select_Stream_File, TM_Select_Stream_File_c,
                   result_of("f")),
        entry_pair("time range", reply(0), TM_Select_Stream_TimeRange, TM_Select_Stream_TimeRange_c,
                   result_of(nan_position, -0.0)),
        entry_pair("find event", reply(2), TM_Find_Event, TM_Find_Event_c, result_of()),
        entry_pair("get position", reply(0, r8), TM_Get_Position, TM_Get_Position_c, position_of()),
        entry_pair("set position", reply(0), TM_Set_Position, TM_Set_Position_c, result_of(nan_position)),
        entry_pair("noop", reply(1), TM_Noop, TM_Noop_c, result_of()),
        entry_pair("error stack", reply(0, text_bytes("E")), TM_Error_Stack, TM_Error_Stack_c,
                   text_of("name")),
        entry_pair("I4", reply(0, hex("FF FF FF FE")), TM_Get_Item_I4, TM_Get_Item_I4_c, values_of<int>()),
        entry_pair("R4", reply(0, hex("3F C0 00 00")), TM_Get_Item_R4, TM_Get_Item_R4_c, values_of<float>()),
        entry_pair("R8", reply(0, r8), TM_Get_Item_R8, TM_Get_Item_R8_c, values_of<double>()),
        entry_pair("Char", reply(0, text_bytes("tx")), TM_Get_Item_Char, TM_Get_Item_Char_c, text_of("X")),
    };
    for (const EntryPair &p : pairs) {
        SCOPED_TRACE(p.what);
        peer.write(p.reply);
        const std::string from_short = p.short_name(peer.stream());
        // The first frame must be read before the second call, so that each side's request is
        // compared as a whole.
        const Bytes short_frame = peer.read_request();
        peer.write(p.reply);
        EXPECT_EQ(p.implementation(peer.stream()), from_short);
        EXPECT_EQ(peer.read_request(), short_frame);
    }

    // Close: same frame; the socket is closed only on success.
    peer.write(reply(3));
    // The status of 3 leaves the socket open, and the last step below still needs it. That is also
    // why TM_Close cannot be run with a success among the pairs above, which share this stream.
    EXPECT_EQ(TM_Close(peer.stream()), 3);
    EXPECT_EQ(peer.read_request(), hex("00 00 00 01 0B"));

    // The reals reach the wire bit for bit.
    peer.write(reply(0));
    TM_Set_Position(peer.stream(), nan_position);
    EXPECT_EQ(peer.read_request(), hex("00 00 00 09 0E") + be64(nan_bits));
}

}  // namespace
