// SPDX-License-Identifier: MIT
// hold_lock read|write FILE SECONDS: holds a POSIX record lock on the whole
// of FILE, says "locked" on standard output, then lets go after SECONDS.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 4 || (std::strcmp(argv[1], "read") != 0 && std::strcmp(argv[1], "write") != 0)) {
        std::fprintf(stderr, "usage: hold_lock read|write FILE SECONDS\n");
        return 2;
    }
    bool write = std::strcmp(argv[1], "write") == 0;
    int fd = open(argv[2], write ? O_RDWR : O_RDONLY);
    struct flock fl {};
    fl.l_type = write ? F_WRLCK : F_RDLCK;
    fl.l_whence = SEEK_SET;
    if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    std::printf("locked\n");
    std::fflush(stdout);
    usleep(static_cast<useconds_t>(std::atof(argv[3]) * 1e6));
    return 0;
}
