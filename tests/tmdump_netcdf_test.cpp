// tmdump's NetCDF output: no value lost when an item gains values after
// the first batch, item names mapped one to one (collisions refused before
// connecting), a file size limit ending the export with one line and a
// file that opens, and the metadata every NetCDF file of the project
// carries (global and per-item attributes, fill values).  The writer alone
// with rows made here, and tmdump against a tmsim serving packet files
// written here.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bytes.h"
#include "encoder.h"
#include "netcdf_writer.h"
#include "options.h"
#include "program_run.h"
#include "sim_process.h"
#include "tmclient.h"

#if __has_include(<netcdf.h>)
#include <netcdf.h>
// Defined only when the compiler finds netcdf.h. The name tests below call tmdump's own functions
// and stay outside the guard, while the tests that read files back are built only with it.
#define TM_TEST_HAVE_NETCDF 1
#endif

namespace {

using tmdump::ItemSpec;
using tmdump::TimeColumns;

// ---------------------------------------------------------------------------
// Names

TEST(NetcdfNamesTest, AnItemKeepsItsNameWhenNetcdfTakesItAndIsEscapedOneToOneOtherwise)
{
    // The expected names show the rule: a byte that cannot stay becomes _x and two upper-case hex
    // digits, so '/' (0x2F) turns "a/b" into "a_x2Fb". An underscore that already starts such a
    // form is itself written _x5F, so the item "a_x2Fb" becomes "a_x5Fx2Fb" and the two stay
    // apart.
    const struct {
        std::string item, variable;
    } cases[] = {
        {"CCSDS_APID", "CCSDS_APID"},
        {"1abc", "1abc"},                              // a leading digit is a NetCDF-4 name
        {"\xC3\xA9", "\xC3\xA9"},                      // so is UTF-8
        {"a.b-c+d@e f", "a.b-c+d@e f"},                // printable ASCII inside
        {"a/b", "a_x2Fb"},                             // '/' never
        {"a_b", "a_b"},                                //
        {"a_x2Fb", "a_x5Fx2Fb"},                       // reads as an escape: escaped itself
        {"a_x2", "a_x2"},                              // does not
        {".x", "_x2Ex"},                               // first character
        {"_x", "_x"},                                  //
        {"trailing ", "trailing_x20"},                 // a trailing space
        {std::string("t\tab\x7F", 5), "t_x09ab_x7F"},  // control bytes and DEL
        {"\xFF\xC3(", "_xFF_xC3("},                    // bytes of no UTF-8 character
        {"\xED\xA0\x80", "_xED_xA0_x80"},              // a UTF-16 surrogate
    };
    for (const auto &c : cases) EXPECT_EQ(tmdump::netcdf_variable_name(c.item), c.variable) << c.item;

    // Names that differ keep differing: every pair of a set of near-misses.
    const std::vector<std::string> names = {"a/b", "a_b",  "a_x2Fb", "a_x5Fx2Fb", "a_x2fb", "_x2Fb", "/b",
                                            "a b", "a b ", "a_x20",  "a\x01",     "a_x01",  ".a",    "_x2Ea"};
    // Starting j at i + 1 compares each of the 91 pairs once and no name with itself. Several
    // pairs aim at one escape: "/b" is written "_x2Fb", which is also in the list as a name of its
    // own, so that one has to change too.
    for (std::size_t i = 0; i < names.size(); ++i)
        for (std::size_t j = i + 1; j < names.size(); ++j)
            EXPECT_NE(tmdump::netcdf_variable_name(names[i]), tmdump::netcdf_variable_name(names[j]))
                << names[i] << " / " << names[j];
}

// The check works on names alone and returns an empty text when there is no problem. Besides the
// items' own names it has to count the names derived from them (_status, _count, _values, _strlen)
// and the time variables.
TEST(NetcdfNamesTest, OnlyTrueCollisionsAreRefused)
{
    // Every item gets the same type and width, so the cases differ only in their names and time
    // columns.
    auto items = [](std::vector<std::string> names) {
        std::vector<ItemSpec> specs;
        for (const std::string &name : names) specs.push_back({name, TM_ITEM_R8, 64});
        return specs;
    };
    // The two long names sit on either side of the length limit. The longest suffixes, such as
    // _status, add 7 characters: 249 + 7 = 256 is NetCDF's NC_MAX_NAME and passes, 250 + 7 = 257
    // does not.
    const struct {
        std::vector<std::string> names;
        // The chosen time columns take part in the decision: "time" is refused under both settings
        // tried here, "time_ur8" only when that column is written as well.
        TimeColumns time;
        const char *problem;  // a part of the problem's text; nullptr: none
    } cases[] = {
        {{"CCSDS_APID", "CCSDS_USER_DATA_R4", "1abc", "\xC3\xA9", "a/b", "a_b"}, TimeColumns::both, nullptr},
        {{"time"}, TimeColumns::both, "item time cannot be written to NetCDF beside the event time"},
        {{"time"}, TimeColumns::iso, "both need the name time"},
        {{"time_ur8"}, TimeColumns::both, "both need the name time_ur8"},
        {{"time_ur8"}, TimeColumns::iso, nullptr},  // no time_ur8 variable then
        {{"X", "X_status"}, TimeColumns::both, "item X_status cannot be written to NetCDF beside item X"},
        {{"X_count", "X"}, TimeColumns::both, "both need the name X_count"},
        {{"X", "X_values"}, TimeColumns::both, "both need the name X_values"},
        {{"X", "X"}, TimeColumns::both, "item X is named twice"},
        {{std::string(250, 'a')}, TimeColumns::both, "its name is too long"},
        {{std::string(249, 'a')}, TimeColumns::both, nullptr},
    };
    for (const auto &c : cases) {
        const std::string problem = tmdump::netcdf_name_problem(items(c.names), c.time);
        if (c.problem == nullptr)
            EXPECT_EQ(problem, "") << c.names[0];
        else
            EXPECT_NE(problem.find(c.problem), std::string::npos) << c.names[0] << ": " << problem;
        // The text has to be a single line, because tmdump prints it as its one error line; the
        // collision test against the server counts the line ends.
        EXPECT_EQ(problem.find('\n'), std::string::npos);
    }
    // A text takes ITEM_strlen, not ITEM_values.
    EXPECT_EQ(tmdump::netcdf_name_problem({{"X", TM_ITEM_CHAR, 16}, {"X_values", TM_ITEM_I4, 1}},
                                          TimeColumns::both),
              "");
    // The opposite case: a text X needs X_strlen for its length, so an item of that name must give
    // a problem.
    EXPECT_NE(tmdump::netcdf_name_problem({{"X", TM_ITEM_CHAR, 16}, {"X_strlen", TM_ITEM_I4, 1}},
                                          TimeColumns::both),
              "");
}

#ifdef TM_TEST_HAVE_NETCDF

// ---------------------------------------------------------------------------
// Reading a file back

class NcFile {
public:
    // Opens read-only and keeps the result instead of failing, so a test must assert ok() before
    // it reads anything; nc_strerror(status()) then gives the reason.
    explicit NcFile(const std::string &path) { status_ = nc_open(path.c_str(), NC_NOWRITE, &id_); }
    ~NcFile()
    {
        // Only a successful open yields an id to close.
        if (status_ == NC_NOERR) nc_close(id_);
    }
    // A copy would hold the same id and close it a second time.
    NcFile(const NcFile &) = delete;
    NcFile &operator=(const NcFile &) = delete;

