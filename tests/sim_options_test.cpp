// tmsim's command line: each option reaches its setting, every refusal
// names its reason, --help and --version end the parse, and the usage text
// lists each option.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.h"

namespace {

// Runs one command line through parse_options the way main would. Callers give only the options;
// the program name goes in front as argv[0], so parse({}) passes an argc of 1 and tests a bare
// tmsim. The pointers borrow from args, which is taken by value and so outlives the call. No null
// pointer closes the array, so the parser has to go by the count.
tmsim::Action parse(std::vector<std::string> args, tmsim::CommandLine *cl, std::string *reason)
{
    // This must come before argv is filled: inserting moves the strings, and pointers taken
    // earlier would dangle.
    args.insert(args.begin(), "tmsim");
    std::vector<const char *> argv;
    for (const std::string &a : args) argv.push_back(a.c_str());
    return tmsim::parse_options(static_cast<int>(argv.size()), argv.data(), cl, reason);
}

TEST(SimOptionsTest, EachOptionReachesItsSetting)
{
    tmsim::CommandLine cl;
    std::string reason;
    // A bare command line has to run, and the checks that follow pin each default.
    ASSERT_EQ(parse({}, &cl, &reason), tmsim::Action::run);
    EXPECT_EQ(cl.server.port, 5009);
    EXPECT_EQ(cl.server.bind, "127.0.0.1");
    EXPECT_EQ(cl.server.max_connections, 256);
    EXPECT_EQ(cl.server.idle_timeout.count(), 300);
    EXPECT_EQ(cl.server.latency.count(), 0);
    EXPECT_FALSE(cl.server.verbose);
    EXPECT_EQ(cl.epoch_text, "1958-01-01");
    EXPECT_TRUE(cl.data_dir.empty());
    EXPECT_TRUE(cl.generate_dir.empty());
    // The default thread count comes from a function, so the test compares with its result and
    // fixes just the lower bound of 1.
    EXPECT_EQ(cl.server.threads, tmsim::default_threads());
    EXPECT_GE(cl.server.threads, 1);
    EXPECT_TRUE(cl.live_name.empty());
    EXPECT_EQ(cl.live_rate, 10);

    // Several values sit on a limit that the refusal messages of the next test name: port 0,
    // 1000000 connections, 3600000 ms of latency, 64 threads and a rate of 100000. A bound made
    // exclusive by mistake fails here.
    ASSERT_EQ(parse({"--data", "d", "--port", "0", "--bind", "0.0.0.0", "--epoch", "2015-001", "--generate", "g",
                     "--max-connections", "1000000", "--idle-timeout", "0", "--latency", "3600000", "--verbose",
                     "--threads", "64", "--live", "station/now.ptp", "--rate", "100000"},
                    &cl, &reason),
              tmsim::Action::run)
        << reason;
    EXPECT_EQ(cl.data_dir, "d");
    EXPECT_EQ(cl.server.port, 0);
    EXPECT_EQ(cl.server.bind, "0.0.0.0");
    EXPECT_EQ(cl.epoch_text, "2015-001");
    EXPECT_EQ(cl.generate_dir, "g");
    EXPECT_EQ(cl.server.max_connections, 1000000);
    EXPECT_EQ(cl.server.idle_timeout.count(), 0);
    EXPECT_EQ(cl.server.latency.count(), 3600000);
    EXPECT_TRUE(cl.server.verbose);
    EXPECT_EQ(cl.server.threads, 64);
    EXPECT_EQ(cl.live_name, "station/now.ptp");
    EXPECT_EQ(cl.live_rate, 100000);

    // The last of a repeated option counts.
    ASSERT_EQ(parse({"--port", "1", "--port", "65535"}, &cl, &reason), tmsim::Action::run);
    // 65535 is also the highest port accepted; 65536 is refused in the next test.
    EXPECT_EQ(cl.server.port, 65535);
}

TEST(SimOptionsTest, RefusalsNameTheOptionAndWhatItTakes)
{
    // Two kinds of refusal are kept apart. A known option whose value is present but unusable
    // gives bad_argument and says what it takes; an unknown word, or an option with no value after
    // it, gives usage_error and quotes the word. In "--data d --epoch" the first pair is consumed,
    // so the reason names --epoch.
    const struct {
        std::vector<std::string> args;
        tmsim::Action action;
        const char *reason;
    } cases[] = {
        {{"--port", "65536"}, tmsim::Action::bad_argument, "--port needs a number from 0 to 65535"},
        {{"--port", "-1"}, tmsim::Action::bad_argument, "--port needs a number from 0 to 65535"},
        {{"--port", "80x"}, tmsim::Action::bad_argument, "--port needs a number from 0 to 65535"},
        {{"--port", ""}, tmsim::Action::bad_argument, "--port needs a number from 0 to 65535"},
        {{"--max-connections", "0"}, tmsim::Action::bad_argument,
         "--max-connections needs a number from 1 to 1000000"},
        {{"--idle-timeout", "1e3"}, tmsim::Action::bad_argument,
         "--idle-timeout needs a number of seconds (0: never)"},
        {{"--latency", "99999999999999999999"}, tmsim::Action::bad_argument,
         "--latency needs a number of milliseconds from 0 to 3600000"},
        {{"--threads", "0"}, tmsim::Action::bad_argument, "--threads needs a number from 1 to 64"},
        {{"--threads", "65"}, tmsim::Action::bad_argument, "--threads needs a number from 1 to 64"},
        {{"--rate", "0"}, tmsim::Action::bad_argument,
         "--rate needs a number of packets a second from 1 to 100000"},
        {{"--live"}, tmsim::Action::usage_error, "unknown or incomplete option \"--live\""},
        {{"--port"}, tmsim::Action::usage_error, "unknown or incomplete option \"--port\""},
        {{"--data", "d", "--epoch"}, tmsim::Action::usage_error, "unknown or incomplete option \"--epoch\""},
        {{"--prot", "1"}, tmsim::Action::usage_error, "unknown or incomplete option \"--prot\""},
        {{"data"}, tmsim::Action::usage_error, "unknown or incomplete option \"data\""},
        {{"--verbose=1"}, tmsim::Action::usage_error, "unknown or incomplete option \"--verbose=1\""},
    };
    for (const auto &c : cases) {
        // Fresh objects for each row, so a reason left by the row before cannot satisfy this one.
        tmsim::CommandLine cl;
        std::string reason;
        EXPECT_EQ(parse(c.args, &cl, &reason), c.action) << c.args[0];
        // The whole message is compared, so rewording one in the parser means changing it here
        // too.
        EXPECT_EQ(reason, c.reason) << c.args[0];
    }
}

TEST(SimOptionsTest, HelpAndVersionEndTheParseWhereTheyStand)
{
    // Arguments are taken from left to right and the first one that decides ends the parse. After
    // "-h" the bad port "x" is not reported, while in "--port x --help" the bad port comes first
    // and wins over the help.
    const struct {
        std::vector<std::string> args;
        tmsim::Action action;
    } cases[] = {
        {{"--help"}, tmsim::Action::help},
        {{"-h", "--port", "x"}, tmsim::Action::help},
        {{"--version", "--bogus"}, tmsim::Action::version},
        {{"--port", "1", "--version"}, tmsim::Action::version},
        {{"--port", "x", "--help"}, tmsim::Action::bad_argument},
    };
    for (const auto &c : cases) {
        tmsim::CommandLine cl;
        std::string reason;
        EXPECT_EQ(parse(c.args, &cl, &reason), c.action) << c.args[0];
    }
}

TEST(SimOptionsTest, UsageListsEveryOptionWithItsArgument)
{
    const std::string usage = tmsim::usage_text();
    // The character after each argument is part of the check. A space means that the description
    // follows on the same line, a newline that the option fills its line, and either one stops "N"
    // from matching a longer word.
    for (const char *line : {"  --data DIR ", "  --port N ", "  --bind ADDRESS ", "  --epoch DATE ",
                             "  --generate DIR ", "  --max-connections N\n", "  --idle-timeout SECONDS\n",
                             "  --latency MS ", "  --threads N ", "  --live NAME ", "  --rate N ", "  --verbose ", "  --version ", "  --help ", "default 1958-01-01"})
        EXPECT_NE(usage.find(line), std::string::npos) << line;
    // A "%s" still in the text would mean that a default value was not formatted into it.
    EXPECT_EQ(usage.find("%s"), std::string::npos);
}

}  // namespace
