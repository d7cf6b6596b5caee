/*
 * Maps requested names to real files under one root directory and describes what lies there.
 * Stream names lose their prefix and then go through resolve, which normalises the path, lets
 * realpath follow the links and accepts the outcome only when it is still under the root.
 * catalogue_xml repeats that link test for each directory entry, while domain_files walks the tree
 * with lstat and so does not descend into links. Both take their listings from the shared
 * FileCache.
 */
#include "data_root.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "calendar.h"
#include "common/malloc_text.h"
#include "packets.h"

namespace tmsim {

namespace {

// Both paths must be canonical. Testing for the slash after the root keeps "/data" from admitting
// "/database"; the root "/" needs its own case because the next character already belongs to a
// name.
bool inside(const std::string &root, const std::string &real)
{
    if (real == root) return true;
    if (root == "/") return true;
    return real.size() > root.size() && real.compare(0, root.size(), root) == 0 && real[root.size()] == '/';
}

// Names that can stand in an XML attribute: valid UTF-8 without control
// characters.
bool representable_in_xml(const std::string &name)
{
    std::size_t i = 0;
    while (i < name.size()) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F) return false;
        // Number of continuation bytes the lead byte calls for. C0 and C1 are refused because they
        // could only encode ASCII in two bytes, and F5 upwards because it lies beyond Unicode.
        std::size_t follow;
        if (c < 0x80)
            follow = 0;
        else if (c >= 0xC2 && c <= 0xDF)
            follow = 1;
        else if ((c & 0xF0) == 0xE0)
            follow = 2;
        else if (c >= 0xF0 && c <= 0xF4)
            follow = 3;
        else
            return false;
        // A sequence cut off by the end of the name is refused here, which also keeps the loop
        // below within the string.
        if (name.size() - i <= follow) return false;
        for (std::size_t k = 1; k <= follow; ++k)
            if ((static_cast<unsigned char>(name[i + k]) & 0xC0) != 0x80) return false;
        i += follow + 1;
    }
    return true;
}

// Does not test the length: the caller must ensure that pos + n stays within s.
bool all_digits(const std::string &s, std::size_t pos, std::size_t n)
{
    for (std::size_t i = pos; i < pos + n; ++i)
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

// Collects files depth first, handing the two "seen" flags down so that they hold for everything
// below a matching directory. lstat reports a link as a link, so it is neither entered nor listed.
void walk_domain(FileCache &cache, const std::string &root, const std::string &relative, int depth,
                 bool mission_seen, const std::string &mission, const std::string &instrument,
                 bool instrument_seen, std::vector<std::string> *out)
{
    if (depth > 32) return;  // far deeper than any archive; guards against odd trees
    const std::string dir = relative.empty() ? root : root + "/" + relative;
    for (const std::string &name : cache.list_directory(dir)) {
        const std::string rel = relative.empty() ? name : relative + "/" + name;
        struct stat st;
        if (::lstat((root + "/" + rel).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            const bool is_mission = !mission_seen && strcasecmp(name.c_str(), mission.c_str()) == 0;
            // Tests the flag inherited from the parent, so one directory cannot count as both
            // mission and instrument even when the two names are equal.
            const bool is_instrument = mission_seen && strcasecmp(name.c_str(), instrument.c_str()) == 0;
            walk_domain(cache, root, rel, depth + 1, mission_seen || is_mission, mission, instrument,
                        instrument_seen || is_instrument, out);
        } else if (S_ISREG(st.st_mode) && instrument_seen && !is_daq_name(name)) {
            out->push_back(rel);
        }
    }
}

}  // namespace

bool name_carries_time(const std::string &name)
{
    // The last character read is at index 23, hence the minimum of 24. Only digits are tested, not
    // their ranges, and the characters between the groups are free.
    return name.size() >= 24 && all_digits(name, 11, 4) && all_digits(name, 16, 3) && all_digits(name, 20, 4);
}

bool is_daq_name(const std::string &name)
{
    // The comparison is case-sensitive, and a bare ".daq" does not count.
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".daq") == 0;
}