    bool ok() const { return status_ == NC_NOERR; }
    int status() const { return status_; }
    // Returns -1 for a name the file lacks. NetCDF numbers variables from 0, so tests check for
    // presence with >= 0.
    int var(const std::string &name) const
    {
        int v = -1;
        return nc_inq_varid(id_, name.c_str(), &v) == NC_NOERR ? v : -1;
    }
    // The length of the "time" dimension. A missing dimension also gives 0, so a test that needs
    // rows has to assert their number.
    std::size_t rows() const
    {
        int dim = -1;
        std::size_t length = 0;
        if (nc_inq_dimid(id_, "time", &dim) != NC_NOERR || nc_inq_dimlen(id_, dim, &length) != NC_NOERR)
            return 0;
        return length;
    }
    // The lengths of a variable's dimensions.
    std::vector<std::size_t> shape(const std::string &name) const
    {
        const int v = var(name);
        int ndims = 0;
        int dims[NC_MAX_VAR_DIMS];
        std::vector<std::size_t> lengths;
        // An unknown variable gives no lengths, just as a scalar would. values() then asks for one
        // value, and the failed read is reported there.
        if (v < 0 || nc_inq_var(id_, v, nullptr, nullptr, &ndims, dims, nullptr) != NC_NOERR) return lengths;
        for (int d = 0; d < ndims; ++d) {
            // Lengths come in the file's order, rows first: 7 rows of up to 3 values give {7, 3}.
            std::size_t length = 0;
            nc_inq_dimlen(id_, dims[d], &length);
            lengths.push_back(length);
        }
        return lengths;
    }
    // A text attribute; "<none>" when there is none.
    std::string text(const std::string &var_name, const char *attribute) const
    {
        // An empty variable name selects the global attributes.
        const int v = var_name.empty() ? NC_GLOBAL : var(var_name);
        std::size_t length = 0;
        nc_type type = NC_NAT;
        // An attribute stored as anything but NC_CHAR counts as absent, so comparing the text also
        // checks how it is stored.
        if (nc_inq_att(id_, v, attribute, &type, &length) != NC_NOERR || type != NC_CHAR) return "<none>";
        // NetCDF stores text attributes by length and the read adds no terminator, so the string
        // gets its full size first.
        std::string value(length, '\0');
        nc_get_att_text(id_, v, attribute, &value[0]);
        return value;
    }
    bool has_attribute(const std::string &var_name, const char *attribute) const
    {
        return nc_inq_attid(id_, var(var_name), attribute, nullptr) == NC_NOERR;
    }
    // Returns the whole variable as one flat vector in row order: with a width of 3, value k of
    // row r is at r * 3 + k. For the number types the library converts from the stored type to T.
    template <typename T>
    std::vector<T> values(const std::string &name) const
    {
        // The product starts at 1 so that a scalar reads one value. A dimension of length 0 makes
        // it 0, and the function returns without a read.
        std::size_t count = 1;
        for (const std::size_t length : shape(name)) count *= length;
        std::vector<T> out(count);
        if (count == 0) return out;
        // Starts as an error so that a T with no branch below fails the check instead of passing
        // zeros off as data.
        int rc = NC_EBADTYPE;
        if constexpr (std::is_same_v<T, double>) rc = nc_get_var_double(id_, var(name), out.data());
        if constexpr (std::is_same_v<T, float>) rc = nc_get_var_float(id_, var(name), out.data());
        if constexpr (std::is_same_v<T, int>) rc = nc_get_var_int(id_, var(name), out.data());
        if constexpr (std::is_same_v<T, char>) rc = nc_get_var_text(id_, var(name), out.data());
        // A failed read is recorded but does not stop the test; the caller still gets a vector of
        // the expected size.
        EXPECT_EQ(rc, NC_NOERR) << name;
        return out;
    }
    // For the nc_ calls this class does not wrap. The object keeps ownership, so callers must not
    // close the id.
    int id() const { return id_; }

private:
    int id_ = -1;
    int status_ = NC_NOERR;
};

// Rows made here: one batch of `events` rows of R4 item columns, each row
// given its values.
struct Rows {
    // The storage behind `time` and `columns`, which hold plain pointers into these vectors. A
    // Rows must stay alive and its vectors keep their size while a writer uses the columns; a
    // copied Rows would still point into the one it came from.
    std::vector<double> times;
    std::vector<int> time_counts, time_statuses;
    std::vector<std::vector<float>> values;
    std::vector<std::vector<int>> counts, statuses;
    std::vector<TM_Column> columns;
    TM_Column time{};

