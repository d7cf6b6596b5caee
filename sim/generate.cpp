/*
 * Writes a fixed tree of sample telemetry: instrument, burst, magnetic-tape-free plain text and
 * engineering files, all computed from packet indexes so that each run with the same epoch gives
 * the same bytes. Clock turns calendar times into ticks, the *_file functions append packets to
 * memory buffers, and Writer puts the buffers on disk. The packet layouts here and the rows of
 * sample_definitions describe the same bytes and must change together.
 */
#include "generate.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "calendar.h"
#include "encoder.h"
#include "packets.h"

namespace tmsim {

namespace {

using Bytes = std::vector<unsigned char>;

constexpr std::int64_t kTicksPerSecond = 65536;  // CUC fraction unit

// A UTC time of the sample data, in CUC ticks since the epoch.
struct Clock {
    // Days from kUr8OriginDays to the mission epoch, not a POSIX day number.
    std::int64_t epoch_days;

    // With an epoch on 2006 day 350, at(2006, 350, 0, 0, 5) is 5 * 65536 = 327680. A time before
    // the epoch comes out negative, which append_packet refuses. Every day counts 86400 seconds.
    std::int64_t at(int year, unsigned doy, int hour, int minute, int second) const
    {
        const std::int64_t days = days_from_ydoy(year, doy) - kUr8OriginDays - epoch_days;
        return ((days * 86400) + hour * 3600 + minute * 60 + second) * kTicksPerSecond;
    }
};

void put_be32(Bytes *out, std::uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<unsigned char>(v >> shift));
}

// Copies the float's bit pattern and stores it most significant byte first: 20.0f becomes 41 A0 00
// 00.
void put_float(Bytes *out, float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    put_be32(out, bits);
}

// Appends one telemetry packet (tmsim_encoder's form).  False when the time
// does not fit the 4-byte coarse field.
bool append_packet(Bytes *out, int apid, int sequence_count, std::int64_t ticks, const Bytes &user_data)
{
    // Without this check a negative or too large time would wrap in the casts below and give a
    // plausible but wrong packet time.
    if (ticks < 0 || ticks / kTicksPerSecond > 0xFFFFFFFFLL) return false;
    PacketFields fields;
    fields.apid = static_cast<unsigned>(apid);
    fields.sequence_count = static_cast<unsigned>(sequence_count);
    // Ticks 344064 split into coarse 5 and fine 16384, that is 5.25 s.
    fields.coarse = static_cast<std::uint32_t>(ticks / kTicksPerSecond);
    fields.fine = static_cast<std::uint16_t>(ticks % kTicksPerSecond);
    fields.user_data = user_data.data();
    fields.user_data_size = user_data.size();
    return tmsim::append_packet(out, fields);
}

// The instrument's three packet kinds, cycled event by event: housekeeping
// temperatures (8 reals), a science frame (32 reals) and a status text.
Bytes tirsal_user_data(int kind, int n)
{
    Bytes data;
    if (kind == 0) {
        // For n = 3 the eight values run from 20.375 to 23.875 in steps of 0.5; n % 16 keeps the
        // drift below 2 degrees.
        for (int k = 0; k < 8; ++k) put_float(&data, 20.0f + 0.5f * k + 0.125f * static_cast<float>(n % 16));
    } else if (kind == 1) {
        // Successive n continue one ramp of tenths that wraps after 99.9: n = 1 gives 3.2 to 6.3.
        for (int k = 0; k < 32; ++k) put_float(&data, static_cast<float>((n * 32 + k) % 1000) / 10.0f);
    } else {
        static const char *const modes[] = {"SCAN", "STARE", "CALIBRATE"};
        char text[64];
        // The counter's four digits start at byte 16 of the text, so at byte 28 of the packet,
        // where TIRSAL_STATUS_COUNTER reads its 32 bits. Changing the words before it moves the
        // field.
        const int len = std::snprintf(text, sizeof text, "TIRSAL STATUS n=%04d mode=%s", n, modes[n % 3]);
        data.assign(text, text + len);
    }
    return data;
}

struct Writer {
    std::string root;
    std::string *why;

