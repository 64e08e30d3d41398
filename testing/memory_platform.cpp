// SPDX-License-Identifier: MIT
#include "memory_platform.h"

#include "list_run.h"

#include <algorithm>
#include <cstring>

namespace userlist::testing {
namespace {

// Implements the platform's calls on a memory_system, which ctx carries into each of them. Most
// calls first ask fails() whether to return the scripted error, and leave through done(), which
// counts the step and takes the power-cut snapshot. A new list grows in made through write, sync
// marks how much of it would survive a cut, and place_list swaps it under the name. The counters
// live in the memory_system and are not reset here, so attempt numbers run on across runs that
// share one.
constexpr handle list_handle = 1;
constexpr handle user_handle = 2;

memory_system& sys(void* ctx) {
    return *static_cast<memory_system*>(ctx);
}

// Another process's write now, as the file's times show it.
void written(memory_system& m) {
    // With a time_step of 1'000'000'000, a t ending in 500'000'000 loses that half second, so two
    // writes within one second get the same time.
    const std::int64_t t = m.clock + m.skew;
    m.modified = t - t % m.time_step;
}

// Counts the call; true when it is the one that must fail.
bool fails(memory_system& m, call c) {
    // The count goes up whatever fail says, and equality makes the failure strike once: later
    // calls of that kind succeed.
    return ++m.calls[static_cast<int>(c)] == m.fail_nth && m.fail == c;
}

// Ends each call: a power cut after it keeps what is on the disk.
template <class R> R done(memory_system& m, R result) {
    // Once placed, the new list is the one under the name.
    if (++m.steps == m.crash_after) {
        // With 10 bytes placed and 3 synced, dropped holds 3 bytes and torn those 3 and 7 NULs.
        // Before placing, both hold the old list whole.
        m.crashed_dropped = m.list_placed ? m.list.substr(0, m.synced) : m.list;
        m.crashed_torn = m.list_placed
                             ? m.crashed_dropped + std::string(m.list.size() - m.synced, '\0')
                             : m.list;
    }
    return result;
}

int open_list(void* ctx, const char*, const char*, handle* out) {
    memory_system& m = sys(ctx);
    if (fails(m, call::open_list))
        return done(m, m.error);
    if (m.list_is_user)
        return done(m, error_same_file);
    // At 2, two opens are refused and the third succeeds; an open that fails by script does not
    // use one up.
    if (m.list_busy_for > 0) {
        --m.list_busy_for;
        return done(m, error_list_busy);
    }
    // The old list stays under the name. A synced left from an earlier run would count unsynced
    // bytes as on the disk.
    m.made.clear();
    m.synced = 0;
    m.list_open = true;
    m.list_placed = false;
    *out = list_handle;
    return done(m, 0);
}

int place_list(void* ctx, handle, bool* changed) {
    memory_system& m = sys(ctx);
    *changed = false;
    if (fails(m, call::place_list)) {
        if (m.place_changes) {
            *changed = true;
            m.list.clear();
        }
        return done(m, m.error);
    }
    // A rename: the name takes the new list's bytes, no copy.
    m.list.swap(m.made);
    // Set before done(), so a cut on this very call already finds the new list.
    m.list_placed = true;
    return done(m, 0);
}

int sync(void* ctx, handle) {
    memory_system& m = sys(ctx);
    if (fails(m, call::sync))
        return done(m, m.error);
    m.synced = m.made.size();
    return done(m, 0);
}

int open_user(void* ctx, const char*, handle* out) {
    memory_system& m = sys(ctx);
    // Counted here and not through fails(), as opens_on needs the attempt's number too: at 3,
    // attempts 1 and 2 fail and 3 opens.
    const int attempt = ++m.calls[static_cast<int>(call::open_user)];
    if (m.fail == call::open_user && attempt == m.fail_nth) {
        m.trace += 'o';
        return done(m, m.error);
    }
    if (m.opens_on == 0 || attempt < m.opens_on) {
        m.trace += 'o';
        return done(m, 2);
    }
    m.trace += 'O';
    ++m.user_open;
    *out = user_handle;
    return done(m, 0);
}

int look(void* ctx, handle, file_state* out) {
    memory_system& m = sys(ctx);
    // Taken before fails() raises the count, hence the 1 added.
    const int n = m.calls[static_cast<int>(call::look)] + 1;
    if (fails(m, call::look))
        return done(m, m.error);
    if (!m.cached || n == 1)
        m.first_look = {.size = m.looks_size >= 0 ? m.looks_size
                                                  : static_cast<std::int64_t>(m.user.size()),
                        .modified = {m.modified / 1'000'000'000, m.modified % 1'000'000'000},
                        .changed = {m.modified / 1'000'000'000, m.modified % 1'000'000'000},
                        .lock_unknown = m.lock_unknown,
                        .cached = m.cached};
    *out = m.first_look;
    // Set on the copy, so even cached looks see locks come and go: from 2 until 4 locks looks 2
    // and 3.
    out->locked = m.locked_from_look != 0 && n >= m.locked_from_look &&
                  (m.locked_until_look == 0 || n < m.locked_until_look);
    return done(m, 0);
}

int read_at(void* ctx, handle, std::int64_t offset, std::span<std::uint8_t> buf, std::size_t* got) {
    memory_system& m = sys(ctx);
    if (fails(m, call::read))
        return done(m, m.error);
    // The lower bound comes first, so the difference is never negative when cast. A byte of -1
    // matches no read from offset 0 on, nor does one past the file's end.
    const auto covers = [&](std::int64_t byte) {
        return byte >= offset && static_cast<std::uint64_t>(byte - offset) < buf.size() &&
               static_cast<std::uint64_t>(byte) < m.user.size();
    };
    for (memory_system::range_lock& l : m.locks) {
        if (l.reads > 0 && covers(l.byte)) {
            --l.reads;
            return done(m, memory_system::held_error);
        }
    }
    if (covers(m.bad_byte))
        return done(m, m.error);
    if (covers(m.changed_at)) {
        written(m);
        m.user[0] ^= 0x20;
    }
    // Compared before the cast: on a 32-bit host an offset past 4 GiB would wrap.
    const std::size_t at = static_cast<std::uint64_t>(offset) < m.user.size()
                               ? static_cast<std::size_t>(offset)
                               : m.user.size();
    std::size_t n = std::min(buf.size(), m.user.size() - at);
    // With ends_at 100, a read of 64 bytes at 60 gets 40, and one at 100 gets none.
    if (m.ends_at >= 0 && offset + static_cast<std::int64_t>(n) > m.ends_at)
        n = offset < m.ends_at ? static_cast<std::size_t>(m.ends_at - offset) : 0;
    if (n != 0)
        std::memcpy(buf.data(), m.user.data() + at, n);
    *got = n;
    // Cut after the copy, so this read still gets the old bytes and the next one meets the shorter
    // file.
    if (m.shrink_to >= 0 && static_cast<std::uint64_t>(m.shrink_to) < m.user.size())
        m.user.resize(static_cast<std::size_t>(m.shrink_to));
    m.shrink_to = -1;
    return done(m, 0);
}

int write(void* ctx, handle, std::span<const std::uint8_t> bytes) {
    memory_system& m = sys(ctx);
    if (fails(m, call::write))
        return done(m, m.error);
    m.made.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return done(m, 0);
}

int close(void* ctx, handle h) {
    memory_system& m = sys(ctx);
    if (h == user_handle) {
        --m.user_open;
        m.trace += 'c';
        // The handle counts as closed even when the close reports an error.
        return done(m, fails(m, call::close_user) ? m.error : 0);
    }
    m.list_open = false;
    m.trace += 'C';
    return done(m, fails(m, call::close_list) ? m.error : 0);
}

void pause(void* ctx, unsigned milliseconds) {
    memory_system& m = sys(ctx);
    // The budget's pauses, apart from the short waits past a clock's tick.
    if (milliseconds == attempt_pause_ms) {
        ++m.pauses;
        m.trace += 'p';
    } else {
        m.trace += 'w';
    }
    // Widened before multiplying: 5000 ms in nanoseconds would overflow 32 bits.
    m.clock += std::int64_t{milliseconds} * 1'000'000;
    if (m.keeps_writing)
        written(m);
    done(m, 0);
}

void print(void* ctx, channel c, std::string_view text) {
    memory_system& m = sys(ctx);
    if (c == channel::out) {
        m.out += text;
        m.trace += 'm';
    } else {
        m.err += text;
    }
}

std::string reason(void*, int error) {
    return "error " + std::to_string(error);
}

bool held(void*, int error) {
    return error == memory_system::held_error;
}

} // namespace

// The platform points back at this object, which must outlive it and stay where it is.
platform memory_system::layer() {
    return {.ctx = this,
            .open_list = open_list,
            .place_list = place_list,
            .open_user = open_user,
            .look = look,
            .read_at = read_at,
            .write = write,
            .sync = sync,
            .close = close,
            .pause = pause,
            .print = print,
            .reason = reason,
            .held = held,
            .eol = "\n",
            .manual = "userlist(1)"};
}

} // namespace userlist::testing
