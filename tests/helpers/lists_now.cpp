// SPDX-License-Identifier: MIT
// lists_now: stands in for the tool where a test runs it again and again:
// writes userlist.txt in the current folder at once, one user after the
// heading; with LISTS_NOW_FAILS set, the heading alone, a reason on
// standard error and status 74, as a failed read leaves it; with
// LISTS_NOW_HANGS set, the heading alone, and then it never ends, writing
// a count into "alive" ten times a second, so that a test can tell whether
// it still runs. With LISTS_NOW_LEAVES_A_CHILD set, it ends 0 at once and
// leaves a copy of itself that holds its standard streams and never ends.
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <windows.h>

namespace {

// A copy of this program, with the streams it inherits, that sleeps.
void leave_a_child() {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    SetEnvironmentVariableW(L"LISTS_NOW_LEAVES_A_CHILD", nullptr);
    SetEnvironmentVariableW(L"LISTS_NOW_HOLDS", L"1");
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(self, nullptr, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
}

} // namespace

int main() {
    if (std::getenv("LISTS_NOW_HOLDS") != nullptr) {
        Sleep(INFINITE);
        return 0;
    }
    const bool fails = std::getenv("LISTS_NOW_FAILS") != nullptr;
    std::FILE* list = std::fopen("userlist.txt", "wb");
    if (list == nullptr)
        return 73;
    std::fprintf(list, "%35sUser List:\r\n\r\n%s", "", fails ? "" : "Ada.....555-0001\r\n");
    if (std::fclose(list) != 0)
        return 255;
    if (fails)
        std::fputs("userlist: user.bbs: Input/output error\n", stderr);
    if (std::getenv("LISTS_NOW_LEAVES_A_CHILD") != nullptr) {
        leave_a_child();
        return 0;
    }
    for (unsigned long n = 0; std::getenv("LISTS_NOW_HANGS") != nullptr; ++n) {
        if (std::FILE* alive = std::fopen("alive", "wb")) {
            std::fprintf(alive, "%lu\n", n);
            std::fclose(alive);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return fails ? 74 : 0;
}
