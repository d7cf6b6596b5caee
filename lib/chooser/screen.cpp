// The chooser's screen: three stacked windows (directory pane, file pane,
// options bar), painted from the records, and the key loop of one run, which
// maps each key to one navigation call.  The only file of the chooser that
// includes curses.
//
// Catalogue names come from the server: on screen each row is cut to its
// pane and any byte that is not printable ASCII is shown as "?", so no name
// can move the cursor, wrap into the next row or send the terminal controls.
#include "chooser/screen.h"

#include <curses.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tmclient.h"

static_assert(KEY_DOWN == tm_chooser::kKeyDown && KEY_UP == tm_chooser::kKeyUp,
              "arrow key codes differ from curses");

// One window of the screen: the curses window, its size and, for the two
// panes, the list state that navigation moves.  The options bar uses only
// win and width.  Made when a run starts, released when it ends.
struct ChooserWindow {
    WINDOW *win = nullptr;
    int width = 0;   // columns of every window
    int height = 0;  // rows (directory pane only)
    ChooserPane pane;
};

// Starts curses and makes the windows; 0, or a recorded TM_ERR_VALUE_OUT_OF_BOUNDS when there is
// no usable terminal.
int Curses_CreateWindows(ChooserWindow *dir, ChooserWindow *files, ChooserWindow *options,
                         ChooserLevel *level);
int Curses_PaintDirectoryWindow(ChooserWindow *dir, ChooserLevel *level, const char *url);
int Curses_PaintFilesWindow(ChooserWindow *files, ChooserLevel *level);
int Curses_PaintOptWindow(ChooserWindow *options, ChooserLevel *level);
int Curses_SetCusorSpot(ChooserWindow *dir, ChooserWindow *files);
// Writes width - 3 blanks from the current position.
int Curses_EraseLine(ChooserWindow *window);

namespace {

// The smallest screen on which both panes keep at least one list row.
constexpr int kMinLines = 12;
constexpr int kMinColumns = 20;
constexpr int kNewlinesBeforeScreen = 90;

// One curses screen serves every run of the process, as initscr would: made
// at the first run, resumed by the first refresh after the previous endwin.
SCREEN *g_screen = nullptr;

std::string printable(const char *text)
{
    std::string out(text);
    for (char &c : out) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7e) c = '?';
    }
    return out;
}

// Writes `text` from the current position, cut to `columns` columns.
void put_cut(WINDOW *win, const std::string &text, int columns)
{
    if (columns <= 0) return;
    const std::string shown = printable(text.c_str());
    waddnstr(win, shown.c_str(), static_cast<int>(std::min<std::size_t>(shown.size(), columns)));
}

// Left-aligns `text` in a field of `width` columns, as "%-<width>s" does.
std::string padded(const std::string &text, std::size_t width)
{
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// Writes a list row, highlighted when it is the pane's cursor row.  The
// text keeps clear of the last inside column, which holds the scroll mark.
void paint_row(ChooserWindow *window, int row, const std::string &text)
{
    const ChooserPane &pane = window->pane;
    const int columns = window->width - 3;
    if (row == pane.cursorLine + 1) {
        wattrset(window->win, A_STANDOUT);
        wmove(window->win, row, 1);
        Curses_EraseLine(window);
        wprintw(window->win, "%c", pane.scrollMark);
        wmove(window->win, row, 1);
        put_cut(window->win, text, columns);
        wattrset(window->win, A_NORMAL);
    } else {
        wmove(window->win, row, 1);
        put_cut(window->win, text, columns);
    }
}

void blank_rows(ChooserWindow *window)
{
    for (int row = 1; row <= window->pane.pageSize; ++row) {
        wmove(window->win, row, 1);
        Curses_EraseLine(window);
        waddch(window->win, ' ');
    }
}

// Writes text segments of the options bar, never past the last inside column.
struct BarWriter {
    WINDOW *win;
    int limit;  // first column not to write

    void put(const char *text, attr_t attr = A_NORMAL)
    {
        int y = 0;
        int x = 0;
        getyx(win, y, x);
        (void)y;
        const int room = limit - x;
        if (room <= 0) return;
        if (attr != A_NORMAL) wattr_on(win, attr, nullptr);
        waddnstr(win, text, room);
        if (attr != A_NORMAL) wattr_off(win, attr, nullptr);
    }
};

// Ends the screen of one run, whatever way the run is left.
struct ScreenRun {
    ChooserWindow *windows[3];
    ~ScreenRun()
    {
        resetty();
        werase(stdscr);
        endwin();
        std::fflush(stdout);
        std::setvbuf(stdout, nullptr, _IOLBF, 1024);
        for (ChooserWindow *w : windows) {
            if (w->win != nullptr) delwin(w->win);
            w->win = nullptr;
        }
    }
};

}  // namespace

