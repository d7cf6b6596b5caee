// tmsim's protocol without a network: the request decoder, sessions driven
// request by request (tables of request -> status and body), the time merge
// against a stable sort, time ranges over small packet files whose times
// interleave, and the ticket office.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bytes.h"
#include "encoder.h"
#include "exchange/wire.h"
#include "generate.h"
#include "live.h"
#include "merge.h"
#include "session.h"
#include "sim_process.h"
#include "stream.h"
#include "tickets.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The length comes from the string, so no terminating zero byte is sent; payloads on the wire are
// counted, not terminated.
Bytes bytes_of(const std::string &text)
{
    return {text.begin(), text.end()};
}

// Builds the payload of a time range request, start first and then end. The server takes exactly
// 16 bytes; the "payload sizes" script shows 15 and 17 refused.
Bytes be_doubles(double a, double b)
{
    Bytes out = be_double(a);
    const Bytes second = be_double(b);
    out.insert(out.end(), second.begin(), second.end());
    return out;
}

std::string real_path(const std::string &path)
{
    // With a null second argument realpath allocates the result, which must be freed here after it
    // has been copied. On failure it returns null, the path is used as given, and free(nullptr)
    // does nothing.
    char *real = ::realpath(path.c_str(), nullptr);
    std::string out = real ? real : path;
    std::free(real);
    return out;
}

// ---------------------------------------------------------------------------
// The request decoder

TEST(RequestHeaderTest, CutsFramesAndRefusesLengthsNoRequestHas)
{
    struct Case {
        const char *what;
        Bytes bytes;
        tm_wire::RequestHeader::Kind kind;
        std::uint32_t length;
        std::size_t frame_size;
    };
    using K = tm_wire::RequestHeader;
    // The length word counts the command byte and the payload but not itself, so a frame takes 4 +
    // length bytes: length 3 gives a frame of 7. The bytes 0, 0, 1, 2 say 258, one command byte
    // and 257 of payload, and are refused before a command arrives. An incomplete frame reports
    // its length as soon as the four bytes are there, and its frame_size stays 0.
    const Case cases[] = {
        {"nothing", {}, K::kIncomplete, 0, 0},
        {"three bytes of the length", {0, 0, 0}, K::kIncomplete, 0, 0},
        {"length without its command", {0, 0, 0, 1}, K::kIncomplete, 1, 0},
        {"command alone", {0, 0, 0, 1, 15}, K::kComplete, 1, 5},
        {"payload cut short", {0, 0, 0, 3, 4, 'a'}, K::kIncomplete, 3, 0},
        {"payload and the next frame's start", {0, 0, 0, 3, 4, 'a', 'b', 0, 0}, K::kComplete, 3, 7},
        {"length zero", {0, 0, 0, 0, 15}, K::kBadLength, 0, 0},
        {"one byte over the largest payload", {0, 0, 1, 2}, K::kBadLength, 258, 0},
        {"all ones", {0xFF, 0xFF, 0xFF, 0xFF}, K::kBadLength, 0xFFFFFFFF, 0},
    };
    for (const Case &c : cases) {
        const auto h = tm_wire::decode_request_header(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(h.kind, c.kind) << c.what;
        EXPECT_EQ(h.length, c.length) << c.what;
        EXPECT_EQ(h.frame_size, c.frame_size) << c.what;
    }

    // The largest frame goes through encoder and decoder, so the two must agree on the limits and
    // on where the payload starts.
    const Bytes payload(tm_wire::kPayloadMax, 'x');
    Bytes largest(tm_wire::kFrameMax);
    tm_wire::encode_request(largest.data(), tm_wire::kHelp, payload.data(), payload.size());
    const auto h = tm_wire::decode_request_header(largest.data(), largest.size());
    ASSERT_EQ(h.kind, K::kComplete);
    EXPECT_EQ(h.command, tm_wire::kHelp);
    // The payload pointer points into the caller's buffer; nothing is copied, so the decoded
    // header is good only as long as those bytes stay in place.
    EXPECT_EQ(h.payload, largest.data() + tm_wire::kRequestHeader);
    EXPECT_EQ(h.payload_size, tm_wire::kPayloadMax);
    EXPECT_EQ(h.frame_size, largest.size());
    // One byte less and the same frame is incomplete, not refused.
    EXPECT_EQ(tm_wire::decode_request_header(largest.data(), largest.size() - 1).kind, K::kIncomplete);
}

// ---------------------------------------------------------------------------
// Sessions over the sample data

const char kDomain[] = ".2906 veldan veldan_a tirsal packet";
// EVENT_SOURCE answers with this same path without the leading plus sign.
const char kDefaultStream[] = "+level_zero/VELDAN/Tenvar/TIRSAL/tirsal_tenvar_2006_350_1_02.ptp";
// The 24 years from 1982 to 2005 have 24 * 365 + 6 leap days = 8766 days, and day 350 is 349 days
// after January 1: 8766 + 349 = 9115.
constexpr double kDay350 = 9115.0;      // 2006 day 350 as UR8 (days since 1982-01-01)
// Epochs are counted in days from 1982-01-01, so an earlier one is negative. 1958 to 1981 is again
// 24 years with 6 leap days, hence 8766.
const std::int64_t kEpochDays = -8766;  // 1958-01-01, tmsim's default epoch

// Generates the sample data once for the suite and shares it, the settings and the ticket office
// between the tests. State that belongs to a connection lives in the Session, which each test
// makes for itself, so tests do not depend on each other's selections.
class SessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempDir();
        std::string why;
        ASSERT_TRUE(tmsim::generate_sample_data(dir_->path(), kEpochDays, &why)) << why;
        // The data directory has to exist by now, because real_path resolves it on disk.
        settings_ = new tmsim::Settings{tmsim::DataRoot(real_path(dir_->path())), kEpochDays};
    }
    static void TearDownTestSuite()
    {
        delete settings_;
        delete dir_;
    }

    // One request of a script: what is sent and the status expected; when
    // `body` is not empty, the body expected too.
    struct Step {
        std::uint8_t command;
        Bytes payload;
        std::int32_t status;
        // An empty body means "not checked", so a step cannot demand that a successful reply is
        // empty. For failures run() checks that itself.
        Bytes body = {};
        // Compared at each step, so a reply that closes the connection unexpectedly fails even
        // where the script does not mention closing.
        bool close_after = false;
    };

    // Plays the steps in order on one session, so each step depends on the state the earlier ones
    // left. A mismatch is reported with the script's name and step number and the script goes on,
    // so one wrong step may bring further failures after it.
    static void run(tmsim::Session &session, const std::vector<Step> &script, const std::string &name)
    {
        for (std::size_t i = 0; i < script.size(); ++i) {
            const Step &s = script[i];
            const tmsim::Reply r = session.handle(s.command, s.payload.data(), s.payload.size());
            const std::string where =
                name + ", step " + std::to_string(i) + " (command " + std::to_string(s.command) + ")";
            EXPECT_EQ(r.status, s.status) << where;
            if (!s.body.empty()) {
                EXPECT_EQ(r.body, s.body) << where;
            }
            // Holds for each failing step, whatever the script says about the body: the reason for
            // a failure is fetched with an error stack request instead.
            if (r.status != 0) {
                EXPECT_TRUE(r.body.empty()) << where << ": a failure carries no body";
            }
            EXPECT_EQ(r.close_after, s.close_after) << where;
        }
    }

    // A session as on the announced port: it begins with the set-up request. 5010 is the data port
    // it hands out along with a ticket.
    static tmsim::Session main_session()
    {
        return tmsim::Session(*settings_, tickets_, 5010, tmsim::Session::Origin::kMain);
    }

    static TempDir *dir_;
    static tmsim::Settings *settings_;
    // One office for both kinds of session, because a ticket issued through a main session must be
    // redeemable by a data session.
    static tmsim::TicketOffice tickets_;
};

