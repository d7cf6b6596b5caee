// The public operations on the sites of the configuration file.
#include <sys/stat.h>

#include <cstring>

#include "config/config_file.h"
#include "tmclient.h"

namespace {

// The content of a configuration file without sites.
constexpr const char kEmptyConfig[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<tmconfig>\n"
    "</tmconfig>\n";

constexpr const char kNewSiteServer[] = "127.0.0.1";

// One read-modify-write under the configuration lock: parses the file,
// lets `change` edit the document (it reports false when there is nothing
// to do, and then nothing is written) and writes the result back.
template <typename Change>
int change_config_file(Change change)
{
    // Without a file there is nothing to change, and no lock file is left
    // behind in the home directory; a FIFO or a device is no file.
    MallocText location = find_config_file();
    struct stat status;
    if (!location || ::stat(location.get(), &status) != 0 || !S_ISREG(status.st_mode)) return -1;

    ConfigLock lock = lock_config_file();
    if (!lock.held()) return -1;
    XmlDocPtr doc;
    xmlNode *root = nullptr;
    if (open_config_file(doc, root) != 0) return -1;
    if (!change(doc.get(), root)) return -1;
    return write_config_file(doc.get(), lock);
}

// The named site, or the default site when `site` is null.
xmlNode *find_site(xmlDoc *doc, xmlNode *root, const char *site)
{
    return site == nullptr ? find_site_default(root) : find_site_named(doc, root, site);
}

void remove_node(xmlNode *node)
{
    xmlUnlinkNode(node);
    xmlFreeNode(node);
}

// Replaces the element's content by `value` taken literally: '&' and '<'
// are text here, and the writer escapes them.
bool set_text(xmlNode *element, const char *value)
{
    xmlNodeSetContent(element, nullptr);
    if (value[0] == '\0') return true;
    xmlNode *text = xmlNewDocText(element->doc, xml_text(value));
    return text != nullptr && xmlAddChild(element, text) != nullptr;
}

}  // namespace

int create_config_file(void)
{
    // Any file is replaced, but a FIFO, a device or a directory is no file.
    MallocText location = find_config_file();
    struct stat status;
    if (!location || (::stat(location.get(), &status) == 0 && !S_ISREG(status.st_mode))) return -1;
    ConfigLock lock = lock_config_file();
    if (!lock.held()) return -1;
    return replace_config_file(lock, kEmptyConfig, sizeof kEmptyConfig - 1);
}

char **get_site_list(int *count)
{
    if (count == nullptr) return nullptr;
    XmlDocPtr doc;
    xmlNode *root = nullptr;
    if (open_config_file(doc, root) != 0) return nullptr;
    return collect_site_names(root, count, kSystemMemory);
}

int add_site(const char *name)
{
    if (name == nullptr) return -1;
    return change_config_file([name](xmlDoc *doc, xmlNode *root) {
        if (find_site_named(doc, root, name) != nullptr) return false;
        xmlNode *site = xmlNewChild(root, nullptr, xml_text("site"), nullptr);
        return site != nullptr &&
               xmlNewTextChild(site, nullptr, xml_text("name"), xml_text(name)) != nullptr &&
               xmlNewTextChild(site, nullptr, xml_text("server"), xml_text(kNewSiteServer)) != nullptr;
    });
}

int del_site(const char *name)
{
    if (name == nullptr) return -1;
    return change_config_file([name](xmlDoc *doc, xmlNode *root) {
        xmlNode *site = find_site_named(doc, root, name);
        if (site == nullptr) return false;
        remove_node(site);
        return true;
    });
}

int set_default_site(const char *name)
{
    if (name == nullptr) return -1;
    return change_config_file([name](xmlDoc *doc, xmlNode *root) {
        if (xmlNode *current = find_site_default(root)) remove_node(get_node_named(current, "default"));
        xmlNode *site = find_site_named(doc, root, name);
        return site != nullptr &&
               xmlNewTextChild(site, nullptr, xml_text("default"), xml_text("TRUE")) != nullptr;
    });
}

int set_value_for_key(const char *key, const char *value, const char *site)
{
    if (key == nullptr || value == nullptr) return -1;
    return change_config_file([key, value, site](xmlDoc *doc, xmlNode *root) {
        xmlNode *target = find_site(doc, root, site);
        if (target == nullptr) return false;
        // An existing key keeps the spelling it was written with.
        if (xmlNode *element = get_node_named(target, key)) return set_text(element, value);
        return xmlNewTextChild(target, nullptr, xml_text(key), xml_text(value)) != nullptr;
    });
}

char *get_value_for_key(const char *key, const char *site)
{
    if (key == nullptr) return nullptr;
    XmlDocPtr doc;
    xmlNode *root = nullptr;
    if (open_config_file(doc, root) != 0) return nullptr;
    const xmlNode *element = get_node_named(find_site(doc.get(), root, site), key);
    if (element == nullptr) return nullptr;
    XmlString text(xmlNodeGetContent(element));
    if (!text || text.get()[0] == '\0') return nullptr;
    return strdup(as_chars(text.get()));
}
