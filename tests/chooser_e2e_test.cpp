// The chooser in a real terminal: `tmclient -c` runs in a detached tmux
// session of 24 x 80 against a tmsim serving the sample data; keys go in with
// send-keys and the screen comes back with capture-pane.  With
// TM_PROGRAM_WRAPPER set, tmclient runs under that command (scripts/valgrind.sh
// runs it under valgrind this way).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program_run.h"
#include "sim_process.h"
#include "tmclient.h"

namespace {

constexpr int kRows = 24;
constexpr int kColumns = 80;
// How long a screen may take to appear: ten times longer under a wrapper.
std::chrono::seconds patience()
{
    return std::chrono::seconds(program_wrapper().empty() ? 30 : 300);
}

const std::string kChosenFile = "level_zero/VELDAN/Tenvar/TIRSAL/tirsal_tenvar_2006_350_1_02.ptp";
const std::string kChosenUrl = "pelgo://chooser//" + kChosenFile;

std::string shell_quoted(const std::string &text)
{
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a shell command and returns its standard output.
std::string run(const std::string &command)
{
    std::string out;
    if (FILE *pipe = popen(command.c_str(), "r")) {
        char block[4096];
        std::size_t got = 0;
        while ((got = std::fread(block, 1, sizeof block, pipe)) > 0) out.append(block, got);
        pclose(pipe);
    }
    return out;
}

bool tmux_available()
{
    return std::system("command -v tmux >/dev/null 2>&1") == 0;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Box-drawing characters as the ACS letters curses sends for them, so a
// capture reads the same whether tmux keeps ACS or translates it.
std::string as_acs(std::string line)
{
    static const std::pair<const char *, char> boxes[] = {
        {"\u250c", 'l'}, {"\u2500", 'q'}, {"\u2510", 'k'}, {"\u2502", 'x'},
        {"\u2514", 'm'}, {"\u2518", 'j'}, {"\u251c", 't'}, {"\u2524", 'u'},
    };
    for (const auto &[utf8, letter] : boxes) {
        const std::string from(utf8);
        for (std::size_t at = line.find(from); at != std::string::npos; at = line.find(from, at + 1))
            line.replace(at, from.size(), 1, letter);
    }
    return line;
}

// The event times of a stream, read in-process, as the test client prints them.
std::vector<std::string> expected_event_lines(const SimProcess &sim, const std::string &stream_name)
{
    sim.point_client_here();
    std::vector<std::string> lines;
    int stream = -1;
    if (TM_Select_Domain(&stream, "veldan", "veldan_a", "tirsal", "packet") != 0) return lines;
    if (TM_Select_Stream(stream, stream_name.c_str()) == 0) {
        double values[2000];
        int count = 0;
        while (TM_Find_Event(stream) == 0 &&
               TM_Get_Item_R8(stream, "CCSDS_SCET_UR8", values, 2000, &count) == 0) {
            char line[64];
            std::snprintf(line, sizeof line, "%16.12f", values[0]);
            lines.push_back(line);
        }
    }
    TM_Close(stream);
    return lines;
}

std::vector<std::string> event_lines_in(const std::string &history)
{
    static const std::regex event(R"( *-?[0-9]+\.[0-9]{12})");
    std::vector<std::string> lines;
    for (const std::string &line : lines_of(history))
        if (std::regex_match(line, event)) lines.push_back(line);
    return lines;
}

class ChooserTerminal : public testing::Test {
protected:
    void SetUp() override
    {
        if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
        sim_ = std::make_unique<SimProcess>();
        home_ = std::make_unique<TempDir>();
        // A private server whose socket goes away with the temporary home.
        socket_ = home_->path() + "/tmux.sock";
        std::ofstream(home_->path() + "/.pelgorc")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tmconfig>\n  <site>\n    <name>sim</name>\n"
            << "    <server>" << sim_->host() << "</server>\n    <port>" << sim_->port() << "</port>\n"
            << "    <default>TRUE</default>\n  </site>\n</tmconfig>\n";
        std::ofstream(home_->path() + "/tmux.conf")
            << "set -g history-limit 100000\nset -g remain-on-exit on\n";
    }

    void TearDown() override
    {
        if (!socket_.empty()) tmux("kill-server 2>/dev/null");
    }

    std::string tmux(const std::string &args)
    {
        return run("env -u TMUX tmux -S " + shell_quoted(socket_) + " -f " +
                   shell_quoted(home_->path() + "/tmux.conf") + " " + args);
    }

    // Starts `tmclient -c` in a fresh session.  The server comes from the
    // configuration file's default site; error reports go to err.txt.
    void start_client()
    {
        tmux("kill-server 2>/dev/null");
        std::string client;
        for (const std::string &word : program_wrapper()) client += shell_quoted(word) + " ";
        client += shell_quoted(std::string(TM_BINARY_DIR) + "/app/tmclient");
        const std::string command = "cd " + shell_quoted(home_->path()) +
                                    " && env -u VELDAN_Server -u VELDAN_TM -u VELDAN_SERVER_THREADED HOME=" +
                                    shell_quoted(home_->path()) +
                                    " VELDAN_Pelgo_Client_Home=" + shell_quoted(TM_SOURCE_DIR) + " " +
                                    client + " -c 2>err.txt; echo \"[tmclient exit $?]\"";
        tmux("new-session -d -x " + std::to_string(kColumns) + " -y " + std::to_string(kRows) + " " +
             shell_quoted(command));
    }

    // The visible screen, kRows lines, box characters as ACS letters.
    std::vector<std::string> screen()
    {
        std::vector<std::string> rows = lines_of(tmux("capture-pane -p"));
        rows.resize(kRows);
        for (std::string &row : rows) row = as_acs(row);
        return rows;
    }

    std::string history() { return tmux("capture-pane -p -J -S - -E -"); }

    int cursor_row() { return std::atoi(tmux("display -p '#{cursor_y}'").c_str()); }
    int cursor_column() { return std::atoi(tmux("display -p '#{cursor_x}'").c_str()); }

    void keys(const std::string &names) { tmux("send-keys " + names); }

    // Polls until `ready` holds; false after patience().
    bool wait_for(const std::function<bool()> &ready)
    {
        const auto deadline = std::chrono::steady_clock::now() + patience();
        while (std::chrono::steady_clock::now() < deadline) {
            if (ready()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Waits for the screen of the catalogue directory `path`.
    bool wait_for_level(const std::string &path)
    {
        const std::string border = "tqPath: " + path + "q";
        return wait_for([&] {
            const std::vector<std::string> rows = screen();
            if (rows[5].compare(0, border.size(), border) != 0 ||
                rows[22].find("Chooser A") == std::string::npos)
                return false;
            // The screen is complete once the cursor is on the directory pane's highlight.
            const int row = cursor_row();
            return cursor_column() == 1 && row >= 1 && row <= 4;
        });
    }

    // Waits for the test client to end; it ends with status -1 (255) after
    // the failure that stops it.
    bool wait_for_exit()
    {
        std::string text;
        if (!wait_for([&] { return (text = history()).find("[tmclient exit ") != std::string::npos; }))
            return false;
        EXPECT_NE(text.find("[tmclient exit 255]"), std::string::npos) << err_text();
        return true;
    }

    // Screen row showing `name` in rows first..last (column 1 on), or -1.
    int row_of(const std::string &name, int first, int last)
    {
        const std::vector<std::string> rows = screen();
        for (int r = first; r <= last; ++r)
            if (rows[static_cast<std::size_t>(r)].compare(1, name.size() + 1, name + " ") == 0) return r;
        return -1;
    }

    // Moves the highlight of the active pane down to screen row `row`.
    void move_down_to(int row)
    {
        const int from = cursor_row();
        ASSERT_GE(row, from);
        for (int k = from; k < row; ++k) keys("Down");
        ASSERT_TRUE(wait_for([&] { return cursor_row() == row; })) << "highlight did not reach row " << row;
    }

    // Enters the directory `name` listed in the directory pane.
    void enter_directory(const std::string &name, const std::string &path)
    {
        const int row = row_of(name + "/", 1, 4);
        ASSERT_GT(row, 0) << name << " not listed";
        move_down_to(row);
        keys("Enter");
        ASSERT_TRUE(wait_for_level(path)) << "no screen for " << path;
    }

    std::string err_text() { return read_file(home_->path() + "/err.txt"); }
    std::string config_text() { return read_file(home_->path() + "/.pelgorc"); }

    std::unique_ptr<SimProcess> sim_;
    std::unique_ptr<TempDir> home_;
    std::string socket_;
};

TEST_F(ChooserTerminal, BrowsesPicksAFileRemembersItAndExitsWithTheDirectory)
{
    start_client();
    ASSERT_TRUE(wait_for_level("/")) << history();

    // Layout of a 24 x 80 screen: directory pane rows 0-5 with the path on
    // its bottom border, file pane rows 5-21, options bar rows 21-23, all 79
    // columns wide.
    const std::string line77(77, 'q');
    std::vector<std::string> rows = screen();
    EXPECT_EQ(rows[0], "l" + line77 + "k");
    EXPECT_EQ(rows[5].substr(0, 9), "tqPath: /");
    EXPECT_EQ(rows[5].size(), 79u);
    EXPECT_EQ(rows[5].back(), 'u');
    EXPECT_EQ(rows[21], "t" + line77 + "u");
    EXPECT_EQ(rows[23], "m" + line77 + "j");
    for (int r : {1, 2, 3, 4, 6, 13, 20, 22}) {
        const std::string &row = rows[static_cast<std::size_t>(r)];
        ASSERT_EQ(row.size(), 79u) << "row " << r << ": " << row;
        EXPECT_EQ(row.front(), 'x') << "row " << r;
        EXPECT_EQ(row.back(), 'x') << "row " << r;
    }
    EXPECT_EQ(rows[22].substr(1, 38), "Options:  Next Page | Prev Page | eXit");
    EXPECT_EQ(rows[22].find("Chooser A"), 66u);
    EXPECT_EQ(rows[1].substr(0, 12), "xchecks/    ");
    EXPECT_EQ(rows[2].substr(0, 12), "xlevel_one/ ");
    EXPECT_EQ(rows[3].substr(0, 12), "xlevel_zero/");
    EXPECT_EQ(cursor_row(), 1) << "the highlight starts on the first entry";

    // In and out of directories: coming back up puts the highlight on the
    // directory that was left.
    enter_directory("level_zero", "/level_zero");
    rows = screen();
    EXPECT_EQ(rows[1].substr(0, 4), "x.. ");
    EXPECT_EQ(rows[2].substr(0, 9), "xVELDAN/ ");
    EXPECT_NE(rows[22].find("| Up |"), std::string::npos);
    enter_directory("VELDAN", "/level_zero/VELDAN");
    keys("u");
    ASSERT_TRUE(wait_for_level("/level_zero"));
    EXPECT_EQ(cursor_row(), 2);
    keys("Enter");
    ASSERT_TRUE(wait_for_level("/level_zero/VELDAN"));
    enter_directory("Tenvar", "/level_zero/VELDAN/Tenvar");
    enter_directory("TIRSAL", "/level_zero/VELDAN/Tenvar/TIRSAL");

    // Pick the file in the file pane; its events print once the chooser ends.
    const int fileRow = row_of("tirsal_tenvar_2006_350_1_02.ptp", 6, 20);
    ASSERT_GT(fileRow, 0) << history();
    keys("Tab");
    ASSERT_TRUE(wait_for([&] { return cursor_row() == 6; }));
    move_down_to(fileRow);
    keys("Enter");
    ASSERT_TRUE(wait_for_exit()) << history();

    const std::vector<std::string> expected = expected_event_lines(*sim_, kChosenUrl);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(event_lines_in(history()), expected);
    EXPECT_NE(err_text().find("END_OF_DATA"), std::string::npos) << err_text();
    EXPECT_NE(config_text().find("<lastfile>" + kChosenUrl + "</lastfile>"), std::string::npos)
        << config_text();

    // The next run offers the stored file at the root; L selects it.
    start_client();
    ASSERT_TRUE(wait_for_level("/"));
    EXPECT_EQ(screen()[22].substr(1, 50), "Options:  Next Page | Prev Page | Last File | eXit");
    keys("L");
    ASSERT_TRUE(wait_for_exit()) << history();
    EXPECT_EQ(event_lines_in(history()), expected);

    // x ends the chooser with the URL of the directory on show, which is
    // then requested as the stream; the stored last file stays.
    start_client();
    ASSERT_TRUE(wait_for_level("/"));
    enter_directory("level_zero", "/level_zero");
    keys("x");
    ASSERT_TRUE(wait_for_exit()) << history();
    EXPECT_NE(err_text().find("pelgo://chooser//level_zero"), std::string::npos) << err_text();
    EXPECT_TRUE(event_lines_in(history()).empty());
    EXPECT_NE(config_text().find("<lastfile>" + kChosenUrl + "</lastfile>"), std::string::npos);
}

}  // namespace
