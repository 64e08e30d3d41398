// SPDX-License-Identifier: MIT
// What a search of a folder finds, for the Windows tests of both programs.
#pragma once

#include <windows.h>

#include <string>

namespace userlist::testing {

// The number of names that match pattern ("C:\board\userlist.txt.new-*").
inline int files_like(const std::string& pattern) {
    WIN32_FIND_DATAA found{};
    HANDLE h = FindFirstFileA(pattern.c_str(), &found);
    if (h == INVALID_HANDLE_VALUE)
        return 0;
    int n = 0;
    do
        ++n;
    while (FindNextFileA(h, &found));
    FindClose(h);
    return n;
}

} // namespace userlist::testing
