// tmclient: connects to the telemetry server, selects a packet file (or the
// stream picked in the chooser with -c) and prints the event time of every
// event, one line per event, until a failure ends it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "error_report.h"
#include "tmclient.h"

namespace {

constexpr int kTextArea = 2000;
constexpr int kValueCount = 2000;

const char kDefaultStream[] = "+level_zero/VELDAN/Tenvar/TIRSAL/tirsal_tenvar_2006_350_1_02.ptp";
const char kEventTimeItem[] = "CCSDS_SCET_UR8";

void usage(const char *program)
{
    std::fprintf(stderr, "usage: %s [-c] [-h]\n", program);
    std::fprintf(stderr, "-h\t\tThis message.\n");
    std::fprintf(stderr, "-c\t\tUse chooser to select stream.\n");
}

// A failed write to standard output (closed, or a full device) does not end
// the run: the events are still read until a failure ends it.  The first
// such failure is reported on standard error; later ones would only repeat
// it.
void report_output_failure(int error)
{
    static bool reported = false;
    if (reported) return;
    reported = true;
    std::fprintf(stderr, "tmclient: cannot write standard output: %s\n", std::strerror(error));
}

void print_event_time(double value)
{
    if (std::printf("%16.12f\n", value) < 0 || std::ferror(stdout)) {
        report_output_failure(errno);
        std::clearerr(stdout);
    }
}

// Writes out what standard output still holds, before the program ends.
void flush_output()
{
    if (std::fflush(stdout) != 0) report_output_failure(errno);
}

// Reports a non-zero result on standard error; a negative one closes the
// stream and ends the program.
void do_error(int stream, int code)
{
    if (code == 0) return;
    tmapp::print_error_report(stream, stderr);
    if (code < 0) {
        TM_Close(stream);
        flush_output();
        std::exit(-1);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    char stream_name[kTextArea];
    char program[kTextArea];
    double values[kValueCount] = {};  // zero until the first value arrives
    int stream = -1;                  // no stream until TM_Select_Domain stores one
    int count = 0;

    std::strcpy(stream_name, kDefaultStream);
    std::snprintf(program, sizeof program, "%s", argc > 0 ? argv[0] : "tmclient");

    for (int i = 1; i < argc && argv[i][0] == '-'; ++i) {
        for (const char *letter = argv[i] + 1; *letter != '\0'; ++letter) {
            if (*letter == 'c') {
                std::strcpy(stream_name, "chooser");
            } else {
                usage(program);
                return 0;
            }
        }
    }

    int rc = TM_Select_Domain(&stream, "veldan", "veldan_a", "tirsal", "packet");
    do_error(stream, rc);
    rc = TM_Select_Stream(stream, stream_name);
    do_error(stream, rc);
    for (;;) {
        rc = TM_Find_Event(stream);
        do_error(stream, rc);
        rc = TM_Get_Item_R8(stream, kEventTimeItem, values, kValueCount, &count);
        do_error(stream, rc);
        print_event_time(values[0]);
    }
}