TempDir *SessionTest::dir_ = nullptr;
tmsim::Settings *SessionTest::settings_ = nullptr;
tmsim::TicketOffice SessionTest::tickets_;

TEST_F(SessionTest, RequestScriptsAnswerTheirStatuses)
{
    using namespace tm_wire;
    // The statuses also fix the order of the checks. An empty domain fails on its token before its
    // words are counted. Two spaces in a row are not merged: ".2906 veldan  tirsal packet x" would
    // otherwise have its five words and pass. An item's name and type are checked before the
    // current event, so CCSDS_APIDX is unknown even when no event has been read. Reading the error
    // stack leaves it as it was, and the refused field "bogus" does not replace NO_STREAM.
    const struct {
        const char *name;
        std::vector<Step> script;
    } scripts[] = {
        {"set-up first",
         {{kHelp, bytes_of("help"), tmsim::kNotSetUp},
          {kSelectDomain, bytes_of(kDomain), tmsim::kNotSetUp},
          {kAnnounceThreaded, bytes_of("x"), tmsim::kBadRequest},
          {kTicket, bytes_of("xxxx"), tmsim::kBadRequest},
          {kAnnounceThreaded, {}, 0},
          {kAnnounceThreaded, {}, 0},
          {kTicket, {}, tmsim::kBadRequest},
          {kNoop, {}, 0}}},
        {"domain words",
         {{kAnnounceThreaded, {}, 0},
          {kSelectStream, bytes_of(kDefaultStream), tmsim::kNoDomain},
          {kSelectTimeRange, be_doubles(0, 1), tmsim::kNoDomain},
          {kSelectDomain, bytes_of(".2907 veldan veldan_a tirsal packet"), tmsim::kBadDomainToken},
          {kSelectDomain, bytes_of(".2906 veldan veldan_a tirsal"), tmsim::kBadDomain},
          {kSelectDomain, bytes_of(".2906 veldan  tirsal packet x"), tmsim::kBadDomain},
          {kSelectDomain, bytes_of(""), tmsim::kBadDomainToken},
          {kSelectDomain, bytes_of(kDomain), 0}}},
        {"stream before events",
         {{kAnnounceThreaded, {}, 0},
          {kSelectDomain, bytes_of(kDomain), 0},
          {kFindEvent, {}, tmsim::kNoStream},
          {kGetPosition, {}, tmsim::kNoStream},
          {kSetPosition, be_double(kDay350), tmsim::kNoStream},
          {kGetItemI4, bytes_of("CCSDS_APID"), tmsim::kNoStream},
          {kSelectStream, bytes_of("no/such.ptp"), tmsim::kStreamNotFound},
          {kSelectStream, bytes_of("../outside"), tmsim::kPathRefused},
          {kSelectStream, bytes_of("/etc/passwd"), tmsim::kPathRefused},
          {kSelectStream, bytes_of("level_zero"), tmsim::kNotPacketStream},
          {kSelectStream, bytes_of(kDefaultStream), 0},
          {kGetItemI4, bytes_of("CCSDS_APID"), tmsim::kNoCurrentEvent},
          {kGetItemI4, bytes_of("CCSDS_APIDX"), tmsim::kUnknownItem},
          {kGetItemR8, bytes_of("CCSDS_APID"), tmsim::kWrongItemType},
          {kFindEvent, {}, 0},
          {kGetItemChar, bytes_of("EVENT_SOURCE"), 0,
           bytes_of("level_zero/VELDAN/Tenvar/TIRSAL/tirsal_tenvar_2006_350_1_02.ptp")},
          {kGetItemR8, bytes_of("CCSDS_SCET_UR8"), 0, be_double(kDay350 + 5.0 / 86400)}}},
        {"payload sizes",
         {{kAnnounceThreaded, {}, 0},
          {kSelectDomain, bytes_of(kDomain), 0},
          {kSelectTimeRange, Bytes(15), tmsim::kBadRequest},
          {kSelectTimeRange, Bytes(17), tmsim::kBadRequest},
          {kSelectTimeRange, be_doubles(0, std::numeric_limits<double>::infinity()), tmsim::kBadTimeRange},
          {kSelectStream, bytes_of(kDefaultStream), 0},
          {kSetPosition, Bytes(7), tmsim::kBadRequest},
          {kSetPosition, be_double(std::numeric_limits<double>::quiet_NaN()), tmsim::kBadPosition},
          {99, {}, tmsim::kUnknownCommand},
          {0, {}, tmsim::kUnknownCommand},
          {kClose, {}, 0, {}, true}}},
        {"error stack",
         {{kAnnounceThreaded, {}, 0},
          {kErrorStack, bytes_of("name"), 0, bytes_of("NO_ERROR")},
          {kErrorStack, bytes_of("code"), 0, bytes_of("0")},
          {kGetItemI4, bytes_of("x"), tmsim::kNoStream},
          {kErrorStack, bytes_of("name"), 0, bytes_of("NO_STREAM")},
          {kErrorStack, bytes_of("code"), 0, bytes_of("-2023")},
          {kErrorStack, bytes_of("bogus"), tmsim::kUnknownField},
          {kErrorStack, bytes_of("name"), 0, bytes_of("NO_STREAM")},
          {kErrorStack, bytes_of("message"), 0, bytes_of("No stream selected.")}}},
    };
    for (const auto &s : scripts) {
        // A new session for each script, so each starts before set-up.
        tmsim::Session session = main_session();
        run(session, s.script, s.name);
    }
}

