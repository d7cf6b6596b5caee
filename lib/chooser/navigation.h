// Navigation of the chooser's two panes: the pane records, moving the
// highlight, paging, moving the focus, and the choices a user can make (enter
// the selection, go up, the last file, exit), each applied to the level, the
// URL and the level chain.  Records only: nothing here knows of keys,
// windows or the terminal; the screen (screen.h) maps each key to one call here.
#ifndef TMCLIENT_CHOOSER_NAVIGATION_H
#define TMCLIENT_CHOOSER_NAVIGATION_H

#include "chooser/levels.h"

// The list state of one pane: the directory pane or the file pane.  The
// selected entry is topLine + cursorLine.
struct ChooserPane {
    int topLine = 0;
    int cursorLine = 0;  // -1 when the pane has no highlight
    int savedLine = 0;   // cursorLine kept while Tab has taken the focus away
    int pageSize = 0;    // list rows
    int nLines = 0;      // list entries
    int active = 0;      // 1 for the pane with the focus
    char scrollMark = ' ';
};

// What one user action did: whether it ends the screen run (the level's
// streamType then holds the outcome) and how many steps it refused (a move
// past the end of a list, a focus change to an empty pane, a choice that
// cannot be made); the screen signals each refusal to the user.
struct ChooserStep {
    int ends = 0;
    int refusals = 0;
};

// Each movement returns how many steps it refused.
int Curses_MoveUpOne(ChooserPane *pane);
int Curses_MoveDownOne(ChooserPane *pane);
int Curses_UpArrow(ChooserPane *dir, ChooserPane *files, int *stop);
int Curses_DownArrow(ChooserPane *dir, ChooserPane *files, int *stop);
int Curses_PageUp(ChooserPane *dir, ChooserPane *files);
int Curses_PageDown(ChooserPane *dir, ChooserPane *files);
// mode 1: up off the first file; 2: down off the last directory entry; 3: Tab.
int Curses_ToggleWindows(ChooserPane *dir, ChooserPane *files, int mode);
int Curses_GetStreamType(ChooserPane *dir, ChooserPane *files, ChooserLevel *level);
// Applies the top level's outcome to `url` (kUrlSize bytes) and the chain.
int Curses_modifyChooserURL(ChooserPane *dir, ChooserPane *files, char *url, ChooserLevel **top);

// The pane records at the start of a screen run on `level`, for a pane
// layout of dirRows and fileRows window rows (borders included).
void chooser_init_panes(ChooserPane *dir, ChooserPane *files, ChooserLevel *level, int dirRows,
                        int fileRows);

// The choices that end a run.  Each refuses what cannot be done (an empty
// pane, ".." with no level above, a URL that would not fit a request, a
// stored last file too long to send); one that is not offered here (the
// last file without a stored one, going up from the root) does nothing.
ChooserStep chooser_choose_selection(ChooserPane *dir, ChooserPane *files, ChooserLevel *level,
                                     const char *url);
ChooserStep chooser_choose_last_file(ChooserLevel *level);
ChooserStep chooser_go_up(ChooserPane *dir, ChooserLevel *level);
ChooserStep chooser_exit(ChooserLevel *level);

#endif
