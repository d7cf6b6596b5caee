#include "item_list.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "error_report.h"
#include "source.h"
#include "tmclient.h"

namespace tmdump {

namespace {

std::vector<std::string> split(const std::string &line, char separator)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = line.find(separator, start);
        fields.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return fields;
        start = end + 1;
    }
}

// A server's text fit for a terminal: control bytes as '?'.
std::string printable(std::string text)
{
    for (char &c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return text;
}

// The sizes a listing is asked with: a larger one only when the answer did
// not fit.
constexpr int kListingSizes[] = {1 << 16, 1 << 20, 1 << 24};

}  // namespace

std::vector<ListedItem> parse_item_list(const std::string &text)
{
    std::vector<ListedItem> listing;
    for (const std::string &line : split(text, '\n')) {
        const std::vector<std::string> fields = split(line, '\t');
        if (fields.size() != 6 || fields[1].empty()) continue;
        if (fields[2] != "i4" && fields[2] != "r8" && fields[2] != "text") continue;
        const std::string &count = fields[3];
        if (count.empty() || count.size() > 9 || count.find_first_not_of("0123456789") != std::string::npos)
            continue;
        ListedItem item;
        item.apid = fields[0];
        item.name = fields[1];
        item.type = fields[2];
        item.count = std::atoll(count.c_str());
        item.unit = fields[4];
        item.description = fields[5];
        listing.push_back(std::move(item));
    }
    return listing;
}

void apply_listed_types(const std::vector<ListedItem> &listing, std::vector<ItemSpec> *items)
{
    for (ItemSpec &item : *items) {
        if (item.typed) continue;
        for (const ListedItem &listed : listing) {
            if (listed.name != item.name) continue;
            std::string reason;
            ItemSpec typed;
            if (parse_item(item.name + ":" + listed.type, &typed, &reason)) {
                item.type = typed.type;
                item.width = typed.width;
            }
            break;
        }
    }
}

bool fetch_item_list(int stream, std::string *text)
{
    for (const int size : kListingSizes) {
        std::vector<char> buffer(static_cast<std::size_t>(size));
        int length = 0;
        const int rc = TM_Help(stream, "items", buffer.data(), size, &length);
        if (rc == 0 && length >= 1) {
            text->assign(buffer.data(), static_cast<std::size_t>(length - 1));
            return true;
        }
        tmerrno = 0;
        if (rc != TM_ERR_BUFFER_TOO_SMALL) return false;
    }
    return false;
}

void take_listed_types(int stream, std::vector<ItemSpec> *items)
{
    std::string text;
    if (fetch_item_list(stream, &text)) apply_listed_types(parse_item_list(text), items);
}

bool print_item_list(const Options &options)
{
    int stream = -1;
    if (open_selection(options, &stream) != 0) {
        tmapp::print_error_report(stream, stderr);
        if (stream >= 0) TM_Close(stream);
        return false;
    }
    std::string text;
    const bool listed = fetch_item_list(stream, &text);
    if (!listed) {
        std::fprintf(stderr, "tmdump: the server refused the item listing of this selection:\n");
        tmapp::print_error_report(stream, stderr);
        TM_Close(stream);
        return false;
    }
    TM_Close(stream);
    // The lines of a listing, as the server sent them; a text with none is
    // no listing (a server that answers every help request with its help).
    const std::vector<ListedItem> listing = parse_item_list(text);
    if (listing.empty() && !text.empty()) {
        std::fprintf(stderr, "tmdump: the server's answer to the item listing request is no listing\n");
        return false;
    }
    std::string out = "apid\tname\ttype\tcount\tunit\tdescription\n";
    for (const ListedItem &item : listing)
        out += printable(item.apid) + '\t' + printable(item.name) + '\t' + item.type + '\t' +
               std::to_string(item.count) + '\t' + printable(item.unit) + '\t' + printable(item.description) +
               '\n';
    return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() && std::fflush(stdout) == 0;
}

}  // namespace tmdump
