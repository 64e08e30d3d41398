// SPDX-License-Identifier: MIT
// The platform layer for Windows, with the system's own share modes.
#include "console.h"
#include "platform.h"
#include "windows_calls.h"
#include "windows_files.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include <windows.h>

namespace userlist {

namespace {

windows_calls& sys = windows_system();

// The names are fixed ASCII; the wide-character calls take them as they are.
std::wstring wide(const char* name) {
    return std::wstring(name, name + std::strlen(name));
}

HANDLE native(handle h) {
    return reinterpret_cast<HANDLE>(h);
}

// No share mode of the tool's locks anybody out of either file; the lock
// question below is the one moment another process can be refused.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

int opened(HANDLE h, handle* out) {
    if (h == INVALID_HANDLE_VALUE)
        return static_cast<int>(GetLastError());
    *out = reinterpret_cast<handle>(h);
    return 0;
}

// The size and times of an open file, for look and for same_file.
bool file_facts(HANDLE h, std::int64_t* size, FILE_BASIC_INFO* times) {
    LARGE_INTEGER n;
    if (!sys.GetFileSizeEx(h, &n) ||
        !sys.GetFileInformationByHandleEx(h, FileBasicInfo, times, sizeof *times))
        return false;
    *size = n.QuadPart;
    return true;
}

// The volume and file index: one file's, whatever name or link leads to it.
// Where a share gives each name of a file an index of its own, and perhaps
// one link, a file whose size and times are those of the other counts as
// the same file too, whatever its links. A list of its own was last written
// at another moment than user.bbs; at worst a run is refused.
bool same_file(HANDLE a, const char* other) {
    HANDLE b = sys.CreateFileW(wide(other).c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (b == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION x{};
    BY_HANDLE_FILE_INFORMATION y{};
    bool same = sys.GetFileInformationByHandle(a, &x) && sys.GetFileInformationByHandle(b, &y);
    if (same && (x.dwVolumeSerialNumber != y.dwVolumeSerialNumber ||
                 x.nFileIndexHigh != y.nFileIndexHigh || x.nFileIndexLow != y.nFileIndexLow)) {
        std::int64_t xs = 0;
        std::int64_t ys = 0;
        FILE_BASIC_INFO xt{};
        FILE_BASIC_INFO yt{};
        same = sys.GetFileType(a) == FILE_TYPE_DISK && sys.GetFileType(b) == FILE_TYPE_DISK &&
               (x.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
               (y.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && file_facts(a, &xs, &xt) &&
               file_facts(b, &ys, &yt) && xs == ys &&
               xt.LastWriteTime.QuadPart == yt.LastWriteTime.QuadPart &&
               xt.ChangeTime.QuadPart == yt.ChangeTime.QuadPart;
    }
    sys.CloseHandle(b);
    return same;
}

// A name that is a link, whether or not anything is at its end: asked of
// the name itself, opened without following it.
bool is_link(const char* name) {
    HANDLE h =
        sys.CreateFileW(wide(name).c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION i{};
    const bool link = sys.GetFileInformationByHandle(h, &i) &&
                      (i.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    sys.CloseHandle(h);
    return link;
}

int read_at(void*, handle h, std::int64_t offset, std::span<std::uint8_t> buf, std::size_t* got);
int write_all(decltype(windows_calls::WriteFile) put, HANDLE h,
              std::span<const std::uint8_t> bytes);

// A list made new beside the old one, until it takes the old one's name.
struct new_list {
    HANDLE h = INVALID_HANDLE_VALUE;
    std::wstring temp;
    std::wstring name;
    // The old list's identity, which a copy into it checks.
    BY_HANDLE_FILE_INFORMATION old{};
};
// A run's state, which the table's calls reach through their context.
struct layer {
    new_list made;
};

new_list& made_of(void* ctx) {
    return static_cast<layer*>(ctx)->made;
}

std::wstring full_path(const std::wstring& name) {
    wchar_t full[32768];
    const DWORD n = GetFullPathNameW(name.c_str(), 32768, full, nullptr);
    return n == 0 || n >= 32768 ? name : std::wstring(full, n);
}

// A name the programs make beside the list: the list's name, ".new-" and
// 16 hex digits.
bool made_name(const std::wstring& found, const std::wstring& prefix) {
    return found.size() == prefix.size() + 16 && found.starts_with(prefix) &&
           found.find_first_not_of(L"0123456789abcdef", prefix.size()) == std::wstring::npos;
}

// Clears what stopped runs left beside the list; a run at work holds its
// own shared with readers alone, so it cannot be opened for removal:
// error_list_busy, which the run waits out.
int clear_leftovers(const std::wstring& prefix) {
    WIN32_FIND_DATAW found{};
    // The list's own name too, so that a search finds something to close.
    HANDLE find = sys.FindFirstFileW((prefix.substr(0, prefix.size() - 5) + L"*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE)
        return 0;
    bool busy = false;
    do {
        if (!made_name(found.cFileName, prefix))
            continue;
        HANDLE h = sys.CreateFileW(found.cFileName, DELETE | FILE_READ_ATTRIBUTES, 0, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            busy = busy || GetLastError() == ERROR_SHARING_VIOLATION;
            continue;
        }
        windows::remove_on_close(h);
        sys.CloseHandle(h);
    } while (sys.FindNextFileW(find, &found));
    sys.FindClose(find);
    return busy ? error_list_busy : 0;
}

// The old list's access list, as a security descriptor for the new one:
// nobody may read the new list who could not read the old. One that cannot
// be read leaves no list made.
int access_of(HANDLE old, std::vector<std::uint8_t>* sd) {
    DWORD needed = 0;
    if (!sys.GetKernelObjectSecurity(old, DACL_SECURITY_INFORMATION, nullptr, 0, &needed) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return static_cast<int>(GetLastError());
    sd->assign(needed, 0);
    if (!sys.GetKernelObjectSecurity(old, DACL_SECURITY_INFORMATION, sd->data(), needed, &needed))
        return static_cast<int>(GetLastError());
    return 0;
}

// The new list, beside the old one under a name no other run takes, with
// the old one's access list and attributes, shared for reading alone:
// nobody renames, replaces or writes it while the run makes it.
int make_new(new_list& made, const std::wstring& name, HANDLE was,
             const BY_HANDLE_FILE_INFORMATION& old, handle* out) {
    const std::wstring prefix = name + L".new-";
    if (int e = clear_leftovers(prefix))
        return e;
    std::vector<std::uint8_t> sd;
    if (int e = access_of(was, &sd))
        return e;
    SECURITY_ATTRIBUTES access{sizeof access, sd.data(), FALSE};
    // Its attributes, but for the read-only one, which would keep the run
    // from writing it.
    const DWORD kept =
        old.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE |
                                FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_SYSTEM);
    const DWORD attributes = kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL;
    std::random_device random;
    for (int tries = 0; tries < 100; ++tries) {
        std::wstring temp = prefix;
        for (int i = 0; i < 16; ++i)
            temp += L"0123456789abcdef"[random() & 15];
        HANDLE h = sys.CreateFileW(temp.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                   FILE_SHARE_READ, &access, CREATE_NEW, attributes, nullptr);
        if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS)
            continue;
        if (h == INVALID_HANDLE_VALUE)
            return static_cast<int>(GetLastError());
        made = {.h = h, .temp = temp, .name = full_path(name), .old = old};
        return opened(h, out);
    }
    return ERROR_FILE_EXISTS;
}

// Write-only: a pipe gets a reader of its own. An existing list on a disk
// is made new beside the old one and put in its place at the end, so that
// readers see the last list until then, and a kill or a power cut leaves
// the old list or the whole new one; anything else is written where it
// is, once it is known not to be protected_name. A missing list is made
// new, and never through a link: the link itself is not followed, so one
// there, leading nowhere or swapped in since, makes the creation fail.
int open_list(void* ctx, const char* name, const char* protected_name, handle* out) {
    const std::wstring w = wide(name);
    HANDLE h = sys.CreateFileW(w.c_str(), GENERIC_WRITE, share_all, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        if (GetLastError() != ERROR_FILE_NOT_FOUND)
            return static_cast<int>(GetLastError());
        h = sys.CreateFileW(w.c_str(), GENERIC_WRITE, share_all, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS && is_link(name))
            return error_dangling;
        return opened(h, out);
    }
    int e = 0;
    BY_HANDLE_FILE_INFORMATION old{};
    const bool disk = sys.GetFileType(h) == FILE_TYPE_DISK;
    if (same_file(h, protected_name))
        e = error_same_file;
    else if (disk && !sys.GetFileInformationByHandle(h, &old))
        e = static_cast<int>(GetLastError());
    else if (disk)
        e = make_new(made_of(ctx), w, h, old, out);
    else
        return opened(h, out);
    // Where the folder may not be written, the list is written in place.
    if (e == ERROR_ACCESS_DENIED && disk && sys.SetEndOfFile(h))
        return opened(h, out);
    sys.CloseHandle(h);
    return e;
}

// Where another process holds the old list without delete sharing (a
// viewer, a web server), it cannot be replaced: the whole new list is
// copied into it, if it is still the file that was seen.
int copy_in(const new_list& made, bool* changed) {
    HANDLE old = sys.CreateFileW(made.name.c_str(), GENERIC_WRITE, share_all, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (old == INVALID_HANDLE_VALUE)
        return static_cast<int>(GetLastError());
    BY_HANDLE_FILE_INFORMATION now{};
    int e = 0;
    if (!sys.GetFileInformationByHandle(old, &now))
        e = static_cast<int>(GetLastError());
    else if (now.dwVolumeSerialNumber != made.old.dwVolumeSerialNumber ||
             now.nFileIndexHigh != made.old.nFileIndexHigh ||
             now.nFileIndexLow != made.old.nFileIndexLow)
        e = error_taken;
    else if (!sys.SetEndOfFile(old))
        e = static_cast<int>(GetLastError());
    *changed = e == 0;
    std::uint8_t buf[65536];
    for (std::uint64_t at = 0; e == 0;) {
        std::size_t got = 0;
        if ((e = read_at(nullptr, reinterpret_cast<handle>(made.h), static_cast<std::int64_t>(at),
                         buf, &got)) != 0 ||
            got == 0)
            break;
        e = write_all(sys.WriteFile, old, {buf, got});
        at += got;
    }
    if (e == 0 && !sys.FlushFileBuffers(old))
        e = static_cast<int>(GetLastError());
    sys.CloseHandle(old);
    return e;
}

// The new list takes the old one's name in one step; a list opened in
// place has nothing to do.
int place_list(void* ctx, handle h, bool* changed) {
    new_list& made = made_of(ctx);
    *changed = false;
    if (native(h) != made.h || made.temp.empty())
        return 0;
    if (windows::rename_handle(made.h, made.name)) {
        made.temp.clear();
        *changed = true;
        return 0;
    }
    const DWORD e = GetLastError();
    if (e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION)
        return copy_in(made, changed);
    return static_cast<int>(e);
}

// Another process's exclusive lock on any part of the file: a shared lock
// on all of it cannot be had at once. Windows has no way to ask without
// taking one, so this is a shared lock for an instant, let go at once: a
// board's exclusive lock that does not wait is refused in that instant.
// Returns the error of a query that could not be made.
int lock_query(HANDLE h, bool* locked) {
    *locked = false;
    OVERLAPPED all{};
    if (!sys.LockFileEx(h, LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &all)) {
        const DWORD e = GetLastError();
        if (e == ERROR_LOCK_VIOLATION)
            return *locked = true, 0;
        return static_cast<int>(e);
    }
    sys.UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &all);
    return 0;
}

// A file that another process holds without read sharing fails here with
// ERROR_SHARING_VIOLATION, and one with a locked range with error_locked:
// both are what the retries wait out.
int open_user(void*, const char* name, handle* out) {
    HANDLE h = sys.CreateFileW(wide(name).c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return static_cast<int>(GetLastError());
    int e = 0;
    bool locked = false;
    if (sys.GetFileType(h) != FILE_TYPE_DISK)
        e = error_not_regular;
    else if (lock_query(h, &locked); locked)
        e = error_locked;
    if (e != 0) {
        sys.CloseHandle(h);
        return e;
    }
    return opened(h, out);
}

// FILETIME's 100-nanosecond units since 1601, as seconds since 1970 and
// the nanoseconds within; never multiplied past what 64 bits hold.
constexpr std::int64_t since_1601 = 116444736000000000;
file_time time_of(std::int64_t filetime) {
    const std::int64_t steps = filetime - since_1601;
    std::int64_t seconds = steps / 10'000'000;
    std::int64_t rest = steps % 10'000'000;
    if (rest < 0) {
        --seconds;
        rest += 10'000'000;
    }
    return {seconds, rest * 100};
}

int look(void*, handle h, file_state* out) {
    std::int64_t size = 0;
    FILE_BASIC_INFO times{};
    if (!file_facts(native(h), &size, &times))
        return static_cast<int>(GetLastError());
    *out = {.size = size,
            .modified = time_of(times.LastWriteTime.QuadPart),
            .changed = time_of(times.ChangeTime.QuadPart)};
    out->lock_unknown = lock_query(native(h), &out->locked);
    return 0;
}

int read_at(void*, handle h, std::int64_t offset, std::span<std::uint8_t> buf, std::size_t* got) {
    std::size_t n = 0;
    while (n < buf.size()) {
        const std::uint64_t at = static_cast<std::uint64_t>(offset) + n;
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(at);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size() - n, 1u << 30));
        DWORD r = 0;
        if (!sys.ReadFile(native(h), buf.data() + n, want, &r, &where)) {
            DWORD e = GetLastError();
            if (e == ERROR_HANDLE_EOF)
                break;
            return static_cast<int>(e);
        }
        if (r == 0)
            break;
        n += r;
    }
    *got = n;
    return 0;
}

int write_all(decltype(windows_calls::WriteFile) put, HANDLE h,
              std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD w = 0;
        if (!put(h, bytes.data(), want, &w, nullptr))
            return static_cast<int>(GetLastError());
        // No progress would otherwise loop for ever.
        if (w == 0)
            return ERROR_WRITE_FAULT;
        bytes = bytes.subspan(w);
    }
    return 0;
}

int write(void*, handle h, std::span<const std::uint8_t> bytes) {
    return write_all(sys.WriteFile, native(h), bytes);
}

// A list that is no disk file (NUL, a pipe) has nothing to put on a disk.
int sync(void*, handle h) {
    SetLastError(NO_ERROR);
    const DWORD type = sys.GetFileType(native(h));
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR)
        return static_cast<int>(GetLastError());
    if (type != FILE_TYPE_DISK || sys.FlushFileBuffers(native(h)))
        return 0;
    return static_cast<int>(GetLastError());
}

// A new list that was never put in place goes with its handle: the old
// list stays as it was.
int close(void* ctx, handle h) {
    new_list& made = made_of(ctx);
    if (native(h) == made.h) {
        if (!made.temp.empty())
            windows::remove_on_close(made.h);
        made = {};
    }
    return sys.CloseHandle(native(h)) ? 0 : static_cast<int>(GetLastError());
}

void pause(void*, unsigned milliseconds) {
    sys.Sleep(milliseconds);
}

void print(void*, channel c, std::string_view text) {
    console::print(text, c == channel::out);
}

std::string reason(void*, int error) {
    return console::reason(error);
}

// A share mode that refuses reading, or a range locked with LockFileEx.
bool held(void*, int error) {
    return error == error_locked || error == ERROR_SHARING_VIOLATION ||
           error == ERROR_LOCK_VIOLATION;
}

} // namespace

const platform& native_platform() {
    static layer state;
    static const platform windows{.ctx = &state,
                                  .open_list = open_list,
                                  .place_list = place_list,
                                  .open_user = open_user,
                                  .look = look,
                                  .read_at = read_at,
                                  .write = write,
                                  .sync = sync,
                                  .close = close,
                                  .pause = pause,
                                  .print = print,
                                  .reason = reason,
                                  .held = held,
                                  .eol = "\r\n",
                                  .manual = "userlist-manual.txt"};
    return windows;
}

// Nothing to do: no signal stands for a failed write here, and a closed
// standard handle is not handed to the next file opened.
void set_up_process() {}

} // namespace userlist