int Curses_CreateWindows(ChooserWindow *dir, ChooserWindow *files, ChooserWindow *options,
                         ChooserLevel *level)
{
    if (g_screen == nullptr) {
        g_screen = newterm(nullptr, stdout, stdin);
        if (g_screen == nullptr)
            return gseerror(TM_ERR_VALUE_OUT_OF_BOUNDS, "Chooser cannot use the terminal (TERM not usable)");
    }
    set_term(g_screen);
    savetty();
    noecho();
    cbreak();
    keypad(stdscr, TRUE);

    const int lines = LINES - 1;
    const int width = COLS - 1;
    if (LINES < kMinLines || COLS < kMinColumns) {
        resetty();
        endwin();
        return gseerror(TM_ERR_VALUE_OUT_OF_BOUNDS,
                        "Terminal of %d lines and %d columns is too small for the chooser (%d x %d)", LINES,
                        COLS, kMinLines, kMinColumns);
    }
    const int dirRows = static_cast<int>(lines * 0.28);
    const int fileRows = lines - dirRows;

    dir->win = subwin(stdscr, dirRows, width, 0, 0);
    files->win = subwin(stdscr, fileRows, width, dirRows - 1, 0);
    options->win = subwin(stdscr, 3, width, lines - 2, 0);
    if (dir->win == nullptr || files->win == nullptr || options->win == nullptr) {
        for (ChooserWindow *w : {dir, files, options}) {
            if (w->win != nullptr) delwin(w->win);
            w->win = nullptr;
        }
        resetty();
        endwin();
        return gseerror(TM_ERR_VALUE_OUT_OF_BOUNDS,
                        "Chooser cannot make its windows on a terminal of %d lines and %d columns", LINES,
                        COLS);
    }
    keypad(dir->win, TRUE);

    for (ChooserWindow *w : {dir, files, options})
        wborder(w->win, ACS_VLINE, ACS_VLINE, ACS_HLINE, ACS_HLINE, 0, 0, 0, 0);
    mvwaddch(dir->win, dirRows - 1, width - 1, ACS_RTEE);
    mvwaddch(dir->win, dirRows - 1, 0, ACS_LTEE);
    mvwaddch(files->win, fileRows - 1, width - 1, ACS_RTEE);
    mvwaddch(files->win, fileRows - 1, 0, ACS_LTEE);
    wrefresh(files->win);
    wrefresh(dir->win);
    wrefresh(options->win);

    chooser_init_panes(&dir->pane, &files->pane, level, dirRows, fileRows);
    for (ChooserWindow *w : {dir, files, options}) w->width = width;
    dir->height = dirRows;
    return 0;
}

int Curses_EraseLine(ChooserWindow *window)
{
    for (int k = 0; k < window->width - 3; ++k) waddch(window->win, ' ');
    return 0;
}

int Curses_PaintDirectoryWindow(ChooserWindow *dir, ChooserLevel *level, const char *url)
{
    blank_rows(dir);
    char name[tm_chooser::kNameSize];
    for (int row = 1; row <= dir->pane.pageSize; ++row) {
        const int i = dir->pane.topLine + row - 1;
        if (i < 0 || i >= dir->pane.nLines) break;
        std::string text;
        if (i < level->nDaq) {
            getDaqNam(i, name, level);
            text = name;
        } else {
            getDirNam(i - level->nDaq, name, level);
            text = name;
            if (text != "..") text += "/";
        }
        paint_row(dir, row, padded(text, 32));
    }

    const std::size_t used = strnlen(url, tm_chooser::kUrlSize);
    const char *path = used > tm_chooser::kRootUrlLength ? url + tm_chooser::kRootUrlLength : "/";
    wmove(dir->win, dir->height - 1, 2);
    put_cut(dir->win, std::string("Path: ") + path, dir->width - 3);
    wrefresh(dir->win);
    return 0;
}

