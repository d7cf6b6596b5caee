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
 * the server for its texts.  TM_Error_Name turns a client code into its
 * name for logs.  The configuration calls return -1 or NULL for plain
 * failure and record nothing.
 *
 * Each call below has an entry: what it does, its arguments, its result,
 * the codes it records by name, and who owns what it returns.  The codes
 * every server request can end with are listed once, under "Exchange
 * errors", and the entries refer to that list.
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

/* The version of this header, which is that of the library it came with
 * (version_string, TM_Client_Info_c).  TMCLIENT_VERSION is one number,
 * MAJOR * 1000000 + MINOR * 10000 + PATCH, for comparisons in #if:
 *   #if TMCLIENT_VERSION >= 1062906    (1.6.2906 or later)
 * Programs built against one major version run with any later library of
 * the same major version (the shared library's name, libtmclient.so.1,
 * carries the major number). */
#define TMCLIENT_VERSION_MAJOR 1
#define TMCLIENT_VERSION_MINOR 6
#define TMCLIENT_VERSION_PATCH 2906
#define TMCLIENT_VERSION 1062906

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

/* Exchange errors.  Every call that sends a request to the server (each
 * call with a stream argument except TM_Set_Timeout) sends one request and
 * reads its reply, and can end with:
 *   TM_ERR_SEND_FAILED      the request could not be sent: the connection
 *                           is broken (also every call on a stream shut
 *                           down after a time-out).  Open a new stream;
 *                           TM_Close releases the old one.
 *   TM_ERR_RECEIVE_FAILED   the reply could not be read, or the server
 *                           closed the connection: broken, as above.
 *   TM_ERR_NO_MEMORY        a successful reply's header announces a length
 *                           below its own status word (a broken frame: the connection
 *                           is shut down as after a time-out, so later calls
 *                           fail at once with TM_ERR_SEND_FAILED and
 *                           TM_Close releases it), or no memory was left
 *                           for the reply; the stream's place in the byte
 *                           stream is lost: close it.
 *   TM_ERR_BUFFER_TOO_SMALL the reply body is larger than the call can take
 *                           (for a call that expects no body: any body).
 *                           The body is read and dropped, so the stream
 *                           stays usable.
 *   TM_ERR_TIMED_OUT        a reply time limit is set (TM_Set_Timeout) and
 *                           the reply did not come within it; the
 *                           connection is shut down (see TM_Set_Timeout).
 *   a server status         any other non-zero result: the server refused
 *                           the request.  It is returned as the server sent
 *                           it (often negative, e.g. -2030 at the end of
 *                           the data), not recorded, and tmerrno becomes 0,
 *                           which tells it from a client code;
 *                           TM_Error_Stack then asks the server for its
 *                           texts.  The refusal ends after its 8-byte
 *                           header, whatever its length word counts:
 *                           nothing more is read for it, and the next
 *                           reply is read from the next byte.  The stream
 *                           stays usable.
 * Calls that read numbers add TM_ERR_INCOMPLETE_VALUES (a body that is not
 * a whole number of values); calls that send a text argument add
 * TM_ERR_VALUE_OUT_OF_BOUNDS for a text longer than 256 bytes, refused
 * before anything is sent.  Each entry names these where they apply. */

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

/* gseerror - records an error in the calling thread's record.
 *   code:   the code to record (a TM_ERR_ code, or a caller's own).
 *   format: printf format of the message, and its arguments; NULL gives an
 *           empty message.
 * Sets tmerrno to code and replaces all four texts of tme: code in
 * decimal, the message (cut to 4095 characters), and name and description
 * from the error catalogue: "$VELDAN_Pelgo_Client_Home/config/PelgoErrorDB.xml",
 * or, when that variable is unset, the catalogue installed beside the
 * library (PREFIX/share/tmclient/config/PelgoErrorDB.xml).  Without a
 * catalogue entry for code (also: no catalogue, a catalogue that is not a
 * regular file or that declares entities), name and description hold the
 * fallback text "Cannot not find XML error database!".  When memory runs
 * out a text stays NULL.
 * Result: code, unchanged, in every case.  The texts belong to the record
 * (see TM_ErrorRecord). */
TM_API int gseerror(int code, const char *format, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 2, 3)))
#endif
    ;

/* TM_Error_Stack - reads one text of the last error.
 *   stream:  the stream the error came from; used only when the question
 *            goes to the server.
 *   request: "name", "message", "description" or "code" (exact, case
 *            sensitive); the server takes any text.
 *   buffer:  the caller's area of size bytes (size >= 1) for the text.
 *   length:  receives the text's size with its terminator; 0 when there is
 *            no text.
 * While tmerrno is non-zero (a client error is on record) the answer comes
 * from the local record: the text is copied, cut to size - 1 characters
 * when longer, and terminated; an unknown request or an absent text gives
 * result 0, *length 0 and the buffer untouched.  The record is not changed,
 * so the same error can be read any number of times.  While tmerrno is 0
 * (the last failure was the server's status, or none) the request goes to
 * the server (command 2) and its reply text is returned terminated.
 * Result: 0, or
 *   TM_ERR_NULL_POINTER        request, buffer or length is NULL;
 *   TM_ERR_BAD_BUFFER_SIZE     size < 1;
 *   TM_ERR_VALUE_OUT_OF_BOUNDS (server branch) request longer than 256 bytes;
 *   TM_ERR_BUFFER_TOO_SMALL    (server branch) a text of size bytes or more;
 *   the other exchange errors, or the server's status.
 * A failure of this call is itself recorded and replaces the error that was
 * to be read.  The caller owns buffer; nothing is kept. */
TM_API int TM_Error_Stack_c(int stream, const char *request, char *buffer, int size, int *length);
TM_API int TM_Error_Stack(int stream, const char *request, char *buffer, int size, int *length);

/* ------------------------------------------------------------------------
 * Connection and domain
 * ---------------------------------------------------------------------- */

