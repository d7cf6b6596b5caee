// The data root: client paths resolved inside it, directory catalogues, and
// the files that belong to a domain.
#ifndef TMSIM_DATA_ROOT_H
#define TMSIM_DATA_ROOT_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "file_cache.h"
#include "exchange/wire.h"

namespace tmsim {

enum class PathError {
    kNone,
    kRefused,   // leaves the data root: "..", an absolute name, a link out
    kNotFound,  // nothing there, or not readable
};

class DataRoot {
public:
    // `real_root` is the canonical (realpath) form of the data root.
    explicit DataRoot(std::string real_root)
        : root_(std::move(real_root)), cache_(std::make_shared<FileCache>())
    {
    }

    const std::string &path() const { return root_; }
    // The packet files, first-packet times and listings read under the root.
    FileCache &cache() const { return *cache_; }

    // Resolves a path relative to the data root.  Empty and "." components
    // are skipped; ".." is refused; the result must lie inside the root once
    // symbolic links are resolved.  On success *real is the canonical path
    // and *relative its normalised form relative to the root ("" for the
    // root itself).
    PathError resolve(const std::string &path, std::string *real, std::string *relative) const;

    // Resolves a stream name: a chooser URL (its catalogue path), or a path
    // relative to the data root, "+" first marking the archive root (the
    // data root itself).  A plain name that starts with "/" is absolute and
    // refused.
    PathError resolve_stream_name(const std::string &name, std::string *real, std::string *relative) const;

    // The catalogue of a directory as XML: one <file nm ty [sz] [ur8]/>
    // element per entry, ty "d" for a directory, "daq" for a data-acquisition
    // list (a file named *.daq), "f" for any other regular file.  Hidden
    // entries, special files and links leading out of the root are left out.
    std::string catalogue_xml(const std::string &real_dir, const std::string &relative,
                              std::int64_t epoch_days) const;

    // Regular files (paths relative to the root, sorted) that belong to a
    // domain: a directory named like the mission and, below it, one named
    // like the instrument (both compared ignoring case) lie on the path.
    // Links are not followed; hidden entries and *.daq lists are skipped.
    std::vector<std::string> domain_files(const std::string &mission, const std::string &instrument) const;

private:
    std::string root_;
    std::shared_ptr<FileCache> cache_;
};

// True when a catalogue file name carries its own time: year at 0-based
// characters 11-14, day of year at 16-18, hour at 20-21 and minute at 22-23.
bool name_carries_time(const std::string &name);

bool is_daq_name(const std::string &name);

// Text escaped for an XML attribute value.
std::string xml_escape(const std::string &text);

}  // namespace tmsim

#endif