    // Creates each level in turn under `root`, which must exist already: "a/b" makes root/a, then
    // root/a/b. Existing levels are accepted, so the generator can run again over its own output.
    bool make_dirs(const std::string &relative)
    {
        std::string path = root;
        std::size_t start = 0;
        while (start < relative.size()) {
            std::size_t end = relative.find('/', start);
            if (end == std::string::npos) end = relative.size();
            path += "/" + relative.substr(start, end - start);
            start = end + 1;
            if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
                *why = "cannot create " + path + ": " + std::strerror(errno);
                return false;
            }
        }
        return true;
    }

    bool write(const std::string &relative, const Bytes &bytes)
    {
        const std::size_t slash = relative.rfind('/');
        if (slash != std::string::npos && !make_dirs(relative.substr(0, slash))) return false;
        const std::string path = root + "/" + relative;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // Closing flushes the buffer, so the one check below covers a failed open, write or flush.
        out.close();
        if (!out) {
            *why = "cannot write " + path;
            return false;
        }
        return true;
    }

    bool write_text(const std::string &relative, const std::string &text)
    {
        return write(relative, Bytes(text.begin(), text.end()));
    }
};

// `count` events from `start`, `step` seconds apart, with a quarter-second
// pattern in the fraction so that the fine time field is exercised.
bool tirsal_file(Bytes *out, std::int64_t start, int step, int count, int first_n, int *sequence)
{
    // Indexed by kind, like `sequence`, which needs three elements: each apid counts its own
    // packets.
    static const int apids[] = {0x3A1, 0x3A2, 0x3A3};
    for (int i = 0; i < count; ++i) {
        const int n = first_n + i;
        const int kind = n % 3;
        // Event 5 at a step of 240 lies 1200 s after the start, plus (5 % 4) quarters, so 1200.25
        // s.
        const std::int64_t ticks =
            start + std::int64_t{i} * step * kTicksPerSecond + (i % 4) * (kTicksPerSecond / 4);
        if (!append_packet(out, apids[kind], sequence[kind], ticks, tirsal_user_data(kind, n))) return false;
        // The counters live with the caller so that a following file can continue them; they wrap
        // from 16383 to 0.
        sequence[kind] = (sequence[kind] + 1) & 0x3FFF;
    }
    return true;
}

// Burst-mode packets: one kind, 16 reals each.
bool burst_file(Bytes *out, std::int64_t start, int count)
{
    for (int i = 0; i < count; ++i) {
        Bytes data;
        // Packet 2 holds 2.0, 2.0625 and so on up to 2.9375, so a value tells its packet and
        // position.
        for (int k = 0; k < 16; ++k) put_float(&data, static_cast<float>(i) + static_cast<float>(k) / 16.0f);
        if (!append_packet(out, 0x3A4, i, start + std::int64_t{i} * 30 * kTicksPerSecond, data)) return false;
    }
    return true;
}

// Engineering housekeeping of the spacecraft bus (apid 0x3B0), described by
// the sample packet definitions (kSampleDefinitions): a status word with
// flags and a mode, a little-endian voltage word, four panel temperatures
// and a firmware text.  Packet i: heater i % 2, safe mode every tenth, mode
// i % 4, voltage 28000 + 10 (i % 7) mV, temperatures (-1500 + 25 i + 300 k)
// centidegrees.
bool enghk_file(Bytes *out, std::int64_t start, int count)
{
    for (int i = 0; i < count; ++i) {
        Bytes data;
        // Packet 10 has heater 0, safe mode 1 and mode 2: 0x4000 | 0x0200 | 0x5A = 0x425A.
        const unsigned status =
            static_cast<unsigned>((i % 2) << 15 | (i % 10 == 0) << 14 | (i % 4) << 8 | 0x5A);
        data.push_back(static_cast<unsigned char>(status >> 8));
        data.push_back(static_cast<unsigned char>(status));
        // For i = 10 this is 28030 = 0x6D7E, stored as 7E 6D; the definitions' byte order 21 puts
        // it right and the 0.001 factor gives 28.03 V.
        const unsigned millivolts = static_cast<unsigned>(28000 + 10 * (i % 7));
        data.push_back(static_cast<unsigned char>(millivolts));  // little-endian
        data.push_back(static_cast<unsigned char>(millivolts >> 8));
        for (int k = 0; k < 4; ++k) {
            // The value passes through int16 to uint16 to get its two's complement bits: -1500
            // becomes 0xFA24, stored as FA 24 and decoded as -15 degC.
            const auto centi =
                static_cast<std::uint16_t>(static_cast<std::int16_t>(-1500 + 25 * i + 300 * k));
            data.push_back(static_cast<unsigned char>(centi >> 8));
            data.push_back(static_cast<unsigned char>(centi));
        }
        // Exactly 8 characters without a terminator, to match the 64 bits of ENG_FIRMWARE.
        const char firmware[8] = {'F', 'W', ' ', '2', '.', '4', '.', '1'};
        data.insert(data.end(), firmware, firmware + 8);
        // 100 packets 864 s apart span one day.
        if (!append_packet(out, 0x3B0, i, start + std::int64_t{i} * 864 * kTicksPerSecond, data))
            return false;
    }
    return true;
}

