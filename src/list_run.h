// SPDX-License-Identifier: MIT
// One run of the tool: userlist.txt from user.bbs in the current directory.
#pragma once

#include "platform.h"

#include <string>

namespace userlist {

// Exit statuses; scheduled events act on them.
inline constexpr int exit_ok = 0;
inline constexpr int exit_no_user_file = 69; // every attempt to open user.bbs failed
inline constexpr int exit_cant_create = 73;  // userlist.txt could not be created
inline constexpr int exit_read_error = 74;   // user.bbs could not be read
inline constexpr int exit_write_error = 255; // the list could not be written in full

inline constexpr const char* list_file = "userlist.txt";
inline constexpr const char* user_file = "user.bbs";

// The retry policy, stated here alone: the attempts to open user.bbs, the
// pause after each (every pause of a run comes from this one budget), and
// the attempts after which the operator is told that the run is waiting.
inline constexpr int open_attempts = 20;
inline constexpr unsigned attempt_pause_ms = 1000;
inline constexpr int quiet_attempts = 4;
// Pauses that outlast a whole second, the step that FAT keeps times in, so
// that a later write shows in them.
inline constexpr int whole_second_pauses = 1000 / attempt_pause_ms + 1;
// The wait past a finer step, which may still move only with the kernel's
// clock tick.
inline constexpr unsigned tick_wait_ms = 20;
static_assert(tick_wait_ms < attempt_pause_ms, "a tick's wait is no budget pause");

inline constexpr std::string_view heading = "                                   User List:\n\n";
inline constexpr std::string_view waiting_message = "Waiting for file access...";
inline constexpr std::string_view failure_message = "Could not open 'user.bbs'.";

int run(const platform& p);

// The heading as the list holds it, each line ending in CR LF.
std::string list_heading();

// Text from a disk or from another program, safe to print: every control
// byte (C0, DEL and C1, in UTF-8 or alone) and every byte of no UTF-8
// character as \xNN, so that none ends a line or moves the terminal.
std::string escaped(std::string_view text);

// Nothing on the command line changes what the tool does; one line on
// standard error says so, and where to read what it does.
void tell_arguments_ignored(const platform& p);

} // namespace userlist
