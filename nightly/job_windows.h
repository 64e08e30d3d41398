// SPDX-License-Identifier: MIT
// The system calls that the job's Windows layer makes, as a table: the
// layer calls the system only through it, and its tests replace an entry
// to make that call fail.
#pragma once

#include <windows.h>

namespace userlist::job {

// One row a call: its name, what it returns, what it returns when it fails,
// and its parameters. The one list makes the table, its defaults and the
// test that fails each entry in turn.
#define USERLIST_JOB_WINDOWS_CALLS(X)                                                              \
    X(CreateFileW, HANDLE, INVALID_HANDLE_VALUE,                                                   \
      (LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition, \
       DWORD flags, HANDLE model),                                                                 \
      (name, access, share, security, disposition, flags, model))                                  \
    X(CloseHandle, BOOL, FALSE, (HANDLE h), (h))                                                   \
    X(GetFileInformationByHandle, BOOL, FALSE, (HANDLE h, LPBY_HANDLE_FILE_INFORMATION info),      \
      (h, info))                                                                                   \
    X(GetFileInformationByHandleEx, BOOL, FALSE,                                                   \
      (HANDLE h, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size), (h, kind, info, size))  \
    X(SetFileInformationByHandle, BOOL, FALSE,                                                     \
      (HANDLE h, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size), (h, kind, info, size))  \
    X(GetFileType, DWORD, FILE_TYPE_UNKNOWN, (HANDLE h), (h))                                      \
    X(GetFinalPathNameByHandleW, DWORD, 0, (HANDLE h, LPWSTR path, DWORD n, DWORD flags),          \
      (h, path, n, flags))                                                                         \
    X(ReadFile, BOOL, FALSE, (HANDLE h, LPVOID buf, DWORD n, LPDWORD got, LPOVERLAPPED where),     \
      (h, buf, n, got, where))                                                                     \
    X(WriteFile, BOOL, FALSE, (HANDLE h, LPCVOID buf, DWORD n, LPDWORD put, LPOVERLAPPED where),   \
      (h, buf, n, put, where))                                                                     \
    X(SetFilePointerEx, BOOL, FALSE, (HANDLE h, LARGE_INTEGER to, PLARGE_INTEGER at, DWORD from),  \
      (h, to, at, from))                                                                           \
    X(SetEndOfFile, BOOL, FALSE, (HANDLE h), (h))                                                  \
    X(FlushFileBuffers, BOOL, FALSE, (HANDLE h), (h))                                              \
    X(DeleteFileW, BOOL, FALSE, (LPCWSTR name), (name))                                            \
    X(FindFirstFileW, HANDLE, INVALID_HANDLE_VALUE, (LPCWSTR pattern, LPWIN32_FIND_DATAW found),   \
      (pattern, found))                                                                            \
    X(FindNextFileW, BOOL, FALSE, (HANDLE h, LPWIN32_FIND_DATAW found), (h, found))                \
    X(FindClose, BOOL, FALSE, (HANDLE h), (h))                                                     \
    X(CreatePipe, BOOL, FALSE,                                                                     \
      (PHANDLE read, PHANDLE write, LPSECURITY_ATTRIBUTES security, DWORD size),                   \
      (read, write, security, size))                                                               \
    X(CreateProcessW, BOOL, FALSE,                                                                 \
      (LPCWSTR app, LPWSTR line, LPSECURITY_ATTRIBUTES pa, LPSECURITY_ATTRIBUTES ta, BOOL inherit, \
       DWORD flags, LPVOID env, LPCWSTR dir, LPSTARTUPINFOW si, LPPROCESS_INFORMATION pi),         \
      (app, line, pa, ta, inherit, flags, env, dir, si, pi))                                       \
    X(WaitForSingleObject, DWORD, WAIT_FAILED, (HANDLE h, DWORD ms), (h, ms))                      \
    X(GetExitCodeProcess, BOOL, FALSE, (HANDLE h, LPDWORD code), (h, code))

struct job_windows_calls {
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define USERLIST_JOB_ENTRY(name, result, fails, parameters, arguments)                             \
    result(WINAPI* name) parameters;
    USERLIST_JOB_WINDOWS_CALLS(USERLIST_JOB_ENTRY)
#undef USERLIST_JOB_ENTRY
};

// The table in use; it starts out as the system's own calls.
job_windows_calls& job_windows_system();

} // namespace userlist::job
