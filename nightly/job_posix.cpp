// SPDX-License-Identifier: MIT
// The nightly job's POSIX layer: every folder held by a descriptor, every
// file opened relative to it, never through a link, never blocking.
#include "console.h"
#include "job_platform.h"
#include "job_run.h"
#include "posix_calls.h"
#include "posix_files.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace userlist::job {

namespace {

posix_calls& sys = posix_system();

// A stop that came, and the tool to pass it to; a handler may touch only these.
volatile std::sig_atomic_t stop_signal = 0;
volatile pid_t tool_pid = 0;

void on_stop(int sig) {
    stop_signal = sig;
    if (tool_pid > 0)
        sys.kill(-tool_pid, sig);
}

struct layer {
    const char* tool;
    unsigned limit = tool_time_limit_s;
};

int fd_of(handle h) {
    return static_cast<int>(h);
}
int at_dir(handle h) {
    return h == no_handle ? AT_FDCWD : fd_of(h);
}

file_id id_of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Reached one name at a time, through links that trusted() lets lead it.
int do_open_folder(void*, handle at, const char* path, handle* out) {
    int fd = -1;
    if (int e = posix::open_folder(at_dir(at), path, &fd))
        return e;
    *out = fd;
    return 0;
}

int do_find(void*, handle at, const char* name, handle* dir, std::string* out) {
    int found = -1;
    uid_t lead = posix::no_lead;
    if (int e = posix::resolve(at_dir(at), name, &found, out, &lead))
        return e;
    // A name of "/" itself: its folder is "/".
    const bool absolute = out->starts_with('/');
    const int from = absolute ? AT_FDCWD : found;
    const int fd = sys.openat(from, absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    int e = fd < 0 ? errno : 0;
    if (absolute)
        out->erase(0, out->find_first_not_of('/'));
    // Another user's link ends only at that user's file, which must be there.
    if (e == 0 && lead != posix::no_lead) {
        const int file = sys.openat(fd, out->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
        e = file < 0 ? errno : posix::close_with(file, posix::owned_by_lead(file, lead));
    }
    if (found >= 0 && found != at_dir(at))
        sys.close(found);
    if (e != 0)
        return fd >= 0 ? posix::close_with(fd, e) : e;
    *dir = fd;
    return 0;
}

bool owner_trusted(uid_t owner) {
    return owner == 0 || owner == sys.geteuid();
}

int do_folder(void*, handle dir, folder_facts* out) {
    struct stat st;
    if (sys.fstat(fd_of(dir), &st) != 0)
        return errno;
    out->id = id_of(st);
    out->open_to_all = (st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0;
    out->trusted = owner_trusted(st.st_uid);
    out->owner = st.st_uid;
    out->others_may_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || !out->trusted;
    return 0;
}

int do_look(void*, handle dir, const char* name, entry* out) {
    struct stat st;
    *out = {};
    if (sys.fstatat(fd_of(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    out->what = S_ISLNK(st.st_mode) ? kind::link : S_ISREG(st.st_mode) ? kind::file : kind::other;
    out->id = id_of(st);
    return 0;
}

int do_read_link(void*, handle dir, const char* name, std::string* out) {
    char buf[4096];
    const ssize_t n = sys.readlinkat(fd_of(dir), name, buf, sizeof buf);
    if (n < 0)
        return errno;
    if (static_cast<std::size_t>(n) == sizeof buf)
        return ENAMETOOLONG;
    out->assign(buf, static_cast<std::size_t>(n));
    return 0;
}

int do_close(void*, handle h) {
    return sys.close(fd_of(h)) == 0 ? 0 : errno;
}

int do_open_file(void*, handle dir, const char* name, bool write, handle* out, file_facts* facts) {
    const int flags =
        (write ? O_RDWR | O_APPEND : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    const int fd = sys.openat(fd_of(dir), name, flags, 0);
    if (fd < 0)
        // A link in the name's place, or a FIFO with no reader.
        return errno == ELOOP || errno == ENXIO ? error_not_regular : errno;
    struct stat st = {};
    const int e = sys.fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : error_not_regular;
    if (e != 0) {
        sys.close(fd);
        return e;
    }
    facts->id = id_of(st);
    facts->modified = std::int64_t{st.st_mtim.tv_sec};
    facts->mode = st.st_mode & 0777;
    facts->size = st.st_size;
    facts->trusted = owner_trusted(st.st_uid);
    facts->owner = st.st_uid;
    facts->links = static_cast<std::uint32_t>(st.st_nlink);
    *out = fd;
    return 0;
}

int do_read_part(void*, handle f, std::int64_t offset, std::size_t n, std::string* out) {
    // Grown, never filled first: a pass reads a list through one string.
    out->resize(n);
    std::size_t got = 0;
    const int e = posix::read_at(fd_of(f), out->data(), n, static_cast<off_t>(offset), &got);
    out->resize(got);
    return e;
}

int do_create(void*, handle dir, const char* name, handle* out) {
    const int fd = sys.openat(
        fd_of(dir), name,
        O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0)
        return errno;
    *out = fd;
    return 0;
}

// Other writers hold the lock for a write's time; one that holds it for
// longer (a reader's own flock) is not waited for past ten seconds: the
// line then goes in all the same, in its one write.
int do_append(void*, handle f, std::string_view bytes, std::int64_t torn) {
    const int fd = fd_of(f);
    bool locked = false;
    for (int tries = 0; tries < 200 && !locked; ++tries) {
        locked = sys.flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (!locked && errno != EWOULDBLOCK && errno != EINTR)
            break;
        const struct timespec pause = {0, 50'000'000};
        if (!locked)
            sys.nanosleep(&pause, nullptr);
    }
    int e = 0;
    struct stat st {};
    char last = 1;
    std::size_t got = 0;
    if (torn >= 0 && sys.fstat(fd, &st) == 0 && st.st_size > torn &&
        posix::read_at(fd, &last, 1, st.st_size - 1, &got) == 0 && got == 1 && last == '\0' &&
        sys.ftruncate(fd, torn) != 0)
        e = errno;
    // A write cut short (a full disk) leaves the log as it was, not with
    // a part of a line that no later night would end.
    const bool sized = e == 0 && sys.fstat(fd, &st) == 0;
    if (e == 0 && !sized)
        e = errno;
    if (e == 0)
        e = posix::write_all(fd, bytes.data(), bytes.size());
    if (e == 0 && sys.fsync(fd) != 0)
        e = errno;
    if (e != 0 && sized && sys.ftruncate(fd, st.st_size) == 0)
        sys.fsync(fd);
    if (locked)
        sys.flock(fd, LOCK_UN);
    return e;
}

// Both programs' one way to replace a file: begun here, put in place by
// do_rename, its folder put on the disk by do_sync_folder.
int do_make_new(void*, handle dir, handle like, std::uint32_t mode, std::uint32_t never,
                handle* out, std::string* name) {
    posix::replacement r;
    std::vector<std::string> said;
    // What could not be carried over leaves it its owner's alone, and is said.
    const int e =
        posix::begin_replacement(fd_of(dir), made_prefix, like == no_handle ? -1 : fd_of(like),
                                 mode & 0777, never, &r, &said);
    for (const std::string& line : said)
        console::print(std::string(job_name) + ": " + line + "\n");
    if (e != 0)
        return e;
    *name = r.temp;
    *out = r.fd;
    return 0;
}

int do_write(void*, handle f, std::string_view bytes) {
    return posix::write_all(fd_of(f), bytes.data(), bytes.size());
}

int do_truncate(void*, handle f) {
    return sys.ftruncate(fd_of(f), 0) == 0 ? 0 : errno;
}
int do_sync(void*, handle f) {
    return sys.fsync(fd_of(f)) == 0 ? 0 : errno;
}

int do_rename(void*, handle dir, handle f, const char* from, const char* to) {
    posix::replacement r{.dir = fd_of(dir), .temp = from, .fd = fd_of(f)};
    return posix::place_replacement(&r, to);
}

int do_remove(void*, handle dir, const char* name) {
    return sys.unlinkat(fd_of(dir), name, 0) == 0 || errno == ENOENT ? 0 : errno;
}

int do_sync_folder(void*, handle dir) {
    return posix::sync_folder(fd_of(dir));
}

// A folder that an earlier release of the job made for its copies: its
// user's, holding its mark; what it held goes with it.
constexpr const char* old_mark = ".userlist-nightly-folder";
bool clear_old_folder(int dir, const char* name, const struct stat& st) {
    if (!S_ISDIR(st.st_mode) || st.st_uid != sys.geteuid())
        return false;
    const int fd = sys.openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0)
        return false;
    struct stat now;
    struct stat mark;
    const bool ours = sys.fstat(fd, &now) == 0 && now.st_ino == st.st_ino &&
                      sys.fstatat(fd, old_mark, &mark, AT_SYMLINK_NOFOLLOW) == 0 &&
                      S_ISREG(mark.st_mode);
    if (ours) {
        sys.unlinkat(fd, "new", 0);
        sys.unlinkat(fd, old_mark, 0);
    }
    sys.close(fd);
    return ours && sys.unlinkat(dir, name, AT_REMOVEDIR) == 0;
}

// The job's files, and the folders of an earlier release.
int do_clear_leftovers(void*, handle dir) {
    posix::sweep(fd_of(dir), made_prefix, false, nullptr, clear_old_folder);
    return 0;
}

int do_lock(void*, handle dir, handle* out) {
    const int fd =
        sys.openat(fd_of(dir), lock_file,
                   O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0660);
    if (fd < 0)
        return errno == ELOOP || errno == ENXIO ? error_not_regular : errno;
    struct stat st;
    struct stat folder;
    int e = 0;
    if (sys.fstat(fd, &st) != 0 || sys.fstat(fd_of(dir), &folder) != 0)
        e = errno;
    // One name: never another name of user.bbs, which the lock would hold.
    else if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
        e = error_not_regular;
    // Another user's lock, made before the first night, would let its owner
    // or anyone it let in hold up every night.
    else if (st.st_uid != sys.geteuid() && st.st_uid != 0)
        e = posix::not_own(st.st_uid);
    else if (st.st_uid == sys.geteuid()) {
        // The board's group may open it, and nobody else, who could hold
        // up every night with a lock of his own.
        if (st.st_gid != folder.st_gid)
            sys.fchown(fd, static_cast<uid_t>(-1), folder.st_gid);
        if ((st.st_mode & 0777) != 0660 && sys.fchmod(fd, 0660) != 0)
            e = errno;
    }
    if (e == 0 && sys.flock(fd, LOCK_EX | LOCK_NB) != 0)
        e = errno == EWOULDBLOCK ? error_list_busy : errno;
    if (e != 0) {
        sys.close(fd);
        return e;
    }
    *out = fd;
    return 0;
}

std::int64_t now_ms() {
    struct timespec t = {};
    sys.clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1'000'000;
}

// Keeps the first kept_output bytes of a stream, and counts the rest.
void keep(std::string* into, std::uint64_t* dropped, const char* bytes, std::size_t n) {
    const std::size_t room = into->size() < kept_output ? kept_output - into->size() : 0;
    into->append(bytes, n < room ? n : room);
    *dropped += n - (n < room ? n : room);
}

// Reads what the ready pipes hold; a pipe that ends is taken out.
void read_ready(struct pollfd (&fds)[2], tool_result* r, int* open) {
    std::string* into[2] = {&r->out, &r->err};
    std::uint64_t* dropped[2] = {&r->out_dropped, &r->err_dropped};
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0)
            continue;
        char buf[65536];
        const ssize_t n = sys.read(fds[i].fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            fds[i].fd = -1;
            --*open;
            continue;
        }
        keep(into[i], dropped[i], buf, static_cast<std::size_t>(n));
    }
}

// Reads what the tool says on both pipes until it closes them. Past its
// time the tool and all it started are stopped, then killed; pipes that
// something it started still holds are let go of after a last grace. A
// stop of the job's, which its handler passed on, gets a short grace too
// before the kill: the night ends within seconds whatever the tool does.
int drain(pid_t pid, int out, int err, unsigned limit, tool_result* r) {
    struct pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    constexpr std::int64_t grace_ms = 10'000;
    constexpr std::int64_t stop_grace_ms = 3'000;
    std::int64_t deadline = now_ms() + std::int64_t{limit} * 1000;
    int stage = 0; // 0 running, 1 stopped, 2 killed
    bool stopping = false;
    int open = 2;
    while (open > 0) {
        if (stop_signal != 0 && !stopping) {
            stopping = true;
            if (stage == 0) {
                stage = 1;
                deadline = std::min(deadline, now_ms() + stop_grace_ms);
            }
        }
        const std::int64_t left = deadline - now_ms();
        if (left <= 0) {
            if (stage == 2)
                return 0;
            r->timed_out = r->timed_out || !stopping;
            sys.kill(-pid, stage == 0 ? SIGTERM : SIGKILL);
            ++stage;
            deadline = now_ms() + grace_ms;
            continue;
        }
        const int ready = sys.poll(fds, 2, static_cast<int>(left < 1000 ? left : 1000));
        if (ready < 0 && errno != EINTR)
            return errno;
        if (ready > 0)
            read_ready(fds, r, &open);
    }
    return 0;
}

// What the tool's process does between the fork and its exec: the stops'
// default actions, a group of its own (so that a stop or the time limit
// reaches all it starts, whatever keeps its pipes), an end when the job's
// own ends however it ends, its output the pipes, its working folder the
// board's, no signal blocked. Gives the error of the step that failed.
int exec_tool(const char* tool, int dir, int out, int err, pid_t job) {
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGXFSZ})
        sys.sigaction(sig, &dfl, nullptr);
    if (sys.setpgid(0, 0) != 0 || sys.prctl(PR_SET_PDEATHSIG, SIGTERM) != 0)
        return errno;
    // A job that died before the child asked sends it nothing: it ends here.
    if (sys.getppid() != job)
        return ESRCH;
    sigset_t none;
    sigemptyset(&none);
    if (sys.dup2(out, 1) < 0 || sys.dup2(err, 2) < 0 || sys.fchdir(dir) != 0 ||
        sys.sigprocmask(SIG_SETMASK, &none, nullptr) != 0)
        return errno;
    char* argv[] = {const_cast<char*>(tool), nullptr};
    sys.execve(tool, argv, environ);
    return errno;
}

// The tool started, with nothing of the job's open but its pipes (all the
// rest is close-on-exec). Every signal stays blocked across the fork, so
// that no handler of the job's ever runs in the child; the child says on a
// pipe of its own why it could not become the tool, and an exec closes
// that pipe unsaid.
int start_tool(const char* tool, int dir, int out, int err, pid_t* pid) {
    int report[2] = {-1, -1};
    if (sys.pipe2(report, O_CLOEXEC) != 0)
        return errno;
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    int e = sys.sigprocmask(SIG_SETMASK, &all, &before) != 0 ? errno : 0;
    pid_t child = -1;
    if (e == 0) {
        const pid_t job = sys.getpid();
        child = sys.fork();
        if (child == 0) {
            const int failed = exec_tool(tool, dir, out, err, job);
            (void)sys.write(report[1], &failed, sizeof failed);
            ::_exit(127);
        }
        if (child < 0)
            e = errno;
        sys.sigprocmask(SIG_SETMASK, &before, nullptr);
    }
    sys.close(report[1]);
    if (e == 0) {
        int said = 0;
        ssize_t n = -1;
        while ((n = sys.read(report[0], &said, sizeof said)) < 0 && errno == EINTR) {
        }
        if (n == static_cast<ssize_t>(sizeof said)) {
            e = said;
            while (sys.waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
        } else
            *pid = child;
    }
    sys.close(report[0]);
    return e;
}

// What the tool says and how it ended. The pipes are closed before the
// wait, so that a tool still writing is not left blocked on a pipe that
// nobody reads.
int await_tool(pid_t pid, int out, int err, unsigned limit, tool_result* r) {
    tool_pid = pid;
    // A stop that came while it started: passed on now.
    if (stop_signal != 0)
        sys.kill(-pid, stop_signal);
    int e = drain(pid, out, err, limit, r);
    sys.close(out);
    sys.close(err);
    int ws = 0;
    pid_t waited = -1;
    while ((waited = sys.waitpid(pid, &ws, 0)) < 0 && errno == EINTR) {
    }
    if (waited < 0 && e == 0)
        e = errno;
    tool_pid = 0;
    r->status = WIFEXITED(ws) ? WEXITSTATUS(ws) : WIFSIGNALED(ws) ? 128 + WTERMSIG(ws) : 255;
    // A fault or an abort of its own; a stop passed on to it is no crash.
    const int sig = WIFSIGNALED(ws) ? WTERMSIG(ws) : 0;
    r->crashed = sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE ||
                 sig == SIGABRT || sig == SIGSYS || sig == SIGTRAP;
    return e;
}

int do_run_tool(void* ctx, handle dir, tool_result* r) {
    const char* tool = static_cast<layer*>(ctx)->tool;
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    pid_t pid = -1;
    int start_error = 0;
    if (sys.pipe2(out, O_CLOEXEC) != 0 || sys.pipe2(err, O_CLOEXEC) != 0)
        start_error = errno;
    else
        start_error = start_tool(tool, fd_of(dir), out[1], err[1], &pid);
    for (int fd : {out[1], err[1]})
        if (fd >= 0)
            sys.close(fd);
    if (start_error != 0) {
        for (int fd : {out[0], err[0]})
            if (fd >= 0)
                sys.close(fd);
        r->start_error = start_error;
        r->status = start_error == ENOENT ? 127 : 126;
        return 0;
    }
    return await_tool(pid, out[0], err[0], static_cast<layer*>(ctx)->limit, r);
}

int do_stopped(void*) {
    return stop_signal;
}

std::string do_date(void*, bool now, std::int64_t seconds) {
    struct timespec clock = {};
    if (now)
        sys.clock_gettime(CLOCK_REALTIME, &clock);
    const std::time_t t = now ? clock.tv_sec : static_cast<std::time_t>(seconds);
    struct tm tm = {};
    char buf[48] = "0000-00-00 00:00:00";
    if (::localtime_r(&t, &tm) != nullptr)
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

bool do_denied(void*, int error) {
    return error == EACCES || error == EPERM || error == EROFS;
}

} // namespace

std::string tool_path() {
    // Named for a test or a trial: fixed to an absolute path now, before
    // anything changes the working folder.
    if (const char* named = std::getenv("USERLIST"); named != nullptr && *named != '\0') {
        if (named[0] == '/')
            return named;
        // A relative one that cannot be made absolute is refused: the
        // folder it would be taken in is the board's, which others may fill.
        char here[4096];
        return sys.getcwd(here, sizeof here) != nullptr ? std::string(here) + "/" + named : "";
    }
    // Beside the job's own executable, as the system knows it.
    char self[4096];
    const ssize_t n = sys.readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string beside(self, static_cast<std::size_t>(n));
        beside.erase(beside.rfind('/') + 1);
        beside += "userlist";
        if (sys.faccessat(AT_FDCWD, beside.c_str(), X_OK, 0) == 0)
            return beside;
    }
    return USERLIST_INSTALLED_TOOL;
}

job_platform native_job_platform(const char* tool, unsigned limit) {
    static layer l;
    l.tool = tool;
    l.limit = limit;
    return {.ctx = &l,
            .open_folder = do_open_folder,
            .find = do_find,
            .folder = do_folder,
            .look = do_look,
            .read_link = do_read_link,
            .open_file = do_open_file,
            .read_part = do_read_part,
            .create = do_create,
            .append = do_append,
            .make_new = do_make_new,
            .write = do_write,
            .truncate = do_truncate,
            .sync = do_sync,
            .close = do_close,
            .rename = do_rename,
            .remove = do_remove,
            .sync_folder = do_sync_folder,
            .clear_leftovers = do_clear_leftovers,
            .lock = do_lock,
            .run_tool = do_run_tool,
            .stopped = do_stopped,
            .date = do_date,
            .print = [](void*, std::string_view text) { console::print(text); },
            .reason = [](void*, int error) { return console::reason(error); },
            .denied = do_denied,
            .eol = "\n"};
}

std::vector<std::string> arguments(int argc, char** argv) {
    return {argv, argv + argc};
}

void set_up_job_process() {
    struct sigaction sa = {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sys.sigaction(sig, &sa, nullptr);
    // Standard descriptors that are closed would be taken by the first
    // files the job opens, and the tool's output would go into them.
    for (int fd = 0; fd <= 2; ++fd)
        if (sys.fcntl_fd(fd, F_GETFD) < 0 && sys.open("/dev/null", O_RDWR) < 0)
            ::_exit(exit_refused);
    struct sigaction ign = {};
    ign.sa_handler = SIG_IGN;
    sys.sigaction(SIGPIPE, &ign, nullptr);
    // A file-size limit fails the write, which the job reports, instead of
    // killing it with the board's lock held and nothing put back.
    sys.sigaction(SIGXFSZ, &ign, nullptr);
    // A launcher that ignores SIGCHLD would leave no tool to wait for.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sys.sigaction(SIGCHLD, &dfl, nullptr);
}

} // namespace userlist::job
