// The pure reply reader as tmsim's session is tested: a table of replies
// fed whole, cut in two at every offset and byte by byte gives the same
// replies, with each body in its place (a buffer of its own, or a vector
// that grows), too large ones dropped, and the stream kept at the frame
// boundary after each.
#include "exchange/reply_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "exchange/wire.h"

namespace {

using Bytes = std::vector<unsigned char>;

// One reply of the table: what the server sends and where its body goes.
struct Row {
    const char *what;
    std::int32_t status;
    std::uint32_t length;  // the length word's body part (the status word not counted)
    Bytes body;            // the bytes sent after the header
    bool growing;          // the body goes into a vector that grows
    std::uint32_t room;    // capacity or growth limit
};

// What the reader gave for one reply.
struct Outcome {
    std::int32_t status;
    std::uint32_t length;
    bool fits;
    Bytes kept;  // the body in its place, when it fits
    bool operator==(const Outcome &o) const
    {
        return status == o.status && length == o.length && fits == o.fits && kept == o.kept;
    }
};

std::ostream &operator<<(std::ostream &out, const Outcome &o)
{
    return out << "{status " << o.status << ", length " << o.length << (o.fits ? ", fits, " : ", dropped, ")
               << o.kept.size() << " bytes kept}";
}

Bytes text(const std::string &s)
{
    return {s.begin(), s.end()};
}

Bytes numbered(std::size_t n)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 7 + 1);
    return b;
}

const std::vector<Row> &table()
{
    static const std::vector<Row> rows = {
        {"a body in a buffer larger than it", 0, 4, text("abcd"), false, 16},
        {"no body", 0, 0, {}, false, 16},
        {"a failure, header only", -2030, 0, {}, false, 16},
        {"a body exactly its buffer's size", 0, 8, numbered(8), false, 8},
        {"a body larger than its buffer", 0, 20, numbered(20), false, 8},
        {"a body with no place at all", 0, 3, text("xyz"), false, 0},
        {"a growing body", 0, 300, numbered(300), true, 1000},
        {"a growing body over its limit", 0, 50, numbered(50), true, 10},
        {"a failure after them", -2040, 0, {}, false, 4},
        {"a last body", 0, 5, text("hello"), false, 5},
    };
    return rows;
}

Bytes wire_bytes()
{
    Bytes all;
    for (const Row &r : table()) {
        unsigned char header[tm_wire::kReplyHeader];
        tm_wire::encode_reply_header(header, r.status, r.length);
        all.insert(all.end(), header, header + sizeof header);
        all.insert(all.end(), r.body.begin(), r.body.end());
    }
    return all;
}

// Feeds the pieces in turn and collects a reply per row.
std::vector<Outcome> read(const std::vector<Bytes> &pieces)
{
    const std::vector<Row> &rows = table();
    tm_pipeline::ReplyReader reader;
    std::vector<Outcome> out;
    Bytes buffer;
    std::vector<char> grown;
    const auto expect_next = [&] {
        if (out.size() >= rows.size()) return;
        const Row &r = rows[out.size()];
        if (r.growing) {
            reader.expect_growing(&grown, r.room);
        } else {
            buffer.assign(r.room, 0xEE);
            reader.expect(r.room == 0 ? nullptr : buffer.data(), r.room);
        }
    };
    expect_next();
    for (const Bytes &piece : pieces) {
        std::size_t at = 0;
        while (at < piece.size()) {
            EXPECT_FALSE(reader.broken());
            if (reader.broken() || out.size() >= rows.size()) return out;
            bool complete = false;
            const std::size_t used = reader.feed(piece.data() + at, piece.size() - at, &complete);
            EXPECT_TRUE(used > 0 || complete) << "no progress";
            at += used;
            if (!complete) continue;
            const tm_pipeline::ReplyReader::Reply &r = reader.reply();
            Outcome o{r.status, r.length, r.fits, {}};
            if (r.fits) {
                if (rows[out.size()].growing)
                    o.kept.assign(grown.begin(), grown.end());
                else
                    o.kept.assign(buffer.begin(), buffer.begin() + r.length);
            }
            EXPECT_TRUE(reader.at_boundary());
            out.push_back(o);
            expect_next();
        }
    }
    return out;
}

TEST(ReplyReaderTest, RepliesAreTheSameWhetherBytesArriveWholeOrCutAnywhere)
{
    std::vector<Outcome> expected;
    for (const Row &r : table()) {
        const bool fits = r.length <= r.room;
        expected.push_back(Outcome{r.status, r.length, fits, fits ? r.body : Bytes()});
    }
    const Bytes all = wire_bytes();
    const std::vector<Outcome> whole = read({all});
    ASSERT_EQ(whole.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(whole[i], expected[i]) << table()[i].what;

    for (std::size_t cut = 0; cut <= all.size(); ++cut) {
        const Bytes head(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(cut));
        const Bytes tail(all.begin() + static_cast<std::ptrdiff_t>(cut), all.end());
        EXPECT_EQ(read({head, tail}), whole) << "cut at byte " << cut;
    }
    std::vector<Bytes> bytes;
    for (unsigned char b : all) bytes.push_back({b});
    EXPECT_EQ(read(bytes), whole) << "byte by byte";
}

// A length word below the status word's own 4 bytes has no end: the reader
// breaks on it, after the replies before it, however the bytes arrive.
TEST(ReplyReaderTest, ALengthWordBelowFourBreaksTheReaderWhereverItIsCut)
{
    Bytes all(tm_wire::kReplyHeader);
    tm_wire::encode_reply_header(all.data(), 0, 0);
    const unsigned char broken[] = {0, 0, 0, 2, 0, 0, 0, 0, 'z', 'z'};
    all.insert(all.end(), broken, broken + sizeof broken);
    for (std::size_t piece : {all.size(), std::size_t{1}, std::size_t{3}, std::size_t{5}}) {
        tm_pipeline::ReplyReader reader;
        reader.expect(nullptr, 0);
        int replies = 0;
        for (std::size_t at = 0; at < all.size() && !reader.broken();) {
            const std::size_t end = std::min(all.size(), at + piece);
            while (at < end && !reader.broken()) {
                bool complete = false;
                at += reader.feed(all.data() + at, end - at, &complete);
                if (complete) {
                    ++replies;
                    reader.expect(nullptr, 0);
                }
            }
        }
        EXPECT_EQ(replies, 1) << "pieces of " << piece;
        EXPECT_TRUE(reader.broken()) << "pieces of " << piece;
        EXPECT_EQ(reader.header().length, 2u) << "pieces of " << piece;
    }
}

}  // namespace
