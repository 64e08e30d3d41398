// SPDX-License-Identifier: MIT
// The platform layer for POSIX systems.
#include "platform_posix.h"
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

posix_calls& posix_system() {
    static posix_calls calls{
        .open = [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
        .close = [](int fd) { return ::close(fd); },
        .fstat = [](int fd, struct stat* st) { return ::fstat(fd, st); },
        .stat = [](const char* path, struct stat* st) { return ::stat(path, st); },
        .statx = [](int dirfd, const char* path, int flags, unsigned mask,
                    struct statx* st) { return ::statx(dirfd, path, flags, mask, st); },
        .fstatfs = [](int fd, struct statfs* st) { return ::fstatfs(fd, st); },
        .fcntl_lock = [](int fd, int cmd, struct flock* lock) { return ::fcntl(fd, cmd, lock); },
        .fcntl_int = [](int fd, int cmd, int arg) { return ::fcntl(fd, cmd, arg); },
        .flock = [](int fd, int operation) { return ::flock(fd, operation); },
        .ftruncate = [](int fd, off_t length) { return ::ftruncate(fd, length); },
        .pread = [](int fd, void* buf, size_t n,
                    off_t offset) { return ::pread(fd, buf, n, offset); },
        .write = [](int fd, const void* buf, size_t n) { return ::write(fd, buf, n); },
        .rename = [](const char* from, const char* to) { return ::rename(from, to); },
        .unlink = [](const char* path) { return ::unlink(path); },
        .fchmod = [](int fd, mode_t mode) { return ::fchmod(fd, mode); },
        .fchown = [](int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); },
        .dup3 = [](int from, int to, int flags) { return ::dup3(from, to, flags); },
        .nanosleep = [](const timespec* want, timespec* left) { return ::nanosleep(want, left); },
        .clock_gettime = [](clockid_t clock, timespec* t) { return ::clock_gettime(clock, t); },
    };
    return calls;
}

