// Locating, parsing, locking and atomically replacing the configuration file.
#include "config/config_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr const char kFileName[] = ".pelgorc";
constexpr const char kLockSuffix[] = ".lock";
// Symbolic links followed before giving up, as the kernel does.
constexpr int kMaxLinks = 40;

const xmlChar *xml_text(const char *text)
{
    return reinterpret_cast<const xmlChar *>(text);
}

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

// A descriptor closed when the holder goes.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    int get() const { return fd_; }
    // Closes now and reports whether the close succeeded (a deferred write
    // error shows up here).
    bool close()
    {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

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
    HeapText location = find_config_file();
    if (!location) return std::string();
    return follow_links(location.get());
}

mode_t creation_mode()
{
    // The library runs on its caller's thread only, so reading the umask by
    // setting and restoring it is safe here.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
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

void sync_directory(const std::string &directory)
{
    Descriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());
}

int replace_file(const std::string &target, const char *content, std::size_t size)
{
    struct stat status;
    const bool exists = ::stat(target.c_str(), &status) == 0;
    if (!exists && errno != ENOENT) return -1;
    const mode_t mode = exists ? (status.st_mode & 07777) : creation_mode();

    std::string pattern = target + ".XXXXXX";
    Descriptor fd(::mkostemp(&pattern[0], O_CLOEXEC));
    if (fd.get() < 0) return -1;
    TemporaryFile temporary(pattern);

    if (exists && (status.st_uid != ::geteuid() || status.st_gid != ::getegid())) {
        // Keep the owner when a privileged process changes someone's file;
        // an unprivileged one cannot and keeps its own.
        const int kept_owner = ::fchown(fd.get(), status.st_uid, status.st_gid);
        (void)kept_owner;
    }
    if (::fchmod(fd.get(), mode) != 0) return -1;
    if (!write_all(fd.get(), content, size)) return -1;
    if (::fsync(fd.get()) != 0) return -1;
    if (!fd.close()) return -1;
    if (::rename(temporary.path(), target.c_str()) != 0) return -1;
    temporary.keep();
    sync_directory(directory_of(target));
    return 0;
}

}  // namespace

HeapText find_config_file()
{
    const char *home = std::getenv("HOME");
    if (home == nullptr) return nullptr;
    const std::size_t size = std::strlen(home) + 1 + std::strlen(kFileName) + 1;
    HeapText location(static_cast<char *>(std::malloc(size)));
    if (location) std::snprintf(location.get(), size, "%s%s%s", home, "/", kFileName);
    return location;
}

int open_config_file(XmlDocPtr &doc, xmlNode *&root)
{
    doc.reset();
    root = nullptr;
    HeapText location = find_config_file();
    if (!location) return -1;
    struct stat status;
    if (::stat(location.get(), &status) != 0) return -1;

    XmlDocPtr parsed = parse_xml_file(location.get());
    if (!parsed) return -1;
    xmlNode *top = xmlDocGetRootElement(parsed.get());
    if (top == nullptr || !is_element_named(top, "tmconfig")) return -1;
    doc = std::move(parsed);
    root = top;
    return 0;
}

int write_config_file(xmlDoc *doc)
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
    return replace_config_file(as_chars(content.get()), static_cast<std::size_t>(size));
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

ConfigLock::~ConfigLock()
{
    // Closing the descriptor releases the lock.
    if (fd_ >= 0) ::close(fd_);
}

ConfigLock lock_config_file()
{
    try {
        const std::string target = config_target();
        if (target.empty()) return ConfigLock();
        const std::string path = target + kLockSuffix;
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        // A lock file made by another user may be readable only; a shared
        // descriptor still takes the lock.
        if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return ConfigLock();
        ConfigLock lock(fd);
        while (::flock(fd, LOCK_EX) != 0)
            if (errno != EINTR) return ConfigLock();
        return lock;
    } catch (const std::bad_alloc &) {
        return ConfigLock();
    }
}

int replace_config_file(const char *content, std::size_t size)
{
    try {
        const std::string target = config_target();
        if (target.empty()) return -1;
        return replace_file(target, content, size);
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
