// tmdump's rows from whatever a server delivers: values, counts beyond the
// row, statuses and text bytes of any kind, in every format.  Every row is
// one line of valid UTF-8 without control characters (the TSV separator
// aside), whatever the bytes.  The same bytes as a server's item listing:
// every line taken has six fields without TAB or line end, a listed type
// and a count that read, and gives an untyped item a type tmdump knows.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "item_list.h"
#include "rows.h"

namespace {

// Valid UTF-8; control characters only where `allowed` says.
bool clean_line(const std::string &line, char allowed)
{
    for (std::size_t i = 0; i < line.size();) {
        const auto lead = static_cast<unsigned char>(line[i]);
        if (lead < 0x80) {
            if ((lead < 0x20 || lead == 0x7F) && line[i] != allowed) return false;
            ++i;
            continue;
        }
        const std::size_t size = lead >= 0xF8   ? 0
                                 : lead >= 0xF0 ? 4
                                 : lead >= 0xE0 ? 3
                                 : lead >= 0xC0 ? 2
                                                : 0;
        if (size == 0 || i + size > line.size()) return false;
        std::uint32_t code = lead & (0x7Fu >> size);
        for (std::size_t k = 1; k < size; ++k) {
            if ((static_cast<unsigned char>(line[i + k]) & 0xC0) != 0x80) return false;
            code = code << 6 | (static_cast<unsigned char>(line[i + k]) & 0x3Fu);
        }
        const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < smallest[size] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || code < 0xA0)
            return false;
        i += size;
    }
    return true;
}

struct Input {
    const std::uint8_t *at;
    std::size_t left;
    std::uint8_t byte() { return left > 0 ? (--left, *at++) : 0; }
    int word()
    {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | byte();
        return static_cast<int>(v);
    }
};

void check_listing(const std::uint8_t *data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const std::vector<tmdump::ListedItem> listing = tmdump::parse_item_list(text);
    std::vector<tmdump::ItemSpec> items;
    for (const tmdump::ListedItem &item : listing) {
        for (const std::string *field : {&item.apid, &item.name, &item.unit, &item.description})
            FUZZ_CHECK(field->find_first_of("\t\n") == std::string::npos);
        FUZZ_CHECK(!item.name.empty());
        FUZZ_CHECK(item.type == "i4" || item.type == "r4" || item.type == "r8" || item.type == "text");
        FUZZ_CHECK(item.count >= 0);
        items.push_back({item.name, TM_ITEM_R8, tmdump::kDefaultValues, false});
    }
    tmdump::apply_listed_types(listing, &items);
    for (const tmdump::ItemSpec &item : items)
        FUZZ_CHECK((item.type == TM_ITEM_I4 || item.type == TM_ITEM_R4 || item.type == TM_ITEM_R8 ||
                    item.type == TM_ITEM_CHAR) &&
                   item.width >= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    check_listing(data, size);
    Input in{data, size};
    constexpr int kRows = 3;
    constexpr int kWidth = 6;  // values, or text bytes with the terminator

    // The time column and one column of each type; every byte of the
    // storage comes from the input.
    static const int kTypes[] = {TM_ITEM_R8, TM_ITEM_I4, TM_ITEM_R4, TM_ITEM_R8, TM_ITEM_CHAR};
    constexpr int kColumns = sizeof kTypes / sizeof *kTypes;
    std::vector<double> storage[kColumns];
    std::vector<int> counts[kColumns], statuses[kColumns];
    TM_Column columns[kColumns];
    static const char *const kNames[] = {"T", "I", "F", "D", "X"};
    for (int c = 0; c < kColumns; ++c) {
        storage[c].assign(kRows * kWidth, 0.0);
        auto *bytes = reinterpret_cast<std::uint8_t *>(storage[c].data());
        for (std::size_t b = 0; b < storage[c].size() * sizeof(double); ++b) bytes[b] = in.byte();
        counts[c].resize(kRows);
        statuses[c].resize(kRows);
        for (int r = 0; r < kRows; ++r) {
            counts[c][r] = in.word();
            statuses[c][r] = in.byte() % 4 == 0 ? in.word() : 0;
        }
        columns[c] = {kNames[c], kTypes[c], kWidth, storage[c].data(), counts[c].data(), statuses[c].data()};
    }
    std::vector<tmdump::ItemSpec> items;
    for (int c = 1; c < kColumns; ++c) items.push_back({kNames[c], kTypes[c], kWidth, true});

    for (const tmdump::Format format : {tmdump::Format::csv, tmdump::Format::tsv, tmdump::Format::jsonl}) {
        tmdump::RowWriter writer(format, tmdump::TimeColumns::both, "T", items);
        const std::string name(reinterpret_cast<const char *>(in.at), in.left < 8 ? in.left : 8);
        writer.name_status(in.word(), name);  // a server's name for a status, any bytes
        // The rows one after another in one buffer, as an export formats
        // a batch; each the same as the row alone.
        tmdump::TextBuffer out;
        for (int r = 0; r < kRows; ++r) {
            const std::size_t start = out.size();
            writer.row(out, columns[0], columns + 1, r);
            FUZZ_CHECK(out.size() > start && out.data()[out.size() - 1] == '\n');
            const std::string line(out.data() + start, out.size() - start - 1);
            FUZZ_CHECK(line.find('\n') == std::string::npos);
            FUZZ_CHECK(clean_line(line, format == tmdump::Format::tsv ? '\t' : '\0'));
            std::string alone;
            writer.row(alone, columns[0], columns + 1, r);
            FUZZ_CHECK(alone == line + '\n');
        }
    }
    return 0;
}