/* TM_Select_Domain - opens a stream: connects to the server and names the
 * data domain that all later requests on it refer to.
 *   stream:     receives the new stream handle (the connected socket).
 *   mission, spacecraft, instrument, event: the four domain words, e.g.
 *               "veldan", "veldan_a", "tirsal", "packet".
 * The server is parameter 3 (VELDAN_Server, else the default site's
 * "server" key; IPv4), the port parameter 4 (VELDAN_TM, else "port";
 * decimal, 0x hexadecimal or 0 octal; 5009 when neither is set).  When
 * VELDAN_SERVER_THREADED is set (even empty) the client announces itself
 * on that one connection (command 21); otherwise a set-up connection hands
 * out a data port and a ticket, and a second connection presents the
 * ticket (command 22 twice).  Then the domain request (command 3) goes out
 * on the new connection.  The domain text is checked before connecting.
 * Once the connection is made its handle is stored in *stream, even when
 * the domain request then fails (result: that request's code or status);
 * on any earlier failure nothing is stored and nothing stays open.  Each
 * call opens a new connection; earlier streams are not touched.
 * Time limit: the limit for new connections (see TM_Set_Timeout) bounds
 * each connect and each set-up reply, else TM_ERR_TIMED_OUT and no stream;
 * the new stream takes that limit for its replies, the domain request's
 * included.  A VELDAN_TM_TIMEOUT that is not a plain decimal number of
 * milliseconds (0 to 2147483647) is refused: TM_ERR_VALUE_OUT_OF_BOUNDS,
 * naming the variable and its text, and no connection is made.  The host
 * name lookup is not bounded.
 * Result: 0, or
 *   TM_ERR_NULL_POINTER        an argument is NULL;
 *   TM_ERR_VALUE_OUT_OF_BOUNDS VELDAN_TM_TIMEOUT not a limit (above),
 *                              server not set or longer than 255 characters,
 *                              port above 65535 or negative, or domain text
 *                              (a token and the four words) longer than 256
 *                              bytes;
 *   TM_ERR_HOST_NOT_FOUND      the server's name does not resolve;
 *   TM_ERR_SOCKET_NOT_CREATED, TM_ERR_CONNECTION_FAILED  for either
 *                              connection;
 *   TM_ERR_NO_DATA             the set-up reply carries no port and ticket;
 *   TM_ERR_INCOMPLETE_VALUES   the set-up reply is shorter than 8 bytes;
 *   TM_ERR_TIMED_OUT           as above;
 *   the exchange errors, or the server's status: a non-zero status on a
 *   set-up request fails the call (no stream), except a positive status on
 *   the threaded announcement, which counts as connected.
 * A failure to resolve, connect or set up names host:port and the
 * system's reason in the message ("Could not make setup connection to
 * server 127.0.0.1:1: Connection refused"; a set-up exchange that fails:
 * "Set-up exchange with server HOST:PORT failed: ..."), and the call
 * returns with errno holding the system's number for it: that of the
 * failing call (ECONNREFUSED, ETIMEDOUT for a time-out, ECONNRESET for a
 * server that closed, EPROTO for a set-up reply that breaks the protocol),
 * or for a name that does not resolve the resolver's EAI_ code (negative
 * on glibc; gai_strerror names it).
 * The stream handle belongs to the caller until TM_Close releases it. */
TM_API int TM_Select_Domain_c(int *stream, const char *mission, const char *spacecraft,
                              const char *instrument, const char *event);
TM_API int TM_Select_Domain(int *stream, const char *mission, const char *spacecraft,
                            const char *instrument, const char *event);

/* TM_Server - where and how a connection is made, said explicitly.  Each
 * field may be left to the parameters, as TM_Select_Domain reads them. */
typedef struct TM_Server {
    const char *host;   /* NULL: the parameter (VELDAN_Server or the sites file) */
    int port;           /* 0: the parameter */
    int threaded;       /* < 0: the parameter; 0: set-up connection and ticket; 1: threaded server */
    int timeout_ms;     /* < 0: the default limit; 0: none; > 0: this limit */
} TM_Server;

/* TM_Select_Domain_At - TM_Select_Domain with the server said explicitly.
 *   stream, mission, spacecraft, instrument, event: as TM_Select_Domain.
 *   server: NULL, or the fields to use instead of the parameters:
 *           host     the server's host name or IPv4 address, at most 255
 *                    characters; NULL: parameter 3.
 *           port     1 to 65535; 0: parameter 4 (5009 when unset).
 *           threaded 1: announce on the one connection (command 21); 0:
 *                    set-up connection and ticket; < 0: whether
 *                    VELDAN_SERVER_THREADED is set.
 *           timeout_ms  > 0: the limit for each connect, each set-up
 *                    reply and each reply of the new stream; 0: none;
 *                    < 0: the default limit (TM_Set_Timeout(-1, ...) or
 *                    VELDAN_TM_TIMEOUT).
 *           A field given wins over the environment and the sites file;
 *           the environment is neither read nor changed for it.
 * TM_Select_Domain(...) is TM_Select_Domain_At(..., NULL, ...): with NULL,
 * or with every field left to the parameters, the call behaves exactly as
 * TM_Select_Domain.  The record is read during the call only.
 * Result: as TM_Select_Domain; TM_ERR_VALUE_OUT_OF_BOUNDS also for a port
 * given below 0 or above 65535, or a host given longer than 255
 * characters.  The stream handle belongs to the caller until TM_Close
 * releases it. */
TM_API int TM_Select_Domain_At_c(int *stream, const TM_Server *server, const char *mission,
                                 const char *spacecraft, const char *instrument, const char *event);
TM_API int TM_Select_Domain_At(int *stream, const TM_Server *server, const char *mission,
                               const char *spacecraft, const char *instrument, const char *event);

/* TM_Select_Site - makes the named site the default site of the
 * configuration file (parameter 2; see set_default_site), so that server
 * and port come from it where the environment does not set them.
 *   site: the site's name, at most 254 characters.
 * Result: 0; -1 (unrecorded) when the file cannot be read or written or
 * has no such site, the previous default then staying; or
 * TM_ERR_NULL_POINTER (site NULL), TM_ERR_VALUE_OUT_OF_BOUNDS (longer than
 * 254 characters). */
TM_API int TM_Select_Site_c(const char *site);
TM_API int TM_Select_Site(const char *site);

/* TM_Select_Server - sets the server's host for this process and the
 * processes it starts: the environment variable VELDAN_Server, which takes
 * precedence over the configuration file.  The file is not changed.  The
 * environment is process-wide: no other thread may read it meanwhile.
 *   server: host name or dotted IPv4 address, at most 254 characters.
 * Result: 0, or TM_ERR_NULL_POINTER (server NULL), TM_ERR_VALUE_OUT_OF_BOUNDS
 * (longer than 254 characters). */
TM_API int TM_Select_Server_c(const char *server);
TM_API int TM_Select_Server(const char *server);

/* TM_Select_Port - sets the server's port for this process and the
 * processes it starts: VELDAN_TM, as decimal text (see TM_Select_Server).
 *   port: 1 to 65535, as the connection accepts.
 * Result: 0, or TM_ERR_VALUE_OUT_OF_BOUNDS (port outside 1 to 65535). */