    // `rows_of_items` is indexed by item, then row, then value. The first item sets the number of
    // rows, so the others need as many, and no row may have more values than its item's width. The
    // items must outlive the object, since the columns borrow their names.
    Rows(const std::vector<ItemSpec> &items,
         const std::vector<std::vector<std::vector<float>>> &rows_of_items, double first_time)
    {
        const std::size_t events = rows_of_items.empty() ? 0 : rows_of_items[0].size();
        // The time column is 8 wide but uses only the first slot of each row, hence the count of 1
        // below. A caller gets the number of rows back as times.size() / 8.
        times.resize(events * 8);
        time_counts.assign(events, 1);
        time_statuses.assign(events, 0);
        // Times are in days, so r / 86400 puts the rows one second apart: row 2 of a batch
        // starting at 9000.0 is at 9000 + 2/86400.
        for (std::size_t r = 0; r < events; ++r) times[r * 8] = first_time + static_cast<double>(r) / 86400;
        time = {"CCSDS_SCET_UR8", TM_ITEM_R8, 8, times.data(), time_counts.data(), time_statuses.data()};
        values.resize(items.size());
        counts.resize(items.size());
        statuses.resize(items.size());
        for (std::size_t c = 0; c < items.size(); ++c) {
            const std::size_t width = static_cast<std::size_t>(items[c].width);
            // Slots a row does not fill stay 0, not NaN. The tests expect NaN there in the file,
            // so they pass only if the writer goes by the counts and not by what the buffer holds.
            values[c].assign(events * width, 0.0f);
            counts[c].assign(events, 0);
            statuses[c].assign(events, 0);
            for (std::size_t r = 0; r < events; ++r) {
                const std::vector<float> &row = rows_of_items[c][r];
                // Row r starts at r * width whatever the earlier rows held: with a width of 4, row
                // 2 starts at element 8.
                std::copy(row.begin(), row.end(), values[c].begin() + static_cast<std::ptrdiff_t>(r * width));
                counts[c][r] = static_cast<int>(row.size());
            }
        }
        // The pointers are taken in a second loop, once the value, count and status vectors have
        // their final size; an assign() after this point could move the storage away from under
        // them.
        for (std::size_t c = 0; c < items.size(); ++c)
            columns.push_back({items[c].name.c_str(), TM_ITEM_R4, items[c].width, values[c].data(),
                               counts[c].data(), statuses[c].data()});
    }
};

std::vector<std::string> files_in(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (const dirent *entry = ::readdir(d))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.push_back(entry->d_name);
        ::closedir(d);
    }
    // readdir returns names in no fixed order, so they are sorted to compare with a literal list.
    // A directory that cannot be opened gives an empty list.
    std::sort(names.begin(), names.end());
    return names;
}

// gtest builds a new fixture for each test, so every test here starts with a work_ of its own and
// can reuse plain file names.
class NetcdfWriterTest : public ::testing::Test {
protected:
    std::string path(const std::string &name) const { return work_.path() + "/" + name; }
    TempDir work_;
};

TEST_F(NetcdfWriterTest, VariablesAreNamedByTheRuleAndKeepTheItemsOwnName)
{
    const std::vector<ItemSpec> items = {{"1abc", TM_ITEM_R4, 4},
                                         {"\xC3\xA9t\xC3\xA9", TM_ITEM_R4, 4},
                                         {"a/b", TM_ITEM_R4, 4},
                                         {"a_b", TM_ITEM_R4, 4}};
    // The braces go item, row, value: the item at index i has 2i + 1 in its first row and 2i + 2
    // in its second, which the loop at the end follows by adding 2 per item.
    const Rows rows(items, {{{1}, {2}}, {{3}, {4}}, {{5}, {6}}, {{7}, {8}}}, 9000.0);
    // The writer takes any path: tmdump gives it FILE.partial.
    const std::string file = path("names.nc.partial");
    tmdump::NetcdfWriter writer;
    std::string error;
    // The 16 is the number of rows in a full batch, from which the default chunk length comes (see
    // EveryLayoutKeepsTheSameValues). It does not bound a write: this test writes 2 rows, and a
    // later one passes 2 and writes 3.
    ASSERT_TRUE(writer.open(file, TimeColumns::both, "CCSDS_SCET_UR8", items, 16, {}, &error)) << error;
    ASSERT_TRUE(writer.write(rows.time, rows.columns.data(), 2, &error)) << error;
    // The file is read only after close(), since rows may sit in the library's cache until then.
    ASSERT_TRUE(writer.close(&error)) << error;
    EXPECT_EQ(writer.rows(), 2u);

    NcFile nc(file);
    ASSERT_TRUE(nc.ok()) << nc_strerror(nc.status());
    float expected = 1;
    for (const ItemSpec &item : items) {
        const std::string name = tmdump::netcdf_variable_name(item.name);
        ASSERT_GE(nc.var(name), 0) << name;
        EXPECT_EQ(nc.text(name, "item_name"), item.name);
        EXPECT_EQ(nc.text(name, "long_name"), item.name);
        // The width of 4 is only an upper bound. With one value in each row the variable has a
        // single dimension, so two values come back, not eight.
        EXPECT_EQ(nc.values<float>(name), (std::vector<float>{expected, expected + 1})) << name;
        // The status variable exists even though no row failed.
        EXPECT_GE(nc.var(name + "_status"), 0) << name;
        expected += 2;
    }
}

TEST_F(NetcdfWriterTest, CollidingItemsAreRefusedBeforeAnyFileIsCreated)
{
    const std::string file = path("kept.nc");
    {
        std::ofstream keep(file);
        keep << "yesterday's export";
    }
    tmdump::NetcdfWriter writer;
    std::string error;
    // X_status is also the name of X's own status variable. open() has to find this from the item
    // list before it touches the path, or the existing file would already be truncated.
    EXPECT_FALSE(writer.open(file, TimeColumns::both, "CCSDS_SCET_UR8",
                             {{"X", TM_ITEM_R8, 1}, {"X_status", TM_ITEM_I4, 1}}, 16, {}, &error));
    EXPECT_NE(error.find("item X_status cannot be written to NetCDF beside item X"), std::string::npos)
        << error;
    std::ifstream kept(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "yesterday's export");
    std::string ignored;
    // After a refused open() the writer stays usable in a defined way: write() returns false,
    // while close() returns true because there is nothing to finish.
    EXPECT_FALSE(writer.write(TM_Column{}, nullptr, 0, &ignored));
    EXPECT_TRUE(writer.close(&ignored));
}

