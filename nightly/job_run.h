// SPDX-License-Identifier: MIT
// One night of the job: the tool run in the board's folder, the last good
// list kept and put back, one line in the log.
#pragma once

#include "job_platform.h"

#include <string>

namespace userlist::job {

// The job's own statuses; every other is the tool's, passed on.
inline constexpr int exit_refused = 1; // nothing was run, or the saved list is no list
inline constexpr int exit_usage = 2;
inline constexpr int exit_busy = 75; // another run is at work on the board
// A complete night whose line could not be written to the log.
inline constexpr int exit_no_log = 71;
// The tool listed no user, where the last good list has some (user.bbs
// empty or cut short): the last good list is kept.
inline constexpr int exit_no_users = 65;
// The tool ran past its time and was stopped.
inline constexpr int exit_timeout = 124;
// The tool was ended from outside before it finished, as a stop ends it.
inline constexpr int ended_status = 143;

inline constexpr std::string_view job_name = "userlist-nightly";
inline constexpr const char* saved_file = "userlist.txt.saved";
inline constexpr const char* default_log = "userlist.log";
inline constexpr const char* lock_file = "userlist.lock";
// The job's own files (the saved list, the lock) are never writable by
// users outside the board's group, whatever the list's bits: a failed
// night puts the saved list back as the last good one.
inline constexpr std::uint32_t job_file_never = 0002;
// What every name the job makes begins with, so that a later run knows its
// own leftovers.
inline constexpr const char* made_prefix = ".userlist-nightly.";

struct job_args {
    std::string board;
    // Relative to the board's folder, or absolute.
    std::string log = default_log;
    // The tool, as the log names it.
    std::string tool;
};

int run_night(const job_platform& p, const job_args& a);

// Records in a list, as the tool writes them: each line ends in CR LF, and
// a CR LF that a name or a phone holds ends no line, as the five dots
// between the two have not come yet.
std::size_t count_users(std::string_view list);

} // namespace userlist::job
