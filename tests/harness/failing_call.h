// SPDX-License-Identifier: MIT
// Makes calls of one entry of a POSIX layer's table of system calls fail
// while it lives, as the layer's tests need: system is the function that
// gives the table in use.
#pragma once

#include <cerrno>
#include <type_traits>

namespace userlist::testing {

// Calls that let go of what they are given even when they fail, as
// close(2) and closedir(3) do: failing, they still let it go. Each test
// names its table's.
template <auto entry> constexpr bool releases = false;

// The nth call (from 1) that when picks (every call, without it), or with
// from_on every one from the nth on, fails with error.
template <auto system, auto entry> class failing_call;

template <auto system, class T, class R, class... A, R (*T::*entry)(A...)>
class failing_call<system, entry> {
  public:
    explicit failing_call(int error, int nth = 1, bool from_on = false,
                          bool (*when)(A...) = nullptr) {
        real = system().*entry;
        error_ = error;
        nth_ = nth;
        from_on_ = from_on;
        when_ = when;
        count_ = 0;
        system().*entry = call;
    }
    ~failing_call() { system().*entry = real; }
    failing_call(const failing_call&) = delete;
    failing_call& operator=(const failing_call&) = delete;
    // The calls that when picked so far.
    static int count() { return count_; }

  private:
    static R call(A... a) {
        if (when_ == nullptr || when_(a...)) {
            ++count_;
            if (count_ == nth_ || (from_on_ && count_ > nth_)) {
                if constexpr (releases<entry>)
                    real(a...);
                errno = error_;
                if constexpr (std::is_pointer_v<R>)
                    return nullptr;
                else
                    return static_cast<R>(-1);
            }
        }
        return real(a...);
    }
    static inline R (*real)(A...) = nullptr;
    static inline int error_ = 0;
    static inline int nth_ = 1;
    static inline int count_ = 0;
    static inline bool from_on_ = false;
    static inline bool (*when_)(A...) = nullptr;
};

} // namespace userlist::testing