int Curses_PaintFilesWindow(ChooserWindow *files, ChooserLevel *level)
{
    blank_rows(files);
    char name[tm_chooser::kNameSize];
    char date[tm_chooser::kDateTextSize];
    char size[tm_chooser::kSizeTextSize];
    for (int row = 1; row <= files->pane.pageSize; ++row) {
        const int i = files->pane.topLine + row - 1;
        if (i < 0 || i >= files->pane.nLines) break;
        if (getFileNam(i, name, level) != 0 || name[0] == '\0') continue;
        double bytes = 0.0;
        getFileMemSz(i, &bytes, level);
        getFileDateAsString(i, date, level);
        Curses_userFriendlyFileSize(size, bytes);
        paint_row(files, row, padded(name, 38) + " " + padded(date, 20) + " " + padded(size, 5));
    }
    wrefresh(files->win);
    return 0;
}

int Curses_PaintOptWindow(ChooserWindow *options, ChooserLevel *level)
{
    const int width = options->width;
    BarWriter bar{options->win, width - 1};
    wmove(options->win, 1, 1);
    bar.put("Options:  ");
    bar.put("N", A_BOLD);
    bar.put("ext Page");
    bar.put(" | ");
    bar.put("P", A_BOLD);
    bar.put("rev Page");
    if (level->lastFileAvailable == 1) {
        bar.put(" | ");
        bar.put("L", A_BOLD);
        bar.put("ast File");
    }
    if (level->atRoot == 0) {
        bar.put(" | ");
        bar.put("U", A_BOLD);
        bar.put("p");
    }
    bar.put(" | e");
    bar.put("X", A_BOLD);
    bar.put("it");
    if (width - 13 > 0) {
        wmove(options->win, 1, width - 13);
        bar.put("Chooser A", A_BOLD);
    }
    wrefresh(options->win);
    return 0;
}

int Curses_SetCusorSpot(ChooserWindow *dir, ChooserWindow *files)
{
    ChooserWindow *window = files->pane.active ? files : dir;
    wmove(window->win, window->pane.cursorLine + 1, 1);
    wrefresh(window->win);
    return 0;
}

ChooserStep chooser_apply_key(int key, ChooserPane *dir, ChooserPane *files, ChooserLevel *level,
                              const char *url)
{
    int stop = 0;
    switch (key) {
        case '\t':
            return {0, Curses_ToggleWindows(dir, files, 3)};
        case '\n':
            return chooser_choose_selection(dir, files, level, url);
        case 'L':
        case 'l':
            return chooser_choose_last_file(level);
        case 'N':
        case 'n':
            return {0, Curses_PageDown(dir, files)};
        case 'P':
        case 'p':
            return {0, Curses_PageUp(dir, files)};
        case 'U':
        case 'u':
            return chooser_go_up(dir, level);
        case 'x':  // lower case only: X does nothing
            return chooser_exit(level);
        case KEY_DOWN:
            return {0, Curses_DownArrow(dir, files, &stop)};
        case KEY_UP:
            return {0, Curses_UpArrow(dir, files, &stop)};
        default:
            return {};
    }
}

void chooser_signal_refusals(int count)
{
    if (count <= 0) return;
    for (int k = 0; k < count; ++k) std::fputc(tm_chooser::kRefusal, stdout);
    std::fflush(stdout);
}

int curses_gui_selector(char *url, ChooserLevel **top)
{
    ChooserWindow dir;
    ChooserWindow files;
    ChooserWindow options;

    for (int k = 0; k < kNewlinesBeforeScreen; ++k) std::fputc('\n', stdout);
    std::fflush(stdout);

    if (const int rc = Curses_CreateWindows(&dir, &files, &options, *top); rc != 0) return rc;
    {
        ScreenRun run{{&dir, &files, &options}};
        for (;;) {
            Curses_PaintDirectoryWindow(&dir, *top, url);
            Curses_PaintFilesWindow(&files, *top);
            Curses_PaintOptWindow(&options, *top);
            Curses_SetCusorSpot(&dir, &files);
            errno = 0;
            const int key = wgetch(dir.win);
            if (key == ERR) {
                if (errno == EINTR) continue;
                return gseerror(TM_ERR_VALUE_OUT_OF_BOUNDS, "Chooser lost its terminal input");
            }
            const ChooserStep result = chooser_apply_key(key, &dir.pane, &files.pane, *top, url);
            chooser_signal_refusals(result.refusals);
            if (result.ends != 0) break;
        }
        Curses_modifyChooserURL(&dir.pane, &files.pane, url, top);
    }
    return 0;
}
