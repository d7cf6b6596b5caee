/*
 * tmclient.h - client library for the telemetry server.
 *
 * A program opens a stream with TM_Select_Domain, selects what the server
 * reads (TM_Select_Stream, TM_Select_Stream_TimeRange), steps through it
 * with TM_Find_Event and fetches named items of the current event with the
 * TM_Get_Item_ calls.  Times are UR8 values: days since 1982-01-01 00:00:00
 * UTC as a double.
 *
 * Results: 0 is success.  A negative result is a client error that has been
 * recorded in the calling thread's error record (tmerrno, tme); read it back
 * with TM_Error_Stack.  Any other non-zero result of a server operation is the
 * server's own status, passed through unrecorded; TM_Error_Stack then asks
 * the server for its texts.  The configuration calls return -1 or NULL for
 * plain failure and record nothing.
 *
 * Every public operation has a short name (TM_Find_Event) that forwards
 * unchanged to its implementation (TM_Find_Event_c); both are exported.
 *
 * This header is valid C and C++.
 *
 * Threads: the error record (tmerrno, tme) belongs to the calling thread,
 * as errno does, so each thread reads back its own failures.  A stream is
 * used by one thread at a time; different streams may be used by different
 * threads at once.  The configuration calls may run in any thread: their
 * changes of the sites file serialise through the file's lock.  The stream
 * chooser is a full-screen program and runs in one thread at a time.
 * TM_UR8_to_String (and the chooser) set the process-wide LC_TIME category
 * for the length of the call, which no other thread may use meanwhile;
 * tm_set_parameter for the server host or port sets an environment variable,
 * which no other thread may read meanwhile.
 */
#ifndef TMCLIENT_H
#define TMCLIENT_H

#if defined(TMCLIENT_BUILDING) && defined(__GNUC__)
#define TM_API __attribute__((visibility("default")))
#else
#define TM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Storage class of the per-thread error record. */
#if defined(__GNUC__)
#define TM_THREAD_LOCAL __thread
#elif defined(__cplusplus)
#define TM_THREAD_LOCAL thread_local
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define TM_THREAD_LOCAL _Thread_local
#else
#error "tmclient.h needs thread-local storage (C11, C++11 or GCC/Clang)"
#endif

/* ------------------------------------------------------------------------
 * Client error codes.  Each name is the catalogue's own name of the code
 * (config/PelgoErrorDB.xml) with the prefix TM_ERR_.
 * ---------------------------------------------------------------------- */

#define TM_ERR_NULL_POINTER         (-1001) /* a required pointer argument is null */
#define TM_ERR_VALUE_OUT_OF_BOUNDS  (-1100) /* setting or argument missing, too long, out of range */
#define TM_ERR_HOST_NOT_FOUND       (-1101) /* the server's host name does not resolve */
#define TM_ERR_NO_MEMORY            (-1102) /* memory cannot be allocated */
#define TM_ERR_SOCKET_NOT_CREATED   (-1200) /* a socket cannot be created */
#define TM_ERR_CONNECTION_FAILED    (-1201) /* no connection to the server */
#define TM_ERR_SEND_FAILED          (-1202) /* sending a request failed: the connection is broken */
#define TM_ERR_RECEIVE_FAILED       (-1203) /* receiving failed or the server closed the connection */
#define TM_ERR_INCOMPLETE_VALUES    (-1205) /* a reply is not a whole number of values */
#define TM_ERR_BUFFER_TOO_SMALL     (-1207) /* a reply is larger than the caller's buffer */
#define TM_ERR_NO_DATA              (-1208) /* a reply that must carry data carries none */
#define TM_ERR_BAD_BUFFER_SIZE      (-1209) /* a buffer size argument is below 1 */
#define TM_ERR_TIMED_OUT            (-1210) /* the server did not answer within the time limit */
#define TM_ERR_TIME_PARSE_ERROR     (-1400) /* a time text does not parse */
#define TM_ERR_TIME_OUT_OF_RANGE    (-1401) /* a time value or field is out of range */
#define TM_ERR_TIME_INTERNAL_ERROR  (-1402) /* internal error inside a time conversion */
#define TM_ERR_TIME_NULL_POINTER    (-1403) /* a pointer argument of a time call is null */
#define TM_ERR_TIME_STRING_OVERFLOW (-1404) /* a comparison time text is too long */

