/* The C side of bench/bench_python.py, built there as a shared object and
 * called through ctypes: TM_Read_Columns over the stream's next events,
 * 4 items (an R8, two I4, a text) in batches of 4096 rows, as a C program
 * would write it, the loop and the timing in C. */
#include <stdlib.h>
#include <time.h>

#include "tmclient.h"

enum { kRows = 4096 };

static double seconds(clockid_t clock)
{
    struct timespec t;
    clock_gettime(clock, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Reads up to max_events events of the stream's selection.  Stores the
 * events read, a checksum of the values, the seconds taken and the CPU
 * seconds of this thread; returns 0 when max_events were read, otherwise
 * the status that ended the stream (or -1 when memory runs out). */
int python_bench_read(int stream, int max_events, int text_width, long *events, double *checksum,
                      double *elapsed, double *cpu)
{
    static double times[kRows];
    static int apids[kRows], sequences[kRows];
    static int counts[4][kRows], statuses[4][kRows];
    char *texts = malloc((size_t)kRows * (size_t)text_width);
    if (texts == NULL) return -1;
    TM_Column columns[4] = {
        {"CCSDS_SCET_UR8", TM_ITEM_R8, 1, times, counts[0], statuses[0]},
        {"CCSDS_APID", TM_ITEM_I4, 1, apids, counts[1], statuses[1]},
        {"CCSDS_SEQUENCE_COUNT", TM_ITEM_I4, 1, sequences, counts[2], statuses[2]},
        {"CCSDS_USER_DATA", TM_ITEM_CHAR, text_width, texts, counts[3], statuses[3]},
    };
    const double cpu_start = seconds(CLOCK_THREAD_CPUTIME_ID);
    const double start = seconds(CLOCK_MONOTONIC);
    long total = 0;
    double sum = 0;
    int rc = 0;
    while (total < max_events) {
        const int want = max_events - total < kRows ? (int)(max_events - total) : kRows;
        int got = 0;
        rc = TM_Read_Columns(stream, columns, 4, want, 0, &got);
        for (int r = 0; r < got; ++r) sum += times[r] + apids[r] + sequences[r] + counts[3][r];
        total += got;
        if (rc != 0) break;
    }
    *elapsed = seconds(CLOCK_MONOTONIC) - start;
    *cpu = seconds(CLOCK_THREAD_CPUTIME_ID) - cpu_start;
    *events = total;
    *checksum = sum;
    free(texts);
    return rc;
}
