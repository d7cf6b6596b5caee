/*
 * Answers item requests from two sources: a fixed table, whose fill functions append a value taken
 * from the event or its packet, and the installed packet definitions, whose fields are decoded on
 * request. A request names an item by bytes and length; find_item searches the table, and
 * get_defined_item asks the definitions and returns a status. The help text and the item listing
 * walk the same table, so a new row shows up in lookup, help and listing together.
 */
#include "items.h"

#include <cstring>

#include "decode.h"
#include "definitions.h"
#include "exchange/wire.h"
#include "reply.h"
#include "status.h"

namespace tmsim {

namespace {

// The packet is looked up through e.file at each call, so e.file must not be null.
PacketView view_of(const Event &e)
{
    return e.file->view(e.packet);
}

// The lambdas capture nothing, which is what lets them convert to the plain function pointer in
// ItemDef. They append, so bytes already in the body stay in front of the value.
const ItemDef kItems[] = {
    {"CCSDS_SCET_UR8", ItemType::kR8, [](const Event &e, std::vector<unsigned char> *b) { append_be_double(b, e.ur8); }},
    {"CCSDS_APID", ItemType::kI4,
     [](const Event &e, std::vector<unsigned char> *b) { append_be32(b, view_of(e).apid()); }},
    {"CCSDS_SEQUENCE_COUNT", ItemType::kI4,
     [](const Event &e, std::vector<unsigned char> *b) { append_be32(b, view_of(e).sequence_count()); }},
    {"CCSDS_SEQUENCE_FLAGS", ItemType::kI4,
     [](const Event &e, std::vector<unsigned char> *b) { append_be32(b, view_of(e).sequence_flags()); }},
    // The primary header's packet data length field: octets after the
    // primary header, minus one.
    {"CCSDS_PACKET_LENGTH", ItemType::kI4,
     [](const Event &e, std::vector<unsigned char> *b) { append_be32(b, view_of(e).data_length_field()); }},
    // The bytes after the time code, unchanged.
    {"CCSDS_USER_DATA", ItemType::kChar,
     [](const Event &e, std::vector<unsigned char> *b) {
         const PacketView v = view_of(e);
         b->insert(b->end(), v.user_data(), v.user_data() + v.user_data_size());
     }},
    // The bytes after the time code as a series of big-endian 32-bit reals;
    // a remainder of fewer than 4 bytes is left out.
    {"CCSDS_USER_DATA_R4", ItemType::kR4,
     [](const Event &e, std::vector<unsigned char> *b) {
         // Integer division drops the remainder: 10 bytes of user data give 10 / 4 * 4 = 8 bytes,
         // which is two reals.
         const PacketView v = view_of(e);
         b->insert(b->end(), v.user_data(), v.user_data() + v.user_data_size() / 4 * 4);
     }},
    // The file the event comes from, relative to the data root.
    {"EVENT_SOURCE", ItemType::kChar,
     [](const Event &e, std::vector<unsigned char> *b) { b->insert(b->end(), e.name->begin(), e.name->end()); }},
};

// Taken from the table itself, so a new row needs no second edit here.
constexpr std::size_t kItemCount = sizeof kItems / sizeof kItems[0];

// The names' lengths, measured once: a lookup compares lengths first and
// bytes only for a name of the same length.
struct NameLengths {
    std::size_t of[kItemCount];
    NameLengths()
    {
        for (std::size_t i = 0; i < kItemCount; ++i) of[i] = std::strlen(kItems[i].name);
    }
};

}  // namespace

const ItemDef *find_item(const char *name, std::size_t length)
{
    // Built on the first call, and only once even when several threads arrive together.
    static const NameLengths lengths;
    // The length test comes first so that memcmp stays inside both names. It also keeps
    // "CCSDS_USER_DATA" (15 bytes) from matching the start of "CCSDS_USER_DATA_R4" (18 bytes).
    for (std::size_t i = 0; i < kItemCount; ++i)
        if (lengths.of[i] == length && std::memcmp(name, kItems[i].name, length) == 0) return &kItems[i];
    return nullptr;
}

const char *type_name(ItemType t)
{
    switch (t) {
        case ItemType::kI4:
            return "I4 (32-bit integers, command 6)";
        case ItemType::kR4:
            return "R4 (32-bit reals, command 12)";
        case ItemType::kR8:
            return "R8 (64-bit reals, command 8)";
        case ItemType::kChar:
            return "text (command 9)";
    }
    return "";
}

ItemType type_of_command(std::uint8_t command)
{
    switch (command) {
        case tm_wire::kGetItemI4:
            return ItemType::kI4;
        case tm_wire::kGetItemR4:
            return ItemType::kR4;
        case tm_wire::kGetItemR8:
            return ItemType::kR8;
        // Text is the answer for every command without a case above, not just for 9, so an
        // unsupported command is not detected here.
        default:
            return ItemType::kChar;
    }
}

std::string help_text()
{
    std::string text =
        "tmsim, the telemetry server simulator.\n"
        "Help requests: \"pelgo://chooser/PATH\" answers the catalogue of directory PATH as XML;\n"
        "\"items\" on a selected stream answers its items, one line each: apid, name, type, count,\n"
        "unit and description, separated by TAB; anything else answers this text.\n"
        "Streams: a path under the data root (\"+\" first marks the archive root), a chooser URL,\n"
        "a *.daq list of packet files, or a time range over the domain's files.\n"
        "Items:\n";
    for (const ItemDef &item : kItems)
        text += std::string("  ") + item.name + "  " + type_name(item.type) + "\n";
    return text;
}

// The field is searched by the packet's apid and the name together. When that finds nothing, a
// second search by name alone separates a name that no definition has, which leaves *why
// untouched, from one that does not apply to this event, which sets it.
std::int32_t get_defined_item(std::uint8_t command, const char *name, std::size_t length, const Event *event,
                              std::vector<unsigned char> *body, std::string *why)
{
    const Definitions *defs = installed_definitions();
    if (defs == nullptr) return kUnknownItem;
    const std::string_view key(name, length);
    // Without an event the view is empty, but then field is null too and the function returns
    // before anything is decoded.
    const PacketView packet = event ? view_of(*event) : PacketView{nullptr, 0};
    const FieldDef *field = event ? defs->find(packet.apid(), key) : nullptr;
    if (field == nullptr) {
        if (!defs->defines(key)) return kUnknownItem;
        *why = event ? "Item " + std::string(key) + " is not defined for packets of apid " +
                           std::to_string(packet.apid()) + "."
                     : "No current event.";
        // A name defined only for other apids gets the same status as an unknown one; the message
        // set above is what tells them apart.
        return event ? kUnknownItem : kNoCurrentEvent;
    }
    // Indexed by the numeric value of ItemType (kI4 is 0, kR4 1, kR8 2, kChar 3), so the order
    // here must follow the enum. A change to one without the other would decode values as the
    // wrong type.
    static const Want kWants[] = {Want::kI4, Want::kR4, Want::kR8, Want::kText};
    const Want want = kWants[static_cast<int>(type_of_command(command))];
    switch (decode_item(packet.p, packet.size, *field, want, body, why)) {
        case Outcome::kOk:
            return kOk;
        case Outcome::kBeyondPacket:
            return kFieldBeyondPacket;
        case Outcome::kNotInteger:
        case Outcome::kTooWide:
            return kNotAnI4;
        case Outcome::kNoLabel:
            return kNoLabel;
        // The listed type is added to the text that *why holds after decode_item, so the message
        // must not be cleared in between.
        case Outcome::kWrongType:
            *why += " (it is listed as " + std::string(listed_type(*field)) + ")";
            return kWrongItemType;
    }
    // Reached only for an outcome that has no case above.
    return kUnknownItem;
}

std::string item_listing(const std::vector<int> &apids)
{
    std::string text;
    for (const ItemDef &item : kItems) {
        const char *type = item.type == ItemType::kI4   ? "i4"
                           : item.type == ItemType::kR8 ? "r8"
                           : item.type == ItemType::kR4 ? "r4"
                                                        : "text";
        // The reals of the user data: as many as the largest packet holds.
        const char *count = item.type == ItemType::kR4 ? "16382" : "1";
        text += std::string("*\t") + item.name + "\t" + type + "\t" + count + "\t\t\n";
    }
    // Without installed definitions the built-in rows are the whole listing.
    const Definitions *defs = installed_definitions();
    if (defs == nullptr) return text;
    // Rows follow the order of `apids`, and an apid given twice is listed twice. One without a
    // packet type adds no rows.
    for (int apid : apids) {
        const PacketType *t = defs->packet_type(apid);
        if (t == nullptr) continue;
        for (const FieldDef &f : t->fields)
            text += std::to_string(apid) + "\t" + f.name + "\t" + listed_type(f) + "\t" +
                    std::to_string(listed_count(f)) + "\t" + f.unit + "\t" + f.description + "\n";
    }
    return text;
}

}  // namespace tmsim
