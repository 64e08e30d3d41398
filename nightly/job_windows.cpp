// SPDX-License-Identifier: MIT
// The nightly job's Windows layer: every folder held open without delete
// sharing, so that nobody moves or renames it while the job works in it;
// every file opened as itself, never through a link, and checked on its
// handle.
#include "console.h"
#include "job_platform.h"
#include "job_run.h"
#include "windows_calls.h"
#include "windows_files.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace userlist::job {

namespace {

windows_calls& sys() {
    return windows_system();
}

volatile LONG stop_signal = 0;

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::wstring wide(std::string_view text) {
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), w.data(), n);
    return w;
}

std::string narrow(std::wstring_view text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), s.data(), n,
                        nullptr, nullptr);
    return s;
}

int last_error() {
    return static_cast<int>(GetLastError());
}

// What a handle of the job's stands for: a folder, with the path the
// system gave it once opened, or a file.
struct object {
    HANDLE h = INVALID_HANDLE_VALUE;
    std::wstring path;
};

struct layer {
    std::wstring tool;
    unsigned limit = tool_time_limit_s;
    std::vector<object> objects;
    unsigned made = 0;
};

layer& of(void* ctx) {
    return *static_cast<layer*>(ctx);
}

handle keep(void* ctx, HANDLE h, std::wstring path = {}) {
    of(ctx).objects.push_back({h, std::move(path)});
    return static_cast<handle>(of(ctx).objects.size()) - 1;
}

object& at(void* ctx, handle h) {
    return of(ctx).objects[static_cast<std::size_t>(h)];
}

// A name in a held folder: a drive's root (\\?\E:\) ends in its separator
// already, and a path of that form takes no second one.
std::wstring in(void* ctx, handle dir, std::wstring_view name) {
    std::wstring path = at(ctx, dir).path;
    if (!path.ends_with(L'\\'))
        path += L'\\';
    return path.append(name);
}

std::wstring in(void* ctx, handle dir, const char* name) {
    return in(ctx, dir, std::wstring_view(wide(name)));
}

file_id id_of(const BY_HANDLE_FILE_INFORMATION& i) {
    return {i.dwVolumeSerialNumber,
            static_cast<std::uint64_t>(i.nFileIndexHigh) << 32 | i.nFileIndexLow};
}

bool absolute(const std::wstring& p) {
    return (p.size() >= 2 && p[1] == L':') || (!p.empty() && (p[0] == L'\\' || p[0] == L'/'));
}

// Windows reads a name that ends in a dot or a space as the name without
// it everywhere but in the \\?\ form: the tool, started in such a folder,
// would work in another.
bool read_as_another(std::wstring_view path) {
    for (std::size_t at = 0; at < path.size();) {
        const std::size_t end = std::min(path.find(L'\\', at), path.size());
        const std::wstring_view name = path.substr(at, end - at);
        if (!name.empty() && name != L"." && name != L".." && name != L"?" &&
            (name.back() == L'.' || name.back() == L' '))
            return true;
        at = end + 1;
    }
    return false;
}

