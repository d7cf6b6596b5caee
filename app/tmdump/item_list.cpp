/*
 * Turns the server's item listing into records and uses them to fill in types the user left out.
 * Lines are checked as they are parsed, so apply_listed_types() meets only the four known type
 * names.
 */
#include "item_list.h"

#include <cstdlib>
#include <vector>

namespace tmdump {

namespace {

std::vector<std::string> split(const std::string &line, char separator)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        // Empty fields are kept, so an item without a unit still has six fields: "a", TAB, TAB,
        // "b" gives three.
        const std::size_t end = line.find(separator, start);
        fields.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return fields;
        start = end + 1;
    }
}

}  // namespace

std::vector<ListedItem> parse_item_list(const std::string &text)
{
    std::vector<ListedItem> listing;
    for (const std::string &line : split(text, '\n')) {
        const std::vector<std::string> fields = split(line, '\t');
        if (fields.size() != 6 || fields[1].empty()) continue;
        if (fields[2] != "i4" && fields[2] != "r4" && fields[2] != "r8" && fields[2] != "text") continue;
        const std::string &count = fields[3];
        // Nine digits at most, so the conversion below cannot overflow.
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
            // Goes through the option parser, as if the user had written "name:r8", so type and
            // width follow the same rules.
            if (parse_item(item.name + ":" + listed.type, &typed, &reason)) {
                item.type = typed.type;
                item.width = typed.width;
            }
            break;
        }
    }
}

}  // namespace tmdump
