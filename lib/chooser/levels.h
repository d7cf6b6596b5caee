// The chooser's model: the catalogue levels (one listing per URL, in a
// chain from the root to the level on show), their entries, and the query
// that fills a level from the server's catalogue.  Plain records only:
// nothing here knows of the screen or the terminal.
#ifndef TMCLIENT_CHOOSER_LEVELS_H
#define TMCLIENT_CHOOSER_LEVELS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "exchange/wire.h"

namespace tm_chooser {
// The catalogue's root: the chooser URL prefix with nothing after it.
constexpr const char *const kRootUrl = tm_wire::kChooserPrefix;
constexpr std::size_t kRootUrlLength = sizeof(tm_wire::kChooserPrefix) - 1;  // 16
// The caller's URL buffer; a URL never takes more than kUrlSize - 1 characters.
constexpr std::size_t kUrlSize = 1024;
// The longest URL the chooser offers: every URL is sent as the text of one
// request (a catalogue query, then the stream selection), so one that does
// not fit a request's payload could be neither listed nor selected.
constexpr std::size_t kUrlMax = tm_wire::kPayloadMax;
static_assert(kUrlMax < kUrlSize, "every URL that fits a request fits the URL buffer");
// A catalogue name is at most kNameMax characters; name buffers hold kNameSize bytes.
constexpr std::size_t kNameMax = 767;
constexpr std::size_t kNameSize = kNameMax + 1;
// The largest catalogue reply one query takes (text bytes); the reply buffer
// grows with what arrives.  64 MiB holds several hundred thousand entries.
constexpr std::uint32_t kReplyLimit = 64u << 20;
// Size text buffers (Curses_userFriendlyFileSize) hold this many bytes.
constexpr std::size_t kSizeTextSize = 16;
// Date text buffers (getFileDateAsString) hold this many bytes.
constexpr std::size_t kDateTextSize = 36;
}  // namespace tm_chooser

// What the last screen run on a level ended with.
enum ChooserStreamType : int {
    kStreamDaq = 1,        // a data-acquisition entry was chosen
    kStreamDirectory = 2,  // a directory was entered or left
    kStreamFile = 3,       // a file was chosen
    kStreamLastFile = 4,   // the stored last file was chosen
    kStreamExit = 5,       // exit with the directory on show
};

// One listing of the catalogue for one URL, with the navigation state that
// belongs to it.  The lists grow as needed; nDir, nFile and nDaq say how
// many entries are valid.  Index i of fileNam, fileMemSz and fileDate make
// file record i.
struct ChooserLevel {
    int savedCursor = 0;  // directory pane highlight when a directory was entered from here
    int savedTop = 0;     // directory pane top index at that moment
    int atRoot = 0;       // 1 when the level's URL is the root URL (no ".." entry)
    int nDir = 0;
    std::vector<std::string> dirNam;  // below the root, entry 0 is ".."
    int nFile = 0;
    std::vector<std::string> fileNam;
    std::vector<double> fileMemSz;  // bytes
    std::vector<double> fileDate;   // UR8
    int nDaq = 0;
    std::vector<std::string> daqNam;
    int streamType = kStreamDirectory;
    int lastFileAvailable = 0;
    int lastFileTooLong = 0;  // 1 when the stored last file's URL exceeds kUrlMax: L is refused
    int needsQuery = 1;
    ChooserLevel *previous = nullptr;
};

// ---- Level chain (levels.cpp).  Creating levels may throw std::bad_alloc.
int stack_create(ChooserLevel **top);
int stack_push(ChooserLevel **top);
int stack_pop(ChooserLevel **top);
int stack_clear(ChooserLevel *top);

// ---- Accessors: index first, level last.  A set grows the list when needed
// and refuses (-1) a negative index, a null name or a name longer than
// kNameMax.  A get copies the name with its terminator into `out`
// (kNameSize bytes); an index without an entry gives -1 and the empty text.
int setDirNam(int i, const char *name, ChooserLevel *level);
int getDirNam(int i, char *out, ChooserLevel *level);
int setDaqNam(int i, const char *name, ChooserLevel *level);
int getDaqNam(int i, char *out, ChooserLevel *level);
int setFileNam(int i, const char *name, ChooserLevel *level);
int getFileNam(int i, char *out, ChooserLevel *level);
int setFileMemSz(int i, double bytes, ChooserLevel *level);
int getFileMemSz(int i, double *out, ChooserLevel *level);
int setFileDate(int i, double ur8, ChooserLevel *level);
int getFileDate(int i, double *out, ChooserLevel *level);

// Orders the first n file records by name, greatest first (byte-wise); equal
// names keep their order; sizes and times move with their names.
int sortFilenames(std::vector<std::string> &names, std::vector<double> &sizes, std::vector<double> &times,
                  int n);

// Date text of file i: day-month-year, hour and minute ("05-Dec-2006 12:34"),
// month names of the user's LC_TIME; "?" when the time cannot be written.
// `out` holds kDateTextSize bytes.  -1 when out is null.
int getFileDateAsString(int i, char *out, ChooserLevel *level);

// Size text: "%5d" and a unit letter B, K, M or G (kSizeTextSize bytes).
int Curses_userFriendlyFileSize(char *out, double bytes);

// ---- Catalogue query (query.cpp).  Fills `level` from the reply to a help
// request for `url`.  0, the help request's non-zero result, or -1 when the
// reply is not well-formed XML (reported on standard error).
int query_Pelgo_server(int stream, char *url, ChooserLevel *level);

#endif
