// The library and the test client against a real tmsim serving the
// generated sample data: both connection modes, items of every type,
// positions, time ranges, end of data, the server's error stack, refused
// paths and tickets, many clients at once, and the generator itself; and
// tmsim's limits: the connection cap, idle and half-frame time-outs, the
// simulated latency, pipelined requests and slow readers, descriptors closed
// on exec, files read afresh when they change, the installed program.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bytes.h"
#include "exchange/wire.h"
#include "program_run.h"
#include "sim_process.h"
#include "tmclient.h"

namespace {

namespace fs = std::filesystem;

const char kDefaultStream[] = "+level_zero/VELDAN/Tenvar/TIRSAL/tirsal_tenvar_2006_350_1_02.ptp";
const char kTirsal[] = "level_zero/VELDAN/Tenvar/TIRSAL/";
constexpr int kDefaultStreamEvents = 360;

// Statuses of the simulator.
constexpr int kNotSetUp = -2001;
constexpr int kBadFrame = -2002;
constexpr int kUnknownCommand = -2003;
constexpr int kBadRequest = -2004;
constexpr int kBadTicket = -2005;
constexpr int kUnknownField = -2006;
constexpr int kBadDomainToken = -2010;
constexpr int kBadDomain = -2011;
constexpr int kStreamNotFound = -2020;
constexpr int kPathRefused = -2021;
constexpr int kNotPacketStream = -2022;
constexpr int kNoStream = -2023;
constexpr int kEndOfData = -2030;
constexpr int kNoCurrentEvent = -2031;
constexpr int kBadPosition = -2032;
constexpr int kUnknownItem = -2040;
constexpr int kWrongItemType = -2041;
constexpr int kCatalogueNotFound = -2050;
constexpr int kTooManyConnections = -2060;

// 2006 day 350 (December 16) is day 9115 after 1982-01-01: 24 years of 365
// days plus 6 leap days, plus 349.
constexpr double kDay350 = 9115.0;

// Event i of the default stream: 00:00:05 plus 240 s per event, plus a
// quarter second times (i mod 4) in the time code's fraction.
double default_event_time(int i)
{
    return kDay350 + (5.0 + 240.0 * i + 0.25 * (i % 4)) / 86400.0;
}

std::string error_field(int stream, const char *field)
{
    char text[2000];
    int length = 0;
    const int rc = TM_Error_Stack(stream, field, text, sizeof text, &length);
    return rc == 0 ? std::string(text) : "<error stack " + std::to_string(rc) + ">";
}

std::string char_item(int stream, const char *name)
{
    char text[4096];
    int count = 0;
    const int rc = TM_Get_Item_Char(stream, name, text, sizeof text, &count);
    return rc == 0 ? std::string(text, static_cast<std::size_t>(count - 1))
                   : "<status " + std::to_string(rc) + ">";
}

double event_time(int stream)
{
    double t[8];
    int count = 0;
    EXPECT_EQ(TM_Get_Item_R8(stream, "CCSDS_SCET_UR8", t, 8, &count), 0);
    EXPECT_EQ(count, 1);
    return count == 1 ? t[0] : NAN;
}

// A raw protocol connection, for what the library never sends.
class RawConnection {
public:
    RawConnection(const std::string &host, int port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
            ADD_FAILURE() << "connect failed";
    }
    ~RawConnection() { ::close(fd_); }
    int fd() const { return fd_; }

    void send_bytes(const std::vector<unsigned char> &bytes)
    {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    void send_request(std::uint8_t command, const std::vector<unsigned char> &payload = {})
    {
        std::vector<unsigned char> frame(tm_wire::kRequestHeader + payload.size());
        tm_wire::encode_request(frame.data(), command, payload.data(), payload.size());
        send_bytes(frame);
    }
    // Reads one reply; status in *status, body returned.  False when the
    // server closed the connection instead.
    bool read_reply(std::int32_t *status, std::vector<unsigned char> *body)
    {
        unsigned char header[tm_wire::kReplyHeader];
        if (!read_exact(header, sizeof header)) return false;
        const tm_wire::ReplyHeader h = tm_wire::decode_reply_header(header);
        *status = h.status;
        body->assign(h.status == 0 ? h.length - 4 : 0, 0);
        return body->empty() || read_exact(body->data(), body->size());
    }
    std::int32_t request(std::uint8_t command, const std::vector<unsigned char> &payload = {},
                         std::vector<unsigned char> *body = nullptr)
    {
        send_request(command, payload);
        std::int32_t status = 1;
        std::vector<unsigned char> ignored;
        EXPECT_TRUE(read_reply(&status, body ? body : &ignored))
            << "connection closed on command " << +command;
        return status;
    }
    // True when the server closes the connection within `seconds`.
    bool closed_by_server(int seconds)
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, seconds * 1000) <= 0) return false;
        unsigned char byte;
        return ::recv(fd_, &byte, 1, 0) == 0;
    }

private:
    bool read_exact(unsigned char *out, std::size_t count)
    {
        std::size_t done = 0;
        while (done < count) {
            const ssize_t got = ::recv(fd_, out + done, count - done, 0);
            if (got <= 0) return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    }
    int fd_ = -1;
};

std::vector<unsigned char> bytes_of(const std::string &text)
{
    return {text.begin(), text.end()};
}

// The simulator and the client's environment are shared by the whole suite:
// every test opens connections of its own, whose state the server keeps
// apart.
class SimTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        home_ = new PrivateHome();  // no user sites file
        ::setenv("VELDAN_Pelgo_Client_Home", TM_SOURCE_DIR, 1);
        sim_ = new SimProcess();
    }
    static void TearDownTestSuite()
    {
        EXPECT_EQ(sim_->stop(), 0);  // a clean stop, no sanitizer report
        delete sim_;
        delete home_;
        sim_ = nullptr;
        home_ = nullptr;
    }
    void SetUp() override { sim_->point_client_here(); }

    // A stream on the tirsal domain, or -1 (with a test failure).
    static int open_stream(bool threaded = false)
    {
        sim_->point_client_here(threaded);
        int stream = -1;
        const int rc = TM_Select_Domain(&stream, "veldan", "veldan_a", "tirsal", "packet");
        EXPECT_EQ(rc, 0) << error_field(stream, "message");
        return rc == 0 ? stream : -1;
    }
    static void close_stream(int stream) { EXPECT_EQ(TM_Close(stream), 0); }

    // A connection on the announced port, set up in threaded mode.
    static std::unique_ptr<RawConnection> raw_session()
    {
        auto c = std::make_unique<RawConnection>(sim_->host(), sim_->port());
        EXPECT_EQ(c->request(tm_wire::kAnnounceThreaded), 0);
        return c;
    }

    static SimProcess *sim_;
    static PrivateHome *home_;
};

SimProcess *SimTest::sim_ = nullptr;
PrivateHome *SimTest::home_ = nullptr;

// ---------------------------------------------------------------------------
// Connection modes and the default stream

class ConnectionModeTest : public SimTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ConnectionModeTest, DefaultStreamRunsToEndOfDataWithItsEventTimes)
{
    const int stream = open_stream(GetParam());
    ASSERT_GE(stream, 0);
    ASSERT_EQ(TM_Select_Stream(stream, kDefaultStream), 0);
    int events = 0;
    int rc;
    while ((rc = TM_Find_Event(stream)) == 0) {
        ASSERT_DOUBLE_EQ(event_time(stream), default_event_time(events)) << "event " << events;
        ++events;
    }
    EXPECT_EQ(events, kDefaultStreamEvents);
    EXPECT_EQ(rc, kEndOfData);
    EXPECT_EQ(tmerrno, 0);  // a server status, not a client error
    EXPECT_EQ(error_field(stream, "name"), "END_OF_DATA");
    EXPECT_EQ(error_field(stream, "code"), std::to_string(kEndOfData));
    EXPECT_NE(error_field(stream, "message").find("End of data"), std::string::npos);
    EXPECT_NE(error_field(stream, "description"), "");
    // Past the end it stays at the end.
    EXPECT_EQ(TM_Find_Event(stream), kEndOfData);
    close_stream(stream);
}

