// SPDX-License-Identifier: MIT
// The platform layer for Windows, with the system's own share modes.
#include "platform.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <windows.h>

namespace userlist {
namespace {

// The names are fixed ASCII; the wide-character calls take them as they are.
std::wstring wide(const char* name) {
    return std::wstring(name, name + std::strlen(name));
}

HANDLE native(handle h) {
    return reinterpret_cast<HANDLE>(h);
}

// Nobody is ever locked out of either file.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

int opened(HANDLE h, handle* out) {
    if (h == INVALID_HANDLE_VALUE)
        return static_cast<int>(GetLastError());
    *out = reinterpret_cast<handle>(h);
    return 0;
}

int open_list(void*, const char* name, handle* out) {
    return opened(CreateFileW(wide(name).c_str(), GENERIC_READ | GENERIC_WRITE, share_all, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr),
                  out);
}

// A file that another process holds without read sharing fails here with
// ERROR_SHARING_VIOLATION, which is what the retries wait out.
int open_user(void*, const char* name, handle* out) {
    HANDLE h = CreateFileW(wide(name).c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return ERROR_INVALID_FUNCTION;
    }
    return opened(h, out);
}

int size(void*, handle h, std::int64_t* out) {
    LARGE_INTEGER n;
    if (!GetFileSizeEx(native(h), &n))
        return static_cast<int>(GetLastError());
    *out = n.QuadPart;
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
        if (!ReadFile(native(h), buf.data() + n, want, &r, &where)) {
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

int write_all(HANDLE h, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD w = 0;
        if (!WriteFile(h, bytes.data(), want, &w, nullptr))
            return static_cast<int>(GetLastError());
        // No progress would otherwise loop for ever.
        if (w == 0)
            return ERROR_WRITE_FAULT;
        bytes = bytes.subspan(w);
    }
    return 0;
}

int write(void*, handle h, std::span<const std::uint8_t> bytes) {
    return write_all(native(h), bytes);
}

int close(void*, handle h) {
    return CloseHandle(native(h)) ? 0 : static_cast<int>(GetLastError());
}

void pause(void*, unsigned milliseconds) {
    Sleep(milliseconds);
}

void print(void*, channel c, std::string_view text) {
    HANDLE h = GetStdHandle(c == channel::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    if (h != nullptr && h != INVALID_HANDLE_VALUE)
        write_all(h, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::string reason(void*, int error) {
    char* text = nullptr;
    DWORD n = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string r = n != 0 ? std::string(text, n) : "error " + std::to_string(error);
    LocalFree(text);
    while (!r.empty() && (r.back() == '\r' || r.back() == '\n' || r.back() == ' '))
        r.pop_back();
    return r;
}

} // namespace

const platform& native_platform() {
    static const platform windows{nullptr, open_list, open_user, size,   read_at, write,
                                  close,   pause,     print,     reason, "\r\n"};
    return windows;
}

} // namespace userlist
