// SPDX-License-Identifier: MIT
// hold_open FILE SECONDS [START LENGTH]: opens FILE without read sharing, as
// a board might, says "locked" on standard output, then lets go after
// SECONDS. With START and LENGTH it opens FILE sharing with everybody and
// locks those bytes exclusively instead, as a board that updates a record.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <windows.h>

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        std::fprintf(stderr, "usage: hold_open FILE SECONDS [START LENGTH]\n");
        return 2;
    }
    const bool range = argc == 5;
    std::wstring name(argv[1], argv[1] + std::strlen(argv[1]));
    const DWORD share =
        range ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE : FILE_SHARE_WRITE;
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "hold_open: %s: error %lu\n", argv[1], GetLastError());
        return 1;
    }
    if (range) {
        const unsigned long long start = std::strtoull(argv[3], nullptr, 10);
        const unsigned long long length = std::strtoull(argv[4], nullptr, 10);
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(start);
        at.OffsetHigh = static_cast<DWORD>(start >> 32);
        if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                        static_cast<DWORD>(length), static_cast<DWORD>(length >> 32), &at)) {
            std::fprintf(stderr, "hold_open: %s: lock: error %lu\n", argv[1], GetLastError());
            return 1;
        }
    }
    std::printf("locked\n");
    std::fflush(stdout);
    Sleep(static_cast<DWORD>(std::atof(argv[2]) * 1000));
    CloseHandle(h);
    return 0;
}
