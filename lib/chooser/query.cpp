// The catalogue query: one help request for a chooser URL, its XML reply
// turned into the listing of one level.
//
// The reply comes from the server and is read as outside input: it is parsed
// without network access or external entities, a reply that declares
// entities is refused whole (see xml_handles.h), and a name that does not fit
// a level's name size is left out of the listing rather than cut, since a cut
// name would name another stream.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "chooser/levels.h"
#include "common/xml_handles.h"
#include "exchange/exchange.h"
#include "tmclient.h"

namespace {

bool is_root_url(const char *url)
{
    return std::strcmp(url, tm_chooser::kRootUrl) == 0;
}

// A field of `width` characters at `position` of a name, read as atoi does;
// characters past the end of the name read as empty.
int name_field(const char *name, std::size_t length, std::size_t position, std::size_t width)
{
    if (position >= length) return 0;
    char field[8] = "";
    const std::size_t take = std::min(width, length - position);
    std::memcpy(field, name + position, take);
    field[take] = '\0';
    return static_cast<int>(std::strtol(field, nullptr, 10));
}

// The time of a file: the "ur8" attribute when present, else the year, day of
// year, hour and minute at fixed positions of the name.
double file_time(const xmlNode *node, const char *name)
{
    if (XmlString ur8 = xml_prop(node, "ur8")) return std::strtod(as_chars(ur8.get()), nullptr);

    const std::size_t length = std::strlen(name);
    const int year = name_field(name, length, 11, 4);
    const int doy = name_field(name, length, 16, 3);
    const int hour = name_field(name, length, 20, 2);
    const int minute = name_field(name, length, 22, 2);

    // A name that carries no valid date leaves the day at the time base's
    // epoch; the conversion's error stays on record.
    double base = 0.0;
    double day = 0.0;
    if (TM_UR8_from_YDOY_c(&day, year, doy, 0) == 0) base = day;
    return (hour / 24.0 + minute / 1440.0) + base;
}

}  // namespace

int query_Pelgo_server(int stream, char *url, ChooserLevel *level)
{
    level->nDir = 0;
    level->nDaq = 0;
    level->nFile = 0;
    level->dirNam.clear();
    level->daqNam.clear();
    level->fileNam.clear();
    level->fileMemSz.clear();
    level->fileDate.clear();

    if (is_root_url(url)) {
        level->atRoot = 1;
    } else {
        level->atRoot = 0;
        setDirNam(0, "..", level);
        level->nDir = 1;
    }

    std::vector<char> reply;
    TM_Request request = make_request(stream, tm_wire::kHelp);
    const int rc = exchange_growing_text(request, url, reply, tm_chooser::kReplyLimit);
    if (rc != 0) {
        level->needsQuery = 0;
        return rc;
    }

    const std::size_t textLength = strnlen(reply.data(), reply.size());
    XmlDocPtr doc = parse_xml_memory(reply.data(), static_cast<int>(textLength));
    if (!doc) {
        std::fputs("XML for chooser not parsed successfully. \n", stderr);
        return -1;
    }

    int leftOut = 0;
    const xmlNode *root = xmlDocGetRootElement(doc.get());
    for (const xmlNode *node = root ? root->children : nullptr; node != nullptr; node = node->next) {
        if (node->type != XML_ELEMENT_NODE || xmlStrcmp(node->name, BAD_CAST "file") != 0) continue;
        const XmlString nm = xml_prop(node, "nm");
        if (!nm) continue;  // an entry without a name cannot be listed or chosen
        const char *name = as_chars(nm.get());
        if (std::strlen(name) > tm_chooser::kNameMax) {
            ++leftOut;
            continue;
        }
        const XmlString ty = xml_prop(node, "ty");
        const char *kind = ty ? as_chars(ty.get()) : "";

        if (std::strcmp(kind, "f") == 0) {
            const XmlString sz = xml_prop(node, "sz");
            const double bytes = sz ? std::strtod(as_chars(sz.get()), nullptr) : 0.0;
            setFileNam(level->nFile, name, level);
            setFileMemSz(level->nFile, bytes, level);
            setFileDate(level->nFile, file_time(node, name), level);
            ++level->nFile;
        } else if (std::strcmp(kind, "d") == 0) {
            setDirNam(level->nDir, name, level);
            ++level->nDir;
        } else {
            setDaqNam(level->nDaq, name, level);
            ++level->nDaq;
        }
    }
    if (leftOut > 0)
        std::fprintf(stderr, "Chooser: %d catalogue entries left out (names longer than %zu characters).\n",
                     leftOut, tm_chooser::kNameMax);

    if (level->nFile > 0) sortFilenames(level->fileNam, level->fileMemSz, level->fileDate, level->nFile);
    level->needsQuery = 0;
    return 0;
}
