// SPDX-License-Identifier: MIT
// The system calls that the POSIX layer makes, as a table: the layer calls
// the system only through it, and its tests replace an entry to make that
// call fail.
#pragma once

#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <sys/xattr.h>

namespace userlist {

// One row a call: its name, what it returns, its parameters, and the
// system's call that fills it.
// The one list makes the table, its defaults and the tests that fail each
// entry in turn, so that no call is left out of any of them.
#define USERLIST_POSIX_CALLS(X)                                                                    \
    X(open, int, (const char* path, int flags, mode_t mode), ::open(path, flags, mode))            \
    X(openat, int, (int dir, const char* path, int flags, mode_t mode),                            \
      ::openat(dir, path, flags, mode))                                                            \
    X(close, int, (int fd), ::close(fd))                                                           \
    X(fstat, int, (int fd, struct stat* st), ::fstat(fd, st))                                      \
    X(fstatat, int, (int dir, const char* path, struct stat* st, int flags),                       \
      ::fstatat(dir, path, st, flags))                                                             \
    X(stat, int, (const char* path, struct stat* st), ::stat(path, st))                            \
    X(statx, int, (int dir, const char* path, int flags, unsigned mask, struct statx* st),         \
      ::statx(dir, path, flags, mask, st))                                                         \
    X(fstatfs, int, (int fd, struct statfs* st), ::fstatfs(fd, st))                                \
    /* fcntl with a lock (F_GETLK), or with a number (F_GETFL, F_SETFL). */                        \
    X(fcntl_lock, int, (int fd, int cmd, struct flock* lock), ::fcntl(fd, cmd, lock))              \
    X(fcntl_int, int, (int fd, int cmd, int arg), ::fcntl(fd, cmd, arg))                           \
    X(flock, int, (int fd, int operation), ::flock(fd, operation))                                 \
    X(ftruncate, int, (int fd, off_t length), ::ftruncate(fd, length))                             \
    X(pread, ssize_t, (int fd, void* buf, size_t n, off_t offset), ::pread(fd, buf, n, offset))    \
    X(write, ssize_t, (int fd, const void* buf, size_t n), ::write(fd, buf, n))                    \
    X(fsync, int, (int fd), ::fsync(fd))                                                           \
    /* posix_fadvise gives its error back; here it sets errno, as the others. */                   \
    X(fadvise, int, (int fd, off_t offset, off_t length, int advice),                              \
      (errno = ::posix_fadvise(fd, offset, length, advice)) == 0 ? 0 : -1)                         \
    X(renameat, int, (int from_dir, const char* from, int to_dir, const char* to),                 \
      ::renameat(from_dir, from, to_dir, to))                                                      \
    X(unlinkat, int, (int dir, const char* path, int flags), ::unlinkat(dir, path, flags))         \
    X(fchmod, int, (int fd, mode_t mode), ::fchmod(fd, mode))                                      \
    X(fchown, int, (int fd, uid_t owner, gid_t group), ::fchown(fd, owner, group))                 \
    X(flistxattr, ssize_t, (int fd, char* names, size_t size), ::flistxattr(fd, names, size))      \
    X(fgetxattr, ssize_t, (int fd, const char* name, void* value, size_t size),                    \
      ::fgetxattr(fd, name, value, size))                                                          \
    X(fsetxattr, int, (int fd, const char* name, const void* value, size_t size, int flags),       \
      ::fsetxattr(fd, name, value, size, flags))                                                   \
    X(fdopendir, DIR*, (int fd), ::fdopendir(fd))                                                  \
    X(readdir, struct dirent*, (DIR * dir), ::readdir(dir))                                        \
    X(closedir, int, (DIR * dir), ::closedir(dir))                                                 \
    X(nanosleep, int, (const struct timespec* want, struct timespec* left), ::nanosleep(want, left))

struct posix_calls {
// A type and a parameter list cannot stand in parentheses.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define USERLIST_ENTRY(name, result, parameters, call) result(*name) parameters;
    USERLIST_POSIX_CALLS(USERLIST_ENTRY)
#undef USERLIST_ENTRY
};

// The table in use; it starts out as the system's own calls.
posix_calls& posix_system();

} // namespace userlist