// The server answers into its output buffer: each answer must be the reply
// of the same request, framed and appended after what is already there,
// whatever the request and whether it succeeds.
TEST_F(SessionTest, FramedAnswersAreTheRepliesAppended)
{
    using namespace tm_wire;
    struct Request {
        std::uint8_t command;
        Bytes payload;
    };
    // Mixes items that succeed with names that are wrong by little, so that replies with and
    // without a body alternate in the output buffer.
    const std::vector<Request> every_item = {
        {kFindEvent, {}},
        {kGetItemR8, bytes_of("CCSDS_SCET_UR8")},
        {kGetItemI4, bytes_of("CCSDS_APID")},
        {kGetItemI4, bytes_of("CCSDS_SEQUENCE_COUNT")},
        {kGetItemI4, bytes_of("CCSDS_SEQUENCE_FLAGS")},
        {kGetItemI4, bytes_of("CCSDS_PACKET_LENGTH")},
        {kGetItemChar, bytes_of("CCSDS_USER_DATA")},
        {kGetItemR4, bytes_of("CCSDS_USER_DATA_R4")},
        {kGetItemChar, bytes_of("EVENT_SOURCE")},
        {kGetItemR8, bytes_of("CCSDS_APID")},   // wrong type
        {kGetItemI4, bytes_of("CCSDS_API")},    // a prefix of a name
        {kGetItemI4, bytes_of("CCSDS_APIDX")},  // a name and more
        {kGetItemI4, {}},                       // no name
        {kGetPosition, {}},
    };
    // Some requests come too early on purpose: an item before a stream is selected and again
    // before an event is read. Their failures must be framed like the rest.
    std::vector<Request> reading = {{kAnnounceThreaded, {}},
                                    {kHelp, bytes_of("help")},
                                    {kGetItemI4, bytes_of("CCSDS_APID")},  // no stream
                                    {kSelectDomain, bytes_of(kDomain)},
                                    {kSelectStream, bytes_of(kDefaultStream)},
                                    {kGetItemI4, bytes_of("CCSDS_APID")},  // no event yet
                                    {kErrorStack, bytes_of("name")}};
    for (int pass = 0; pass < 40; ++pass)  // past the stream's end
        reading.insert(reading.end(), every_item.begin(), every_item.end());
    reading.push_back({kErrorStack, bytes_of("message")});
    reading.push_back({kClose, {}});
    const struct {
        const char *name;
        tmsim::Session::Origin origin;
        std::vector<Request> requests;
    } scripts[] = {
        {"reading a stream to its end", tmsim::Session::Origin::kMain, reading},
        {"before set-up",
         tmsim::Session::Origin::kMain,
         {{kFindEvent, {}}, {kGetItemR8, bytes_of("CCSDS_SCET_UR8")}, {kTicket, bytes_of("x")}}},
        {"data port without a ticket", tmsim::Session::Origin::kData, {{kGetItemI4, bytes_of("CCSDS_APID")}}},
    };
    for (const auto &script : scripts) {
        // Two sessions go through the same requests in step, one through handle() and one through
        // answer(). They have to be separate objects, because a request such as kFindEvent moves
        // the stream and would otherwise count twice.
        tmsim::Session replying(*settings_, tickets_, 5010, script.origin);
        tmsim::Session answering(*settings_, tickets_, 5010, script.origin);
        // With bytes already in the buffer, an answer written at the start, or one that clears the
        // buffer, shows at once.
        Bytes out = {0xAA, 0xBB, 0xCC};  // replies already waiting
        Bytes expected = out;
        for (std::size_t i = 0; i < script.requests.size(); ++i) {
            const Request &q = script.requests[i];
            const tmsim::Reply r = replying.handle(q.command, q.payload.data(), q.payload.size());
            const bool close_after = answering.answer(q.command, q.payload.data(), q.payload.size(), &out);
            Bytes header(kReplyHeader);
            // A failure is framed as a header alone, whatever the reply object holds.
            const Bytes body = r.status == 0 ? r.body : Bytes();
            encode_reply_header(header.data(), r.status, static_cast<std::uint32_t>(body.size()));
            expected.insert(expected.end(), header.begin(), header.end());
            expected.insert(expected.end(), body.begin(), body.end());
            const std::string where = std::string(script.name) + ", request " + std::to_string(i) +
                                      " (command " + std::to_string(q.command) + ", status " +
                                      std::to_string(r.status) + ")";
            // The whole buffer is compared, not just the new part, so damage to earlier replies is
            // caught too. The first difference ends the test, since later comparisons would repeat
            // it.
            ASSERT_EQ(out, expected) << where;
            EXPECT_EQ(close_after, r.close_after) << where;
        }
    }
}

// A session is fed bytes as they arrive: the replies are the same whether
// the requests come whole, cut in two at every offset, or byte by byte; the
// bytes of a partial frame are left for the next feed.
TEST_F(SessionTest, FedBytesGetTheSameRepliesWhetherWholeOrCutAnywhere)
{
    using namespace tm_wire;
    // Builds one request frame. The buffer is sized before encoding because encode_request writes
    // into memory the caller provides.
    const auto frame = [](std::uint8_t command, const Bytes &payload = {}) {
        Bytes out(kRequestHeader + payload.size());
        encode_request(out.data(), command, payload.data(), payload.size());
        return out;
    };
    Bytes all;
    // Twelve requests with the close as the eleventh; the noop behind it is there to show that
    // nothing after a close is answered.
    for (const Bytes &f :
         {frame(kAnnounceThreaded), frame(kSelectDomain, bytes_of(kDomain)),
          frame(kSelectStream, bytes_of(kDefaultStream)), frame(kFindEvent),
          frame(kGetItemR8, bytes_of("CCSDS_SCET_UR8")), frame(kGetItemI4, bytes_of("NO_SUCH")),
          frame(kFindEvent), frame(kGetItemChar, bytes_of("EVENT_SOURCE")), frame(kGetPosition),
          frame(kErrorStack, bytes_of("name")), frame(kClose), frame(kNoop)})
        all.insert(all.end(), f.begin(), f.end());

    // Feeds `pieces` in turn as a server does: what a feed leaves is fed
    // again in front of the next piece.
    const auto serve = [&](const std::vector<Bytes> &pieces, bool *closed) {
        tmsim::Session session = main_session();
        Bytes in, out;
        *closed = false;
        for (const Bytes &p : pieces) {
            in.insert(in.end(), p.begin(), p.end());
            const tmsim::Session::Fed fed = session.feed(in.data(), in.size(), &out);
            // The used bytes must go before the next piece is added, or the next feed would answer
            // the same frames again. What stays is the start of a frame not yet complete.
            in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(fed.used));
            if (fed.close) {
                *closed = true;
                // After a close the remaining pieces are not fed, as a server would stop reading.
                break;
            }
        }
        return out;
    };
    bool closed = false;
    const Bytes whole = serve({all}, &closed);
    EXPECT_TRUE(closed) << "the close request ends the connection";
    // 11 replies, the noop after the close unanswered; the unknown item's has no body.
    std::vector<std::int32_t> statuses;
    // Walks the replies by their length words. The length counts the 4-byte status and the body
    // but not itself, so the step is 4 + length: a reply without a body has length 4 and takes 8
    // bytes.
    for (std::size_t at = 0; at + kReplyHeader <= whole.size();) {
        const ReplyHeader h = decode_reply_header(whole.data() + at);
        statuses.push_back(h.status);
        at += 4 + h.length;
    }
    EXPECT_EQ(statuses, (std::vector<std::int32_t>{0, 0, 0, 0, 0, tmsim::kUnknownItem, 0, 0, 0, 0, 0}));

    // The cuts include 0 and the full size, so an empty piece first or last is tested too. Where
    // the cut lies behind the close frame, the second piece is never fed.
    for (std::size_t cut = 0; cut <= all.size(); ++cut) {
        const Bytes head(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(cut));
        const Bytes tail(all.begin() + static_cast<std::ptrdiff_t>(cut), all.end());
        EXPECT_EQ(serve({head, tail}, &closed), whole) << "cut at byte " << cut;
        EXPECT_TRUE(closed) << "cut at byte " << cut;
    }
    std::vector<Bytes> bytes;
    // Each byte is a piece of its own, so the input buffer grows over many feeds before a frame
    // can be answered.
    for (unsigned char b : all) bytes.push_back({b});
    EXPECT_EQ(serve(bytes, &closed), whole) << "byte by byte";

    // Room for the replies: a feed stops once it has appended more, and the
    // next feed goes on from the first frame left.
    tmsim::Session session = main_session();
    Bytes out;
    // The limit is 0, so the first reply already exceeds it and the feed stops after one frame. It
    // still answers that one, so a small limit cannot stall the connection.
    const tmsim::Session::Fed first = session.feed(all.data(), all.size(), &out, 0);
    EXPECT_EQ(first.used, frame(kAnnounceThreaded).size());
    EXPECT_TRUE(first.answered);
    EXPECT_FALSE(first.close);
    // Starts at first.used and appends to the same buffer; together the two feeds must give the
    // bytes of one unlimited feed.
    const tmsim::Session::Fed rest = session.feed(all.data() + first.used, all.size() - first.used, &out);
    EXPECT_TRUE(rest.close);
    EXPECT_EQ(out, whole);

    // Nothing complete: nothing used, nothing answered.
    tmsim::Session idle = main_session();
    Bytes none;
    // One byte short of a header: the length word is there but the command is not.
    const tmsim::Session::Fed partial = idle.feed(all.data(), kRequestHeader - 1, &none);
    EXPECT_EQ(partial.used, 0u);
    EXPECT_FALSE(partial.answered);
    EXPECT_TRUE(none.empty());
}

