// A mission's packet definitions: the table that says where each field of
// each packet type sits, how it is stored and how it is calibrated, read
// once at start from CSV files (a header row names the columns).  Every
// item of a packet type is found by name through a hash map of its apid.
#ifndef TMSIM_DEFINITIONS_H
#define TMSIM_DEFINITIONS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "leap_seconds.h"

namespace tmsim {

enum class FieldType { kUint, kInt, kFloat, kStr };
enum class Calibration { kNone, kEnum, kPoly, kTime, kTimeFraction };
enum class TimeScale { kUtc, kTai, kElapsed };

struct EnumRange {
    std::int64_t lo, hi;
    std::string label;
};

struct FieldDef {
    std::string name;
    int apid = 0;
    FieldType type = FieldType::kUint;
    std::uint32_t byte_offset = 0;
    // Byte order: `order_size` 0 for big-endian over the bytes the field
    // spans; otherwise the container is order_size bytes and byte k of the
    // reordered (most significant first) container is stored at
    // byte_offset + source[k].
    unsigned order_size = 0;
    unsigned char source[8] = {};
    std::uint32_t bit_offset = 0;
    std::uint32_t bit_length = 0;  // str fields: any multiple of 8
    std::uint32_t count = 1;
    std::uint32_t stride = 0;  // bytes from one element's container to the next
    Calibration calibration = Calibration::kNone;
    std::vector<EnumRange> labels;
    std::vector<double> poly;  // C0 first
    // time: the epoch (POSIX seconds and fraction) and the scale;
    // time-fraction: the divisor.
    std::int64_t epoch_seconds = 0;
    double epoch_fraction = 0.0;
    TimeScale scale = TimeScale::kUtc;
    double divisor = 1.0;
    std::string unit, description;
    std::string file;  // where the row is, for messages
    int line = 0;
    // Set once the table is read, for the decoder (not str fields): the
    // bytes of an element's container (the reordered container, or the
    // bytes the field spans) and the right shift that aligns the field's
    // last bit.
    unsigned span = 0;
    unsigned shift = 0;
};

// The event time of a packet type that has a `time` field.
struct EventClock {
    int seconds_field = -1;   // index into fields
    int fraction_field = -1;  // -1: none
    double divisor = 1.0;
    std::int64_t epoch_seconds = 0;  // POSIX seconds of the epoch (TAI calendar for kTai)
    double epoch_fraction = 0.0;     // [0, 1)
    TimeScale scale = TimeScale::kUtc;
};

struct PacketType {
    int apid = 0;
    std::vector<FieldDef> fields;  // in table order
    // The fields by name: open addressing over a power-of-two table, a null
    // field marking a free slot.
    struct Slot {
        std::uint64_t hash;
        const FieldDef *field;
    };
    std::vector<Slot> by_name;
    std::size_t mask = 0;  // by_name.size() - 1
    EventClock clock;

    // A cheap hash of a name: its length and its first and last 8 bytes.
    static std::uint64_t name_hash(const char *name, std::size_t length)
    {
        std::uint64_t head = 0, tail = 0;
        if (length >= 8) {
            std::memcpy(&head, name, 8);
            std::memcpy(&tail, name + length - 8, 8);  // overlaps head below 16 bytes
        } else {
            for (std::size_t i = 0; i < length; ++i) head = head << 8 | static_cast<unsigned char>(name[i]);
        }
        const std::uint64_t h = (head * 0x9E3779B97F4A7C15ull) ^ (tail * 0xC2B2AE3D27D4EB4Full) ^ length;
        return h ^ (h >> 29);
    }
    // Equal bytes, compared 8 at a time (names are short: no call).
    static bool same_name(const char *a, const char *b, std::size_t n)
    {
        if (n < 8) {
            for (std::size_t i = 0; i < n; ++i)
                if (a[i] != b[i]) return false;
            return true;
        }
        std::uint64_t x, y;
        for (std::size_t i = 0; i + 8 < n; i += 8) {
            std::memcpy(&x, a + i, 8);
            std::memcpy(&y, b + i, 8);
            if (x != y) return false;
        }
        std::memcpy(&x, a + n - 8, 8);  // the last 8 bytes, overlapping
        std::memcpy(&y, b + n - 8, 8);
        return x == y;
    }
    const FieldDef *find(std::string_view name) const
    {
        const std::uint64_t hash = name_hash(name.data(), name.size());
        for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
            const Slot &entry = by_name[slot];
            if (entry.field == nullptr) return nullptr;
            if (entry.hash == hash && entry.field->name.size() == name.size() &&
                same_name(entry.field->name.data(), name.data(), name.size()))
                return entry.field;
        }
    }
};

class Definitions {
public:
    static constexpr int kApids = 2048;  // apids are 11 bits

    Definitions() = default;
    Definitions(const Definitions &) = delete;
    Definitions &operator=(const Definitions &) = delete;

    const PacketType *packet_type(int apid) const
    {
        return apid >= 0 && apid < kApids ? index_[apid] : nullptr;
    }
    const FieldDef *find(int apid, std::string_view name) const
    {
        const PacketType *t = packet_type(apid);
        return t == nullptr ? nullptr : t->find(name);
    }
    // True when some packet type defines `name`.
    bool defines(std::string_view name) const { return names_.find(std::string(name)) != names_.end(); }
    // The apids with a definition, ascending.
    const std::vector<int> &apids() const { return apids_; }
    const LeapSeconds &leap_seconds() const { return leaps_; }
    std::size_t field_count() const { return field_count_; }

private:
    friend class DefinitionsBuilder;
    std::vector<std::unique_ptr<PacketType>> types_ = std::vector<std::unique_ptr<PacketType>>(kApids);
    const PacketType *index_[kApids] = {};  // types_ without the indirection
    std::unordered_map<std::string, int> names_;
    std::vector<int> apids_;
    LeapSeconds leaps_;
    std::size_t field_count_ = 0;
};

// Reads the tables at `paths` (CSV files, or folders whose *.csv files are
// read in name order) with the leap seconds `leaps`.  On any problem
// returns null and appends one line per problem to *problems:
// "FILE:LINE: column COLUMN: what is wrong".
std::unique_ptr<const Definitions> load_definitions(const std::vector<std::string> &paths, LeapSeconds leaps,
                                                    std::vector<std::string> *problems);

// The same for one table already in memory, named `file` in messages.
std::unique_ptr<const Definitions> parse_definitions(const std::string &text, const std::string &file,
                                                     LeapSeconds leaps, std::vector<std::string> *problems);

// Parses "YYYY-MM-DDTHH:MM:SS[.fff]Z" into POSIX seconds and a fraction.
bool parse_iso_epoch(const std::string &text, std::int64_t *seconds, double *fraction);

// The definitions tmsim serves (null: none).  Installed once at start,
// before any connection is served.
void install_definitions(std::shared_ptr<const Definitions> definitions);
inline std::atomic<const Definitions *> g_installed_definitions{nullptr};
inline const Definitions *installed_definitions()
{
    return g_installed_definitions.load(std::memory_order_acquire);
}

}  // namespace tmsim

#endif
