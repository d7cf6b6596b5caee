// The chooser's screen: three stacked windows drawn from the level and pane
// records, and the key loop of one run, which maps each key to one
// navigation call and signals every refused step.  The windows and the
// painters live in screen.cpp, the one file of the chooser that includes
// curses; this header names what the entry and the tests use.
#ifndef TMCLIENT_CHOOSER_SCREEN_H
#define TMCLIENT_CHOOSER_SCREEN_H

#include "chooser/navigation.h"

namespace tm_chooser {
// The terminal's codes of the arrow keys, as the key loop reads them
// (checked against curses in screen.cpp).
constexpr int kKeyDown = 0402;
constexpr int kKeyUp = 0403;
// The refusal signal written to standard output, once for every refused step.
constexpr char kRefusal = '\x03';
}  // namespace tm_chooser

// Acts on one key of a screen run: Tab, Enter, the letter keys and the arrow
// keys, each one navigation call; any other key does nothing.
ChooserStep chooser_apply_key(int key, ChooserPane *dir, ChooserPane *files, ChooserLevel *level,
                              const char *url);

// Signals the steps a key had refused: one kRefusal byte each on standard
// output (flushed), nothing for none.
void chooser_signal_refusals(int count);

// One screen run on the top level; the outcome is in the streamType of the
// chain's top after the run.  0, or the recorded code when the screen could
// not be used.
int curses_gui_selector(char *url, ChooserLevel **top);

#endif