// A frame whose length word no request has gets its status and ends the
// connection, after the replies to the frames before it.
TEST_F(SessionTest, ABrokenFrameFedEndsTheConnectionWithItsStatus)
{
    using namespace tm_wire;
    // The lengths are 0, 258 and 0xFFFFFFFF. The second frame has no command byte at all, so the
    // refusal must not wait for more input.
    for (const Bytes &broken :
         {Bytes{0, 0, 0, 0, 15}, Bytes{0, 0, 1, 2}, Bytes{0xFF, 0xFF, 0xFF, 0xFF, 1, 2}}) {
        Bytes in(kRequestHeader);
        encode_request(in.data(), kAnnounceThreaded, nullptr, 0);
        in.insert(in.end(), broken.begin(), broken.end());
        tmsim::Session session = main_session();
        Bytes out;
        const tmsim::Session::Fed fed = session.feed(in.data(), in.size(), &out);
        EXPECT_TRUE(fed.close);
        // Two bare headers, the set-up reply and the refusal. This has to be an ASSERT because the
        // next lines decode from those offsets.
        ASSERT_EQ(out.size(), 2 * kReplyHeader);
        EXPECT_EQ(decode_reply_header(out.data()).status, 0);
        EXPECT_EQ(decode_reply_header(out.data() + kReplyHeader).status, tmsim::kBadFrame);
        // Only the status word is counted: the refusal has no body.
        EXPECT_EQ(decode_reply_header(out.data() + kReplyHeader).length, 4u);
    }
}

TEST_F(SessionTest, ABrokenFrameEndsTheConnectionWithItsStatus)
{
    tmsim::Session session = main_session();
    // Calls the refusal directly, without the decoder, to check the reply that ends the
    // connection.
    const tmsim::Reply r = session.bad_frame(0);
    EXPECT_EQ(r.status, tmsim::kBadFrame);
    EXPECT_TRUE(r.close_after);
}

TEST_F(SessionTest, DataPortTakesOneValidTicketFirst)
{
    using namespace tm_wire;
    // Issued here and used by the table below, whose order matters: the third script spends the
    // ticket and the fourth expects it to be spent. The two scripts before them fail without using
    // it up.
    const std::uint32_t good = tickets_.issue();
    const struct {
        const char *name;
        std::vector<Step> script;
    } scripts[] = {
        {"another request first", {{kAnnounceThreaded, {}, tmsim::kBadTicket, {}, true}}},
        {"ticket of the wrong size", {{kTicket, Bytes(3), tmsim::kBadTicket, {}, true}}},
        {"the issued ticket", {{kTicket, be32(good), 0}, {kSelectDomain, bytes_of(kDomain), 0}}},
        {"the same ticket again", {{kTicket, be32(good), tmsim::kBadTicket, {}, true}}},
    };
    for (const auto &s : scripts) {
        // A redeemed ticket stands in for the set-up request: the third script selects its domain
        // without announcing anything.
        tmsim::Session session(*settings_, tickets_, 5010, tmsim::Session::Origin::kData);
        run(session, s.script, s.name);
    }

    // A ticket from the announced port names the data port.
    tmsim::Session setup = main_session();
    const tmsim::Reply r = setup.handle(kTicket, nullptr, 0);
    ASSERT_EQ(r.status, 0);
    // Four bytes of port, then four bytes of ticket. The size must be known before both halves are
    // read.
    ASSERT_EQ(r.body.size(), 8u);
    EXPECT_TRUE(r.close_after);
    EXPECT_EQ(tm_wire::get_be32(r.body.data()), 5010u);
    tmsim::Session data(*settings_, tickets_, 5010, tmsim::Session::Origin::kData);
    // The ticket is sent back byte for byte as it came, so the client need not interpret it.
    run(data, {{kTicket, Bytes(r.body.begin() + 4, r.body.end()), 0}}, "ticket handed out");
}

// Reads the default stream to its end, then moves back: 360 events, each
// at its time; a position between two events finds the later one.
TEST_F(SessionTest, StreamRunsToEndOfDataAndPositionsMoveIt)
{
    using namespace tm_wire;
    tmsim::Session session = main_session();
    // After the selection the position is already the time of the first event, 5 seconds into the
    // day, before anything has been read.
    run(session,
        {{kAnnounceThreaded, {}, 0},
         {kSelectDomain, bytes_of(kDomain), 0},
         {kSelectStream, bytes_of(kDefaultStream), 0},
         {kGetPosition, {}, 0, be_double(kDay350 + 5.0 / 86400)}},
        "select");
    // Events are 240 s apart with a shift of 0 to 0.75 s that repeats every four: event 5 is at 5
    // + 1200 + 0.25 = 1205.25 s. 360 such steps fill one day. The results are compared as encoded
    // bytes, so this expression must round to the very double the server sends; rearranging it can
    // break the test.
    const auto event_time = [](int i) { return kDay350 + (5.0 + 240.0 * i + 0.25 * (i % 4)) / 86400.0; };
    for (int i = 0; i < 360; ++i)
        run(session,
            {{kFindEvent, {}, 0}, {kGetItemR8, bytes_of("CCSDS_SCET_UR8"), 0, be_double(event_time(i))}},
            "event " + std::to_string(i));
    // Reaching the end drops the current event, and asking again keeps giving the end. Setting a
    // position also drops the event, and until the next find kGetPosition returns the time that
    // was set, not an event's. 1e-7 of a day is 8.64 ms, far less than the 240 s between events,
    // so event 100 is the next one found. A position after the last event is accepted; the find
    // after it reports the end.
    run(session,
        {{kFindEvent, {}, tmsim::kEndOfData},
         {kGetItemR8, bytes_of("CCSDS_SCET_UR8"), tmsim::kNoCurrentEvent},
         {kFindEvent, {}, tmsim::kEndOfData},
         {kSetPosition, be_double(event_time(100) - 1e-7), 0},
         {kGetPosition, {}, 0, be_double(event_time(100) - 1e-7)},
         {kGetItemR8, bytes_of("CCSDS_SCET_UR8"), tmsim::kNoCurrentEvent},
         {kFindEvent, {}, 0},
         {kGetItemR8, bytes_of("CCSDS_SCET_UR8"), 0, be_double(event_time(100))},
         {kSetPosition, be_double(kDay350 + 2), 0},
         {kFindEvent, {}, tmsim::kEndOfData}},
        "end and back");
}

// ---------------------------------------------------------------------------
// The time merge