TEST_F(NetcdfWriterTest, AnItemWithOneValueFirstAndSeveralLaterKeepsEveryValue)
{
    // Item "grows" has one value per row in the first two batches (one of
    // them empty, one failed), then three; "stays" keeps one; "empty" gets
    // two values only in the last batch, after a row with none.
    const std::vector<ItemSpec> items = {
        {"grows", TM_ITEM_R4, 8}, {"stays", TM_ITEM_R4, 8}, {"empty", TM_ITEM_R4, 8}};
    // Not const, unlike the other batches, so that one row can be marked as failed below.
    Rows first(items, {{{1}, {}, {3}}, {{10}, {11}, {12}}, {{}, {20}, {21}}}, 9000.0);
    // The status has to reach the file as it is, next to a count of 0 and NaN values. That is how
    // a reader tells this row from one that is merely empty, like the first row of "empty", whose
    // status is 0.
    first.statuses[0][1] = -1207;  // failed: no value
    first.counts[0][1] = 0;
    const Rows second(items, {{{4}, {5}}, {{13}, {14}}, {{22}, {23}}}, 9001.0);
    // Here "grows" first needs three values and "empty" two, after five rows were written with one
    // at most. The earlier rows must then be carried over into the wider variables.
    const Rows third(items, {{{6, 7, 8}, {9}}, {{15}, {16}}, {{24, 25}, {}}}, 9002.0);

    const std::string file = path("grow.nc");
    tmdump::NetcdfWriter writer;
    std::string error;
    ASSERT_TRUE(writer.open(file, TimeColumns::both, "CCSDS_SCET_UR8", items, 2, {}, &error)) << error;
    // The cast gives the three pointers one type: `first` is not const, and the list's element
    // type could not be deduced from a mix of Rows * and const Rows *.
    for (const Rows *batch : {static_cast<const Rows *>(&first), &second, &third})
        ASSERT_TRUE(writer.write(batch->time, batch->columns.data(),
                                 static_cast<int>(batch->times.size() / 8), &error))
            << error;
    ASSERT_TRUE(writer.close(&error)) << error;
    EXPECT_EQ(writer.rows(), 7u);
    EXPECT_EQ(files_in(work_.path()), std::vector<std::string>{"grow.nc"});  // nothing left beside
    // The rewritten file has the rights of a file the writer creates.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // For example, a umask of 022 leaves 0644. A replacement file made with mkstemp's private 0600
    // and renamed into place would fail here.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

    NcFile nc(file);
    ASSERT_TRUE(nc.ok()) << nc_strerror(nc.status());
    ASSERT_EQ(nc.rows(), 7u);
    const float nan = std::nanf("");
    // NaN is not equal to itself, so the vectors cannot be compared with ==. Two NaNs in the same
    // place count as equal here.
    auto same = [](const std::vector<float> &got, const std::vector<float> &want) {
        if (got.size() != want.size()) return false;
        for (std::size_t i = 0; i < got.size(); ++i)
            if (!(got[i] == want[i] || (std::isnan(got[i]) && std::isnan(want[i])))) return false;
        return true;
    };
    // 3 + 2 + 2 rows, by the largest number of values seen in a row, not the width of 8 that was
    // asked for.
    EXPECT_EQ(nc.shape("grows"), (std::vector<std::size_t>{7, 3}));
    // Read in groups of three: {1}, then the failed row with no value, {3}, {4}, {5}, the full row
    // {6, 7, 8} and {9}, each padded with NaN.
    EXPECT_TRUE(same(nc.values<float>("grows"), {1,   nan, nan, nan, nan, nan, 3, nan, nan, 4,  nan,
                                                 nan, 5,   nan, nan, 6,   7,   8, 9,   nan, nan}));
    EXPECT_EQ(nc.values<int>("grows_count"), (std::vector<int>{1, 0, 1, 1, 1, 3, 1}));
    EXPECT_EQ(nc.values<int>("grows_status"), (std::vector<int>{0, -1207, 0, 0, 0, 0, 0}));
    EXPECT_EQ(nc.text("grows", "ancillary_variables"), "grows_status grows_count");
    // "stays" asked for the same width as "grows" but never had more than one value, so it keeps
    // one dimension even though the file was rewritten for the others.
    EXPECT_EQ(nc.shape("stays"), (std::vector<std::size_t>{7}));
    EXPECT_EQ(nc.values<float>("stays"), (std::vector<float>{10, 11, 12, 13, 14, 15, 16}));
    // The empty rows, first and last, keep their place with a count of 0, so the row numbers still
    // match between variables.
    EXPECT_EQ(nc.values<int>("empty_count"), (std::vector<int>{0, 1, 1, 1, 1, 2, 0}));
    EXPECT_TRUE(
        same(nc.values<float>("empty"), {nan, nan, 20, nan, 21, nan, 22, nan, 23, nan, 24, 25, nan, nan}));
    const std::vector<double> times = nc.values<double>("time");
    ASSERT_EQ(times.size(), 7u);
    EXPECT_EQ(times[0], 9000.0);
    // Row 5 is the first of the third batch, after 3 + 2 rows, and has that batch's start time.
    EXPECT_EQ(times[5], 9002.0);
    EXPECT_EQ(nc.values<double>("time_ur8"), times);
}