int do_open_folder(void* ctx, handle dir, const char* path, handle* out) {
    std::wstring p = wide(path);
    // A path of the \\?\ form is taken as it is, "." and all.
    if (p == L"." && dir != no_handle)
        p = at(ctx, dir).path;
    else if (!absolute(p) && dir != no_handle)
        p = in(ctx, dir, std::wstring_view(p));
    if (read_as_another(p))
        return ERROR_INVALID_NAME;
    wchar_t full[32768];
    if (sys().GetFullPathNameW(p.c_str(), 32768, full, nullptr) == 0)
        return last_error();
    // No delete sharing: the folder cannot be moved or renamed while held.
    HANDLE h = sys().CreateFileW(full, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return last_error();
    BY_HANDLE_FILE_INFORMATION i{};
    wchar_t final_path[32768];
    DWORD n = 0;
    if (!sys().GetFileInformationByHandle(h, &i) ||
        (n = sys().GetFinalPathNameByHandleW(h, final_path, 32768, FILE_NAME_NORMALIZED)) == 0 ||
        n >= 32768) {
        const int e = n >= 32768 ? ERROR_FILENAME_EXCED_RANGE : last_error();
        sys().CloseHandle(h);
        return e;
    }
    if ((i.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        sys().CloseHandle(h);
        return ERROR_DIRECTORY;
    }
    if (read_as_another(std::wstring_view(final_path, n))) {
        sys().CloseHandle(h);
        return ERROR_INVALID_NAME;
    }
    *out = keep(ctx, h, std::wstring(final_path, n));
    return 0;
}

// Links are not followed on Windows: the name is the folder's own.
int do_find(void* ctx, handle at, const char* name, handle* dir, std::string* out) {
    if (int e = do_open_folder(ctx, at, ".", dir))
        return e;
    *out = name;
    return 0;
}

int do_folder(void* ctx, handle dir, folder_facts* out) {
    BY_HANDLE_FILE_INFORMATION i{};
    if (!sys().GetFileInformationByHandle(at(ctx, dir).h, &i))
        return last_error();
    out->id = id_of(i);
    // Who else may change names in a folder is its access list's to say,
    // which the job does not read: it takes it that someone may, and so
    // follows no link and writes no file in place.
    out->open_to_all = false;
    out->others_may_write = true;
    return 0;
}

// Opens a name as itself, a link too, and says what it is.
int open_as_itself(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                   HANDLE* h, entry* e, DWORD* links = nullptr) {
    *h = sys().CreateFileW(
        path.c_str(), access, share, nullptr, disposition,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (*h == INVALID_HANDLE_VALUE)
        return last_error();
    BY_HANDLE_FILE_INFORMATION i{};
    if (!sys().GetFileInformationByHandle(*h, &i)) {
        const int err = last_error();
        sys().CloseHandle(*h);
        return err;
    }
    e->id = id_of(i);
    if (links != nullptr)
        *links = i.nNumberOfLinks;
    e->what = (i.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? kind::link
              : (i.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || i.nNumberOfLinks == 0
                  ? kind::other
                  : kind::file;
    if (e->what == kind::file) {
        SetLastError(NO_ERROR);
        const DWORD type = sys().GetFileType(*h);
        if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) {
            const int err = last_error();
            sys().CloseHandle(*h);
            return err;
        }
        if (type != FILE_TYPE_DISK)
            e->what = kind::other;
    }
    return 0;
}

int do_look(void* ctx, handle dir, const char* name, entry* out) {
    *out = {};
    HANDLE h = INVALID_HANDLE_VALUE;
    const int e =
        open_as_itself(in(ctx, dir, name), FILE_READ_ATTRIBUTES, share_all, OPEN_EXISTING, &h, out);
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND)
        return 0;
    if (e == 0)
        sys().CloseHandle(h);
    return e;
}

// Links are never followed here: do_folder says why.
int do_read_link(void*, handle, const char*, std::string*) {
    return ERROR_NOT_SUPPORTED;
}

int do_open_file(void* ctx, handle dir, const char* name, bool write, handle* out,
                 file_facts* facts) {
    HANDLE h = INVALID_HANDLE_VALUE;
    entry e;
    DWORD links = 1;
    const int err = open_as_itself(in(ctx, dir, name), GENERIC_READ | (write ? GENERIC_WRITE : 0),
                                   share_all, OPEN_EXISTING, &h, &e, &links);
    if (err != 0)
        return err;
    FILE_BASIC_INFO times{};
    if (e.what != kind::file ||
        !sys().GetFileInformationByHandleEx(h, FileBasicInfo, &times, sizeof times)) {
        const int why = e.what != kind::file ? error_not_regular : last_error();
        sys().CloseHandle(h);
        return why;
    }
    facts->id = e.id;
    // From 100-nanosecond steps since 1601 to seconds since 1970.
    facts->modified = times.LastWriteTime.QuadPart / 10'000'000 - 11644473600LL;
    facts->mode = 0644;
    facts->links = links;
    LARGE_INTEGER size{};
    if (sys().GetFileSizeEx(h, &size))
        facts->size = size.QuadPart;
    *out = keep(ctx, h);
    return 0;
}

int do_read_part(void* ctx, handle f, std::int64_t offset, std::size_t n, std::string* out) {
    HANDLE h = at(ctx, f).h;
    LARGE_INTEGER to{};
    to.QuadPart = offset;
    if (!sys().SetFilePointerEx(h, to, nullptr, FILE_BEGIN))
        return last_error();
    // Grown, never filled first: a pass reads a list through one string.
    out->resize(n);
    std::size_t got = 0;
    while (got < n) {
        DWORD r = 0;
        const DWORD want = n - got > 1u << 20 ? 1u << 20 : static_cast<DWORD>(n - got);
        if (!sys().ReadFile(h, out->data() + got, want, &r, nullptr))
            return last_error();
        if (r == 0)
            break;
        got += r;
    }
    out->resize(got);
    return 0;
}

// Shared with every reader and writer: a viewer that holds the log open
// keeps it, and still sees the lines come.
int do_create(void* ctx, handle dir, const char* name, handle* out) {
    HANDLE h = INVALID_HANDLE_VALUE;
    entry e;
    const int err = open_as_itself(in(ctx, dir, name), GENERIC_READ | GENERIC_WRITE, share_all,
                                   CREATE_NEW, &h, &e);
    if (err != 0)
        return err == ERROR_FILE_EXISTS ? EEXIST : err;
    *out = keep(ctx, h);
    return 0;
}

int do_write(void* ctx, handle f, std::string_view bytes);

int do_read_part(void* ctx, handle f, std::int64_t offset, std::size_t n, std::string* out);

// The NULs a power cut left from torn on, if the file still ends in one.
int cut_torn(void* ctx, handle f, std::int64_t torn) {
    HANDLE h = at(ctx, f).h;
    LARGE_INTEGER size{};
    std::string last;
    if (!sys().GetFileSizeEx(h, &size))
        return last_error();
    if (size.QuadPart <= torn)
        return 0;
    if (int e = do_read_part(ctx, f, size.QuadPart - 1, 1, &last))
        return e;
    if (last != std::string(1, '\0'))
        return 0;
    LARGE_INTEGER to{};
    to.QuadPart = torn;
    return sys().SetFilePointerEx(h, to, nullptr, FILE_BEGIN) && sys().SetEndOfFile(h)
               ? 0
               : last_error();
}

// Under a lock of the whole file, which every night's append takes; one
// held for longer than ten seconds is not waited for.
int do_append(void* ctx, handle f, std::string_view bytes, std::int64_t torn) {
    HANDLE h = at(ctx, f).h;
    OVERLAPPED all{};
    bool locked = false;
    for (int tries = 0; tries < 200 && !locked; ++tries) {
        locked = sys().LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                                  MAXDWORD, MAXDWORD, &all) != FALSE;
        if (!locked && GetLastError() != ERROR_LOCK_VIOLATION)
            break;
        if (!locked)
            sys().Sleep(50);
    }
    int e = torn >= 0 ? cut_torn(ctx, f, torn) : 0;
    // A write cut short (a full disk) leaves the log as it was, not with a
    // part of a line that no later night would end.
    LARGE_INTEGER size{};
    const bool sized = e == 0 && sys().GetFileSizeEx(h, &size);
    if (e == 0 && !sized)
        e = last_error();
    if (e == 0)
        e = do_write(ctx, f, bytes);
    if (e == 0 && !sys().FlushFileBuffers(h))
        e = last_error();
    if (e != 0 && sized && sys().SetFilePointerEx(h, size, nullptr, FILE_BEGIN) &&
        sys().SetEndOfFile(h))
        sys().FlushFileBuffers(h);
    if (locked)
        sys().UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &all);
    return e;
}

// The new file takes the folder's inherited permissions, as Windows gives
// every new file; like and the bits are for POSIX systems.
int do_make_new(void* ctx, handle dir, handle, std::uint32_t, std::uint32_t, handle* out,
                std::string* name) {
    for (int tries = 0; tries < 100; ++tries) {
        *name = std::string(made_prefix) + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(++of(ctx).made);
        HANDLE h = INVALID_HANDLE_VALUE;
        entry e;
        // Shared with nobody: no other process renames it, replaces it or
        // takes it for a leftover while the job holds it.
        const int err =
            open_as_itself(in(ctx, dir, name->c_str()), GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                           CREATE_NEW, &h, &e);
        if (err == ERROR_FILE_EXISTS)
            continue;
        if (err != 0)
            return err;
        *out = keep(ctx, h);
        return 0;
    }
    return ERROR_FILE_EXISTS;
}

int do_write(void* ctx, handle f, std::string_view bytes) {
    HANDLE h = at(ctx, f).h;
    if (!sys().SetFilePointerEx(h, LARGE_INTEGER{}, nullptr, FILE_END))
        return last_error();
    while (!bytes.empty()) {
        DWORD put = 0;
        const DWORD n = bytes.size() > 1u << 20 ? 1u << 20 : static_cast<DWORD>(bytes.size());
        if (!sys().WriteFile(h, bytes.data(), n, &put, nullptr))
            return last_error();
        if (put == 0)
            return ERROR_DISK_FULL;
        bytes.remove_prefix(put);
    }
    return 0;
}

int do_truncate(void* ctx, handle f) {
    HANDLE h = at(ctx, f).h;
    return sys().SetFilePointerEx(h, LARGE_INTEGER{}, nullptr, FILE_BEGIN) && sys().SetEndOfFile(h)
               ? 0
               : last_error();
}

int do_sync(void* ctx, handle f) {
    return sys().FlushFileBuffers(at(ctx, f).h) ? 0 : last_error();
}

int do_close(void* ctx, handle h) {
    object& o = at(ctx, h);
    const bool closed = sys().CloseHandle(o.h);
    o = {};
    return closed ? 0 : last_error();
}

using windows::rename_handle;

// Renames the open file itself: one that make_new made, which nobody else
// may open meanwhile; or, through a handle of its own, a file that was
// opened to be read, if its name still leads to it.
int do_rename(void* ctx, handle dir, handle f, const char* from, const char* to) {
    if (rename_handle(at(ctx, f).h, in(ctx, dir, to)))
        return 0;
    if (GetLastError() != ERROR_ACCESS_DENIED)
        return last_error();
    HANDLE h = INVALID_HANDLE_VALUE;
    entry e;
    BY_HANDLE_FILE_INFORMATION mine{};
    int err = open_as_itself(in(ctx, dir, from), DELETE | FILE_READ_ATTRIBUTES, share_all,
                             OPEN_EXISTING, &h, &e);
    if (err != 0)
        return err;
    if (!sys().GetFileInformationByHandle(at(ctx, f).h, &mine) || !(id_of(mine) == e.id))
        err = error_taken;
    else if (!rename_handle(h, in(ctx, dir, to)))
        err = last_error();
    sys().CloseHandle(h);
    return err;
}

int do_remove(void* ctx, handle dir, const char* name) {
    if (sys().DeleteFileW(in(ctx, dir, name).c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND)
        return 0;
    return last_error();
}

// NTFS keeps a rename in its journal, and FlushFileBuffers has put the
// file's bytes on the disk before it: a folder has nothing of its own to
// flush that a process without the volume's handle could ask for.
int do_sync_folder(void*, handle) {
    return 0;
}

// The job's names, of files no run holds: a run holds its own shared with
// nobody, so its removal fails.
int do_clear_leftovers(void* ctx, handle dir) {
    WIN32_FIND_DATAW found{};
    const std::wstring pattern = in(ctx, dir, made_prefix) + L"*";
    HANDLE find = sys().FindFirstFileW(pattern.c_str(), &found);
    if (find == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND ? 0 : last_error();
    do {
        if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ==
            0)
            sys().DeleteFileW(in(ctx, dir, std::wstring_view(found.cFileName)).c_str());
    } while (sys().FindNextFileW(find, &found));
    sys().FindClose(find);
    return 0;
}

int do_lock(void* ctx, handle dir, handle* out) {
    HANDLE h = INVALID_HANDLE_VALUE;
    entry e;
    // Open and shared with nobody while the run lasts; the system lets go
    // of it when the run ends, however it ends.
    const int err = open_as_itself(in(ctx, dir, lock_file), GENERIC_READ | GENERIC_WRITE, 0,
                                   OPEN_ALWAYS, &h, &e);
    if (err == ERROR_SHARING_VIOLATION)
        return error_list_busy;
    if (err != 0)
        return err;
    BY_HANDLE_FILE_INFORMATION i{};
    if (e.what != kind::file || !sys().GetFileInformationByHandle(h, &i) || i.nNumberOfLinks != 1) {
        sys().CloseHandle(h);
        return error_not_regular;
    }
    *out = keep(ctx, h);
    return 0;
}

struct reading {
    HANDLE from;
    std::string* into;
    std::uint64_t* dropped;
};

// Keeps the first kept_output bytes, and counts the rest.
DWORD WINAPI read_pipe(void* arg) {
    auto* r = static_cast<reading*>(arg);
    char buf[65536];
    DWORD got = 0;
    while (sys().ReadFile(r->from, buf, sizeof buf, &got, nullptr) && got > 0) {
        const std::size_t room = r->into->size() < kept_output ? kept_output - r->into->size() : 0;
        const std::size_t take = got < room ? got : room;
        r->into->append(buf, take);
        *r->dropped += got - take;
    }
    return 0;
}

// A job object that ends the tool, and all it starts, when it is closed:
// when the night ends it, and when the system ends the night (the Task
// Scheduler's stop, taskkill). Without one the tool runs as before.
HANDLE tool_job() {
    HANDLE job = sys().CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr)
        return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!sys().SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                       sizeof limits)) {
        sys().CloseHandle(job);
        return nullptr;
    }
    return job;
}

