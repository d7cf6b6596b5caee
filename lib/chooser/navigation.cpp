// Navigation of the chooser's two panes: moving the highlight, paging,
// moving the focus, and the choices that end a run, applied to the URL and
// the level chain.  Works on the records alone; nothing here draws, writes
// or knows a key: a refused step is counted in the result, and the screen
// signals it.
#include "chooser/navigation.h"

#include <cstring>

namespace {

// Moves the highlight in the two list panes and turns the user's choice into a stream type, a new
// URL and a changed level chain. A run starts with chooser_init_panes; the arrow and page calls
// then build on the one-step moves and on Curses_ToggleWindows, which hands over the focus. A
// choice that ends the run leaves its outcome in the level's streamType. Curses_modifyChooserURL
// reads that outcome together with the pane selection, so the panes must not move between the two.
int selected(const ChooserPane *pane)
{
    return pane->topLine + pane->cursorLine;
}

bool empty_active_directory_pane(const ChooserPane *dir)
{
    return dir->active && dir->nLines == 0;
}

// Appends "/" and `name` to the URL when the result fits its buffer.
bool append_to_url(char *url, const char *name)
{
    const std::size_t used = strnlen(url, tm_chooser::kUrlSize);
    const std::size_t added = 1 + std::strlen(name);
    // `added` counts the slash and the name; the last byte stays free for the terminator.
    // Appending "de" to "abc" gives used 3 and added 3: six characters in seven bytes. A URL with
    // no terminator in its buffer is refused here too.
    if (used + added > tm_chooser::kUrlSize - 1) return false;
    url[used] = '/';
    std::memcpy(url + used + 1, name, added);  // the name and its terminator
    return true;
}

// The name that Enter would choose: the selected file, data-acquisition
// entry or directory.  False when the selection has no entry.
bool chosen_name(const ChooserPane *dir, const ChooserPane *files, ChooserLevel *level, char *name)
{
    if (files->active) return getFileNam(selected(files), name, level) == 0;
    // The directory pane lists data-acquisition entries first, then directories: with nDaq 2,
    // selection 1 is entry 1 and selection 3 is directory 1.
    const int i = selected(dir);
    if (i < level->nDaq) return getDaqNam(i, name, level) == 0;
    return getDirNam(i - level->nDaq, name, level) == 0;
}

// Whether Enter may end the run: the selection is an entry, and either goes
// up to a level that exists or gives a URL that fits a request.
bool choice_allowed(const ChooserPane *dir, const ChooserPane *files, ChooserLevel *level,
                    const char *url)
{
    char name[tm_chooser::kNameSize];
    if (!chosen_name(dir, files, level, name)) return false;
    const bool directory = !files->active && selected(dir) >= level->nDaq;
    // Going up shortens the URL, so it needs a level above but no length check. Only a directory
    // entry counts; a file called ".." falls through to the length test.
    if (directory && std::strcmp(name, "..") == 0) return level->previous != nullptr;
    return strnlen(url, tm_chooser::kUrlSize) + 1 + std::strlen(name) <= tm_chooser::kUrlMax;
}

}  // namespace

int Curses_MoveUpOne(ChooserPane *pane)
{
    pane->scrollMark = ' ';
    if (pane->cursorLine > 0)
        --pane->cursorLine;
    else if (pane->topLine > 0)
        --pane->topLine;
    // '^' tells that entries are hidden above the highlighted top row.
    if (pane->cursorLine == 0 && pane->topLine != 0) pane->scrollMark = '^';
    return 0;
}

int Curses_MoveDownOne(ChooserPane *pane)
{
    pane->scrollMark = ' ';
    // The highlight moves until it reaches the last row or the last entry; after that the list
    // scrolls under it. With pageSize 5 and nLines 8, topLine stops at 3, where row 4 is entry 7,
    // the last.
    if (pane->cursorLine < pane->pageSize - 1 && pane->cursorLine != pane->nLines - 1)
        ++pane->cursorLine;
    else if (pane->pageSize + pane->topLine < pane->nLines)
        ++pane->topLine;
    if (pane->cursorLine == pane->pageSize - 1 && selected(pane) != pane->nLines - 1) pane->scrollMark = 'v';
    return 0;
}

