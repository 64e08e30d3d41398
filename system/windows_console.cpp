// SPDX-License-Identifier: MIT
#include "console.h"

#include <algorithm>
#include <string>
#include <windows.h>

namespace userlist::console {

namespace {

// UTF-16 text as the bytes of a code page.
std::string in_page(UINT page, const wchar_t* text, int n) {
    const int m = WideCharToMultiByte(page, 0, text, n, nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(std::max(m, 0)), '\0');
    WideCharToMultiByte(page, 0, text, n, bytes.data(), m, nullptr, nullptr);
    return bytes;
}

// Bytes of a code page as UTF-16.
std::wstring from_page(UINT page, std::string_view text) {
    const int n =
        MultiByteToWideChar(page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(std::max(n, 0)), L'\0');
    MultiByteToWideChar(page, 0, text.data(), static_cast<int>(text.size()), w.data(), n);
    return w;
}

// What a file or pipe gets: the console's code page, which is what type and
// more show a log in.
UINT console_page() {
    const UINT page = GetConsoleOutputCP();
    return page != 0 ? page : GetOEMCP();
}

} // namespace

// The messages are ASCII but for the system's reasons, which reason() gives
// in UTF-8. A console is given them in UTF-16 and shows them whatever its
// code page; a file or pipe gets the console's code page.
void print(std::string_view text, bool to_output) {
    HANDLE h = GetStdHandle(to_output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE || text.empty())
        return;
    const std::wstring w = from_page(CP_UTF8, text);
    DWORD mode = 0;
    if (GetConsoleMode(h, &mode)) {
        DWORD written = 0;
        WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &written, nullptr);
        return;
    }
    const std::string bytes = in_page(console_page(), w.data(), static_cast<int>(w.size()));
    std::string_view left = bytes;
    while (!left.empty()) {
        DWORD wrote = 0;
        const auto want = static_cast<DWORD>(std::min<std::size_t>(left.size(), 1u << 30));
        if (!WriteFile(h, left.data(), want, &wrote, nullptr) || wrote == 0)
            return;
        left.remove_prefix(wrote);
    }
}

std::string reason(int error) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string r =
        n != 0 ? in_page(CP_UTF8, text, static_cast<int>(n)) : "error " + std::to_string(error);
    LocalFree(text);
    while (!r.empty() && (r.back() == '\r' || r.back() == '\n' || r.back() == ' '))
        r.pop_back();
    return r;
}

std::string from_console(std::string_view bytes) {
    const UINT page = console_page();
    if (page == CP_UTF8)
        return std::string(bytes);
    const std::wstring w = from_page(page, bytes);
    return in_page(CP_UTF8, w.data(), static_cast<int>(w.size()));
}

} // namespace userlist::console