// Works byte by byte, which suits UTF-8 because the bytes of a multibyte character are all 0x80 or
// above and cannot match the five markup characters.
std::string xml_escape(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The outputs are written only on success. *relative keeps the names as requested, links included,
// while *real names the target; "a//./b/" gives the relative form "a/b".
PathError DataRoot::resolve(const std::string &path, std::string *real, std::string *relative) const
{
    // realpath takes a C string and would stop at an embedded zero, resolving a different path
    // from the one given.
    if (path.find('\0') != std::string::npos) return PathError::kRefused;
    std::string joined;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        // Refused even where it would stay inside, as in "a/..", because it is tested on the text
        // before the file system is consulted.
        if (part == "..") return PathError::kRefused;
        if (!joined.empty()) joined += '/';
        joined += part;
    }
    const std::string full = joined.empty() ? root_ : root_ + "/" + joined;
    MallocText resolved(::realpath(full.c_str(), nullptr));
    if (!resolved) return PathError::kNotFound;
    if (!inside(root_, resolved.get())) return PathError::kRefused;
    *real = resolved.get();
    *relative = joined;
    return PathError::kNone;
}

PathError DataRoot::resolve_stream_name(const std::string &name, std::string *real,
                                        std::string *relative) const
{
    const std::size_t prefix = std::strlen(tm_wire::kChooserPrefix);
    // The rest of a chooser URL may start with "/", since resolve skips the empty component.
    if (name.compare(0, prefix, tm_wire::kChooserPrefix) == 0) return resolve(name.substr(prefix), real, relative);
    std::string path = name;
    if (!path.empty() && path[0] == '+') path.erase(0, 1);
    // Tested after the "+" is removed, so "+/x" is refused as well, while "+" alone means the
    // root.
    if (!path.empty() && path[0] == '/') return PathError::kRefused;
    return resolve(path, real, relative);
}

std::string DataRoot::catalogue_xml(const std::string &real_dir, const std::string &relative,
                                    std::int64_t epoch_days) const
{
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<catalogue path=\"/" + xml_escape(relative) + "\">\n";
    char number[64];
    for (const std::string &name : cache_->list_directory(real_dir)) {
        if (!representable_in_xml(name)) continue;
        // An entry is judged by its link target but listed under its own name; a dangling link is
        // skipped.
        MallocText resolved(::realpath((real_dir + "/" + name).c_str(), nullptr));
        if (!resolved || !inside(root_, resolved.get())) continue;
        struct stat st;
        if (::stat(resolved.get(), &st) != 0) continue;
        const std::string entry = "  <file nm=\"" + xml_escape(name) + "\"";
        if (S_ISDIR(st.st_mode)) {
            xml += entry + " ty=\"d\"/>\n";
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;  // devices, pipes, sockets
        if (is_daq_name(name)) {
            xml += entry + " ty=\"daq\"/>\n";
            continue;
        }
        std::snprintf(number, sizeof number, "%lld", static_cast<long long>(st.st_size));
        xml += entry + " ty=\"f\" sz=\"" + number + "\"";
        if (!name_carries_time(name)) {
            double ur8;
            // Without a first-packet time the modification time stands in, moved to the UR8 scale:
            // 378691200 s / 86400 - 4383 = 0.
            if (!cache_->first_packet_ur8(resolved.get(), st, epoch_days, &ur8))
                ur8 = static_cast<double>(st.st_mtime) / 86400.0 - static_cast<double>(kUr8OriginDays);
            std::snprintf(number, sizeof number, "%.9f", ur8);
            xml += std::string(" ur8=\"") + number + "\"";
        }
        xml += "/>\n";
    }
    xml += "</catalogue>\n";
    return xml;
}

std::vector<std::string> DataRoot::domain_files(const std::string &mission,
                                                const std::string &instrument) const
{
    std::vector<std::string> files;
    walk_domain(*cache_, root_, "", 0, false, mission, instrument, false, &files);
    // Sorting makes the result independent of the order in which directories list their entries.
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace tmsim
