// Decoding a field of a packet: pure functions of the packet's bytes and
// the field's definition.  Nothing is read outside [packet, packet + size).
#ifndef TMSIM_DECODE_H
#define TMSIM_DECODE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "definitions.h"

namespace tmsim {

// The raw bits of element `element` of field `f`, right-aligned; false when
// the element's container reaches beyond the packet.  Not for str fields.
bool field_bits(const unsigned char *packet, std::size_t size, const FieldDef &f, std::uint32_t element,
                std::uint64_t *bits);
// The raw integer of an int or uint field's bits (sign-extended for int).
std::int64_t signed_value(const FieldDef &f, std::uint64_t bits);
// The calibrated value as a real: polynomial applied; floats as decoded;
// integers (and enumerations) as their number.
double real_value(const FieldDef &f, std::uint64_t bits);
// The label of an enumeration's value; null when no entry covers it.
const std::string *label_of(const FieldDef &f, std::uint64_t bits);
// A str field's bytes, trailing NUL bytes dropped; false beyond the packet.
bool field_text(const unsigned char *packet, std::size_t size, const FieldDef &f, std::string *text);

enum class Want { kI4, kR4, kR8, kText };

enum class Outcome {
    kOk,
    kBeyondPacket,  // the field reaches past the end of this packet
    kNotInteger,    // I4 asked of a float field
    kTooWide,       // I4 asked of a value outside 32 signed bits
    kNoLabel,       // text asked of an enumeration value no label covers
    kWrongType,     // text of a plain number, or a number of a str field
};

// Appends every value of the field, in the wire form of `want` (big-endian
// numbers, or the text), to *body.  On any outcome but kOk *body is as it
// was and *detail says what failed (element and value).
Outcome decode_item(const unsigned char *packet, std::size_t size, const FieldDef &f, Want want,
                    std::vector<unsigned char> *body, std::string *detail);

// The event time (UR8) of a packet of a type with a clock; false when the
// type has none or its time fields reach beyond the packet.
bool event_time(const unsigned char *packet, std::size_t size, const PacketType &type,
                const LeapSeconds &leaps, double *ur8);

// The type of request that always succeeds for the field ("i4", "r8" or
// "text") and the values per event the listing gives.
const char *listed_type(const FieldDef &f);
std::uint32_t listed_count(const FieldDef &f);

}  // namespace tmsim

#endif