// The packet definitions of the sample data, for the CUC epoch `epoch_days`.
std::string sample_definitions(std::int64_t epoch_days)
{
    // Adds back the origin that Clock::at subtracts, so the epoch written in the table is the one
    // the packets' seconds count from.
    const tm_civil::Civil epoch = tm_civil::civil_from_days(epoch_days + kUr8OriginDays);
    char date[64];
    std::snprintf(date, sizeof date, "%04lld-%02u-%02uT00:00:00Z", static_cast<long long>(epoch.year),
                  epoch.month, epoch.day);
    // Rows name apids in decimal: 929, 931 and 944 are 0x3A1, 0x3A3 and 0x3B0. Byte offsets count
    // from the start of the packet, so the clock is at 6 and 10 and user data begins at 12. Bit
    // offsets count from the most significant bit: ENG_MODE, offset 4 and length 4, covers the
    // bits that enghk_file fills with (i % 4) << 8.
    return std::string(
               "apid,name,type,byte_offset,byte_order,bit_offset,bit_length,count,calibration,unit,"
               "description\n"
               "929,TIRSAL_HK_TEMPS,float,12,,,32,8,,degC,housekeeping temperatures\n"
               "931,TIRSAL_STATUS_COUNTER,str,28,,,32,,,,the status message's counter\n"
               "944,ENG_SECONDS,uint,6,,,32,,time ") +
           date +
           ",s,clock seconds\n"
           "944,ENG_SUBSECONDS,uint,10,,,16,,time-fraction 65536,,clock sub-seconds\n"
           "944,ENG_STATUS_WORD,uint,12,,,16,,,,status word\n"
           "944,ENG_HEATER_ON,uint,12,,0,1,,enum 0=OFF 1=ON,,heater switch (the status word's first bit)\n"
           "944,ENG_SAFE_MODE,uint,12,,1,1,,,,safe mode flag (its second bit)\n"
           "944,ENG_MODE,uint,12,,4,4,,enum 0=OFF 1=STANDBY 2=SCIENCE 3=CALIBRATION,,instrument mode\n"
           "944,ENG_BUS_COUNTS,uint,14,21,,16,,,mV,bus voltage word (little-endian)\n"
           "944,ENG_BUS_VOLTAGE,uint,14,21,,16,,poly 0 0.001,V,bus voltage\n"
           "944,ENG_PANEL_TEMPS,int,16,,,16,4,poly 0 0.01,degC,solar panel temperatures\n"
           "944,ENG_FIRMWARE,str,24,,,64,,,,firmware version\n";
}

}  // namespace

