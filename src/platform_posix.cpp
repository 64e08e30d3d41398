// SPDX-License-Identifier: MIT
// The platform layer for POSIX systems.
#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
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

// Private codes beside errno's, which are all positive; reason() names them.
constexpr int error_locked = -2;
constexpr int error_not_regular = -3;

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string parent_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Where a path ends up once the symbolic links at its end are followed,
// whether or not anything is there yet.
std::string final_path(std::string path) {
    // As many links as the kernel follows before it gives up with ELOOP.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            break;
        std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<std::size_t>(n) >= target.size())
            break;
        target.resize(static_cast<std::size_t>(n));
        path = target.starts_with('/') ? target : parent_of(path).append("/").append(target);
    }
    return path;
}

// Whether creating name, which does not exist yet, would create other: a
// dangling link that leads to where other would be.
bool would_create(const char* name, const char* other) {
    const std::string a = final_path(name);
    const std::string b = final_path(other);
    struct stat da {};
    struct stat db {};
    return a.substr(a.rfind('/') + 1) == b.substr(b.rfind('/') + 1) &&
           ::stat(parent_of(a).c_str(), &da) == 0 && ::stat(parent_of(b).c_str(), &db) == 0 &&
           same_file(da, db);
}

// Empties a regular file, and makes writes block again as a pipe's should.
int truncate_and_block(int fd, const struct stat& st) {
    const int fl = ::fcntl(fd, F_GETFL);
    if ((S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) || fl == -1 ||
        ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0)
        return errno;
    return 0;
}

int open_list(void*, const char* name, const char* never, handle* out) {
    // Write-only, so that the tool is never a FIFO's reader itself; not
    // blocking, so that a FIFO without a reader fails at once. Nothing is
    // truncated before it is known not to be never.
    constexpr int flags = O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    int fd = ::open(name, flags);
    if (fd < 0 && errno == ENOENT) {
        if (would_create(name, never))
            return error_same_file;
        fd = ::open(name, flags | O_CREAT, 0666);
    }
    if (fd < 0)
        return errno;
    struct stat st {};
    struct stat other {};
    int e = 0;
    if (::fstat(fd, &st) != 0)
        e = errno;
    else if (::stat(never, &other) == 0 && same_file(st, other))
        e = error_same_file;
    else
        e = truncate_and_block(fd, st);
    if (e != 0) {
        ::close(fd);
        return e;
    }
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
// Reads a /proc file line by line; mountinfo lines have no length limit.
template <class F> void each_line(const char* path, F f) {
    std::FILE* file = std::fopen(path, "re");
    if (file == nullptr)
        return;
    char* line = nullptr;
    std::size_t cap = 0;
    while (::getline(&line, &cap, file) > 0 && f(line)) {
    }
    std::free(line);
    std::fclose(file);
}

// flock(2) locks are not seen by F_GETLK on Linux; the kernel lists them in
// /proc/locks as "N: FLOCK ADVISORY WRITE pid major:minor:inode ...", with
// "->" before a lock that is only waited for. The device there is the super
// block's, which stat() does not give on btrfs or an overlay: the open file's
// mount names it, and its inode is the one the lock is on.
bool flock_locked(int fd, const struct stat& st) {
    unsigned maj = major(st.st_dev);
    unsigned min = minor(st.st_dev);
    unsigned long long ino = st.st_ino;
    int mount = -1;
    const std::string info = "/proc/self/fdinfo/" + std::to_string(fd);
    each_line(info.c_str(), [&](const char* line) {
        std::sscanf(line, "mnt_id: %d", &mount);
        std::sscanf(line, "ino: %llu", &ino);
        return true;
    });
    if (mount >= 0) {
        each_line("/proc/self/mountinfo", [&](const char* line) {
            int id = -1;
            unsigned a = 0;
            unsigned b = 0;
            if (std::sscanf(line, "%d %*d %u:%u", &id, &a, &b) != 3 || id != mount)
                return true;
            maj = a;
            min = b;
            return false;
        });
    }
    bool held = false;
    each_line("/proc/locks", [&](const char* line) {
        char kind[16];
        char mode[16];
        unsigned a = 0;
        unsigned b = 0;
        unsigned long long i = 0;
        if (std::sscanf(line, "%*d: %15s %*s %15s %*d %x:%x:%llu", kind, mode, &a, &b, &i) == 5 &&
            std::strcmp(kind, "FLOCK") == 0 && std::strcmp(mode, "WRITE") == 0)
            held = a == maj && b == min && i == ino;
        return !held;
    });
    return held;
}
#else
// Elsewhere flock and record locks are one kind, and F_GETLK sees both.
bool flock_locked(int, const struct stat&) {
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
        return S_ISDIR(st.st_mode) ? EISDIR : error_not_regular;
    // O_NONBLOCK: a file swapped for a FIFO meanwhile, or held under a lease,
    // fails at once instead of hanging the run.
    int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return errno;
    int e = 0;
    if (::fstat(fd, &st) != 0)
        e = errno;
    else if (!S_ISREG(st.st_mode))
        e = error_not_regular;
    else if (record_locked(fd) || flock_locked(fd, st))
        e = error_locked;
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
    if (error == error_locked)
        return "Locked by another process";
    if (error == error_not_regular)
        return "Not a regular file";
    return std::strerror(error);
}

// Only an open meets a hold here: reads of a regular file do not wait for
// locks on it.
bool held(void*, int error) {
    return error == error_locked;
}

} // namespace

const platform& native_platform() {
    static const platform posix{nullptr, open_list, open_user, size,   read_at, write,
                                close,   pause,     print,     reason, held,    "\n"};
    return posix;
}

void set_up_process() {
    // A console that went away, or a file-size limit, must fail the write
    // with its reason instead of killing the run.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    // Started with standard output or error closed, the list would take
    // their number and the messages would land in it.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && ::open("/dev/null", O_RDWR) != fd)
            break;
    }
}

} // namespace userlist
