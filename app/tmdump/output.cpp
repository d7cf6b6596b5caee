/*
 * Sends an export's bytes to standard output or a file and decides what a failure leaves on disk.
 * open() settles the target: standard output, the path itself, or a partial file beside it.
 * write() then appends, with committed_ marking the end of the last complete call. A run ends in
 * commit(), which renames a partial file into place, or in abandon(), which keeps or deletes it.
 * An empty path_ marks standard output throughout, and open_ tells the destructor whether an
 * ending is still owed.
 */
#include "output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tmdump {

std::string partial_name(const std::string &path)
{
    return path + ".partial";
}

std::string path_problem(const std::string &path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        return path + " is a directory: give a file name";
    // Without a slash the directory is the current one: "out.csv" gives ".", "/out.csv" gives "/",
    // "data/out.csv" gives "data".
    const std::size_t slash = path.find_last_of('/');
    const std::string directory = slash == std::string::npos ? std::string(".")
                                  : slash == 0               ? std::string("/")
                                                             : path.substr(0, slash);
    if (::stat(directory.c_str(), &info) != 0)
        return errno == ENOENT || errno == ENOTDIR ? "the directory " + directory + " does not exist"
                                                   : directory + ": " + std::strerror(errno);
    if (!S_ISDIR(info.st_mode)) return directory + " is not a directory";
    // The file is written beside FILE and renamed: the directory must take
    // new files.
    if (::access(directory.c_str(), W_OK | X_OK) != 0)
        return "the directory " + directory + " does not let this user create files";
    // A rename needs only the directory's permission, so a write-protected FILE would be replaced
    // if this check did not refuse it.
    if (::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), W_OK) != 0)
        return path + " is not writable for this user";
    return "";
}

OutputFile::~OutputFile()
{
    if (open_) abandon();
}

bool OutputFile::open(const std::string &path, bool in_place, bool overwrite, bool open_fd,
                      std::string *error)
{
    if (path.empty() || path == "-") {
        fd_ = STDOUT_FILENO;
        open_ = true;
        return true;
    }
    path_ = path;
    in_place_ = in_place;
    const std::string problem = path_problem(path);
    if (!problem.empty()) {
        *error = "cannot create " + path + ": " + problem;
        return false;
    }
    struct stat info {};
    if (in_place && !overwrite && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        info.st_size > 0) {
        *error = path +
                 " exists and is not empty: following writes its file in place; give --overwrite to "
                 "replace it, or another file";
        return false;
    }
    // A device, pipe or socket (/dev/null, a FIFO a reader drains) is not a
    // file to replace: it is written directly, and never renamed over.
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) in_place = true;
    // Stored again because a device or pipe may just have turned in_place on: commit() must not
    // rename over it, nor abandon() unlink it.
    in_place_ = in_place;
    write_path_ = in_place ? path : partial_name(path);
    // Without open_fd, fd_ stays -1 and only the name is settled; commit() and abandon() then skip
    // the close.
    if (open_fd) {
        fd_ = ::open(write_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            *error = "cannot create " + write_path_ + ": " + std::strerror(errno);
            return false;
        }
        // The file that replaces FILE keeps FILE's permissions.
        if (!in_place && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            ::fchmod(fd_, info.st_mode & 07777);
    }
    open_ = true;
    return true;
}

bool OutputFile::write(const char *text, std::size_t size, std::string *error)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd_, text + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno, so it is reported as a full disk.
            const int cause = n < 0 ? errno : ENOSPC;
            // Whole rows only: what this call wrote goes again.
            if (!to_stdout() && ::ftruncate(fd_, committed_) == 0) ::lseek(fd_, committed_, SEEK_SET);
            *error = "cannot write to " + name() + ": " + std::strerror(cause);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // Moves only once the whole text is out: after 300 good bytes, a failure 40 bytes into the
    // next call cuts the file back to 300.
    committed_ += static_cast<long long>(size);
    return true;
}

bool OutputFile::commit(std::string *error)
{
    open_ = false;
    if (to_stdout()) return true;
    if (fd_ >= 0) {
        // close() can report a write error delayed until now, so the rename waits for its result.
        const int rc = ::close(fd_);
        fd_ = -1;
        if (rc != 0) {
            *error = "cannot write to " + write_path_ + ": " + std::strerror(errno);
            open_ = true;  // abandon() says where the rows are
            return false;
        }
    }
    if (!in_place_ && ::rename(write_path_.c_str(), path_.c_str()) != 0) {
        *error = "cannot rename " + write_path_ + " to " + path_ + ": " + std::strerror(errno);
        open_ = true;
        return false;
    }
    return true;
}

std::string OutputFile::abandon()
{
    const bool was_open = open_;
    open_ = false;
    if (to_stdout()) return "";
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // In place, FILE itself was written, so it cannot be called unchanged.
    if (!was_open || in_place_) return "";
    if (rows_ == 0) {
        ::unlink(write_path_.c_str());
        return path_ + " is unchanged";
    }
    return path_ + " is unchanged; the " + std::to_string(rows_) + (rows_ == 1 ? " row" : " rows") +
           " so far are in " + write_path_;
}

}  // namespace tmdump