TM_API int TM_Select_Port_c(int port);
TM_API int TM_Select_Port(int port);

/* TM_Noop - sends a no-op (command 15) and reads its reply: shows whether
 * the stream still answers.
 *   stream: an open stream.
 * Result: 0, the exchange errors, or the server's status. */
TM_API int TM_Noop_c(int stream);
TM_API int TM_Noop(int stream);

/* TM_Close - ends a stream: sends the close request (command 11) and
 * closes the socket.
 *   stream: an open stream.
 * Result and what becomes of the handle:
 *   0                       closed; the handle is no longer valid.
 *   TM_ERR_SEND_FAILED, TM_ERR_RECEIVE_FAILED  the connection is broken:
 *                           the socket is closed as well and the handle is
 *                           no longer valid.
 *   TM_ERR_TIMED_OUT        the reply to the close did not come in time:
 *                           closed, handle no longer valid.  A stream shut
 *                           down after an earlier time-out cannot take the
 *                           request: the result is TM_ERR_SEND_FAILED and
 *                           the socket is closed all the same.
 *   the server's status, or another exchange error (TM_ERR_NO_MEMORY,
 *                           TM_ERR_BUFFER_TOO_SMALL): the socket stays
 *                           open and the handle stays valid.
 * Handles below 3, or descriptors that are not sockets, are never closed
 * after a broken connection. */
TM_API int TM_Close_c(int stream);
TM_API int TM_Close(int stream);

/* ------------------------------------------------------------------------
 * Streams and events
 * ---------------------------------------------------------------------- */

/* TM_Select_Stream, TM_Select_Stream_File - selects the stream the server
 * reads from, by name (command 4): a packet file on the server, e.g.
 * "+level_zero/VELDAN/Tenvar/TIRSAL/tirsal_tenvar_2006_350_1_02.ptp".
 *   stream: an open stream.
 *   name:   the stream's name, at most 256 bytes.  The name "chooser", in
 *           any ASCII case and nothing more, first opens the full-screen
 *           stream chooser on the terminal (standard input and output) and
 *           then selects the stream picked there; leaving the chooser with
 *           x selects the directory on show.  The chooser remembers the
 *           last file picked in the default site's "lastfile" key.
 * The next TM_Find_Event finds the stream's first event.
 * Result: 0, or
 *   TM_ERR_NULL_POINTER        name is NULL;
 *   TM_ERR_VALUE_OUT_OF_BOUNDS name (or the picked URL) longer than 256
 *                              bytes; with the chooser also: the terminal
 *                              is unusable, too small, or its input lost;
 *   TM_ERR_NO_MEMORY           (chooser) no memory for the catalogue;
 *   -1 (unrecorded)            (chooser) a catalogue reply that is not
 *                              XML; a message goes to standard error;
 *   the exchange errors, or the server's status (also from the chooser's
 *   catalogue requests, command 1).
 * After a failure of the chooser nothing is sent. */
TM_API int TM_Select_Stream_File_c(int stream, const char *name);
TM_API int TM_Select_Stream_File(int stream, const char *name);
TM_API int TM_Select_Stream(int stream, const char *name);

/* TM_Select_Stream_TimeRange - selects the events of a time range instead
 * of a named stream (command 16).
 *   stream: an open stream.
 *   first, second: start and end of the range, UR8 times, sent in this
 *           order as given; the client neither orders nor tests them (what
 *           the server makes of a reversed range is its own matter).
 * Result: 0, the exchange errors, or the server's status. */
TM_API int TM_Select_Stream_TimeRange_c(int stream, double first, double second);
TM_API int TM_Select_Stream_TimeRange(int stream, double first, double second);

/* TM_Find_Event - advances to the next event of the selection (command
 * 5); the TM_Get_Item_ calls then read that event.
 *   stream: an open stream with a stream or time range selected.
 * Result: 0; after the last event the server's end-of-data status
 * (END_OF_DATA, -2030), unrecorded with tmerrno 0; the exchange errors, or
 * another server status. */
TM_API int TM_Find_Event_c(int stream);
TM_API int TM_Find_Event(int stream);

/* TM_Get_Position - reads the stream position, a UR8 time (command 13).
 *   stream:   an open stream.
 *   position: receives the position; written only on success.
 * Result: 0, or
 *   TM_ERR_NULL_POINTER      position is NULL;
 *   TM_ERR_NO_DATA           the reply carries no position;
 *   TM_ERR_INCOMPLETE_VALUES a reply of 1 to 7 bytes;
 *   TM_ERR_BUFFER_TOO_SMALL  a reply longer than 8 bytes (see Exchange
 *                            errors);
 *   the other exchange errors, or the server's status. */
TM_API int TM_Get_Position_c(int stream, double *position);
TM_API int TM_Get_Position(int stream, double *position);

/* TM_Set_Position - moves the stream position to a UR8 time (command 14);
 * the next TM_Find_Event finds the first event at or after it.
 *   stream:   an open stream.
 *   position: the new position, sent as given.
 * Result: 0, the exchange errors, or the server's status (a position the
 * server cannot reach is its to refuse). */
TM_API int TM_Set_Position_c(int stream, double position);
TM_API int TM_Set_Position(int stream, double position);