// Whatever the layout (chunks smaller than, as large as or larger than a
// batch, compressed or not, shuffled or not), the file holds the same
// values, also when an item turns 2-D in a later batch (the file is
// rewritten) and chunks are filled by several batches; and the file is laid
// out as asked: by default a chunk of the rows of a batch, deflate level 1
// with shuffle.
TEST_F(NetcdfWriterTest, EveryLayoutKeepsTheSameValues)
{
    const std::vector<ItemSpec> items = {
        {"scalar", TM_ITEM_R4, 4}, {"grows", TM_ITEM_R4, 4}, {"widens", TM_ITEM_R4, 8}};
    constexpr int kBatches = 6, kBatchRows = 5;
    // "grows" has three values in each row of batch 3 on, one before;
    // "widens" two in batches 0 and 1 (2-D from the start, chunks two
    // values wide), then seven: chunks side by side.
    std::vector<Rows> batches;
    // What the file should hold, flattened as NcFile::values returns it: "grows" 3 and "widens" 7
    // slots per row from the first row on, with NaN where a row had fewer values.
    std::vector<float> scalar, grows, widens;
    std::vector<int> grows_count, widens_count;
    for (int b = 0; b < kBatches; ++b) {
        std::vector<std::vector<float>> scalar_rows, grows_rows, widens_rows;
        for (int r = 0; r < kBatchRows; ++r) {
            // Rows are 10 apart and the widest takes 7 values, so no number occurs twice within a
            // variable and a misplaced value shows. Batch 3, row 2 has v = 320: scalar 321, grows
            // 322 to 324, widens 325 to 331.
            const float v = static_cast<float>(b * 100 + r * 10);
            scalar_rows.push_back({v + 1});
            grows_rows.push_back(b >= 3 ? std::vector<float>{v + 2, v + 3, v + 4}
                                        : std::vector<float>{v + 2});
            scalar.push_back(v + 1);
            // Before batch 3 only k = 0 has a value. The other two slots are expected as NaN,
            // since the whole variable ends up three wide.
            for (int k = 0; k < 3; ++k)
                grows.push_back(b >= 3 || k == 0 ? v + 2 + static_cast<float>(k) : std::nanf(""));
            grows_count.push_back(b >= 3 ? 3 : 1);
            const int wide = b >= 2 ? 7 : 2;
            widens_rows.emplace_back();
            for (int k = 0; k < 7; ++k) {
                if (k < wide) widens_rows.back().push_back(v + 5 + static_cast<float>(k));
                widens.push_back(k < wide ? v + 5 + static_cast<float>(k) : std::nanf(""));
            }
            widens_count.push_back(wide);
        }
        // The vector may move earlier Rows as it grows. Their inner vectors keep their storage
        // when moved, so the column pointers stay valid.
        batches.emplace_back(
            items, std::vector<std::vector<std::vector<float>>>{scalar_rows, grows_rows, widens_rows},
            9000.0 + b);
    }
    struct Case {
        const char *what;
        // False leaves set_layout() uncalled, so the writer's own default is what gets tested.
        bool set;
        tmdump::NetcdfLayout layout;
        // Kept apart from the layout because a layout with 0 chunk rows means the rows of a batch:
        // the uncompressed case asks for 0 and expects 5.
        std::size_t chunk_rows;  // expected
    };
    const Case cases[] = {
        {"default", false, {}, kBatchRows},
        {"chunks of 2 rows", true, {2, 1, true}, 2},
        {"chunks of 16 rows, filled by several batches", true, {16, 1, true}, 16},
        {"not compressed", true, {0, 0, false}, kBatchRows},
        {"deflate without shuffle", true, {7, 1, false}, 7},
        {"deflate level 9", true, {3, 9, true}, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = path("layout.nc");
        {
            tmdump::NetcdfWriter writer;
            // Given before open(), since NetCDF fixes chunking and filters when a variable is
            // defined.
            if (c.set) writer.set_layout(c.layout);
            std::string error;
            ASSERT_TRUE(writer.open(file, TimeColumns::both, "CCSDS_SCET_UR8", items, kBatchRows, {}, &error))
                << error;
            for (const Rows &batch : batches)
                ASSERT_TRUE(writer.write(batch.time, batch.columns.data(), kBatchRows, &error)) << error;
            ASSERT_TRUE(writer.close(&error)) << error;
        }
        NcFile nc(file);
        ASSERT_TRUE(nc.ok()) << nc_strerror(nc.status());
        ASSERT_EQ(nc.rows(), static_cast<std::size_t>(kBatches * kBatchRows));
        EXPECT_EQ(nc.values<float>("scalar"), scalar);
        const std::vector<float> got = nc.values<float>("grows");
        ASSERT_EQ(got.size(), grows.size());
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_TRUE(got[i] == grows[i] || (std::isnan(got[i]) && std::isnan(grows[i]))) << i;
        EXPECT_EQ(nc.values<int>("grows_count"), grows_count);
        const std::vector<float> wide = nc.values<float>("widens");
        ASSERT_EQ(wide.size(), widens.size());
        for (std::size_t i = 0; i < wide.size(); ++i)
            EXPECT_TRUE(wide[i] == widens[i] || (std::isnan(wide[i]) && std::isnan(widens[i]))) << i;
        EXPECT_EQ(nc.values<int>("widens_count"), widens_count);
        EXPECT_EQ(nc.values<double>("time_ur8"), nc.values<double>("time"));

        // The chunk length in `want` is not used below; c.chunk_rows is checked instead. Only the
        // deflate level and the shuffle flag come from here.
        const tmdump::NetcdfLayout want = c.set ? c.layout : tmdump::NetcdfLayout{0, 1, true};
        // A mix of time, value, status and count variables. "grows" becomes 2-D in batch 3, so it
        // also shows that a rewrite keeps the layout.
        for (const char *name : {"time", "scalar", "scalar_status", "grows", "grows_count"}) {
            int storage = -1, shuffle = -1, deflate = -1, level = -1;
            // Two entries are enough: the variables checked have rows and at most one more
            // dimension. Only the row length is compared.
            std::size_t chunks[2] = {0, 0};
            ASSERT_EQ(nc_inq_var_chunking(nc.id(), nc.var(name), &storage, chunks), NC_NOERR) << name;
            ASSERT_EQ(nc_inq_var_deflate(nc.id(), nc.var(name), &shuffle, &deflate, &level), NC_NOERR)
                << name;
            EXPECT_EQ(storage, NC_CHUNKED) << name;
            EXPECT_EQ(chunks[0], c.chunk_rows) << name;
            EXPECT_EQ(deflate, want.deflate_level > 0 ? 1 : 0) << name;
            // Without deflate there is no level to compare, and the shuffle flag is left
            // unchecked.
            if (want.deflate_level > 0) {
                EXPECT_EQ(level, want.deflate_level) << name;
                EXPECT_EQ(shuffle, want.shuffle ? 1 : 0) << name;
            }
        }
        std::remove(file.c_str());
    }
}

// A writer prepared before connecting (the library set up on a thread of
// its own) writes as any other; one prepared and never opened ends cleanly;
// preparing twice is harmless.
TEST_F(NetcdfWriterTest, APreparedWriterWritesAsAnyOther)
{
    const std::vector<ItemSpec> items = {{"X", TM_ITEM_R4, 1}};
    const Rows rows(items, {{{1}, {2}, {3}}}, 9000.0);
    {
        // Destroyed without open() or close(), so the destructor alone has to end what prepare()
        // started.
        tmdump::NetcdfWriter unused;
        unused.prepare();
    }
    tmdump::NetcdfWriter writer;
    writer.prepare();
    writer.prepare();
    std::string error;
    const std::string file = path("prepared.nc");
    ASSERT_TRUE(writer.open(file, TimeColumns::both, "CCSDS_SCET_UR8", items, 4, {}, &error)) << error;
    ASSERT_TRUE(writer.write(rows.time, rows.columns.data(), 3, &error)) << error;
    ASSERT_TRUE(writer.close(&error)) << error;
    NcFile nc(file);
    ASSERT_TRUE(nc.ok()) << nc_strerror(nc.status());
    EXPECT_EQ(nc.values<float>("X"), (std::vector<float>{1, 2, 3}));
}

// A close that fails at the file size limit (SIGXFSZ ignored) returns false
// with its reason, and the process then exits normally: HDF5's own exit
// handler used to crash on what the failed close left.  Run in a fresh
// process (the case below), since HDF5 starts once per process.
TEST_F(NetcdfWriterTest, ACloseThatFailsAtTheFileSizeLimitReportsItAndTheProgramExitsNormally)
{
    ::setenv("TM_NETCDF_TEST_FILE", path("limit.nc").c_str(), 1);
    // /proc/self/exe is this test program itself. The DISABLED_ prefix keeps the child case out of
    // normal runs, so the flag is needed to run it, and the filter limits the child to that one
    // case. The file's path goes over in the environment.
    const ProgramRun child = run_program({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                          "--gtest_filter=NetcdfWriterTest.DISABLED_CloseAtTheFileSizeLimit"},
                                         work_.path());
    ::unsetenv("TM_NETCDF_TEST_FILE");
    // The child ends with 11 when close() returned false and 10 when it succeeded, so a close that
    // wrongly reports success fails here as well.
    EXPECT_EQ(child.status, 11) << child.out << child.err;  // not a signal (-1)
    EXPECT_NE(child.out.find("close error: cannot write NetCDF (close): NetCDF: HDF error (File too large)"),
              std::string::npos)
        << child.out;
}

TEST_F(NetcdfWriterTest, DISABLED_CloseAtTheFileSizeLimit)
{
    const char *file = std::getenv("TM_NETCDF_TEST_FILE");
    if (file == nullptr) GTEST_SKIP() << "run by ACloseThatFailsAtTheFileSizeLimit...";
    // Ignored, a write past the limit fails with EFBIG; by default the signal would kill the
    // process before close() could report anything.
    std::signal(SIGXFSZ, SIG_IGN);
    const std::vector<ItemSpec> items = {{"v", TM_ITEM_R4, 1}};
    std::vector<std::vector<float>> values(4000);
    for (std::size_t r = 0; r < values.size(); ++r) values[r] = {static_cast<float>(r) * 1.37f};
    const Rows rows(items, {values}, 9000.0);
    tmdump::NetcdfWriter writer;
    std::string error;
    ASSERT_TRUE(writer.open(file, TimeColumns::both, "CCSDS_SCET_UR8", items, 4000, {}, &error)) << error;
    ASSERT_TRUE(writer.write(rows.time, rows.columns.data(), 4000, &error)) << error;
    // The rows are still in the library's cache: the limit falls on the
    // close.
    struct stat st {};
    // The limit becomes the size the file has right now, so any growth during close() fails. It
    // has to be read after write() and set before close(); set earlier, open() or write() could
    // fail instead. Lowering only the soft limit needs no privilege.
    ASSERT_EQ(::stat(file, &st), 0);
    struct rlimit limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    limit.rlim_cur = static_cast<rlim_t>(st.st_size);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    const bool closed = writer.close(&error);
    std::printf("close error: %s\n", error.c_str());
    // Flushed before exit(), so the parent gets the line even if an exit handler crashes.
    std::fflush(stdout);
    // exit() and not _exit(): the handlers HDF5 registered have to run, as they are part of what
    // is tested. It does not unwind the stack, so the writer's destructor is not run.
    std::exit(closed ? 10 : 11);
}

// ---------------------------------------------------------------------------
// tmdump against tmsim

// Appends CCSDS packets to `path`: packet i gets the time (first + i) s and
// as user data the big-endian 32-bit reals values(i) (a count of 0 to 16).
void write_packets(const std::string &path, int n, const std::function<std::vector<float>(int)> &values)
{
    // The packets are collected here and appended in one go at the end, so if one cannot be
    // encoded the file is left as it was.
    std::vector<unsigned char> all;
    for (int i = 0; i < n; ++i) {
        std::vector<unsigned char> data;
        for (const float real : values(i)) {
            std::uint32_t bits = 0;
            // memcpy takes the bit pattern of the real without breaking aliasing rules: 1.0f is
            // 0x3F800000 and goes out as the bytes 3F 80 00 00.
            std::memcpy(&bits, &real, sizeof bits);
            const std::vector<std::uint8_t> word = be32(bits);
            data.insert(data.end(), word.begin(), word.end());
        }
        tmsim::PacketFields fields;
        fields.apid = 0x64;
        // The CCSDS sequence count has 14 bits, so packet 16384 reads back as 0; the file size
        // limit test masks its expected counts with 0x3FFF for this.
        fields.sequence_count = static_cast<unsigned>(i);
        fields.coarse = 1545000000u + static_cast<std::uint32_t>(i);
        // The fields only point at `data`, which therefore has to live until append_packet has
        // run.
        fields.user_data = data.data();
        fields.user_data_size = data.size();
        ASSERT_TRUE(tmsim::append_packet(&all, fields));
    }
    ASSERT_TRUE(tmsim::append_to_file(path, all)) << path;
}

// The stream "grow.ptp": one value per event in the first kSingle events
// (more than a batch), then kMulti events of 1 to 3 values.
constexpr int kSingle = 4200;
// Together 4260 events, with the wider rows all at the end.
constexpr int kMulti = 60;
std::vector<float> grow_values(int i)
{
    if (i < kSingle) return {static_cast<float>(i) + 0.5f};
    std::vector<float> values;
    // i % 3 + 1 values: event 4200 has one (4200), 4201 has two (4201, 4201.25) and 4202 three.
    // Quarters of this size are exact in a float, so the tests can compare with ==.
    for (int k = 0; k <= i % 3; ++k) values.push_back(static_cast<float>(i) + 0.25f * static_cast<float>(k));
    return values;
}
// The stream "long.ptp": many events of 4 values.
constexpr int kLong = 100000;
// Four values in every row. The last, 1 / (1 + i), is never 0 or NaN, so a row that was claimed
// but not written in full does not match.
std::vector<float> long_values(int i)
{
    return {static_cast<float>(i), static_cast<float>(i) * 2, static_cast<float>(i) * 3, 1.0f / (1 + i)};
}

// The server and its packet files are shared by the whole suite, since they take time to make and
// tests only read them. Output goes to work_, which is new for each test.
class TmdumpNetcdfTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        home_ = new PrivateHome();
        data_ = new TempDir("tmdump-netcdf");
        generate_sample_data(data_->path());
        // Both streams are written before the server is started on the directory.
        write_packets(data_->path() + "/grow.ptp", kSingle + kMulti, grow_values);
        write_packets(data_->path() + "/long.ptp", kLong, long_values);
        sim_ = new SimProcess(SimProcess::Options{data_->path(), {}, {}});
    }
    static void TearDownTestSuite()
    {
        // In the reverse of the order they were made: the server goes before the directory it
        // serves.
        delete sim_;
        delete data_;
        delete home_;
    }

    void SetUp() override
    {
        // The test program may find netcdf.h while tmdump's code was built without the library, so
        // this is asked at run time. A skip in SetUp keeps the test body from running.
        if (!tmdump::netcdf_available()) GTEST_SKIP() << "built without NetCDF";
    }

    // tmdump ARGS against tmsim (or the server at `port`); `launcher` runs
    // it, e.g. through a shell that sets limits first.
    ProgramRun dump(std::vector<std::string> args, int port = 0,
                    const std::vector<std::string> &launcher = {})
    {
        ProgramOptions options;
        options.environment = std::vector<std::string>{
            "HOME=" + home_->path(), std::string("VELDAN_Pelgo_Client_Home=") + TM_SOURCE_DIR,
            "VELDAN_Server=127.0.0.1", "VELDAN_TM=" + std::to_string(port != 0 ? port : sim_->port())};
        args.insert(args.begin(), TMDUMP_PROGRAM);
        // Inserted in front after the program name, so the words end up as launcher, tmdump,
        // arguments. With a `sh -c` launcher the program name becomes $0 and the arguments become
        // "$@".
        args.insert(args.begin(), launcher.begin(), launcher.end());
        ProgramRun run = run_program(args, work_.path(), options);
        // Only a failure to run the program at all is checked here. The exit status is left to the
        // tests, some of which expect an error.
        EXPECT_EQ(run.failure, "");
        return run;
    }

    std::string path(const std::string &name) const { return work_.path() + "/" + name; }

    TempDir work_;
    static PrivateHome *home_;
    static TempDir *data_;
    static SimProcess *sim_;
};
PrivateHome *TmdumpNetcdfTest::home_ = nullptr;
TempDir *TmdumpNetcdfTest::data_ = nullptr;
SimProcess *TmdumpNetcdfTest::sim_ = nullptr;