namespace {

posix_calls& sys = posix_system();

std::int64_t nanoseconds(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::int64_t nanoseconds(const struct statx_timestamp& t) {
    return t.tv_sec * 1'000'000'000 + t.tv_nsec;
}

// Closes fd and hands back e, which close must not replace.
int close_with(int fd, int e) {
    sys.close(fd);
    return e;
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
    if (S_ISREG(st.st_mode) && sys.ftruncate(fd, 0) != 0)
        return errno;
    const int fl = sys.fcntl_int(fd, F_GETFL, 0);
    if (fl == -1 || sys.fcntl_int(fd, F_SETFL, fl & ~O_NONBLOCK) != 0)
        return errno;
    return 0;
}

// A list made new beside the old one, until it takes the old one's name.
struct new_list {
    int fd = -1;
    std::string temp;
    std::string name;
    // The old list, open until the new one has its name.
    int old = -1;
    struct stat old_st {};
};
new_list made;

// Where a run that was stopped before its rename left its new list, the
// next run makes its own: one name, cleared each time.
std::string new_name(const char* name) {
    return std::string(name) + ".new";
}

// Makes the list new beside the old one, with the old one's permission bits
// and, where the run's user may give it, its group: a folder that readers
// reach by group goes on serving it. File systems that keep no such bits
// (FAT) refuse to set them, which loses nothing there.
int make_new(const char* name, const struct stat& old, int* out) {
    const std::string temp = new_name(name);
    // Readable too: where it cannot take the old one's name, its bytes go there.
    constexpr int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    const mode_t bits = old.st_mode & 0777;
    int fd = sys.open(temp.c_str(), flags, bits);
    if (fd < 0 && errno == EEXIST) {
        if (sys.unlink(temp.c_str()) != 0 && errno != ENOENT)
            return errno;
        fd = sys.open(temp.c_str(), flags, bits);
    }
    if (fd < 0)
        return errno;
    sys.fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    sys.fchmod(fd, bits);
    made = {.fd = fd, .temp = temp, .name = name};
    *out = fd;
    return 0;
}

int open_list(void*, const char* name, const char* protected_name, handle* out) {
    // Write-only, so that the tool is never a FIFO's reader itself; not
    // blocking, so that a FIFO without a reader fails at once. Nothing is
    // truncated before it is known not to be protected_name. A symbolic
    // link is written through, to the file it leads to.
    constexpr int flags = O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    int fd = sys.open(name, flags | O_NOFOLLOW, 0);
    const bool link = fd < 0 && errno == ELOOP;
    if (link)
        fd = sys.open(name, flags, 0);
    bool fresh = false;
    if (fd < 0 && errno == ENOENT) {
        // A missing list is made new, and never through a link: O_EXCL fails
        // on any link there, one that leads nowhere or was swapped in since.
        fd = sys.open(name, flags | O_CREAT | O_EXCL, 0666);
        const int e = errno;
        struct stat st {};
        if (fd < 0 && e == EEXIST && ::lstat(name, &st) == 0 && S_ISLNK(st.st_mode))
            return error_dangling;
        if (fd < 0)
            return e;
        fresh = true;
    }
    if (fd < 0)
        return errno;
    // A file made just now is no other name of anything; an existing one is
    // asked whether it is user.bbs before anything is done to it.
    struct stat st {};
    struct stat other {};
    if (sys.fstat(fd, &st) != 0)
        return close_with(fd, errno);
    if (fresh) {
        *out = fd;
        return 0;
    }
    if (sys.stat(protected_name, &other) == 0 && same_file(st, other))
        return close_with(fd, error_same_file);
    // A regular file is not written in place but replaced whole: a rename
    // never writes another name's bytes, so even where the look above is out
    // of date (a share's cached attributes) user.bbs keeps its own. Where
    // the folder may not be written, the list is emptied in place.
    if (!link && S_ISREG(st.st_mode)) {
        int made_fd = -1;
        const int e = make_new(name, st, &made_fd);
        if (e == 0) {
            made.old = fd;
            made.old_st = st;
            *out = made_fd;
            return 0;
        }
        if (e != EACCES && e != EPERM && e != EROFS)
            return close_with(fd, e);
    }
    if (int e = truncate_and_block(fd, st); e != 0)
        return close_with(fd, e);
    *out = fd;
    return 0;
}

int write_all(ssize_t (*put)(int, const void*, size_t), int fd,
              std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t r = put(fd, bytes.data(), bytes.size());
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

// Where the folder lets this user make a file but not replace the old list
// (a sticky folder, and the list another user's), the list is written in
// place after all: the old one emptied, the new one's bytes put there, and
// the run's descriptor made the old list's.
int write_in_place(int h) {
    if (int e = truncate_and_block(made.old, made.old_st); e != 0)
        return e;
    std::uint8_t buf[4096];
    for (off_t at = 0;;) {
        const ssize_t n = sys.pread(h, buf, sizeof buf, at);
        if (n < 0)
            return errno;
        if (n == 0)
            break;
        if (int e = write_all(sys.write, made.old, {buf, static_cast<std::size_t>(n)}); e != 0)
            return e;
        at += n;
    }
    return sys.dup3(made.old, h, O_CLOEXEC) == h ? 0 : errno;
}

int place_list(void*, handle h) {
    const int fd = static_cast<int>(h);
    if (made.fd != fd)
        return 0;
    if (sys.rename(made.temp.c_str(), made.name.c_str()) != 0) {
        const int e = errno;
        if (e != EPERM && e != EACCES)
            return e;
        if (int in_place = write_in_place(fd); in_place != 0)
            return in_place;
        sys.unlink(made.temp.c_str());
    }
    sys.close(made.old);
    made = {};
    return 0;
}

// Whether another process holds the file exclusively, asked of the kernel
// itself, which knows every lock in every namespace: a record lock that
// reading any part would conflict with (F_GETLK sees OFD locks too), or a
// flock(2) lock, which F_GETLK does not see on Linux: then a shared flock
// cannot be had. That is the only lock the tool ever takes, for an instant
// and never waited for. Returns the error of a query that could not be
// made, after asking the other way all the same.
int lock_query(int fd, bool* locked) {
    *locked = false;
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    int e = 0;
    if (sys.fcntl_lock(fd, F_GETLK, &fl) != 0)
        e = errno;
    else if (fl.l_type != F_UNLCK)
        return *locked = true, 0;
    if (sys.flock(fd, LOCK_SH | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return *locked = true, 0;
        return errno;
    }
    sys.flock(fd, LOCK_UN);
    return e;
}

int open_user(void*, const char* name, handle* out) {
    // Only a regular file is a user file; anything else is not even opened,
    // since opening a device or a FIFO can block or have effects of its own.
    struct stat st {};
    if (sys.stat(name, &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return S_ISDIR(st.st_mode) ? EISDIR : error_not_regular;
    // O_NONBLOCK: a file swapped for a FIFO meanwhile fails at once instead
    // of hanging the run, and so does one under another process's lease.
    int fd = sys.open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0);
    if (fd < 0)
        return errno == EWOULDBLOCK ? error_locked : errno;
    if (sys.fstat(fd, &st) != 0)
        return close_with(fd, errno);
    if (!S_ISREG(st.st_mode))
        return close_with(fd, error_not_regular);
    // A lock that cannot be asked about is no hold: the look says so.
    bool locked = false;
    lock_query(fd, &locked);
    if (locked)
        return close_with(fd, error_locked);
    *out = fd;
    return 0;
}

// FUSE file systems answer looks from their own cache (sshfs keeps its
// attributes for seconds), which no flag passes.
constexpr std::uint32_t fuse_magic = 0x65735546;

// A network file system's client may answer from what it cached; the look
// must see another node's write, so it asks the server (on a local file
// system that is the inode itself). Where statx refuses to force that (an
// old kernel, a filter, glibc's stand-in for it), it asks without it, and
// then fstat: a share's look may then be its client's cached one.
int look(void*, handle h, file_state* out) {
    const int fd = static_cast<int>(h);
    constexpr unsigned mask = STATX_SIZE | STATX_MTIME | STATX_CTIME;
    struct statx sx {};
    int r = sys.statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, mask, &sx);
    if (r != 0 && (errno == EINVAL || errno == ENOSYS))
        r = sys.statx(fd, "", AT_EMPTY_PATH, mask, &sx);
    if (r == 0) {
        *out = {.size = static_cast<std::int64_t>(sx.stx_size),
                .modified = nanoseconds(sx.stx_mtime),
                .changed = nanoseconds(sx.stx_ctime)};
    } else {
        if (errno != EINVAL && errno != ENOSYS)
            return errno;
        struct stat st {};
        if (sys.fstat(fd, &st) != 0)
            return errno;
        *out = {.size = st.st_size,
                .modified = nanoseconds(st.st_mtim),
                .changed = nanoseconds(st.st_ctim)};
    }
    out->lock_unknown = lock_query(fd, &out->locked);
    struct statfs fs {};
    if (sys.fstatfs(fd, &fs) != 0)
        return errno;
    out->cached = static_cast<std::uint32_t>(fs.f_type) == fuse_magic;
    return 0;
}

int read_at(void*, handle h, std::int64_t offset, std::span<std::uint8_t> buf, std::size_t* got) {
    std::size_t n = 0;
    while (n < buf.size()) {
        ssize_t r = sys.pread(static_cast<int>(h), buf.data() + n, buf.size() - n,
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

int write(void*, handle h, std::span<const std::uint8_t> bytes) {
    return write_all(sys.write, static_cast<int>(h), bytes);
}

// A new list that was never put in place goes with its descriptor: the
// old list stays as it was.
int close(void*, handle h) {
    const int fd = static_cast<int>(h);
    if (made.fd == fd) {
        sys.unlink(made.temp.c_str());
        sys.close(made.old);
        made = {};
    }
    return sys.close(fd) == 0 ? 0 : errno;
}

void pause(void*, unsigned milliseconds) {
    timespec left{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1000000L};
    while (sys.nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

std::int64_t elapsed(void*) {
    timespec t{};
    sys.clock_gettime(CLOCK_MONOTONIC, &t);
    return nanoseconds(t);
}

void print(void*, channel c, std::string_view text) {
    // Past the table: a test that makes the list's writes fail still hears why.
    write_all(::write, c == channel::out ? STDOUT_FILENO : STDERR_FILENO,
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
                                .place_list = place_list,
                                .open_user = open_user,
                                .look = look,
                                .read_at = read_at,
                                .write = write,
                                .close = close,
                                .pause = pause,
                                .elapsed = elapsed,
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