/* ------------------------------------------------------------------------
 * Items of the current event
 *
 * TM_Get_Item_I4, TM_Get_Item_R4, TM_Get_Item_R8, TM_Get_Item_Char - fetch
 * all values of one named item of the current event (commands 6, 12, 8, 9)
 * as 32-bit integers, 32-bit reals, 64-bit reals or text, in host byte
 * order (every bit pattern, NaNs included, arrives unchanged).
 *   stream:   an open stream on an event found by TM_Find_Event.
 *   itemname: the item's name, e.g. "CCSDS_SCET_UR8", at most 256 bytes.
 *   buffer:   the caller's array of size elements; for text size bytes,
 *             terminator included, so the longest text is size - 1.
 *   count:    receives the number of values; for text the text's size with
 *             its terminator (1 for an empty text).
 * Result: 0, or
 *   TM_ERR_NULL_POINTER        itemname, buffer or count is NULL;
 *   TM_ERR_BAD_BUFFER_SIZE     size < 1;
 *   TM_ERR_VALUE_OUT_OF_BOUNDS itemname longer than 256 bytes;
 *   TM_ERR_INCOMPLETE_VALUES   (numbers) a reply that is not a whole
 *                              number of values;
 *   TM_ERR_BUFFER_TOO_SMALL    more values than size, or a text of size
 *                              bytes or more; the stream stays usable;
 *   the other exchange errors, or the server's status (e.g. for an item the
 *   event does not carry).
 * The arguments are tested first and nothing is sent after a failed test;
 * *count is 0 after every later failure.  The caller owns buffer; after a
 * failure its contents are undefined.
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
 * (statuses[r]) is the server's status for the item,
 * TM_ERR_BUFFER_TOO_SMALL (more values or a longer text than width takes),
 * or TM_ERR_INCOMPLETE_VALUES (a body that is not a whole number of
 * values); its count is 0 and the call goes on.  These row
 * statuses are not recorded in the error record.  Pass statuses to tell a
 * failed item from an empty one.
 *
 * Argument errors, tested before anything is sent, column by column:
 * TM_ERR_NULL_POINTER (columns NULL, a column's name or values NULL,
 * events NULL), TM_ERR_VALUE_OUT_OF_BOUNDS (ncolumns < 1, a name longer
 * than 256 bytes, an unknown type, max_events < 0), TM_ERR_BAD_BUFFER_SIZE
 * (width < 1).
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

/* TM_Get_Items - fetches every column's item of the current event in one
 * round trip, into row 0 of each column.
 *   stream:   an open stream on an event found by TM_Find_Event.
 *   columns:  ncolumns columns (see above), each with room for one row.
 * The requests of all ncolumns items go out together, then the replies
 * are read.  A text is stored with a terminating zero.
 * Result: 0 once every reply is read (each item's own outcome is in its
 * row status, see above); the argument errors above; or a failure that
 * leaves the connection unusable: TM_ERR_SEND_FAILED, TM_ERR_RECEIVE_FAILED
 * (also: the server sent a reply to no request), TM_ERR_NO_MEMORY (a broken
 * reply frame, no memory), TM_ERR_TIMED_OUT (see TM_Set_Timeout); see
 * Exchange errors. */
TM_API int TM_Get_Items_c(int stream, TM_Column *columns, int ncolumns);
TM_API int TM_Get_Items(int stream, TM_Column *columns, int ncolumns);

/* TM_Read_Columns - steps through up to max_events events of the stream's
 * selection and fills one row per event.
 *   stream:     an open stream with a stream or time range selected.
 *   columns:    ncolumns columns (see above), each with room for
 *               max_events rows.
 *   max_events: the most rows to read; 0: nothing is sent, result 0.
 *   window:     the most events whose requests are on the wire at once;
 *               never more than max_events.  <= 0: the library
 *               chooses: 32768 at first, grown during the call to what
 *               the link carries in one round trip (while the round
 *               trip stays near its shortest, so a slow link is kept
 *               busy and a busy server is not flooded), up to
 *               131072 and max_events.
 *   events:     receives the number of rows filled (0 after the argument
 *               tests).
 * For each event it sends a find-event request and one request per
 * column, without waiting, keeping at most window events unanswered; it
 * reads the replies in order and fills row 0, 1, ... of every column.
 * Apart from the one request said below, it never sends a find-event
 * request for more than max_events events.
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
 * be used on it.  A link that breaks or falls silent after that status
 * came, while the replies still due drain, does not change the result
 * (the rows are whole); the stream then fails every later call and
 * TM_Close releases it.  A failure of another kind than end of data may leave the
 * server further on: requests of later events were already on the wire.
 * A find-event reply that carries a body is refused as by TM_Find_Event:
 * the replies still due are read and dropped, and the result is
 * TM_ERR_BUFFER_TOO_SMALL, recorded.
 * The failures of TM_Get_Items end the call with their code; the rows
 * before the one being read are valid. */
TM_API int TM_Read_Columns_c(int stream, TM_Column *columns, int ncolumns, int max_events,
                             int window, int *events);
TM_API int TM_Read_Columns(int stream, TM_Column *columns, int ncolumns, int max_events,
                           int window, int *events);

/* TM_Set_Timeout - sets the time limit for each reply on a stream, or for
 * the connections TM_Select_Domain makes later.
 *   stream:       an open stream, or -1 for the default limit of new
 *                 connections (below).
 *   milliseconds: the limit; 0: wait for ever (the default).
 * One rule for every wait on the server: each connect, and each reply,
 * must be through within the limit, counted from the start of the call for
 * its first reply and from the end of the reply before for each later one
 * (a single-request call thus has its whole reply within the limit of its
 * start; the column reads each next reply within the limit of the one
 * before).  A wait interrupted by a signal resumes against the same
 * deadline.  When a limit runs out the
 * call fails with TM_ERR_TIMED_OUT, recorded, and the connection is shut
 * down, because its place in the byte stream is lost: every later call on
 * the stream fails at once with TM_ERR_SEND_FAILED, and TM_Close releases
 * the descriptor (its result is then TM_ERR_SEND_FAILED).
 * stream -1: the limit TM_Select_Domain gives the connections it makes
 * from now on; it also bounds each connect (both connections of the
 * default mode) and each reply of the connection set-up.  Its first value
 * comes from the environment variable VELDAN_TM_TIMEOUT (decimal digits
 * only, milliseconds, 0 to 2147483647), read once; unset or empty, it is
 * 0; any other text makes TM_Select_Domain fail until a limit is set
 * here.  The host name lookup is not bounded.
 * Limits are kept per stream descriptor and may be set from any thread;
 * one stream serves one thread at a time.
 * Result: 0, or TM_ERR_VALUE_OUT_OF_BOUNDS (milliseconds < 0, stream below
 * -1, or stream not an open socket).  Sends nothing. */
TM_API int TM_Set_Timeout_c(int stream, int milliseconds);
TM_API int TM_Set_Timeout(int stream, int milliseconds);