struct pipes {
    HANDLE out_r = nullptr, out_w = nullptr, err_r = nullptr, err_w = nullptr;
};

// The pipes the tool writes into; the job's ends are not inherited.
int make_pipes(pipes* p) {
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    if (!sys().CreatePipe(&p->out_r, &p->out_w, &inherited, 0))
        return last_error();
    if (!sys().CreatePipe(&p->err_r, &p->err_w, &inherited, 0)) {
        const int e = last_error();
        sys().CloseHandle(p->out_r);
        sys().CloseHandle(p->out_w);
        return e;
    }
    sys().SetHandleInformation(p->out_r, HANDLE_FLAG_INHERIT, 0);
    sys().SetHandleInformation(p->err_r, HANDLE_FLAG_INHERIT, 0);
    return 0;
}

// Starts the tool suspended, in the job object if there is one, and lets
// it run; a tool that could not be let run is ended.
int start_tool(void* ctx, handle dir, const pipes& p, HANDLE job, PROCESS_INFORMATION* pi) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = p.out_w;
    si.hStdError = p.err_w;
    const std::wstring& tool = of(ctx).tool;
    std::wstring line = L"\"" + tool + L"\"";
    // The working folder as a command prompt would name it.
    std::wstring cwd = at(ctx, dir).path;
    if (cwd.starts_with(L"\\\\?\\UNC\\"))
        cwd = L"\\\\" + cwd.substr(8);
    else if (cwd.starts_with(L"\\\\?\\"))
        cwd = cwd.substr(4);
    // A start that the system itself failed (ERROR_INTERNAL_ERROR, which
    // Wine gives under load) is tried again, twice at most.
    for (int tries = 1;; ++tries) {
        if (sys().CreateProcessW(tool.c_str(), line.data(), nullptr, nullptr, TRUE,
                                 CREATE_SUSPENDED, nullptr, cwd.c_str(), &si, pi))
            break;
        if (GetLastError() != ERROR_INTERNAL_ERROR || tries == 3)
            return last_error();
    }
    if (job != nullptr)
        sys().AssignProcessToJobObject(job, pi->hProcess);
    if (sys().ResumeThread(pi->hThread) == static_cast<DWORD>(-1)) {
        const int e = last_error();
        sys().TerminateProcess(pi->hProcess, 255);
        sys().WaitForSingleObject(pi->hProcess, INFINITE);
        sys().CloseHandle(pi->hThread);
        sys().CloseHandle(pi->hProcess);
        return e;
    }
    sys().CloseHandle(pi->hThread);
    return 0;
}

