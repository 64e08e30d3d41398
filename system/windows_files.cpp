// SPDX-License-Identifier: MIT
// What both programs do with files on Windows, once.
#include "windows_files.h"

#include <vector>

namespace userlist::windows {

bool rename_handle(HANDLE h, const std::wstring& target) {
    // FILE_RENAME_INFO ends in an array of one character, so the buffer needs room past it for the
    // rest of the name and its closing NUL.
    std::vector<char> buf(sizeof(FILE_RENAME_INFO) + (target.size() + 1) * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    // The length is in bytes and leaves out the NUL: a target of 10 characters gives 20.
    info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    target.copy(info->FileName, target.size());
    info->FileName[target.size()] = L'\0';
    return windows_system().SetFileInformationByHandle(h, FileRenameInfo, info,
                                                       static_cast<DWORD>(buf.size())) != FALSE;
}

bool remove_on_close(HANDLE h) {
    // This only marks the file: h stays open and is still the caller's to close.
    FILE_DISPOSITION_INFO gone{TRUE};
    return windows_system().SetFileInformationByHandle(h, FileDispositionInfo, &gone,
                                                       sizeof gone) != FALSE;
}

} // namespace userlist::windows