INSTANTIATE_TEST_SUITE_P(BothModes, ConnectionModeTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? std::string("Threaded") : std::string("Ticket");
                         });

TEST_F(SimTest, WrongUnknownOrReusedTicketIsRefusedAndTheConnectionClosed)
{
    RawConnection setup(sim_->host(), sim_->port());
    std::vector<unsigned char> body;
    ASSERT_EQ(setup.request(tm_wire::kTicket, {}, &body), 0);
    ASSERT_EQ(body.size(), 8u);
    const int data_port = static_cast<int>(tm_wire::get_be32(body.data()) & 0xFFFF);
    const std::uint32_t ticket = tm_wire::get_be32(body.data() + 4);
    EXPECT_TRUE(setup.closed_by_server(5));  // the set-up connection's work is done

    {
        RawConnection wrong(sim_->host(), data_port);
        EXPECT_EQ(wrong.request(tm_wire::kTicket, be32(ticket ^ 0x5A5A5A5Au)), kBadTicket);
        EXPECT_TRUE(wrong.closed_by_server(5));
    }
    {
        RawConnection no_ticket(sim_->host(), data_port);
        EXPECT_EQ(no_ticket.request(tm_wire::kNoop), kBadTicket);
        EXPECT_TRUE(no_ticket.closed_by_server(5));
    }
    {
        RawConnection right(sim_->host(), data_port);
        EXPECT_EQ(right.request(tm_wire::kTicket, be32(ticket)), 0);
        EXPECT_EQ(right.request(tm_wire::kNoop), 0);
    }
    {
        RawConnection reused(sim_->host(), data_port);
        EXPECT_EQ(reused.request(tm_wire::kTicket, be32(ticket)), kBadTicket);
        EXPECT_TRUE(reused.closed_by_server(5));
    }
    {
        // A data connection that never presents a ticket is closed unserved.
        RawConnection silent(sim_->host(), data_port);
        EXPECT_TRUE(silent.closed_by_server(30));
    }
}

// ---------------------------------------------------------------------------
// Items

TEST_F(SimTest, ItemsOfEveryTypeDescribeTheCurrentPacket)
{
    const int stream = open_stream();
    ASSERT_GE(stream, 0);
    ASSERT_EQ(TM_Select_Stream(stream, kDefaultStream), 0);

    int values[16];
    int count = 0;
    EXPECT_EQ(TM_Get_Item_I4(stream, "CCSDS_APID", values, 16, &count), kNoCurrentEvent);

    // The sample instrument cycles housekeeping (8 reals), science (32 reals)
    // and status text packets.
    struct Expected {
        int apid;
        int user_bytes;
    };
    const std::string status_text = "TIRSAL STATUS n=0002 mode=CALIBRATE";
    const Expected expected[] = {{0x3A1, 32}, {0x3A2, 128}, {0x3A3, static_cast<int>(status_text.size())}};
    for (const Expected &e : expected) {
        ASSERT_EQ(TM_Find_Event(stream), 0);
        EXPECT_EQ(TM_Get_Item_I4(stream, "CCSDS_APID", values, 16, &count), 0);
        EXPECT_EQ(count, 1);
        EXPECT_EQ(values[0], e.apid);
        EXPECT_EQ(TM_Get_Item_I4(stream, "CCSDS_SEQUENCE_COUNT", values, 16, &count), 0);
        EXPECT_EQ(values[0], 0);  // the first packet of each APID
        EXPECT_EQ(TM_Get_Item_I4(stream, "CCSDS_SEQUENCE_FLAGS", values, 16, &count), 0);
        EXPECT_EQ(values[0], 3);  // unsegmented
        // Packet data length field: time code plus user data, minus one.
        EXPECT_EQ(TM_Get_Item_I4(stream, "CCSDS_PACKET_LENGTH", values, 16, &count), 0);
        EXPECT_EQ(values[0], 6 + e.user_bytes - 1);
        EXPECT_EQ(char_item(stream, "EVENT_SOURCE"), kDefaultStream + 1);
    }

    // The third packet's user data is its status text; the series of reals
    // is its whole 4-byte groups.
    EXPECT_EQ(char_item(stream, "CCSDS_USER_DATA"), status_text);
    float reals[64];
    EXPECT_EQ(TM_Get_Item_R4(stream, "CCSDS_USER_DATA_R4", reals, 64, &count), 0);
    EXPECT_EQ(count, static_cast<int>(status_text.size()) / 4);

    // Back to the first packet: eight housekeeping temperatures.
    ASSERT_EQ(TM_Set_Position(stream, 0.0), 0);
    ASSERT_EQ(TM_Find_Event(stream), 0);
    EXPECT_EQ(TM_Get_Item_R4(stream, "CCSDS_USER_DATA_R4", reals, 64, &count), 0);
    ASSERT_EQ(count, 8);
    for (int k = 0; k < 8; ++k) EXPECT_FLOAT_EQ(reals[k], 20.0f + 0.5f * k) << k;
    EXPECT_DOUBLE_EQ(event_time(stream), default_event_time(0));

    // A buffer too small for the values fails on the client side.
    EXPECT_EQ(TM_Get_Item_R4(stream, "CCSDS_USER_DATA_R4", reals, 4, &count), TM_ERR_BUFFER_TOO_SMALL);
    close_stream(stream);
}

TEST_F(SimTest, UnknownItemOrWrongTypeAnswersAStatusWithErrorStackTexts)
{
    const int stream = open_stream();
    ASSERT_GE(stream, 0);
    ASSERT_EQ(TM_Select_Stream(stream, kDefaultStream), 0);
    ASSERT_EQ(TM_Find_Event(stream), 0);

    double d[4];
    int i4[4];
    int count = 7;
    EXPECT_EQ(TM_Get_Item_R8(stream, "NO_SUCH_ITEM", d, 4, &count), kUnknownItem);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(error_field(stream, "name"), "UNKNOWN_ITEM");
    EXPECT_NE(error_field(stream, "message").find("NO_SUCH_ITEM"), std::string::npos);

    EXPECT_EQ(TM_Get_Item_I4(stream, "CCSDS_SCET_UR8", i4, 4, &count), kWrongItemType);
    EXPECT_EQ(error_field(stream, "code"), std::to_string(kWrongItemType));
    EXPECT_NE(error_field(stream, "message").find("R8"), std::string::npos);

    // The record holds the last failure: a success does not clear it, and
    // an unknown field is answered without replacing it.
    EXPECT_EQ(TM_Noop(stream), 0);
    char text[64];
    int length = 0;
    EXPECT_EQ(TM_Error_Stack(stream, "remedy", text, sizeof text, &length), kUnknownField);
    EXPECT_EQ(error_field(stream, "name"), "WRONG_ITEM_TYPE");
    close_stream(stream);
}

// ---------------------------------------------------------------------------
// Positions and streams