/* ------------------------------------------------------------------------
 * Readers: column reads that survive a broken link and follow live data
 *
 * A reader owns its own connection and reads one selection (a named stream
 * or a time range) in column rows, as TM_Read_Columns does.  When the link
 * breaks it connects again, selects the same stream or range, moves to
 * where it was and goes on, so that the rows delivered across any number
 * of reconnections are exactly the rows one unbroken read delivers: none
 * lost, none repeated, in stream order.
 *
 * The cursor.  A read asks for the positions of the last two rows of each
 * batch only (command 13, as TM_Get_Position; a batch is at most a window
 * of rows).  When the last row's position is above the row's before it,
 * the reader sets that position (command 14: the next event found is the
 * first at or after it) and reads the event found: the same values at the
 * same position make that row the cursor's place, and the stream is after
 * it again.  Otherwise (ties, positions that go back) the rows are counted
 * from the place before (or from the start of the stream), with a digest
 * of each row's values and the positions it knows.  To resume, it
 * connects, sends the domain, selection, place and as many find-event
 * requests as it delivered from there as one flight, and compares the
 * last of them whole (values, and position where known).  When that one
 * differs, it selects again and compares every event with the rows
 * delivered, in order: an event that matches is passed over; a new event
 * at the place's position (one added to the stream since, e.g. in a new
 * file of a time range) is delivered once all delivered rows are matched.
 * Digests are of the columns read; a row digested with other columns than
 * a later call reads is passed over by count (and its position, where
 * known).
 *
 * What this costs: one round trip per batch beside TM_Read_Columns
 * (setting the place and finding it again, sent together; the positions
 * of its last two rows are asked in the batch's own flight), and each resume passes over the rows delivered since the place: at most a batch
 * in an ordered stream without ties; the ties at the cursor's position;
 * in a stream whose positions go back, every row since the last row found
 * again at its position.  These digests are kept in memory, 24 bytes a
 * row.
 *
 * What this assumes of the server: a stream's order does not change
 * between two reads of it (events may be added; at the cursor's position
 * they are found as above), and setting the position finds the first
 * event, in stream order, at or after it.  Positions may go back.  What
 * the reader does when the server breaks these:
 *   - a row whose position the reader asks for (the last two of a batch)
 *     and that is not a finite UR8 is not delivered: the read ends with
 *     TM_ERR_VALUE_OUT_OF_BOUNDS and the rows before it;
 *   - after a reconnection or a new look, the rows delivered are no longer
 *     there (another event where one is expected, at another position or,
 *     after all the events at that position, with other values: a server
 *     restarted with other contents), or the data ends before them (the
 *     stream shrank): the same, with no row of the new look delivered.
 * Such a reader is spent: later reads return the same code again.  No
 * row is ever delivered twice, and no failure makes a read loop without
 * end.
 *
 * Links.  A broken link is a send or receive failure, a reply that does
 * not come within the limit, a broken reply frame, or a server that cannot
 * be reached.  A server status other than the end of the data (to a find,
 * or refusing a reconnection's or a new look's domain, selection or
 * position request) is handled as a broken link: only the end of the data
 * (END_OF_DATA, -2030) ends a read.  The reply limit is the server's
 * timeout_ms, else the default limit (TM_Set_Timeout(-1, ...) /
 * VELDAN_TM_TIMEOUT); where neither is set (or the limit is 0) the reader
 * uses 30 s, since without a limit a silent server cannot be told from a
 * slow one.  Retries count failed reconnections in a row (see
 * TM_Reader_Options.retries and TM_Reader_Retry_For): a link that succeeds
 * (it delivers a row, passes over more delivered rows than any link since
 * the last row, or reaches the end of the data) starts a new series.  The
 * first attempt of a series goes at once; then the reader waits 100 ms
 * between attempts, doubling up to 5 s.  After a break it keeps on the
 * wire the requests of at most half the rows that link carried.
 *
 * Statuses.  The first time a read sees a server status (an item's row
 * status, or the status that ended a read) the reader asks its server for
 * its name and description (command 2), on its own connection; where the
 * server's record describes another failure by then, it asks for the item
 * again on the current event (at the end of the data: on the first event
 * of a new selection, and then finds the end again, so that the server's
 * record describes the end).  TM_Reader_Explain returns them.
 *
 * Threads and signals: a reader serves one thread at a time;
 * TM_Reader_Stop may be called from any thread or a signal handler.
 * ---------------------------------------------------------------------- */

typedef struct TM_Reader TM_Reader; /* opaque */

typedef struct TM_Reader_Options {
    const TM_Server *server;  /* NULL: every field from the parameters; resolved once, at open */
    const char *mission, *spacecraft, *instrument, *event;  /* the domain, as TM_Select_Domain */
    const char *stream;       /* a stream name; NULL: the time range below */
    double first, second;     /* the time range (UR8) when stream is NULL */
    int retries;              /* failed reconnections in a row before the read gives up;
                                 0: none; < 0: no count limit (see TM_Reader_Retry_For) */
    int follow_ms;            /* 0: reads end at the end of the data; > 0: at the end of the data,
                                 wait this long and look again, until stopped */
} TM_Reader_Options;

/* What a reader has done so far: for tests, progress displays and logs. */
typedef struct TM_Reader_Counters {
    long reconnections; /* connections made again after a broken link (attempts) */
    long duplicates;    /* events passed over after a reconnection or a new look:
                           delivered before, not delivered again (each resume
                           counts the events it passed over) */
    long waits;         /* waits at the end of the data (follow_ms > 0) */
    long events;        /* rows delivered */
} TM_Reader_Counters;

/* TM_Reader_Open - opens a reader: resolves the server once (the TM_Server
 * fields, the others from the parameters), connects, selects the domain
 * and the stream or range.
 *   options: read during the call only; the texts are copied.
 * Result: the reader, which the caller releases with TM_Reader_Close; or
 * NULL with the reason in the error record: TM_ERR_NULL_POINTER (options
 * or a domain word NULL), TM_ERR_VALUE_OUT_OF_BOUNDS (follow_ms < 0, a
 * stream name longer than 256 bytes or the name "chooser", and the
 * settings errors of TM_Select_Domain_At), TM_ERR_NO_MEMORY, or any
 * failure of the first connection and selection (no retries at open; a
 * server status is then recorded as the code). */
TM_API TM_Reader *TM_Reader_Open_c(const TM_Reader_Options *options);
TM_API TM_Reader *TM_Reader_Open(const TM_Reader_Options *options);

/* TM_Reader_Read - reads the next rows, up to max_events, into the columns
 * as TM_Read_Columns does (the same columns, row statuses and argument
 * errors; rows start at row 0 of each column at every call).
 *   reader: an open reader.
 *   columns, ncolumns, max_events: as TM_Read_Columns.
 *   events: receives the rows filled (0 after the argument tests).
 * Result:
 *   0                    max_events rows, or (follow_ms > 0) the rows
 *                        found before the end of the data: a following
 *                        read returns as soon as it has any row, and waits
 *                        follow_ms between looks while it has none; or the
 *                        reader was stopped (see TM_Reader_Stop);
 *   the server's status  (follow_ms 0) the end of the data (-2030), with
 *                        the rows before it, unrecorded, tmerrno 0; later
 *                        calls return it again with no rows.  No other
 *                        server status is ever returned;
 *   a broken link's code (TM_ERR_SEND_FAILED, TM_ERR_RECEIVE_FAILED,
 *                        TM_ERR_TIMED_OUT, TM_ERR_NO_MEMORY for a broken
 *                        frame, TM_ERR_CONNECTION_FAILED, ...) when the
 *                        retries are spent, with every complete row; the
 *                        record's message says why and how many
 *                        reconnections were tried.  A server status other
 *                        than the end (to a find, or refusing a
 *                        reconnection's or a new look's domain, selection
 *                        or position request: the stream is gone, the
 *                        server is full, ...) is retried as a broken link
 *                        and, once the retries are spent, recorded as
 *                        TM_ERR_CONNECTION_FAILED naming the status.  The
 *                        next call tries again with fresh retries;
 *   TM_ERR_VALUE_OUT_OF_BOUNDS  a hostile position or a changed stream
 *                        (see above), with the rows before it;
 *   the argument errors of TM_Read_Columns, and TM_ERR_NULL_POINTER for
 *                        reader NULL. */