// How long the tool's pipes may stay open once it has ended.
constexpr DWORD pipe_grace_ms = 10'000;

// Waits for the tool within the limit; past it the tool and all it
// started are ended. Its pipes close with them.
int await_tool(HANDLE process, HANDLE job, unsigned limit, tool_result* r) {
    DWORD waited = sys().WaitForSingleObject(process, limit * 1000);
    if (waited == WAIT_TIMEOUT) {
        r->timed_out = true;
        if (job == nullptr || !sys().TerminateJobObject(job, 255))
            sys().TerminateProcess(process, 255);
        waited = sys().WaitForSingleObject(process, INFINITE);
    }
    DWORD code = 255;
    if (waited == WAIT_FAILED || !sys().GetExitCodeProcess(process, &code))
        return last_error();
    // A tool ended by the console's close has a status of the system's.
    r->status = code <= 255 ? static_cast<int>(code) : stop_signal != 0 ? 128 + stop_signal : 255;
    // An exception's code (an access violation, a stack overflow) is the
    // system's, not a status of the tool's.
    r->crashed = code >= 0xC0000000 && stop_signal == 0;
    // taskkill and the Task Scheduler end a process with a code of their
    // choosing, 0 too.
    r->status_vouched = false;
    return 0;
}

// The readers end when the tool and all it started are gone. What it
// started may hold the pipes past its end: after a grace it is ended, as a
// tool past its time is, so that the limit bounds the night. A reader that
// could not start reads once all that is ended.
void await_readers(const HANDLE (&readers)[2], std::array<reading*, 2> reads, HANDLE job,
                   tool_result* r) {
    for (HANDLE reader : readers)
        if (reader == nullptr || sys().WaitForSingleObject(reader, pipe_grace_ms) == WAIT_TIMEOUT) {
            r->timed_out = r->timed_out || reader != nullptr;
            if (job != nullptr)
                sys().TerminateJobObject(job, 255);
        }
    for (int i = 0; i < 2; ++i) {
        if (readers[i] != nullptr) {
            sys().WaitForSingleObject(readers[i], INFINITE);
            sys().CloseHandle(readers[i]);
        } else {
            read_pipe(reads[static_cast<std::size_t>(i)]);
        }
    }
}