std::string file_text(const std::string &path)
{
    // A file that cannot be opened gives an empty text, not an error.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(TmdumpNetcdfTest, AnItemThatGainsValuesAfterTheFirstBatchKeepsEveryValueTheCsvHas)
{
    // Up to 4 values are asked for but no event has more than 3, so the variable has to come out 3
    // wide.
    const std::vector<std::string> items = {"CCSDS_USER_DATA_R4:r4:4", "CCSDS_SEQUENCE_COUNT:i4"};
    std::vector<std::string> args = {"--stream", "grow.ptp", "--no-progress", "--format",
                                     "netcdf",   "-o",       path("grow.nc")};
    args.insert(args.end(), items.begin(), items.end());
    const ProgramRun nc_run = dump(args);
    ASSERT_EQ(nc_run.status, 0) << nc_run.err;
    EXPECT_EQ(nc_run.err, "");
    // The same export as CSV serves as the reference: same items, same stream, another writer.
    args = {"--stream", "grow.ptp", "--no-progress", "-o", path("grow.csv")};
    args.insert(args.end(), items.begin(), items.end());
    ASSERT_EQ(dump(args).status, 0);

    NcFile nc(path("grow.nc"));
    ASSERT_TRUE(nc.ok()) << nc_strerror(nc.status());
    ASSERT_EQ(nc.rows(), static_cast<std::size_t>(kSingle + kMulti));
    ASSERT_EQ(nc.shape("CCSDS_USER_DATA_R4"), (std::vector<std::size_t>{kSingle + kMulti, 3}));
    const std::vector<float> values = nc.values<float>("CCSDS_USER_DATA_R4");
    const std::vector<int> counts = nc.values<int>("CCSDS_USER_DATA_R4_count");
    const std::vector<int> statuses = nc.values<int>("CCSDS_USER_DATA_R4_status");
    const std::vector<int> sequence = nc.values<int>("CCSDS_SEQUENCE_COUNT");
    const std::vector<double> times = nc.values<double>("time_ur8");

    // Row for row what the CSV holds: time, every value, the sequence count.
    std::istringstream csv(file_text(path("grow.csv")));
    std::string line;
    std::getline(csv, line);
    ASSERT_EQ(line, "time_ur8,time_iso,CCSDS_USER_DATA_R4,CCSDS_SEQUENCE_COUNT");
    std::size_t r = 0;
    for (; std::getline(csv, line); ++r) {
        // Stops before the vectors are indexed past their end if the CSV has more rows than the
        // file.
        ASSERT_LT(r, nc.rows());
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string field; std::getline(split, field, ',');) fields.push_back(field);
        // The values of one item share a field, separated by spaces, so a row has four fields
        // however many values it holds.
        ASSERT_EQ(fields.size(), 4u) << line;
        // Exact equality: the CSV has to print enough digits for the double to come back
        // unchanged.
        EXPECT_EQ(times[r], std::stod(fields[0])) << r;
        std::vector<float> want;
        std::istringstream reals(fields[2]);
        for (float v = 0; reals >> v;) want.push_back(v);
        ASSERT_EQ(statuses[r], 0) << r;
        ASSERT_EQ(counts[r], static_cast<int>(want.size())) << r;
        // Compared with the generator too, so the two outputs cannot pass by being wrong in the
        // same way.
        ASSERT_EQ(want, grow_values(static_cast<int>(r))) << r;
        for (std::size_t k = 0; k < 3; ++k) {
            const float got = values[r * 3 + k];
            if (k < want.size())
                EXPECT_EQ(got, want[k]) << r;
            else
                EXPECT_TRUE(std::isnan(got)) << r;
        }
        EXPECT_EQ(sequence[r], std::stoi(fields[3])) << r;
    }
    // Catches the other direction, rows in the NetCDF file that the CSV lacks.
    EXPECT_EQ(r, nc.rows());
}