/* TM_Error_Name - the catalogue name of a client code, for logs.
 *   code: any int.
 * Result: the name without the prefix TM_ERR_ ("BUFFER_TOO_SMALL" for
 * TM_ERR_BUFFER_TOO_SMALL, -1207) when code is one of the TM_ERR_ codes
 * above; NULL for any other value (0, -1, a server status).  The text is a
 * constant of the library: never free or change it; it stays valid while
 * the library is loaded.  Reads no catalogue file and touches no error
 * record; safe in any thread. */
TM_API const char *TM_Error_Name(int code);

/* ------------------------------------------------------------------------
 * Error record
 * ---------------------------------------------------------------------- */

/* The four texts of the calling thread's last client error.  Each is a heap
 * string owned by the record, or NULL when absent; the texts are released
 * when the thread ends. */
typedef struct TM_ErrorRecord {
    char *code;        /* the code in decimal, "%d" */
    char *name;        /* catalogue name, or the fallback text */
    char *description; /* catalogue description, or the fallback text */
    char *message;     /* message formatted where the failure was found */
} TM_ErrorRecord;

/* Code of the calling thread's last client error; 0 when none is on record
 * (also after the server answered a request with a non-zero status). */
extern TM_THREAD_LOCAL TM_API int tmerrno;
/* Texts of the calling thread's last client error. */
extern TM_THREAD_LOCAL TM_API TM_ErrorRecord tme;

/* Records an error in the calling thread's record: sets tmerrno to code,
 * fills tme (name and description from the error catalogue
 * "$VELDAN_Pelgo_Client_Home/config/PelgoErrorDB.xml", message from format
 * and its arguments, at most 4095 characters) and returns code unchanged.
 * A catalogue that is not a regular file, or that declares entities, is not
 * read: name and description then hold the fallback text. */
TM_API int gseerror(int code, const char *format, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 2, 3)))
#endif
    ;

/* Reads one text of the last error into buffer (size bytes).  request is
 * "name", "message", "description" or "code".  While tmerrno is non-zero
 * the answer comes from the local record (a text longer than size - 1 is
 * cut; an unknown request or an absent text gives result 0 and *length 0);
 * otherwise the request goes to the server (command 2) and its reply text
 * is returned.  *length receives the text's size including its terminator.
 * Errors: -1001 (null request, buffer or length), -1209 (size < 1),
 * -1100 (request longer than 256 bytes), the exchange's codes, or the
 * server's status. */
TM_API int TM_Error_Stack_c(int stream, const char *request, char *buffer, int size, int *length);
TM_API int TM_Error_Stack(int stream, const char *request, char *buffer, int size, int *length);

/* ------------------------------------------------------------------------
 * Connection and domain
 * ---------------------------------------------------------------------- */

/* Connects to the server named by parameter 3 (VELDAN_Server or the default
 * site's "server" key) at parameter 4 (VELDAN_TM or "port", default 5009),
 * in threaded mode when VELDAN_SERVER_THREADED is set (command 21), else
 * through a set-up connection that hands out a data port and a ticket
 * (command 22 twice).  Then names the domain (command 3).  On success of
 * the connection the socket is stored in *stream, even when the domain
 * request then fails.
 * With a limit for new connections (TM_Set_Timeout(-1, ...) or
 * VELDAN_TM_TIMEOUT) each connect and each set-up reply must come within
 * it, else -1210 and no stream; the new stream takes that limit for its
 * replies, the domain request's included.  The host name lookup is not
 * bounded.
 * Errors: -1001, -1100 (server not set or too long, port out of range,
 * domain text longer than 256 bytes), -1101 (host not found), -1102,
 * -1200, -1201, -1208, -1210, the exchange's codes, or the server's
 * status. */