TM_API int TM_Reader_Read_c(TM_Reader *reader, TM_Column *columns, int ncolumns, int max_events,
                            int *events);
TM_API int TM_Reader_Read(TM_Reader *reader, TM_Column *columns, int ncolumns, int max_events,
                          int *events);

/* TM_Reader_Stop - makes a read in progress (waiting for a reply, between
 * attempts or at the end of the data) return promptly with the rows it has
 * (result 0), and every later read return 0 with no rows.
 *   reader: an open reader.
 * A connect in progress ends within the reply limit.  Safe from another
 * thread and from a signal handler: it records nothing and keeps errno.
 * Result: 0, or TM_ERR_NULL_POINTER (unrecorded) for reader NULL. */
TM_API int TM_Reader_Stop_c(TM_Reader *reader);
TM_API int TM_Reader_Stop(TM_Reader *reader);

/* TM_Reader_Stats - copies the reader's counters into *counters.
 *   reader:   an open reader.
 *   counters: receives the counters (see TM_Reader_Counters).
 * Result: 0, or TM_ERR_NULL_POINTER (recorded). */
TM_API int TM_Reader_Stats_c(const TM_Reader *reader, TM_Reader_Counters *counters);
TM_API int TM_Reader_Stats(const TM_Reader *reader, TM_Reader_Counters *counters);

/* TM_Reader_Retry_For - bounds the retries of a broken link by time as well
 * as by count: a read gives up once its reconnections in a row have failed
 * for longer than milliseconds, counted from the first failure of the
 * series (0, the default: no time bound, only the count of
 * TM_Reader_Options.retries).  With retries < 0 the time bound alone
 * decides; with both, whichever is reached first.  A link that succeeds
 * (see Links above) resets both the count and the clock.  Takes effect at
 * the next failure.
 *   reader:       an open reader.
 *   milliseconds: the time bound; 0: none.
 * Result: 0; TM_ERR_NULL_POINTER (reader NULL); TM_ERR_VALUE_OUT_OF_BOUNDS
 * (milliseconds < 0). */
TM_API int TM_Reader_Retry_For_c(TM_Reader *reader, int milliseconds);
TM_API int TM_Reader_Retry_For(TM_Reader *reader, int milliseconds);

/* TM_Reader_Explain - the server's name and description of a status this
 * reader saw: a row status of an item, or the status that ended a read.
 * The reader asks its own server for them, on its own connection, when it
 * first sees the status, so that a caller never needs a second connection
 * to say why an item was refused.
 *   reader: an open reader.
 *   status: the server's status, as a row status or a read's result gave it.
 *   name, description: the caller's areas of name_size and
 *           description_size bytes; receive the texts with a terminating
 *           zero, truncated to their sizes.
 * Result: 0; TM_ERR_NULL_POINTER (reader, name or description NULL);
 * TM_ERR_BAD_BUFFER_SIZE (a size below 1); TM_ERR_VALUE_OUT_OF_BOUNDS
 * (the reader holds no texts for that status: not seen yet, a client code,
 * or the server did not describe it; a status is asked for at most three
 * times). */
TM_API int TM_Reader_Explain_c(TM_Reader *reader, int status, char *name, int name_size,
                               char *description, int description_size);
TM_API int TM_Reader_Explain(TM_Reader *reader, int status, char *name, int name_size,
                             char *description, int description_size);

/* TM_Reader_Close - closes the reader's connection (command 11 when it
 * is still usable) and releases the reader.
 *   reader: the reader, no longer valid afterwards; NULL: nothing.
 * Result: 0. */
TM_API int TM_Reader_Close_c(TM_Reader *reader);
TM_API int TM_Reader_Close(TM_Reader *reader);

/* ------------------------------------------------------------------------
 * Help and client information
 * ---------------------------------------------------------------------- */

/* TM_Help - sends a free-form request text to the server (command 1) and
 * returns the server's answer as text; the server's catalogue is read this
 * way.
 *   stream:  an open stream.
 *   request: the request text, at most 256 bytes.
 *   buffer:  the caller's area of size bytes (size >= 1) for the answer.
 *   length:  receives the answer's size with its terminator; 0 after a
 *            failure.
 * Result: 0 with the answer terminated in buffer, or
 *   TM_ERR_NULL_POINTER        request, buffer or length is NULL;
 *   TM_ERR_BAD_BUFFER_SIZE     size < 1;
 *   TM_ERR_VALUE_OUT_OF_BOUNDS request longer than 256 bytes;
 *   TM_ERR_BUFFER_TOO_SMALL    an answer of size bytes or more (dropped;
 *                              the stream stays usable);
 *   the other exchange errors, or the server's status.
 * The caller owns buffer; after a failure it is not terminated. */
TM_API int TM_Help_c(int stream, const char *request, char *buffer, int size, int *length);
TM_API int TM_Help(int stream, const char *request, char *buffer, int size, int *length);

/* TM_Client_Info_c - reports the library's version and build stamp; purely
 * local.  It has no short name.
 *   version, version_size:       the caller's area and its size in bytes.
 *   build_date, build_date_size: the same for the build stamp.
 * Each text is copied into exactly size bytes of its area: the text, then
 * zero bytes up to the size.  A text of size characters or more is cut to
 * size characters WITHOUT a terminator, so pass at least 9 bytes for the
 * version ("1.6.2906") and 21 for the stamp ("Mar 24 2007 21:36:33").  A
 * size of 0 or less copies nothing.
 * Result: 0, or TM_ERR_NULL_POINTER (version or build_date NULL; nothing is
 * copied).  The caller owns both areas. */
TM_API int TM_Client_Info_c(char *version, int version_size, char *build_date,
                            int build_date_size);

/* The version text, "1.6.2906": a constant of the library, never freed. */
extern TM_API const char *version_string;
/* When the library was built, e.g. "Mar 24 2007 21:36:33" (20 characters):
 * month, day (blank-padded), year, time.  A constant, never freed. */
