// The chooser's screen: draws what the level and pane records say, maps
// each key to one navigation call, and signals every refused key.
#ifndef TMCLIENT_CHOOSER_SCREEN_H
#define TMCLIENT_CHOOSER_SCREEN_H

#include "chooser/navigation.h"

namespace tm_chooser {
// The refusal signal written to standard output, once for every refused step.
constexpr char kRefusal = '\x03';
}  // namespace tm_chooser

// Starts curses and makes the windows; 0, or a recorded TM_ERR_VALUE_OUT_OF_BOUNDS when there is
// no usable terminal.
int Curses_CreateWindows(ChooserWindow *dir, ChooserWindow *files, ChooserWindow *options,
                         ChooserLevel *level);
int Curses_PaintDirectoryWindow(ChooserWindow *dir, ChooserLevel *level, const char *url);
int Curses_PaintFilesWindow(ChooserWindow *files, ChooserLevel *level);
int Curses_PaintOptWindow(ChooserWindow *options, ChooserLevel *level);
int Curses_SetCusorSpot(ChooserWindow *dir, ChooserWindow *files);
int Curses_EraseLine(ChooserWindow *pane);
// Signals the steps a key had refused: one kRefusal byte each on standard
// output (flushed), nothing for none.
void chooser_signal_refusals(int count);
// One screen run on the top level; the outcome is in the streamType of the
// chain's top after the run.  0, or the recorded code when the screen could
// not be used.
int curses_gui_selector(char *url, ChooserLevel **top);

#endif
