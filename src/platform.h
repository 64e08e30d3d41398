// SPDX-License-Identifier: MIT
// Everything the run asks of the system, as a plain table of functions.
// Each platform fills it in its own file; tests fill it with fakes.
#pragma once

#include "errors.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace userlist {

// An open file; its meaning is the platform's own.
using handle = std::intptr_t;

enum class channel { out, err };

// A time as a file's clock stamped it: seconds since 1970 and the
// nanoseconds within that second, apart, so that any time a system can hold
// (after 2262, before 1677) is kept.
struct file_time {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    bool operator==(const file_time&) const = default;
};

// What the run compares before and after it reads: any difference means
// that another process changed the file meanwhile.
struct file_state {
    std::int64_t size = 0;
    // Modification and change times, seconds and nanoseconds apart, as the
    // file's own clock stamped them.
    file_time modified;
    file_time changed;
    // Another process holds an exclusive lock on it now.
    bool locked = false;
    // Why the system could not say whether it is locked (0: it could). The
    // file is then taken as not locked: such a system shows no holds.
    int lock_unknown = 0;
    // Its looks may come from a cache that no call passes: it is on no file
    // system known to answer them from its own disk (FUSE, network shares,
    // overlays). Only its bytes, read again, can vouch for a list.
    bool cached = false;
};

// Calls that can fail return 0, or the system's error code for reason().
struct platform {
    void* ctx;

    // Open the list to be written from its start, sharing with everybody: an
    // existing regular file is either made new beside the old one, under a
    // name of this run's own, which place_list then puts in its place, or
    // emptied; a missing one is made new too. Never empties, creates or
    // writes through the file protected_name names; never creates a file
    // through a link. A FIFO without a reader fails at once.
    int (*open_list)(void* ctx, const char* name, const char* protected_name, handle* out);
    // Puts a list that open_list made new, and sync made durable, in place
    // of the old one, whose name it takes over whole, on the disk before it
    // returns; nothing for a list opened in place. A list closed before this
    // is removed, and the old one stays as it was. *changed says whether a
    // failure came after the old list was changed.
    int (*place_list)(void* ctx, handle h, bool* changed);
    // Open an existing regular file read-only, sharing with everybody, never
    // blocking; fails with error_locked while another process holds it.
    int (*open_user)(void* ctx, const char* name, handle* out);
    // The file's size and times, as the file's own server has them where
    // the system can ask it, and whether another process holds an
    // exclusive lock on it now. Takes no lock that outlasts the call.
    int (*look)(void* ctx, handle h, file_state* out);
    // Reads until the buffer is full or the file ends; *got says how far.
    int (*read_at)(void* ctx, handle h, std::int64_t offset, std::span<std::uint8_t> buf,
                   std::size_t* got);
    // Writes all of the bytes or fails.
    int (*write)(void* ctx, handle h, std::span<const std::uint8_t> bytes);
    // Puts the bytes written so far on the disk.
    int (*sync)(void* ctx, handle h);
    int (*close)(void* ctx, handle h);
    // Lasts at least its time, whatever interrupts it.
    void (*pause)(void* ctx, unsigned milliseconds);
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
