/* The C side of bench/bench_python.py: one pass of TM_Read_Columns over a
 * stream, 4 items (an R8, two I4, a text) in batches of 4096 rows, as a C
 * program would write it.  Prints the seconds the pass took (stream
 * selection included, connecting not), the events read, a checksum and
 * the CPU seconds of the pass.
 *
 * Usage: python_columns STREAM TEXT_WIDTH
 * Server and port come from the environment (VELDAN_Server, VELDAN_TM). */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "tmclient.h"

enum { kRows = 4096 };

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int fail(const char *what, int rc)
{
    fprintf(stderr, "python_columns: %s failed with %d\n", what, rc);
    return 1;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: python_columns STREAM TEXT_WIDTH\n");
        return 2;
    }
    const int text_width = atoi(argv[2]);
    static double times[kRows];
    static int apids[kRows], sequences[kRows];
    static int counts[4][kRows], statuses[4][kRows];
    char *texts = malloc((size_t)kRows * (size_t)text_width);
    if (texts == NULL || text_width < 1) return fail("allocation", -1);
    TM_Column columns[4] = {
        {"CCSDS_SCET_UR8", TM_ITEM_R8, 1, times, counts[0], statuses[0]},
        {"CCSDS_APID", TM_ITEM_I4, 1, apids, counts[1], statuses[1]},
        {"CCSDS_SEQUENCE_COUNT", TM_ITEM_I4, 1, sequences, counts[2], statuses[2]},
        {"CCSDS_USER_DATA", TM_ITEM_CHAR, text_width, texts, counts[3], statuses[3]},
    };

    int stream = -1;
    int rc = TM_Select_Domain(&stream, "veldan", "veldan_a", "tirsal", "packet");
    if (rc != 0) return fail("TM_Select_Domain", rc);

    const clock_t cpu_start = clock();
    const double start = now();
    rc = TM_Select_Stream(stream, argv[1]);
    if (rc != 0) return fail("TM_Select_Stream", rc);
    long total = 0;
    double checksum = 0;
    for (;;) {
        int events = 0;
        rc = TM_Read_Columns(stream, columns, 4, kRows, 0, &events);
        for (int r = 0; r < events; ++r)
            checksum += times[r] + apids[r] + sequences[r] + counts[3][r];
        total += events;
        if (rc != 0) break;
    }
    const double elapsed = now() - start;
    const double cpu = (double)(clock() - cpu_start) / CLOCKS_PER_SEC;
    if (rc != -2030) return fail("TM_Read_Columns", rc);
    printf("%.6f %ld %.6f %.6f\n", elapsed, total, checksum, cpu);
    TM_Close(stream);
    free(texts);
    return 0;
}