TEST_F(SimTest, PositionsReadAndMoveTheStream)
{
    const int stream = open_stream();
    ASSERT_GE(stream, 0);
    ASSERT_EQ(TM_Select_Stream(stream, kDefaultStream), 0);

    double position = -1;
    ASSERT_EQ(TM_Get_Position(stream, &position), 0);
    EXPECT_DOUBLE_EQ(position, default_event_time(0));  // before the first event
    for (int i = 0; i < 10; ++i) ASSERT_EQ(TM_Find_Event(stream), 0);
    ASSERT_EQ(TM_Get_Position(stream, &position), 0);
    EXPECT_DOUBLE_EQ(position, default_event_time(9));

    // Between events 100 and 101: the next event found is 101.
    const double between = (default_event_time(100) + default_event_time(101)) / 2;
    ASSERT_EQ(TM_Set_Position(stream, between), 0);
    ASSERT_EQ(TM_Get_Position(stream, &position), 0);
    EXPECT_DOUBLE_EQ(position, between);
    ASSERT_EQ(TM_Find_Event(stream), 0);
    EXPECT_DOUBLE_EQ(event_time(stream), default_event_time(101));
    ASSERT_EQ(TM_Get_Position(stream, &position), 0);
    EXPECT_DOUBLE_EQ(position, default_event_time(101));

    // Exactly on an event finds that event.
    ASSERT_EQ(TM_Set_Position(stream, default_event_time(7)), 0);
    ASSERT_EQ(TM_Find_Event(stream), 0);
    EXPECT_DOUBLE_EQ(event_time(stream), default_event_time(7));

    // Beyond the last event: end of data; back before the first: event 0.
    ASSERT_EQ(TM_Set_Position(stream, kDay350 + 2), 0);
    EXPECT_EQ(TM_Find_Event(stream), kEndOfData);
    ASSERT_EQ(TM_Set_Position(stream, kDay350 - 1), 0);
    ASSERT_EQ(TM_Find_Event(stream), 0);
    EXPECT_DOUBLE_EQ(event_time(stream), default_event_time(0));

    EXPECT_EQ(TM_Set_Position(stream, NAN), kBadPosition);
    close_stream(stream);
}

TEST_F(SimTest, TimeRangeStreamsTheDomainFilesInTimeOrder)
{
    const int stream = open_stream();
    ASSERT_GE(stream, 0);
    // 2006-350 20:00 to 2006-351 13:00.  In range: day 350's events 300-359
    // (60), day 351's level-zero events 0-129 (130; 00:02:30 plus 6 min
    // each), and all 60 burst packets from 12:30 (30 s apart).  The other
    // instrument's file of day 350 is not in the domain.
    const double first = kDay350 + 20.0 / 24, second = kDay350 + 1 + 13.0 / 24;
    for (const bool reversed : {false, true}) {
        ASSERT_EQ(reversed ? TM_Select_Stream_TimeRange(stream, second, first)
                           : TM_Select_Stream_TimeRange(stream, first, second),
                  0);
        std::map<std::string, int> per_file;
        double previous = first;
        int rc;
        while ((rc = TM_Find_Event(stream)) == 0) {
            const double t = event_time(stream);
            EXPECT_GE(t, previous);
            EXPECT_LE(t, second);
            previous = t;
            ++per_file[char_item(stream, "EVENT_SOURCE")];
        }
        EXPECT_EQ(rc, kEndOfData);
        const std::string dir = kTirsal;
        const std::map<std::string, int> expected = {{dir + "tirsal_tenvar_2006_350_1_02.ptp", 60},
                                                     {dir + "tirsal_tenvar_2006_351_1_02.ptp", 130},
                                                     {dir + "tirsal_pkt_2006_351_1230.ptp", 60}};
        EXPECT_EQ(per_file, expected);
    }

    // A range without events: selected, and the first find is the end.
    ASSERT_EQ(TM_Select_Stream_TimeRange(stream, 100.0, 200.0), 0);
    EXPECT_EQ(TM_Find_Event(stream), kEndOfData);
    close_stream(stream);
}

TEST_F(SimTest, StreamNamesInEveryFormSelectTheSameFile)
{
    const int stream = open_stream();
    ASSERT_GE(stream, 0);
    const std::string path = std::string(kTirsal) + "tirsal_tenvar_2006_350_1_02.ptp";
    for (const std::string &name : {"+" + path, path, "pelgo://chooser//" + path, "./" + path}) {
        ASSERT_EQ(TM_Select_Stream(stream, name.c_str()), 0) << name;
        ASSERT_EQ(TM_Find_Event(stream), 0);
        EXPECT_EQ(char_item(stream, "EVENT_SOURCE"), path) << name;
        EXPECT_DOUBLE_EQ(event_time(stream), default_event_time(0)) << name;
    }
    close_stream(stream);
}

