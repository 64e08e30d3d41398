// SPDX-License-Identifier: MIT
// swap_in DIR PREFIX TARGET SECONDS: what another user who may write DIR can
// do to the nightly job: every entry whose name begins with PREFIX is, the
// moment it appears, renamed away and a symbolic link to TARGET put in its
// place. Says "watching" once it watches; ends after SECONDS.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fputs("usage: swap_in DIR PREFIX TARGET SECONDS\n", stderr);
        return 2;
    }
    const std::string dir = argv[1];
    const std::string prefix = argv[2];
    const int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0 || inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
        std::fprintf(stderr, "swap_in: %s: %s\n", dir.c_str(), std::strerror(errno));
        return 1;
    }
    std::puts("watching");
    std::fflush(stdout);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[4]));
    int swapped = 0;
    alignas(inotify_event) char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = read(fd, buf, sizeof buf);
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            if (e->len == 0 || std::strncmp(e->name, prefix.c_str(), prefix.size()) != 0)
                continue;
            const std::string name = dir + "/" + e->name;
            struct stat st {};
            if (lstat(name.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
                continue; // gone, or a link of its own
            const std::string away = dir + "/swapped." + std::to_string(++swapped);
            if (rename(name.c_str(), away.c_str()) == 0 && symlink(argv[3], name.c_str()) == 0)
                std::fprintf(stderr, "swap_in: swapped %s\n", e->name);
        }
    }
    return 0;
}