int do_run_tool(void* ctx, handle dir, tool_result* r) {
    pipes p;
    if (int e = make_pipes(&p)) {
        r->start_error = e;
        r->status = 126;
        return 0;
    }
    HANDLE job = tool_job();
    PROCESS_INFORMATION pi{};
    const int start_error = start_tool(ctx, dir, p, job, &pi);
    sys().CloseHandle(p.out_w);
    sys().CloseHandle(p.err_w);
    int e = 0;
    if (start_error == 0) {
        reading err{p.err_r, &r->err, &r->err_dropped};
        reading out{p.out_r, &r->out, &r->out_dropped};
        HANDLE readers[2] = {sys().CreateThread(nullptr, 0, read_pipe, &out, 0, nullptr),
                             sys().CreateThread(nullptr, 0, read_pipe, &err, 0, nullptr)};
        e = await_tool(pi.hProcess, job, of(ctx).limit, r);
        await_readers(readers, {&out, &err}, job, r);
        sys().CloseHandle(pi.hProcess);
        // What the tool printed into a pipe is in the console's code page,
        // as it writes for type and more; the night's words are UTF-8.
        r->out = console::from_console(r->out);
        r->err = console::from_console(r->err);
    } else {
        r->start_error = start_error;
        r->status =
            start_error == ERROR_FILE_NOT_FOUND || start_error == ERROR_PATH_NOT_FOUND ? 127 : 126;
    }
    sys().CloseHandle(p.out_r);
    sys().CloseHandle(p.err_r);
    if (job != nullptr)
        sys().CloseHandle(job);
    return e;
}