TEST_F(TmdumpNetcdfTest, CollidingNamesAreRefusedBeforeConnectingAndTheFileIsKept)
{
    const struct {
        std::vector<std::string> items;
        const char *problem;
    } cases[] = {
        {{"X:i4", "X_status:i4"}, "item X_status cannot be written to NetCDF beside item X"},
        {{"CCSDS_APID:i4", "time:r8"}, "item time cannot be written to NetCDF beside the event time"},
        {{"time_ur8:r8"}, "both need the name time_ur8"},
    };
    const std::string file = path("kept.nc");
    for (const auto &c : cases) {
        {
            std::ofstream keep(file);
            keep << "yesterday's export";
        }
        std::vector<std::string> args = {"--stream", "grow.ptp", "--no-progress", "--format", "netcdf",
                                         "-o",       file};
        args.insert(args.end(), c.items.begin(), c.items.end());
        // No server at port 1: the names are refused before connecting.
        const ProgramRun run = dump(args, 1);
        // Either error status is accepted; what counts is the message and the untouched file.
        EXPECT_TRUE(run.status == 1 || run.status == 2) << run.status;
        EXPECT_EQ(run.err.rfind("tmdump: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(c.problem), std::string::npos) << run.err;
        // Exactly one line: an attempt to connect would have added or replaced text.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(file_text(file), "yesterday's export");
    }
}

TEST_F(TmdumpNetcdfTest, AFileSizeLimitEndsTheExportWithTwoLinesAndAPartialFileOfWholeRows)
{
    // SIGXFSZ ignored, as under many service managers: writes past the
    // limit fail with EFBIG.  The limit is in blocks of 512 bytes (sh): 1 MB,
    // a part of the export.
    const std::vector<std::string> limited = {"/bin/sh", "-c",
                                              "trap '' XFSZ; ulimit -f 2048; exec \"$0\" \"$@\""};
    const std::string file = path("full.nc");
    // An ignored signal and the size limit both survive exec, so tmdump runs under what the shell
    // has set.
    const ProgramRun run = dump({"--stream", "long.ptp", "--no-progress", "--format", "netcdf", "-o", file,
                                 "CCSDS_USER_DATA_R4:r4:4", "CCSDS_SEQUENCE_COUNT:i4", "CCSDS_SCET_UR8"},
                                0, limited);
    EXPECT_EQ(run.status, 1) << run.err;  // not a signal (-1), not 0
    // The rows stay in FILE.partial, never renamed over FILE.
    const std::string partial = file + ".partial";
    // A result of 0 from rfind with start 0 means that the text begins with this.
    EXPECT_EQ(
        run.err.rfind("tmdump: " + partial + ": no room for more rows (the file size limit is reached)", 0),
        0u)
        << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;
    EXPECT_NE(::access(file.c_str(), F_OK), 0) << file;
    // The file opens and holds whole rows only: each with its time and
    // every value, none claimed and left unwritten.
    NcFile nc(partial);
    ASSERT_TRUE(nc.ok()) << nc_strerror(nc.status());
    EXPECT_GT(nc.rows(), 0u);
    // Fewer rows than the stream has shows that the limit was met during the export and not after
    // it.
    EXPECT_LT(nc.rows(), static_cast<std::size_t>(kLong));
    // The count is taken from the file, and both messages have to name it, so what tmdump reports
    // must agree with what can be read back.
    const std::string rows = std::to_string(nc.rows());
    EXPECT_NE(run.err.find("the file keeps its " + rows + " rows\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("tmdump: " + file + " is unchanged; the " + rows + " rows so far are in " +
                           partial + "\n"),
              std::string::npos)
        << run.err;
    const std::vector<double> times = nc.values<double>("time");
    const std::vector<int> sequence = nc.values<int>("CCSDS_SEQUENCE_COUNT");
    const std::vector<float> values = nc.values<float>("CCSDS_USER_DATA_R4");
    // The sizes are asserted first, because the loop indexes the vectors without further checks.
    ASSERT_EQ(times.size(), nc.rows());
    ASSERT_EQ(values.size(), nc.rows() * 4);
    for (std::size_t r = 0; r < times.size(); ++r) {
        ASSERT_FALSE(std::isnan(times[r])) << r << " of " << times.size();
        // The count wraps at 14 bits: row 16383 has 16383 and row 16384 has 0.
        ASSERT_EQ(sequence[r], static_cast<int>(r & 0x3FFF)) << r;
        // Only the fourth value of the row is compared, the one that would be missing if the row
        // were cut short.
        ASSERT_EQ(values[r * 4 + 3], long_values(static_cast<int>(r))[3]) << r;
    }
}

TEST_F(TmdumpNetcdfTest, TheFileCarriesTheOneDataModel)
{
    const std::string file = path("model.nc");
    const ProgramRun run =
        dump({"--stream", "grow.ptp", "--no-progress", "--format", "netcdf", "-o", file, "--limit", "10",
              "CCSDS_APID:i4", "CCSDS_USER_DATA_R4:r4", "CCSDS_SCET_UR8", "CCSDS_USER_DATA:text"});
    ASSERT_EQ(run.status, 0) << run.err;
    NcFile nc(file);
    ASSERT_TRUE(nc.ok()) << nc_strerror(nc.status());
    EXPECT_EQ(nc.text("", "Conventions"), "CF-1.8");
    EXPECT_EQ(nc.text("", "title"), "Telemetry items of grow.ptp");
    EXPECT_EQ(nc.text("", "source"), std::string("tmclient ") + version_string +
                                         ", server 127.0.0.1:" + std::to_string(sim_->port()));
    // The pattern has to match the whole text: a UTC time to the second, then the program's name
    // and nothing after it.
    const std::string history = nc.text("", "history");
    EXPECT_TRUE(std::regex_match(history, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ tmdump)")))
        << history;

    const struct {
        const char *name, *type;
        nc_type storage;
    } cases[] = {{"CCSDS_APID", "i4", NC_INT},
                 {"CCSDS_USER_DATA_R4", "r4", NC_FLOAT},
                 {"CCSDS_SCET_UR8", "r8", NC_DOUBLE},
                 {"CCSDS_USER_DATA", "text", NC_CHAR}};
    for (const auto &c : cases) {
        const int v = nc.var(c.name);
        ASSERT_GE(v, 0) << c.name;
        EXPECT_EQ(nc.text(c.name, "long_name"), c.name);
        EXPECT_EQ(nc.text(c.name, "item_name"), c.name);
        EXPECT_EQ(nc.text(c.name, "item_type"), c.type);
        // The type is given in item_type only; no attribute tm_type may appear next to it.
        EXPECT_FALSE(nc.has_attribute(c.name, "tm_type"));
        nc_type type = NC_NAT;
        std::size_t length = 0;
        ASSERT_EQ(nc_inq_vartype(nc.id(), v, &type), NC_NOERR);
        EXPECT_EQ(type, c.storage) << c.name;
        // Fills `type` again, now with the type of the fill value, which NetCDF requires to equal
        // the variable's own.
        const int fill = nc_inq_att(nc.id(), v, "_FillValue", &type, &length);
        if (c.storage == NC_CHAR) {
            EXPECT_NE(fill, NC_NOERR) << c.name;  // text: none
            continue;
        }
        ASSERT_EQ(fill, NC_NOERR) << c.name;
        EXPECT_EQ(type, c.storage) << c.name;
        double value = 0;
        // Read as a double for all three number types, which keeps one code path. A double holds
        // any 32-bit integer exactly, so the comparison with -2147483647 is exact.
        ASSERT_EQ(nc_get_att_double(nc.id(), v, "_FillValue", &value), NC_NOERR);
        // Integers have no NaN, so they use NetCDF's default integer fill value, while both real
        // types use NaN.
        if (c.storage == NC_INT)
            EXPECT_EQ(value, -2147483647.0);
        else
            EXPECT_TRUE(std::isnan(value)) << c.name;
    }
}

#endif  // TM_TEST_HAVE_NETCDF

}  // namespace