// What the merge must give: the sequences laid end to end, sorted stably by time.
std::vector<std::pair<std::size_t, std::size_t>> stable_sorted(const std::vector<std::vector<double>> &seqs,
                                                               double from)
{
    // Pairs of (sequence, index), collected sequence by sequence, which is the order that ties
    // must keep. Events before `from` are left out one by one, so this also works for sequences
    // that are not in time order.
    std::vector<std::pair<std::size_t, std::size_t>> all;
    for (std::size_t s = 0; s < seqs.size(); ++s)
        for (std::size_t i = 0; i < seqs[s].size(); ++i)
            if (seqs[s][i] >= from) all.emplace_back(s, i);
    // Stability is the point: at equal times the earlier sequence comes first, and within a
    // sequence the earlier index. For {1, 2} and {2} the result is (0,0), (0,1), (1,0).
    std::stable_sort(all.begin(), all.end(), [&](const auto &a, const auto &b) {
        return seqs[a.first][a.second] < seqs[b.first][b.second];
    });
    return all;
}

// Reads the merge to its end and asks once more, because a merge that starts over after its end
// would pass a plain loop. It leaves the merge at the end, so callers must seek or rewind before
// they use it again.
std::vector<std::pair<std::size_t, std::size_t>> drain(tmsim::TimeMerge &merge)
{
    std::vector<std::pair<std::size_t, std::size_t>> out;
    std::size_t s, i;
    while (merge.next(&s, &i)) out.emplace_back(s, i);
    EXPECT_FALSE(merge.next(&s, &i)) << "the end stays the end";
    return out;
}

TEST(TimeMergeTest, GivesTheOrderOfAStableSortFromAnyPosition)
{
    const struct {
        const char *name;
        std::vector<std::vector<double>> seqs;
    } cases[] = {
        {"none", {}},
        {"one", {{1, 2, 2, 3}}},
        {"empty beside full", {{}, {1, 2}, {}}},
        {"one after the other", {{1, 2, 3}, {4, 5, 6}}},
        {"the second first", {{4, 5, 6}, {1, 2, 3}}},
        {"finely interleaved", {{1, 3, 5, 7, 9}, {2, 4, 6, 8, 10}}},
        {"equal times across sequences", {{1, 2, 2, 3}, {2, 2, 3}, {0, 2, 4}}},
        {"all at one time", {{5, 5}, {5}, {5, 5, 5}}},
    };
    for (const auto &c : cases) {
        const auto &seqs = c.seqs;
        std::vector<tmsim::TimeMerge::Range> ranges;
        for (const auto &s : seqs) ranges.push_back({0, s.size()});
        // The merge sees times only through this function, called with a sequence number and an
        // index into that whole sequence.
        tmsim::TimeMerge merge(ranges, [&seqs](std::size_t s, std::size_t i) { return seqs[s][i]; });
        // -1e300 lies before all times in the table, so nothing is filtered out.
        const auto expected = stable_sorted(seqs, -1e300);
        EXPECT_EQ(merge.size(), expected.size()) << c.name;
        EXPECT_EQ(drain(merge), expected) << c.name;
        // Each seek starts from a merge that has been drained, so it must be able to go back. The
        // times lie before the data, on events, between events and, with 11, behind the last one.
        for (double from : {-1.0, 0.0, 2.0, 2.5, 5.0, 11.0}) {
            merge.seek(from);
            EXPECT_EQ(drain(merge), stable_sorted(seqs, from)) << c.name << ", from " << from;
        }
        merge.rewind();
        EXPECT_EQ(drain(merge), expected) << c.name << ", rewound";
    }
}

TEST(TimeMergeTest, TakesPartOnlyInItsRanges)
{
    const std::vector<std::vector<double>> seqs = {{1, 2, 3, 4}, {1, 2, 3, 4}};
    // Ranges are half open: {1, 3} takes the indexes 1 and 2, whose times are 2 and 3, and {2, 2}
    // takes none. The indexes returned are those of the whole sequence, not counted from the start
    // of the range.
    tmsim::TimeMerge merge({{1, 3}, {2, 2}}, [&seqs](std::size_t s, std::size_t i) { return seqs[s][i]; });
    double first = 0;
    // Peeking must not consume: the drain below still begins with the same event.
    ASSERT_TRUE(merge.peek(&first));
    EXPECT_EQ(first, 2.0);
    EXPECT_EQ(drain(merge), (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {0, 2}}));
    // A time before the range goes back to the start of the range and not to index 0.
    merge.seek(0);
    EXPECT_EQ(drain(merge).size(), 2u);
    EXPECT_FALSE(merge.peek(&first));
}

// ---------------------------------------------------------------------------
// Time ranges over small packet files

// A time-tagged packet for epoch 1982-01-01, at `seconds` after it, with
// one byte of user data.
void append_packet(Bytes *file, double seconds, unsigned char tag)
{
    // Time is kept in steps of 1/65536 s, split into whole seconds and a 16-bit fraction: 20.25 s
    // is 1327104 steps, so coarse is 20 and fine is 16384. Multiples of a quarter second are
    // therefore stored exactly.
    const auto ticks = static_cast<std::uint64_t>(seconds * 65536.0);
    tmsim::PacketFields fields;
    fields.apid = 1;
    fields.coarse = static_cast<std::uint32_t>(ticks >> 16);
    fields.fine = static_cast<std::uint16_t>(ticks & 0xFFFF);
    // Points at the parameter itself, so the packet has to be encoded before this function
    // returns.
    fields.user_data = &tag;
    fields.user_data_size = 1;
    ASSERT_TRUE(tmsim::append_packet(file, fields));
}

