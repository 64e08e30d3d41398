// SPDX-License-Identifier: MIT
// The one table of Windows system calls, filled with the system's own.
#include "windows_calls.h"

namespace userlist {

windows_calls& windows_system() {
    static windows_calls calls = {
#define USERLIST_DEFAULT(users, name, result, fails, error, parameters) ::name,
        USERLIST_WINDOWS_CALLS(USERLIST_DEFAULT)
#undef USERLIST_DEFAULT
    };
    return calls;
}

} // namespace userlist