TEST_F(SimTest, SelectionReportsEachKindOfUnusableStream)
{
    const int stream = open_stream();
    ASSERT_GE(stream, 0);
    const struct {
        const char *name;
        int status;
        const char *error_name;
    } cases[] = {
        {"+checks/not_packets.txt", kNotPacketStream, "NOT_A_PACKET_STREAM"},
        {"+checks", kNotPacketStream, "NOT_A_PACKET_STREAM"},
        {"+checks/no_such_file.ptp", kStreamNotFound, "STREAM_NOT_FOUND"},
        {"", kNotPacketStream, "NOT_A_PACKET_STREAM"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(TM_Select_Stream(stream, c.name), c.status) << c.name;
        EXPECT_EQ(error_field(stream, "name"), c.error_name) << c.name;
        // A failed selection leaves no stream behind.
        EXPECT_EQ(TM_Find_Event(stream), kNoStream) << c.name;
    }
    close_stream(stream);
}

TEST_F(SimTest, TruncatedLastPacketEndsTheStreamCleanly)
{
    const int stream = open_stream();
    ASSERT_GE(stream, 0);
    ASSERT_EQ(TM_Select_Stream(stream, "+checks/truncated_2006_350.ptp"), 0);
    int events = 0;
    while (TM_Find_Event(stream) == 0) ++events;
    EXPECT_EQ(events, 10);
    EXPECT_EQ(error_field(stream, "name"), "END_OF_DATA");
    close_stream(stream);
}

TEST_F(SimTest, DataAcquisitionListStreamsItsFilesInOrder)
{
    const int stream = open_stream();
    ASSERT_GE(stream, 0);
    ASSERT_EQ(TM_Select_Stream(stream, (std::string("+") + kTirsal + "tirsal_live.daq").c_str()), 0);
    int events = 0;
    std::string first_source, later_source;
    while (TM_Find_Event(stream) == 0) {
        ++events;
        if (events == 1) first_source = char_item(stream, "EVENT_SOURCE");
        if (events == 361) later_source = char_item(stream, "EVENT_SOURCE");
    }
    EXPECT_EQ(events, 360 + 240);
    EXPECT_EQ(first_source, std::string(kTirsal) + "tirsal_tenvar_2006_350_1_02.ptp");
    EXPECT_EQ(later_source, std::string(kTirsal) + "tirsal_tenvar_2006_351_1_02.ptp");
    close_stream(stream);
}

// ---------------------------------------------------------------------------
// The data root's boundary

TEST_F(SimTest, PathsLeavingTheDataRootAreRefused)
{
    // A packet file outside the root, and links to it and to a file inside.
    TempDir outside;
    fs::copy_file(sim_->data_dir() + "/checks/truncated_2006_350.ptp", outside.path() + "/outside.ptp");
    fs::create_directories(sim_->data_dir() + "/links");
    fs::create_symlink(outside.path() + "/outside.ptp", sim_->data_dir() + "/links/out.ptp");
    fs::create_directory_symlink(outside.path(), sim_->data_dir() + "/links/outdir");
    fs::create_symlink("../checks/truncated_2006_350.ptp", sim_->data_dir() + "/links/in.ptp");

    const int stream = open_stream();
    ASSERT_GE(stream, 0);
    const std::string outside_file = outside.path() + "/outside.ptp";
    const std::string refused[] = {
        "../outside.ptp",
        "+../../../../../../.." + outside_file,
        outside_file,
        "+" + outside_file,
        "level_zero/../../outside.ptp",
        "pelgo://chooser//../outside.ptp",
        "+links/out.ptp",
        "+links/outdir/outside.ptp",
    };
    for (const std::string &name : refused) {
        EXPECT_EQ(TM_Select_Stream(stream, name.c_str()), kPathRefused) << name;
        EXPECT_EQ(error_field(stream, "name"), "PATH_REFUSED") << name;
    }
    // A link that stays inside the root is an ordinary stream.
    EXPECT_EQ(TM_Select_Stream(stream, "+links/in.ptp"), 0);

    // The catalogue refuses the same way, and leaves links out of the root out.
    char xml[65536];
    int length = 0;
    EXPECT_EQ(TM_Help(stream, "pelgo://chooser//..", xml, sizeof xml, &length), kPathRefused);
    EXPECT_EQ(TM_Help(stream, "pelgo://chooser//links/outdir", xml, sizeof xml, &length), kPathRefused);
    ASSERT_EQ(TM_Help(stream, "pelgo://chooser//links", xml, sizeof xml, &length), 0);
    EXPECT_NE(std::strstr(xml, "nm=\"in.ptp\""), nullptr) << xml;
    EXPECT_EQ(std::strstr(xml, "out"), nullptr) << xml;
    close_stream(stream);
    fs::remove_all(sim_->data_dir() + "/links");
}

// ---------------------------------------------------------------------------
// Help and catalogue

TEST_F(SimTest, ChooserUrlAnswersTheDirectoryCatalogue)
{
    const int stream = open_stream();
    ASSERT_GE(stream, 0);
    char xml[65536];
    int length = 0;

    ASSERT_EQ(TM_Help(stream, "pelgo://chooser/", xml, sizeof xml, &length), 0);
    EXPECT_EQ(length, static_cast<int>(std::strlen(xml)) + 1);
    for (const char *entry : {"<file nm=\"level_zero\" ty=\"d\"/>", "<file nm=\"level_one\" ty=\"d\"/>",
                              "<file nm=\"checks\" ty=\"d\"/>", "<file nm=\"README.txt\" ty=\"f\" sz=\""})
        EXPECT_NE(std::strstr(xml, entry), nullptr) << entry << "\n" << xml;

    ASSERT_EQ(TM_Help(stream, "pelgo://chooser//level_zero/VELDAN/Tenvar/TIRSAL", xml, sizeof xml, &length),
              0);
    // A name that carries its time has no ur8; the others carry their first
    // packet's time; the data-acquisition list is its own kind.
    for (const char *entry :
         {"<file nm=\"tirsal_pkt_2006_351_1230.ptp\" ty=\"f\" sz=\"4560\"/>",
          "<file nm=\"tirsal_pkt_2006_352_0615.ptp\" ty=\"f\" sz=\"4560\"/>",
          "<file nm=\"tirsal_tenvar_2006_350_1_02.ptp\" ty=\"f\" sz=\"27720\" ur8=\"9115.0000578",
          "<file nm=\"tirsal_live.daq\" ty=\"daq\"/>"})
        EXPECT_NE(std::strstr(xml, entry), nullptr) << entry << "\n" << xml;

    EXPECT_EQ(TM_Help(stream, "pelgo://chooser//nowhere", xml, sizeof xml, &length), kCatalogueNotFound);
    EXPECT_EQ(TM_Help(stream, "pelgo://chooser//README.txt", xml, sizeof xml, &length), kCatalogueNotFound);

    ASSERT_EQ(TM_Help(stream, "help", xml, sizeof xml, &length), 0);
    EXPECT_NE(std::strstr(xml, "CCSDS_SCET_UR8"), nullptr) << xml;
    close_stream(stream);
}

// ---------------------------------------------------------------------------
// Robustness and concurrency

TEST_F(SimTest, MalformedRequestsGetStatusesAndNeverStopTheServer)
{
    {
        RawConnection c(sim_->host(), sim_->port());
        EXPECT_EQ(c.request(tm_wire::kFindEvent), kNotSetUp);
        EXPECT_EQ(c.request(tm_wire::kAnnounceThreaded), 0);
        EXPECT_EQ(c.request(7), kUnknownCommand);
        EXPECT_EQ(c.request(tm_wire::kSelectDomain, bytes_of(".0000 veldan veldan_a tirsal packet")),
                  kBadDomainToken);
        EXPECT_EQ(c.request(tm_wire::kSelectDomain, bytes_of(std::string(tm_wire::kDomainToken) + " veldan")),
                  kBadDomain);
        EXPECT_EQ(c.request(tm_wire::kSelectDomain, {}), kBadDomainToken);
        EXPECT_EQ(c.request(tm_wire::kSelectDomain,
                            bytes_of(std::string(tm_wire::kDomainToken) + " veldan veldan_a tirsal packet")),
                  0);
        EXPECT_EQ(c.request(tm_wire::kSelectTimeRange, {1, 2, 3}), kBadRequest);
        EXPECT_EQ(c.request(tm_wire::kSetPosition, {1, 2, 3}), kNoStream);
    }
    for (const std::uint32_t length : {0u, 258u, 0xFFFFFFFFu}) {
        RawConnection c(sim_->host(), sim_->port());
        c.send_bytes(be32(length));
        std::int32_t status = 0;
        std::vector<unsigned char> body;
        ASSERT_TRUE(c.read_reply(&status, &body)) << length;
        EXPECT_EQ(status, kBadFrame);
        EXPECT_TRUE(c.closed_by_server(5));
    }
    // Random bytes, set up first or not.
    std::mt19937 random(20061216);
    for (int round = 0; round < 40; ++round) {
        std::unique_ptr<RawConnection> c =
            round % 2 ? raw_session() : std::make_unique<RawConnection>(sim_->host(), sim_->port());
        std::vector<unsigned char> junk(1 + random() % 600);
        for (auto &b : junk) b = static_cast<unsigned char>(random());
        if (round % 4 == 1) junk[0] = junk[1] = junk[2] = 0;  // plausible lengths reach the commands
        c->send_bytes(junk);
    }
    auto c = raw_session();
    EXPECT_EQ(c->request(tm_wire::kNoop), 0);
}

TEST_F(SimTest, InterleavedStreamsKeepTheirOwnState)
{
    constexpr int kStreams = 4;
    int streams[kStreams];
    for (int &s : streams) {
        s = open_stream();
        ASSERT_GE(s, 0);
        ASSERT_EQ(TM_Select_Stream(s, kDefaultStream), 0);
    }
    // Stream k advances k + 1 events per round.
    for (int round = 0; round < 20; ++round)
        for (int k = 0; k < kStreams; ++k)
            for (int step = 0; step <= k; ++step) ASSERT_EQ(TM_Find_Event(streams[k]), 0);
    for (int k = 0; k < kStreams; ++k) {
        EXPECT_DOUBLE_EQ(event_time(streams[k]), default_event_time(20 * (k + 1) - 1)) << k;
        close_stream(streams[k]);
    }
}

// ---------------------------------------------------------------------------
// The test client

void expect_full_client_run(const ProgramRun &run)
{
    EXPECT_EQ(run.status, 255) << run.failure;
    std::istringstream lines(run.out);
    std::string line;
    int n = 0;
    char expected[64];
    while (std::getline(lines, line)) {
        std::snprintf(expected, sizeof expected, "%16.12f", default_event_time(n));
        ASSERT_EQ(line, expected) << "line " << n;
        ++n;
    }
    EXPECT_EQ(n, kDefaultStreamEvents);
    EXPECT_NE(run.err.find("Error Name: END_OF_DATA\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Error Code: " + std::to_string(kEndOfData) + "\n"), std::string::npos) << run.err;
}

TEST_F(SimTest, TestClientPrintsEveryEventTimeAndEndsWithTheEndOfDataReport)
{
    TempDir dir;
    for (const bool threaded : {false, true}) {
        sim_->point_client_here(threaded);
        expect_full_client_run(run_program({TMCLIENT_PROGRAM}, dir.path(), tagged("client")));
    }
}

TEST_F(SimTest, SeveralTestClientsAtOnce)
{
    TempDir dir;
    constexpr int kClients = 6;
    std::vector<StartedProgram> clients;
    for (int i = 0; i < kClients; ++i) {
        sim_->point_client_here(i % 2 == 1);
        ProgramOptions options;
        options.tag = "c" + std::to_string(i);
        clients.emplace_back(std::vector<std::string>{TMCLIENT_PROGRAM}, dir.path(), options);
    }
    for (int i = 0; i < kClients; ++i) {
        const ProgramRun run = clients[static_cast<std::size_t>(i)].finish();
        EXPECT_EQ(run.failure, "");
        SCOPED_TRACE("client " + std::to_string(i));
        expect_full_client_run(run);
    }
}

// ---------------------------------------------------------------------------
// The generator and the epoch

std::map<std::string, std::string> tree_contents(const std::string &root)
{
    std::map<std::string, std::string> files;
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        files[fs::relative(entry.path(), root).string()] = s.str();
    }
    return files;
}