void write_bytes(const std::string &path, const Bytes &bytes)
{
    // Truncates, so an existing file gets new contents under the same name.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Reads the selected stream to its end: (user data byte, time) of each event.
std::vector<std::pair<int, double>> read_all(tmsim::Session &session)
{
    std::vector<std::pair<int, double>> out;
    // Ends at any status other than 0, so an unexpected failure shows up as too few events in the
    // caller's comparison.
    while (session.handle(tm_wire::kFindEvent, nullptr, 0).status == 0) {
        const std::string data = "CCSDS_USER_DATA", time = "CCSDS_SCET_UR8";
        const auto d = session.handle(tm_wire::kGetItemChar,
                                      reinterpret_cast<const unsigned char *>(data.data()), data.size());
        const auto t = session.handle(tm_wire::kGetItemR8,
                                      reinterpret_cast<const unsigned char *>(time.data()), time.size());
        // The sizes are checked before the bodies are read. ADD_FAILURE is used because an ASSERT
        // cannot return from a function that has a result.
        if (d.body.size() != 1 || t.body.size() != 8) {
            ADD_FAILURE() << "item replies of sizes " << d.body.size() << " and " << t.body.size();
            break;
        }
        out.emplace_back(d.body[0], tm_wire::get_be_double(t.body.data()));
    }
    return out;
}

TEST(SessionTimeRangeTest, InterleavedFilesComeInTheOrderOfAStableSortByTime)
{
    // Three files in name order a, b, c: a and b interleave finely with
    // equal times between them, c is not in time order.  Each packet's data
    // byte says which it is.
    struct Packet {
        double seconds;
        unsigned char tag;
    };
    const std::vector<std::pair<std::string, std::vector<Packet>>> files = {
        {"a.pkt", {{10, 1}, {20, 2}, {20, 3}, {30, 4}, {50, 5}}},
        {"b.pkt", {{5, 11}, {20, 12}, {25, 13}, {30, 14}, {60, 15}}},
        {"c.pkt", {{40, 21}, {20, 22}, {5, 23}, {20, 24}}},
    };
    TempDir dir;
    const std::string domain = dir.path() + "/m/inst";
    // The directory m/inst matches the second and fourth words of the domain selected below,
    // ".2906 m sc inst ev".
    ASSERT_EQ(std::system(("mkdir -p " + domain).c_str()), 0);
    // Times and tags are kept in parallel, so one (sequence, index) pair finds both.
    std::vector<std::vector<double>> seqs;
    std::vector<std::vector<int>> tags;
    for (const auto &[name, packets] : files) {
        Bytes bytes;
        seqs.emplace_back();
        tags.emplace_back();
        for (const Packet &p : packets) {
            append_packet(&bytes, p.seconds, p.tag);
            seqs.back().push_back(p.seconds);
            tags.back().push_back(p.tag);
        }
        write_bytes(domain + "/" + name, bytes);
    }
    // Epoch 0 is 1982-01-01, the day from which append_packet counts its seconds.
    const tmsim::Settings settings{tmsim::DataRoot(real_path(dir.path())), 0};
    tmsim::TicketOffice tickets;

    // A range given backwards must act like the same range forwards, 60 to 60 must give the one
    // event at that time, and 70 to 80 must succeed with no events. For 20 to 30 the tags come as
    // 2, 3, 12, 22, 24, 13, 4, 14: the ties at 20 s in file order, then 25 s, then the ties at 30
    // s.
    const struct {
        double from, to;  // seconds
    } ranges[] = {{0, 100}, {20, 30}, {21, 29}, {100, 0}, {60, 60}, {70, 80}};
    for (const auto &r : ranges) {
        tmsim::Session session(settings, tickets, 5010, tmsim::Session::Origin::kMain);
        const Bytes range = be_doubles(r.from / 86400, r.to / 86400);
        ASSERT_EQ(session.handle(tm_wire::kAnnounceThreaded, nullptr, 0).status, 0);
        const Bytes d = bytes_of(".2906 m sc inst ev");
        ASSERT_EQ(session.handle(tm_wire::kSelectDomain, d.data(), d.size()).status, 0);
        ASSERT_EQ(session.handle(tm_wire::kSelectTimeRange, range.data(), range.size()).status, 0);

        // Both ends of the range are inclusive.
        const double lo = std::min(r.from, r.to), hi = std::max(r.from, r.to);
        std::vector<std::pair<int, double>> expected;
        for (const auto &[s, i] : stable_sorted(seqs, lo))
            if (seqs[s][i] <= hi) expected.emplace_back(tags[s][i], seqs[s][i]);
        const auto got = read_all(session);
        // The sizes must match before the loop indexes both lists.
        ASSERT_EQ(got.size(), expected.size()) << "range " << r.from << " to " << r.to;
        for (std::size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].first, expected[k].first)
                << "event " << k << " of range " << r.from << " to " << r.to;
            // The time travels as days in a double, so converting it back to seconds may not give
            // the exact input.
            EXPECT_NEAR(got[k].second * 86400, expected[k].second, 1e-4);
        }

        // From a position inside the range, the rest of the same order.
        const Bytes at = be_double(20.0 / 86400);
        ASSERT_EQ(session.handle(tm_wire::kSetPosition, at.data(), at.size()).status, 0);
        std::vector<int> rest_expected;
        for (const auto &e : expected)
            if (e.second >= 20.0) rest_expected.push_back(e.first);
        std::vector<int> rest;
        for (const auto &e : read_all(session)) rest.push_back(e.first);
        EXPECT_EQ(rest, rest_expected) << "range " << r.from << " to " << r.to << " from 20 s";
    }
}

// ---------------------------------------------------------------------------
// Positions in files and lists of files

// Setting a position finds, by bisection, what a scan from the start finds:
// the first event in stream order at or after the time, whether the files
// are in time order or not, with ties, between events, before the first and
// after the last; and the events from there on are the rest of the stream.
TEST(FileSequenceTest, APositionFindsTheFirstEventAtOrAfterItAsAScanWould)
{
    TempDir dir;
    // Files that go back in time are the hard part, since a plain bisection over the times needs
    // sorted input.
    const struct {
        const char *what;
        std::vector<std::vector<double>> files;  // packet times in seconds, file by file
    } cases[] = {
        {"one file in time order", {{1, 2, 3, 5, 8, 13}}},
        {"ties", {{1, 2, 2, 2, 3, 3, 7}}},
        {"only ties", {{4, 4, 4, 4}}},
        {"times that go back", {{5, 6, 1, 2, 9, 3, 3, 10}}},
        {"going back to a tie", {{2, 4, 4, 1, 4, 6, 4}}},
        {"a list of files, one before the other", {{1, 2, 3}, {4, 5, 6}}},
        {"a list whose later file comes first in time", {{7, 8, 8}, {1, 2, 8, 9}, {8, 8}}},
        {"a long file going back now and then",
         [] {
             std::vector<double> t;
             // Four rising runs, each falling back to 0 after 169 or so. Adding 0.5 to every third
             // time makes the spacing uneven without breaking the order inside a run.
             for (int i = 0; i < 600; ++i) t.push_back(i % 170 + (i % 3 == 0 ? 0.5 : 0.0));
             return std::vector<std::vector<double>>{t};
         }()},
    };
    // Counts on across the cases, so no path is used for two different files.
    int file_number = 0;
    for (const auto &c : cases) {
        tmsim::FileSequence sequence(c.what);
        std::vector<double> times, positions = {-1.0, 1e6};
        for (std::size_t f = 0; f < c.files.size(); ++f) {
            Bytes bytes;
            for (double t : c.files[f]) {
                append_packet(&bytes, t, 0);
                times.push_back(t);
                // For each packet its own time and a quarter second to either side. The times in
                // the table are at least half a second apart unless equal, so those two positions
                // fall between neighbours.
                positions.insert(positions.end(), {t, t - 0.25, t + 0.25});
            }
            const std::string path = dir.path() + "/f" + std::to_string(file_number++) + ".pkt";
            write_bytes(path, bytes);
            std::string why;
            auto file = tmsim::load_packet_file(path, 0, &why);
            ASSERT_TRUE(file) << why;
            sequence.add(std::move(file), path);
        }
        for (double at : positions) {
            sequence.seek(at / 86400);
            // Times come back as days, so they are rounded to the nearest quarter second to make
            // an exact comparison possible.
            std::vector<double> rest;
            tmsim::Event e;
            while (sequence.next(&e)) rest.push_back(std::round(e.ur8 * 86400 * 4) / 4);
            // Only the first match is searched by time; everything behind it belongs to the rest,
            // even if earlier. For 5, 6, 1, 2, 9, 3, 3, 10 and position 6.25 the match is the 9,
            // and the rest is 9, 3, 3, 10.
            std::size_t first = 0;  // a scan from the start
            while (first < times.size() && times[first] < at) ++first;
            EXPECT_EQ(rest,
                      std::vector<double>(times.begin() + static_cast<std::ptrdiff_t>(first), times.end()))
                << c.what << ", position " << at << " s";
        }
    }
}

// ---------------------------------------------------------------------------
// Files that grow

Bytes packets(int first, int count)
{
    // Packet i is at 10 + i seconds and carries the low byte of i, so consecutive calls can be
    // joined: packets(0, 10) followed by packets(10, 5) equals packets(0, 15). Each packet takes
    // 13 bytes, which the offsets in later tests rely on.
    Bytes out;
    for (int i = first; i < first + count; ++i) append_packet(&out, 10.0 + i, static_cast<unsigned char>(i));
    return out;
}

