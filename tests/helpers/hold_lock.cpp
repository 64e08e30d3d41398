// SPDX-License-Identifier: MIT
// hold_lock [-w] KIND FILE SECONDS [START LENGTH]: holds a lock on FILE,
// says "locked" on standard output, then lets go after SECONDS. With -w it
// opens FILE, says "open", and waits for a line on standard input before it
// locks, waiting for the lock as such a board does: a board that keeps the
// file open locks a record when it updates. KIND is read or write (a POSIX
// record lock), ofd-read or ofd-write (an open file description lock),
// flock-sh or flock-ex (flock(2), always the whole file). Exclusive kinds
// open FILE for writing, as a board that updates it does, but
// flock-ex-readonly. Record locks cover START for LENGTH bytes, or else the
// whole file.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <unistd.h>

namespace {

struct kind {
    std::string_view name;
    short type;  // F_RDLCK or F_WRLCK
    int command; // F_SETLK, F_OFD_SETLK, or 0 for flock(2)
    int mode;    // how FILE is opened
};

constexpr kind kinds[] = {
    {"read", F_RDLCK, F_SETLK, O_RDONLY},         {"write", F_WRLCK, F_SETLK, O_RDWR},
    {"ofd-read", F_RDLCK, F_OFD_SETLK, O_RDONLY}, {"ofd-write", F_WRLCK, F_OFD_SETLK, O_RDWR},
    {"flock-sh", F_RDLCK, 0, O_RDONLY},           {"flock-ex", F_WRLCK, 0, O_RDWR},
    {"flock-ex-readonly", F_WRLCK, 0, O_RDONLY},
};

} // namespace

int main(int argc, char** argv) {
    const bool wait_for_line = argc > 1 && std::strcmp(argv[1], "-w") == 0;
    if (wait_for_line) {
        --argc;
        ++argv;
    }
    const kind* k = nullptr;
    for (const kind& each : kinds) {
        if (argc > 1 && each.name == argv[1])
            k = &each;
    }
    if (k == nullptr || (argc != 4 && argc != 6)) {
        std::fprintf(stderr,
                     "usage: hold_lock [-w] read|write|ofd-read|ofd-write|flock-sh|flock-ex|"
                     "flock-ex-readonly FILE SECONDS [START LENGTH]\n");
        return 2;
    }
    const int fd = open(argv[2], k->mode);
    if (fd < 0) {
        std::perror(argv[2]);
        return 1;
    }
    struct flock fl {};
    fl.l_type = k->type;
    fl.l_whence = SEEK_SET;
    if (argc == 6) {
        fl.l_start = std::atoll(argv[4]);
        fl.l_len = std::atoll(argv[5]);
    }
    if (wait_for_line) {
        std::printf("open\n");
        std::fflush(stdout);
        for (int c = 0; c != '\n' && c != EOF;)
            c = std::getchar();
    }
    // Waiting where the tool may be asking about locks: on SMB its question
    // is a lock on the server for an instant.
    int command = k->command;
    if (wait_for_line)
        command = command == F_SETLK ? F_SETLKW : command == F_OFD_SETLK ? F_OFD_SETLKW : 0;
    const int how = (k->type == F_WRLCK ? LOCK_EX : LOCK_SH) | (wait_for_line ? 0 : LOCK_NB);
    const int r = command != 0 ? fcntl(fd, command, &fl) : flock(fd, how);
    if (r != 0) {
        std::perror(argv[2]);
        return 1;
    }
    std::printf("locked\n");
    std::fflush(stdout);
    // nanosleep, not usleep, which need not take a second or more.
    const double seconds = std::atof(argv[3]);
    timespec left{
        static_cast<time_t>(seconds),
        static_cast<long>((seconds - static_cast<double>(static_cast<time_t>(seconds))) * 1e9)};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    return 0;
}