TEST(SimGeneratorTest, TwoRunsWriteIdenticalBytes)
{
    TempDir a, b;
    generate_sample_data(a.path());
    generate_sample_data(b.path());
    const auto first = tree_contents(a.path());
    EXPECT_GE(first.size(), 10u);
    EXPECT_EQ(first.count(std::string(kDefaultStream + 1)), 1u);
    EXPECT_TRUE(first == tree_contents(b.path()));
}

TEST(SimGeneratorTest, EpochChangesTheCodedTimesButNotTheServedOnes)
{
    SimProcess sim(SimProcess::Options{"", {"--epoch", "1970-001"}});
    sim.point_client_here();
    PrivateHome home;
    int stream = -1;
    ASSERT_EQ(TM_Select_Domain(&stream, "veldan", "veldan_a", "tirsal", "packet"), 0);
    ASSERT_EQ(TM_Select_Stream(stream, kDefaultStream), 0);
    ASSERT_EQ(TM_Find_Event(stream), 0);
    EXPECT_DOUBLE_EQ(event_time(stream), default_event_time(0));
    EXPECT_EQ(TM_Close(stream), 0);

    // The 2006 sample cannot be coded with an epoch after it.
    TempDir late;
    EXPECT_THROW(generate_sample_data(late.path(), {"--epoch", "2015-001"}), std::runtime_error);
    EXPECT_EQ(sim.stop(), 0);
}

TEST(SimProcessTest, StopsCleanlyWithClientsConnected)
{
    SimProcess sim;
    RawConnection idle(sim.host(), sim.port());
    RawConnection active(sim.host(), sim.port());
    EXPECT_EQ(active.request(tm_wire::kAnnounceThreaded), 0);
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_TRUE(active.closed_by_server(5));
}

// ---------------------------------------------------------------------------
// Limits: connections, time-outs, a slow link, pipelined requests

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::unique_ptr<RawConnection> threaded_session(const SimProcess &sim)
{
    auto c = std::make_unique<RawConnection>(sim.host(), sim.port());
    EXPECT_EQ(c->request(tm_wire::kAnnounceThreaded), 0);
    return c;
}

std::vector<unsigned char> request_frame(std::uint8_t command, const std::vector<unsigned char> &payload = {})
{
    std::vector<unsigned char> frame(tm_wire::kRequestHeader + payload.size());
    tm_wire::encode_request(frame.data(), command, payload.data(), payload.size());
    return frame;
}

TEST(SimLimitsTest, ConnectionsBeyondTheCapAreAnsweredAndClosedWhileTheOthersAreServed)
{
    SimProcess sim(SimProcess::Options{"", {"--max-connections", "3"}});
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 3; ++i) held.push_back(threaded_session(sim));
    {
        RawConnection over(sim.host(), sim.port());
        EXPECT_EQ(over.request(tm_wire::kAnnounceThreaded), kTooManyConnections);
        EXPECT_TRUE(over.closed_by_server(5));
    }
    EXPECT_EQ(held[0]->request(tm_wire::kNoop), 0);
    held.pop_back();
    // The freed place is taken again (the server notices the close at once,
    // but the test cannot know when: it tries for a while).
    std::int32_t status = kTooManyConnections;
    for (int attempt = 0; attempt < 50 && status == kTooManyConnections; ++attempt) {
        RawConnection again(sim.host(), sim.port());
        status = again.request(tm_wire::kAnnounceThreaded);
        if (status == kTooManyConnections) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(status, 0);
    EXPECT_EQ(sim.stop(), 0);
}

// Idle connections no longer take every descriptor: with 256 descriptors and
// 300 idle connections, tmsim lowers its cap, answers a client beyond it at
// once, and serves it fully when a place is free; with room, a client is
// served beside all of them.
TEST(SimLimitsTest, IdleConnectionsNeverStarveARealClient)
{
    PrivateHome home;
    TempDir dir;
    ::setenv("VELDAN_Pelgo_Client_Home", TM_SOURCE_DIR, 1);
    struct Case {
        std::vector<std::string> launcher;
        bool served_beside_them;
    };
    const Case cases[] = {
        {{"/bin/sh", "-c", "ulimit -n 256 && exec \"$0\" \"$@\""}, false},
        {{}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.served_beside_them ? "descriptors to spare" : "ulimit -n 256");
        SimProcess sim(SimProcess::Options{"", {"--max-connections", "400"}, c.launcher});
        std::vector<std::unique_ptr<RawConnection>> idle;
        for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<RawConnection>(sim.host(), sim.port()));
        sim.point_client_here();
        const auto start = Clock::now();
        ProgramRun run = run_program({TMCLIENT_PROGRAM}, dir.path(), tagged("client"));
        EXPECT_LT(ms_since(start), 10000.0) << "the client waited for a place";
        if (c.served_beside_them) {
            expect_full_client_run(run);
        } else {
            // The client ends at once (it cannot read the server's error
            // stack on a refused connection); the status itself:
            EXPECT_NE(run.status, 0) << run.failure;
            RawConnection refused(sim.host(), sim.port());
            EXPECT_EQ(refused.request(tm_wire::kTicket), kTooManyConnections);
            idle.clear();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            expect_full_client_run(run_program({TMCLIENT_PROGRAM}, dir.path(), tagged("client")));
        }
        EXPECT_EQ(sim.stop(), 0);
    }
}

TEST(SimLimitsTest, IdleAndHalfSentConnectionsAreClosedOnTime)
{
    SimProcess short_idle(SimProcess::Options{"", {"--idle-timeout", "2"}});
    SimProcess no_idle(SimProcess::Options{"", {"--idle-timeout", "0"}});
    const auto start = Clock::now();
    RawConnection idle(short_idle.host(), short_idle.port());
    auto busy = threaded_session(short_idle);
    RawConnection half_frame(no_idle.host(), no_idle.port());
    half_frame.send_bytes({0, 0});
    RawConnection never_timed_out(no_idle.host(), no_idle.port());

    // A connection that keeps sending stays; the idle one goes after 2 s.
    for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(busy->request(tm_wire::kNoop), 0);
    }
    EXPECT_TRUE(idle.closed_by_server(1));
    EXPECT_GE(ms_since(start), 2000.0);

    // The half-sent frame goes after 10 s; without a time-out the idle
    // connection stays.
    EXPECT_TRUE(half_frame.closed_by_server(10));
    EXPECT_GE(ms_since(start), 10000.0);
    EXPECT_FALSE(never_timed_out.closed_by_server(1));
    EXPECT_EQ(short_idle.stop(), 0);
    EXPECT_EQ(no_idle.stop(), 0);
}

