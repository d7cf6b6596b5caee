// The stream chooser: a full-screen browser that lets a user pick a stream
// from the server's catalogue.
//
// The model (levels.h: levels.cpp, query.cpp) and the navigation
// (navigation.h: navigation.cpp) work on plain records only, know no key
// and never include curses; the screen (screen.h: screen.cpp) owns the
// windows, draws what the records say and maps each key to one navigation
// call.  This header is the entry, with the model its callers use.
#ifndef TMCLIENT_CHOOSER_H
#define TMCLIENT_CHOOSER_H

#include "chooser/levels.h"

// Runs the chooser on `stream`, leaving the chosen
// stream's URL in `url` (kUrlSize bytes).  0 after a choice, else the failed
// query's or screen's result.
int curses_chooserA(int stream, char *url);

#endif
