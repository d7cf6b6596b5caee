// The configuration file of sites and the numbered parameters.
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "config/config_file.h"
#include "temp_dir.h"
#include "tmclient.h"

namespace {

// The exact bytes create_config_file must produce. The declaration line is 38 characters plus a
// newline, the opening tag 10 plus one and the closing tag 11 plus one, which gives the 62 bytes
// checked in the first case.
constexpr char kEmptyFile[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tmconfig>\n</tmconfig>\n";
// Variables that tm_get_parameter consults before the file. A value inherited from the shell that
// starts the suite would hide what a case wrote to its file, so they are cleared before each case.
constexpr const char *kVariables[] = {"VELDAN_Server", "VELDAN_TM", "VELDAN_SERVER_THREADED",
                                      "VELDAN_Pelgo_Client_Home"};

// The text of a heap string, which is released; "<null>" for null.
std::string take(char *text)
{
    // Mapping null to a marker keeps "no value" distinct from an empty string: an empty
    // environment variable reads as "", a missing key as "<null>". A value spelled "<null>" could
    // not be told apart.
    if (text == nullptr) return "<null>";
    std::string copy(text);
    free(text);
    return copy;
}

// The site list, released; the count reported goes to *count.
std::vector<std::string> site_list(int *count)
{
    // The array and its strings are separate heap blocks: take() frees each string as it is
    // copied, and the array goes last. On a null result *count is left as get_site_list left it,
    // which lets callers examine it.
    char **names = get_site_list(count);
    std::vector<std::string> result;
    if (names == nullptr) return result;
    for (int i = 0; i < *count; ++i) result.push_back(take(names[i]));
    free(names);
    return result;
}

// The form for cases that expect a readable file. A get_site_list that failed without touching the
// count would leave -1, which never equals the size of the list, so the check below also catches a
// failed call.
std::vector<std::string> site_list()
{
    int count = -1;
    std::vector<std::string> names = site_list(&count);
    EXPECT_EQ(count, static_cast<int>(names.size()));
    return names;
}

// Runs `body` in a child process and returns its exit status (-1 when it
// did not exit normally).
int in_child(const std::function<int()> &body)
{
    // Pending stdio output is written out before the fork; otherwise both processes would hold a
    // copy of it and could print it twice.
    std::fflush(nullptr);
    const pid_t pid = fork();
    // _exit skips destructors and exit handlers, so the child cannot tear down the fixture that
    // the parent still uses. Expectations that fail in the child do not reach the parent, so a
    // body reports through its return value, of which eight bits survive.
    if (pid == 0) _exit(body());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    // A child ended by a signal, such as the SIGALRM of a case that blocks, gives -1 and so
    // differs from every status a body can return.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The user that permission cases run as: "nobody" when the suite runs as
// root (permission bits do not bind root), else the user running it.
constexpr uid_t kNobody = 65534;
// Must stay distinct from what the bodies return themselves: 0 to 7 for results and 99 for a file
// that could not be read.
constexpr int kCannotDropPrivileges = 77;

// Runs `body` in a child process as an unprivileged user; the child's exit
// status, or kCannotDropPrivileges.
int as_unprivileged_user(const std::function<int()> &body)
{
    return in_child([&] {
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups, so supplementary groups go first, then the group, then the user. Any failing
        // step ends the child before the body runs.
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
            return kCannotDropPrivileges;
        return body();
    });
}

// A failed stat is recorded as a test failure but does not stop the case; the caller then compares
// against an all-zero structure.
struct stat status_of(const std::string &path)
{
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status;
}

// A temporary HOME, the environment's parameters unset.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Needed before each case because cases run in one process: a variable stored by setenv or
        // by tm_set_parameter would otherwise last into the next case.
        for (const char *variable : kVariables) unsetenv(variable);
    }
    // Some cases close the directory to writing, and a failed assertion or a skip can leave them
    // before they reopen it. Without write permission its entries could not be removed afterwards.
    void TearDown() override { chmod(home_.c_str(), 0700); }

    std::string path() const { return home_ + "/.pelgorc"; }
    // The stream is a temporary, so the file is closed and its bytes are written by the end of the
    // statement. Opening truncates an existing file instead of replacing it, and binary mode keeps
    // the bytes as given.
    void write(const std::string &content) const { std::ofstream(path(), std::ios::binary) << content; }
    void write_sites(const std::string &sites) const
    {
        write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tmconfig>\n" + sites + "</tmconfig>\n");
    }
    // An empty argument means the configuration file. A file that cannot be opened reads as "", so
    // comparing with a non-empty earlier content also detects that the file vanished.
    std::string read(const std::string &file = "") const
    {
        std::ifstream in(file.empty() ? path() : file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Hands HOME and everything in it to the user of as_unprivileged_user.
    void give_home_away() const
    {
        // Without root, as_unprivileged_user keeps the current user, who already owns these files.
        if (geteuid() != 0) return;
        // Only direct entries are handed over, and lchown changes a symbolic link itself, not its
        // target. A failing ASSERT leaves this helper, not the calling case.
        for (const auto &entry : std::filesystem::directory_iterator(home_))
            ASSERT_EQ(lchown(entry.path().c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(chown(home_.c_str(), kNobody, kNobody), 0);
    }

    // The names in a directory other than the configuration file and its
    // lock: whatever a change left behind.
    static std::vector<std::string> leftovers(const std::string &directory, const std::string &file)
    {
        // The directory is not searched recursively and its order is unspecified, so a caller
        // expecting several names has to sort the result.
        std::vector<std::string> found;
        for (const auto &entry : std::filesystem::directory_iterator(directory)) {
            const std::string name = entry.path().filename().string();
            if (name != file && name != file + ".lock") found.push_back(name);
        }
        return found;
    }

    // The child elements of a site as "name=text,..." in document order.
    static std::string layout(const char *site)
    {
        // The document owns the nodes: root, node and child are valid only while doc lives, so the
        // text is assembled here and returned as a string.
        XmlDocPtr doc;
        xmlNode *root = nullptr;
        if (open_config_file(doc, root) != 0) return "<no file>";
        xmlNode *node = find_site_named(doc.get(), root, site);
        if (node == nullptr) return "<no site>";
        std::string text;
        for (xmlNode *child = node->children; child != nullptr; child = child->next) {
            // Whitespace between elements is parsed as text nodes, which would otherwise show up
            // as children.
            if (child->type != XML_ELEMENT_NODE) continue;
            // xmlNodeGetContent returns an allocated copy, held here by XmlString. An empty
            // element gives an empty text, so <default/> appears as "default=".
            XmlString content(xmlNodeGetContent(child));
            text += (text.empty() ? "" : ",") + std::string(as_chars(child->name)) + "=" +
                    as_chars(content.get());
        }
        return text;
    }

    // Must stay declared before home_: members are initialised in declaration order, and home_
    // takes its value from this one.
    PrivateHome privateHome_;
    std::string home_ = privateHome_.path();
};

TEST_F(ConfigTest, CreateReplacesAnyFileWithTheEmptyFile)
{
    // Starting from a file with a default site shows that creation discards earlier content
    // instead of adding to it.
    write_sites("<site><name>a</name><default/></site>\n");
    ASSERT_EQ(create_config_file(), 0);
    EXPECT_EQ(read(), kEmptyFile);
    EXPECT_EQ(read().size(), 62u);

    // The 5 proves that the count is written. Null with a count of 0 means an empty list, whereas
    // a file that cannot be used gives null and leaves the count alone, as the next case checks.
    int count = 5;
    EXPECT_EQ(get_site_list(&count), nullptr);
    EXPECT_EQ(count, 0);
}

TEST_F(ConfigTest, EveryOperationFailsWithoutAUsableFile)
{
    struct Case {
        const char *what;
        bool has_home;
        const char *content;  // null: no file
    };
    // Covers a missing location, a missing file, a document that lacks its closing root tag, a
    // well-formed document with a different root, and bytes that do not fit the declared encoding.
    const Case cases[] = {
        {"no HOME", false, nullptr},
        {"no file", true, nullptr},
        {"not XML", true, "<tmconfig><site><name>a</name><default/></site>"},
        {"another root", true, "<config><site><name>a</name><default/></site></config>"},
        {"undecodable bytes", true,
         "<?xml version=\"1.0\" "
         "encoding=\"SHIFT_JIS\"?><tmconfig><site><name>a\xff\xfe</name></site></tmconfig>"},
    };
    testing::internal::CaptureStderr();  // a bad file is reported by results only
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the file of the previous case, so that "no file" would hold wherever it stands
        // in the table.
        unlink(path().c_str());
        if (c.content != nullptr) write(c.content);
        // path() is built from home_, not from HOME, so the helpers still find the file while the
        // library cannot.
        if (!c.has_home) unsetenv("HOME");

        // The 7 must survive the call: failure is told from an empty list by the untouched count.
        int count = 7;
        EXPECT_EQ(get_site_list(&count), nullptr);
        EXPECT_EQ(count, 7);
        EXPECT_EQ(add_site("b"), -1);
        EXPECT_EQ(del_site("a"), -1);
        EXPECT_EQ(set_default_site("a"), -1);
        EXPECT_EQ(set_value_for_key("k", "v", "a"), -1);
        EXPECT_EQ(set_value_for_key("k", "v", nullptr), -1);
        EXPECT_EQ(take(get_value_for_key("name", "a")), "<null>");
        EXPECT_EQ(take(get_value_for_key("name", nullptr)), "<null>");
        EXPECT_EQ(tm_set_parameter(6, "stream"), -1);
        EXPECT_EQ(take(tm_get_parameter(6)), "<null>");
        // Asked only without HOME, because with one the call could succeed and replace the very
        // content that is compared below.
        if (!c.has_home) {
            EXPECT_EQ(create_config_file(), -1);
        }

        // Restored in every round, since the remaining cases need HOME again.
        setenv("HOME", home_.c_str(), 1);
        if (c.content != nullptr) {
            EXPECT_EQ(read(), c.content);
        } else {
            // Stricter than leftovers(): not even a lock file may appear when there was no
            // configuration to change.
            EXPECT_TRUE(std::filesystem::is_empty(home_));
        }
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(ConfigTest, AddListAndDeleteSites)
{
    ASSERT_EQ(create_config_file(), 0);
    ASSERT_EQ(add_site("alpha"), 0);
    // A new site starts with two elements, its name and the local server address, and no port; the
    // last check of this case relies on that missing port.
    EXPECT_EQ(layout("alpha"), "name=alpha,server=127.0.0.1");
    ASSERT_EQ(add_site("beta"), 0);
    ASSERT_EQ(add_site("Alpha"), 0);  // names differ in case: another site

    // Adding a name that exists must fail without rewriting the file, so the bytes are compared
    // and not just the list.
    const std::string before = read();
    EXPECT_EQ(add_site("alpha"), -1);
    EXPECT_EQ(read(), before);
    EXPECT_EQ(site_list(), (std::vector<std::string>{"alpha", "beta", "Alpha"}));

    EXPECT_EQ(del_site("beta"), 0);
    EXPECT_EQ(del_site("beta"), -1);
    // Site names match by exact case, unlike keys: "ALPHA" finds neither "alpha" nor "Alpha".
    EXPECT_EQ(del_site("ALPHA"), -1);
    EXPECT_EQ(site_list(), (std::vector<std::string>{"alpha", "Alpha"}));
    EXPECT_EQ(take(get_value_for_key("server", "Alpha")), "127.0.0.1");
    EXPECT_EQ(take(get_value_for_key("port", "Alpha")), "<null>");
}

TEST_F(ConfigTest, ReadingHonoursAnyCaseAndTheFirstMatch)
{
    // Mixes tag spellings, sites without a usable name, an element that is no site, repeated names
    // and keys, and empty elements, so that each matching rule has something to trip over.
    write(
        "<?xml version=\"1.0\"?>\n"
        "<TMConfig>\n"
        "  <Site><NAME>upper</NAME><Server>host-u</Server><PORT>7001</PORT></Site>\n"
        "  <site><server>nameless</server><default/></site>\n"
        "  <site><name></name><server>empty name</server></site>\n"
        "  <other><name>ignored</name><server>other</server></other>\n"
        "  <site><name>twin</name><name>alias</name><port>1</port><port>2</port>\n"
        "        <lastfile/><note></note><ref>a&amp;b&#x41;&lt;</ref></site>\n"
        "  <site><name>twin</name><port>3</port></site>\n"
        "</TMConfig>\n");
    // The nameless site, the one with an empty name and <other> are left out, while the repeated
    // "twin" is listed twice. An alias adds no entry, since only a site's first name counts.
    EXPECT_EQ(site_list(), (std::vector<std::string>{"upper", "twin", "twin"}));

    struct Case {
        const char *key;
        const char *site;
        const char *value;
    };
    // Empty elements read as null, as missing ones do. In "ref" the references are decoded: &amp;
    // gives &, &#x41; gives A and &lt; gives <, so "a&bA<" comes back.
    const Case cases[] = {
        {"server", "upper", "host-u"},   {"SERVER", "upper", "host-u"}, {"port", "upper", "7001"},
        {"port", "twin", "1"},        // first site, first element
        {"port", "alias", "<null>"},  // only the first name counts
        {"lastfile", "twin", "<null>"},  {"note", "twin", "<null>"},    {"missing", "twin", "<null>"},
        {"ref", "twin", "a&bA<"},        {"server", "", "<null>"},      {"server", "ignored", "<null>"},
        {"server", nullptr, "nameless"},  // the first default mark, named or not
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " of " + (c.site ? c.site : "the default site"));
        EXPECT_EQ(take(get_value_for_key(c.key, c.site)), c.value);
    }
}

TEST_F(ConfigTest, DefaultSiteIsTheFirstMarkedSite)
{
    // Two sites carry a mark, in both spellings: "a" with the text TRUE and "b" with an empty
    // element.
    write_sites(
        "<site><name>a</name><default>TRUE</default></site>\n"
        "<site><name>b</name><default/><port>2</port></site>\n"
        "<site><name>c</name></site>\n");
    const std::string before = read();
    // An unknown name must be rejected before the old mark is taken away; otherwise the file would
    // be left with a different default.
    EXPECT_EQ(set_default_site("zzz"), -1);
    EXPECT_EQ(read(), before);
    EXPECT_EQ(take(get_value_for_key("name", nullptr)), "a");

    // Only the first mark goes; "b" still comes before "c".
    ASSERT_EQ(set_default_site("c"), 0);
    EXPECT_EQ(layout("a"), "name=a");
    EXPECT_EQ(layout("c"), "name=c,default=TRUE");
    // The call for "c" succeeded, yet "b" is the default: only the mark of "a" was removed, and of
    // the two marks left the one earlier in the document wins.
    EXPECT_EQ(take(get_value_for_key("name", nullptr)), "b");
    // Parameter 2 can be stored but reads as null even with a default site present.
    EXPECT_EQ(take(tm_get_parameter(2)), "<null>");

    // Here "b" is both the first marked site and the new one. Its old mark, which stood before the
    // port, is removed and a new one is appended, so default now comes last.
    ASSERT_EQ(set_default_site("b"), 0);
    EXPECT_EQ(layout("b"), "name=b,port=2,default=TRUE");

    // The mark that "c" received earlier was never removed, so "c" takes over once "b" is gone.
    // After "c" is deleted no mark is left, and everything that relies on a default site fails.
    ASSERT_EQ(del_site("b"), 0);
    EXPECT_EQ(take(get_value_for_key("name", nullptr)), "c");
    ASSERT_EQ(del_site("c"), 0);
    EXPECT_EQ(take(get_value_for_key("name", nullptr)), "<null>");
    EXPECT_EQ(take(tm_get_parameter(6)), "<null>");
    EXPECT_EQ(tm_set_parameter(6, "stream"), -1);
    EXPECT_EQ(set_value_for_key("k", "v", nullptr), -1);
}

TEST_F(ConfigTest, SettingKeys)
{
    // The nameless first site has a port too; a search for the key that ignored the site would
    // change that 9 instead of the 1.
    write_sites(
        "<site><port>9</port></site>\n"
        "<site><name>s</name><PORT>1</PORT></site>\n"
        "<site><name>d</name><default/></site>\n");
    // The existing <PORT> is matched whatever its case and keeps its spelling; just its text
    // changes.
    ASSERT_EQ(set_value_for_key("port", "5010", "s"), 0);
    EXPECT_NE(read().find("<PORT>5010</PORT>"), std::string::npos);
    // A new key is stored as spelled. The second call finds "Color" by ignoring case and updates
    // it, so the site does not get a second element.
    ASSERT_EQ(set_value_for_key("Color", "red", "s"), 0);
    ASSERT_EQ(set_value_for_key("color", "blue", "s"), 0);
    EXPECT_EQ(layout("s"), "name=s,PORT=5010,Color=blue");

    ASSERT_EQ(set_value_for_key("lastfile", "f1", nullptr), 0);
    EXPECT_EQ(take(get_value_for_key("LASTFILE", "d")), "f1");
    // Storing "" succeeds, but an empty element reads back as null, so the two cannot be told
    // apart through get_value_for_key.
    ASSERT_EQ(set_value_for_key("lastfile", "", nullptr), 0);
    EXPECT_EQ(take(get_value_for_key("lastfile", "d")), "<null>");

    const std::string before = read();
    EXPECT_EQ(set_value_for_key("k", "v", "nosuch"), -1);
    EXPECT_EQ(set_value_for_key("k", "v", ""), -1);
    EXPECT_EQ(read(), before);

    // A hand edit is seen by the next call.
    write_sites("<site><name>s</name><port>42</port></site>\n");
    EXPECT_EQ(take(get_value_for_key("port", "s")), "42");
}

TEST_F(ConfigTest, SpecialCharactersRoundTripByteForByte)
{
    ASSERT_EQ(create_config_file(), 0);
    const char site[] = "R&D <lab> \"one\" 'two'";
    ASSERT_EQ(add_site(site), 0);
    EXPECT_EQ(site_list(), (std::vector<std::string>{site}));

    // Includes text that already looks like a reference: "&amp;" must come back as five
    // characters, not as "&". The carriage return matters because an XML parser turns a raw one
    // into a line feed, so it survives only when written as a character reference.
    const char *values[] = {
        "a&b",
        "<tag>",
        "x > y",
        "&amp;",
        "&#60;",
        "]]>",
        "\"quoted\" 'single'",
        "  pad  ",
        "tab\tline\nfeed",
        "carriage\rreturn",
        "Z\xC3\xBCrich",
    };
    for (const char *value : values) {
        SCOPED_TRACE(value);
        ASSERT_EQ(set_value_for_key("k", value, site), 0);
        EXPECT_EQ(take(get_value_for_key("k", site)), value);
    }
    // Reading back alone would not notice a writer and a reader that share a private notation;
    // this looks at the escaped form in the file itself.
    EXPECT_NE(read().find("R&amp;D &lt;lab&gt;"), std::string::npos);
}

TEST_F(ConfigTest, UnstorableKeysAndValuesLeaveTheFileAlone)
{
    write_sites("<site><name>s</name><port>1</port></site>\n");
    const std::string before = read();
    struct Case {
        const char *key;
        const char *value;
    };
    // A key becomes an element name, which may not be empty, contain a space or begin with a
    // digit. Among the values, XML 1.0 has no way to hold the control character 7, and FF FE is
    // not valid UTF-8.
    const Case cases[] = {
        {"two words", "v"}, {"", "v"}, {"1st", "v"}, {"k", "bell\x07"}, {"k", "bad \xFF\xFE utf-8"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        EXPECT_EQ(set_value_for_key(c.key, c.value, "s"), -1);
        EXPECT_EQ(read(), before);
    }
    EXPECT_EQ(add_site("nul\x01"), -1);
    EXPECT_EQ(read(), before);
}

TEST_F(ConfigTest, ReplacementKeepsTheLinkAndThePermissions)
{
    const std::string store = home_ + "/store";
    ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
    // The target is relative, so it is resolved from the directory of the link, whatever the
    // current directory of the process is.
    ASSERT_EQ(symlink("store/real.xml", path().c_str()), 0);
    ASSERT_EQ(create_config_file(), 0);  // through the dangling link
    // Set explicitly after creation, so that the two changes below have a known mode to carry over
    // to the new file.
    ASSERT_EQ(chmod((store + "/real.xml").c_str(), 0640), 0);

    ASSERT_EQ(add_site("a"), 0);
    ASSERT_EQ(set_value_for_key("k", "v", "a"), 0);

    // readlink adds no terminating zero. The zero-filled buffer with one byte held back supplies
    // it.
    char target[64] = {};
    ASSERT_GT(readlink(path().c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "store/real.xml");
    struct stat status;
    ASSERT_EQ(stat((store + "/real.xml").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(take(get_value_for_key("k", "a")), "v");
    // Both directories are searched, since a temporary file could be left beside the link or
    // beside the file it points to.
    EXPECT_EQ(leftovers(store, "real.xml"), std::vector<std::string>());
    EXPECT_EQ(leftovers(home_, ".pelgorc"), (std::vector<std::string>{"store"}));
}

// The configuration's directory cannot take a new file, or the disk fills
// up part-way through the new copy: the change fails and the old file stays
// as it was, with no temporary file left behind.
TEST_F(ConfigTest, FailedWriteLeavesTheOldFileWhole)
{
    write_sites("<site><name>a</name><port>1</port></site>\n");
    const std::string before = read();
    // Far larger than the original file, so the changed document cannot fit within the size limit
    // set below.
    const std::string long_value(4096, 'x');
    // Counts the changes that did not report -1, so 0 means both failed. Being an int, the count
    // can serve directly as the child's exit status.
    const auto changes_failing = [&long_value] {
        int succeeded = 0;
        succeeded += set_value_for_key("k", long_value.c_str(), "a") != -1;
        succeeded += add_site("b") != -1;
        return succeeded;
    };

    {
        SCOPED_TRACE("disk full");
        const int full = in_child([&] {
            // By default a write beyond the limit kills the process with SIGXFSZ; with the signal
            // ignored the write fails with an error, much as it does on a full disk.
            signal(SIGXFSZ, SIG_IGN);
            // The limit is the size of the old file, and both changes make the document longer. It
            // binds the child only, so the rest of the suite can still write.
            const rlimit limit = {before.size(), before.size()};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 77;
            return changes_failing();
        });
        EXPECT_EQ(full, 0);
        EXPECT_EQ(read(), before);
        EXPECT_EQ(leftovers(home_, ".pelgorc"), std::vector<std::string>());
    }
    {
        SCOPED_TRACE("file and directory closed to the user");
        // The lock file may exist beforehand; the file itself is root's.
        std::ofstream(path() + ".lock").close();
        // Anyone may open the lock, so the lock is not what makes the change fail once the child
        // has switched users.
        ASSERT_EQ(chmod((path() + ".lock").c_str(), 0666), 0);
        ASSERT_EQ(chmod(path().c_str(), 0644), 0);
        ASSERT_EQ(chmod(home_.c_str(), 0555), 0);
        const int read_only = in_child([&] {
            // Permission bits do not bind a privileged user: drop to one they do.
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 77;
            // A child that could not even read the file would fail both changes for the wrong
            // reason; 99 makes that visible.
            if (take(get_value_for_key("port", "a")) != "1") return 99;  // must fail at writing
            return changes_failing();
        });
        ASSERT_EQ(chmod(home_.c_str(), 0700), 0);
        if (read_only == 77) GTEST_SKIP() << "cannot drop privileges";
        EXPECT_EQ(read_only, 0);
        EXPECT_EQ(read(), before);
        EXPECT_EQ(leftovers(home_, ".pelgorc"), std::vector<std::string>());
    }
}

// The file's own rights decide whether it changes; where a new copy cannot
// be made, the file is overwritten in place.
TEST_F(ConfigTest, TheFileRightsDecideAndAClosedDirectoryIsWrittenInPlace)
{
    struct Case {
        const char *what;
        mode_t file_mode;
        mode_t directory_mode;
        bool changes;
    };
    // The two cases separate the rights: one closes the file in an open directory, the other
    // closes the directory around an open file.
    const Case cases[] = {
        {"write-protected file", 0444, 0700, false},
        {"writable file in a read-only directory", 0644, 0555, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The directory is reopened before the old file and lock are removed and a new file is
        // written, since all of that needs write permission on it.
        chmod(home_.c_str(), 0700);
        unlink(path().c_str());
        unlink((path() + ".lock").c_str());
        write_sites("<site><name>a</name><port>1</port><default/></site>\n");
        const std::string before = read();
        ASSERT_EQ(chmod(path().c_str(), c.file_mode), 0);
        give_home_away();
        // Closed last, after the file has been created and handed over.
        ASSERT_EQ(chmod(home_.c_str(), c.directory_mode), 0);
        // Renaming a new copy over the file would give it another inode number, so this tells a
        // write in place from a replacement.
        const ino_t inode = status_of(path()).st_ino;

        // Each change that succeeded sets its bit.
        const int succeeded = as_unprivileged_user([] {
            if (take(get_value_for_key("port", "a")) != "1") return 99;  // readable all along
            // One bit per call: 1 for the key, 2 for the parameter, 4 for the new site. 7 means
            // all three succeeded and 0 none, and a partial result shows which call went wrong.
            return (set_value_for_key("port", "7", "a") == 0 ? 1 : 0) |
                   (tm_set_parameter(6, "stream/x") == 0 ? 2 : 0) | (add_site("b") == 0 ? 4 : 0);
        });
        if (succeeded == kCannotDropPrivileges) GTEST_SKIP() << "cannot switch to user nobody";
        ASSERT_EQ(chmod(home_.c_str(), 0700), 0);
        EXPECT_EQ(leftovers(home_, ".pelgorc"), std::vector<std::string>());
        EXPECT_EQ(status_of(path()).st_ino, inode);
        EXPECT_EQ(status_of(path()).st_mode & 07777, c.file_mode);
        if (c.changes) {
            EXPECT_EQ(succeeded, 7);
            // The port is changed where it stands, the empty default mark stays, and parameter 6
            // adds lastfile to this site because it is the default one.
            EXPECT_EQ(layout("a"), "name=a,port=7,default=,lastfile=stream/x");
            EXPECT_EQ(site_list(), (std::vector<std::string>{"a", "b"}));
        } else {
            EXPECT_EQ(succeeded, 0);
            EXPECT_EQ(read(), before);
            // The directory is writable again by now and belongs to the user, so a new copy could
            // be renamed over the file. The refusal therefore has to come from the 0444 of the
            // file itself.
            EXPECT_EQ(as_unprivileged_user([] { return create_config_file() == -1 ? 0 : 1; }), 0);
            EXPECT_EQ(read(), before);
        }
    }
}

// A new copy renamed into place would split a hard link or take the file
// from its owner: such a file is overwritten where it is.
TEST_F(ConfigTest, LinkedOrForeignFilesKeepTheirIdentity)
{
    write_sites("<site><name>a</name><default/></site>\n");
    const std::string twin = home_ + "/twin";
    ASSERT_EQ(link(path().c_str(), twin.c_str()), 0);
    ASSERT_EQ(set_value_for_key("port", "7", "a"), 0);
    // Had a new copy been renamed over one name, the other would still point to the old inode and
    // the link count would have fallen to 1.
    EXPECT_EQ(status_of(path()).st_ino, status_of(twin).st_ino);
    EXPECT_EQ(status_of(path()).st_nlink, 2u);
    EXPECT_EQ(read(twin), read());
    EXPECT_EQ(take(get_value_for_key("port", "a")), "7");
    // Creation has to respect the hard link as well: the second name shows the empty file.
    ASSERT_EQ(create_config_file(), 0);
    EXPECT_EQ(read(twin), kEmptyFile);
    EXPECT_EQ(leftovers(home_, ".pelgorc"), std::vector<std::string>{"twin"});

    if (geteuid() != 0) GTEST_SKIP() << "a file of another owner needs root to set up";
    // With the second name gone the link count is back to 1, so ownership is the only remaining
    // reason to write in place. The site is added again because creation emptied the file.
    ASSERT_EQ(unlink(twin.c_str()), 0);
    ASSERT_EQ(add_site("a"), 0);
    ASSERT_EQ(chown(path().c_str(), kNobody, kNobody), 0);
    const ino_t inode = status_of(path()).st_ino;
    ASSERT_EQ(set_value_for_key("port", "8", "a"), 0);
    EXPECT_EQ(status_of(path()).st_ino, inode);
    // A file newly created by root would belong to root, so the owner shows that the old one was
    // kept.
    EXPECT_EQ(status_of(path()).st_uid, kNobody);
    EXPECT_EQ(take(get_value_for_key("port", "a")), "8");
}

// A writer killed between writing its new copy and renaming it leaves the
// copy behind; the next change removes it, and only it.
TEST_F(ConfigTest, CopiesOfKilledWritersAreRemoved)
{
    write_sites("<site><name>a</name><port>1</port></site>\n");
    const std::string before = read();
    const std::string long_value(64 * 1024, 'x');
    // Forked directly because in_child reports every death by signal as -1, while this case has to
    // confirm that a signal ended the writer.
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        // The new copy outgrows the file size limit: the writer dies mid-write.
        signal(SIGXFSZ, SIG_DFL);
        // The default action of SIGXFSZ may also write a core file; a limit of 0 prevents that, so
        // it cannot turn up among the leftovers.
        const rlimit no_core = {0, 0};
        // 100 bytes beyond the old size let the new copy be started, while the 64 KB value runs
        // past the limit before it is complete.
        const rlimit limit = {before.size() + 100, before.size() + 100};
        setrlimit(RLIMIT_CORE, &no_core);
        setrlimit(RLIMIT_FSIZE, &limit);
        set_value_for_key("k", long_value.c_str(), "a");
        // Reached only if the writer survives the change; the WIFSIGNALED check then fails the
        // case.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(read(), before);
    const std::vector<std::string> left = leftovers(home_, ".pelgorc");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind(".pelgorc.tmp.", 0), 0u) << left[0];

    // Names of the user's own stay, whatever they look like.
    const std::vector<std::string> kept = {".pelgorc.backup", ".pelgorc.tmp.abc", ".pelgorc.tmp.abcdefg",
                                           "other.tmp.abcdef"};
    for (const std::string &name : kept) std::ofstream(home_ + "/" + name) << "mine";
    // "Plant9" has six characters, so this file counts as a leftover although no writer of this
    // case made it. The next change has to remove both it and the copy of the killed writer.
    std::ofstream(home_ + "/.pelgorc.tmp.Plant9") << "an older leftover";

    ASSERT_EQ(set_value_for_key("k", "v", "a"), 0);
    std::vector<std::string> remaining = leftovers(home_, ".pelgorc");
    std::sort(remaining.begin(), remaining.end());
    EXPECT_EQ(remaining, kept);
    EXPECT_EQ(take(get_value_for_key("k", "a")), "v");
}

// A FIFO or a directory where the file belongs is refused at once: nothing
// blocks and nothing is written.  (No case points at a real device: a
// regression would replace the device itself.)
TEST_F(ConfigTest, OnlyARegularFileIsUsed)
{
    struct Case {
        const char *what;
        // Creates the object at the given path and returns 0 on success, as mkfifo and mkdir do.
        std::function<int(const std::string &)> make;
        mode_t type;
    };
    const Case cases[] = {
        {"FIFO", [](const std::string &at) { return mkfifo(at.c_str(), 0600); }, S_IFIFO},
        {"directory", [](const std::string &at) { return mkdir(at.c_str(), 0700); }, S_IFDIR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        // remove_all handles the FIFO of the previous round as well as a directory, which unlink
        // would not remove.
        std::filesystem::remove_all(path(), ignored);
        ASSERT_EQ(c.make(path()), 0);
        // Opening a FIFO can wait for a process at the other end, so the calls are made in a child
        // that can be ended without stopping the suite.
        const int refused = in_child([] {
            alarm(20);  // a blocked call ends the child instead of the suite
            int count = 3;
            const bool all_refused = take(tm_get_parameter(3)) == "<null>" &&
                                     take(tm_get_parameter(6)) == "<null>" &&
                                     get_site_list(&count) == nullptr && count == 3 && add_site("b") == -1 &&
                                     set_value_for_key("k", "v", nullptr) == -1 &&
                                     tm_set_parameter(2, "a") == -1 && create_config_file() == -1;
            return all_refused ? 0 : 1;
        });
        EXPECT_EQ(refused, 0);
        // The FIFO or directory must still be there: create_config_file replaces the content of an
        // ordinary file but must not put a file in place of these.
        EXPECT_EQ(status_of(path()).st_mode & S_IFMT, c.type);
        EXPECT_EQ(leftovers(home_, ".pelgorc"), std::vector<std::string>());
        // The refusal has to come before any lock file is created.
        EXPECT_FALSE(std::filesystem::exists(path() + ".lock"));
    }
}

// A declared entity makes the file unreadable to the library; character
// references and the predefined entities still read.
TEST_F(ConfigTest, DeclaredEntitiesMakeTheFileUnreadable)
{
    // Left open inside the server element; each document below appends its own text and the
    // closing tags.
    const std::string site = "<site><name>a</name><default/><server>";
    struct Case {
        const char *what;
        std::string document;
        const char *server;
    };
    // In the first document &#53; and &#x35; both denote the character 5, decimal 53 being
    // hexadecimal 35, so with the literal 1 they give "155". The later ones show that a
    // declaration alone is enough for refusal, used or not.
    const Case cases[] = {
        {"references",
         "<tmconfig>" + site + "1&#53;&#x35;&amp;&lt;&gt;&quot;&apos;</server></site></tmconfig>",
         "155&<>\"'"},
        {"document type without entities",
         "<!DOCTYPE tmconfig><tmconfig>" + site + "&#53;</server></site></tmconfig>", "5"},
        {"entity used",
         "<!DOCTYPE tmconfig [<!ENTITY h \"host\">]><tmconfig>" + site + "&h;</server></site></tmconfig>",
         "<null>"},
        {"entity declared only",
         "<!DOCTYPE tmconfig [<!ENTITY h \"host\">]><tmconfig>" + site + "x</server></site></tmconfig>",
         "<null>"},
        {"parameter entity",
         "<!DOCTYPE tmconfig [<!ENTITY % p \"\">]><tmconfig>" + site + "x</server></site></tmconfig>",
         "<null>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write(c.document);
        // Parameter 3 falls through to the server of the default site, because SetUp has unset its
        // environment variable.
        EXPECT_EQ(take(tm_get_parameter(3)), c.server);
        // Documents that read are done here. The refused ones must also reject listing and
        // changing, and keep their bytes.
        if (std::string(c.server) != "<null>") continue;
        int count = 3;
        EXPECT_EQ(get_site_list(&count), nullptr);
        EXPECT_EQ(set_value_for_key("k", "v", nullptr), -1);
        EXPECT_EQ(read(), c.document);
    }
}

// One 100 KB entity referenced 20 000 times would expand to 2 GB: the file
// is refused before anything is expanded.
TEST_F(ConfigTest, QuadraticEntityDocumentIsRefusedWithinBoundedMemory)
{
    // The document itself stays small: 100 000 bytes of entity text plus 20 000 references of
    // three bytes, about 160 KB. Large memory use could therefore only come from expansion.
    std::string document =
        "<!DOCTYPE tmconfig [<!ENTITY e \"" + std::string(100000, 'a') + "\">]>\n<tmconfig>";
    document += "<site><name>a</name><default/><server>";
    for (int i = 0; i < 20000; ++i) document += "&e;";
    document += "</server></site></tmconfig>\n";
    write(document);

    const int outcome = in_child([] {
        alarm(20);  // ends a runaway expansion
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        // ru_maxrss is a peak that never falls, so the difference taken at the end is how far
        // these calls raised it. The exit codes 1, 2 and 3 tell a successful read, a successful
        // change and excessive growth apart.
        const long before_kb = usage.ru_maxrss;
        if (take(tm_get_parameter(3)) != "<null>") return 1;
        if (set_value_for_key("k", "v", nullptr) != -1) return 2;
        getrusage(RUSAGE_SELF, &usage);
        return usage.ru_maxrss - before_kb < 64 * 1024 ? 0 : 3;  // peak growth below 64 MB
    });
    EXPECT_EQ(outcome, 0);
    EXPECT_EQ(read(), document);
}

TEST_F(ConfigTest, TwoProcessesChangingKeysAtOnceKeepEveryChange)
{
    constexpr int kKeys = 200;
    ASSERT_EQ(create_config_file(), 0);
    ASSERT_EQ(add_site("shared"), 0);
    // Each key is stored with itself as value, so the check at the end needs no table. The
    // prefixes keep the two processes' keys apart, which means that a missing one was lost and not
    // overwritten by the same key.
    const auto set_keys = [](const char *prefix) {
        int failures = 0;
        for (int i = 0; i < kKeys; ++i) {
            const std::string key = prefix + std::to_string(i);
            failures += set_value_for_key(key.c_str(), key.c_str(), "shared") != 0;
        }
        return failures;
    };

    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // Eight bits of an exit status survive, so 256 failures would read as 0; the cap keeps any
    // number of failures visible.
    if (child == 0) _exit(std::min(set_keys("child"), 100));
    // The parent does its share before it waits for the child. Waiting first would run the two one
    // after the other, and nothing would compete.
    EXPECT_EQ(set_keys("parent"), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // Return values alone are not enough. If both processes read the same old file and wrote it
    // back in turn, both calls would report success while one key disappeared.
    int missing = 0;
    for (const char *prefix : {"child", "parent"}) {
        for (int i = 0; i < kKeys; ++i) {
            const std::string key = prefix + std::to_string(i);
            missing += take(get_value_for_key(key.c_str(), "shared")) != key;
        }
    }
    EXPECT_EQ(missing, 0);
}

TEST_F(ConfigTest, ParametersReadTheEnvironmentBeforeTheDefaultSite)
{
    // The default site comes second, so an implementation that simply took the first site would
    // return 10.9.9.9.
    write_sites(
        "<site><name>other</name><server>10.9.9.9</server></site>\n"
        "<site><name>d</name><server>127.0.0.1</server><port>5009</port><default/>"
        "<lastfile>stream/one</lastfile></site>\n");
    struct Case {
        const char *variable;  // set for this case, null for none
        const char *setting;
        int number;
        const char *value;
    };
    // A variable that is set wins even when empty. Parameters 1 and 5 have no fallback in the
    // file, 2 cannot be read, and 7 and -1 are outside the known numbers.
    const Case cases[] = {
        {nullptr, nullptr, 3, "127.0.0.1"},
        {"VELDAN_Server", "", 3, ""},  // set but empty: hides the file
        {"VELDAN_Server", "10.0.0.1", 3, "10.0.0.1"},
        {nullptr, nullptr, 4, "5009"},
        {"VELDAN_TM", "6000", 4, "6000"},
        {"VELDAN_TM", "", 4, ""},
        {nullptr, nullptr, 5, "<null>"},
        {"VELDAN_SERVER_THREADED", "", 5, ""},
        {nullptr, nullptr, 1, "<null>"},
        {"VELDAN_Pelgo_Client_Home", "/opt/pelgo", 1, "/opt/pelgo"},
        {nullptr, nullptr, 6, "stream/one"},
        {"VELDAN_Server", "x", 2, "<null>"},
        {nullptr, nullptr, 7, "<null>"},
        {nullptr, nullptr, -1, "<null>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.number);
        // Cleared in each round, so that a setting from the row before cannot answer for this one.
        for (const char *variable : kVariables) unsetenv(variable);
        if (c.variable != nullptr) setenv(c.variable, c.setting, 1);
        EXPECT_EQ(take(tm_get_parameter(c.number)), c.value);
    }
    EXPECT_EQ(take(tm_get_parameter(0)), home_);

    // Each read is a copy of its own.
    char *first = tm_get_parameter(6);
    // Both copies are held at the same time; if the first were freed earlier, the allocator could
    // hand out the same address again and the comparison would mean nothing.
    char *second = tm_get_parameter(6);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, second);
    free(first);
    // Still readable after the first copy was freed, so the two share no storage.
    EXPECT_EQ(take(second), "stream/one");
}

TEST_F(ConfigTest, ParameterStores)
{
    write_sites(
        "<site><name>other</name><server>10.9.9.9</server></site>\n"
        "<site><name>d</name><server>127.0.0.1</server><default/></site>\n");
    const std::string before = read();

    // Host and port go to this process's environment only.
    EXPECT_EQ(tm_set_parameter(3, "192.168.1.9"), 0);
    EXPECT_EQ(tm_set_parameter(4, "7000"), 0);
    EXPECT_STREQ(getenv("VELDAN_Server"), "192.168.1.9");
    EXPECT_STREQ(getenv("VELDAN_TM"), "7000");
    EXPECT_EQ(take(tm_get_parameter(3)), "192.168.1.9");
    EXPECT_EQ(read(), before);

    // The numbers that cannot be stored: 0, 1 and 5 are readable parameters without a setter, 7
    // and -1 are unknown.
    for (int number : {0, 1, 5, 7, -1}) {
        SCOPED_TRACE(number);
        EXPECT_EQ(tm_set_parameter(number, "x"), -1);
    }
    // SetUp unset both variables, so null shows that the refused stores for 5 and 1 did not reach
    // the environment.
    EXPECT_EQ(getenv("VELDAN_SERVER_THREADED"), nullptr);
    EXPECT_EQ(getenv("VELDAN_Pelgo_Client_Home"), nullptr);
    EXPECT_EQ(take(tm_get_parameter(0)), home_);
    EXPECT_EQ(read(), before);

    ASSERT_EQ(tm_set_parameter(6, "stream/two"), 0);
    EXPECT_EQ(take(get_value_for_key("lastfile", "d")), "stream/two");

    // Storing parameter 2 moves the default mark to the named site. Reading it back still gives
    // null, so the change is confirmed through the name of the default site.
    ASSERT_EQ(tm_set_parameter(2, "other"), 0);
    EXPECT_EQ(take(tm_get_parameter(2)), "<null>");
    EXPECT_EQ(take(get_value_for_key("name", nullptr)), "other");
    // "other" has no lastfile. The "stream/two" stored a moment ago belongs to "d", which is no
    // longer the default.
    EXPECT_EQ(take(tm_get_parameter(6)), "<null>");
    EXPECT_EQ(tm_set_parameter(2, "missing"), -1);
    EXPECT_EQ(take(get_value_for_key("name", nullptr)), "other");
}

// Memory that runs out after a number of allocations.
int allocations_left = 0;
// Stands in for realloc and keeps its contract: on failure the old block stays valid and still
// belongs to the caller. The counter goes on falling below zero, so once memory has run out it
// stays out.
void *failing_resize(void *block, std::size_t bytes)
{
    return allocations_left-- > 0 ? realloc(block, bytes) : nullptr;
}
// Draws on the same counter as failing_resize, so a budget covers both kinds of allocation in the
// order in which they are requested.
char *failing_copy(const char *text)
{
    return allocations_left-- > 0 ? strdup(text) : nullptr;
}

TEST(SiteList, RunningOutOfMemoryKeepsTheListWellFormed)
{
    const std::string text =
        "<tmconfig><site><name>a</name></site><site><name>b</name></site>"
        "<site><name>c</name></site></tmconfig>";
    XmlDocPtr doc = parse_xml_memory(text.data(), static_cast<int>(text.size()));
    ASSERT_TRUE(doc);
    const SiteListMemory memory = {failing_resize, failing_copy};
    const std::vector<std::string> all = {"a", "b", "c"};

    // Each site takes two allocations: a slot and its name.
    for (int budget = 0; budget <= 6; ++budget) {
        SCOPED_TRACE(budget);
        // Set again for each round, because the previous one has used it up.
        allocations_left = budget;
        int count = -1;
        char **names = collect_site_names(xmlDocGetRootElement(doc.get()), &count, memory);
        // Halving rounds down to the sites that got both allocations. With a budget of 3, "a"
        // takes two, "b" gets its slot but not its name, and the count is 1.
        ASSERT_EQ(count, budget / 2);
        // A budget of 1 is the telling one: a slot is obtained but no name, and the result must be
        // null, not an array without entries.
        EXPECT_EQ(names == nullptr, count == 0);
        std::vector<std::string> listed;
        for (int i = 0; i < count; ++i) listed.push_back(take(names[i]));
        free(names);
        // What was collected before the failure is kept, in document order, so a short list is a
        // prefix of the full one.
        EXPECT_EQ(listed, std::vector<std::string>(all.begin(), all.begin() + count));
    }
}

}  // namespace
