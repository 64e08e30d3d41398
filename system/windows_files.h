// SPDX-License-Identifier: MIT
// What both programs do with files on Windows, once, through the table.
#pragma once

#include "windows_calls.h"

#include <string>

namespace userlist::windows {

// Renames the open file itself, one step, over whatever target (a full
// path) names: the handle needs DELETE access, and a file there held by
// another process without delete sharing makes it fail.
bool rename_handle(HANDLE h, const std::wstring& target);

// The open file goes when its last handle closes, never another file that
// took its name meanwhile: the handle needs DELETE access.
bool remove_on_close(HANDLE h);

} // namespace userlist::windows
