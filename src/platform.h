// SPDX-License-Identifier: MIT
// Everything the run asks of the system, as a plain table of functions.
// Each platform fills it in its own file; tests fill it with fakes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace userlist {

// An open file; its meaning is the platform's own.
using handle = std::intptr_t;

enum class channel { out, err };

// The tool's own error codes, beside the system's; negative, so that no
// system's code is the same. The run words them.
// From open_list: the list is user.bbs, or creating it would create that.
inline constexpr int error_same_file = -1;
// From open_user: another process holds the file, or all of it, exclusively.
inline constexpr int error_locked = -2;
// From open_user: a directory, device or FIFO, which is never opened.
inline constexpr int error_not_regular = -3;
// From open_list: a link that leads to no file; it is never created through.
inline constexpr int error_dangling = -4;
// The run's own: user.bbs was changed, cut or locked while it was read.
inline constexpr int error_changed = -5;
// The run's own: reads ended before the size that the open gave.
inline constexpr int error_short = -6;
// The run's own: user.bbs was written again and again while the run waited
// for its times to tell a next write apart.
inline constexpr int error_busy = -7;

// What the run compares before and after it reads: any difference, or an
// exclusive hold now, means that another process changed the file meanwhile.
struct file_state {
    std::int64_t size = 0;
    // Modification and change times, in nanoseconds since 1970.
    std::int64_t modified = 0;
    std::int64_t changed = 0;
    bool locked = false;
};

// Calls that can fail return 0, or the system's error code for reason().
struct platform {
    void* ctx;

    // Open an existing file for writing and empty it, or create a new one,
    // sharing with everybody. Never empties, creates or writes through the
    // file protected_name names; never creates a file through a link. A FIFO
    // without a reader fails at once.
    int (*open_list)(void* ctx, const char* name, const char* protected_name, handle* out);
    // Open an existing regular file read-only, sharing with everybody, never
    // blocking; fails with error_locked while another process holds it.
    int (*open_user)(void* ctx, const char* name, handle* out);
    // The file's size and times, as the file's own server has them, and
    // whether another process holds an exclusive lock on it now. Takes no
    // lock that outlasts the call.
    int (*look)(void* ctx, handle h, file_state* out);
    // Reads until the buffer is full or the file ends; *got says how far.
    int (*read_at)(void* ctx, handle h, std::int64_t offset, std::span<std::uint8_t> buf,
                   std::size_t* got);
    // Writes all of the bytes or fails.
    int (*write)(void* ctx, handle h, std::span<const std::uint8_t> bytes);
    int (*close)(void* ctx, handle h);
    void (*pause)(void* ctx, unsigned milliseconds);
    // The time of day, in the units of file_state's times.
    std::int64_t (*now)(void* ctx);
    // Writes a message at once, unbuffered; failures are not the run's concern.
    void (*print)(void* ctx, channel c, std::string_view text);
    // The system's wording of one of its own codes.
    std::string (*reason)(void* ctx, int error);
    // True for an error of open_user or read_at that another process's hold
    // on the file, or on the bytes asked for, caused: it passes when that
    // process lets go.
    bool (*held)(void* ctx, int error);

    // The line end of the console.
    std::string_view eol;
    // Where the manual is, as a user of this system would look for it.
    std::string_view manual;
};

// The layer of the system this program was built for.
const platform& native_platform();

// What the whole process needs before the run: signals that would kill it
// instead of failing a call, standard descriptors that must not be reused.
// main calls it once, first.
void set_up_process();

} // namespace userlist
