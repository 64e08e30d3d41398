// SPDX-License-Identifier: MIT
// The one table of POSIX system calls, filled with the system's own.
#include "posix_calls.h"

#include <cerrno>

namespace userlist {

posix_calls& posix_system() {
// A parameter list cannot stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define USERLIST_DEFAULT(users, name, result, parameters, call)                                    \
    .name = [] parameters -> result { return call; },
    static posix_calls calls{USERLIST_POSIX_CALLS(USERLIST_DEFAULT)};
#undef USERLIST_DEFAULT
    // NOLINTEND(bugprone-macro-parentheses)
    return calls;
}

} // namespace userlist
