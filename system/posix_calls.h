// SPDX-License-Identifier: MIT
// The system calls that both programs make on POSIX systems, as one table:
// the tool's layer and the job's call the system only through it, and their
// tests replace an entry to make that call fail.
#pragma once

#include <csignal>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace userlist {

// Who makes a call: the tool, the job, both, either at its start (before
// any run, which no run's failing-in-turn test reaches), the job on a
// stop, in its handler (which the end-to-end tests of stops reach), or the
// job's child before it becomes the tool (whose calls the job's count
// cannot see; a test of their own fails each).
enum class caller { tool, job, both, start, stop, child };

// One row a call: who makes it, its name, what it returns, its parameters,
// and the system's call that fills it. The one list makes the table, its
// defaults and the tests that fail each entry in turn, so that no call is
// left out of any of them. Adding a call is adding its row.
#define USERLIST_POSIX_CALLS(X)                                                                    \
    X(both, openat, int, (int dir, const char* path, int flags, mode_t mode),                      \
      ::openat(dir, path, flags, mode))                                                            \
    X(both, close, int, (int fd), ::close(fd))                                                     \
    X(both, fstat, int, (int fd, struct stat* st), ::fstat(fd, st))                                \
    X(both, fstatat, int, (int dir, const char* path, struct stat* st, int flags),                 \
      ::fstatat(dir, path, st, flags))                                                             \
    X(tool, statx, int, (int dir, const char* path, int flags, unsigned mask, struct statx* st),   \
      ::statx(dir, path, flags, mask, st))                                                         \
    X(tool, fstatfs, int, (int fd, struct statfs* st), ::fstatfs(fd, st))                          \
    X(both, readlinkat, ssize_t, (int dir, const char* path, char* buf, size_t n),                 \
      ::readlinkat(dir, path, buf, n))                                                             \
    /* fcntl with a lock (F_GETLK), or with a number (F_GETFL, F_SETFL). */                        \
    X(tool, fcntl_lock, int, (int fd, int cmd, struct flock* lock), ::fcntl(fd, cmd, lock))        \
    X(tool, fcntl_int, int, (int fd, int cmd, int arg), ::fcntl(fd, cmd, arg))                     \
    X(both, flock, int, (int fd, int operation), ::flock(fd, operation))                           \
    X(both, ftruncate, int, (int fd, off_t length), ::ftruncate(fd, length))                       \
    X(both, pread, ssize_t, (int fd, void* buf, size_t n, off_t offset),                           \
      ::pread(fd, buf, n, offset))                                                                 \
    X(job, read, ssize_t, (int fd, void* buf, size_t n), ::read(fd, buf, n))                       \
    X(both, write, ssize_t, (int fd, const void* buf, size_t n), ::write(fd, buf, n))              \
    X(both, fsync, int, (int fd), ::fsync(fd))                                                     \
    /* posix_fadvise gives its error back; here it sets errno, as the others. */                   \
    X(tool, fadvise, int, (int fd, off_t offset, off_t length, int advice),                        \
      (errno = ::posix_fadvise(fd, offset, length, advice)) == 0 ? 0 : -1)                         \
    X(both, renameat, int, (int from_dir, const char* from, int to_dir, const char* to),           \
      ::renameat(from_dir, from, to_dir, to))                                                      \
    X(both, unlinkat, int, (int dir, const char* path, int flags), ::unlinkat(dir, path, flags))   \
    X(both, fchmod, int, (int fd, mode_t mode), ::fchmod(fd, mode))                                \
    X(both, fchown, int, (int fd, uid_t owner, gid_t group), ::fchown(fd, owner, group))           \
    X(both, flistxattr, ssize_t, (int fd, char* names, size_t size),                               \
      ::flistxattr(fd, names, size))                                                               \
    X(both, fgetxattr, ssize_t, (int fd, const char* name, void* value, size_t size),              \
      ::fgetxattr(fd, name, value, size))                                                          \
    X(both, fsetxattr, int, (int fd, const char* name, const void* value, size_t size, int flags), \
      ::fsetxattr(fd, name, value, size, flags))                                                   \
    X(both, fremovexattr, int, (int fd, const char* name), ::fremovexattr(fd, name))               \
    X(both, fdopendir, DIR*, (int fd), ::fdopendir(fd))                                            \
    X(both, readdir, struct dirent*, (DIR * dir), ::readdir(dir))                                  \
    X(both, closedir, int, (DIR * dir), ::closedir(dir))                                           \
    /* getrandom gives fewer bytes only when asked for more than 256. */                           \
    X(both, getrandom, ssize_t, (void* buf, size_t n, unsigned flags), ::getrandom(buf, n, flags)) \
    X(both, geteuid, uid_t, (), ::geteuid())                                                       \
    /* The job sleeps too, only while another writer holds its log's lock. */                      \
    X(tool, nanosleep, int, (const struct timespec* want, struct timespec* left),                  \
      ::nanosleep(want, left))                                                                     \
    X(job, clock_gettime, int, (clockid_t clock, struct timespec * t), ::clock_gettime(clock, t))  \
    X(start, getcwd, char*, (char* buf, size_t n), ::getcwd(buf, n))                               \
    X(start, readlink, ssize_t, (const char* path, char* buf, size_t n), ::readlink(path, buf, n)) \
    X(start, faccessat, int, (int dir, const char* path, int mode, int flags),                     \
      ::faccessat(dir, path, mode, flags))                                                         \
    X(job, pipe2, int, (int fds[2], int flags), ::pipe2(fds, flags))                               \
    X(job, sigprocmask, int, (int how, const sigset_t* set, sigset_t* old),                        \
      ::sigprocmask(how, set, old))                                                                \
    X(job, getpid, pid_t, (), ::getpid())                                                          \
    X(job, fork, pid_t, (), ::fork())                                                              \
    X(child, setpgid, int, (pid_t pid, pid_t group), ::setpgid(pid, group))                        \
    X(child, prctl, int, (int option, unsigned long arg), ::prctl(option, arg))                    \
    X(child, getppid, pid_t, (), ::getppid())                                                      \
    X(child, dup2, int, (int from, int to), ::dup2(from, to))                                      \
    X(child, fchdir, int, (int dir), ::fchdir(dir))                                                \
    X(child, execve, int, (const char* path, char* const argv[], char* const env[]),               \
      ::execve(path, argv, env))                                                                   \
    X(job, poll, int, (struct pollfd * fds, nfds_t n, int timeout), ::poll(fds, n, timeout))       \
    X(stop, kill, int, (pid_t pid, int sig), ::kill(pid, sig))                                     \
    X(job, waitpid, pid_t, (pid_t pid, int* status, int options), ::waitpid(pid, status, options)) \
    X(start, sigaction, int, (int sig, const struct sigaction* act, struct sigaction* old),        \
      ::sigaction(sig, act, old))                                                                  \
    X(start, fcntl_fd, int, (int fd, int cmd), ::fcntl(fd, cmd))                                   \
    X(start, open, int, (const char* path, int flags), ::open(path, flags))

struct posix_calls {
// A type and a parameter list cannot stand in parentheses.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define USERLIST_ENTRY(users, name, result, parameters, call) result(*name) parameters;
    USERLIST_POSIX_CALLS(USERLIST_ENTRY)
#undef USERLIST_ENTRY
};

// The table in use; it starts out as the system's own calls.
posix_calls& posix_system();

} // namespace userlist