int Curses_ToggleWindows(ChooserPane *dir, ChooserPane *files, int mode)
{
    int refusals = 0;
    switch (mode) {
        case 1: {
            files->cursorLine = -1;
            // Coming up from the files, the highlight lands on the lowest filled row, with topLine
            // left as it was: row 2 for 3 entries in 5 rows, row 4 for 8 entries. An empty pane
            // gets row 0, since -1 means no highlight.
            const int last = dir->nLines < dir->pageSize ? dir->nLines - 1 : dir->pageSize - 1;
            dir->cursorLine = last < 0 ? 0 : last;
            dir->active = 1;
            files->active = 0;
            break;
        }
        case 2:
            if (files->nLines == 0) {
                ++refusals;
                break;
            }
            dir->cursorLine = -1;
            files->cursorLine = 0;
            files->active = 1;
            dir->active = 0;
            break;
        case 3:
            if (files->active) {
                files->savedLine = files->cursorLine;
                files->cursorLine = -1;
                dir->cursorLine = dir->savedLine;
                dir->active = 1;
                files->active = 0;
            } else if (files->nLines == 0) {
                ++refusals;
            } else {
                dir->savedLine = dir->cursorLine;
                dir->cursorLine = -1;
                files->cursorLine = files->savedLine;
                files->active = 1;
                dir->active = 0;
            }
            break;
        default:
            break;
    }
    return refusals;
}

// Sets *stop but does not clear it, so the caller must start it at 0.
int Curses_UpArrow(ChooserPane *dir, ChooserPane *files, int *stop)
{
    if (empty_active_directory_pane(dir)) {
        *stop = 1;
        return 1;
    }
    int refusals = 0;
    if (dir->active) {
        Curses_MoveUpOne(dir);
        if (selected(dir) == 0) ++refusals;
    } else if (selected(files) != 0) {
        Curses_MoveUpOne(files);
    } else {
        // From the first file the focus passes to the directory pane, and the stop keeps a page
        // movement from carrying on there.
        refusals += Curses_ToggleWindows(dir, files, 1);
        *stop = 1;
    }
    // Stops a page movement on the first file, so crossing to the directories takes another key
    // press. With the directory pane active, cursorLine is -1 here and the test fails.
    if (files->topLine == 0 && files->cursorLine == 0) *stop = 1;
    return refusals;
}

int Curses_DownArrow(ChooserPane *dir, ChooserPane *files, int *stop)
{
    // Without this guard the highlight of an empty list would move down: nLines - 1 is -1, which
    // row 0 does not match.
    if (empty_active_directory_pane(dir)) {
        *stop = 1;
        return 1;
    }
    int refusals = 0;
    if (files->active) {
        Curses_MoveDownOne(files);
        if (selected(files) == files->nLines - 1) ++refusals;
    } else if (selected(dir) == dir->nLines - 1) {
        refusals += Curses_ToggleWindows(dir, files, 2);
        *stop = 1;
    } else {
        Curses_MoveDownOne(dir);
    }
    // Reaching the last directory entry ends a page movement there; the next downward step crosses
    // to the files.
    if (selected(dir) == dir->nLines - 1) *stop = 1;
    return refusals;
}

int Curses_PageUp(ChooserPane *dir, ChooserPane *files)
{
    if (empty_active_directory_pane(dir)) return 1;
    int stop = 0;
    int refusals = 0;
    if (files->active) {
        for (int k = 0; k < files->pageSize && stop == 0; ++k) refusals += Curses_UpArrow(dir, files, &stop);
    } else {
        // No pane lies above this one, so the loop runs its full count. Each step that ends on
        // entry 0 adds a refusal: from entry 2 with pageSize 4, three.
        for (int k = 0; k < dir->pageSize; ++k) refusals += Curses_UpArrow(dir, files, &stop);
    }
    return refusals;
}

int Curses_PageDown(ChooserPane *dir, ChooserPane *files)
{
    if (empty_active_directory_pane(dir)) return 1;
    int stop = 0;
    int refusals = 0;
    if (files->active) {
        for (int k = 0; k < files->pageSize; ++k) refusals += Curses_DownArrow(dir, files, &stop);
    } else {
        for (int k = 0; k < dir->pageSize && stop == 0; ++k) refusals += Curses_DownArrow(dir, files, &stop);
    }
    return refusals;
}

