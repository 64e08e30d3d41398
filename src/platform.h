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

// From open_list: the list is the file it must never be, or creating it
// would create that file. Negative, so that no system's code is the same.
inline constexpr int error_same_file = -1;

// Calls that can fail return 0, or the system's error code for reason().
struct platform {
    void* ctx;

    // Open for writing and empty it, or create it, sharing with everybody.
    // Never truncates or creates the file never names; a FIFO without a
    // reader fails at once.
    int (*open_list)(void* ctx, const char* name, const char* never, handle* out);
    // Open an existing regular file read-only, sharing with everybody, never
    // blocking; fails while another process holds it exclusively.
    int (*open_user)(void* ctx, const char* name, handle* out);
    int (*size)(void* ctx, handle h, std::int64_t* out);
    // Reads until the buffer is full or the file ends; *got says how far.
    int (*read_at)(void* ctx, handle h, std::int64_t offset, std::span<std::uint8_t> buf,
                   std::size_t* got);
    // Writes all of the bytes or fails.
    int (*write)(void* ctx, handle h, std::span<const std::uint8_t> bytes);
    int (*close)(void* ctx, handle h);
    void (*pause)(void* ctx, unsigned milliseconds);
    // Writes a message at once, unbuffered; failures are not the run's concern.
    void (*print)(void* ctx, channel c, std::string_view text);
    std::string (*reason)(void* ctx, int error);
    // True for an error of open_user or read_at that another process's hold
    // on the file, or on the bytes asked for, caused: it passes when that
    // process lets go.
    bool (*held)(void* ctx, int error);

    // The line end of the console.
    std::string_view eol;
};

// The layer of the system this program was built for.
const platform& native_platform();

// What the whole process needs before the run: signals that would kill it
// instead of failing a call, standard descriptors that must not be reused.
// main calls it once, first.
void set_up_process();

} // namespace userlist
