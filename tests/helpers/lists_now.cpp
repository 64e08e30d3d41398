// SPDX-License-Identifier: MIT
// lists_now: stands in for the tool where a test runs it again and again:
// writes userlist.txt in the current folder at once, one user after the
// heading; with LISTS_NOW_FAILS set, the heading alone, a reason on
// standard error and status 74, as a failed read leaves it; with
// LISTS_NOW_HANGS set, the heading alone, and then it never ends, writing
// a count into "alive" ten times a second, so that a test can tell whether
// it still runs.
#include <cstdio>
#include <cstdlib>
#include <thread>

int main() {
    const bool fails = std::getenv("LISTS_NOW_FAILS") != nullptr;
    std::FILE* list = std::fopen("userlist.txt", "wb");
    if (list == nullptr)
        return 73;
    std::fprintf(list, "%35sUser List:\r\n\r\n%s", "", fails ? "" : "Ada.....555-0001\r\n");
    if (std::fclose(list) != 0)
        return 255;
    if (fails)
        std::fputs("userlist: user.bbs: Input/output error\n", stderr);
    for (unsigned long n = 0; std::getenv("LISTS_NOW_HANGS") != nullptr; ++n) {
        if (std::FILE* alive = std::fopen("alive", "wb")) {
            std::fprintf(alive, "%lu\n", n);
            std::fclose(alive);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return fails ? 74 : 0;
}
