// SPDX-License-Identifier: MIT
// The programs' own error codes, beside the system's, under both programs
// and their system layer: each code and its words once.
#pragma once

namespace userlist {

// The tool's own error codes, beside the system's: negative, so that no
// system's code is the same. One row a code: its name, its number, and the
// words the run gives it; the layers' first, then the run's own.
#define USERLIST_ERRORS(X)                                                                         \
    /* open_list: the list is user.bbs, or creating it would create that. */                       \
    X(error_same_file, -1, "Is user.bbs or leads to it; left alone")                               \
    /* open_user: another process holds the file, or all of it, exclusively. */                    \
    X(error_locked, -2, "Locked by another process")                                               \
    /* open_user: a directory, device or FIFO, which is never opened. */                           \
    X(error_not_regular, -3, "Not a regular file")                                                 \
    /* open_list: a link that leads to no file; it is never created through. */                    \
    X(error_dangling, -4, "Is a link that leads to no file; left alone")                           \
    /* open_list: another run is making the list now; tried again after a pause. */                \
    X(error_list_busy, -5, "Being made by another run, which went on past the waits; left alone")  \
    /* open_list, place_list: the list may not be replaced, and on this file system it is not */   \
    /* written in place, where a stale look could lead the bytes into another file. */             \
    X(error_not_replaceable, -6,                                                                   \
      "May not be replaced, and is not written in place on this file system; left alone (let "     \
      "this user write the folder)")                                                               \
    /* place_list: the new list's name no longer leads to the run's file. */                       \
    X(error_taken, -7, "Its new file was taken away by another process; left alone")               \
    /* resolve: a link on the way was changed by another process while it was followed. */         \
    X(error_moved, -9, "Was changed by another process while its link was followed; left alone")   \
    /* open_list: a link leads the list into a folder that others may change. */                   \
    X(error_open_folder, -10,                                                                      \
      "Leads into a folder that users other than this one and root may change; left alone")        \
    /* open_list: no folder on a disk, keeping modes, could hold the whole new list before */      \
    /* the copy in place. */                                                                       \
    X(error_no_pending, -12,                                                                       \
      "Its folder may not be written, and no folder on a disk that keeps files' modes could "      \
      "hold the new list first; left alone")                                                       \
    /* The run: user.bbs was changed or cut while it was read. */                                  \
    X(error_changed, -100, "Changed while it was read")                                            \
    /* The run: reads ended before the size that the look gave. */                                 \
    X(error_short, -101, "Ended before its size was read")                                         \
    /* The run: user.bbs was written again and again while it waited for a look that its */        \
    /* times can vouch for. */                                                                     \
    X(error_busy, -102, "Still being written by another process")

#define USERLIST_ERROR_CODE(name, code, words) inline constexpr int name = code;
USERLIST_ERRORS(USERLIST_ERROR_CODE)
#undef USERLIST_ERROR_CODE

// A folder or link on a walk that its owner may not lead the run through.
// Its words are the layer's reason, as they name that user.
inline constexpr int error_untrusted = -8;
// A file in the run's place that another user owns, which is never taken
// as the run's own; its words name that user, as the layer's reason.
inline constexpr int error_not_own = -11;

// The words of a code of the programs' own; nullptr for the system's, which
// the system words.
constexpr const char* own_words(int code) {
    switch (code) {
#define USERLIST_ERROR_WORDS(name, code, words)                                                    \
    case code:                                                                                     \
        return words;
        USERLIST_ERRORS(USERLIST_ERROR_WORDS)
#undef USERLIST_ERROR_WORDS
    default:
        return nullptr;
    }
}

} // namespace userlist