// Encodes every packet in memory before the first file is written, so an unsuitable epoch leaves
// at most an empty new directory. Only the last level of `dir` is created; its parent must exist.
bool generate_sample_data(const std::string &dir, std::int64_t epoch_days, std::string *why)
{
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        *why = "cannot create " + dir + ": " + std::strerror(errno);
        return false;
    }
    Writer w{dir, why};
    const Clock clock{epoch_days};
    const std::string tirsal = "level_zero/VELDAN/Tenvar/TIRSAL/";
    const std::string before_epoch = "the sample data (2006) cannot be encoded for this epoch";

    // Shared by both day files: day 350 has 360 events, 120 of each kind, so day 351 goes on from
    // count 120 and event number 360. The calls must stay in this order.
    int sequence[3] = {0, 0, 0};
    Bytes day350, day351, burst351, burst352, magrin, truncated, enghk;
    // A refusal here can only mean the time, since the apids and sizes are fixed and fit; hence
    // the single message.
    if (!tirsal_file(&day350, clock.at(2006, 350, 0, 0, 5), 240, 360, 0, sequence) ||
        !tirsal_file(&day351, clock.at(2006, 351, 0, 2, 30), 360, 240, 360, sequence) ||
        !burst_file(&burst351, clock.at(2006, 351, 12, 30, 0), 60) ||
        !burst_file(&burst352, clock.at(2006, 352, 6, 15, 0), 60) ||
        !enghk_file(&enghk, clock.at(2006, 350, 0, 0, 30), 100)) {
        *why = before_epoch;
        return false;
    }
    for (int i = 0; i < 100; ++i) {
        Bytes field;
        for (int axis = 0; axis < 3; ++axis)
            put_float(&field, static_cast<float>((i * 7 + axis * 13) % 50) - 25.0f);
        if (!append_packet(&magrin, 0x2B0, i,
                           clock.at(2006, 350, 0, 0, 0) + std::int64_t{i} * 864 * kTicksPerSecond, field)) {
            *why = before_epoch;
            return false;
        }
    }
    int check_sequence[3] = {0, 0, 0};
    // The result needs no check: these times lie between those of packets already encoded above.
    tirsal_file(&truncated, clock.at(2006, 350, 1, 0, 0), 60, 10, 0, check_sequence);
    Bytes partial;
    // Event number 1 is of the same kind as 10, the next in turn, so apid and sequence count
    // continue properly. The packet has 12 + 128 = 140 bytes; the 20 kept are its headers and two
    // reals, while its length field still announces the whole.
    tirsal_file(&partial, clock.at(2006, 350, 1, 10, 0), 60, 1, 1, check_sequence);
    truncated.insert(truncated.end(), partial.begin(), partial.begin() + 20);  // cut inside the 11th packet

    // The chain stops at the first failed write, whose reason Writer has put in *why; files
    // written before it stay on disk.
    const bool ok =
        w.write_text(
            "README.txt",
            "Sample data of the telemetry server simulator (tmsim --generate).\n"
            "level_zero/VELDAN/Tenvar/TIRSAL  packet files of the tirsal instrument, 2006 days 350-352\n"
            "level_zero/VELDAN/Tenvar/MAGRIN  packet files of another instrument\n"
            "level_one/                       products that are not packet streams\n"
            "checks/                          a truncated packet file and a file that is not one\n"
            "level_zero/VELDAN/Tenvar/ENGHK   engineering packets, decoded by the packet definitions\n"
            "level_zero/VELDAN/definitions/   packet definitions: tmsim --definitions "
            "DIR/level_zero/VELDAN/definitions\n") &&
        w.write(kDefaultStream, day350) && w.write(tirsal + "tirsal_tenvar_2006_351_1_02.ptp", day351) &&
        w.write(tirsal + "tirsal_pkt_2006_351_1230.ptp", burst351) &&
        w.write(tirsal + "tirsal_pkt_2006_352_0615.ptp", burst352) &&
        w.write_text(tirsal + "tirsal_live.daq",
                     "# Data acquisition: the two level-zero days, one after the other.\n"
                     "+level_zero/VELDAN/Tenvar/TIRSAL/tirsal_tenvar_2006_350_1_02.ptp\n"
                     "+level_zero/VELDAN/Tenvar/TIRSAL/tirsal_tenvar_2006_351_1_02.ptp\n") &&
        w.write("level_zero/VELDAN/Tenvar/MAGRIN/magrin_tenvar_2006_350_1_01.ptp", magrin) &&
        w.write_text("level_one/VELDAN/summary_2006_350.txt",
                     "tirsal 2006-350: 360 events, housekeeping, science and status packets.\n") &&
        w.write("checks/truncated_2006_350.ptp", truncated) &&
        w.write_text("checks/not_packets.txt", "This file is not a stream of packets.\n") &&
        w.write("level_zero/VELDAN/Tenvar/ENGHK/enghk_tenvar_2006_350_1_01.ptp", enghk) &&
        w.write_text("level_zero/VELDAN/definitions/veldan.csv", sample_definitions(epoch_days));
    return ok;
}

}  // namespace tmsim
