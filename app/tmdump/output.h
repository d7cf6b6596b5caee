// Where tmdump's rows go, so that a failed or interrupted export never
// destroys the user's file: an export into FILE is written into
// FILE.partial beside it and renamed over FILE only when it completes; a
// failure leaves FILE as it was and the whole rows so far in FILE.partial.
// Following writes FILE in place (readers watch it grow), and refuses an
// existing non-empty FILE unless told to overwrite it.
#ifndef TMDUMP_OUTPUT_H
#define TMDUMP_OUTPUT_H

#include <cstddef>
#include <string>

namespace tmdump {

// The name of the file an export into `path` is written to until it
// completes.
std::string partial_name(const std::string &path);

// What is wrong with `path` as a file to create, in words ("the directory
// D does not exist", "F is a directory"); empty when nothing is seen wrong.
// Used after a failed open, and before it for what an open cannot tell.
std::string path_problem(const std::string &path);

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();  // as abandon(), for a return that did neither
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // path empty or "-": standard output.  in_place: write `path` itself
    // (following); an existing non-empty file is then refused unless
    // overwrite.  open_fd: false for a file another writer creates itself
    // (NetCDF), which gets write_path() and is only checked here.  False
    // with *error (one line) when the file cannot be used.
    bool open(const std::string &path, bool in_place, bool overwrite, bool open_fd, std::string *error);

    bool to_stdout() const { return path_.empty(); }
    // The file the rows go to (FILE.partial, or FILE in place).
    const std::string &write_path() const { return write_path_; }
    // For messages: "standard output" or the file written.
    std::string name() const { return to_stdout() ? "standard output" : write_path_; }

    // Appends `text` (whole rows).  On failure the file is cut back to the
    // rows before this call, so that it never ends in part of a row.
    bool write(const char *text, std::size_t size, std::string *error);
    bool write(const std::string &text, std::string *error) { return write(text.data(), text.size(), error); }
    // Marks the rows in the file; the partial file is kept after a failure
    // only when it holds some.
    void add_rows(long long rows) { rows_ += rows; }

    // The export completed: close and rename over FILE.
    bool commit(std::string *error);
    // The export failed or was interrupted: close; the text to add to the
    // message about what became of the file ("FILE is unchanged; the N
    // rows so far are in FILE.partial"), empty when there is nothing to say.
    std::string abandon();

private:
    std::string path_, write_path_;
    bool in_place_ = false;
    int fd_ = -1;
    long long committed_ = 0;  // bytes of whole rows in the file
    long long rows_ = 0;
    bool open_ = false;
};

}  // namespace tmdump

#endif
