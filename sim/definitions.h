// A mission's packet definitions: the table that says where each field of
// each packet type sits, how it is stored and how it is calibrated, read
// once at start from CSV files (a header row names the columns).  Every
// item of a packet type is found by name through a hash map of its apid.
#ifndef TMSIM_DEFINITIONS_H
#define TMSIM_DEFINITIONS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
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
    std::vector<FieldDef> fields;                               // in table order
    std::unordered_map<std::string_view, std::size_t> by_name;  // views into fields' names
    EventClock clock;
};

class Definitions {
public:
    static constexpr int kApids = 2048;  // apids are 11 bits

    Definitions() = default;
    Definitions(const Definitions &) = delete;
    Definitions &operator=(const Definitions &) = delete;

    const PacketType *packet_type(int apid) const
    {
        return apid >= 0 && apid < kApids ? types_[static_cast<std::size_t>(apid)].get() : nullptr;
    }
    const FieldDef *find(int apid, std::string_view name) const
    {
        const PacketType *t = packet_type(apid);
        if (t == nullptr) return nullptr;
        const auto it = t->by_name.find(name);
        return it == t->by_name.end() ? nullptr : &t->fields[it->second];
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
const Definitions *installed_definitions();

}  // namespace tmsim

#endif
