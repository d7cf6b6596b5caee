// Internals of the configuration file "$HOME/.pelgorc" shared by the site
// operations and the numbered parameters.
//
// Every operation parses the whole file and, when it changes something,
// writes the whole document back.  A change is made under an exclusive lock
// on a lock file beside the configuration file (".pelgorc.lock", beside the
// file a symbolic link leads to), held from parsing to the end of the
// write, so that concurrent changes by several processes are all kept.
//
// The file's own rights decide whether it may be changed at all.  A change
// normally writes a new copy beside the file and renames it over the old
// one: readers, who take no lock, see either the old or the new file.  When
// a new copy would do harm (the file has other hard links, belongs to
// another user) or cannot be made (the directory is closed to the user),
// the file is overwritten in place instead, as an editor would.
//
// The file is read only when it is a regular file, and never through a
// blocking open; a document that declares entities is refused whole.
#ifndef TMCLIENT_CONFIG_FILE_H
#define TMCLIENT_CONFIG_FILE_H

#include <time.h>

#include <cstddef>
#include <cstdlib>
#include <memory>

#include "common/malloc_text.h"
#include "common/unique_fd.h"
#include "common/xml_handles.h"

// The location of the configuration file: $HOME "/" ".pelgorc", or null
// without HOME (or without memory).
MallocText find_config_file();

// Parses the configuration file.  0 with the document in `doc` and its root
// element in `root`; -1 when there is no location, no file, the file is not
// XML or its root is not "tmconfig" (any case), and then `doc` holds nothing.
int open_config_file(XmlDocPtr &doc, xmlNode *&root);

class ConfigLock;

// Writes the whole document, formatted, to the configuration file (see
// replace_config_file); the caller holds `lock`.  0, or -1 with the old file
// untouched when there is no location, the document could not be read back
// as written (an element name that is not a valid XML name, a value with
// characters XML cannot carry), or the file may not or cannot be written.
int write_config_file(xmlDoc *doc, const ConfigLock &lock);

// The first "site" child of root holding a "default" child, or null.
xmlNode *find_site_default(xmlNode *root);

// The first "site" child of root whose first "name" child has the text
// `name` (compared exactly), or null.  Sites without a name, or with an
// empty one, are passed over.
xmlNode *find_site_named(xmlDoc *doc, xmlNode *root, const char *name);

// The first child element of `element` whose name equals `name` regardless
// of case, or null.
xmlNode *get_node_named(xmlNode *element, const char *name);

// An exclusive advisory lock on the lock file beside the configuration file;
// released when the holder goes.  Serialises read-modify-write changes.
class ConfigLock {
public:
    ConfigLock() = default;
    // Closing the descriptor releases the lock.
    ~ConfigLock() = default;
    ConfigLock(ConfigLock &&other) noexcept = default;
    ConfigLock &operator=(ConfigLock &&) = delete;
    ConfigLock(const ConfigLock &) = delete;
    ConfigLock &operator=(const ConfigLock &) = delete;

    bool held() const { return fd_.valid(); }
    // When the lock was taken: a writer's copy older than this belongs to a
    // writer that died.
    const struct timespec &locked_at() const { return locked_at_; }

private:
    friend ConfigLock lock_config_file();
    explicit ConfigLock(int fd) : fd_(fd) {}
    UniqueFd fd_;
    struct timespec locked_at_ = {0, 0};
};

// Waits for the exclusive lock; a holder with held() false when there is no
// location or the lock file cannot be opened.  Where no lock file can be
// made (a directory closed to the user), the configuration file itself is
// locked.
ConfigLock lock_config_file();

// Writes `size` bytes as the whole new content of the configuration file
// (the file a symbolic link leads to); the caller holds `lock`.
// - A file that cannot be opened for writing, or is not a regular file,
//   gives -1 and stays untouched.
// - A file with more than one link, of another owner, or in a directory the
//   user cannot write is overwritten in place (space reserved, written,
//   cut to length, synced).
// - Otherwise, and for a file not there yet, a new copy "<file>.tmp.XXXXXX"
//   is written, synced and renamed over it, keeping its permission bits;
//   copies left by writers killed earlier are removed first.
// 0, or -1.
int replace_config_file(const ConfigLock &lock, const char *content, std::size_t size);

// How the site list obtains memory (resize behaves as realloc, copy as
// strdup; both release with free); replaceable so that running out of
// memory can be exercised.
struct SiteListMemory {
    void *(*resize)(void *block, std::size_t bytes);
    char *(*copy)(const char *text);
};
extern const SiteListMemory kSystemMemory;

// The names of the listed sites under root (see get_site_list), obtained
// through `memory`.  When memory runs out the entries stored so far are
// returned, *count holding their number; nothing leaks.
char **collect_site_names(xmlNode *root, int *count, const SiteListMemory &memory);

#endif