int Curses_GetStreamType(ChooserPane *dir, ChooserPane *files, ChooserLevel *level)
{
    if (files->active) {
        level->streamType = kStreamFile;
    } else if (selected(dir) < level->nDaq) {
        level->streamType = kStreamDaq;
    } else {
        level->streamType = kStreamDirectory;
        // chooser_init_panes reads these two back when a later run starts on this level, which
        // restores the highlight and scroll position.
        level->savedCursor = dir->cursorLine;
        level->savedTop = dir->topLine;
    }
    return 0;
}

int Curses_modifyChooserURL(ChooserPane *dir, ChooserPane *files, char *url, ChooserLevel **top)
{
    ChooserLevel *level = *top;
    char name[tm_chooser::kNameSize];
    switch (level->streamType) {
        case kStreamDirectory:
            if (getDirNam(selected(dir) - level->nDaq, name, level) != 0) break;
            if (std::strcmp(name, "..") != 0) {
                // The URL is extended before the chain, so a name that does not fit leaves both
                // unchanged and still describing the same level.
                if (!append_to_url(url, name)) break;
                stack_push(top);
                (*top)->streamType = kStreamDirectory;
            } else if (level->previous != nullptr) {
                if (char *slash = std::strrchr(url, '/')) *slash = '\0';
                stack_pop(top);
            }
            break;
        case kStreamFile:
            if (getFileNam(selected(files), name, level) == 0) append_to_url(url, name);
            break;
        case kStreamDaq:
            if (getDaqNam(selected(dir), name, level) == 0) append_to_url(url, name);
            break;
        // The last-file and exit outcomes change neither the URL nor the chain.
        default:
            break;
    }
    return 0;
}

void chooser_init_panes(ChooserPane *dir, ChooserPane *files, ChooserLevel *level, int dirRows,
                        int fileRows)
{
    dir->cursorLine = level->savedCursor;
    dir->topLine = level->savedTop;
    dir->savedLine = 0;
    // Two window rows are borders. A 24-line terminal gives dirRows 6 and fileRows 17, hence 4 and
    // 15 list rows.
    dir->pageSize = dirRows - 2;
    dir->scrollMark = ' ';
    dir->nLines = level->nDir + level->nDaq;
    dir->active = 1;

    files->cursorLine = -1;
    files->savedLine = 0;
    files->topLine = 0;
    files->pageSize = fileRows - 2;
    files->scrollMark = ' ';
    files->nLines = level->nFile;
    files->active = 0;
}

ChooserStep chooser_choose_selection(ChooserPane *dir, ChooserPane *files, ChooserLevel *level,
                                     const char *url)
{
    // Checked before streamType is written, so a refused choice leaves the level as it was.
    if (empty_active_directory_pane(dir) || !choice_allowed(dir, files, level, url)) return {0, 1};
    Curses_GetStreamType(dir, files, level);
    return {1, 0};
}

ChooserStep chooser_choose_last_file(ChooserLevel *level)
{
    if (level->lastFileAvailable != 1) return {0, 0};
    if (level->lastFileTooLong != 0) return {0, 1};
    level->streamType = kStreamLastFile;
    return {1, 0};
}

ChooserStep chooser_go_up(ChooserPane *dir, ChooserLevel *level)
{
    // Going up is Enter on "..", directory 0 below the root.
    char first[tm_chooser::kNameSize];
    if (level->atRoot != 0 || level->previous == nullptr) return {0, 0};
    if (getDirNam(0, first, level) != 0 || std::strcmp(first, "..") != 0) return {0, 0};
    // Makes ".." the selection, as selected() then equals nDaq, which Curses_modifyChooserURL maps
    // to directory 0. It reads only the directory pane for this outcome, so going up also works
    // while the file pane has the focus.
    dir->topLine = level->nDaq;
    dir->cursorLine = 0;
    level->streamType = kStreamDirectory;
    return {1, 0};
}

ChooserStep chooser_exit(ChooserLevel *level)
{
    level->streamType = kStreamExit;
    return {1, 0};
}
