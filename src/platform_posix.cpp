// SPDX-License-Identifier: MIT
// The platform layer for POSIX systems.
#include "platform.h"

#include "console.h"
#include "paths.h"
#include "posix_calls.h"
#include "posix_files.h"

#include <algorithm>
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
#include <vector>

// User files over 2 GiB need a 64-bit off_t, and file times after 2038 a
// 64-bit time_t, also on 32-bit hosts (_FILE_OFFSET_BITS=64 and
// _TIME_BITS=64, which the build sets).
static_assert(sizeof(off_t) == 8, "user.bbs may be larger than 2 GiB");
static_assert(sizeof(time_t) == 8, "user.bbs may have been written after 2038");

namespace userlist {

namespace {

using posix::close_with;
using posix::names_file;
using posix::sync_folder;

posix_calls& sys = posix_system();

file_time time_of(const timespec& t) {
    return {static_cast<std::int64_t>(t.tv_sec), static_cast<std::int64_t>(t.tv_nsec)};
}

file_time time_of(const struct statx_timestamp& t) {
    return {t.tv_sec, t.tv_nsec};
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
           time_of(a.st_mtim) == time_of(b.st_mtim) && time_of(a.st_ctim) == time_of(b.st_ctim);
}

// Whether two descriptors, or a name and a descriptor, are one file.
bool same_inode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

constexpr std::uint32_t tmpfs = 0x01021994;

// The kind of the file system fd is on (statfs's f_type), 0 where it
// cannot be asked: *error says why.
std::uint32_t file_system(int fd, int* error) {
    struct statfs fs {};
    if (sys.fstatfs(fd, &fs) != 0)
        return *error = errno, 0;
    *error = 0;
    return static_cast<std::uint32_t>(fs.f_type);
}

// File systems known to answer looks and reads from their own disk: ext2 to
// ext4, xfs, btrfs and tmpfs. Any other (FUSE, a network share, an overlay,
// whatever lies under it) may answer from a cache that no call passes.
bool from_disk_kind(std::uint32_t kind) {
    switch (kind) {
    case 0xEF53:     // ext2, ext3, ext4
    case 0x58465342: // xfs
    case 0x9123683E: // btrfs
    case tmpfs:
        return true;
    default:
        return false;
    }
}

bool answers_from_disk(int fd, int* error) {
    return from_disk_kind(file_system(fd, error));
}

// Makes writes block again, as a pipe's should, and then empties a regular
// file: the last step that can fail before anything is changed.
int block_and_truncate(int fd, const struct stat& st) {
    const int fl = sys.fcntl_int(fd, F_GETFL, 0);
    if (fl == -1 || sys.fcntl_int(fd, F_SETFL, fl & ~O_NONBLOCK) != 0)
        return errno;
    if (S_ISREG(st.st_mode) && sys.ftruncate(fd, 0) != 0)
        return errno;
    return 0;
}

// A list made new beside the old one, until it takes the old one's name.
struct new_list {
    int fd = -1;
    // The folder, held from the first look to the last step: the current
    // one (AT_FDCWD), which the process holds anyway, or one opened.
    int dir = AT_FDCWD;
    // The new file beside the old one, where the list is made so.
    posix::replacement r;
    std::string name;
    // The old list as it was seen, if there was one.
    bool had_old = false;
    struct stat old {};
    // Whether the folder's file system answers looks from its own disk.
    bool from_disk = false;
    // A file of no name elsewhere, whose bytes are copied into the old
    // list at the end: that folder may not be written.
    bool copy = false;
    // The old list, held with an exclusive lock until the run ends, so that
    // runs at once wait for each other whichever way each puts its list in.
    int old_fd = -1;
    // For a copy: the folder and name of the new list's file.
    int pending_dir = -1;
    std::string pending;
};
// A run's state, which the table's calls reach through their context.
struct layer {
    new_list made;
};

new_list& made_of(void* ctx) {
    return static_cast<layer*>(ctx)->made;
}

// Each descriptor counts where a run may have only five: the current folder
// is used as it is, any other opened.
int open_folder(const std::string& folder, int* dir) {
    *dir = AT_FDCWD;
    return folder == "." ? 0 : posix::open_folder(AT_FDCWD, folder, dir);
}

int close_folder(int dir, int e) {
    return dir == AT_FDCWD ? e : close_with(dir, e);
}

void say(const std::string& name, const std::string& why);

// The prefix of every new list's name: a run's own is the prefix and 16
// random hex digits.
std::string new_prefix(const std::string& name) {
    return name + ".new-";
}

// Clears what runs that were stopped left (another user's file is none of
// this run's business, whatever its name); another name of user.bbs among
// them is said. A file that a run holds means that run is at work:
// error_list_busy.
int clear_leftovers(int dir, const std::string& name, const struct stat* user) {
    const posix::swept s = posix::sweep(dir, new_prefix(name), true, user);
    for (const std::string& spared : s.spared)
        say(spared, "Is user.bbs or leads to it; left alone");
    return s.busy ? error_list_busy : 0;
}

// Makes the list new in dir under a name that no other run uses, held with
// an exclusive lock while it lives, so that no other run clears it: with
// the old list's permissions, or those a new file gets where there is none
// or it is another user's (who could have made it to widen every list).
int make_new(new_list& made, int dir, const std::string& name, int old, int* out) {
    posix::replacement r;
    std::vector<std::string> said;
    if (int e = posix::begin_replacement(dir, new_prefix(name), old, 0666, 0, &r, &said))
        return e;
    for (const std::string& line : said)
        say(name, line);
    made = {};
    made.fd = r.fd;
    made.dir = dir;
    made.r = r;
    made.name = name;
    posix::arm_stop(dir, r.temp);
    *out = r.fd;
    return 0;
}

// What is at the list's name now: its descriptor (-1 for nothing there),
// how it was reached, what it is, and what its file system is.
struct list_found {
    int fd = -1;
    bool link = false;
    // Where a link led: the file's folder (the list's own, or one of its
    // own to close) and its name there.
    int dir = AT_FDCWD;
    std::string name;
    struct stat st {};
    bool from_disk = false;
};

// A list is made or written only in the board's own folder, or in one that
// nobody but this user and root may change: in any other, whoever may
// rename its names could put the list where it never was meant to go.
int own_folder(int board, int dir) {
    struct stat b {};
    struct stat d {};
    if (sys.fstatat(board, ".", &b, 0) != 0 || sys.fstatat(dir, ".", &d, 0) != 0)
        return errno;
    if (same_inode(b, d))
        return 0;
    const bool owner_ok = d.st_uid == 0 || d.st_uid == sys.geteuid();
    return owner_ok && (d.st_mode & (S_IWGRP | S_IWOTH)) == 0 ? 0 : error_open_folder;
}

// Opens what the name leads to, write-only, so that the tool is never a
// FIFO's reader itself, and not blocking, so that a FIFO without a reader
// fails at once. A symbolic link is followed to the file it leads to, if
// this user, root or the folder's owner made it; nothing is created.
int find_list(int dir, const std::string& name, list_found* found) {
    constexpr int flags = O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    found->fd = sys.openat(dir, name.c_str(), flags, 0);
    found->link = found->fd < 0 && errno == ELOOP;
    found->dir = dir;
    uid_t lead = posix::no_lead;
    if (found->link) {
        if (int e = posix::resolve(dir, name, &found->dir, &found->name, &lead)) {
            found->dir = dir;
            return e;
        }
        found->fd = sys.openat(found->dir, found->name.c_str(), flags, 0);
        // Where the link led, a link was put meanwhile.
        errno = found->fd < 0 && errno == ELOOP ? error_moved : errno;
    }
    if (found->fd < 0 && errno == ENOENT)
        return found->link ? error_dangling : 0;
    if (found->fd < 0)
        return errno;
    if (sys.fstat(found->fd, &found->st) != 0)
        return errno;
    if (int e = posix::owned_by_lead(found->fd, lead))
        return e;
    return found->link && found->dir != dir ? own_folder(dir, found->dir) : 0;
}

// The file system of the list, or where there is none, of its folder.
int find_file_system(int dir, list_found* found) {
    const int where =
        found->fd >= 0 ? found->fd : sys.openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (where < 0)
        return errno;
    int e = 0;
    found->from_disk = answers_from_disk(where, &e);
    if (where != found->fd)
        sys.close(where);
    return e;
}

// A regular file, or none, is not written in place but replaced whole: a
// rename never writes another name's bytes, so even where the looks are
// out of date (a share's cached attributes) user.bbs keeps its own. Gives
// EACCES, EPERM or EROFS where the folder may not be written.
int replace_list(new_list& made, int dir, const std::string& name, const list_found& found,
                 const struct stat* user, handle* out) {
    int made_fd = -1;
    int e = clear_leftovers(dir, name, user);
    const bool own = found.st.st_uid == 0 || found.st.st_uid == sys.geteuid();
    if (e == 0)
        e = make_new(made, dir, name, own ? found.fd : -1, &made_fd);
    if (e != 0)
        return e;
    made.from_disk = found.from_disk;
    made.had_old = found.fd >= 0;
    made.old = found.st;
    *out = made_fd;
    return 0;
}

// A list that is no regular file (a FIFO, a terminal) is written where it
// is, its writes blocking again.
int open_in_place(const list_found& found, handle* out) {
    if (int e = block_and_truncate(found.fd, found.st); e != 0)
        return close_with(found.fd, e);
    *out = found.fd;
    return 0;
}

void put_pending_in_place(int old, const struct stat& st, const std::string& board);

// The old list's lock, which every run takes before it makes its own list
// on a file system that answers from its own disk, where a copy in place
// may come: another run holds it until it ends. Nowhere else is it taken,
// as a share may enforce it on the list's readers; the new files' locks
// tell runs apart there. Once it is held, a whole list that a run cut
// short left is put in place.
int hold_list(const list_found& found, const std::string& board) {
    if (sys.flock(found.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return error_list_busy;
        if (errno != ENOLCK && errno != EOPNOTSUPP && errno != EINVAL)
            return errno;
    }
    put_pending_in_place(found.fd, found.st, board);
    return 0;
}

// The list made new in at, to replace the old one there: *done when it is.
// Where at may not be written, an existing list is written in place: 0,
// and not done.
int try_replace(new_list& made, int at, const std::string& name, list_found* found,
                const struct stat* user, handle* out, bool* done) {
    const int e = replace_list(made, at, name, *found, user, out);
    *done = e == 0;
    if (e == 0 && found->fd >= 0) {
        made.old_fd = found->fd;
        found->fd = -1;
    }
    return e != 0 && found->fd >= 0 && (e == EACCES || e == EPERM || e == EROFS) ? 0 : e;
}

// Of those, the ones that keep what they were given through a power cut:
// not tmpfs, which a reboot empties.
bool keeps_through_power_cut(int fd) {
    int e = 0;
    const std::uint32_t kind = file_system(fd, &e);
    return from_disk_kind(kind) && kind != tmpfs;
}

// Where a copy in place keeps the whole new list first, under a name the
// next run finds: the board's folder, where a link led the list out of it,
// then the temporary ones. Each must keep its files through a power cut.
std::vector<std::string> pending_folders(const std::string& board) {
    std::vector<std::string> v;
    if (!board.empty())
        v.push_back(board);
    const char* tmp = std::getenv("TMPDIR");
    if (tmp != nullptr && tmp[0] == '/')
        v.emplace_back(tmp);
    for (const char* f : {"/tmp", "/var/tmp"})
        if (std::find(v.begin(), v.end(), f) == v.end())
            v.emplace_back(f);
    return v;
}

// The names of the whole new lists kept for the list of that identity.
std::string pending_prefix(const struct stat& old) {
    char id[64];
    std::snprintf(id, sizeof id, "userlist.pending-%jx-%jx-", static_cast<uintmax_t>(old.st_dev),
                  static_cast<uintmax_t>(old.st_ino));
    return id;
}

// A file for the new list in folder, under a name no one can take, that
// only this run can read: a file system that keeps no file's mode
// (ntfs-3g, a FAT stick) would show it to all, so its mode is checked on
// the descriptor before any byte of the list goes in.
int pending_in(const std::string& folder, const std::string& prefix, int* dir, int* out,
               std::string* name) {
    if (int e = posix::open_folder(AT_FDCWD, folder, dir))
        return e;
    int e = keeps_through_power_cut(*dir) ? 0 : error_no_pending;
    if (e == 0)
        e = posix::make_new(*dir, prefix, 0600, out, name);
    struct stat st {};
    if (e == 0 &&
        (sys.fstat(*out, &st) != 0 || (st.st_mode & 077) != 0 || st.st_uid != sys.geteuid())) {
        sys.unlinkat(*dir, name->c_str(), 0);
        e = close_with(*out, error_no_pending);
    }
    if (e != 0)
        sys.close(*dir);
    return e;
}

// Where the list's folder may not be written, the old list stays whole
// while the run waits and reads: the new one is made in a file of its own
// elsewhere, kept on a disk under a name the next run finds, and copied
// into the old at the end, on a file system whose looks can be trusted.
int copy_later(new_list& made, int at, const std::string& name, list_found* found,
               const std::string& board, handle* out) {
    if (!found->from_disk)
        return error_not_replaceable;
    int fd = -1;
    int pending_dir = -1;
    std::string pending;
    int e = error_no_pending;
    for (const std::string& folder : pending_folders(board))
        if ((e = pending_in(folder, pending_prefix(found->st), &pending_dir, &fd, &pending)) == 0)
            break;
    if (e != 0)
        return e;
    made = {};
    made.fd = fd;
    made.dir = at;
    made.name = name;
    made.had_old = true;
    made.old = found->st;
    made.from_disk = true;
    made.copy = true;
    made.old_fd = found->fd;
    made.pending_dir = pending_dir;
    made.pending = pending;
    found->fd = -1;
    *out = fd;
    return 0;
}

int open_list(void* ctx, const char* path, const char* protected_name, handle* out) {
    new_list& made = made_of(ctx);
    const auto [folder, name] = paths::split(path);
    int dir = AT_FDCWD;
    if (int e = open_folder(folder, &dir))
        return e;
    list_found found;
    struct stat user {};
    const bool user_seen = sys.fstatat(AT_FDCWD, protected_name, &user, 0) == 0;
    int e = find_list(dir, name, &found);
    // Nothing is changed before it is known not to be protected_name.
    if (e == 0 && found.fd >= 0 && user_seen && same_file(found.st, user))
        e = error_same_file;
    if (e == 0)
        e = find_file_system(dir, &found);
    const struct stat* seen = user_seen ? &user : nullptr;
    const bool regular = found.fd >= 0 && S_ISREG(found.st.st_mode);
    // A sysop's link to a published copy: the copy is made new beside the
    // file it leads to and renamed over it, so that its readers never see
    // it emptied. Only the folder the list is made for is kept.
    const int at = found.link ? found.dir : dir;
    const std::string& at_name = found.link ? found.name : name;
    bool done = false;
    // The board's folder, where a link led the list into another.
    const std::string board = found.link && found.dir != dir ? folder : "";
    if (e == 0 && regular && found.from_disk)
        e = hold_list(found, board);
    if (e == 0 && (found.fd < 0 || (regular && (!found.link || found.from_disk))))
        e = try_replace(made, at, at_name, &found, seen, out, &done);
    if (e == 0 && !done && regular)
        done = (e = copy_later(made, at, at_name, &found, board, out)) == 0;
    if (at != dir)
        close_folder(dir, 0);
    if (done)
        return 0;
    close_folder(at, 0);
    return e == 0 ? open_in_place(found, out) : (found.fd >= 0 ? close_with(found.fd, e) : e);
}

int write_all(int fd, std::span<const std::uint8_t> bytes) {
    return posix::write_all(fd, bytes.data(), bytes.size());
}

// The bytes of from copied into the old list, open as old, whose look is
// st: everything that can fail before it is emptied comes first (a full
// disk leaves it as it was); *changed says when a failure came after.
int copy_into(int old, const struct stat& st, int from, bool* changed) {
    // Room for the whole new list where the old one was, asked before it
    // is touched.
    struct stat whole {};
    struct statfs fs {};
    if (sys.fstat(from, &whole) != 0 || sys.fstatfs(old, &fs) != 0)
        return errno;
    const auto room = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_bsize +
                      static_cast<std::uint64_t>(st.st_blocks) * 512;
    if (room < static_cast<std::uint64_t>(whole.st_size) + static_cast<std::uint64_t>(fs.f_bsize))
        return ENOSPC;
    std::uint8_t buf[65536];
    ssize_t n = sys.pread(from, buf, sizeof buf, 0);
    if (n < 0)
        return errno;
    if (int e = block_and_truncate(old, st); e != 0)
        return e;
    *changed = true;
    for (off_t at = 0; n > 0; n = sys.pread(from, buf, sizeof buf, at)) {
        if (int e = write_all(old, {buf, static_cast<std::size_t>(n)}); e != 0)
            return e;
        at += n;
    }
    if (n < 0)
        return errno;
    return sys.fsync(old) == 0 ? 0 : errno;
}

// Where the old list may not be replaced (a sticky folder, and the list
// another user's; a folder this user may not write), the new list's bytes
// are copied into the old one, on a file system whose looks can be trusted.
// The whole new list is on the disk under its name first (beside the old
// one, or where copy_later kept it), so that a power cut in the copy
// leaves it whole there, for the next run to put in place.
int copy_in_place(new_list& made, bool* changed) {
    if (!made.from_disk)
        return error_not_replaceable;
    const int old = sys.openat(made.dir, made.name.c_str(),
                               O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0);
    if (old < 0)
        return errno;
    struct stat st {};
    if (sys.fstat(old, &st) != 0)
        return close_with(old, errno);
    if (!same_inode(st, made.old))
        return close_with(old, error_taken);
    if (int e = sync_folder(made.copy ? made.pending_dir : made.dir); e != 0)
        return close_with(old, e);
    if (int e = copy_into(old, st, made.fd, changed); e != 0)
        return close_with(old, e);
    sys.close(old);
    // Copied whole: the kept one is no longer needed.
    if (made.copy && names_file(made.pending_dir, made.pending.c_str(), made.fd) == 0 &&
        sys.unlinkat(made.pending_dir, made.pending.c_str(), 0) == 0) {
        made.pending.clear();
        sync_folder(made.pending_dir);
    }
    return 0;
}

// A whole list that a run kept for this list before a power cut or a kill
// cut its copy short is put in place first, so that the list is whole
// while this run waits: the newest of them, of this user's, that no run
// holds. The old list's lock, held, keeps other runs away meanwhile.
// One whole list kept for this list: of this user's, of one name, held by
// no run; copied in and removed.
bool put_one_in_place(int d, const char* name, int old, const struct stat& st) {
    const int fd =
        sys.openat(d, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0);
    if (fd < 0)
        return false;
    struct stat kept {};
    bool changed = false;
    const bool put = sys.fstat(fd, &kept) == 0 && S_ISREG(kept.st_mode) &&
                     kept.st_uid == sys.geteuid() && kept.st_nlink == 1 &&
                     sys.flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                     copy_into(old, st, fd, &changed) == 0 && names_file(d, name, fd) == 0 &&
                     sys.unlinkat(d, name, 0) == 0;
    sys.close(fd);
    return put;
}

void put_pending_in_place(int old, const struct stat& st, const std::string& board) {
    const std::string prefix = pending_prefix(st);
    for (const std::string& folder : pending_folders(board)) {
        int d = -1;
        if (posix::open_folder(AT_FDCWD, folder, &d) != 0)
            continue;
        const int scan = sys.openat(d, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        DIR* names = scan < 0 ? nullptr : sys.fdopendir(scan);
        if (names == nullptr && scan >= 0)
            sys.close(scan);
        bool cleared = false;
        while (const struct dirent* entry = names != nullptr ? sys.readdir(names) : nullptr)
            if (std::string_view(entry->d_name).starts_with(prefix))
                cleared = put_one_in_place(d, entry->d_name, old, st) || cleared;
        if (names != nullptr)
            sys.closedir(names);
        if (cleared)
            sync_folder(d);
        sys.close(d);
    }
}

// The rename, checked before and after that the names lead to the run's
// own file, and then the folder on the disk.
int place_list(void* ctx, handle h, bool* changed) {
    new_list& made = made_of(ctx);
    *changed = false;
    const int fd = static_cast<int>(h);
    if (made.fd != fd)
        return 0;
    if (made.copy)
        return copy_in_place(made, changed);
    const int e = posix::commit_replacement(&made.r, made.name.c_str());
    if (made.r.temp.empty())
        posix::disarm_stop();
    if (!made.r.temp.empty())
        return (e == EPERM || e == EACCES) && made.had_old ? copy_in_place(made, changed) : e;
    *changed = true;
    // A name that another run's list took meanwhile is no loss: this list
    // was whole when it took the name, and the later one is too.
    return e == error_taken ? 0 : e;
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
    // A link is followed only where this user, root or the folder's owner
    // made it: another user's could show a file of this user's in the list.
    struct stat st {};
    int dir = -1;
    std::string at;
    uid_t lead = posix::no_lead;
    if (int e = posix::resolve(AT_FDCWD, name, &dir, &at, &lead))
        return e;
    const auto done = [dir](int e) {
        if (dir != AT_FDCWD)
            sys.close(dir);
        return e;
    };
    if (sys.fstatat(dir, at.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return done(errno);
    if (!S_ISREG(st.st_mode))
        return done(S_ISDIR(st.st_mode) ? EISDIR : error_not_regular);
    // O_NONBLOCK: a file swapped for a FIFO meanwhile fails at once instead
    // of hanging the run, and so does one under another process's lease.
    int fd =
        sys.openat(dir, at.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0);
    const int open_error = errno;
    done(0);
    if (fd < 0)
        return open_error == EWOULDBLOCK ? error_locked
               : open_error == ELOOP     ? error_not_regular
                                         : open_error;
    if (sys.fstat(fd, &st) != 0)
        return close_with(fd, errno);
    if (!S_ISREG(st.st_mode))
        return close_with(fd, error_not_regular);
    // A root run reads through the board user's link only what that user may.
    if (int e = posix::owned_by_lead(fd, lead))
        return close_with(fd, e);
    // Where a cache may answer, the pages it kept are dropped, so that these
    // reads, the second ones above all, ask the file's own server.
    int e = 0;
    if (!answers_from_disk(fd, &e) && (e != 0 || sys.fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0))
        return close_with(fd, e != 0 ? e : errno);
    // A lock that cannot be asked about is no hold: the look says so.
    bool locked = false;
    lock_query(fd, &locked);
    if (locked)
        return close_with(fd, error_locked);
    *out = fd;
    return 0;
}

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
                .modified = time_of(sx.stx_mtime),
                .changed = time_of(sx.stx_ctime)};
    } else {
        if (errno != EINVAL && errno != ENOSYS)
            return errno;
        struct stat st {};
        if (sys.fstat(fd, &st) != 0)
            return errno;
        *out = {
            .size = st.st_size, .modified = time_of(st.st_mtim), .changed = time_of(st.st_ctim)};
    }
    out->lock_unknown = lock_query(fd, &out->locked);
    int e = 0;
    out->cached = !answers_from_disk(fd, &e);
    return e;
}

int read_at(void*, handle h, std::int64_t offset, std::span<std::uint8_t> buf, std::size_t* got) {
    return posix::read_at(static_cast<int>(h), buf.data(), buf.size(), static_cast<off_t>(offset),
                          got);
}

int write(void*, handle h, std::span<const std::uint8_t> bytes) {
    return write_all(static_cast<int>(h), bytes);
}

// A new list that was never put in place goes with its descriptor, and
// only if its name still leads to it: the old list stays as it was.
int close(void* ctx, handle h) {
    new_list& made = made_of(ctx);
    const int fd = static_cast<int>(h);
    if (made.fd != fd)
        return sys.close(fd) == 0 ? 0 : errno;
    if (!made.pending.empty() && names_file(made.pending_dir, made.pending.c_str(), fd) == 0)
        sys.unlinkat(made.pending_dir, made.pending.c_str(), 0);
    if (made.pending_dir >= 0)
        sys.close(made.pending_dir);
    if (made.old_fd >= 0)
        sys.close(made.old_fd);
    const int e =
        made.r.fd == fd ? posix::discard_replacement(&made.r) : (sys.close(fd) == 0 ? 0 : errno);
    posix::disarm_stop();
    close_folder(made.dir, 0);
    made = {};
    return e;
}

// A list that is no file (a FIFO, a terminal) has nothing to put on a disk.
int sync(void*, handle h) {
    if (sys.fsync(static_cast<int>(h)) == 0 || errno == EINVAL)
        return 0;
    return errno;
}

// Resumed for the rest of its time whenever a signal cuts it short.
void pause(void*, unsigned milliseconds) {
    timespec left{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1000000L};
    while (sys.nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void print(void*, channel c, std::string_view text) {
    console::print(text, c == channel::out);
}

// A line of the layer's own about a file, as the run words its failures.
void say(const std::string& name, const std::string& why) {
    print(nullptr, channel::err, "userlist: " + name + ": " + why + "\n");
}

std::string reason(void*, int error) {
    return console::reason(error);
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
    static layer state;
    static const platform posix{.ctx = &state,
                                .open_list = open_list,
                                .place_list = place_list,
                                .open_user = open_user,
                                .look = look,
                                .read_at = read_at,
                                .write = write,
                                .sync = sync,
                                .close = close,
                                .pause = pause,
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
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sys.sigaction(SIGPIPE, &ign, nullptr);
    sys.sigaction(SIGXFSZ, &ign, nullptr);
    posix::remove_on_stop();
    // Started with standard output or error closed, the list would take
    // their number and the messages would land in it.
    for (int fd = 0; fd <= 2; ++fd) {
        if (sys.fcntl_fd(fd, F_GETFD) == -1 && sys.open("/dev/null", O_RDWR) != fd)
            break;
    }
}

} // namespace userlist
