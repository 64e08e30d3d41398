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
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

// User files over 2 GiB need a 64-bit off_t, and file times after 2038 a
// 64-bit time_t, also on 32-bit hosts (_FILE_OFFSET_BITS=64 and
// _TIME_BITS=64, which the build sets).
static_assert(sizeof(off_t) == 8, "user.bbs may be larger than 2 GiB");
static_assert(sizeof(time_t) == 8, "user.bbs may have been written after 2038");

namespace userlist {
namespace {

std::int64_t nanoseconds(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The same file, whatever name or link leads to it. Some file systems give
// each name of a file a number of its own, and some (sshfs) a link count of
// 1 as well: a regular file whose size and times are those of the other
// counts as the same file too, whatever its links. A list of its own was
// last written at another moment than user.bbs; at worst a run is refused.
bool same_file(const struct stat& a, const struct stat& b) {
    if (a.st_dev == b.st_dev && a.st_ino == b.st_ino)
        return true;
    return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_size == b.st_size &&
           nanoseconds(a.st_mtim) == nanoseconds(b.st_mtim) &&
           nanoseconds(a.st_ctim) == nanoseconds(b.st_ctim);
}

// Empties a regular file, and makes writes block again as a pipe's should.
int truncate_and_block(int fd, const struct stat& st) {
    const int fl = ::fcntl(fd, F_GETFL);
    if ((S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) || fl == -1 ||
        ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0)
        return errno;
    return 0;
}

int open_list(void*, const char* name, const char* protected_name, handle* out) {
    // Write-only, so that the tool is never a FIFO's reader itself; not
    // blocking, so that a FIFO without a reader fails at once. Nothing is
    // truncated before it is known not to be protected_name.
    constexpr int flags = O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    int fd = ::open(name, flags);
    bool made = false;
    if (fd < 0 && errno == ENOENT) {
        // A missing list is made new, and never through a link: O_EXCL fails
        // on any link there, one that leads nowhere or was swapped in since.
        fd = ::open(name, flags | O_CREAT | O_EXCL, 0666);
        const int e = errno;
        struct stat st {};
        if (fd < 0 && e == EEXIST && ::lstat(name, &st) == 0 && S_ISLNK(st.st_mode))
            return error_dangling;
        if (fd < 0)
            return e;
        made = true;
    }
    if (fd < 0)
        return errno;
    // A file made just now is no other name of anything; an existing one is
    // asked whether it is user.bbs before it is emptied.
    struct stat st {};
    struct stat other {};
    int e = 0;
    if (::fstat(fd, &st) != 0)
        e = errno;
    else if (!made && ::stat(protected_name, &other) == 0 && same_file(st, other))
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

// Whether another process holds the file exclusively, asked of the kernel
// itself, which knows every lock in every namespace: a record lock that
// reading any part would conflict with (F_GETLK sees OFD locks too), or a
// flock(2) lock, which F_GETLK does not see on Linux: then a shared flock
// cannot be had. That is the only lock the tool ever takes, for an instant
// and never waited for.
bool locked(int fd) {
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK)
        return true;
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0)
        return errno == EWOULDBLOCK;
    ::flock(fd, LOCK_UN);
    return false;
}

int open_user(void*, const char* name, handle* out) {
    // Only a regular file is a user file; anything else is not even opened,
    // since opening a device or a FIFO can block or have effects of its own.
    struct stat st {};
    if (::stat(name, &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return S_ISDIR(st.st_mode) ? EISDIR : error_not_regular;
    // O_NONBLOCK: a file swapped for a FIFO meanwhile fails at once instead
    // of hanging the run, and so does one under another process's lease.
    int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return errno == EWOULDBLOCK ? error_locked : errno;
    int e = 0;
    if (::fstat(fd, &st) != 0)
        e = errno;
    else if (!S_ISREG(st.st_mode))
        e = error_not_regular;
    else if (locked(fd))
        e = error_locked;
    if (e != 0) {
        ::close(fd);
        return e;
    }
    *out = fd;
    return 0;
}

#ifdef STATX_BASIC_STATS
std::int64_t nanoseconds(const struct statx_timestamp& t) {
    return t.tv_sec * 1'000'000'000 + t.tv_nsec;
}
#endif

// A network file system's client may answer from what it cached; the look
// must see another node's write, so it asks the server (on a local file
// system that is the inode itself). Where statx is not there, fstat.
int look(void*, handle h, file_state* out) {
    const int fd = static_cast<int>(h);
#ifdef STATX_BASIC_STATS
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE | STATX_MTIME | STATX_CTIME,
                &sx) == 0) {
        *out = {static_cast<std::int64_t>(sx.stx_size), nanoseconds(sx.stx_mtime),
                nanoseconds(sx.stx_ctime), locked(fd)};
        return 0;
    }
    if (errno != ENOSYS)
        return errno;
#endif
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return errno;
    *out = {st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim), locked(fd)};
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
        // No progress would otherwise loop for ever.
        if (r == 0)
            return EIO;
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

std::int64_t now(void*) {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return nanoseconds(t);
}

void print(void*, channel c, std::string_view text) {
    write_all(c == channel::out ? STDOUT_FILENO : STDERR_FILENO,
              {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::string reason(void*, int error) {
    return std::strerror(error);
}

// An open meets a hold as error_locked. A read meets one only on a share
// that enforces locks, as SMB does: it refuses with EACCES the bytes that
// another node has locked, until that node lets go. A descriptor already
// open for reading seldom gets EACCES for anything else, and such a cause
// costs only the wait before the run fails with it.
bool held(void*, int error) {
    return error == error_locked || error == EACCES;
}

} // namespace

const platform& native_platform() {
    static const platform posix{.ctx = nullptr,
                                .open_list = open_list,
                                .open_user = open_user,
                                .look = look,
                                .read_at = read_at,
                                .write = write,
                                .close = close,
                                .pause = pause,
                                .now = now,
                                .print = print,
                                .reason = reason,
                                .held = held,
                                .eol = "\n",
                                .manual = "userlist(1)"};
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
