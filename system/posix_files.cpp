// SPDX-License-Identifier: MIT
// What both programs do with files on POSIX systems, once.
#include "posix_files.h"

#include "errors.h"

#include <cerrno>
#include <csignal>
#include <cstring>

namespace userlist::posix {

namespace {

posix_calls& sys = posix_system();

uid_t last_refused = 0;

// Links followed in one walk, as the kernel allows.
constexpr int max_links = 40;

// What one walk has been through: the links it followed, and the user
// whose link it followed, if not root's or this run's, whose files alone
// it may then reach.
struct walk_state {
    int links = 0;
    uid_t lead = no_lead;
};

// Why a step was refused: the owner it names, kept for the reason.
int refuse(uid_t owner) {
    last_refused = owner;
    return error_untrusted;
}

// The owner of a folder held by descriptor (or the current one), or of "/"
// for an absolute name, which starts there.
int owner_of(int dir, bool absolute, uid_t* out) {
    struct stat st {};
    if (sys.fstatat(dir, absolute ? "/" : ".", &st, 0) != 0)
        return errno;
    *out = st.st_uid;
    return 0;
}

int walk(int dir, std::string_view path, int* out_dir, std::string* out_name, walk_state* w);

// Where the link name in dir leads, if its owner may lead this run: the
// walk goes on from there. A link is never changed in place, so the same
// link seen before and after its text was read is the one that was read.
int follow(int dir, const std::string& name, int* out_dir, std::string* out_name, walk_state* w) {
    if (++w->links > max_links)
        return ELOOP;
    struct stat before {};
    struct stat after {};
    uid_t folder = 0;
    if (sys.fstatat(dir, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (int e = owner_of(dir, name.starts_with('/'), &folder))
        return e;
    if (!S_ISLNK(before.st_mode))
        return EAGAIN;
    if (!safe_step(folder, before.st_uid))
        return refuse(before.st_uid);
    // Another user's link leads only to that user's files: through it the
    // run does nothing that user could not do.
    const uid_t owner = before.st_uid;
    if (owner != 0 && owner != sys.geteuid()) {
        if (w->lead != no_lead && w->lead != owner)
            return refuse(owner);
        w->lead = owner;
    }
    char to[4096];
    const ssize_t n = sys.readlinkat(dir, name.c_str(), to, sizeof to);
    if (n < 0)
        return errno;
    if (static_cast<std::size_t>(n) == sizeof to)
        return ENAMETOOLONG;
    if (sys.fstatat(dir, name.c_str(), &after, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (after.st_dev != before.st_dev || after.st_ino != before.st_ino ||
        after.st_uid != before.st_uid)
        return error_moved;
    // A link named by an absolute name is in "/", where its text leads from.
    std::string target(name.starts_with('/') && (n == 0 || to[0] != '/') ? 1 : 0, '/');
    target.append(to, static_cast<std::size_t>(n));
    return walk(dir, target, out_dir, out_name, w);
}

constexpr int folder_flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The folder of that name in at, by itself, checked on the descriptor it
// took, so that a folder swapped in meanwhile is the one judged.
int enter(int at, const std::string& name, int* next) {
    *next = sys.openat(at, name.c_str(), folder_flags, 0);
    if (*next < 0)
        return errno;
    uid_t from = 0;
    uid_t to = 0;
    int e = owner_of(at, name.starts_with('/'), &from);
    if (e == 0)
        e = owner_of(*next, false, &to);
    // Up a level, the folder above is judged from the one below.
    if (e == 0 && !(name == ".." ? safe_step(to, from) : safe_step(from, to)))
        e = refuse(to);
    if (e != 0) {
        sys.close(*next);
        *next = -1;
    }
    return e;
}

// The folder name in at leads to, by itself or through a link that may
// lead there.
int step(int at, const std::string& name, int* next, walk_state* w) {
    const int e = enter(at, name, next);
    if (e != ENOTDIR && e != ELOOP)
        return e;
    int link_dir = -1;
    std::string link_name;
    if (int f = follow(at, name, &link_dir, &link_name, w))
        return f == EAGAIN ? ENOTDIR : f;
    const int g = enter(link_dir, link_name, next);
    if (link_dir != at && link_dir >= 0)
        sys.close(link_dir);
    return g == ELOOP ? error_moved : g;
}

// The last name in at: itself, missing, or where a link that may lead
// there leads.
int last_name(int at, const std::string& name, int* out_dir, std::string* out_name, walk_state* w) {
    struct stat st {};
    const int e = sys.fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ? errno : 0;
    if (e != 0 && e != ENOENT)
        return e;
    if (e == 0 && S_ISLNK(st.st_mode)) {
        const int f = follow(at, name, out_dir, out_name, w);
        return f == EAGAIN ? error_moved : f;
    }
    *out_dir = at;
    *out_name = name;
    return 0;
}

// One name after another; *out_dir is dir itself or a descriptor of its own.
int walk(int dir, std::string_view path, int* out_dir, std::string* out_name, walk_state* w) {
    if (path.empty())
        return ENOENT;
    // An absolute path starts with its first name as an absolute name, not
    // from a descriptor of "/": an emulator that maps absolute names into a
    // system root of its own (qemu-user) maps that one too.
    int at = path.front() == '/' ? AT_FDCWD : dir;
    std::string lead = path.front() == '/' ? "/" : "";
    bool owned = false;
    const auto release = [&](int e) {
        if (owned)
            sys.close(at);
        return e;
    };
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string name(path.substr(0, slash));
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (name.empty() || name == ".")
            continue;
        std::string here = lead;
        here.append(name);
        lead.clear();
        if (slash == std::string_view::npos && name != "..") {
            const int e = last_name(at, here, out_dir, out_name, w);
            // Still at: the name, or a link to a bare name beside it.
            return e == 0 && *out_dir == at ? 0 : release(e);
        }
        int next = -1;
        if (int e = step(at, here, &next, w))
            return release(e);
        release(0);
        at = next;
        owned = true;
    }
    // "/" alone.
    if (!lead.empty() && (at = sys.openat(AT_FDCWD, "/", folder_flags, 0)) < 0)
        return errno;
    // A path of folders alone ("/", ".", "a/"): its last folder, by ".".
    *out_dir = at;
    out_name->assign(1, '.');
    return 0;
}

} // namespace

int close_with(int fd, int e) {
    sys.close(fd);
    return e;
}

int write_all(int fd, const void* data, std::size_t n) {
    const auto* at = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t r = sys.write(fd, at, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return errno;
        // No progress would otherwise loop for ever.
        if (r == 0)
            return ENOSPC;
        at += r;
        n -= static_cast<std::size_t>(r);
    }
    return 0;
}

int read_at(int fd, void* data, std::size_t n, off_t offset, std::size_t* got) {
    auto* at = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r = sys.pread(fd, at + done, n - done, offset + static_cast<off_t>(done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return errno;
        if (r == 0)
            break;
        done += static_cast<std::size_t>(r);
    }
    *got = done;
    return 0;
}

int names_file(int dir, const char* name, int fd) {
    struct stat a {};
    struct stat b {};
    if (sys.fstatat(dir, name, &a, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? error_taken : errno;
    if (sys.fstat(fd, &b) != 0)
        return errno;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino ? 0 : error_taken;
}

int sync_folder(int dir) {
    const int d = sys.openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (d < 0)
        return errno;
    return close_with(d, sys.fsync(d) == 0 ? 0 : errno);
}

bool safe_step(uid_t folder_owner, uid_t owner) {
    return folder_owner == 0 || owner == folder_owner || owner == sys.geteuid();
}

uid_t refused_owner() {
    return last_refused;
}

int resolve(int dir, std::string_view path, int* out_dir, std::string* out_name, uid_t* lead) {
    walk_state w;
    *out_dir = -1;
    const int e = walk(dir, path, out_dir, out_name, &w);
    if (lead != nullptr)
        *lead = w.lead;
    else if (e == 0 && w.lead != no_lead) {
        // A caller that cannot check what it opens is led by no other user.
        if (*out_dir != dir && *out_dir >= 0)
            sys.close(*out_dir);
        *out_dir = -1;
        return refuse(w.lead);
    }
    return e;
}

int not_own(uid_t owner) {
    last_refused = owner;
    return error_not_own;
}

int owned_by_lead(int fd, uid_t lead) {
    if (lead == no_lead)
        return 0;
    struct stat st {};
    if (sys.fstat(fd, &st) != 0)
        return errno;
    return st.st_uid == lead ? 0 : refuse(lead);
}

int open_folder(int dir, std::string_view path, int* out) {
    int at = -1;
    std::string name;
    uid_t lead = no_lead;
    if (int e = resolve(dir, path, &at, &name, &lead))
        return e;
    const int fd = sys.openat(at, name.c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0);
    int e = fd < 0 ? (errno == ELOOP ? error_moved : errno) : 0;
    // The last step, into the folder itself, is judged as the others.
    uid_t from = 0;
    uid_t to = 0;
    if (e == 0 && name != "." && (e = owner_of(at, name.starts_with('/'), &from)) == 0 &&
        (e = owner_of(fd, false, &to)) == 0 && !safe_step(from, to))
        e = refuse(to);
    if (e == 0)
        e = owned_by_lead(fd, lead);
    if (at != dir && at >= 0 && at != AT_FDCWD)
        sys.close(at);
    if (e != 0)
        return fd >= 0 ? close_with(fd, e) : e;
    *out = fd;
    return 0;
}

int make_new(int dir, std::string_view prefix, mode_t mode, int* out, std::string* name) {
    constexpr int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    for (int tries = 0; tries < 100; ++tries) {
        unsigned char random[8];
        if (sys.getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            return errno == 0 ? EIO : errno;
        *name = prefix;
        for (unsigned char c : random) {
            *name += "0123456789abcdef"[c >> 4];
            *name += "0123456789abcdef"[c & 15];
        }
        const int fd = sys.openat(dir, name->c_str(), flags, mode);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0)
            return errno;
        // A run that clears leftovers may have found it before it was
        // locked, and removed it: then another name.
        const bool held = sys.flock(fd, LOCK_EX | LOCK_NB) != 0;
        const int e = held ? (errno == EWOULDBLOCK ? error_taken : errno)
                           : names_file(dir, name->c_str(), fd);
        if (e != 0)
            sys.close(fd);
        if (e == error_taken)
            continue;
        if (e != 0) {
            sys.unlinkat(dir, name->c_str(), 0);
            return e;
        }
        *out = fd;
        return 0;
    }
    return EEXIST;
}

int begin_replacement(int dir, std::string_view prefix, int like, mode_t mode, mode_t never,
                      replacement* r, std::vector<std::string>* said) {
    *r = {.dir = dir, .temp = {}, .fd = -1};
    if (int e = make_new(dir, prefix, like >= 0 ? 0600 : mode & ~never, &r->fd, &r->temp))
        return e;
    if (like >= 0)
        for (std::string& line : carry_over(like, r->fd))
            said->push_back(std::move(line));
    struct stat st {};
    int e = like < 0 || never == 0 ? 0 : sys.fstat(r->fd, &st) != 0 ? errno : 0;
    if (e == 0 && like >= 0 && (st.st_mode & never) != 0 &&
        sys.fchmod(r->fd, st.st_mode & 07777 & ~never) != 0)
        e = errno;
    if (e != 0)
        discard_replacement(r);
    return e;
}

int place_replacement(replacement* r, const char* name) {
    if (int e = names_file(r->dir, r->temp.c_str(), r->fd))
        return e;
    if (sys.renameat(r->dir, r->temp.c_str(), r->dir, name) != 0)
        return errno;
    r->temp.clear();
    return names_file(r->dir, name, r->fd);
}

int commit_replacement(replacement* r, const char* name) {
    const int e = place_replacement(r, name);
    if (!r->temp.empty())
        return e;
    const int synced = sync_folder(r->dir);
    return e != 0 ? e : synced;
}

int discard_replacement(replacement* r) {
    if (r->fd < 0)
        return 0;
    if (!r->temp.empty() && names_file(r->dir, r->temp.c_str(), r->fd) == 0)
        sys.unlinkat(r->dir, r->temp.c_str(), 0);
    const int e = sys.close(r->fd) == 0 ? 0 : errno;
    *r = {};
    return e;
}

bool made_name(std::string_view name, std::string_view prefix, bool alone) {
    if (alone && name == prefix.substr(0, prefix.size() - 1))
        return true;
    if (!name.starts_with(prefix))
        return false;
    const std::string_view rest = name.substr(prefix.size());
    const auto all = [](std::string_view s, const char* of) {
        return !s.empty() && s.find_first_not_of(of) == std::string_view::npos;
    };
    if (rest.size() == 16 && all(rest, "0123456789abcdef"))
        return true;
    const std::size_t dash = rest.find('-');
    return dash != std::string_view::npos && all(rest.substr(0, dash), "0123456789") &&
           all(rest.substr(dash + 1), "0123456789");
}

namespace {

// What a stop removes: a name in a folder, set while no stop can come
// between its parts (they are set with the stops blocked).
volatile std::sig_atomic_t armed = 0;
int stop_dir = AT_FDCWD;
char stop_name[256] = {};

extern "C" void on_stop(int sig) {
    // Past the table: only calls that are safe in a handler.
    if (armed != 0)
        ::unlinkat(stop_dir, stop_name, 0);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Sets what a stop removes with the stops held back meanwhile.
void set_stop(int dir, const char* name) {
    sigset_t stops;
    sigset_t before;
    sigemptyset(&stops);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&stops, sig);
    ::sigprocmask(SIG_BLOCK, &stops, &before);
    armed = 0;
    if (name != nullptr && std::strlen(name) < sizeof stop_name) {
        std::strcpy(stop_name, name);
        stop_dir = dir;
        armed = 1;
    }
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
}

} // namespace

void remove_on_stop() {
    struct sigaction on {};
    on.sa_handler = on_stop;
    sigemptyset(&on.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction was {};
        // A stop that the process was started to ignore stays ignored.
        if (sys.sigaction(sig, nullptr, &was) == 0 && was.sa_handler != SIG_IGN)
            sys.sigaction(sig, &on, nullptr);
    }
}

void arm_stop(int dir, const std::string& name) {
    set_stop(dir, name.c_str());
}

void disarm_stop() {
    set_stop(AT_FDCWD, nullptr);
}

namespace {

// One made file that sweep found open as fd: removed where it is one of
// this user's of one name, that no run holds and that is not spare.
void clear_made(int dir, const char* name, int fd, const struct stat& st, const struct stat* spare,
                swept* r) {
    // Another name of spare is named, and left.
    if (spare != nullptr && st.st_dev == spare->st_dev && st.st_ino == spare->st_ino) {
        if (st.st_uid == sys.geteuid())
            r->spared.emplace_back(name);
        return;
    }
    if (st.st_uid != sys.geteuid() || st.st_nlink != 1)
        return;
    if (sys.flock(fd, LOCK_EX | LOCK_NB) != 0)
        r->busy = r->busy || errno == EWOULDBLOCK;
    else if (names_file(dir, name, fd) == 0 && sys.unlinkat(dir, name, 0) == 0)
        r->cleared = true;
}

} // namespace

swept sweep(int dir, std::string_view prefix, bool alone, const struct stat* spare,
            bool (*other)(int dir, const char* name, const struct stat& st)) {
    swept r;
    const int d = sys.openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    DIR* folder = d < 0 ? nullptr : sys.fdopendir(d);
    if (folder == nullptr) {
        if (d >= 0)
            sys.close(d);
        return r;
    }
    const std::string_view stem = alone ? prefix.substr(0, prefix.size() - 1) : prefix;
    while (const struct dirent* entry = sys.readdir(folder)) {
        const char* name = entry->d_name;
        if (!std::string_view(name).starts_with(stem))
            continue;
        const int fd =
            sys.openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0);
        struct stat st {};
        const bool looked = fd >= 0 ? sys.fstat(fd, &st) == 0
                                    : sys.fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (looked && S_ISREG(st.st_mode) && made_name(name, prefix, alone))
            clear_made(dir, name, fd, st, spare, &r);
        else if (looked && other != nullptr && other(dir, name, st))
            r.cleared = true;
        if (fd >= 0)
            sys.close(fd);
    }
    sys.closedir(folder);
    if (r.cleared)
        sync_folder(dir);
    return r;
}

namespace {

constexpr const char* access_acl = "system.posix_acl_access";

// The access list of old, or its bits where it has none; "" when carried.
std::string carry_access(int old, int fd, bool group, mode_t bits) {
    char value[4096];
    const ssize_t n = sys.fgetxattr(old, access_acl, value, sizeof value);
    const int e = n < 0 ? errno : 0;
    if (n >= 0 && group && sys.fsetxattr(fd, access_acl, value, static_cast<size_t>(n), 0) == 0)
        return ""; // the access list set the permission bits as well
    if (n >= 0 || (e != ENODATA && e != ENOTSUP)) {
        const std::string why =
            n >= 0 && !group ? "its group could not be given" : std::strerror(errno);
        return "Its access list could not be carried over (" + why +
               "); readable by its owner alone";
    }
    // What the folder's default access list gave the new file goes first,
    // so that its bits say all who may read it.
    if (sys.fremovexattr(fd, access_acl) != 0 && errno != ENODATA && errno != ENOTSUP)
        return std::string("Its inherited access list could not be removed (") +
               std::strerror(errno) + "); readable by its owner alone";
    sys.fchmod(fd, bits);
    return "";
}

// The user attributes of old; "" when carried.
std::string carry_attributes(int old, int fd) {
    char list[4096];
    const ssize_t all = sys.flistxattr(old, list, sizeof list);
    if (all < 0 && errno != ENOTSUP)
        return std::string("Its extended attributes could not be read (") + std::strerror(errno) +
               ")";
    char value[4096];
    for (ssize_t at = 0; at < all; at += static_cast<ssize_t>(std::strlen(list + at)) + 1) {
        const char* key = list + at;
        if (std::strncmp(key, "user.", 5) != 0)
            continue;
        const ssize_t size = sys.fgetxattr(old, key, value, sizeof value);
        if (size < 0 || sys.fsetxattr(fd, key, value, static_cast<size_t>(size), 0) != 0)
            return std::string("Its extended attribute ") + key + " could not be carried over (" +
                   std::strerror(errno) + ")";
    }
    return "";
}

} // namespace

std::vector<std::string> carry_over(int old, int fd) {
    struct stat was {};
    struct stat now {};
    if (sys.fstat(old, &was) != 0 || sys.fstat(fd, &now) != 0)
        return {std::string("Its permissions could not be read (") + std::strerror(errno) +
                "); readable by its owner alone"};
    const bool group =
        now.st_gid == was.st_gid || sys.fchown(fd, static_cast<uid_t>(-1), was.st_gid) == 0;
    // Without its group, group bits that kept the group out of what the
    // others may do would let the group in: the owner's bits alone then.
    const mode_t others = was.st_mode & 07;
    const mode_t keep = group ? 0777 : ((was.st_mode >> 3 & others) == others ? 0707 : 0700);
    std::vector<std::string> said;
    for (std::string s :
         {carry_access(old, fd, group, was.st_mode & keep), carry_attributes(old, fd)})
        if (!s.empty())
            said.push_back(std::move(s));
    return said;
}

} // namespace userlist::posix
