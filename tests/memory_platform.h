// SPDX-License-Identifier: MIT
// A platform layer over memory: user.bbs and userlist.txt are byte strings,
// the pause costs nothing, and any call can be made to fail.
#pragma once

#include "platform.h"

#include <cstdint>
#include <string>
#include <vector>

namespace userlist::testing {

enum class call { none, open_list, open_user, size, read, write, close_user, close_list };

struct memory_system {
    std::vector<std::uint8_t> user;
    // The attempt (from 1) on which user.bbs opens; 0 for never.
    int opens_on = 1;

    std::string list;
    std::string out;
    std::string err;
    // Each call in order: o open failed, O opened, c closed, p pause,
    // m message.
    std::string trace;
    int pauses = 0;

    // The nth call of this kind (from 1) fails with this error code.
    call fail = call::none;
    int fail_nth = 1;
    int error = 5;
    // After the size query user.bbs is cut to this many bytes, as another
    // process might do; -1 leaves it whole.
    std::int64_t shrink_to = -1;
    // A read that covers this byte fails with error, as a bad sector would;
    // -1 for none.
    std::int64_t bad_byte = -1;
    // A read that covers this byte meets another process's lock on it, for
    // this many reads; then the lock is let go.
    std::int64_t locked_byte = -1;
    int locked_reads = 0;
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
