// apid_summary: a first program with the telemetry client library, in C++.
//
// It reads a whole stream and prints, for each application process
// identifier (APID), how many events it has and the time of its first and
// last event:
//
//   apid 929: 120 events, 2006-12-16 00:00:05.000 to 2006-12-16 23:48:05.250
//
// The server comes from the environment (VELDAN_Server, VELDAN_TM) or from
// $HOME/.pelgorc; the stream is the first argument, or the sample packet file
// that tmsim serves.  Build it with CMake, the library found through
// find_package(tmclient) (see CMakeLists.txt beside this file):
//
//   cmake -S . -B build -DCMAKE_PREFIX_PATH=/where/tmclient/is/installed
//   cmake --build build
#include <tmclient.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

constexpr int kEndOfData = -2030;  // the server's status past the last event

// Owns a stream handle: closes it when the program is done with it.
class Stream {
public:
    Stream() = default;
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;
    ~Stream()
    {
        if (handle_ >= 0) TM_Close(handle_);
    }
    int *out() { return &handle_; }
    int get() const { return handle_; }

private:
    int handle_ = -1;
};

struct ApidEvents {
    int count = 0;
    double first = 0.0;
    double last = 0.0;
};

// The name of the last error, for a report on standard error.
std::string error_name(int stream)
{
    char name[256] = "";
    int length = 0;
    TM_Error_Stack(stream, "name", name, sizeof name, &length);
    return name;
}

std::string time_text(double ur8)
{
    char text[36];  // a time text needs 36 bytes
    return TM_UR8_to_String_Comparison(ur8, text) == 0 ? text : "?";
}

}  // namespace

int main(int argc, char **argv)
{
    const char *name =
        argc > 1 ? argv[1] : "+level_zero/VELDAN/Tenvar/TIRSAL/tirsal_tenvar_2006_350_1_02.ptp";

    Stream stream;
    int result = TM_Select_Domain(stream.out(), "veldan", "veldan_a", "tirsal", "packet");
    if (result == 0) result = TM_Select_Stream(stream.get(), name);
    if (result != 0) {
        std::fprintf(stderr, "apid_summary: cannot open %s: %d %s\n", name, result,
                     error_name(stream.get()).c_str());
        return 1;
    }

    std::map<int, ApidEvents> apids;  // in APID order
    while ((result = TM_Find_Event(stream.get())) == 0) {
        double time = 0.0;
        int apid = 0;
        int count = 0;
        if ((result = TM_Get_Item_R8(stream.get(), "CCSDS_SCET_UR8", &time, 1, &count)) != 0 ||
            (result = TM_Get_Item_I4(stream.get(), "CCSDS_APID", &apid, 1, &count)) != 0)
            break;
        ApidEvents &events = apids[apid];
        if (events.count++ == 0) events.first = time;
        events.last = time;
    }
    if (result != kEndOfData) {
        std::fprintf(stderr, "apid_summary: reading failed: %d %s\n", result,
                     error_name(stream.get()).c_str());
        return 1;
    }

    for (const auto &[apid, events] : apids)
        std::printf("apid %d: %d events, %s to %s\n", apid, events.count, time_text(events.first).c_str(),
                    time_text(events.last).c_str());
    return 0;
}
