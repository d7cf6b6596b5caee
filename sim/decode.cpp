/*
 * Extracts fields from raw packets and appends them to a reply body as big-endian numbers or text.
 * decode_item handles the common single number directly and passes the rest to decode_any, which
 * takes each element through field_bits and then signed_value, real_value or label_of, and words
 * the error detail. event_time reads its clock fields through the same field_bits and converts
 * them to UR8. listed_type and listed_count announce the form in which a field is best requested,
 * so they must stay in step with the decoding rules. The functions keep no state between calls.
 */
#include "decode.h"

#include <cmath>
#include <cstring>

#include "exchange/wire.h"

namespace tmsim {

namespace {

// Seconds from 1970-01-01 to 1982-01-01, the origin of UR8.
constexpr std::int64_t kUr8Origin = 378691200;

// Bytes of element `element`'s container and where it starts; false when
// it reaches beyond the packet.
bool container(std::size_t size, const FieldDef &f, std::uint32_t element, std::uint64_t *start,
               std::uint64_t *length)
{
    // Computed in 64 bits so that stride times element cannot wrap. Without a byte order the
    // container is just the bytes the field touches: bit offset 13 and length 6 start one byte in
    // and take (5 + 6 + 7) / 8 = 2 bytes.
    const std::uint64_t base = std::uint64_t{f.byte_offset} + std::uint64_t{f.stride} * element;
    if (f.order_size > 0) {
        *start = base;
        *length = f.order_size;
    } else {
        *start = base + f.bit_offset / 8;
        *length = (f.bit_offset % 8 + std::uint64_t{f.bit_length} + 7) / 8;
    }
    // Comparing with the space left, after start is known to be within the packet, avoids a sum
    // that could overflow.
    return *start <= size && *length <= size - *start;
}

void put_be32(std::vector<unsigned char> *body, std::uint32_t v)
{
    unsigned char raw[4];
    tm_wire::put_be32(raw, v);
    body->insert(body->end(), raw, raw + 4);
}

void put_be_double(std::vector<unsigned char> *body, double v)
{
    unsigned char raw[8];
    tm_wire::put_be_double(raw, v);
    body->insert(body->end(), raw, raw + 8);
}

std::string number_text(const FieldDef &f, std::uint64_t bits)
{
    return f.type == FieldType::kInt ? std::to_string(signed_value(f, bits)) : std::to_string(bits);
}

}  // namespace

// Returns the field right-aligned and unsigned; sign and calibration are applied later. *bits is
// written only on success.
bool field_bits(const unsigned char *packet, std::size_t size, const FieldDef &f, std::uint32_t element,
                std::uint64_t *bits)
{
    std::uint64_t start = 0, length = 0;
    if (f.bit_length == 0 || f.bit_length > 64 || !container(size, f, element, &start, &length)) return false;
    const unsigned char *c = packet + start;
    // Relies on span and shift prepared in the definition: shift must equal the number of
    // container bits after the field. For 6 bits at offset 5 of two bytes that is 16 - 5 - 6 = 5.
    if (f.span == length && length <= 8) {
        // The whole container in one word, then the field shifted out of it.
        std::uint64_t word = 0;
        if (f.order_size > 0)
            for (unsigned k = 0; k < f.span; ++k) word = word << 8 | c[f.source[k]];
        else
            for (unsigned k = 0; k < f.span; ++k) word = word << 8 | c[k];
        word >>= f.shift;
        *bits = f.bit_length == 64 ? word : word & ((std::uint64_t{1} << f.bit_length) - 1);
        return true;
    }
    // Bit `pos` counts from the reordered container's most significant bit.
    std::uint64_t pos = f.order_size > 0 ? f.bit_offset : f.bit_offset % 8;
    std::uint64_t v = 0;
    // Takes at most the rest of one byte per round, most significant bits first: 6 bits at
    // position 5 come as 3 from the first byte and 3 from the second. This also serves a 64-bit
    // field that is not byte-aligned, whose 9 bytes do not fit one word.
    for (unsigned remaining = f.bit_length; remaining > 0;) {
        const std::uint64_t k = pos / 8;
        const unsigned byte = f.order_size > 0 ? c[f.source[k]] : c[k];
        const unsigned in = static_cast<unsigned>(pos % 8);
        const unsigned take = remaining < 8 - in ? remaining : 8 - in;
        const unsigned part = (byte >> (8 - in - take)) & ((1u << take) - 1);
        v = (v << take) | part;
        pos += take;
        remaining -= take;
    }
    *bits = v;
    return true;
}

// Extends the sign by setting the bits above the field: 12 bits holding 0xFFE have sign bit 0x800
// and become -2. The length must be at least 1, which field_bits ensures for the values it
// returns.
std::int64_t signed_value(const FieldDef &f, std::uint64_t bits)
{
    if (f.type != FieldType::kInt || f.bit_length >= 64) return static_cast<std::int64_t>(bits);
    const std::uint64_t sign = std::uint64_t{1} << (f.bit_length - 1);
    if ((bits & sign) == 0) return static_cast<std::int64_t>(bits);
    return static_cast<std::int64_t>(bits | ~((sign << 1) - 1));
}

double real_value(const FieldDef &f, std::uint64_t bits)
{
    double x;
    switch (f.type) {
        case FieldType::kFloat:
            // A float field of another length than 32 is read as a 64-bit double.
            if (f.bit_length == 32) {
                const std::uint32_t b32 = static_cast<std::uint32_t>(bits);
                float v;
                std::memcpy(&v, &b32, sizeof v);
                x = v;
            } else {
                std::memcpy(&x, &bits, sizeof x);
            }
            break;
        case FieldType::kInt:
            x = static_cast<double>(signed_value(f, bits));
            break;
        default:
            x = static_cast<double>(bits);
            break;
    }
    if (f.calibration != Calibration::kPoly || f.poly.empty()) return x;
    double sum = 0.0;
    // Horner's scheme with the constant term at poly[0]: for coefficients 1, 2, 3 and x = 2 the
    // sum runs 3, 8, 17.
    for (std::size_t i = f.poly.size(); i-- > 0;) sum = sum * x + f.poly[i];
    return sum;
}

// Both ends of a range are inclusive, and the first match in list order wins where ranges overlap.
// The result points into f.labels and lives no longer than f.
const std::string *label_of(const FieldDef &f, std::uint64_t bits)
{
    // A uint above the signed 64-bit range is covered by no entry.
    if (f.type == FieldType::kUint && bits > static_cast<std::uint64_t>(INT64_MAX)) return nullptr;
    const std::int64_t v = signed_value(f, bits);
    for (const EnumRange &r : f.labels)
        if (v >= r.lo && v <= r.hi) return &r.label;
    return nullptr;
}

bool field_text(const unsigned char *packet, std::size_t size, const FieldDef &f, std::string *text)
{
    std::uint64_t start = 0, length = 0;
    if (!container(size, f, 0, &start, &length)) return false;
    const unsigned char *c = packet + start;
    // With a byte order the container starts at the field's base, so the offset is applied to the
    // order table; otherwise container has already moved start past it.
    const std::uint32_t first = f.order_size > 0 ? f.bit_offset / 8 : 0;
    std::uint32_t n = f.bit_length / 8;
    text->clear();
    text->reserve(n);
    for (std::uint32_t k = first; k < first + n; ++k)
        text->push_back(static_cast<char>(f.order_size > 0 ? c[f.source[k]] : c[k]));
    while (!text->empty() && text->back() == '\0') text->pop_back();
    return true;
}

namespace {
Outcome decode_any(const unsigned char *packet, std::size_t size, const FieldDef &f, Want want,
                   std::vector<unsigned char> *body, std::string *detail);
}  // namespace

// The common case first, without the frame of the general one: one number
// of a container of at most 8 bytes inside the packet, as I4 (an integer
// that fits), R8 or R4.
Outcome decode_item(const unsigned char *packet, std::size_t size, const FieldDef &f, Want want,
                    std::vector<unsigned char> *body, std::string *detail)
{
    // This path does not call field_bits, so it depends on span and shift being set to match the
    // container. Its numbers must come out exactly as decode_any would produce them.
    if (f.count == 1 && f.span != 0 && f.span <= 8 && want != Want::kText && f.type != FieldType::kStr) {
        const std::uint64_t start = std::uint64_t{f.byte_offset} + (f.order_size > 0 ? 0 : f.bit_offset / 8);
        // A packet that is too short falls through, as does an I4 request that does not fit or
        // names a float, so that decode_any can choose the outcome and write the detail.
        if (start + f.span <= size) {
            const unsigned char *c = packet + start;
            std::uint64_t word = 0;
            if (f.order_size > 0)
                for (unsigned k = 0; k < f.span; ++k) word = word << 8 | c[f.source[k]];
            else
                for (unsigned k = 0; k < f.span; ++k) word = word << 8 | c[k];
            word >>= f.shift;
            const std::uint64_t bits =
                f.bit_length == 64 ? word : word & ((std::uint64_t{1} << f.bit_length) - 1);
            unsigned char raw[8];
            if (want == Want::kR8) {
                tm_wire::put_be_double(raw, real_value(f, bits));
                body->insert(body->end(), raw, raw + 8);
                return Outcome::kOk;
            }
            if (want == Want::kR4) {
                const float v = static_cast<float>(real_value(f, bits));
                std::uint32_t r;
                std::memcpy(&r, &v, sizeof r);
                tm_wire::put_be32(raw, r);
                body->insert(body->end(), raw, raw + 4);
                return Outcome::kOk;
            }
            // I4 carries the raw integer; a polynomial calibration is applied to R8 and R4 only.
            if (f.type == FieldType::kUint
                    ? bits <= INT32_MAX
                    : f.type == FieldType::kInt && signed_value(f, bits) >= INT32_MIN &&
                          signed_value(f, bits) <= INT32_MAX) {
                tm_wire::put_be32(
                    raw, static_cast<std::uint32_t>(static_cast<std::int32_t>(signed_value(f, bits))));
                body->insert(body->end(), raw, raw + 4);
                return Outcome::kOk;
            }
        }
    }
    return decode_any(packet, size, f, want, body, detail);
}

namespace {

// Checks the requested form against the field type first, then decodes the elements in order. A
// str field is taken as one text, whatever its count.
Outcome decode_any(const unsigned char *packet, std::size_t size, const FieldDef &f, Want want,
                   std::vector<unsigned char> *body, std::string *detail)
{
    if (f.type == FieldType::kStr) {
        if (want != Want::kText) {
            *detail = f.name + " is a str field: ask for text";
            return Outcome::kWrongType;
        }
        std::string text;
        if (!field_text(packet, size, f, &text)) {
            *detail = f.name + " reaches beyond the end of this packet (" + std::to_string(size) + " bytes)";
            return Outcome::kBeyondPacket;
        }
        body->insert(body->end(), text.begin(), text.end());
        return Outcome::kOk;
    }
    // Labels are the only text a number has, so without an enum calibration the request is refused
    // before any bytes are read.
    if (want == Want::kText && f.calibration != Calibration::kEnum) {
        *detail = f.name + " is a number without labels: ask for I4, R4 or R8";
        return Outcome::kWrongType;
    }
    if (want == Want::kI4 && f.type == FieldType::kFloat) {
        *detail = f.name + " is a float field: ask for R8 or R4";
        return Outcome::kNotInteger;
    }
    // Remembers the length of the body, which may already hold other items, so that a failure can
    // be undone.
    const std::size_t at = body->size();
    Outcome outcome = Outcome::kOk;
    for (std::uint32_t e = 0; e < f.count && outcome == Outcome::kOk; ++e) {
        std::uint64_t bits = 0;
        const auto where = [&] { return f.count > 1 ? " element " + std::to_string(e) : std::string(); };
        if (!field_bits(packet, size, f, e, &bits)) {
            *detail = f.name + where() + " reaches beyond the end of this packet (" + std::to_string(size) +
                      " bytes)";
            outcome = Outcome::kBeyondPacket;
            break;
        }
        switch (want) {
            case Want::kI4: {
                const std::int64_t v = signed_value(f, bits);
                const bool fits =
                    f.type == FieldType::kUint ? bits <= INT32_MAX : v >= INT32_MIN && v <= INT32_MAX;
                if (!fits) {
                    *detail = f.name + where() + " holds " + number_text(f, bits) +
                              ", outside 32 signed bits: ask for R8";
                    outcome = Outcome::kTooWide;
                } else {
                    put_be32(body, static_cast<std::uint32_t>(static_cast<std::int32_t>(v)));
                }
                break;
            }
            case Want::kR8:
                put_be_double(body, real_value(f, bits));
                break;
            case Want::kR4: {
                const float v = static_cast<float>(real_value(f, bits));
                std::uint32_t raw;
                std::memcpy(&raw, &v, sizeof raw);
                put_be32(body, raw);
                break;
            }
            case Want::kText: {
                const std::string *label = label_of(f, bits);
                if (label == nullptr) {
                    *detail = f.name + where() + " holds " + number_text(f, bits) +
                              ", which no label covers: ask for I4 or R8 for the number";
                    outcome = Outcome::kNoLabel;
                } else {
                    // Labels of an array are joined by single spaces into one text, which is why
                    // listed_count reports 1 for them.
                    if (e > 0) body->push_back(' ');
                    body->insert(body->end(), label->begin(), label->end());
                }
                break;
            }
        }
    }
    // A failure takes back the elements already appended: if element 2 of an I4 array fails, the 8
    // bytes of elements 0 and 1 go, and the caller sees the body as it was.
    if (outcome != Outcome::kOk) body->resize(at);
    return outcome;
}

}  // namespace

// Adds the packet's counters to the clock's epoch, converts the sum to UTC according to the scale
// and expresses it in days. Returns false, leaving *ur8 alone, when the type has no seconds field,
// a clock field lies beyond the packet or a count is implausible.
bool event_time(const unsigned char *packet, std::size_t size, const PacketType &type,
                const LeapSeconds &leaps, double *ur8)
{
    const EventClock &clock = type.clock;
    if (clock.seconds_field < 0) return false;
    std::uint64_t seconds = 0;
    if (!field_bits(packet, size, type.fields[static_cast<std::size_t>(clock.seconds_field)], 0, &seconds))
        return false;
    double fraction = clock.epoch_fraction;
    if (clock.fraction_field >= 0) {
        std::uint64_t ticks = 0;
        if (!field_bits(packet, size, type.fields[static_cast<std::size_t>(clock.fraction_field)], 0, &ticks))
            return false;
        fraction += static_cast<double>(ticks) / clock.divisor;
    }
    // Counts beyond 2^40 s (some 35 000 years) are no mission's clock.
    if (seconds > (std::uint64_t{1} << 40) || !std::isfinite(fraction) || fraction >= 1e12) return false;
    // Moves whole seconds out of the fraction so that it ends in 0..1: 1.25 carries 1 and leaves
    // 0.25. Using floor makes a negative value work too: -0.25 carries -1 and leaves 0.75.
    const double carry = std::floor(fraction);
    fraction -= carry;
    std::int64_t whole =
        clock.epoch_seconds + static_cast<std::int64_t>(seconds) + static_cast<std::int64_t>(carry);
    bool in_leap_second = false;
    switch (clock.scale) {
        case TimeScale::kUtc:
            break;
        case TimeScale::kTai:
            whole = leaps.utc_from_tai(whole, &in_leap_second);
            break;
        case TimeScale::kElapsed:
            // The epoch is in UTC but the counter runs through leap seconds, so the sum is formed
            // in TAI. If the offset is 36 at the epoch and 37 at the event, the result is one
            // second less than plain addition gives.
            whole = leaps.utc_from_tai(whole + leaps.offset_at_utc(clock.epoch_seconds), &in_leap_second);
            break;
    }
    if (in_leap_second) fraction = 0.0;  // held at the end of the inserted second
    std::int64_t s = whole - kUr8Origin;
    std::int64_t days = s / 86400;
    std::int64_t rest = s % 86400;
    // Division truncates towards zero, so times before 1982 need a borrow: s = -1 gives day -1 and
    // 86399 seconds.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    *ur8 = static_cast<double>(days) + (static_cast<double>(rest) + fraction) / 86400.0;
    return true;
}

// Polynomial fields are listed as r8 because I4 would deliver the uncalibrated count.
const char *listed_type(const FieldDef &f)
{
    if (f.type == FieldType::kStr || f.calibration == Calibration::kEnum) return "text";
    if (f.type == FieldType::kFloat || f.calibration == Calibration::kPoly) return "r8";
    // An unsigned field may have 31 bits and a signed one 32, matching the I4 range test, so a
    // field listed as i4 cannot fail as too wide.
    const bool fits = f.type == FieldType::kUint ? f.bit_length <= 31 : f.bit_length <= 32;
    return fits ? "i4" : "r8";
}

std::uint32_t listed_count(const FieldDef &f)
{
    // Of the names listed_type returns, "text" alone begins with 't'.
    return listed_type(f)[0] == 't' ? 1 : f.count;
}

}  // namespace tmsim
