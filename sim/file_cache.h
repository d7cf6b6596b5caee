// One copy of each file for every connection: packet files read and
// indexed once, first-packet times and directory listings read once.  An
// entry is used again while the file (or directory) keeps its device, inode,
// size and modification time, and rebuilt when any of them changes; a
// packet file that only grew (same device and inode, larger) is indexed
// from where its last version ended.  Thread-safe.
#ifndef TMSIM_FILE_CACHE_H
#define TMSIM_FILE_CACHE_H

#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "packets.h"

namespace tmsim {

class FileCache {
public:
    // The read, indexed packet file at a canonical path; null with the
    // reason in *why when it is not a packet stream.
    std::shared_ptr<const PacketFile> packet_file(const std::string &real_path, std::int64_t epoch_days,
                                                  std::string *why);

    // Time of the first packet of the file `st` describes (see packets.h).
    bool first_packet_ur8(const std::string &real_path, const struct stat &st, std::int64_t epoch_days,
                          double *ur8);

    // Entries of a directory other than hidden ones, sorted byte-wise.
    std::vector<std::string> list_directory(const std::string &dir);

private:
    // What identifies one version of a file.
    struct Identity {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        std::int64_t mtime_ns = 0;
        std::int64_t epoch_days = 0;
        bool operator==(const Identity &o) const
        {
            return dev == o.dev && ino == o.ino && size == o.size && mtime_ns == o.mtime_ns &&
                   epoch_days == o.epoch_days;
        }
    };
    static Identity identity_of(const struct stat &st, std::int64_t epoch_days);

    struct PacketEntry {
        Identity identity;
        std::weak_ptr<const PacketFile> file;  // alive while a connection or `recent_` holds it
        std::string why;                       // for a file that is not a packet stream
    };
    struct TimeEntry {
        Identity identity;
        bool ok;
        double ur8;
    };
    struct ListEntry {
        Identity identity;
        std::vector<std::string> names;
    };

    // Files kept in memory although no connection reads them now, so that a
    // client that opens the same stream again and again finds the index.
    static constexpr std::size_t kRecentFiles = 8;
    // Beyond this many entries a table starts afresh rather than grow.
    static constexpr std::size_t kMaxEntries = 100000;

    std::mutex mutex_;
    std::map<std::string, PacketEntry> packet_files_;
    std::deque<std::shared_ptr<const PacketFile>> recent_;
    std::map<std::string, TimeEntry> first_times_;
    std::map<std::string, ListEntry> listings_;
};

}  // namespace tmsim

#endif
