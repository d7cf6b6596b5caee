// Navigation of the chooser's two panes: the pane records, moving the
// highlight, paging, moving the focus, and turning a key into an outcome and
// the outcome into a new URL and level chain.  Records only: nothing here
// draws or writes.
#ifndef TMCLIENT_CHOOSER_NAVIGATION_H
#define TMCLIENT_CHOOSER_NAVIGATION_H

#include "chooser/levels.h"

// The curses window type, named without including curses here.
struct _win_st;

namespace tm_chooser {
// Curses key codes for the arrow keys (checked against curses in screen.cpp).
constexpr int kKeyDown = 0402;
constexpr int kKeyUp = 0403;
}  // namespace tm_chooser

// One window of the screen: the directory pane, the file pane or the
// options bar (which uses only win and width).  The selected entry of a
// pane is topLine + cursorLine.
struct ChooserWindow {
    struct _win_st *win = nullptr;
    int topLine = 0;
    int cursorLine = 0;  // -1 when the pane has no highlight
    int savedLine = 0;   // cursorLine kept while Tab has taken the focus away
    int pageSize = 0;    // list rows
    int nLines = 0;      // list entries
    int active = 0;      // 1 for the pane with the focus
    int width = 0;       // columns of every window
    int height = 0;      // rows (directory pane only)
    char scrollMark = ' ';
};

// Each movement returns how many times it refused a step (a move past the
// end of a list, a focus change to an empty pane); the caller signals each
// refusal to the user.
int Curses_MoveUpOne(ChooserWindow *pane);
int Curses_MoveDownOne(ChooserWindow *pane);
int Curses_UpArrow(ChooserWindow *dir, ChooserWindow *files, int *stop);
int Curses_DownArrow(ChooserWindow *dir, ChooserWindow *files, int *stop);
int Curses_PageUp(ChooserWindow *dir, ChooserWindow *files);
int Curses_PageDown(ChooserWindow *dir, ChooserWindow *files);
// mode 1: up off the first file; 2: down off the last directory entry; 3: Tab.
int Curses_ToggleWindows(ChooserWindow *dir, ChooserWindow *files, int mode);
int Curses_GetStreamType(ChooserWindow *dir, ChooserWindow *files, ChooserLevel *level);
// Applies the top level's outcome to `url` (kUrlSize bytes) and the chain.
int Curses_modifyChooserURL(ChooserWindow *dir, ChooserWindow *files, char *url, ChooserLevel **top);
// The pane records at the start of a screen run on `level`, for a pane
// layout of dirRows and fileRows window rows (borders included).
void chooser_init_panes(ChooserWindow *dir, ChooserWindow *files, ChooserLevel *level, int dirRows,
                        int fileRows, int width);
// What one key did: whether it ends the screen run (the level's streamType
// then holds the outcome) and how many steps it refused.
struct ChooserKeyResult {
    int ends = 0;
    int refusals = 0;
};

// Acts on one key of a screen run.
ChooserKeyResult chooser_apply_key(int key, ChooserWindow *dir, ChooserWindow *files, ChooserLevel *level,
                                   const char *url);

#endif