int do_stopped(void*) {
    return static_cast<int>(stop_signal);
}

std::string do_date(void*, bool now, std::int64_t seconds) {
    SYSTEMTIME t{};
    if (now) {
        sys().GetLocalTime(&t);
    } else {
        const std::int64_t steps = (seconds + 11644473600LL) * 10'000'000;
        FILETIME ft{static_cast<DWORD>(steps), static_cast<DWORD>(steps >> 32)};
        SYSTEMTIME utc{};
        FileTimeToSystemTime(&ft, &utc);
        SystemTimeToTzSpecificLocalTime(nullptr, &utc, &t);
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay,
                  t.wHour, t.wMinute, t.wSecond);
    return buf;
}

bool do_denied(void*, int error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT;
}

// A console's close, a log-off or a shutdown ends the process once this
// returns: it waits, so that the night can put the last good list back.
BOOL WINAPI on_stop(DWORD event) {
    InterlockedExchange(&stop_signal, event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? 2 : 15);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        sys().Sleep(4500);
    return TRUE;
}

} // namespace

std::string tool_path() {
    wchar_t buf[32768];
    // Named for a test or a trial: fixed to a full path now.
    DWORD n = GetEnvironmentVariableW(L"USERLIST", buf, 32768);
    if (n > 0 && n < 32768) {
        // One that cannot be made whole is refused, never looked up later.
        wchar_t full[32768];
        const DWORD got = sys().GetFullPathNameW(buf, 32768, full, nullptr);
        return got != 0 && got < 32768 ? narrow(full) : "";
    }
    // Beside the job's own executable, as the system knows it.
    n = sys().GetModuleFileNameW(nullptr, buf, 32768);
    std::wstring self(buf, n < 32768 ? n : 0);
    self.erase(self.find_last_of(L"\\/") + 1);
    return narrow(self + L"userlist.exe");
}