TM_API int TM_Select_Domain_c(int *stream, const char *mission, const char *spacecraft,
                              const char *instrument, const char *event);
TM_API int TM_Select_Domain(int *stream, const char *mission, const char *spacecraft,
                            const char *instrument, const char *event);

/* Makes site the default site of the configuration file.  -1001, -1100
 * (longer than 254 characters), or the store's 0 / -1. */
TM_API int TM_Select_Site_c(const char *site);
TM_API int TM_Select_Site(const char *site);

/* Sets the server host (VELDAN_Server) for this process.  -1001, -1100. */
TM_API int TM_Select_Server_c(const char *server);
TM_API int TM_Select_Server(const char *server);

/* Sets the server port (VELDAN_TM) for this process; 1 to 65534, else -1100. */
TM_API int TM_Select_Port_c(int port);
TM_API int TM_Select_Port(int port);

/* Sends a no-op (command 15): shows whether the stream still answers. */
TM_API int TM_Noop_c(int stream);
TM_API int TM_Noop(int stream);

/* Closes the stream (command 11); on 0 the socket is closed, otherwise it
 * stays open and the handle stays valid.  A stream shut down after a
 * time-out (TM_Set_Timeout) cannot take the command: the result is -1202
 * and the socket is closed all the same. */
TM_API int TM_Close_c(int stream);
TM_API int TM_Close(int stream);

/* ------------------------------------------------------------------------
 * Streams and events
 * ---------------------------------------------------------------------- */

/* Selects a stream by name (command 4).  The name "chooser", in any ASCII
 * case, opens the full-screen stream chooser first and selects the stream
 * picked there.  Errors: -1001, -1100 (name longer than 256 bytes), the
 * chooser's or exchange's codes, or the server's status. */
TM_API int TM_Select_Stream_File_c(int stream, const char *name);
TM_API int TM_Select_Stream_File(int stream, const char *name);
TM_API int TM_Select_Stream(int stream, const char *name);

/* Selects the events between two UR8 times (command 16). */
TM_API int TM_Select_Stream_TimeRange_c(int stream, double first, double second);
TM_API int TM_Select_Stream_TimeRange(int stream, double first, double second);

/* Advances to the next event (command 5). */
TM_API int TM_Find_Event_c(int stream);
TM_API int TM_Find_Event(int stream);

/* Reads the stream position as a UR8 (command 13).  -1001, -1205, -1207. */
TM_API int TM_Get_Position_c(int stream, double *position);
TM_API int TM_Get_Position(int stream, double *position);

/* Moves the stream position to a UR8 (command 14). */
TM_API int TM_Set_Position_c(int stream, double position);
TM_API int TM_Set_Position(int stream, double position);

/* ------------------------------------------------------------------------
 * Items of the current event
 *
 * Each fetches all values of one item into buffer (size elements; for text
 * size bytes with the terminator) and stores their number in *count (for
 * text the size with its terminator).  Errors: -1001, -1209 (size < 1),
 * -1100 (item name longer than 256 bytes), -1205 (a partial element),
 * -1207 (more values than fit), the exchange's codes, or the server's
 * status; *count is 0 after every failure that follows the argument tests.
 * ---------------------------------------------------------------------- */

TM_API int TM_Get_Item_I4_c(int stream, const char *itemname, int *buffer, int size, int *count);
TM_API int TM_Get_Item_I4(int stream, const char *itemname, int *buffer, int size, int *count);
TM_API int TM_Get_Item_R4_c(int stream, const char *itemname, float *buffer, int size, int *count);
TM_API int TM_Get_Item_R4(int stream, const char *itemname, float *buffer, int size, int *count);
TM_API int TM_Get_Item_R8_c(int stream, const char *itemname, double *buffer, int size,
                            int *count);
TM_API int TM_Get_Item_R8(int stream, const char *itemname, double *buffer, int size, int *count);
TM_API int TM_Get_Item_Char_c(int stream, const char *itemname, char *buffer, int size,
                              int *count);
