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

// Calls that can fail return 0, or the system's error code for reason().
struct platform {
    void* ctx;

    // Create or truncate for reading and writing, sharing with everybody.
    int (*open_list)(void* ctx, const char* name, handle* out);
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

    // The line end of the console.
    std::string_view eol;
};

// The layer of the system this program was built for.
const platform& native_platform();

} // namespace userlist
