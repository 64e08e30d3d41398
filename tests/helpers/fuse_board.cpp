// SPDX-License-Identifier: MIT
// fuse_board BACKING MOUNTPOINT [ENDS_AT [CHANGES_AT [REFUSED_AT [STALE]]]]:
// shows the directory BACKING at MOUNTPOINT through FUSE, as file systems do
// that give each name of a file an inode number of its own (no use_ino).
// Reads end at byte ENDS_AT while the size says more. A read that covers
// byte CHANGES_AT changes the file's first byte and gives it a new
// modification time, as a board's write would; with STALE 1 every look at a
// name answers what the first did, as sshfs's attribute cache does, so that
// no look shows such a change. The first three reads that cover byte
// REFUSED_AT fail with EACCES, as a share that enforces locks refuses bytes
// that another node has locked until it lets go. Both happen only on
// descriptors opened with O_NONBLOCK, as the tool opens user.bbs, so that
// the test's own reads see the file whole and unchanged; -1 for none. Runs
// in the foreground until unmounted.
#define FUSE_USE_VERSION 31

#include <fuse.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string backing;
long long ends_at = -1;
long long changes_at = -1;
long long refused_at = -1;
int refusals = 3;
bool stale = false;
std::map<std::string, struct stat> looks;

std::string real(const char* path) {
    return backing + path;
}

int fail() {
    return -errno;
}

void* on_init(fuse_conn_info*, fuse_config* cfg) {
    cfg->use_ino = 0;
    // Every look and every read reaches the file itself.
    cfg->attr_timeout = 0;
    cfg->entry_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->direct_io = 1;
    return nullptr;
}

int on_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    if (const auto seen = looks.find(path); stale && seen != looks.end()) {
        *st = seen->second;
        return 0;
    }
    const int r =
        fi != nullptr ? fstat(static_cast<int>(fi->fh), st) : lstat(real(path).c_str(), st);
    if (r != 0)
        return fail();
    looks[path] = *st;
    return 0;
}

int on_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
               fuse_readdir_flags) {
    DIR* d = opendir(real(path).c_str());
    if (d == nullptr)
        return fail();
    while (dirent* e = ::readdir(d))
        fill(buf, e->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    closedir(d);
    return 0;
}

int on_open(const char* path, fuse_file_info* fi) {
    const int fd = ::open(real(path).c_str(), fi->flags & ~O_NONBLOCK);
    if (fd < 0)
        return fail();
    fi->fh = static_cast<std::uint64_t>(fd);
    return 0;
}

int on_create(const char* path, mode_t mode, fuse_file_info* fi) {
    const int fd = ::open(real(path).c_str(), fi->flags | O_CREAT, mode);
    if (fd < 0)
        return fail();
    fi->fh = static_cast<std::uint64_t>(fd);
    return 0;
}

// Another process's write: the first byte changes, and the times with it.
void change(const char* path) {
    const int fd = ::open(real(path).c_str(), O_RDWR);
    char c = 0;
    if (fd < 0)
        return;
    if (pread(fd, &c, 1, 0) == 1) {
        c ^= 0x20;
        if (pwrite(fd, &c, 1, 0) == 1) {
            const timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 60, 0}};
            futimens(fd, later);
        }
    }
    close(fd);
}

int on_read(const char* path, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    const int fd = static_cast<int>(fi->fh);
    if (refused_at >= offset && refused_at < offset + static_cast<off_t>(size) &&
        (fi->flags & O_NONBLOCK) != 0 && refusals > 0) {
        --refusals;
        return -EACCES;
    }
    if (ends_at >= 0 && offset + static_cast<off_t>(size) > ends_at)
        size = offset < ends_at ? static_cast<size_t>(ends_at - offset) : 0;
    const ssize_t n = pread(fd, buf, size, offset);
    if (n < 0)
        return fail();
    if (changes_at >= offset && changes_at < offset + n && (fi->flags & O_NONBLOCK) != 0)
        change(path);
    return static_cast<int>(n);
}

int on_write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    const ssize_t n = pwrite(static_cast<int>(fi->fh), buf, size, offset);
    return n < 0 ? fail() : static_cast<int>(n);
}

int on_truncate(const char* path, off_t size, fuse_file_info* fi) {
    const int r = fi != nullptr ? ftruncate(static_cast<int>(fi->fh), size)
                                : ::truncate(real(path).c_str(), size);
    return r == 0 ? 0 : fail();
}

int on_release(const char*, fuse_file_info* fi) {
    close(static_cast<int>(fi->fh));
    return 0;
}

int on_link(const char* from, const char* to) {
    return ::link(real(from).c_str(), real(to).c_str()) == 0 ? 0 : fail();
}

int on_rename(const char* from, const char* to, unsigned flags) {
    if (flags != 0)
        return -EINVAL;
    looks.erase(from);
    looks.erase(to);
    return ::rename(real(from).c_str(), real(to).c_str()) == 0 ? 0 : fail();
}

int on_unlink(const char* path) {
    return ::unlink(real(path).c_str()) == 0 ? 0 : fail();
}

int on_readlink(const char* path, char* buf, size_t size) {
    const ssize_t n = ::readlink(real(path).c_str(), buf, size - 1);
    if (n < 0)
        return fail();
    buf[n] = '\0';
    return 0;
}

int on_symlink(const char* target, const char* path) {
    return ::symlink(target, real(path).c_str()) == 0 ? 0 : fail();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 7) {
        std::fputs("usage: fuse_board BACKING MOUNTPOINT [ENDS_AT [CHANGES_AT [REFUSED_AT "
                   "[STALE]]]]\n",
                   stderr);
        return 2;
    }
    backing = argv[1];
    if (argc > 3)
        ends_at = std::atoll(argv[3]);
    if (argc > 4)
        changes_at = std::atoll(argv[4]);
    if (argc > 5)
        refused_at = std::atoll(argv[5]);
    if (argc > 6)
        stale = std::atoi(argv[6]) == 1;
    fuse_operations ops{};
    ops.init = on_init;
    ops.getattr = on_getattr;
    ops.readdir = on_readdir;
    ops.open = on_open;
    ops.create = on_create;
    ops.read = on_read;
    ops.write = on_write;
    ops.truncate = on_truncate;
    ops.release = on_release;
    ops.link = on_link;
    ops.rename = on_rename;
    ops.unlink = on_unlink;
    ops.readlink = on_readlink;
    ops.symlink = on_symlink;
    char* fuse_argv[] = {argv[0], argv[2], const_cast<char*>("-f"), const_cast<char*>("-s"),
                         nullptr};
    return fuse_main(4, fuse_argv, &ops, nullptr);
}