// Each reply leaves 50 ms after its own request: ten written at once come
// back together, not one after another.
TEST(SimLimitsTest, LatencyDelaysEachReplyWithoutHoldingBackTheNext)
{
    SimProcess sim(SimProcess::Options{"", {"--latency", "50"}});
    auto c = threaded_session(sim);
    std::int32_t status = 1;
    std::vector<unsigned char> body;

    auto start = Clock::now();
    c->send_request(tm_wire::kNoop);
    ASSERT_TRUE(c->read_reply(&status, &body));
    EXPECT_EQ(status, 0);
    EXPECT_GE(ms_since(start), 50.0);

    std::vector<unsigned char> ten;
    for (int i = 0; i < 10; ++i) {
        const auto frame = request_frame(tm_wire::kErrorStack, bytes_of(i % 2 ? "code" : "name"));
        ten.insert(ten.end(), frame.begin(), frame.end());
    }
    start = Clock::now();
    c->send_bytes(ten);
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(c->read_reply(&status, &body));
        EXPECT_EQ(std::string(body.begin(), body.end()), i % 2 ? "0" : "NO_ERROR") << i;
    }
    const double elapsed = ms_since(start);
    EXPECT_GE(elapsed, 50.0);
    EXPECT_LT(elapsed, 400.0) << "replies were serialised";
    EXPECT_EQ(sim.stop(), 0);
}

// 100 000 requests written before any reply is read: positions set and read
// back in turn, so that every reply shows it answers its own request.
TEST_F(SimTest, PipelinedRequestsAreAllAnsweredInOrder)
{
    auto c = raw_session();
    ASSERT_EQ(c->request(tm_wire::kSelectDomain,
                         bytes_of(std::string(tm_wire::kDomainToken) + " veldan veldan_a tirsal packet")),
              0);
    ASSERT_EQ(c->request(tm_wire::kSelectStream, bytes_of(kDefaultStream)), 0);
    constexpr int kPairs = 50000;
    std::vector<unsigned char> all;
    for (int i = 0; i < kPairs; ++i) {
        for (const auto &frame : {request_frame(tm_wire::kSetPosition, be_double(kDay350 + i)),
                                  request_frame(tm_wire::kGetPosition)})
            all.insert(all.end(), frame.begin(), frame.end());
    }
    c->send_bytes(all);
    std::int32_t status = 1;
    std::vector<unsigned char> body;
    for (int i = 0; i < kPairs; ++i) {
        ASSERT_TRUE(c->read_reply(&status, &body)) << i;
        ASSERT_EQ(status, 0) << i;
        ASSERT_TRUE(c->read_reply(&status, &body)) << i;
        ASSERT_EQ(body.size(), 8u) << i;
        ASSERT_EQ(tm_wire::get_be_double(body.data()), kDay350 + i) << i;
    }
}

// The same requests written whole and cut into pieces of a few bytes, each
// piece arriving on its own: frames cut anywhere (in the length word, the
// command, the item name, between frames) get the same replies.
TEST_F(SimTest, FramesCutAnywhereGetTheSameReplies)
{
    const auto select = [](RawConnection &c) {
        ASSERT_EQ(c.request(tm_wire::kSelectDomain,
                            bytes_of(std::string(tm_wire::kDomainToken) + " veldan veldan_a tirsal packet")),
                  0);
        ASSERT_EQ(c.request(tm_wire::kSelectStream, bytes_of(kDefaultStream)), 0);
    };
    constexpr int kEvents = 5;
    std::vector<unsigned char> all;
    for (int i = 0; i < kEvents; ++i)
        for (const auto &frame : {request_frame(tm_wire::kFindEvent),
                                  request_frame(tm_wire::kGetItemR8, bytes_of("CCSDS_SCET_UR8")),
                                  request_frame(tm_wire::kGetItemI4, bytes_of("CCSDS_APID")),
                                  request_frame(tm_wire::kGetItemI4, bytes_of("NO_SUCH_ITEM")),
                                  request_frame(tm_wire::kGetItemChar, bytes_of("EVENT_SOURCE"))})
            all.insert(all.end(), frame.begin(), frame.end());
    const std::size_t replies = 5 * kEvents;
    const auto read_all = [&](RawConnection &c) {
        std::vector<std::pair<std::int32_t, std::vector<unsigned char>>> out(replies);
        for (auto &r : out) EXPECT_TRUE(c.read_reply(&r.first, &r.second));
        return out;
    };

    auto whole = raw_session();
    select(*whole);
    whole->send_bytes(all);
    const auto expected = read_all(*whole);
    ASSERT_EQ(expected[3].first, kUnknownItem) << "an unknown item is refused";

    for (const std::size_t piece : {1, 3, 7, 13}) {
        auto c = raw_session();
        select(*c);
        const int on = 1;
        ::setsockopt(c->fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        for (std::size_t at = 0; at < all.size(); at += piece) {
            c->send_bytes(std::vector<unsigned char>(
                all.begin() + static_cast<std::ptrdiff_t>(at),
                all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), at + piece))));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(read_all(*c), expected) << "pieces of " << piece << " bytes";
    }
}

