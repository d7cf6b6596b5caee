// Temporary directories for tests.
//
//     TempDir dir;        // a fresh directory under $TMPDIR (or /tmp),
//     dir.path();         // removed with its contents on destruction
//
//     PrivateHome home;   // HOME is a fresh empty directory (no user sites
//     home.path();        // file) until destruction, which restores HOME
//
// A test fixture holds either as a member; a suite that shares one across
// its tests makes it in SetUpTestSuite and deletes it in TearDownTestSuite.
// Failures to make the directory throw std::runtime_error.
#ifndef TMCLIENT_TEST_TEMP_DIR_H
#define TMCLIENT_TEST_TEMP_DIR_H

#include <string>

class TempDir {
public:
    // The directory's name begins with `tag` and a dash.
    explicit TempDir(const std::string &tag = "tmclient-test");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

class PrivateHome {
public:
    PrivateHome();
    ~PrivateHome();
    PrivateHome(const PrivateHome &) = delete;
    PrivateHome &operator=(const PrivateHome &) = delete;
    const std::string &path() const { return dir_.path(); }

private:
    TempDir dir_;
    bool had_home_ = false;
    std::string old_home_;
};

#endif