extern TM_API const char *build_date_string;

/* ------------------------------------------------------------------------
 * Configuration: numbered parameters and the sites file "$HOME/.pelgorc"
 * ---------------------------------------------------------------------- */

/* The configuration calls record nothing in the error record: they report
 * plain failure as -1 or NULL.  Each change reads the whole file, changes
 * it and replaces it atomically under an flock(2) lock on
 * "$HOME/.pelgorc.lock"; nothing is cached.  A value may not contain
 * characters XML cannot carry (the change is then refused with -1).  Site
 * names compare exactly; key names ignore ASCII case.
 *
 * tm_get_parameter - the current value of a numbered setting.
 *   number: 0 HOME; 1 VELDAN_Pelgo_Client_Home; 2 current site (always
 *           NULL: it is only stored); 3 server host (VELDAN_Server, else the
 *           default site's "server" key); 4 server port (VELDAN_TM, else
 *           "port"); 5 threaded mode (VELDAN_SERVER_THREADED; its presence
 *           counts, even empty); 6 last stream chosen in the chooser (the
 *           default site's "lastfile").  A variable that is set, even
 *           empty, hides the file's key.
 * Result: a fresh heap string the caller releases with free, or NULL when
 * the setting has no value (unset, no file, no default site, an empty key,
 * no memory, another number). */
TM_API char *tm_get_parameter(int number);
/* tm_set_parameter - stores a numbered setting.
 *   number: 2 makes the site named value the default (set_default_site);
 *           3 and 4 set VELDAN_Server and VELDAN_TM in the process
 *           environment (the file is not changed); 6 sets the default
 *           site's "lastfile" key (set_value_for_key).
 *   value:  the text; copied, it stays the caller's.
 * Result: 0; -1 for value NULL, for numbers 0, 1, 5 and all others, and
 * when a file store fails (no file, no such site, no default site, the file
 * cannot be written). */
TM_API int tm_set_parameter(int number, const char *value);

/* create_config_file - writes the empty configuration file "$HOME/.pelgorc"
 * (a "tmconfig" root without sites), replacing any file there.
 * Result: 0; -1 without HOME, when the path is not a regular file, or when
 * it cannot be written. */
TM_API int create_config_file(void);
/* get_site_list - the names of the sites of the configuration file.
 *   count: receives their number; left as it was when the file cannot be
 *          read.
 * Result: an array of *count names in file order (no terminating NULL
 * entry; sites without a name are left out), or NULL when there are none
 * (*count 0), the file cannot be read or count is NULL.  When memory runs
 * out the names stored so far are returned.  The caller owns the array and
 * each name and releases each with free. */
TM_API char **get_site_list(int *count);
/* add_site - adds a site of that name, with the key "server" set to
 * "127.0.0.1"; no port and no default mark.
 * Result: 0; -1 when name is NULL, the file does not exist (create it
 * first with create_config_file) or cannot be read or written, or a site
 * of that name exists. */
TM_API int add_site(const char *name);
/* del_site - removes the first site of that name with all its keys.
 * Removing the default site leaves no default.
 * Result: 0; -1 when name is NULL, there is no such site, or the file
 * cannot be read or written. */
TM_API int del_site(const char *name);
/* set_default_site - makes the named site the default, removing the mark
 * of the previous default.
 * Result: 0; -1 when name is NULL, there is no such site (the previous
 * default stays), or the file cannot be read or written. */
TM_API int set_default_site(const char *name);
/* set_value_for_key - sets a key of a site: replaces the text of its first
 * key of that name (ASCII case ignored) or appends the key.
 *   key, value: the key's name (a valid XML name) and its new text.
 *   site:       the site's name; NULL for the default site.
 * Result: 0; -1 when key or value is NULL, there is no such site (or no
 * default), or the file cannot be read or written. */
TM_API int set_value_for_key(const char *key, const char *value, const char *site);
/* get_value_for_key - reads a key of a site (the default site when site is
 * NULL; key name ASCII case ignored).
 * Result: a fresh heap string the caller releases with free, or NULL when
 * key is NULL, the file cannot be read, there is no such site, the key is
 * missing or empty, or memory runs out. */
TM_API char *get_value_for_key(const char *key, const char *site);

/* ------------------------------------------------------------------------
 * Time conversion.  UR8: days since 1982-01-01 00:00:00 UTC, fraction =
 * UTC time of day, every day 86400 s (no leap seconds); negative before
 * the epoch.  All calendar fields and texts are UTC.  Each call returns 0
 * or a recorded code:
 *   TM_ERR_TIME_NULL_POINTER    a pointer argument is NULL (tested first, in
 *                               argument order; nothing is written);
 *   TM_ERR_TIME_PARSE_ERROR     a time or decimal text does not parse;
 *   TM_ERR_TIME_OUT_OF_RANGE    a year, day of year or fraction out of
 *                               range; an absolute text too long;
 *   TM_ERR_TIME_INTERNAL_ERROR  a field TM_UR8_from_YMD cannot take, or a
 *                               UR8 (NaN, infinite, or beyond the years the
 *                               platform can break down) that cannot be
 *                               converted;
 *   TM_ERR_TIME_STRING_OVERFLOW a comparison text too long.
 * Nothing is allocated for the caller; the caller owns every buffer.
 * ---------------------------------------------------------------------- */

/* Seconds from 1970-01-01 00:00:00 UTC to the UR8 epoch. */
extern TM_API const int DeltaEpoch1970_1982sec;
/* Seconds in one UR8 day. */
extern TM_API const double secInDay;

/* TM_UR8_from_Local_Time - the current local wall-clock time on the UR8
 * scale: the UTC instant moved by the offset and daylight-saving flag of
 * the system's time-zone record (gettimeofday); where that reports none,
 * the UTC instant.
 *   ur8: receives the time.
 * Result: 0, TM_ERR_TIME_NULL_POINTER, or TM_ERR_TIME_INTERNAL_ERROR (the
 * clock cannot be read). */
TM_API int TM_UR8_from_Local_Time_c(double *ur8);
TM_API int TM_UR8_from_Local_Time(double *ur8);

/* TM_UR8_from_YMD - the UR8 of a UTC calendar date and time.
 *   ur8:    receives the time; written only on success.
 *   year:   full year, at most four digits, not negative (7 is the year
 *           7, not 2007);
 *   month:  1-12;  day: 1-31 (a day past the month's end carries into the
 *           next month: 31 February gives 3 March);
 *   hour:   0-23;  minute: 0-59;  second: 0-60;
 *   millisecond: any value, added as such (1500 gives 1.5 s more, -250
 *           0.25 s less).
 * Result: 0, TM_ERR_TIME_NULL_POINTER, or TM_ERR_TIME_INTERNAL_ERROR (a
 * field outside its range, or a date the platform cannot convert). */
