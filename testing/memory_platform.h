// SPDX-License-Identifier: MIT
// A platform layer over memory: user.bbs and userlist.txt are byte strings,
// the pause costs nothing, and any call can be made to fail.
#pragma once

#include "platform.h"

#include <cstdint>
#include <string>
#include <vector>

namespace userlist::testing {

enum class call {
    none,
    open_list,
    open_user,
    look,
    read,
    write,
    close_user,
    close_list,
    place_list,
    sync
};

struct memory_system {
    std::vector<std::uint8_t> user;
    // The attempt (from 1) on which user.bbs opens; 0 for never.
    int opens_on = 1;

    // What userlist.txt holds: the old list until the run puts its new one
    // in place; made is the new one as the run writes it, until then.
    std::string list;
    std::string made;
    std::string out;
    std::string err;
    // Each call in order: o open failed, O opened, c user.bbs closed,
    // C the list closed, p pause, w a wait shorter than a pause (no pause
    // of the run's), m message.
    std::string trace;
    int pauses = 0;

    // The nth call of this kind (from 1) fails with this error code.
    call fail = call::none;
    int fail_nth = 1;
    int error = 5;
    // At the first read user.bbs is cut to this many bytes, as another
    // process might do; -1 leaves it whole.
    std::int64_t shrink_to = -1;
    // Reads end at this byte, the size unchanged, as some file systems'
    // do; -1 for none.
    std::int64_t ends_at = -1;
    // The tool's clock in nanoseconds; each pause and wait moves it on.
    std::int64_t clock = 1'700'000'000'500'000'000;
    // How far the clock that stamps user.bbs's times (a file server's) is
    // ahead of the tool's.
    std::int64_t skew = 0;
    // user.bbs's modification and change time, on the file's clock: an hour
    // ago, by default.
    std::int64_t modified = clock - 3'600'000'000'000 + 123;
    // The steps the file's times are kept in: a write sets them to the
    // start of the step it falls in (a whole second, a kernel's tick).
    std::int64_t time_step = 1;
    // A read that covers this byte is followed by another process's write
    // to the file: record 0's first byte changes, and the times are now.
    // -1 for none.
    std::int64_t changed_at = -1;
    // Another process writes user.bbs during every pause and wait.
    bool keeps_writing = false;
    // Looks from this one on (from 1) find another process's exclusive
    // lock, up to but not including locked_until; 0 for none and for ever.
    int locked_from_look = 0;
    int locked_until_look = 0;
    // Looks come from a cache, as a FUSE file system's do: each answers what
    // the first did.
    bool cached = false;
    // Looks give this size, not the file's, as an out-of-date cache does;
    // -1 for the file's.
    std::int64_t looks_size = -1;
    // The system cannot tell locks: looks say why.
    int lock_unknown = 0;
    // A read that covers this byte fails with error, as a bad sector would;
    // -1 for none.
    std::int64_t bad_byte = -1;
    // A read that covers a lock's byte meets another process's lock on it,
    // for that many reads; then the lock is let go.
    struct range_lock {
        std::int64_t byte;
        int reads;
    };
    std::vector<range_lock> locks;
    // userlist.txt is user.bbs, or leads to it.
    bool list_is_user = false;
    // Another run is making the list for this many opens of it.
    int list_busy_for = 0;
    // The place fails after the old list was changed.
    bool place_changes = false;

    // A power cut: after this many calls of the layer (from 1; 0 for none),
    // what the disk then holds under the list's name, with the bytes not
    // yet synced dropped, and with them torn (NULs in their place, as a
    // file system that kept the size and not the data leaves them).
    int crash_after = 0;
    int steps = 0;
    std::string crashed_dropped;
    std::string crashed_torn;
    // Bytes of made on the disk; the rename of place_list is, once it returns.
    std::size_t synced = 0;

    int calls[10] = {};
    file_state first_look{};
    // The error that held() knows, as a locked range gives it.
    static constexpr int held_error = 33;
    bool list_open = false;
    bool list_placed = false;
    int user_open = 0; // descriptors of user.bbs open now

    platform layer();
};

} // namespace userlist::testing
