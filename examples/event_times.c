/*
 * event_times: a first program with the telemetry client library, in C.
 *
 * It connects to the server, opens a stream, and for every event prints the
 * event's time as text, its application process identifier (APID) and its
 * sequence count:
 *
 *   2006-12-16 00:00:05.000  apid 929  sequence 0
 *
 * The server comes from the environment: VELDAN_Server (host) and VELDAN_TM
 * (port), or the default site of $HOME/.pelgorc.  The stream is the first
 * argument, or the sample packet file that tmsim serves.
 *
 * Build it against the installed library:
 *
 *   cc -o event_times event_times.c $(pkg-config --cflags --libs tmclient)
 */
#include <stdio.h>
#include <tmclient.h>

/* The server's status for "no event after the last one". */
#define END_OF_DATA (-2030)

/* Prints the name and the message of the last error on standard error.
 * For a client error (negative, recorded by the library) the texts come
 * from the library's error record; for a server status the library asks
 * the server. */
static void report(int stream, const char *what, int result)
{
    char name[256] = "";
    char message[1024] = "";
    int length;
    TM_Error_Stack(stream, "name", name, (int)sizeof name, &length);
    TM_Error_Stack(stream, "message", message, (int)sizeof message, &length);
    fprintf(stderr, "event_times: %s failed with %d %s: %s\n", what, result, name, message);
}

int main(int argc, char **argv)
{
    const char *name =
        argc > 1 ? argv[1] : "+level_zero/VELDAN/Tenvar/TIRSAL/tirsal_tenvar_2006_350_1_02.ptp";
    int stream = -1;
    int events = 0;
    int result;

    /* Connect and name the data domain: mission, spacecraft, instrument,
     * event kind.  The stream handle is ours until TM_Close succeeds. */
    result = TM_Select_Domain(&stream, "veldan", "veldan_a", "tirsal", "packet");
    if (result != 0) {
        report(stream, "TM_Select_Domain", result);
        if (stream >= 0) TM_Close(stream);
        return 1;
    }
    result = TM_Select_Stream(stream, name);
    if (result != 0) {
        report(stream, "TM_Select_Stream", result);
        TM_Close(stream);
        return 1;
    }

    /* Step from event to event; each item of the current event is fetched
     * by name into an array (here of one element) with its count. */
    while ((result = TM_Find_Event(stream)) == 0) {
        double time;
        int apid, sequence, count;
        char text[36]; /* a time text needs 36 bytes */

        if ((result = TM_Get_Item_R8(stream, "CCSDS_SCET_UR8", &time, 1, &count)) != 0 ||
            (result = TM_Get_Item_I4(stream, "CCSDS_APID", &apid, 1, &count)) != 0 ||
            (result = TM_Get_Item_I4(stream, "CCSDS_SEQUENCE_COUNT", &sequence, 1, &count)) != 0 ||
            (result = TM_UR8_to_String_Comparison(time, text)) != 0)
            break;
        printf("%s  apid %d  sequence %d\n", text, apid, sequence);
        ++events;
    }

    /* Reading past the last event is the normal end of a stream. */
    if (result != END_OF_DATA) report(stream, "reading an event", result);
    TM_Close(stream);
    fprintf(stderr, "event_times: %d events\n", events);
    return result == END_OF_DATA ? 0 : 1;
}
