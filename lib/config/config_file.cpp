// Locating, parsing, locking and atomically replacing the configuration file.
#include "config/config_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "common/regular_file.h"

namespace {

constexpr const char kFileName[] = ".pelgorc";
constexpr const char kLockSuffix[] = ".lock";
// A new copy is written as "<file>.tmp.XXXXXX" before it is renamed into
// place; a name of exactly this form beside the file is a writer's copy.
constexpr const char kTemporaryInfix[] = ".tmp.";
constexpr const char kTemporaryLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kTemporaryLength = 6;
// Symbolic links followed before giving up, as the kernel does.
constexpr int kMaxLinks = 40;

bool is_element_named(const xmlNode *node, const char *name)
{
    return node->type == XML_ELEMENT_NODE && xmlStrcasecmp(node->name, xml_text(name)) == 0;
}

// Text of an element with references resolved, or null.
XmlString element_text(const xmlNode *element)
{
    return XmlString(xmlNodeGetContent(element));
}

bool is_blank_text(const xmlNode *node)
{
    return node->type == XML_TEXT_NODE && xmlIsBlankNode(node) != 0;
}

// Drops the whitespace between elements of the root and of each site, so
// that the formatted writer lays every element out afresh, hand-edited and
// generated parts alike.  Key texts are untouched.
void drop_layout_whitespace(xmlNode *root)
{
    if (root == nullptr) return;
    xmlNode *child = root->children;
    while (child != nullptr) {
        xmlNode *next = child->next;
        if (is_blank_text(child)) {
            xmlUnlinkNode(child);
            xmlFreeNode(child);
        } else if (is_element_named(child, "site")) {
            for (xmlNode *inner = child->children; inner != nullptr;) {
                xmlNode *following = inner->next;
                if (is_blank_text(inner)) {
                    xmlUnlinkNode(inner);
                    xmlFreeNode(inner);
                }
                inner = following;
            }
        }
        child = next;
    }
}

// A temporary file removed when the holder goes, unless it was renamed into
// place.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
    ~TemporaryFile()
    {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile &) = delete;
    TemporaryFile &operator=(const TemporaryFile &) = delete;

    const char *path() const { return path_.c_str(); }
    void keep() { path_.clear(); }

private:
    std::string path_;
};

