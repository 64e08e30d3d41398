// SPDX-License-Identifier: MIT
// Makes calls of one entry of a Windows layer's table of system calls fail
// while it lives: the nth call (from 1) returns fails_with, with error as
// the last error. system is the function that gives the table in use.
#pragma once

#include "windows_calls.h"

#include <type_traits>
#include <windows.h>

namespace userlist::testing {

// On x86-64, the only Windows build, WINAPI is the one calling convention.
static_assert(sizeof(void*) == 8, "the table's entries are taken as plain function pointers");

// Calls that let go of what they are given even when they fail, as
// CloseHandle does: failing, they still let it go. Each test names its
// table's.
template <auto entry> constexpr bool windows_releases = false;

template <auto system, auto entry> class failing_windows_call;

template <auto system, class T, class R, class... A, R (*T::*entry)(A...)>
class failing_windows_call<system, entry> {
  public:
    failing_windows_call(R fails_with, DWORD error, int nth) {
        real = system().*entry;
        result_ = fails_with;
        error_ = error;
        nth_ = nth;
        count_ = 0;
        system().*entry = call;
    }
    ~failing_windows_call() { system().*entry = real; }
    failing_windows_call(const failing_windows_call&) = delete;
    failing_windows_call& operator=(const failing_windows_call&) = delete;
    static int count() { return count_; }

  private:
    static R call(A... a) {
        if (++count_ == nth_) {
            if constexpr (windows_releases<entry>)
                real(a...);
            SetLastError(error_);
            return result_;
        }
        return real(a...);
    }
    static inline R (*real)(A...) = nullptr;
    static inline R result_{};
    static inline DWORD error_ = 0;
    static inline int nth_ = 0;
    static inline int count_ = 0;
};

template <> inline constexpr bool windows_releases<&windows_calls::CloseHandle> = true;
template <> inline constexpr bool windows_releases<&windows_calls::FindClose> = true;

template <auto entry> using failing_windows = failing_windows_call<&windows_system, entry>;

// Whether a program makes the calls of a row: an entry it makes and never
// calls fails its failing-in-turn test.
constexpr bool made_by(caller row, caller program) {
    return row == program || row == caller::both;
}

} // namespace userlist::testing
