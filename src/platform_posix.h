// SPDX-License-Identifier: MIT
// The system calls that the POSIX layer makes, as a table: the layer calls
// the system only through it, and its tests replace an entry to make that
// call fail.
#pragma once

#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>

namespace userlist {

struct posix_calls {
    int (*open)(const char* path, int flags, mode_t mode);
    int (*close)(int fd);
    int (*fstat)(int fd, struct stat* st);
    int (*stat)(const char* path, struct stat* st);
    int (*statx)(int dirfd, const char* path, int flags, unsigned mask, struct statx* st);
    int (*fstatfs)(int fd, struct statfs* st);
    // fcntl with a lock (F_GETLK), or with a number (F_GETFL, F_SETFL).
    int (*fcntl_lock)(int fd, int cmd, struct flock* lock);
    int (*fcntl_int)(int fd, int cmd, int arg);
    int (*flock)(int fd, int operation);
    int (*ftruncate)(int fd, off_t length);
    ssize_t (*pread)(int fd, void* buf, size_t n, off_t offset);
    ssize_t (*write)(int fd, const void* buf, size_t n);
    int (*rename)(const char* from, const char* to);
    int (*unlink)(const char* path);
    int (*fchmod)(int fd, mode_t mode);
    int (*fchown)(int fd, uid_t owner, gid_t group);
    int (*dup3)(int from, int to, int flags);
    int (*nanosleep)(const struct timespec* want, struct timespec* left);
    int (*clock_gettime)(clockid_t clock, struct timespec* t);
};

// The table in use; it starts out as the system's own calls.
posix_calls& posix_system();

} // namespace userlist
