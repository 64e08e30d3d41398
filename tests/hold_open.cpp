// SPDX-License-Identifier: MIT
// hold_open FILE SECONDS: opens FILE without read sharing, as a board might,
// says "locked" on standard output, then lets go after SECONDS.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <windows.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: hold_open FILE SECONDS\n");
        return 2;
    }
    std::wstring name(argv[1], argv[1] + std::strlen(argv[1]));
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "hold_open: %s: error %lu\n", argv[1], GetLastError());
        return 1;
    }
    std::printf("locked\n");
    std::fflush(stdout);
    Sleep(static_cast<DWORD>(std::atof(argv[2]) * 1000));
    CloseHandle(h);
    return 0;
}
