// SPDX-License-Identifier: MIT
// The system calls that the job's POSIX layer makes, as a table: the layer
// calls the system only through it, and its tests replace an entry to make
// that call fail.
#pragma once

#include "job_platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace userlist::job {

// One row a call: its name, what it returns, its parameters, and the
// system's call that fills it. The one list makes the table, its defaults
// and the test that fails each entry in turn.
#define USERLIST_JOB_CALLS(X)                                                                      \
    X(openat, int, (int dir, const char* path, int flags, mode_t mode),                            \
      ::openat(dir, path, flags, mode))                                                            \
    X(close, int, (int fd), ::close(fd))                                                           \
    X(fstat, int, (int fd, struct stat* st), ::fstat(fd, st))                                      \
    X(fstatat, int, (int dir, const char* path, struct stat* st, int flags),                       \
      ::fstatat(dir, path, st, flags))                                                             \
    X(readlinkat, ssize_t, (int dir, const char* path, char* buf, size_t n),                       \
      ::readlinkat(dir, path, buf, n))                                                             \
    X(pread, ssize_t, (int fd, void* buf, size_t n, off_t offset), ::pread(fd, buf, n, offset))    \
    X(read, ssize_t, (int fd, void* buf, size_t n), ::read(fd, buf, n))                            \
    X(write, ssize_t, (int fd, const void* buf, size_t n), ::write(fd, buf, n))                    \
    X(ftruncate, int, (int fd, off_t length), ::ftruncate(fd, length))                             \
    X(fsync, int, (int fd), ::fsync(fd))                                                           \
    X(renameat, int, (int from_dir, const char* from, int to_dir, const char* to),                 \
      ::renameat(from_dir, from, to_dir, to))                                                      \
    X(unlinkat, int, (int dir, const char* path, int flags), ::unlinkat(dir, path, flags))         \
    X(fchmod, int, (int fd, mode_t mode), ::fchmod(fd, mode))                                      \
    X(fchown, int, (int fd, uid_t owner, gid_t group), ::fchown(fd, owner, group))                 \
    X(flock, int, (int fd, int operation), ::flock(fd, operation))                                 \
    X(fdopendir, DIR*, (int fd), ::fdopendir(fd))                                                  \
    X(readdir, struct dirent*, (DIR * dir), ::readdir(dir))                                        \
    X(closedir, int, (DIR * dir), ::closedir(dir))                                                 \
    X(pipe2, int, (int fds[2], int flags), ::pipe2(fds, flags))                                    \
    X(fork, pid_t, (), ::fork())                                                                   \
    X(poll, int, (struct pollfd * fds, nfds_t n, int timeout), ::poll(fds, n, timeout))            \
    X(waitpid, pid_t, (pid_t pid, int* status, int options), ::waitpid(pid, status, options))

struct job_calls {
// A type and a parameter list cannot stand in parentheses.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define USERLIST_JOB_ENTRY(name, result, parameters, call) result(*name) parameters;
    USERLIST_JOB_CALLS(USERLIST_JOB_ENTRY)
#undef USERLIST_JOB_ENTRY
};

// The table in use; it starts out as the system's own calls.
job_calls& job_system();

} // namespace userlist::job
