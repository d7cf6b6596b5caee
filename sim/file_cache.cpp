/*
 * Caches packet indexes, first-packet times and directory listings, each in its own map keyed by
 * path and checked against a fresh Identity. One mutex guards all three maps and stays locked
 * while a file is read, so a second thread asking for the same file waits and then finds the
 * entry. Packet files are held weakly by the map and strongly by `recent_` and the callers.
 */
#include "file_cache.h"

#include <dirent.h>

#include <algorithm>

namespace tmsim {

namespace {

struct DirCloser {
    void operator()(DIR *d) const { ::closedir(d); }
};

// Called before an insertion, so a map never passes 100000 entries. Clearing invalidates every
// iterator into it.
template <typename Map>
void bound(Map *map)
{
    if (map->size() >= 100000) map->clear();
}

}  // namespace

FileCache::Identity FileCache::identity_of(const struct stat &st, std::int64_t epoch_days)
{
    // epoch_days belongs to the identity because the loaders take it: the same bytes under another
    // epoch are a different entry version.
    Identity id;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtime_ns = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    id.epoch_days = epoch_days;
    return id;
}

std::shared_ptr<const PacketFile> FileCache::packet_file(const std::string &real_path,
                                                         std::int64_t epoch_days, std::string *why)
{
    struct stat st;
    if (::stat(real_path.c_str(), &st) != 0) return load_packet_file(real_path, epoch_days, why);
    // Taken before the read: if the file grows in between, the stored identity is the older one
    // and the next call sees a mismatch.
    const Identity id = identity_of(st, epoch_days);
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = packet_files_.find(real_path);
    if (it != packet_files_.end() && it->second.identity == id) {
        // A non-empty `why` marks a remembered failure, so an unchanged bad file is not read
        // again.
        if (!it->second.why.empty()) {
            *why = it->second.why;
            return nullptr;
        }
        if (auto file = it->second.file.lock()) return file;
    }
    // A file that grew since (same file, more bytes) keeps its index and
    // only its new bytes are read; any other change reads it afresh.
    std::shared_ptr<const PacketFile> file;
    if (it != packet_files_.end() && it->second.why.empty() && it->second.identity.dev == id.dev &&
        it->second.identity.ino == id.ino && it->second.identity.epoch_days == id.epoch_days &&
        it->second.identity.size < id.size) {
        if (auto old = it->second.file.lock()) file = extend_packet_file(*old, real_path, epoch_days, why);
    }
    // Only after the last use of `it`, which a clear would invalidate. Files still held elsewhere
    // survive a clear.
    bound(&packet_files_);
    if (!file) file = load_packet_file(real_path, epoch_days, why);
    PacketEntry &entry = packet_files_[real_path];
    entry.identity = id;
    entry.file = file;
    entry.why = file ? std::string() : *why;
    if (file) {
        recent_.push_back(file);
        if (recent_.size() > kRecentFiles) recent_.pop_front();
    }
    return file;
}

bool FileCache::first_packet_ur8(const std::string &real_path, const struct stat &st, std::int64_t epoch_days,
                                 double *ur8)
{
    const Identity id = identity_of(st, epoch_days);
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = first_times_.find(real_path);
    if (it == first_times_.end() || !(it->second.identity == id)) {
        bound(&first_times_);
        TimeEntry entry{id, false, 0.0};
        // Qualified because the member of the same name hides the free function. A failure is
        // stored too, as ok = false.
        entry.ok = tmsim::first_packet_ur8(real_path, epoch_days, &entry.ur8);
        it = first_times_.insert_or_assign(real_path, entry).first;
    }
    *ur8 = it->second.ur8;
    return it->second.ok;
}

// Adding, removing or renaming an entry changes the directory's modification time, which retires
// the listing. A directory that cannot be opened gives an empty list that is not stored.
std::vector<std::string> FileCache::list_directory(const std::string &dir)
{
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    const Identity id = identity_of(st, 0);
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = listings_.find(dir);
    if (it != listings_.end() && it->second.identity == id) return it->second.names;

    std::vector<std::string> names;
    std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));  // opendir opens close-on-exec
    if (!d) return names;
    while (const dirent *e = ::readdir(d.get())) {
        if (e->d_name[0] == '.') continue;  // hidden entries, "." and ".."
        names.emplace_back(e->d_name);
    }
    std::sort(names.begin(), names.end());
    bound(&listings_);
    listings_[dir] = ListEntry{id, names};
    return names;
}

}  // namespace tmsim