TM_API int TM_Get_Item_Char(int stream, const char *itemname, char *buffer, int size, int *count);

/* ------------------------------------------------------------------------
 * Columns of items: many events' requests on the wire at once
 *
 * A column is one item read for many events: row r holds the item's values
 * for the r-th event read.  The calls below write their requests without
 * waiting for replies (one request per item, plus a find-event request per
 * event for TM_Read_Columns) and read the replies in order, so a distant
 * server answers a whole batch in about one round trip.  Sending and
 * receiving go on together: no amount of requests or replies in flight can
 * make the two ends wait for each other.
 *
 * Per-item results: when an item fails for one event, that row's status
 * (statuses[r]) is the server's status for the item, -1207 (more values or
 * a longer text than width takes), or -1205 (a body that is not a whole
 * number of values); its count is 0 and the call goes on.  These row
 * statuses are not recorded in the error record.  Pass statuses to tell a
 * failed item from an empty one.
 *
 * Argument errors, tested before anything is sent, column by column:
 * -1001 (columns NULL, a column's name or values NULL, events NULL),
 * -1100 (ncolumns < 1, a name longer than 256 bytes, an unknown type,
 * max_events < 0), -1209 (width < 1).
 *
 * Ownership: the caller owns every array; the library writes rows 0 to
 * (rows read - 1) of values, counts and statuses and keeps no pointer
 * after the call.  values holds width elements per row (int, float, double
 * or char by type), counts and statuses one int per row.
 * ---------------------------------------------------------------------- */

#define TM_ITEM_I4   1
#define TM_ITEM_R4   2
#define TM_ITEM_R8   3
#define TM_ITEM_CHAR 4

typedef struct TM_Column {
    const char *name;  /* item name */
    int type;          /* TM_ITEM_I4, TM_ITEM_R4, TM_ITEM_R8 or TM_ITEM_CHAR */
    int width;         /* capacity of one row: values, or bytes with the terminator for TM_ITEM_CHAR */
    void *values;      /* rows of width elements each: the values of row r start at element r * width */
    int *counts;       /* per row: values delivered (a text's size with its terminator); may be NULL */
    int *statuses;     /* per row: 0, a client error code or the server's status for this item; may be NULL */
} TM_Column;

/* Fetches every column's item of the current event in one round trip, into
 * row 0 of each column: the requests of all ncolumns items go out together,
 * then the replies are read.  A text is stored with a terminating zero.
 * Result: 0 once every reply is read (each item's own outcome is in its
 * row status, see above); the argument errors above; or a failure that
 * leaves the connection unusable: -1202 (sending failed), -1203 (receiving
 * failed, the server closed, or it sent a reply to no request), -1102 (a
 * broken reply frame, no memory), TM_ERR_TIMED_OUT (-1210; see
 * TM_Set_Timeout). */
TM_API int TM_Get_Items_c(int stream, TM_Column *columns, int ncolumns);
TM_API int TM_Get_Items(int stream, TM_Column *columns, int ncolumns);

/* Steps through up to max_events events of the stream's selection and fills one row per event,
 * keeping the requests of up to `window` events on the wire at once (window <= 0: a default).
 * For each event it sends a find-event request and one request per
 * column, without waiting, keeping at most `window` events unanswered
 * (window <= 0: 4096; never more than max_events); it reads the replies in
 * order and fills row 0, 1, ... of every column.  Apart from the one
 * request said below, it never sends a find-event request for more than
 * max_events events.  *events is set to
 * 0 after the argument tests and then to the number of rows filled.
 * Result: 0 when max_events rows were read.  When a find-event request
 * fails (at the end of the selection: the server's end-of-data status),
 * every reply still due is read and dropped, *events counts the rows
 * before that event, and the result is that status, unrecorded, with
 * tmerrno 0: TM_Error_Stack then asks the server, as after TM_Find_Event.
 * If the replies still due carried other failures, which may have
 * replaced the server's record, one more find-event request is sent so the
 * server's error stack describes the end again; at the end of the
 * selection it moves nothing.  Afterwards the stream is at a frame
 * boundary, positioned after the last event delivered, and every call may
 * be used on it.  A failure of another kind than end of data may leave the
 * server further on: requests of later events were already on the wire.
 * The failures of TM_Get_Items end the call with their code; the rows
 * before the one being read are valid.  max_events 0: nothing is sent,
 * result 0. */
