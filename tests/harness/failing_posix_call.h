// SPDX-License-Identifier: MIT
// Calls of one entry of the POSIX table failing while it lives, for the
// tests of both programs' layers.
#pragma once

#include "failing_call.h"
#include "posix_calls.h"

namespace userlist::testing {

template <> inline constexpr bool releases<&posix_calls::close> = true;
template <> inline constexpr bool releases<&posix_calls::closedir> = true;

template <auto entry> using failing_posix = failing_call<&posix_system, entry>;

// Whether a program makes the calls of a row: an entry it makes and never
// calls fails its failing-in-turn test.
constexpr bool made_by(caller row, caller program) {
    return row == program || row == caller::both;
}

} // namespace userlist::testing
