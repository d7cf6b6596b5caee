// The server's item listing (a help request "items" on a selected stream):
// one line per item, fields separated by TAB: apid, name, the type to ask
// for (i4, r4, r8 or text), values per event, unit, description.
#ifndef TMDUMP_ITEM_LIST_H
#define TMDUMP_ITEM_LIST_H

#include <string>
#include <vector>

#include "options.h"

namespace tmdump {

struct ListedItem {
    std::string apid;  // decimal, or "*" for the items every packet carries
    std::string name;
    std::string type;  // "i4", "r4", "r8" or "text"
    long long count = 1;
    std::string unit, description;
};

// The lines of a listing.  A line without the six fields, or with a type or
// count that does not read, is left out (a server's text is outside input).
std::vector<ListedItem> parse_item_list(const std::string &text);

// Gives each item without a type the type listed for its name (the first
// line that names it); an item not listed keeps its type.
void apply_listed_types(const std::vector<ListedItem> &listing, std::vector<ItemSpec> *items);

// The parts that talk to the server are in source.cpp, beside the
// connections they use.

// Asks the listing on `stream` (selected).  False when the server refuses
// it or it does not fit in the largest answer tmdump takes; nothing stays
// on record.
bool fetch_item_list(int stream, std::string *text);

// fetch_item_list and apply_listed_types; the items keep their types when
// the listing is refused.
void take_listed_types(int stream, std::vector<ItemSpec> *items);

// --list-items: connects, selects, prints the listing as TSV with a header
// line on standard output.  False after reporting a failure on standard
// error.
bool print_item_list(const Options &options);

}  // namespace tmdump

#endif
