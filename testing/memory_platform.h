// SPDX-License-Identifier: MIT
// A platform layer over memory: user.bbs and userlist.txt are byte strings,
// the pause costs nothing, and any call can be made to fail.
#pragma once

#include "platform.h"

#include <cstdint>
#include <string>
#include <vector>

namespace userlist::testing {

enum class call { none, open_list, open_user, look, read, write, close_user, close_list };

struct memory_system {
    std::vector<std::uint8_t> user;
    // The attempt (from 1) on which user.bbs opens; 0 for never.
    int opens_on = 1;

    std::string list;
    std::string out;
    std::string err;
    // Each call in order: o open failed, O opened, c user.bbs closed,
    // C the list closed, p pause, m message.
    std::string trace;
    int pauses = 0;

    // The nth call of this kind (from 1) fails with this error code.
    call fail = call::none;
    int fail_nth = 1;
    int error = 5;
    // After the first look user.bbs is cut to this many bytes, as another
    // process might do; -1 leaves it whole.
    std::int64_t shrink_to = -1;
    // Reads end at this byte, the size unchanged, as some file systems'
    // do; -1 for none.
    std::int64_t ends_at = -1;
    // The time of day in nanoseconds; each pause moves it on.
    std::int64_t clock = 1'700'000'000'500'000'000;
    // user.bbs's modification and change time: an hour ago, by default.
    std::int64_t modified = clock - 3'600'000'000'000 + 123;
    // Times keep whole seconds: a write sets them to the second it falls in.
    bool whole_seconds = false;
    // A read that covers this byte is followed by another process's write
    // to the file, which sets its times to now; -1 for none.
    std::int64_t changed_at = -1;
    // Another process writes user.bbs during every pause.
    bool keeps_writing = false;
    // Looks from this one on (from 1) find another process's exclusive
    // lock; 0 for none.
    int locked_from_look = 0;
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

    int calls[8] = {};
    // The error that held() knows, as a locked range gives it.
    static constexpr int held_error = 33;
    bool list_open = false;
    bool user_open = false;

    platform layer();
};

} // namespace userlist::testing