TM_API int TM_Read_Columns_c(int stream, TM_Column *columns, int ncolumns, int max_events,
                             int window, int *events);
TM_API int TM_Read_Columns(int stream, TM_Column *columns, int ncolumns, int max_events,
                           int window, int *events);

/* The time limit in milliseconds for each reply on stream (0: wait for ever, the default);
 * stream -1 sets the limit for connections TM_Select_Domain makes later.
 * A single-request call must have its whole reply within the limit from
 * the moment it starts; the column reads must have each next reply within
 * the limit of the previous one (or of the start).  A wait interrupted by
 * a signal resumes against the same deadline.  When a limit runs out the
 * call fails with TM_ERR_TIMED_OUT (-1210), recorded, and the connection
 * is shut down, because its place in the byte stream is lost: every later
 * call on the stream fails at once with -1202, and TM_Close releases the
 * descriptor (its result is then -1202).
 * stream -1: the limit TM_Select_Domain gives the connections it makes
 * from now on; it also bounds each connect (both connections of the
 * default mode) and each reply of the connection set-up.  Its first value
 * comes from the environment variable VELDAN_TM_TIMEOUT (decimal
 * milliseconds), read once; unset or not a number, it is 0.  The host name
 * lookup is not bounded.
 * Limits are kept per stream descriptor and may be set from any thread;
 * one stream serves one thread at a time.
 * Errors: -1100 (milliseconds < 0, stream below -1, or stream not an open
 * socket). */
TM_API int TM_Set_Timeout_c(int stream, int milliseconds);
TM_API int TM_Set_Timeout(int stream, int milliseconds);

/* ------------------------------------------------------------------------
 * Help and client information
 * ---------------------------------------------------------------------- */

/* Sends a free-form request (command 1) and returns the server's text,
 * terminated, in buffer; *length receives its size with the terminator.
 * Errors: -1001, -1209, -1100, -1207 (text of size bytes or more), the
 * exchange's codes, or the server's status. */
TM_API int TM_Help_c(int stream, const char *request, char *buffer, int size, int *length);
TM_API int TM_Help(int stream, const char *request, char *buffer, int size, int *length);

/* Copies the version text and the build stamp, each padded with zero bytes
 * to exactly its area's size (cut without terminator when too long). */
TM_API int TM_Client_Info_c(char *version, int version_size, char *build_date,
                            int build_date_size);

/* "1.6.2906" */
extern TM_API const char *version_string;
/* When the library was built, e.g. "Mar 24 2007 21:36:33" (20 characters). */
extern TM_API const char *build_date_string;

/* ------------------------------------------------------------------------
 * Configuration: numbered parameters and the sites file "$HOME/.pelgorc"
 * ---------------------------------------------------------------------- */

/* Parameter numbers: 0 HOME, 1 VELDAN_Pelgo_Client_Home, 2 current site
 * (reads NULL; a store makes the site the default), 3 server host
 * (VELDAN_Server, else the default site's "server"), 4 server port
 * (VELDAN_TM, else "port"), 5 threaded mode (VELDAN_SERVER_THREADED),
 * 6 last stream chosen in the chooser ("lastfile").
 * tm_get_parameter returns a heap copy the caller frees, or NULL. */
TM_API char *tm_get_parameter(int number);
/* Stores parameter 2, 3, 4 or 6; returns 0, or -1 for other numbers and
 * for a failed file store. */
TM_API int tm_set_parameter(int number, const char *value);

/* Writes the empty configuration file, replacing any file there. 0 / -1. */
TM_API int create_config_file(void);
/* The names of the listed sites, in file order, as a heap array of heap
 * strings (no terminating NULL entry); their number in *count.  NULL when
 * there are none or the file cannot be read. */
