// SPDX-License-Identifier: MIT
// What the nightly job's layer tests put on a board of their own: the lists
// of two nights, a log, a user file that no list is taken for, and the
// files' bytes read and written whole.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace userlist::testing {

inline const std::string job_heading = "                                   User List:\r\n\r\n";
inline const std::string yesterday = job_heading + "Yesterday User.....555-0000\r\n";
inline const std::string today = job_heading + "Ada.....555-0001\r\n";
inline const std::string old_log = "2026-12-21 03:00:20 userlist: status 0: the list is complete\n";
// A record's worth, with the NULs that every user file holds.
inline const std::string user_bytes = std::string("Ada\0\0\0", 6) + std::string(174, '\0');

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

} // namespace userlist::testing
