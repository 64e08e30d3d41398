// SPDX-License-Identifier: MIT
// Both programs' words on their standard streams, and the system's words
// for its errors: one way per system, under the tool's layer and the job's.
#pragma once

#include <string>
#include <string_view>

namespace userlist::console {

// Writes all of text to standard error, or standard output, past the
// system's table: a test that makes a program's writes fail still hears
// why. Text is UTF-8; each system gives it in the form its console shows.
void print(std::string_view text, bool to_output = false);

// The system's words for an error of its own, or for one of the layer's
// codes that names a user; in UTF-8.
std::string reason(int error);

#ifdef _WIN32
// What another program of the same console printed to a pipe or a file,
// in that console's code page, as UTF-8. POSIX programs print bytes as
// they have them.
std::string from_console(std::string_view bytes);
#endif

} // namespace userlist::console