TM_API int TM_UR8_from_YMD_c(double *ur8, int year, int month, int day, int hour, int minute,
                             int second, int millisecond);
TM_API int TM_UR8_from_YMD(double *ur8, int year, int month, int day, int hour, int minute,
                           int second, int millisecond);
/* TM_UR8_to_YMD - the UTC calendar fields of a UR8.
 *   ur8: the time.
 *   year (full year), month (1-12), day (1-31), hour (0-23), minute
 *   (0-59), second (0-59), millisecond (0-999, truncated, not rounded):
 *   each receives its field.
 * Result: 0, TM_ERR_TIME_NULL_POINTER (nothing written), or
 * TM_ERR_TIME_INTERNAL_ERROR (a UR8 that cannot be converted; fields
 * written before the failing step keep their values). */
TM_API int TM_UR8_to_YMD_c(double ur8, int *year, int *month, int *day, int *hour, int *minute,
                           int *second, int *millisecond);
TM_API int TM_UR8_to_YMD(double ur8, int *year, int *month, int *day, int *hour, int *minute,
                         int *second, int *millisecond);
/* TM_UR8_to_YDOY - year, day of year and milliseconds of the day.
 *   ur8:  the time.
 *   year: receives the full year;  doy: the day of year, 1-366;
 *   msec: milliseconds since 00:00:00 UTC of that day, 0-86399999,
 *         truncated.
 * Result: 0, TM_ERR_TIME_NULL_POINTER (nothing written), or
 * TM_ERR_TIME_INTERNAL_ERROR (doy may already be written). */
TM_API int TM_UR8_to_YDOY_c(double ur8, int *year, int *doy, int *msec);
TM_API int TM_UR8_to_YDOY(double ur8, int *year, int *doy, int *msec);
/* TM_UR8_to_YDOYH - as TM_UR8_to_YDOY, with the time of day as hours.
 *   hour: receives the hours since 00:00:00 UTC as a real in [0, 24), not
 *         truncated.
 * Result: as TM_UR8_to_YDOY. */
TM_API int TM_UR8_to_YDOYH_c(double ur8, int *year, int *doy, double *hour);
TM_API int TM_UR8_to_YDOYH(double ur8, int *year, int *doy, double *hour);
/* TM_UR8_from_YDOY - the UR8 of a year, day of year and milliseconds.
 *   ur8:  receives the time; written only on success.
 *   year: 1982 (the UR8 epoch's year) to 9999;
 *   doy:  1-365, 366 in leap years;
 *   msec: milliseconds since 00:00:00 UTC of that day; not range-tested:
 *         negative values reach into earlier days, 86400000 or more into
 *         later ones.
 * Result: 0, or TM_ERR_TIME_NULL_POINTER; TM_ERR_TIME_OUT_OF_RANGE (year
 * before 1982, doy outside 1-366, 366 in a common year);
 * TM_ERR_TIME_PARSE_ERROR (a year of five digits or more);
 * TM_ERR_TIME_INTERNAL_ERROR (the result cannot be represented). */
TM_API int TM_UR8_from_YDOY_c(double *ur8, int year, int doy, int msec);
TM_API int TM_UR8_from_YDOY(double *ur8, int year, int doy, int msec);

/* Time texts, all UTC:
 *   comparison  2007-03-05 12:34:56.789
 *   absolute    05-Mar-2007:12:34:56.789   (month names of the current
 *                                           LC_TIME)
 *   display     05-Mar-2007, 12:34:56.789  (written only; month names of
 *                                           the user's locale)
 *
 * TM_UR8_to_String_Comparison, TM_UR8_to_String_Absolute, TM_UR8_to_String
 * - write a UR8 as text.
 *   ur8: the time.
 *   str: the caller's buffer of at least 36 bytes (the size is not
 *        passed); written only on success, terminated.
 * The milliseconds are rounded to the nearest, carrying into the next
 * second (and minute, day, year) at 999.5.  TM_UR8_to_String sets LC_TIME
 * from the environment for the call and to "C" afterwards, success or not,
 * whatever it was before; no other thread may use LC_TIME meanwhile.
 * Result: 0, TM_ERR_TIME_NULL_POINTER, or TM_ERR_TIME_INTERNAL_ERROR (a
 * UR8 that cannot be converted, or a text longer than 31 characters before
 * the milliseconds).
 *
 * TM_UR8_from_String_Comparison, TM_UR8_from_String_Absolute - read a text
 * of that form.
 *   ur8: receives the time; written only on success.
 *   str: the text, at most 31 characters: the form's fields, optionally
 *        followed by a decimal part (".5", ".250", ".5e1") counted in
 *        seconds and truncated to whole milliseconds.  Text left after the
 *        seconds and before any "." is ignored.
 * Result: 0, or TM_ERR_TIME_NULL_POINTER (ur8 or str NULL);
 * TM_ERR_TIME_STRING_OVERFLOW (comparison) or TM_ERR_TIME_OUT_OF_RANGE
 * (absolute) for a text over 31 characters; TM_ERR_TIME_PARSE_ERROR (an
 * empty text, fields or decimal part that do not parse);
 * TM_ERR_TIME_OUT_OF_RANGE (a decimal part too large);
 * TM_ERR_TIME_INTERNAL_ERROR (a date that cannot be converted). */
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

/* TM_UR8_from_Text - parses the time forms the tools accept on their
 * command lines: ISO 8601 dates and times ("2024-03-01",
 * "2024-03-01T12:00:00.25Z", "2024-03-01 12:00", an offset "+02:00" or
 * "-0130" instead of "Z"; no offset means UTC), a bare UR8 number, and
 * the texts TM_UR8_to_String_Comparison and TM_UR8_to_String_Absolute
 * write ("2006/12/16 06:00:00", "16-Dec-2006:06:00:00").
 *   ur8:  receives the time; written only on success.
 *   text: the time text.
 * Result: 0 with *ur8 set; TM_ERR_TIME_NULL_POINTER; or
 * TM_ERR_TIME_OUT_OF_RANGE for a text of no accepted form. */
TM_API int TM_UR8_from_Text_c(double *ur8, const char *text);
TM_API int TM_UR8_from_Text(double *ur8, const char *text);

#ifdef __cplusplus
}
#endif

#endif /* TMCLIENT_H */