TM_API char **get_site_list(int *count);
/* Adds a site with the key "server" = "127.0.0.1". 0 / -1 (exists, no file). */
TM_API int add_site(const char *name);
/* Removes the first site of that name. 0 / -1. */
TM_API int del_site(const char *name);
/* Marks the named site as the default. 0 / -1. */
TM_API int set_default_site(const char *name);
/* Sets key of site (the default site when site is NULL). 0 / -1. */
TM_API int set_value_for_key(const char *key, const char *value, const char *site);
/* The value of key of site (the default site when site is NULL) as a heap
 * string, or NULL when missing or empty. */
TM_API char *get_value_for_key(const char *key, const char *site);

/* ------------------------------------------------------------------------
 * Time conversion.  UR8: days since 1982-01-01 00:00:00 UTC, fraction =
 * UTC time of day, every day 86400 s.  Errors: -1400 (text does not
 * parse), -1401 (value out of range), -1402 (internal error, also a UR8
 * outside what the platform can break down), -1403 (null argument), -1404
 * (comparison text too long).
 * ---------------------------------------------------------------------- */

/* Seconds from 1970-01-01 00:00:00 UTC to the UR8 epoch. */
extern TM_API const int DeltaEpoch1970_1982sec;
/* Seconds in one UR8 day. */
extern TM_API const double secInDay;

/* The current local wall-clock time as reported by the system's time-zone
 * record, on the UR8 scale. */
TM_API int TM_UR8_from_Local_Time_c(double *ur8);
TM_API int TM_UR8_from_Local_Time(double *ur8);

TM_API int TM_UR8_from_YMD_c(double *ur8, int year, int month, int day, int hour, int minute,
                             int second, int millisecond);
TM_API int TM_UR8_from_YMD(double *ur8, int year, int month, int day, int hour, int minute,
                           int second, int millisecond);
TM_API int TM_UR8_to_YMD_c(double ur8, int *year, int *month, int *day, int *hour, int *minute,
                           int *second, int *millisecond);
TM_API int TM_UR8_to_YMD(double ur8, int *year, int *month, int *day, int *hour, int *minute,
                         int *second, int *millisecond);
TM_API int TM_UR8_to_YDOY_c(double ur8, int *year, int *doy, int *msec);
TM_API int TM_UR8_to_YDOY(double ur8, int *year, int *doy, int *msec);
TM_API int TM_UR8_to_YDOYH_c(double ur8, int *year, int *doy, double *hour);
TM_API int TM_UR8_to_YDOYH(double ur8, int *year, int *doy, double *hour);
TM_API int TM_UR8_from_YDOY_c(double *ur8, int year, int doy, int msec);
TM_API int TM_UR8_from_YDOY(double *ur8, int year, int doy, int msec);

/* Text forms; str must hold 36 bytes when written.
 *   comparison  2007-03-05 12:34:56.789
 *   absolute    05-Mar-2007:12:34:56.789   (month names of LC_TIME)
 *   display     05-Mar-2007, 12:34:56.789  (user's locale; LC_TIME is "C"
 *                                           afterwards) */
TM_API int TM_UR8_to_String_Comparison_c(double ur8, char *str);
TM_API int TM_UR8_to_String_Comparison(double ur8, char *str);
TM_API int TM_UR8_to_String_Absolute_c(double ur8, char *str);
TM_API int TM_UR8_to_String_Absolute(double ur8, char *str);
TM_API int TM_UR8_to_String_c(double ur8, char *str);
TM_API int TM_UR8_to_String(double ur8, char *str);
TM_API int TM_UR8_from_String_Comparison_c(double *ur8, const char *str);
TM_API int TM_UR8_from_String_Comparison(double *ur8, const char *str);
TM_API int TM_UR8_from_String_Absolute_c(double *ur8, const char *str);
TM_API int TM_UR8_from_String_Absolute(double *ur8, const char *str);

#ifdef __cplusplus
}
#endif

#endif /* TMCLIENT_H */
