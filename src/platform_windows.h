// SPDX-License-Identifier: MIT
// The system calls that the Windows layer makes, as a table: the layer calls
// the system only through it, and its tests replace an entry to make that
// call fail.
#pragma once

#include <windows.h>

namespace userlist {

struct windows_calls {
    HANDLE(WINAPI* CreateFileW)
    (LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
     DWORD flags, HANDLE model);
    BOOL(WINAPI* CloseHandle)(HANDLE h);
    BOOL(WINAPI* GetFileSizeEx)(HANDLE h, PLARGE_INTEGER size);
    BOOL(WINAPI* GetFileInformationByHandle)(HANDLE h, LPBY_HANDLE_FILE_INFORMATION info);
    BOOL(WINAPI* GetFileInformationByHandleEx)
    (HANDLE h, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size);
    DWORD(WINAPI* GetFileAttributesW)(LPCWSTR name);
    DWORD(WINAPI* GetFileType)(HANDLE h);
    BOOL(WINAPI* SetEndOfFile)(HANDLE h);
    BOOL(WINAPI* LockFileEx)
    (HANDLE h, DWORD flags, DWORD reserved, DWORD low, DWORD high, LPOVERLAPPED where);
    BOOL(WINAPI* UnlockFileEx)
    (HANDLE h, DWORD reserved, DWORD low, DWORD high, LPOVERLAPPED where);
    BOOL(WINAPI* ReadFile)(HANDLE h, LPVOID buf, DWORD n, LPDWORD got, LPOVERLAPPED where);
    BOOL(WINAPI* WriteFile)(HANDLE h, LPCVOID buf, DWORD n, LPDWORD put, LPOVERLAPPED where);
    VOID(WINAPI* Sleep)(DWORD milliseconds);
    BOOL(WINAPI* FlushFileBuffers)(HANDLE h);
};

// The table in use; it starts out as the system's own calls.
windows_calls& windows_system();

} // namespace userlist