void append_bytes(const std::string &path, const Bytes &bytes)
{
    // Append mode also creates the file if there is none, which the first step of the next test
    // needs.
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// (offset, size, time) of every packet: what a connection is served.
std::vector<std::tuple<std::uint32_t, std::uint32_t, double>> index_of(const tmsim::PacketFile &f)
{
    std::vector<std::tuple<std::uint32_t, std::uint32_t, double>> out;
    for (std::size_t i = 0; i < f.packet_count(); ++i)
        out.emplace_back(f.packet(i).offset, f.packet(i).size, f.packet(i).ur8);
    return out;
}

TEST(GrowingFileTest, AnExtendedIndexIsTheIndexOfTheWholeFile)
{
    TempDir dir;
    const std::string path = dir.path() + "/grows.pkt";
    std::string why;
    // Appends that cross the index's inner boundaries, one that leaves a
    // packet half written, and the rest of that packet.
    const Bytes next = packets(1030, 1);
    // The counts are totals after each step. Seven of the 13 bytes of packet 1030 leave the count
    // at 1030 without an error; its other six bytes and 3000 more packets bring it to 1030 + 1 +
    // 3000 = 4031.
    const struct {
        const char *what;
        Bytes bytes;
        std::size_t packets;
    } steps[] = {
        {"one chunk and a little", packets(0, 1000), 1000},
        {"across the chunk boundary", packets(1000, 30), 1030},
        {"half a packet", Bytes(next.begin(), next.begin() + 7), 1030},
        {"its other half and more",
         [&] {
             Bytes b(next.begin() + 7, next.end());
             const Bytes more = packets(1031, 3000);
             b.insert(b.end(), more.begin(), more.end());
             return b;
         }(),
         4031},
        {"nothing", {}, 4031},
    };
    std::shared_ptr<const tmsim::PacketFile> version;
    std::vector<std::shared_ptr<const tmsim::PacketFile>> kept;
    for (const auto &step : steps) {
        append_bytes(path, step.bytes);
        // The first step loads the file, and each later one extends the version before it, so an
        // error in one extension is carried into the next comparison.
        version = version ? tmsim::extend_packet_file(*version, path, 0, &why)
                          : tmsim::load_packet_file(path, 0, &why);
        ASSERT_TRUE(version) << step.what << ": " << why;
        kept.push_back(version);
        EXPECT_EQ(version->packet_count(), step.packets) << step.what;
        // A fresh load of the same file is the reference for the extended index.
        const auto whole = tmsim::load_packet_file(path, 0, &why);
        ASSERT_TRUE(whole) << why;
        EXPECT_EQ(index_of(*version), index_of(*whole)) << step.what;
        EXPECT_TRUE(version->in_time_order());
    }
    // Older versions keep serving what they held.
    EXPECT_EQ(kept[0]->packet_count(), 1000u);
    // Reads packet data through a version from before the file grew, not just its count.
    EXPECT_EQ(kept[0]->view(999).user_data()[0], 999 % 256);
    EXPECT_EQ(kept[1]->packet_count(), 1030u);

    // A packet out of time order at the end: sorted by time like a whole load.
    Bytes early;
    // All other packets start at 10 s, so this one at 5 s, appended last, is the earliest.
    append_packet(&early, 5.0, 0xEE);
    append_bytes(path, early);
    version = tmsim::extend_packet_file(*version, path, 0, &why);
    ASSERT_TRUE(version) << why;
    EXPECT_FALSE(version->in_time_order());
    // by_time maps a rank in time to a packet number. The new packet keeps its number 4031, its
    // place in the file, but has rank 0, and packet 0 moves to rank 1.
    EXPECT_EQ(version->by_time(0), 4031u);
    EXPECT_EQ(version->by_time(1), 0u);
}

TEST(GrowingFileTest, ExtendingReadsOnlyTheAppendedBytesAndRefusesAFileRewritten)
{
    TempDir dir;
    const std::string path = dir.path() + "/grows.pkt";
    std::string why;
    write_bytes(path, packets(0, 10));
    const auto first = tmsim::load_packet_file(path, 0, &why);
    ASSERT_TRUE(first) << why;

    // A header in the middle spoilt in place, then packets appended: the
    // extension never looks at the old bytes (a whole load refuses them).
    Bytes spoilt = packets(0, 10);
    // Offset 65 is the first byte of the sixth packet. It is neither the first nor the last
    // header, the two whose change makes an extension refuse.
    spoilt[13 * 5] = 0xFF;
    const Bytes more = packets(10, 5);
    spoilt.insert(spoilt.end(), more.begin(), more.end());
    {
        // Mode "r+b" overwrites in place without emptying the file first.
        std::FILE *f = std::fopen(path.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(spoilt.data(), 1, spoilt.size(), f), spoilt.size());
        std::fclose(f);
    }
    EXPECT_FALSE(tmsim::load_packet_file(path, 0, &why));
    const auto grown = tmsim::extend_packet_file(*first, path, 0, &why);
    ASSERT_TRUE(grown) << why;
    EXPECT_EQ(grown->packet_count(), 15u);

    // Rewritten with other packets (another first or last header), or shrunk: refused.
    write_bytes(path, packets(1, 20));
    EXPECT_FALSE(tmsim::extend_packet_file(*first, path, 0, &why));
    Bytes last_changed = packets(0, 10);
    // 13 * 9 is the start of the tenth packet, and offset 11 in it is the byte just before the
    // user data. The two packets added afterwards make the file longer, so again the size cannot
    // be what refuses it.
    last_changed[13 * 9 + 11] ^= 1;  // the last packet's time
    const Bytes tail = packets(10, 2);
    last_changed.insert(last_changed.end(), tail.begin(), tail.end());
    write_bytes(path, last_changed);
    EXPECT_FALSE(tmsim::extend_packet_file(*first, path, 0, &why));
    // The remaining packets are the same as before, so here it is the shorter length that must be
    // refused.
    write_bytes(path, packets(0, 5));
    EXPECT_FALSE(tmsim::extend_packet_file(*first, path, 0, &why));
}

TEST(GrowingFileTest, ANewSelectionServesTheNewPacketsAndAnOpenOneKeepsItsOwn)
{
    TempDir dir;
    const std::string path = dir.path() + "/live.pkt";
    write_bytes(path, packets(0, 3));
    const tmsim::Settings settings{tmsim::DataRoot(real_path(dir.path())), 0};
    tmsim::TicketOffice tickets;
    const Bytes domain = bytes_of(kDomain), name = bytes_of("live.pkt");
    // Can be used again on a session already set up: repeating the announcement and the domain is
    // allowed, and choosing the stream again looks at the file anew.
    const auto select = [&](tmsim::Session &s) {
        EXPECT_EQ(s.handle(tm_wire::kAnnounceThreaded, nullptr, 0).status, 0);
        EXPECT_EQ(s.handle(tm_wire::kSelectDomain, domain.data(), domain.size()).status, 0);
        EXPECT_EQ(s.handle(tm_wire::kSelectStream, name.data(), name.size()).status, 0);
    };
    const auto tags = [](tmsim::Session &s) {
        std::vector<int> out;
        for (const auto &e : read_all(s)) out.push_back(e.first);
        return out;
    };

    tmsim::Session before(settings, tickets, 5010, tmsim::Session::Origin::kMain);
    // Selected before the file grows but read only afterwards, so the three packets expected from
    // it show that the selection fixes the contents.
    select(before);
    const Bytes third = packets(5, 1);
    Bytes appended = packets(3, 2);
    // Ten of the 13 bytes of packet 5; it must stay unseen until the other three arrive.
    appended.insert(appended.end(), third.begin(), third.begin() + 10);  // a packet cut short
    append_bytes(path, appended);

    tmsim::Session after(settings, tickets, 5010, tmsim::Session::Origin::kMain);
    select(after);
    EXPECT_EQ(tags(after), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(tags(before), (std::vector<int>{0, 1, 2}));

    append_bytes(path, Bytes(third.begin() + 10, third.end()));
    // The same session selects again, which is how a connection gets to see packets that were
    // appended.
    select(after);
    EXPECT_EQ(tags(after), (std::vector<int>{0, 1, 2, 3, 4, 5}));

    // Replaced by another file under the same name: read afresh.
    const std::string other = dir.path() + "/other.pkt";
    write_bytes(other, packets(7, 2));
    // Renaming puts a different file under the name instead of changing the old one, so its index
    // must not be extended.
    ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
    select(after);
    EXPECT_EQ(tags(after), (std::vector<int>{7, 8}));
}

// ---------------------------------------------------------------------------
// The live source

TEST(LiveSourceTest, PacketsCarryTheirNumberAndTheTimeTheyAreWritten)
{
    using std::chrono::seconds;
    using std::chrono::system_clock;
    // 378691200 is 1982-01-01 in Unix seconds: 4383 days of 86400 s.
    const system_clock::time_point day350{seconds(378691200 + 9115LL * 86400 + 3600)};  // 2006-12-16 01:00
    // Whole seconds since the epoch must fit in 32 bits. Epoch 9116 is the day after day350, so
    // the time would be negative. From -60000 it is 69115 days, about 5.97e9 s, above the limit of
    // about 4.29e9. In both cases the result is an empty packet.
    const struct {
        std::int64_t epoch_days;
        system_clock::time_point when;
        bool fits;
    } cases[] = {
        {0, day350, true},
        {kEpochDays, day350 + std::chrono::milliseconds(500), true},
        {9116, day350, false},    // before the epoch
        {-60000, day350, false},  // 2^32 s after the epoch and more
    };
    for (const auto &c : cases) {
        // The number 70000 is too big for the 14-bit sequence count, which wraps to 70000 - 4 *
        // 16384 = 4464, while the user data holds it in full.
        const Bytes p = tmsim::live_packet(70000, c.when, c.epoch_days);
        ASSERT_EQ(!p.empty(), c.fits) << c.epoch_days;
        if (p.empty()) continue;
        ASSERT_EQ(tmsim::announced_packet_size(p.data()), p.size());
        const tmsim::PacketView v{p.data(), p.size()};
        EXPECT_EQ(v.apid(), 0x3C0);
        EXPECT_EQ(v.sequence_count(), 70000 % 16384);
        EXPECT_EQ(tm_wire::get_be32(v.user_data()), 70000u);
        const double expected = std::chrono::duration<double>(c.when.time_since_epoch()).count() / 86400.0 -
                                378691200.0 / 86400.0;
        // 1e-9 of a day is 86 microseconds, more than the 15 microseconds of one step of the
        // packet's fraction.
        EXPECT_NEAR(tmsim::packet_ur8(v, c.epoch_days), expected, 1e-9) << c.epoch_days;
    }
}

TEST(LiveSourceTest, NamesStayUnderTheDataRoot)
{
    for (const char *good : {"live.ptp", "a/b/live.ptp"}) EXPECT_TRUE(tmsim::valid_live_name(good)) << good;
    // A name is refused if it is empty or absolute, or if one of its parts is empty, "." or "..";
    // a trailing slash counts as an empty last part.
    for (const char *bad : {"", "/tmp/x", "../x", "a/../x", "a//x", "./x", "a/.", "a/"})
        EXPECT_FALSE(tmsim::valid_live_name(bad)) << bad;
}

TEST(LiveSourceTest, AppendsNumberedPacketsInTimeOrderUntilStopped)
{
    TempDir dir;
    const std::string root = real_path(dir.path());
    // The test does not create the station directory, so the source has to.
    tmsim::LiveSource live(root, "station/now.ptp", 500, kEpochDays);
    std::string why;
    ASSERT_TRUE(live.start(&why)) << why;
    const std::string path = root + "/station/now.ptp";
    std::shared_ptr<const tmsim::PacketFile> file;
    // Polls for about 5 s at most and stops once 20 packets can be read, which takes about 40 ms
    // at 500 a second. A load that fails, as before the file exists, leaves a null pointer and is
    // tried again.
    for (int i = 0; i < 500 && !(file && file->packet_count() >= 20); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        file = tmsim::load_packet_file(path, kEpochDays, &why);
    }
    live.stop();
    ASSERT_TRUE(file) << why;
    ASSERT_GE(file->packet_count(), 20u);
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() / 86400.0 -
        378691200.0 / 86400.0;
    for (std::size_t i = 0; i < file->packet_count(); ++i) {
        // Numbers start at 0 and match the place in the file, so a lost or repeated packet shows.
        EXPECT_EQ(tm_wire::get_be32(file->view(i).user_data()), i);
        if (i > 0) {
            // Equal times are allowed: two packets may fall into the same step of the clock.
            EXPECT_GE(file->packet(i).ur8, file->packet(i - 1).ur8);
        }
    }
    EXPECT_NEAR(file->packet(0).ur8, now, 60.0 / 86400);

    // Stopped: the file stays as it is.
    struct stat st1, st2;
    ASSERT_EQ(::stat(path.c_str(), &st1), 0);
    // At 500 packets a second, 50 ms would add about 25 packets if the source were still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(::stat(path.c_str(), &st2), 0);
    EXPECT_EQ(st1.st_size, st2.st_size);

    tmsim::LiveSource outside(root, "../escape.ptp", 10, kEpochDays);
    EXPECT_FALSE(outside.start(&why));
}

// ---------------------------------------------------------------------------
// Tickets

TEST(TicketOfficeTest, TicketsAreGoodOnceAndOnlyWithinTheirLifetime)
{
    using Clock = tmsim::TicketOffice::Clock;
    tmsim::TicketOffice office;
    // Times are passed in from here on, so the test checks expiry without waiting for it.
    const Clock::time_point t0 = Clock::now();
    const auto life = tmsim::TicketOffice::kTicketLifetime;

    const std::uint32_t a = office.issue_at(t0);
    const std::uint32_t b = office.issue_at(t0 + life / 2);
    EXPECT_NE(a, b);
    // A ticket is still good at exactly the end of its lifetime.
    EXPECT_TRUE(office.redeem_at(a, t0 + life));
    EXPECT_FALSE(office.redeem_at(a, t0 + life)) << "used up";
    EXPECT_FALSE(office.redeem_at(a ^ b ^ 1, t0 + life)) << "never issued";
    // This one was issued half a lifetime later, so it ends at one and a half lifetimes; one
    // millisecond more is too late.
    EXPECT_FALSE(office.redeem_at(b, t0 + life / 2 + life + std::chrono::milliseconds(1))) << "expired";

    // Many outstanding tickets expire together, and later ones stay good.
    for (int i = 0; i < 10000; ++i) office.issue_at(t0 + 2 * life);
    const std::uint32_t c = office.issue_at(t0 + 3 * life);
    // 10000 tickets and c: neither the used ticket nor the expired b is still counted.
    EXPECT_EQ(office.outstanding(), 10001u);
    // At three and a half lifetimes the 10000 from time 2 are past their end, while c has half its
    // time left. Redeeming c removes it and clears the expired ones as well, so the count falls to
    // 0.
    EXPECT_TRUE(office.redeem_at(c, t0 + 3 * life + life / 2));
    EXPECT_EQ(office.outstanding(), 0u);
}

}  // namespace
