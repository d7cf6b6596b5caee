// The items every event carries: their names, types and how each is filled
// from a packet.
#ifndef TMSIM_ITEMS_H
#define TMSIM_ITEMS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "stream.h"

namespace tmsim {

enum class ItemType { kI4, kR4, kR8, kChar };

struct ItemDef {
    const char *name;
    ItemType type;
    // Appends the item's value for `event` to the reply body.
    void (*fill)(const Event &event, std::vector<unsigned char> *body);
};

// The item of this name (`length` bytes, not terminated); null for none.
const ItemDef *find_item(const char *name, std::size_t length);
inline const ItemDef *find_item(const std::string &name) { return find_item(name.data(), name.size()); }
// The type the item command `command` asks for (6, 8, 9 or 12).
ItemType type_of_command(std::uint8_t command);
// For messages: "I4 (32-bit integers, command 6)".
const char *type_name(ItemType type);

// The help text (command 1 with anything but a chooser URL).
std::string help_text();

// An item of the installed packet definitions (definitions.h) for `event`
// (null: none yet), asked for by command `command`: kOk with the values
// appended to *body, or a failure status with the message in *why.
// kUnknownItem when no packet type defines the name.
std::int32_t get_defined_item(std::uint8_t command, const char *name, std::size_t length, const Event *event,
                              std::vector<unsigned char> *body, std::string *why);

// The item listing (help request "items") of a stream whose packets have
// the apids `apids`: the built-in items, then each defined item of those
// apids; one line each, "apid TAB name TAB type TAB count TAB unit TAB
// description".
std::string item_listing(const std::vector<int> &apids);

}  // namespace tmsim

#endif