// A client that writes requests with large replies and does not read: tmsim
// stops reading from it (its writes stall) instead of piling up replies, goes
// on serving others, and resumes when the client reads.
TEST_F(SimTest, ASlowReaderIsThrottledAndGetsEveryReply)
{
    auto c = raw_session();
    std::vector<unsigned char> help_reply;
    ASSERT_EQ(c->request(tm_wire::kHelp, bytes_of("help"), &help_reply), 0);
    ASSERT_GT(help_reply.size(), 200u);

    // Requests and replies far beyond what the socket buffers hold (up to
    // 32 MiB on loopback).
    constexpr long kRequests = 200000;
    const auto frame = request_frame(tm_wire::kHelp, bytes_of("help" + std::string(250, ' ')));
    std::vector<unsigned char> all;
    for (long i = 0; i < kRequests; ++i) all.insert(all.end(), frame.begin(), frame.end());
    ASSERT_EQ(::fcntl(c->fd(), F_SETFL, ::fcntl(c->fd(), F_GETFL) | O_NONBLOCK), 0);

    std::size_t sent = 0;
    const auto write_some = [&] {
        while (sent < all.size()) {
            const ssize_t n = ::send(c->fd(), all.data() + sent, all.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    };
    // Write without reading until the writes stall for half a second.
    for (auto last = Clock::now(); ms_since(last) < 500.0;) {
        const std::size_t before = sent;
        write_some();
        if (sent != before) last = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_LT(sent, all.size()) << "tmsim read every request of a client that reads nothing";
    EXPECT_EQ(raw_session()->request(tm_wire::kNoop), 0);

    // Read everything, writing the rest as the server takes it.
    std::vector<unsigned char> in;
    std::size_t replies = 0, pos = 0;
    const std::size_t reply_size = tm_wire::kReplyHeader + help_reply.size();
    while (replies < static_cast<std::size_t>(kRequests)) {
        write_some();
        pollfd p{c->fd(), POLLIN, 0};
        ASSERT_GT(::poll(&p, 1, 5000), 0) << "stalled after " << replies << " replies";
        unsigned char buf[65536];
        const ssize_t got = ::recv(c->fd(), buf, sizeof buf, 0);
        ASSERT_GT(got, 0) << "closed after " << replies << " replies";
        in.insert(in.end(), buf, buf + got);
        for (; in.size() - pos >= reply_size; pos += reply_size, ++replies) {
            const tm_wire::ReplyHeader h = tm_wire::decode_reply_header(in.data() + pos);
            ASSERT_EQ(h.status, 0);
            ASSERT_EQ(
                std::memcmp(in.data() + pos + tm_wire::kReplyHeader, help_reply.data(), help_reply.size()),
                0);
        }
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(pos));
        pos = 0;
    }
    EXPECT_EQ(sent, all.size());
}

// Every descriptor tmsim opens (sockets, the event loop, the stop pipe) is
// closed on exec, also while a stream is open.  Those it inherited from
// this process are not its own.
TEST_F(SimTest, EveryDescriptorOfTmsimIsCloseOnExec)
{
    const int stream = open_stream();
    ASSERT_EQ(TM_Select_Stream(stream, kDefaultStream), 0);
    auto c = raw_session();
    int checked = 0;
    for (const auto &entry : fs::directory_iterator("/proc/" + std::to_string(sim_->pid()) + "/fdinfo")) {
        const int fd = std::stoi(entry.path().filename().string());
        const int own_flags = ::fcntl(fd, F_GETFD);
        if (fd <= 2 || (own_flags >= 0 && (own_flags & FD_CLOEXEC) == 0)) continue;
        std::ifstream info(entry.path());
        std::string key;
        std::string flags;
        while (info >> key && key != "flags:") info.ignore(1 << 20, '\n');
        info >> flags;
        EXPECT_NE(std::stoul(flags, nullptr, 8) & O_CLOEXEC, 0u) << "descriptor " << fd;
        ++checked;
    }
    EXPECT_GE(checked, 5);  // listeners, epoll, pipe, connections
    close_stream(stream);
}

// Files are indexed once, but a file that changes is read afresh, and so is
// a directory whose entries change.
TEST(SimFilesTest, ChangedFilesAndDirectoriesAreReadAfresh)
{
    TempDir data;
    generate_sample_data(data.path());
    SimProcess sim(SimProcess::Options{data.path(), {}});
    const std::string file = data.path() + "/" + (kDefaultStream + 1);
    std::string bytes;
    {
        std::ifstream in(file, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        bytes = s.str();
    }
    const auto write_file = [&](const std::string &path, std::size_t size) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(size));
    };
    const auto count_events = [&](const char *stream) {
        auto c = threaded_session(sim);
        EXPECT_EQ(c->request(tm_wire::kSelectDomain,
                             bytes_of(std::string(tm_wire::kDomainToken) + " veldan veldan_a tirsal packet")),
                  0);
        EXPECT_EQ(c->request(tm_wire::kSelectStream, bytes_of(stream)), 0);
        int n = 0;
        while (c->request(tm_wire::kFindEvent) == 0) ++n;
        return n;
    };
    const std::string copy = std::string(kTirsal) + "copy.ptp";
    write_file(data.path() + "/" + copy, bytes.size() / 2);
    const int half = count_events(copy.c_str());
    EXPECT_GT(half, 0);
    EXPECT_LT(half, kDefaultStreamEvents);
    write_file(data.path() + "/" + copy, bytes.size());
    EXPECT_EQ(count_events(copy.c_str()), kDefaultStreamEvents);
    EXPECT_EQ(count_events(kDefaultStream), kDefaultStreamEvents);

    auto c = threaded_session(sim);
    std::vector<unsigned char> xml;
    const std::string url = std::string("pelgo://chooser/") + kTirsal;
    ASSERT_EQ(c->request(tm_wire::kHelp, bytes_of(url), &xml), 0);
    EXPECT_EQ(std::string(xml.begin(), xml.end()).find("added.ptp"), std::string::npos);
    write_file(data.path() + "/" + kTirsal + "added.ptp", bytes.size());
    ASSERT_EQ(c->request(tm_wire::kHelp, bytes_of(url), &xml), 0);
    EXPECT_NE(std::string(xml.begin(), xml.end()).find("added.ptp"), std::string::npos);
    EXPECT_EQ(sim.stop(), 0);
}

// A live file: each new selection serves the packets appended since, in
// order, and a client reading by time range sees them too.
TEST(SimFilesTest, LiveFileGrowsBetweenSelections)
{
    TempDir data;
    generate_sample_data(data.path());
    SimProcess sim(SimProcess::Options{data.path(), {"--live", "station/today.ptp", "--rate", "200"}});
    const auto read_counts = [&] {
        auto c = threaded_session(sim);
        EXPECT_EQ(c->request(tm_wire::kSelectDomain,
                             bytes_of(std::string(tm_wire::kDomainToken) + " veldan veldan_a tirsal packet")),
                  0);
        std::vector<std::uint32_t> numbers;
        if (c->request(tm_wire::kSelectStream, bytes_of("station/today.ptp")) != 0) return numbers;
        std::vector<unsigned char> body;
        while (c->request(tm_wire::kFindEvent) == 0) {
            EXPECT_EQ(c->request(tm_wire::kGetItemChar, bytes_of("CCSDS_USER_DATA"), &body), 0);
            if (body.size() != 4) break;
            numbers.push_back(tm_wire::get_be32(body.data()));
        }
        return numbers;
    };
    std::vector<std::uint32_t> first;
    for (int i = 0; i < 500 && first.size() < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        first = read_counts();
    }
    ASSERT_GE(first.size(), 5u);
    std::vector<std::uint32_t> second;
    for (int i = 0; i < 500 && second.size() <= first.size(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        second = read_counts();
    }
    ASSERT_GT(second.size(), first.size());
    for (std::size_t i = 0; i < second.size(); ++i) EXPECT_EQ(second[i], i);
    EXPECT_EQ(sim.stop(), 0);
}

// A packet file shortened, emptied, replaced or removed while a connection
// reads it: the connection is served the packets it selected, whole, the
// next selection sees the file as it is now, and the server goes on.
TEST(SimFilesTest, AFileChangedWhileServedNeverStopsTheServer)
{
    TempDir data;
    generate_sample_data(data.path());
    SimProcess sim(SimProcess::Options{data.path(), {}});
    std::string sample;
    {
        std::ifstream in(data.path() + "/" + (kDefaultStream + 1), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        sample = s.str();
    }
    const std::string name = std::string(kTirsal) + "served.ptp";
    const std::string path = data.path() + "/" + name;
    const auto write_file = [](const std::string &to, const std::string &bytes) {
        std::ofstream out(to, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    };
    const auto select = [&](RawConnection &c) {
        EXPECT_EQ(c.request(tm_wire::kSelectDomain,
                            bytes_of(std::string(tm_wire::kDomainToken) + " veldan veldan_a tirsal packet")),
                  0);
        return c.request(tm_wire::kSelectStream, bytes_of(name));
    };
    // Each event's user data, up to `limit` events or the end.
    const auto read_events = [](RawConnection &c, std::size_t limit) {
        std::vector<std::vector<unsigned char>> events;
        std::vector<unsigned char> body;
        while (events.size() < limit && c.request(tm_wire::kFindEvent) == 0) {
            EXPECT_EQ(c.request(tm_wire::kGetItemChar, bytes_of("CCSDS_USER_DATA"), &body), 0);
            events.push_back(body);
        }
        return events;
    };
    const std::string twice = sample + sample;  // 720 events over several pages
    const struct {
        const char *what;
        std::function<void()> change;
        int status;  // of a new selection
        std::size_t events;
    } rows[] = {
        {"shortened in place", [&] { write_file(path, twice.substr(0, twice.size() / 4)); }, 0, 180},
        {"emptied in place", [&] { write_file(path, ""); }, kNotPacketStream, 0},
        {"replaced by another file",
         [&] {
             write_file(path + ".new", sample);
             ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
         },
         0, 360},
        {"removed", [&] { ASSERT_EQ(std::remove(path.c_str()), 0); }, kStreamNotFound, 0},
    };
    for (const auto &row : rows) {
        write_file(path, twice);
        auto before = threaded_session(sim);
        ASSERT_EQ(select(*before), 0) << row.what;
        const auto expected = read_events(*before, 10000);
        ASSERT_EQ(expected.size(), 720u) << row.what;

        auto reading = threaded_session(sim);
        ASSERT_EQ(select(*reading), 0) << row.what;
        auto events = read_events(*reading, 10);
        row.change();
        const auto rest = read_events(*reading, 10000);
        events.insert(events.end(), rest.begin(), rest.end());
        EXPECT_EQ(events, expected) << row.what << ": the connection keeps the packets it selected";

        auto after = threaded_session(sim);
        EXPECT_EQ(select(*after), row.status) << row.what;
        if (row.status == 0) {
            EXPECT_EQ(read_events(*after, 10000).size(), row.events) << row.what;
        }
    }
    EXPECT_EQ(sim.stop(), 0) << "the server stops cleanly: nothing killed it";
}

// Bytes appended to a file after its last complete packet: a packet written
// in part waits for its other bytes, but bytes that cannot begin a packet
// refuse the next selection with a status, where a follower would otherwise
// wait for a packet that never comes.
TEST(SimFilesTest, AppendedBytesThatCannotBeginAPacketRefuseTheStream)
{
    TempDir data;
    generate_sample_data(data.path());
    SimProcess sim(SimProcess::Options{data.path(), {}});
    std::string sample;
    {
        std::ifstream in(data.path() + "/" + (kDefaultStream + 1), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        sample = s.str();
    }
    const std::string name = std::string(kTirsal) + "followed.ptp";
    const std::string path = data.path() + "/" + name;
    const auto select_and_count = [&](int *status) {
        auto c = threaded_session(sim);
        EXPECT_EQ(c->request(tm_wire::kSelectDomain,
                             bytes_of(std::string(tm_wire::kDomainToken) + " veldan veldan_a tirsal packet")),
                  0);
        *status = c->request(tm_wire::kSelectStream, bytes_of(name));
        int n = 0;
        while (*status == 0 && c->request(tm_wire::kFindEvent) == 0) ++n;
        return n;
    };
    const struct {
        const char *what;
        std::string appended;
        int status;
    } rows[] = {
        {"three bytes that are no packet's first", std::string("\xFF\xFF\xFF", 3), kNotPacketStream},
        {"one such byte", std::string("\x41", 1), kNotPacketStream},
        {"a header of another version", std::string("\xE8\x00\x00\x00\x00\x20\x01\x02", 8), kNotPacketStream},
        {"a packet written in part", sample.substr(0, 9), 0},
        {"the first byte of a packet", sample.substr(0, 1), 0},
    };
    for (const auto &row : rows) {
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << sample;
        }
        int status = 1;
        EXPECT_EQ(select_and_count(&status), kDefaultStreamEvents) << row.what;
        EXPECT_EQ(status, 0) << row.what;
        {
            std::ofstream out(path, std::ios::binary | std::ios::app);
            out << row.appended;
        }
        const int n = select_and_count(&status);
        EXPECT_EQ(status, row.status) << row.what;
        if (row.status == 0) {
            EXPECT_EQ(n, kDefaultStreamEvents) << row.what;
        }
    }
    EXPECT_EQ(sim.stop(), 0);
}

// Event loops: connections go to the loops in turn, so two connections are
// served by two loops; a ticket handed out by one loop is good on another;
// every loop reads the one shared copy of a file.  With one loop, as before.
TEST(SimThreadsTest, ConnectionsAreSharedOutAndTicketsCrossLoops)
{
    for (const int threads : {1, 3}) {
        TempDir logs;
        const std::string log = logs.path() + "/tmsim.log";
        SimProcess sim(SimProcess::Options{"",
                                           {"--threads", std::to_string(threads), "--verbose"},
                                           {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>>'" + log + "'"}});

        // A ticket from the announced port, presented on the data port.
        RawConnection setup(sim.host(), sim.port());
        std::vector<unsigned char> grant;
        ASSERT_EQ(setup.request(tm_wire::kTicket, {}, &grant), 0);
        ASSERT_EQ(grant.size(), 8u);
        RawConnection data(sim.host(), static_cast<int>(tm_wire::get_be32(grant.data())));
        ASSERT_EQ(data.request(tm_wire::kTicket, std::vector<unsigned char>(grant.begin() + 4, grant.end())),
                  0);

        // Two more connections read the same file side by side.
        auto a = threaded_session(sim);
        auto b = threaded_session(sim);
        for (RawConnection *c : {&data, a.get(), b.get()}) {
            ASSERT_EQ(c->request(tm_wire::kSelectDomain, bytes_of(std::string(tm_wire::kDomainToken) +
                                                                  " veldan veldan_a tirsal packet")),
                      0);
            ASSERT_EQ(c->request(tm_wire::kSelectStream, bytes_of(kDefaultStream)), 0);
        }
        std::vector<unsigned char> ta, tb;
        for (int i = 0; i < kDefaultStreamEvents; ++i) {
            for (RawConnection *c : {&data, a.get(), b.get()}) ASSERT_EQ(c->request(tm_wire::kFindEvent), 0);
            ASSERT_EQ(a->request(tm_wire::kGetItemR8, bytes_of("CCSDS_SCET_UR8"), &ta), 0);
            ASSERT_EQ(b->request(tm_wire::kGetItemR8, bytes_of("CCSDS_SCET_UR8"), &tb), 0);
            ASSERT_EQ(ta, tb);
            EXPECT_DOUBLE_EQ(tm_wire::get_be_double(ta.data()), default_event_time(i));
        }
        EXPECT_EQ(a->request(tm_wire::kFindEvent), kEndOfData);
        EXPECT_EQ(sim.stop(), 0);

        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        const std::string logged = text.str();
        if (threads == 1) {
            EXPECT_EQ(logged.find("for loop"), std::string::npos) << logged;
            EXPECT_NE(logged.find("1 event loop"), std::string::npos) << logged;
        } else {
            // In turn: the set-up connection on loop 0, the data connection
            // that redeemed its ticket on loop 1, then loops 2 and 0.
            std::vector<std::string> accepted;
            std::istringstream lines(logged);
            for (std::string line; std::getline(lines, line);)
                if (line.find("connection accepted") != std::string::npos) accepted.push_back(line);
            ASSERT_EQ(accepted.size(), 4u) << logged;
            const char *expected[][2] = {
                {"set-up connection", "for loop 0"},
                {"data connection", "for loop 1"},
                {"set-up connection", "for loop 2"},
                {"set-up connection", "for loop 0"},
            };
            for (std::size_t i = 0; i < accepted.size(); ++i)
                for (const char *part : expected[i])
                    EXPECT_NE(accepted[i].find(part), std::string::npos) << accepted[i];
            EXPECT_NE(logged.find("3 event loops"), std::string::npos) << logged;
        }
    }
}

// ---------------------------------------------------------------------------
// The installed program

TEST(SimProgramTest, VersionAndARefusedDataRoot)
{
    TempDir dir;
    ProgramRun version = run_program({tmsim_path(), "--version"}, dir.path(), tagged("version"));
    EXPECT_EQ(version.status, 0) << version.failure;
    EXPECT_EQ(version.out, std::string("tmsim ") + TMSIM_EXPECTED_VERSION + "\n");

    const std::string not_a_directory = dir.path() + "/file";
    std::ofstream(not_a_directory) << "x";
    ProgramRun refused =
        run_program({tmsim_path(), "--data", not_a_directory, "--port", "0"}, dir.path(), tagged("refused"));
    EXPECT_EQ(refused.status, 1) << refused.failure;
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("is not a directory"), std::string::npos) << refused.err;
}

}  // namespace
