// SPDX-License-Identifier: MIT
// The system calls that both programs make on Windows, as one table: the
// tool's layer and the job's call the system only through it, and their
// tests replace an entry to make that call fail.
#pragma once

#include <windows.h>

namespace userlist {

// Who makes a call: the tool, the job, both, either at its start (before
// any run, which no run's failing-in-turn test reaches), or the job past
// the tool's time or when it cannot let the tool run (which the tests of a
// hung tool reach).
enum class caller { tool, job, both, start, stop };

// One row a call: who makes it, its name, what it returns, what it returns
// when it fails, the error the tool's test fails it with, and its
// parameters. The one list makes the table, its defaults and the tests that
// fail each entry in turn. Adding a call is adding its row.
#define USERLIST_WINDOWS_CALLS(X)                                                                  \
    X(both, CreateFileW, HANDLE, INVALID_HANDLE_VALUE, ERROR_TOO_MANY_OPEN_FILES,                  \
      (LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition, \
       DWORD flags, HANDLE model))                                                                 \
    X(both, CloseHandle, BOOL, FALSE, ERROR_INVALID_HANDLE, (HANDLE h))                            \
    X(both, GetFileSizeEx, BOOL, FALSE, ERROR_NOT_READY, (HANDLE h, PLARGE_INTEGER size))          \
    X(both, GetFileInformationByHandle, BOOL, FALSE, ERROR_NOT_READY,                              \
      (HANDLE h, LPBY_HANDLE_FILE_INFORMATION info))                                               \
    X(both, GetFileInformationByHandleEx, BOOL, FALSE, ERROR_NOT_READY,                            \
      (HANDLE h, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size))                         \
    X(both, SetFileInformationByHandle, BOOL, FALSE, ERROR_NOT_READY,                              \
      (HANDLE h, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size))                         \
    X(tool, GetKernelObjectSecurity, BOOL, FALSE, ERROR_NOT_READY,                                 \
      (HANDLE h, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR sd, DWORD size, LPDWORD needed))  \
    X(both, GetFileType, DWORD, FILE_TYPE_UNKNOWN, ERROR_INVALID_HANDLE, (HANDLE h))               \
    X(job, GetFinalPathNameByHandleW, DWORD, 0, ERROR_NOT_READY,                                   \
      (HANDLE h, LPWSTR path, DWORD n, DWORD flags))                                               \
    X(job, GetFullPathNameW, DWORD, 0, ERROR_NOT_READY,                                            \
      (LPCWSTR name, DWORD n, LPWSTR full, LPWSTR * part))                                         \
    X(job, SetEndOfFile, BOOL, FALSE, ERROR_DISK_FULL, (HANDLE h))                                 \
    X(tool, LockFileEx, BOOL, FALSE, ERROR_NOT_LOCKED,                                             \
      (HANDLE h, DWORD flags, DWORD reserved, DWORD low, DWORD high, LPOVERLAPPED where))          \
    X(tool, UnlockFileEx, BOOL, FALSE, ERROR_NOT_LOCKED,                                           \
      (HANDLE h, DWORD reserved, DWORD low, DWORD high, LPOVERLAPPED where))                       \
    X(both, ReadFile, BOOL, FALSE, ERROR_CRC,                                                      \
      (HANDLE h, LPVOID buf, DWORD n, LPDWORD got, LPOVERLAPPED where))                            \
    X(both, WriteFile, BOOL, FALSE, ERROR_DISK_FULL,                                               \
      (HANDLE h, LPCVOID buf, DWORD n, LPDWORD put, LPOVERLAPPED where))                           \
    X(job, SetFilePointerEx, BOOL, FALSE, ERROR_NOT_READY,                                         \
      (HANDLE h, LARGE_INTEGER to, PLARGE_INTEGER at, DWORD from))                                 \
    X(both, FlushFileBuffers, BOOL, FALSE, ERROR_DISK_FULL, (HANDLE h))                            \
    X(job, DeleteFileW, BOOL, FALSE, ERROR_NOT_READY, (LPCWSTR name))                              \
    X(both, FindFirstFileW, HANDLE, INVALID_HANDLE_VALUE, ERROR_NOT_READY,                         \
      (LPCWSTR pattern, LPWIN32_FIND_DATAW found))                                                 \
    X(both, FindNextFileW, BOOL, FALSE, ERROR_NOT_READY, (HANDLE h, LPWIN32_FIND_DATAW found))     \
    X(both, FindClose, BOOL, FALSE, ERROR_NOT_READY, (HANDLE h))                                   \
    X(job, CreatePipe, BOOL, FALSE, ERROR_NOT_READY,                                               \
      (PHANDLE read, PHANDLE write, LPSECURITY_ATTRIBUTES security, DWORD size))                   \
    X(job, SetHandleInformation, BOOL, FALSE, ERROR_NOT_READY,                                     \
      (HANDLE h, DWORD mask, DWORD flags))                                                         \
    X(job, CreateProcessW, BOOL, FALSE, ERROR_NOT_READY,                                           \
      (LPCWSTR app, LPWSTR line, LPSECURITY_ATTRIBUTES pa, LPSECURITY_ATTRIBUTES ta, BOOL inherit, \
       DWORD flags, LPVOID env, LPCWSTR dir, LPSTARTUPINFOW si, LPPROCESS_INFORMATION pi))         \
    X(job, CreateThread, HANDLE, nullptr, ERROR_NOT_READY,                                         \
      (LPSECURITY_ATTRIBUTES security, SIZE_T stack, LPTHREAD_START_ROUTINE start, LPVOID arg,     \
       DWORD flags, LPDWORD id))                                                                   \
    X(job, WaitForSingleObject, DWORD, WAIT_FAILED, ERROR_NOT_READY, (HANDLE h, DWORD ms))         \
    X(job, CreateJobObjectW, HANDLE, nullptr, ERROR_NOT_READY,                                     \
      (LPSECURITY_ATTRIBUTES security, LPCWSTR name))                                              \
    X(job, SetInformationJobObject, BOOL, FALSE, ERROR_NOT_READY,                                  \
      (HANDLE job, JOBOBJECTINFOCLASS kind, LPVOID info, DWORD size))                              \
    X(job, AssignProcessToJobObject, BOOL, FALSE, ERROR_NOT_READY, (HANDLE job, HANDLE process))   \
    X(job, ResumeThread, DWORD, static_cast<DWORD>(-1), ERROR_NOT_READY, (HANDLE thread))          \
    X(stop, TerminateJobObject, BOOL, FALSE, ERROR_NOT_READY, (HANDLE job, UINT code))             \
    X(stop, TerminateProcess, BOOL, FALSE, ERROR_NOT_READY, (HANDLE process, UINT code))           \
    X(job, GetExitCodeProcess, BOOL, FALSE, ERROR_NOT_READY, (HANDLE h, LPDWORD code))             \
    X(job, GetLocalTime, VOID, 0, 0, (LPSYSTEMTIME t))                                             \
    X(tool, Sleep, VOID, 0, 0, (DWORD milliseconds))                                               \
    X(start, GetModuleFileNameW, DWORD, 0, ERROR_NOT_READY, (HMODULE module, LPWSTR name, DWORD n))

struct windows_calls {
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define USERLIST_ENTRY(users, name, result, fails, error, parameters)                              \
    result(WINAPI* name) parameters;
    USERLIST_WINDOWS_CALLS(USERLIST_ENTRY)
#undef USERLIST_ENTRY
};

// The table in use; it starts out as the system's own calls.
windows_calls& windows_system();

} // namespace userlist