job_platform native_job_platform(const char* tool, unsigned limit) {
    static layer l;
    l.tool = wide(tool);
    l.limit = limit;
    return {.ctx = &l,
            .open_folder = do_open_folder,
            .find = do_find,
            .folder = do_folder,
            .look = do_look,
            .read_link = do_read_link,
            .open_file = do_open_file,
            .read_part = do_read_part,
            .create = do_create,
            .append = do_append,
            .make_new = do_make_new,
            .write = do_write,
            .truncate = do_truncate,
            .sync = do_sync,
            .close = do_close,
            .rename = do_rename,
            .remove = do_remove,
            .sync_folder = do_sync_folder,
            .clear_leftovers = do_clear_leftovers,
            .lock = do_lock,
            .run_tool = do_run_tool,
            .stopped = do_stopped,
            .date = do_date,
            .print = [](void*, std::string_view text) { console::print(text); },
            .reason = [](void*, int error) { return console::reason(error); },
            .denied = do_denied,
            .eol = "\r\n"};
}

void set_up_job_process() {
    SetConsoleCtrlHandler(on_stop, TRUE);
}

// The command line split as the C runtime splits it: the program's name up
// to its closing quote or a blank; then blanks part the words outside
// quotes, 2n backslashes and a quote give n backslashes and open or close
// quotes, 2n+1 give n and a quote, "" within quotes gives a quote. Split
// here, not by SHELL32: a process that loads it, and with it user32, is not
// told of a log-off or a shutdown.
std::vector<std::string> arguments(int, char**) {
    const std::wstring_view line = GetCommandLineW();
    std::vector<std::string> args;
    std::size_t i = 0;
    std::wstring word;
    const bool quoted_name = !line.empty() && line[0] == L'"';
    for (i = quoted_name ? 1 : 0; i < line.size(); ++i) {
        if (quoted_name ? line[i] == L'"' : line[i] == L' ' || line[i] == L'\t')
            break;
        word += line[i];
    }
    args.push_back(narrow(word));
    if (quoted_name && i < line.size())
        ++i;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == L' ' || line[i] == L'\t'))
            ++i;
        if (i == line.size())
            break;
        word.clear();
        bool quoted = false;
        for (; i < line.size() && (quoted || (line[i] != L' ' && line[i] != L'\t')); ++i) {
            std::size_t slashes = 0;
            while (i < line.size() && line[i] == L'\\') {
                ++slashes;
                ++i;
            }
            if (i < line.size() && line[i] == L'"') {
                word.append(slashes / 2, L'\\');
                if (slashes % 2 == 1)
                    word += L'"';
                else if (quoted && i + 1 < line.size() && line[i + 1] == L'"')
                    word += line[++i];
                else
                    quoted = !quoted;
                continue;
            }
            word.append(slashes, L'\\');
            if (i == line.size() || (!quoted && (line[i] == L' ' || line[i] == L'\t')))
                break;
            word += line[i];
        }
        args.push_back(narrow(word));
    }
    return args;
}

} // namespace userlist::job
