// SPDX-License-Identifier: MIT
// The platform layer for POSIX systems.
#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/sysmacros.h>
#endif

// User files over 2 GiB need a 64-bit off_t, also on 32-bit hosts
// (_FILE_OFFSET_BITS=64, which the build sets).
static_assert(sizeof(off_t) == 8, "user.bbs may be larger than 2 GiB");

namespace userlist {
namespace {

int open_list(void*, const char* name, handle* out) {
    int fd = ::open(name, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0)
        return errno;
    *out = fd;
    return 0;
}

// A record lock that would keep us from reading any part of the file, held
// by anybody. Asking takes no lock.
bool record_locked(int fd) {
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
#ifdef F_OFD_GETLK
    if (::fcntl(fd, F_OFD_GETLK, &fl) == 0)
        return fl.l_type != F_UNLCK;
    fl = {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
#endif
    return ::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

#ifdef __linux__
// flock(2) locks are not seen by F_GETLK on Linux; the kernel lists them in
// /proc/locks as "N: FLOCK ADVISORY WRITE pid major:minor:inode ...", with
// "->" before a lock that is only waited for.
bool flock_locked(const struct stat& st) {
    std::FILE* f = std::fopen("/proc/locks", "re");
    if (f == nullptr)
        return false;
    bool held = false;
    char line[256];
    while (!held && std::fgets(line, sizeof line, f) != nullptr) {
        char kind[16];
        char mode[16];
        unsigned maj = 0;
        unsigned min = 0;
        unsigned long long ino = 0;
        if (std::sscanf(line, "%*d: %15s %*s %15s %*d %x:%x:%llu", kind, mode, &maj, &min, &ino) ==
                5 &&
            std::strcmp(kind, "FLOCK") == 0 && std::strcmp(mode, "WRITE") == 0)
            held = maj == major(st.st_dev) && min == minor(st.st_dev) && ino == st.st_ino;
    }
    std::fclose(f);
    return held;
}
#else
// Elsewhere flock and record locks are one kind, and F_GETLK sees both.
bool flock_locked(const struct stat&) {
    return false;
}
#endif

int open_user(void*, const char* name, handle* out) {
    // Only a regular file is a user file; anything else is not even opened,
    // since opening a device or a FIFO can block or have effects of its own.
    struct stat st {};
    if (::stat(name, &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    // O_NONBLOCK: a file swapped for a FIFO meanwhile, or held under a lease,
    // fails at once instead of hanging the run.
    int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return errno;
    int e = 0;
    if (::fstat(fd, &st) != 0)
        e = errno;
    else if (!S_ISREG(st.st_mode))
        e = EINVAL;
    else if (record_locked(fd) || flock_locked(st))
        e = EWOULDBLOCK;
    if (e != 0) {
        ::close(fd);
        return e;
    }
    *out = fd;
    return 0;
}

int size(void*, handle h, std::int64_t* out) {
    struct stat st {};
    if (::fstat(static_cast<int>(h), &st) != 0)
        return errno;
    *out = st.st_size;
    return 0;
}

int read_at(void*, handle h, std::int64_t offset, std::span<std::uint8_t> buf, std::size_t* got) {
    std::size_t n = 0;
    while (n < buf.size()) {
        ssize_t r = ::pread(static_cast<int>(h), buf.data() + n, buf.size() - n,
                            static_cast<off_t>(offset) + static_cast<off_t>(n));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return errno;
        if (r == 0)
            break;
        n += static_cast<std::size_t>(r);
    }
    *got = n;
    return 0;
}

int write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t r = ::write(fd, bytes.data(), bytes.size());
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return errno;
        bytes = bytes.subspan(static_cast<std::size_t>(r));
    }
    return 0;
}

int write(void*, handle h, std::span<const std::uint8_t> bytes) {
    return write_all(static_cast<int>(h), bytes);
}

int close(void*, handle h) {
    return ::close(static_cast<int>(h)) == 0 ? 0 : errno;
}

void pause(void*, unsigned milliseconds) {
    timespec left{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1000000L};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void print(void*, channel c, std::string_view text) {
    write_all(c == channel::out ? STDOUT_FILENO : STDERR_FILENO,
              {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::string reason(void*, int error) {
    return std::strerror(error);
}

} // namespace

const platform& native_platform() {
    // A console that went away must not kill the run with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    // Started with standard output or error closed, the list would take
    // their number and the messages would land in it.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && ::open("/dev/null", O_RDWR) != fd)
            break;
    }
    static const platform posix{nullptr, open_list, open_user, size,   read_at, write,
                                close,   pause,     print,     reason, "\n"};
    return posix;
}

} // namespace userlist