std::string directory_of(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The file that `path` finally names once symbolic links are followed; it
// need not exist.  Empty when the links loop.
std::string follow_links(std::string path)
{
    for (int hop = 0; hop < kMaxLinks; ++hop) {
        struct stat status;
        if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
        std::vector<char> target(static_cast<std::size_t>(status.st_size > 0 ? status.st_size : 255) + 1);
        const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
        if (length < 0 || static_cast<std::size_t>(length) >= target.size()) return std::string();
        const std::string link(target.data(), static_cast<std::size_t>(length));
        path = link[0] == '/' ? link : directory_of(path) + "/" + link;
    }
    return std::string();
}

// The configuration file behind the location, links followed; empty when
// there is none.
std::string config_target()
{
    MallocText location = find_config_file();
    if (!location) return std::string();
    return follow_links(location.get());
}

bool write_all(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool clear_nonblocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

void sync_directory(const std::string &directory)
{
    UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());
}

std::string base_name_of(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool is_temporary_suffix(const char *suffix)
{
    std::size_t length = 0;
    for (; suffix[length] != '\0'; ++length)
        if (std::strchr(kTemporaryLetters, suffix[length]) == nullptr) return false;
    return length == kTemporaryLength;
}

bool older_than(const struct timespec &modified, const struct timespec &moment)
{
    return modified.tv_sec < moment.tv_sec ||
           (modified.tv_sec == moment.tv_sec && modified.tv_nsec < moment.tv_nsec);
}

// Removes the new copies that earlier writers left when they were killed
// between creating and renaming them.  Only this writer's own kind of name
// counts, only regular files of this user, and only those last changed
// before the lock was taken: every writer creates its copy under the lock,
// so no such file belongs to a writer still at work.
void remove_leftovers(const std::string &target, const struct timespec &locked_at)
{
    UniqueFd directory(::open(directory_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0) return;
    // The listing owns a descriptor of its own, close-on-exec like every other.
    UniqueFd listing_fd(::fcntl(directory.get(), F_DUPFD_CLOEXEC, 3));
    if (!listing_fd.valid()) return;
    std::unique_ptr<DIR, int (*)(DIR *)> listing(::fdopendir(listing_fd.get()), ::closedir);
    if (!listing) return;
    listing_fd.release();  // closed with the listing from now on
    const std::string prefix = base_name_of(target) + kTemporaryInfix;
    while (const dirent *entry = ::readdir(listing.get())) {
        if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0) continue;
        if (!is_temporary_suffix(entry->d_name + prefix.size())) continue;
        struct stat status;
        if (::fstatat(directory.get(), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) continue;
        if (!older_than(status.st_mtim, locked_at)) continue;
        ::unlinkat(directory.get(), entry->d_name, 0);
    }
}

// Creates a new, empty copy beside `target` with a name of the form
// "<target>.tmp.XXXXXX"; `mode` is subject to the umask.  The descriptor,
// or -1.
int create_temporary(const std::string &target, mode_t mode, std::string &path)
{
    constexpr std::size_t kLetters = sizeof kTemporaryLetters - 1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[kTemporaryLength];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return -1;
        path = target + kTemporaryInfix;
        for (unsigned char byte : random) path += kTemporaryLetters[byte % kLetters];
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Writes a new copy beside the target and renames it over the target:
// readers see the old or the new file, never a part.  `existing` describes
// the file replaced (its permission bits and group are kept), or is null
// when there is none yet.
int replace_atomically(const std::string &target, const struct stat *existing, const char *content,
                       std::size_t size)
{
    std::string path;
    // A new file gets what the umask allows, as any file the user creates.
    UniqueFd fd(create_temporary(target, existing != nullptr ? 0600 : 0666, path));
    if (fd.get() < 0) return -1;
    TemporaryFile temporary(path);

    if (existing != nullptr) {
        if (existing->st_gid != ::getegid()) {
            // Keep the group when the user may; otherwise the user's own.
            const int kept_group = ::fchown(fd.get(), static_cast<uid_t>(-1), existing->st_gid);
            (void)kept_group;
        }
        if (::fchmod(fd.get(), existing->st_mode & 07777) != 0) return -1;
    }
    if (!write_all(fd.get(), content, size)) return -1;
    if (::fsync(fd.get()) != 0) return -1;
    if (!fd.close()) return -1;
    if (::rename(temporary.path(), target.c_str()) != 0) return -1;
    temporary.keep();
    sync_directory(directory_of(target));
    return 0;
}

// Overwrites the open file itself: its inode, links, owner and rights stay.
// The space is reserved first, so a full disk fails the change before the
// old content is touched wherever the file system can reserve.
int write_in_place(int fd, const char *content, std::size_t size)
{
    const off_t length = static_cast<off_t>(size);
    if (::fallocate(fd, 0, 0, length) != 0 && errno != EOPNOTSUPP && errno != ENOSYS) return -1;
    if (!write_all(fd, content, size)) return -1;
    if (::ftruncate(fd, length) != 0) return -1;
    return ::fsync(fd) == 0 ? 0 : -1;
}

// Writes the whole new content to `target` (links already followed).
int write_file(const std::string &target, const char *content, std::size_t size,
               const struct timespec &locked_at)
{
    // The file's own rights decide first: one that cannot be opened for
    // writing is never replaced behind the owner's back.
    UniqueFd existing(::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (existing.get() < 0) {
        if (errno != ENOENT) return -1;
        remove_leftovers(target, locked_at);
        return replace_atomically(target, nullptr, content, size);
    }
    struct stat status;
    if (::fstat(existing.get(), &status) != 0 || !S_ISREG(status.st_mode)) return -1;
    if (!clear_nonblocking(existing.get())) return -1;

    // A new copy would split a hard link, take the file from its owner, or
    // cannot be made in a directory closed to the user: the file is then
    // overwritten where it is.
    const bool in_place = status.st_nlink > 1 || status.st_uid != ::geteuid() ||
                          ::faccessat(AT_FDCWD, directory_of(target).c_str(), W_OK | X_OK, AT_EACCESS) != 0;
    if (in_place) return write_in_place(existing.get(), content, size);
    remove_leftovers(target, locked_at);
    return replace_atomically(target, &status, content, size);
}

}  // namespace

MallocText find_config_file()
{
    const char *home = std::getenv("HOME");
    if (home == nullptr) return nullptr;
    const std::size_t size = std::strlen(home) + 1 + std::strlen(kFileName) + 1;
    MallocText location(static_cast<char *>(std::malloc(size)));
    if (location) std::snprintf(location.get(), size, "%s%s%s", home, "/", kFileName);
    return location;
}

int open_config_file(XmlDocPtr &doc, xmlNode *&root)
{
    doc.reset();
    root = nullptr;
    try {
        MallocText location = find_config_file();
        if (!location) return -1;
        // Only a regular file is read, and never by a blocking open: a FIFO
        // or a device at the location is refused at once.
        std::string content;
        if (!read_regular_file(location.get(), content)) return -1;
        XmlDocPtr parsed = parse_xml_memory(content.data(), static_cast<int>(content.size()));
        if (!parsed) return -1;
        xmlNode *top = xmlDocGetRootElement(parsed.get());
        if (top == nullptr || !is_element_named(top, "tmconfig")) return -1;
        doc = std::move(parsed);
        root = top;
        return 0;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

int write_config_file(xmlDoc *doc, const ConfigLock &lock)
{
    if (doc == nullptr) return -1;
    drop_layout_whitespace(xmlDocGetRootElement(doc));

    xmlChar *dumped = nullptr;
    int size = 0;
    xmlDocDumpFormatMemory(doc, &dumped, &size, 1);
    XmlString content(dumped);
    if (!content || size <= 0) return -1;

    // A key name that is no XML name, or a value with characters XML cannot
    // carry, would leave a file that no later call can parse and so lose
    // every setting in it: such a document is never written.
    if (!parse_xml_memory(as_chars(content.get()), size)) return -1;
    return replace_config_file(lock, as_chars(content.get()), static_cast<std::size_t>(size));
}

xmlNode *get_node_named(xmlNode *element, const char *name)
{
    if (element == nullptr || name == nullptr) return nullptr;
    for (xmlNode *child = element->children; child != nullptr; child = child->next)
        if (is_element_named(child, name)) return child;
    return nullptr;
}

xmlNode *find_site_default(xmlNode *root)
{
    if (root == nullptr) return nullptr;
    for (xmlNode *site = root->children; site != nullptr; site = site->next)
        if (is_element_named(site, "site") && get_node_named(site, "default") != nullptr) return site;
    return nullptr;
}

xmlNode *find_site_named(xmlDoc * /*doc*/, xmlNode *root, const char *name)
{
    if (root == nullptr || name == nullptr) return nullptr;
    for (xmlNode *site = root->children; site != nullptr; site = site->next) {
        if (!is_element_named(site, "site")) continue;
        const xmlNode *name_node = get_node_named(site, "name");
        if (name_node == nullptr) continue;
        XmlString text = element_text(name_node);
        if (!text || text.get()[0] == '\0') continue;
        if (std::strcmp(as_chars(text.get()), name) == 0) return site;
    }
    return nullptr;
}

ConfigLock lock_config_file()
{
    try {
        const std::string target = config_target();
        if (target.empty()) return ConfigLock();
        const std::string path = target + kLockSuffix;
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
        // A lock file made by another user may be readable only; a shared
        // descriptor still takes the lock.
        if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        // In a directory closed to the user no lock file can be made, and no
        // new copy either: such changes are made in place, so the file
        // itself carries the lock.
        if (fd < 0 && errno == ENOENT)
            fd = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) return ConfigLock();
        ConfigLock lock(fd);
        while (::flock(fd, LOCK_EX) != 0)
            if (errno != EINTR) return ConfigLock();
        ::clock_gettime(CLOCK_REALTIME, &lock.locked_at_);
        return lock;
    } catch (const std::bad_alloc &) {
        return ConfigLock();
    }
}

int replace_config_file(const ConfigLock &lock, const char *content, std::size_t size)
{
    if (!lock.held()) return -1;
    try {
        const std::string target = config_target();
        if (target.empty()) return -1;
        return write_file(target, content, size, lock.locked_at());
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

const SiteListMemory kSystemMemory = {std::realloc, ::strdup};

char **collect_site_names(xmlNode *root, int *count, const SiteListMemory &memory)
{
    *count = 0;
    char **names = nullptr;
    int stored = 0;
    for (xmlNode *site = root->children; site != nullptr; site = site->next) {
        if (!is_element_named(site, "site")) continue;
        const xmlNode *name_node = get_node_named(site, "name");
        if (name_node == nullptr) continue;
        XmlString text = element_text(name_node);
        if (!text || text.get()[0] == '\0') continue;

        void *grown = memory.resize(names, static_cast<std::size_t>(stored + 1) * sizeof(char *));
        if (grown == nullptr) break;
        names = static_cast<char **>(grown);
        char *copy = memory.copy(as_chars(text.get()));
        if (copy == nullptr) break;
        names[stored++] = copy;
    }
    *count = stored;
    if (stored == 0) {
        std::free(names);
        return nullptr;
    }
    return names;
}
