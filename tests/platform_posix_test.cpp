// SPDX-License-Identifier: MIT
// The POSIX layer on real files: what makes an attempt fail, that asking
// about locks never takes one, how the list is made, and each system call
// failing in turn.
#include "case_table.h"
#include "failing_posix_call.h"
#include "fixture.h"
#include "list_run.h"
#include "platform.h"
#include "posix_calls.h"
#include "reference_list.h"
#include "same_list.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace userlist {

namespace {

template <auto entry> using failing = testing::failing_posix<entry>;

// user::rw-, user 12345:---, group::r--, mask::r--, other::---, in the
// little-endian form the kernel takes: 0640, and one user kept out.
// With named, user 12345 gets those bits instead: user::rw-,
// user 12345:named, group::r--, mask::r--, other::---.
std::string access_list(std::uint32_t named = 0) {
    std::string acl;
    const auto le = [&acl](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            acl += static_cast<char>(v >> (8 * i) & 0xff);
    };
    le(2, 4);
    for (const auto& [tag, perm, id] : {std::array<std::uint32_t, 3>{0x01, 6, 0xffffffff},
                                        {0x02, named, 12345},
                                        {0x04, 4, 0xffffffff},
                                        {0x10, 4, 0xffffffff},
                                        {0x20, 0, 0xffffffff}}) {
        le(tag, 2);
        le(perm, 2);
        le(id, 4);
    }
    return acl;
}

bool creates(int, const char*, int flags, mode_t) {
    return (flags & O_CREAT) != 0;
}

// A new file beside the list, as a folder that may not be written refuses
// it; the whole new list kept elsewhere first is made.
bool creates_beside(int, const char* name, int flags, mode_t) {
    return (flags & O_CREAT) != 0 && !std::string_view(name).starts_with("userlist.pending-");
}

// While it lives, every file system reports itself as of one kind: FUSE,
// whose looks may come from a cache, or ext4, which answers from its disk,
// whatever the test's folder is on.
class reported_file_system {
  public:
    static constexpr std::uint32_t fuse = 0x65735546;
    static constexpr std::uint32_t ext4 = 0xEF53;
    explicit reported_file_system(std::uint32_t kind) {
        real = posix_system().fstatfs;
        kind_ = kind;
        posix_system().fstatfs = [](int fd, struct statfs* st) {
            const int r = real(fd, st);
            st->f_type = static_cast<decltype(st->f_type)>(kind_);
            return r;
        };
    }
    ~reported_file_system() { posix_system().fstatfs = real; }
    reported_file_system(const reported_file_system&) = delete;
    reported_file_system& operator=(const reported_file_system&) = delete;

  private:
    static inline int (*real)(int, struct statfs*) = nullptr;
    static inline std::uint32_t kind_ = 0;
};

// An environment variable set while it lives, and then as it was.
class scoped_env {
  public:
    scoped_env(const char* name, const char* value) : name_(name) {
        if (const char* was = std::getenv(name))
            was_ = was;
        ::setenv(name, value, 1);
    }
    ~scoped_env() {
        if (was_)
            ::setenv(name_, was_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    scoped_env(const scoped_env&) = delete;
    scoped_env& operator=(const scoped_env&) = delete;

  private:
    const char* name_;
    std::optional<std::string> was_;
};

bool forces_sync(int, const char*, int flags, unsigned, struct statx*) {
    return (flags & AT_STATX_FORCE_SYNC) != 0;
}

bool sets_flags(int, int cmd, int) {
    return cmd == F_SETFL;
}

class PosixLayer : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = testing::make_temp_dir("userlist-posix");
        ASSERT_NE(dir, "");
        file = dir + "/user.bbs";
        write_file(file, std::string(500, 'x'));
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    static std::string read_file(const std::string& path) {
        std::string bytes;
        std::FILE* f = std::fopen(path.c_str(), "rb");
        if (f == nullptr)
            return "(none)";
        char buf[65536];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
            bytes.append(buf, n);
        std::fclose(f);
        return bytes;
    }

    // The names in the folder that a new list of userlist.txt has.
    [[nodiscard]] std::size_t leftovers() const {
        std::size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            if (e.path().filename().string().starts_with("userlist.txt.new"))
                ++n;
        }
        return n;
    }

    [[nodiscard]] int place(handle h) const {
        bool changed = false;
        return p.place_list(p.ctx, h, &changed);
    }

    // What f writes on standard error.
    template <class F> [[nodiscard]] std::string with_err(F f) const {
        std::fflush(stderr);
        const int keep = dup(2);
        const int to = open((dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(to, 2);
        close(to);
        f();
        dup2(keep, 2);
        close(keep);
        std::string err = read_file(dir + "/err");
        unlink((dir + "/err").c_str());
        return err;
    }

    static void write_file(const std::string& path, const std::string& bytes) {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }

    // 0 when the attempt succeeds; the handle is closed again.
    [[nodiscard]] int attempt(const std::string& path) const {
        handle h = -1;
        int e = p.open_user(p.ctx, path.c_str(), &h);
        if (e == 0)
            p.close(p.ctx, h);
        return e;
    }

    const platform& p = native_platform();
    std::string dir, file;
};

TEST_F(PosixLayer, OpensAFreeRegularFile) {
    EXPECT_EQ(attempt(file), 0);
}

TEST_F(PosixLayer, MissingFileFails) {
    EXPECT_EQ(attempt(dir + "/nothing"), ENOENT);
}

TEST_F(PosixLayer, WhatIsNotARegularFileFailsAtOnceAndSaysSo) {
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/null", (dir + "/device").c_str()), 0);
    EXPECT_EQ(attempt(dir), EISDIR);
    EXPECT_EQ(attempt(dir + "/fifo"), error_not_regular); // would hang if it opened the FIFO
    EXPECT_EQ(attempt(dir + "/device"), error_not_regular);
    EXPECT_FALSE(p.held(p.ctx, error_not_regular));
}

TEST_F(PosixLayer, SymlinkToARegularFileIsFollowed) {
    ASSERT_EQ(symlink(file.c_str(), (dir + "/link").c_str()), 0);
    EXPECT_EQ(attempt(dir + "/link"), 0);
}

struct lock_case {
    const char* what;
    bool flock_kind;
    bool exclusive;
    off_t start = 100; // of a record lock: part of the file is enough
};

class HeldLock : public PosixLayer, public ::testing::WithParamInterface<lock_case> {};

TEST_P(HeldLock, ExclusiveFailsSharedDoesNot) {
    const lock_case& c = GetParam();
    // An open file description of its own is another owner, as another
    // process would be.
    int fd = open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    if (c.flock_kind) {
        ASSERT_EQ(flock(fd, c.exclusive ? LOCK_EX : LOCK_SH), 0);
    } else {
        struct flock fl {};
        fl.l_type = c.exclusive ? F_WRLCK : F_RDLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = c.start;
        fl.l_len = 10;
        ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &fl), 0);
    }
    if (c.exclusive) {
        const int e = attempt(file);
        EXPECT_EQ(e, error_locked);
        EXPECT_TRUE(p.held(p.ctx, e));
    } else {
        EXPECT_EQ(attempt(file), 0);
    }
    close(fd);
    EXPECT_EQ(attempt(file), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, HeldLock,
                         ::testing::Values(lock_case{"flock_exclusive", true, true},
                                           lock_case{"flock_shared", true, false},
                                           lock_case{"record_exclusive", false, true},
                                           lock_case{"record_shared", false, false},
                                           // The record that a board adds a user in.
                                           lock_case{"record_past_the_end", false, true, 500}),
                         case_name);

TEST_F(PosixLayer, HoldingTheFileOpenLocksNobodyOut) {
    handle h = -1;
    ASSERT_EQ(p.open_user(p.ctx, file.c_str(), &h), 0);
    int fd = open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    EXPECT_EQ(fcntl(fd, F_OFD_SETLK, &fl), 0);
    close(fd);
    p.close(p.ctx, h);
}

TEST_F(PosixLayer, SizeAndReadsFromTheOpenHandle) {
    handle h = -1;
    ASSERT_EQ(p.open_user(p.ctx, file.c_str(), &h), 0);
    file_state st{};
    EXPECT_EQ(p.look(p.ctx, h, &st), 0);
    EXPECT_EQ(st.size, 500);
    EXPECT_FALSE(st.locked);
    std::uint8_t buf[240];
    std::size_t got = 0;
    EXPECT_EQ(p.read_at(p.ctx, h, 400, std::span(buf), &got), 0);
    EXPECT_EQ(got, 100u);
    EXPECT_EQ(p.read_at(p.ctx, h, 900, std::span(buf), &got), 0);
    EXPECT_EQ(got, 0u);
    p.close(p.ctx, h);
}

TEST_F(PosixLayer, FileOverFourGigabytesOpensWithItsSizeAndReadsAtItsEnd) {
    // Sparse: 4.5 GB, and only the last 5 bytes written.
    const std::int64_t length = 4'500'000'000;
    int fd = open(file.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "tail!", 5, length - 5), 5);
    close(fd);

    handle h = -1;
    ASSERT_EQ(p.open_user(p.ctx, file.c_str(), &h), 0);
    file_state st{};
    EXPECT_EQ(p.look(p.ctx, h, &st), 0);
    EXPECT_EQ(st.size, length);
    std::uint8_t buf[8] = {};
    std::size_t got = 0;
    EXPECT_EQ(p.read_at(p.ctx, h, length - 5, std::span(buf), &got), 0);
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got), "tail!");
    p.close(p.ctx, h);
}

// An existing list is made new beside the old one, with its permission
// bits, and takes its name only when placed: a hard link elsewhere keeps the
// old list.
TEST_F(PosixLayer, ListIsMadeNewAndTakesTheOldOnesPlace) {
    const std::string list = dir + "/userlist.txt";
    write_file(list, std::string(1000, 'y'));
    ASSERT_EQ(chmod(list.c_str(), 0640), 0);
    ASSERT_EQ(link(list.c_str(), (dir + "/published").c_str()), 0);
    struct stat old {};
    ASSERT_EQ(stat(list.c_str(), &old), 0);
    handle h = -1;
    ASSERT_EQ(p.open_list(p.ctx, list.c_str(), file.c_str(), &h), 0);
    const std::uint8_t bytes[] = {'a', 'b'};
    EXPECT_EQ(p.write(p.ctx, h, std::span(bytes)), 0);
    EXPECT_EQ(p.sync(p.ctx, h), 0);
    struct stat st {};
    ASSERT_EQ(stat(list.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1000) << "the old list was written before its place was taken";
    EXPECT_EQ(leftovers(), 1u) << "the new list has a name of its own while it is made";
    EXPECT_EQ(place(h), 0);
    EXPECT_EQ(p.close(p.ctx, h), 0);
    ASSERT_EQ(stat(list.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 2);
    EXPECT_NE(st.st_ino, old.st_ino);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_gid, old.st_gid);
    ASSERT_EQ(stat((dir + "/published").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1000);
    EXPECT_EQ(leftovers(), 0u) << "the new list's own name is left";

    std::string fresh = dir + "/fresh.txt";
    const mode_t mask = umask(022);
    ASSERT_EQ(p.open_list(p.ctx, fresh.c_str(), file.c_str(), &h), 0);
    umask(mask);
    EXPECT_EQ(place(h), 0);
    p.close(p.ctx, h);
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Closed before it is placed (the heading could not be written): the old
// list stays, and nothing of the new one.
TEST_F(PosixLayer, ListClosedBeforeItsPlaceLeavesTheOldOne) {
    const std::string list = dir + "/userlist.txt";
    write_file(list, "the old list");
    handle h = -1;
    ASSERT_EQ(p.open_list(p.ctx, list.c_str(), file.c_str(), &h), 0);
    EXPECT_EQ(p.close(p.ctx, h), 0);
    EXPECT_EQ(read_file(list), "the old list");
    EXPECT_EQ(leftovers(), 0u);
}

// Two runs in one folder: while one makes its list, under a name of its own
// and locked, the other is told so and touches nothing; once the first is
// done, the second makes its own.
TEST_F(PosixLayer, SecondRunWaitsForTheFirstsNewList) {
    const std::string list = dir + "/userlist.txt";
    write_file(list, "the old list");
    handle first = -1;
    ASSERT_EQ(p.open_list(p.ctx, list.c_str(), file.c_str(), &first), 0);
    const std::uint8_t bytes[] = {'a', 'b'};
    EXPECT_EQ(p.write(p.ctx, first, std::span(bytes)), 0);
    handle second = -1;
    EXPECT_EQ(p.open_list(p.ctx, list.c_str(), file.c_str(), &second), error_list_busy);
    EXPECT_EQ(leftovers(), 1u) << "the first run's new list was cleared";
    EXPECT_EQ(p.sync(p.ctx, first), 0);
    EXPECT_EQ(place(first), 0);
    EXPECT_EQ(p.close(p.ctx, first), 0);
    EXPECT_EQ(read_file(list), "ab");
    ASSERT_EQ(p.open_list(p.ctx, list.c_str(), file.c_str(), &second), 0);
    EXPECT_EQ(place(second), 0);
    EXPECT_EQ(p.close(p.ctx, second), 0);
    EXPECT_EQ(read_file(list), "");
}

// What a stopped run left is cleared by the next run when no run holds it;
// what no run makes (a link, a second name of user.bbs) is left alone.
struct leftover_case {
    const char* what;
    const char* name;
    // "file", "symlink", "user_link" (a hard link of user.bbs), "held", or
    // "others_held": held, and another user's.
    const char* kind;
    bool cleared;
    int error; // open_list's
    const char* err = "";
};

class Leftover : public PosixLayer, public ::testing::WithParamInterface<leftover_case> {};

TEST_P(Leftover, IsClearedOnlyWhenNoRunHoldsItAndItIsNoUserFile) {
    const leftover_case& c = GetParam();
    const std::string list = dir + "/userlist.txt";
    write_file(list, "the old list");
    const std::string left = dir + "/" + c.name;
    const std::string kind = c.kind;
    int holder = -1;
    if (kind == "symlink") {
        ASSERT_EQ(symlink(file.c_str(), left.c_str()), 0);
    } else if (kind == "user_link") {
        ASSERT_EQ(link(file.c_str(), left.c_str()), 0);
    } else {
        write_file(left, "half a list");
        if (kind == "others_held" && (geteuid() != 0 || chown(left.c_str(), 12345, 12345) != 0))
            GTEST_SKIP() << "cannot give a file to another user here (not root)";
        if (kind == "held" || kind == "others_held") {
            holder = open(left.c_str(), O_RDONLY);
            ASSERT_EQ(flock(holder, LOCK_EX), 0);
        }
    }
    struct stat before {};
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    handle h = -1;
    int opened = 0;
    const std::string err =
        with_err([&] { opened = p.open_list(p.ctx, list.c_str(), file.c_str(), &h); });
    ASSERT_EQ(opened, c.error);
    EXPECT_EQ(err, c.err);
    if (c.error == 0) {
        EXPECT_EQ(place(h), 0);
        p.close(p.ctx, h);
        EXPECT_EQ(read_file(list), "");
    } else {
        EXPECT_EQ(read_file(list), "the old list");
    }
    struct stat st {};
    EXPECT_EQ(lstat(left.c_str(), &st) != 0, c.cleared);
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 500);
    EXPECT_EQ(st.st_nlink, before.st_nlink);
    EXPECT_EQ(st.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    if (holder >= 0)
        close(holder);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Leftover,
    ::testing::Values(
        leftover_case{"stopped_run", "userlist.txt.new-123-0", "file", true, 0},
        leftover_case{"older_release", "userlist.txt.new", "file", true, 0},
        leftover_case{"symlink", "userlist.txt.new", "symlink", false, 0},
        leftover_case{"second_name_of_user_bbs", "userlist.txt.new-9-9", "user_link", false, 0,
                      "userlist: userlist.txt.new-9-9: Is user.bbs or leads to it; left alone\n"},
        leftover_case{"held_by_a_run", "userlist.txt.new-77-1", "held", false, error_list_busy},
        leftover_case{"random_name", "userlist.txt.new-0123456789abcdef", "file", true, 0},
        leftover_case{"held_random_name", "userlist.txt.new-fedcba9876543210", "held", false,
                      error_list_busy},
        // Names no run makes, however they begin, are the user's own files.
        leftover_case{"backup", "userlist.txt.new.bak", "file", false, 0},
        leftover_case{"longer_word", "userlist.txt.newer", "file", false, 0},
        leftover_case{"uppercase_letters", "userlist.txt.new-0123456789ABCDEF", "file", false, 0},
        leftover_case{"no_count", "userlist.txt.new-12-", "file", false, 0},
        // Another user's file is no run's, held or not: left, and waited for by nobody.
        leftover_case{"another_users", "userlist.txt.new-1-1", "others_held", false, 0}),
    case_name);

// A link is followed only where its step is safe (its folder is root's, or
// both are one user's, or it is this user's), and another user's link
// leads only to that user's files: through the board user's link, a root
// run reaches nothing of root's.
struct trust_case {
    const char* what;
    const char* link;   // the link's name in the folder
    const char* to;     // where it leads; an absolute one within the folder
    uid_t link_owner;   // 0: this user's
    uid_t folder_owner; // 0: this user's
    uid_t file_owner;   // private/notes's; 0: this user's
    bool list;          // opened as the list, else as user.bbs
    const char* open;   // the path opened, relative to the folder
    bool followed;
};

class Trust : public PosixLayer, public ::testing::WithParamInterface<trust_case> {};

TEST_P(Trust, LinkIsFollowedOnlyWhereItsOwnerMayLeadTheRun) {
    const trust_case& c = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "cannot make a link of another user's here (not root)";
    // Wherever the test's folder is, a list behind a link may be written in place.
    reported_file_system disk(reported_file_system::ext4);
    std::filesystem::create_directories(dir + "/private");
    write_file(dir + "/private/notes", "private notes");
    ASSERT_EQ(chown((dir + "/private/notes").c_str(), c.file_owner, c.file_owner), 0);
    const std::string link = dir + "/" + c.link;
    const std::string to = c.to[0] == '/' ? dir + c.to : c.to;
    ASSERT_EQ(symlink(to.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), c.link_owner, c.link_owner), 0);
    ASSERT_EQ(chown(dir.c_str(), c.folder_owner, static_cast<gid_t>(-1)), 0);
    const std::string path = dir + "/" + c.open;
    handle h = -1;
    const int e = c.list ? p.open_list(p.ctx, path.c_str(), file.c_str(), &h)
                         : p.open_user(p.ctx, path.c_str(), &h);
    if (e == 0)
        p.close(p.ctx, h);
    EXPECT_EQ(e == 0, c.followed) << p.reason(p.ctx, e);
    if (!c.followed) {
        EXPECT_EQ(e, error_untrusted);
        EXPECT_NE(p.reason(p.ctx, e).find(std::to_string(c.link_owner)), std::string::npos)
            << "the reason names the link's owner: " << p.reason(p.ctx, e);
    }
    // A list behind a link is made new beside the file it leads to, and
    // takes its place only when placed.
    EXPECT_EQ(read_file(dir + "/private/notes"), "private notes");
}

INSTANTIATE_TEST_SUITE_P(
    Table, Trust,
    ::testing::Values(
        trust_case{"own_list_link", "userlist.txt", "private/notes", 0, 0, 0, true, "userlist.txt",
                   true},
        trust_case{"others_list_link", "userlist.txt", "private/notes", 12345, 0, 0, true,
                   "userlist.txt", false},
        trust_case{"folder_owners_list_link_to_its_file", "userlist.txt", "private/notes", 12345,
                   12345, 12345, true, "userlist.txt", true},
        trust_case{"folder_owners_list_link_to_roots_file", "userlist.txt", "private/notes", 12345,
                   12345, 0, true, "userlist.txt", false},
        trust_case{"others_absolute_list_link", "userlist.txt", "/private/notes", 12345, 0, 0, true,
                   "userlist.txt", false},
        trust_case{"own_user_link", "user.bbs.link", "private/notes", 0, 0, 0, false,
                   "user.bbs.link", true},
        trust_case{"others_user_link", "user.bbs.link", "private/notes", 12345, 0, 0, false,
                   "user.bbs.link", false},
        trust_case{"folder_owners_user_link_to_roots_file", "user.bbs.link", "private/notes", 12345,
                   12345, 0, false, "user.bbs.link", false},
        trust_case{"folder_owners_user_link_to_its_file", "user.bbs.link", "private/notes", 12345,
                   12345, 12345, false, "user.bbs.link", true},
        trust_case{"others_folder_link", "pub", "private", 12345, 0, 0, true, "pub/notes", false},
        trust_case{"own_folder_link", "pub", "private", 0, 0, 0, true, "pub/notes", true}),
    case_name);

// A folder on the way is entered only where that step is safe: a member's
// folder in the board user's, swapped in for the board user's own, leads
// the run nowhere, nor does a folder that others may change get the list.
struct step_case {
    const char* what;
    uid_t board_owner; // the folder the run starts in
    uid_t pub_owner;   // pub, a folder in it
    mode_t pub_mode;
    bool list; // the list, through the link userlist.txt -> pub/list.txt; else user.bbs
    int error; // 0: followed
};

class Step : public PosixLayer, public ::testing::WithParamInterface<step_case> {};

TEST_P(Step, IntoAFolderIsTakenOnlyWhereItsOwnerMayLeadTheRun) {
    const step_case& c = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "cannot make folders of other users here (not root)";
    reported_file_system disk(reported_file_system::ext4);
    const std::string pub = dir + "/pub";
    std::filesystem::create_directories(pub);
    write_file(pub + "/list.txt", "the published list");
    ASSERT_EQ(chown((pub + "/list.txt").c_str(), c.pub_owner, c.pub_owner), 0);
    ASSERT_EQ(chown(pub.c_str(), c.pub_owner, c.pub_owner), 0);
    ASSERT_EQ(chmod(pub.c_str(), c.pub_mode), 0);
    const std::string link = dir + (c.list ? "/userlist.txt" : "/user.bbs.link");
    ASSERT_EQ(symlink("pub/list.txt", link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), c.board_owner, c.board_owner), 0);
    ASSERT_EQ(chown(dir.c_str(), c.board_owner, static_cast<gid_t>(-1)), 0);
    handle h = -1;
    const int e = c.list ? p.open_list(p.ctx, link.c_str(), file.c_str(), &h)
                         : p.open_user(p.ctx, link.c_str(), &h);
    if (e == 0) {
        p.close(p.ctx, h);
        EXPECT_EQ(c.error, 0);
        return;
    }
    EXPECT_EQ(e, c.error) << p.reason(p.ctx, e);
    if (e == error_untrusted) {
        EXPECT_NE(p.reason(p.ctx, e).find(std::to_string(c.pub_owner)), std::string::npos)
            << "the reason names the folder's owner: " << p.reason(p.ctx, e);
    }
    EXPECT_EQ(read_file(pub + "/list.txt"), "the published list");
}

INSTANTIATE_TEST_SUITE_P(
    Table, Step,
    ::testing::Values(
        // A root run reads the board user's published folder, but writes
        // only where nobody but root may change the names.
        step_case{"board_users_own", 12345, 12345, 0755, true, error_open_folder},
        step_case{"board_users_own_read", 12345, 12345, 0755, false, 0},
        step_case{"a_members_in_the_board_users", 12345, 23456, 0755, true, error_untrusted},
        step_case{"a_members_read_as_user_bbs", 12345, 23456, 0755, false, error_untrusted},
        step_case{"this_users_in_roots", 0, 0, 0755, true, 0},
        step_case{"another_users_in_roots", 0, 23456, 0755, true, error_open_folder},
        step_case{"this_users_that_the_group_may_change", 0, 0, 0775, true, error_open_folder},
        step_case{"this_users_that_all_may_change", 0, 0, 01777, true, error_open_folder},
        step_case{"read_from_one_the_group_may_change", 0, 0, 0775, false, 0}),
    case_name);

// The new list is never readable by more than the old: made 0600, then
// given the old group, then the old bits; bits of a group it cannot give
// are dropped; the access list and user attributes go with it, and where
// the access list cannot, only the owner's bits stay, and a line says so.
struct narrow_case {
    const char* what;
    bool group_refused;
    bool acl_refused;
    mode_t mode; // the new list's
    bool acl_carried;
    bool note_carried; // its user attribute
    const char* err;
};

class NewList : public PosixLayer, public ::testing::WithParamInterface<narrow_case> {};

TEST_P(NewList, IsNoWiderThanTheOld) {
    const narrow_case& c = GetParam();
    const std::string list = dir + "/userlist.txt";
    write_file(list, "the old list");
    const gid_t group = getgid() + 1;
    if (chown(list.c_str(), static_cast<uid_t>(-1), group) != 0)
        GTEST_SKIP() << "cannot give the old list a group of its own here (not root)";
    const std::string acl = access_list();
    if (setxattr(list.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0 ||
        setxattr(list.c_str(), "user.note", "kept", 4, 0) != 0)
        GTEST_SKIP() << dir << " keeps no access lists or user attributes";
    static mode_t created = 0;
    const auto real_openat = posix_system().openat;
    static decltype(real_openat) real = real_openat;
    posix_system().openat = [](int d, const char* path, int flags, mode_t mode) {
        if ((flags & O_CREAT) != 0)
            created = mode;
        return real(d, path, flags, mode);
    };
    std::optional<failing<&posix_calls::fchown>> no_group;
    std::optional<failing<&posix_calls::fsetxattr>> no_acl;
    if (c.group_refused)
        no_group.emplace(EPERM, 1, true);
    if (c.acl_refused)
        no_acl.emplace(ENOTSUP, 1, true);
    handle h = -1;
    int opened = 0;
    const std::string err =
        with_err([&] { opened = p.open_list(p.ctx, list.c_str(), file.c_str(), &h); });
    posix_system().openat = real_openat;
    ASSERT_EQ(opened, 0);
    EXPECT_EQ(created, 0600u) << "made wider than for its owner alone";
    struct stat now {};
    ASSERT_EQ(fstat(static_cast<int>(h), &now), 0);
    char got[512];
    const ssize_t acl_size =
        fgetxattr(static_cast<int>(h), "system.posix_acl_access", got, sizeof got);
    const ssize_t note_size = fgetxattr(static_cast<int>(h), "user.note", got, sizeof got);
    EXPECT_EQ(place(h), 0);
    p.close(p.ctx, h);
    EXPECT_EQ(now.st_mode & 0777, c.mode);
    EXPECT_EQ(now.st_gid, c.group_refused ? getegid() : group);
    EXPECT_EQ(acl_size == static_cast<ssize_t>(acl.size()), c.acl_carried);
    EXPECT_EQ(note_size == 4, c.note_carried);
    EXPECT_EQ(err, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NewList,
    ::testing::Values(
        narrow_case{"group_given", false, false, 0640, true, true, ""},
        narrow_case{"group_refused", true, false, 0600, false, true,
                    "userlist: userlist.txt: Its access list could not be carried over (its group "
                    "could not be given); readable by its owner alone\n"},
        narrow_case{"access_list_refused", false, true, 0600, false, false,
                    "userlist: userlist.txt: Its access list could not be carried over (Operation "
                    "not supported); readable by its owner alone\n"
                    "userlist: userlist.txt: Its extended attribute user.note could not be "
                    "carried over (Operation not supported)\n"}),
    case_name);

// Without an access list, a group that cannot be given takes the group's
// bits with it, and the others' stay; but a group whose bits are fewer than
// the others' was kept out, and would be let in by them: then the owner's
// bits alone.
struct group_case {
    const char* what;
    mode_t old_mode;
    mode_t new_mode;
};

class NewListWithoutItsGroup : public PosixLayer,
                               public ::testing::WithParamInterface<group_case> {};

TEST_P(NewListWithoutItsGroup, HasNoBitsItsGroupKeptFromOthers) {
    const group_case& c = GetParam();
    const std::string list = dir + "/userlist.txt";
    write_file(list, "the old list");
    ASSERT_EQ(chmod(list.c_str(), c.old_mode), 0);
    if (chown(list.c_str(), static_cast<uid_t>(-1), getgid() + 1) != 0)
        GTEST_SKIP() << "cannot give the old list a group of its own here (not root)";
    failing<&posix_calls::fchown> refused(EPERM, 1, true);
    handle h = -1;
    ASSERT_EQ(p.open_list(p.ctx, list.c_str(), file.c_str(), &h), 0);
    struct stat now {};
    ASSERT_EQ(fstat(static_cast<int>(h), &now), 0);
    EXPECT_EQ(now.st_mode & 0777, c.new_mode);
    p.close(p.ctx, h);
}

INSTANTIATE_TEST_SUITE_P(Table, NewListWithoutItsGroup,
                         ::testing::Values(group_case{"group_as_others", 0644, 0604},
                                           group_case{"group_kept_out", 0604, 0600},
                                           group_case{"group_more_than_others", 0640, 0600}),
                         case_name);

// A folder's default access list gives a new file a reader; the new list
// has none the old one had not.
TEST_F(PosixLayer, NewListDropsTheAccessListItsFolderGaveIt) {
    const std::string list = dir + "/userlist.txt";
    write_file(list, "the old list");
    ASSERT_EQ(chmod(list.c_str(), 0640), 0);
    // A default that lets user 12345 read what is made in the folder.
    const std::string acl = access_list(4);
    if (setxattr(dir.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0)
        GTEST_SKIP() << dir << " keeps no default access lists";
    handle h = -1;
    ASSERT_EQ(p.open_list(p.ctx, list.c_str(), file.c_str(), &h), 0);
    EXPECT_EQ(place(h), 0);
    p.close(p.ctx, h);
    char value[256];
    EXPECT_LT(getxattr(list.c_str(), "system.posix_acl_access", value, sizeof value), 0)
        << "the new list has an access list the old one had not";
    struct stat now {};
    ASSERT_EQ(stat(list.c_str(), &now), 0);
    EXPECT_EQ(now.st_mode & 0777, 0640u);
}

// Another run that clears leftovers finds this run's new file between its
// creation and its lock, and removes it: this run makes another.
TEST_F(PosixLayer, NewFileClearedBeforeItsLockIsMadeAgain) {
    const std::string list = dir + "/userlist.txt";
    write_file(list, "the old list");
    static int (*real)(int, const char*, int, mode_t) = nullptr;
    static int cleared = 0;
    real = posix_system().openat;
    cleared = 0;
    posix_system().openat = [](int d, const char* path, int flags, mode_t mode) {
        const int fd = real(d, path, flags, mode);
        if (fd >= 0 && (flags & O_CREAT) != 0 && cleared++ == 0)
            ::unlinkat(d, path, 0);
        return fd;
    };
    handle h = -1;
    const int e = p.open_list(p.ctx, list.c_str(), file.c_str(), &h);
    posix_system().openat = real;
    ASSERT_EQ(e, 0) << p.reason(p.ctx, e);
    EXPECT_EQ(cleared, 2);
    const std::uint8_t bytes[] = {'n', 'e', 'w'};
    EXPECT_EQ(p.write(p.ctx, h, std::span(bytes)), 0);
    EXPECT_EQ(place(h), 0);
    p.close(p.ctx, h);
    EXPECT_EQ(read_file(list), "new");
    EXPECT_EQ(leftovers(), 0u);
}

// Another run's whole list takes the name right after this one's did: no
// loss, as the name holds a whole list either way.
TEST_F(PosixLayer, ListReplacedByAnotherRunsAfterItsRenameIsNoLoss) {
    const std::string list = dir + "/userlist.txt";
    write_file(list, "the old list");
    static int (*real)(int, const char*, int, const char*) = nullptr;
    static std::string other;
    real = posix_system().renameat;
    other = dir + "/other";
    write_file(other, "another run's list");
    posix_system().renameat = [](int a, const char* from, int b, const char* to) {
        const int r = real(a, from, b, to);
        ::rename(other.c_str(), (std::filesystem::path(other).parent_path() / to).c_str());
        return r;
    };
    handle h = -1;
    ASSERT_EQ(p.open_list(p.ctx, list.c_str(), file.c_str(), &h), 0);
    bool changed = false;
    const int e = p.place_list(p.ctx, h, &changed);
    posix_system().renameat = real;
    p.close(p.ctx, h);
    EXPECT_EQ(e, 0) << p.reason(p.ctx, e);
    EXPECT_EQ(read_file(list), "another run's list");
}

// Where the folder may not be written, the new list is made in a file of
// the run's own in the temporary folder, readable by its owner alone, and
// copied into the old one at the end: until then, while the run waits and
// reads, the old list stays whole; after, nothing of the run's is left.
TEST_F(PosixLayer, ListInAFolderThatCannotBeWrittenIsCopiedInPlaceAtTheEnd) {
    reported_file_system disk(reported_file_system::ext4);
    const std::string list = dir + "/userlist.txt";
    const std::string tmp = dir + "/tmp";
    std::filesystem::create_directory(tmp);
    scoped_env tmpdir("TMPDIR", tmp.c_str());
    write_file(list, std::string(1000, 'y'));
    struct stat old {};
    ASSERT_EQ(stat(list.c_str(), &old), 0);
    for (int e : {EACCES, EPERM}) {
        failing<&posix_calls::openat> refused(e, 1, true, creates_beside);
        handle h = -1;
        ASSERT_EQ(p.open_list(p.ctx, list.c_str(), file.c_str(), &h), 0);
        const std::uint8_t bytes[] = {'a', 'b'};
        EXPECT_EQ(p.write(p.ctx, h, std::span(bytes)), 0);
        EXPECT_EQ(p.sync(p.ctx, h), 0);
        EXPECT_EQ(read_file(list), std::string(1000, 'y'));
        std::vector<std::filesystem::directory_entry> kept(std::filesystem::directory_iterator(tmp),
                                                           {});
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_TRUE(kept[0].path().filename().string().starts_with("userlist.pending-"));
        EXPECT_EQ(kept[0].status().permissions(),
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        EXPECT_EQ(place(h), 0);
        EXPECT_TRUE(std::filesystem::is_empty(tmp));
        EXPECT_EQ(p.close(p.ctx, h), 0);
        struct stat st {};
        ASSERT_EQ(stat(list.c_str(), &st), 0);
        EXPECT_EQ(st.st_ino, old.st_ino);
        EXPECT_EQ(read_file(list), "ab");
        write_file(list, std::string(1000, 'y'));
    }
    // Any other reason is the run's failure, and the old list stays; so is
    // a temporary folder that cannot take the new list.
    write_file(list, "the old list");
    {
        failing<&posix_calls::openat> full(ENOSPC, 1, true, creates);
        handle h = -1;
        EXPECT_EQ(p.open_list(p.ctx, list.c_str(), file.c_str(), &h), ENOSPC);
    }
}

// A copy in place cut short (a power cut, a kill) leaves the old list cut,
// but the whole new one kept on the disk under a name the next run finds:
// that run puts it in place before anything else, so that the list is
// whole while it waits.
TEST_F(PosixLayer, CopyCutShortIsPutInPlaceByTheNextRun) {
    reported_file_system disk(reported_file_system::ext4);
    const std::string list = dir + "/userlist.txt";
    const std::string tmp = dir + "/tmp";
    std::filesystem::create_directory(tmp);
    scoped_env tmpdir("TMPDIR", tmp.c_str());
    write_file(list, "the old list");
    failing<&posix_calls::openat> refused(EACCES, 1, true, creates_beside);
    const std::string whole = "the whole new list";
    handle h = -1;
    ASSERT_EQ(p.open_list(p.ctx, list.c_str(), file.c_str(), &h), 0);
    ASSERT_EQ(p.write(p.ctx, h,
                      std::span(reinterpret_cast<const std::uint8_t*>(whole.data()), whole.size())),
              0);
    ASSERT_EQ(p.sync(p.ctx, h), 0);
    {
        failing<&posix_calls::write> cut(EIO);
        bool changed = false;
        EXPECT_EQ(p.place_list(p.ctx, h, &changed), EIO);
        EXPECT_TRUE(changed);
    }
    EXPECT_EQ(read_file(list), "");
    // Killed there: what it kept stays as it was, which close would remove.
    std::vector<std::filesystem::directory_entry> kept(std::filesystem::directory_iterator(tmp),
                                                       {});
    ASSERT_EQ(kept.size(), 1u);
    const std::string pending = kept[0].path().string();
    EXPECT_EQ(read_file(pending), whole);
    const std::string saved = dir + "/kept-aside";
    std::filesystem::copy_file(pending, saved);
    p.close(p.ctx, h);
    std::filesystem::rename(saved, pending);
    ASSERT_EQ(chmod(pending.c_str(), 0600), 0);
    ASSERT_EQ(p.open_list(p.ctx, list.c_str(), file.c_str(), &h), 0);
    EXPECT_EQ(read_file(list), whole);
    EXPECT_FALSE(std::filesystem::exists(pending));
    p.close(p.ctx, h);
    EXPECT_EQ(read_file(list), whole);
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

// Runs at once wait for each other whichever way each puts its list in:
// each holds the old list's lock from its open to its end, the copy in
// place (a folder it may not write) as the rename, so that no copy cuts
// into another's, and a run meets error_list_busy, which it waits on.
TEST_F(PosixLayer, RunsAtOnceWaitForEachOtherOnTheOldList) {
    reported_file_system disk(reported_file_system::ext4);
    const std::string list = dir + "/userlist.txt";
    write_file(list, "the old list");
    for (const bool copy : {false, true}) {
        std::optional<failing<&posix_calls::openat>> refused;
        if (copy)
            refused.emplace(EACCES, 1, true, creates_beside);
        const int other = open(list.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(other, 0);
        ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
        handle h = -1;
        EXPECT_EQ(p.open_list(p.ctx, list.c_str(), file.c_str(), &h), error_list_busy);
        close(other);
        ASSERT_EQ(p.open_list(p.ctx, list.c_str(), file.c_str(), &h), 0);
        const int later = open(list.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(later, 0);
        EXPECT_NE(flock(later, LOCK_EX | LOCK_NB), 0) << "a run at once would not wait";
        EXPECT_EQ(place(h), 0);
        EXPECT_EQ(p.close(p.ctx, h), 0);
        close(later);
        EXPECT_EQ(read_file(list), "");
        write_file(list, "the old list");
    }
}

// A TMPDIR that cannot serve (gone, or on a file system that keeps no
// file's mode, where another user could open the list) gives way to /tmp,
// as any program's would; only where neither serves is the run refused.
TEST_F(PosixLayer, TemporaryFolderThatCannotServeGivesWayToTmp) {
    reported_file_system disk(reported_file_system::ext4);
    const std::string list = dir + "/userlist.txt";
    const std::string tmp = dir + "/tmp";
    std::filesystem::create_directory(tmp);
    write_file(list, "the old list");
    // The folders under this one keep no file's mode: their files look open to all.
    static std::string modes_ignored;
    static int (*real)(int, struct stat*) = nullptr;
    real = posix_system().fstat;
    posix_system().fstat = [](int fd, struct stat* st) {
        const int r = real(fd, st);
        char path[4096] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const bool pending = readlink(link.c_str(), path, sizeof path - 1) > 0 &&
                             std::string_view(path).find("/userlist.pending-") != std::string::npos;
        if (r == 0 && pending && !modes_ignored.empty() &&
            std::string_view(path).starts_with(modes_ignored))
            st->st_mode |= 0777;
        return r;
    };
    struct restore {
        ~restore() { posix_system().fstat = real; }
    } restored;
    struct try_case {
        std::string tmpdir;
        std::string modes_ignored;
        int error;
    };
    for (const try_case& c : {try_case{dir + "/gone", "", 0}, try_case{tmp, tmp, 0},
                              try_case{tmp, "/", error_no_pending}}) {
        modes_ignored = c.modes_ignored;
        scoped_env tmpdir("TMPDIR", c.tmpdir.c_str());
        failing<&posix_calls::openat> refused(EACCES, 1, true, creates_beside);
        handle h = -1;
        const int e = p.open_list(p.ctx, list.c_str(), file.c_str(), &h);
        EXPECT_EQ(e, c.error) << c.tmpdir << ": " << p.reason(p.ctx, e);
        modes_ignored.clear();
        if (e == 0) {
            const std::uint8_t bytes[] = {'a', 'b'};
            EXPECT_EQ(p.write(p.ctx, h, std::span(bytes)), 0);
            EXPECT_EQ(place(h), 0);
            EXPECT_EQ(p.close(p.ctx, h), 0);
            EXPECT_EQ(read_file(list), "ab");
        } else {
            EXPECT_EQ(read_file(list), "the old list");
        }
        write_file(list, "the old list");
        EXPECT_TRUE(std::filesystem::is_empty(tmp));
    }
}

// Where the old list may not be replaced (a sticky folder, the list another
// user's), the whole new list is copied into it.
// A copy in place that would not fit on the disk is refused before the old
// list is touched: the old list stays whole.
TEST_F(PosixLayer, CopyInPlaceThatWouldNotFitLeavesTheOldList) {
    static int (*real)(int, struct statfs*) = nullptr;
    real = posix_system().fstatfs;
    posix_system().fstatfs = [](int fd, struct statfs* st) {
        const int r = real(fd, st);
        st->f_type = 0xEF53;
        st->f_bavail = 0;
        return r;
    };
    const std::string list = dir + "/userlist.txt";
    write_file(list, "the old list");
    failing<&posix_calls::renameat> sticky(EPERM);
    handle h = -1;
    ASSERT_EQ(p.open_list(p.ctx, list.c_str(), file.c_str(), &h), 0);
    const std::string lines(100'000, 'z');
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(lines.data());
    EXPECT_EQ(p.write(p.ctx, h, {bytes, lines.size()}), 0);
    bool changed = true;
    EXPECT_EQ(p.place_list(p.ctx, h, &changed), ENOSPC);
    EXPECT_FALSE(changed);
    p.close(p.ctx, h);
    posix_system().fstatfs = real;
    EXPECT_EQ(read_file(list), "the old list");
}

TEST_F(PosixLayer, ListThatMayNotBeReplacedIsCopiedInPlace) {
    reported_file_system disk(reported_file_system::ext4);
    const std::string list = dir + "/userlist.txt";
    for (int e : {EPERM, EACCES}) {
        write_file(list, std::string(1000, 'y'));
        struct stat old {};
        ASSERT_EQ(stat(list.c_str(), &old), 0);
        failing<&posix_calls::renameat> refused(e);
        handle h = -1;
        ASSERT_EQ(p.open_list(p.ctx, list.c_str(), file.c_str(), &h), 0);
        const std::string lines(100'000, 'z');
        EXPECT_EQ(
            p.write(p.ctx, h, {reinterpret_cast<const std::uint8_t*>(lines.data()), lines.size()}),
            0);
        EXPECT_EQ(place(h), 0);
        EXPECT_EQ(p.close(p.ctx, h), 0);
        struct stat st {};
        ASSERT_EQ(stat(list.c_str(), &st), 0);
        EXPECT_EQ(st.st_ino, old.st_ino);
        EXPECT_EQ(read_file(list), lines);
        EXPECT_EQ(leftovers(), 0u);
    }
    // Any other reason fails the run, and the old list stays.
    write_file(list, "the old list");
    failing<&posix_calls::renameat> across(EXDEV);
    handle h = -1;
    ASSERT_EQ(p.open_list(p.ctx, list.c_str(), file.c_str(), &h), 0);
    EXPECT_EQ(place(h), EXDEV);
    p.close(p.ctx, h);
    EXPECT_EQ(read_file(list), "the old list");
    EXPECT_EQ(leftovers(), 0u);
}

// The copy in place: a failure before the old list is emptied changes
// nothing and says so; one after says the old list was changed.
struct copy_case {
    const char* what;
    void (*arm)(std::optional<failing<&posix_calls::pread>>&,
                std::optional<failing<&posix_calls::fcntl_int>>&,
                std::optional<failing<&posix_calls::ftruncate>>&,
                std::optional<failing<&posix_calls::write>>&);
    bool changed;
};

class CopyInPlace : public PosixLayer, public ::testing::WithParamInterface<copy_case> {};

TEST_P(CopyInPlace, SaysWhetherTheOldListWasChanged) {
    reported_file_system disk(reported_file_system::ext4);
    const copy_case& c = GetParam();
    const std::string list = dir + "/userlist.txt";
    write_file(list, "the old list");
    failing<&posix_calls::renameat> refused(EPERM);
    handle h = -1;
    ASSERT_EQ(p.open_list(p.ctx, list.c_str(), file.c_str(), &h), 0);
    const std::string lines(200'000, 'z');
    ASSERT_EQ(
        p.write(p.ctx, h, {reinterpret_cast<const std::uint8_t*>(lines.data()), lines.size()}), 0);
    std::optional<failing<&posix_calls::pread>> pread;
    std::optional<failing<&posix_calls::fcntl_int>> flags;
    std::optional<failing<&posix_calls::ftruncate>> truncate;
    std::optional<failing<&posix_calls::write>> write;
    c.arm(pread, flags, truncate, write);
    bool changed = false;
    EXPECT_EQ(p.place_list(p.ctx, h, &changed), EIO);
    EXPECT_EQ(changed, c.changed);
    p.close(p.ctx, h);
    if (!c.changed) {
        EXPECT_EQ(read_file(list), "the old list");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CopyInPlace,
    ::testing::Values(
        copy_case{"first_read", [](auto& r, auto&, auto&, auto&) { r.emplace(EIO); }, false},
        copy_case{"get_flags", [](auto&, auto& f, auto&, auto&) { f.emplace(EIO); }, false},
        copy_case{"set_flags",
                  [](auto&, auto& f, auto&, auto&) { f.emplace(EIO, 1, false, sets_flags); },
                  false},
        copy_case{"truncate", [](auto&, auto&, auto& t, auto&) { t.emplace(EIO); }, false},
        copy_case{"later_read", [](auto& r, auto&, auto&, auto&) { r.emplace(EIO, 2); }, true},
        copy_case{"write", [](auto&, auto&, auto&, auto& w) { w.emplace(EIO); }, true},
        copy_case{"second_write", [](auto&, auto&, auto&, auto& w) { w.emplace(EIO, 2); }, true}),
    case_name);

// Where a look may be stale (FUSE, a share, an overlay), a list that cannot
// be replaced is never written through: a hard link of user.bbs behind a
// cached look keeps every byte, and the run is told what to change.
TEST_F(PosixLayer, ListThatCannotBeReplacedWhereLooksMayBeStaleIsRefused) {
    const std::string list = dir + "/userlist.txt";
    ASSERT_EQ(link(file.c_str(), list.c_str()), 0);
    ASSERT_EQ(symlink("userlist.txt", (dir + "/linked.txt").c_str()), 0);
    reported_file_system fuse(reported_file_system::fuse);
    failing<&posix_calls::fstatat> unseen(
        ESTALE, 1, true, [](int, const char* path, struct stat*, int flags) {
            return flags == 0 && std::string_view(path).ends_with("user.bbs");
        });
    {
        failing<&posix_calls::openat> no_folder(EACCES, 1, true, creates);
        handle h = -1;
        EXPECT_EQ(p.open_list(p.ctx, list.c_str(), file.c_str(), &h), error_not_replaceable);
    }
    {
        failing<&posix_calls::renameat> sticky(EPERM);
        handle h = -1;
        ASSERT_EQ(p.open_list(p.ctx, list.c_str(), file.c_str(), &h), 0);
        bool changed = true;
        EXPECT_EQ(p.place_list(p.ctx, h, &changed), error_not_replaceable);
        EXPECT_FALSE(changed);
        p.close(p.ctx, h);
    }
    handle h = -1;
    EXPECT_EQ(p.open_list(p.ctx, (dir + "/linked.txt").c_str(), file.c_str(), &h),
              error_not_replaceable);
    EXPECT_EQ(read_file(file), std::string(500, 'x'));
    EXPECT_EQ(leftovers(), 0u);
}

// The list is on the disk, and then its name: the file synced before the
// rename, the folder after it.
TEST_F(PosixLayer, ListIsSyncedBeforeItsRenameAndTheFolderAfter) {
    static std::string order;
    order.clear();
    const posix_calls real = posix_system();
    posix_system().fsync = [](int fd) {
        struct stat st {};
        ::fstat(fd, &st);
        order += S_ISDIR(st.st_mode) ? "D" : "F";
        return ::fsync(fd);
    };
    posix_system().renameat = [](int a, const char* from, int b, const char* to) {
        order += "R";
        return ::renameat(a, from, b, to);
    };
    const std::string list = dir + "/userlist.txt";
    write_file(list, "the old list");
    handle h = -1;
    ASSERT_EQ(p.open_list(p.ctx, list.c_str(), file.c_str(), &h), 0);
    EXPECT_EQ(p.sync(p.ctx, h), 0);
    EXPECT_EQ(place(h), 0);
    p.close(p.ctx, h);
    posix_system() = real;
    EXPECT_EQ(order, "FRD");
}

// Where the old list may not be replaced, the whole new list is on the
// disk under its own name before the old one is cut: a power cut in the
// copy leaves it whole there.
TEST_F(PosixLayer, CopyInPlaceHasTheWholeNewListOnTheDiskFirst) {
    reported_file_system disk(reported_file_system::ext4);
    static std::string order;
    order.clear();
    const posix_calls real = posix_system();
    posix_system().fsync = [](int fd) {
        struct stat st {};
        ::fstat(fd, &st);
        order += S_ISDIR(st.st_mode) ? "D" : "F";
        return ::fsync(fd);
    };
    posix_system().ftruncate = [](int fd, off_t size) {
        order += "T";
        return ::ftruncate(fd, size);
    };
    posix_system().renameat = [](int, const char*, int, const char*) {
        errno = EPERM;
        return -1;
    };
    const std::string list = dir + "/userlist.txt";
    write_file(list, "the old list");
    handle h = -1;
    ASSERT_EQ(p.open_list(p.ctx, list.c_str(), file.c_str(), &h), 0);
    EXPECT_EQ(p.sync(p.ctx, h), 0);
    EXPECT_EQ(place(h), 0);
    p.close(p.ctx, h);
    posix_system() = real;
    EXPECT_EQ(order, "FDTF");
}

// A list behind a symbolic link, in a folder that may not be written, is
// copied in place at the end where looks come from the disk: until then it
// stays whole, and a failure before it is emptied comes back with the
// error of the call that failed, and changes nothing.
struct in_place_case {
    const char* what;
    bool truncate; // else the F_GETFL or F_SETFL before it
    bool set_flags;
    int error;
};

class ListInPlace : public PosixLayer, public ::testing::WithParamInterface<in_place_case> {};

TEST_P(ListInPlace, FailsWithTheFailingCallsError) {
    reported_file_system disk(reported_file_system::ext4);
    const in_place_case& c = GetParam();
    write_file(dir + "/target", "a published list");
    const std::string list = dir + "/userlist.txt";
    ASSERT_EQ(symlink("target", list.c_str()), 0);
    std::optional<failing<&posix_calls::ftruncate>> truncate;
    std::optional<failing<&posix_calls::fcntl_int>> flags;
    // Where the target's folder may not be written.
    failing<&posix_calls::openat> no_folder(EACCES, 1, true, creates_beside);
    handle h = -1;
    ASSERT_EQ(p.open_list(p.ctx, list.c_str(), file.c_str(), &h), 0);
    EXPECT_EQ(read_file(dir + "/target"), "a published list");
    const std::uint8_t bytes[] = {'a', 'b'};
    EXPECT_EQ(p.write(p.ctx, h, std::span(bytes)), 0);
    if (c.truncate)
        truncate.emplace(c.error);
    else
        flags.emplace(c.error, 1, false, c.set_flags ? sets_flags : nullptr);
    bool changed = true;
    EXPECT_EQ(p.place_list(p.ctx, h, &changed), c.error);
    EXPECT_FALSE(changed);
    p.close(p.ctx, h);
    EXPECT_EQ(read_file(dir + "/target"), "a published list");
}

INSTANTIATE_TEST_SUITE_P(Table, ListInPlace,
                         ::testing::Values(in_place_case{"ftruncate", true, false, EIO},
                                           in_place_case{"get_flags", false, false, ENOMEM},
                                           in_place_case{"set_flags", false, true, EBADF}),
                         case_name);

TEST_F(PosixLayer, ListThatCannotBeCreatedSaysWhy) {
    handle h = -1;
    EXPECT_EQ(p.open_list(p.ctx, dir.c_str(), file.c_str(), &h), EISDIR);
    EXPECT_EQ(p.reason(p.ctx, EISDIR), "Is a directory");
}

TEST_F(PosixLayer, WriteToAFullDeviceFails) {
    handle h = -1;
    ASSERT_EQ(p.open_list(p.ctx, "/dev/full", file.c_str(), &h), 0);
    const std::uint8_t bytes[] = {'a'};
    EXPECT_EQ(p.write(p.ctx, h, std::span(bytes)), ENOSPC);
    p.close(p.ctx, h);
}

// Names that lead to user.bbs, or to where it would be: the list is never
// opened through them, and nothing is created or cut.
struct alias_case {
    const char* what;
    bool user_exists;
    const char* link; // the list's symbolic link target; null for a hard link
};

class ListAlias : public PosixLayer, public ::testing::WithParamInterface<alias_case> {};

TEST_P(ListAlias, IsRefusedAndLeavesUserBbsAlone) {
    const alias_case& c = GetParam();
    const std::string list = dir + "/userlist.txt";
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
    if (!c.user_exists) {
        ASSERT_EQ(unlink(file.c_str()), 0);
    }
    const std::string target = c.link == nullptr || c.link[0] != '@' ? "" : dir + (c.link + 1);
    const int made = c.link == nullptr
                         ? link(file.c_str(), list.c_str())
                         : symlink(target.empty() ? c.link : target.c_str(), list.c_str());
    ASSERT_EQ(made, 0);
    handle h = -1;
    EXPECT_EQ(p.open_list(p.ctx, list.c_str(), file.c_str(), &h),
              c.user_exists ? error_same_file : error_dangling);
    struct stat st {};
    if (c.user_exists) {
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 500);
    } else {
        EXPECT_NE(lstat(file.c_str(), &st), 0) << "user.bbs was created";
    }
}

// '@' stands for the test's directory.
INSTANTIATE_TEST_SUITE_P(
    Table, ListAlias,
    ::testing::Values(alias_case{"hard_link", true, nullptr},
                      alias_case{"symlink", true, "user.bbs"},
                      alias_case{"absolute_symlink", true, "@/user.bbs"},
                      alias_case{"roundabout_symlink", true, "sub/../user.bbs"},
                      alias_case{"dangling_symlink", false, "user.bbs"},
                      alias_case{"dangling_absolute_symlink", false, "@/user.bbs"},
                      alias_case{"dangling_roundabout_symlink", false, "sub/../user.bbs"},
                      // Where names are not told apart by case, this is user.bbs.
                      alias_case{"dangling_other_case", false, "USER.BBS"}),
    case_name);

TEST_F(PosixLayer, ListBehindALinkChainToUserBbsIsRefused) {
    ASSERT_EQ(symlink("user.bbs", (dir + "/again").c_str()), 0);
    ASSERT_EQ(symlink("again", (dir + "/userlist.txt").c_str()), 0);
    handle h = -1;
    EXPECT_EQ(p.open_list(p.ctx, (dir + "/userlist.txt").c_str(), file.c_str(), &h),
              error_same_file);
    ASSERT_EQ(unlink(file.c_str()), 0);
    EXPECT_EQ(p.open_list(p.ctx, (dir + "/userlist.txt").c_str(), file.c_str(), &h),
              error_dangling);
    struct stat st {};
    EXPECT_NE(lstat(file.c_str(), &st), 0) << "user.bbs was created";
}

// A published link is written through when it leads to a file, and never
// creates one: where a link leads to nothing, nothing is made.
TEST_F(PosixLayer, ListLinkedElsewhereIsWrittenThereOnlyIfItExists) {
    reported_file_system disk(reported_file_system::ext4);
    ASSERT_EQ(mkdir((dir + "/www").c_str(), 0755), 0);
    for (bool exists : {true, false}) {
        const std::string target = dir + "/www/list.txt";
        const std::string list = dir + "/userlist.txt";
        unlink(list.c_str());
        unlink(target.c_str());
        if (exists)
            write_file(target, std::string(1000, 'y'));
        ASSERT_EQ(symlink("www/list.txt", list.c_str()), 0);
        handle h = -1;
        struct stat st {};
        if (!exists) {
            EXPECT_EQ(p.open_list(p.ctx, list.c_str(), file.c_str(), &h), error_dangling);
            EXPECT_NE(lstat(target.c_str(), &st), 0) << "the link's target was created";
            continue;
        }
        ASSERT_EQ(p.open_list(p.ctx, list.c_str(), file.c_str(), &h), 0);
        const std::uint8_t bytes[] = {'a', 'b'};
        EXPECT_EQ(p.write(p.ctx, h, std::span(bytes)), 0);
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 1000) << "the published copy was emptied before the list was whole";
        EXPECT_EQ(place(h), 0);
        EXPECT_EQ(p.close(p.ctx, h), 0);
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 2);
        EXPECT_TRUE(S_ISLNK((lstat(list.c_str(), &st), st.st_mode))) << "the link was replaced";
    }
}

// Another process swaps a link to where user.bbs would be in and out while
// the list is opened again and again: user.bbs is never created.
TEST_F(PosixLayer, LinkSwappedInWhileTheListIsMadeCreatesNothing) {
    ASSERT_EQ(unlink(file.c_str()), 0);
    const std::string list = dir + "/userlist.txt";
    std::atomic<bool> stop = false;
    std::thread swapper([&] {
        while (!stop) {
            if (symlink("user.bbs", list.c_str()) == 0)
                unlink(list.c_str());
        }
    });
    struct stat st {};
    int created = 0;
    for (int i = 0; i < 3000 && lstat(file.c_str(), &st) != 0; ++i) {
        handle h = -1;
        const int e = p.open_list(p.ctx, list.c_str(), file.c_str(), &h);
        if (e == 0) {
            p.close(p.ctx, h);
            unlink(list.c_str());
            ++created;
        } else {
            EXPECT_TRUE(e == error_dangling || e == ENOENT || e == EEXIST || e == error_moved) << e;
        }
    }
    stop = true;
    swapper.join();
    EXPECT_NE(lstat(file.c_str(), &st), 0) << "user.bbs was created";
    EXPECT_GT(created, 0) << "the list was never made; the race was not run";
}

// Locks that the layer must see, asked of the kernel: also where the lock's
// owner has gone and left it to a descriptor that another process inherited.
TEST_F(PosixLayer, LookSeesAnExclusiveHoldAndTakesNoLockItself) {
    handle h = -1;
    ASSERT_EQ(p.open_user(p.ctx, file.c_str(), &h), 0);
    file_state before{};
    ASSERT_EQ(p.look(p.ctx, h, &before), 0);
    EXPECT_FALSE(before.locked);
    // Nothing of the look's is left: an exclusive lock can be had at once.
    int fd = open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    file_state now{};
    ASSERT_EQ(p.look(p.ctx, h, &now), 0);
    EXPECT_TRUE(now.locked);
    close(fd);
    ASSERT_EQ(p.look(p.ctx, h, &now), 0);
    EXPECT_FALSE(now.locked);
    // A write changes the size, and the modification time where times keep
    // parts of a second (whole seconds may hide it, which the run waits out).
    write_file(file, std::string(600, 'z'));
    ASSERT_EQ(p.look(p.ctx, h, &now), 0);
    EXPECT_EQ(now.size, 600);
    if (before.modified.nanoseconds != 0) {
        EXPECT_FALSE(now.modified == before.modified);
    }
    p.close(p.ctx, h);
}

// On btrfs every subvolume numbers its files from 256 under one device: a
// lock on another subvolume's file of the same number is not a hold on
// user.bbs.
TEST_F(PosixLayer, LockOnAFileOfTheSameNumberElsewhereIsNoHold) {
    struct statfs fs {};
    ASSERT_EQ(statfs(dir.c_str(), &fs), 0);
    if (static_cast<std::uint32_t>(fs.f_type) != 0x9123683eU) // btrfs's magic
        GTEST_SKIP() << dir << " is not on btrfs (held_on_btrfs runs this)";
    const std::string a = dir + "/a";
    const std::string b = dir + "/b";
    if (std::system(
            ("btrfs -q subvolume create '" + a + "' && btrfs -q subvolume create '" + b + "'")
                .c_str()) != 0)
        GTEST_SKIP() << "cannot make btrfs subvolumes here";
    write_file(a + "/user.bbs", std::string(500, 'x'));
    write_file(b + "/other", "y");
    struct stat sa {};
    struct stat sb {};
    ASSERT_EQ(stat((a + "/user.bbs").c_str(), &sa), 0);
    ASSERT_EQ(stat((b + "/other").c_str(), &sb), 0);
    ASSERT_EQ(sa.st_ino, sb.st_ino) << "the two files must share a number";
    for (const std::string& locked : {b + "/other", a + "/user.bbs"}) {
        const int fd = open(locked.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(flock(fd, LOCK_EX), 0);
        EXPECT_EQ(attempt(a + "/user.bbs"), locked == b + "/other" ? 0 : error_locked) << locked;
        close(fd);
    }
}

// A write lease of another process's: the open fails at once, as held.
TEST_F(PosixLayer, WriteLeaseCountsAsHeld) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        std::signal(SIGIO, SIG_IGN); // the lease break would end it
        const int fd = open(file.c_str(), O_WRONLY);
        const char ok = fd >= 0 && fcntl(fd, F_SETLEASE, F_WRLCK) == 0 ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1)
            _exit(1);
        sleep(5);
        _exit(0);
    }
    close(ready[1]);
    char ok = 'n';
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    if (ok != 'y') {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        GTEST_SKIP() << "no write lease can be taken on " << dir;
    }
    const int e = attempt(file);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(e, error_locked);
    EXPECT_TRUE(p.held(p.ctx, e));
}

TEST_F(PosixLayer, ListThatIsAFifoWithoutAReaderFailsAtOnce) {
    reported_file_system disk(reported_file_system::ext4);
    const std::string fifo = dir + "/userlist.txt";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    handle h = -1;
    EXPECT_EQ(p.open_list(p.ctx, fifo.c_str(), file.c_str(), &h), ENXIO);

    // With a reader it is written to, and blocks as a pipe does.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(p.open_list(p.ctx, fifo.c_str(), file.c_str(), &h), 0);
    EXPECT_EQ(fcntl(static_cast<int>(h), F_GETFL) & (O_NONBLOCK | O_ACCMODE), O_WRONLY);
    const std::uint8_t bytes[] = {'a', 'b'};
    EXPECT_EQ(p.write(p.ctx, h, std::span(bytes)), 0);
    char got[4] = {};
    EXPECT_EQ(read(reader, got, sizeof got), 2);
    p.close(p.ctx, h);
    close(reader);
}

// The look asks the server where statx can be made to; where statx refuses
// that, it asks without, and then fstat. Any other failure is the look's.
struct look_case {
    const char* what;
    int forced; // the error of statx with AT_STATX_FORCE_SYNC; 0 for none
    int plain;  // the error of statx without it
    int fstat;  // the error of fstat
    int error;  // the look's
};

class Look : public PosixLayer, public ::testing::WithParamInterface<look_case> {};

TEST_P(Look, FallsBackWhereStatxRefusesAndFailsWithTheCallsError) {
    const look_case& c = GetParam();
    handle h = -1;
    ASSERT_EQ(p.open_user(p.ctx, file.c_str(), &h), 0);
    std::optional<failing<&posix_calls::statx>> forced;
    std::optional<failing<&posix_calls::statx>> every;
    if (c.plain != 0)
        every.emplace(c.plain, 1, true);
    else if (c.forced != 0)
        forced.emplace(c.forced, 1, true, forces_sync);
    std::optional<failing<&posix_calls::fstat>> fstat;
    if (c.fstat != 0)
        fstat.emplace(c.fstat);
    file_state st{};
    EXPECT_EQ(p.look(p.ctx, h, &st), c.error);
    if (c.error == 0) {
        EXPECT_EQ(st.size, 500);
        EXPECT_NE(st.modified.seconds, 0);
    }
    p.close(p.ctx, h);
}

INSTANTIATE_TEST_SUITE_P(Table, Look,
                         ::testing::Values(look_case{"forced", 0, 0, 0, 0},
                                           // glibc's stand-in for statx rejects the flag.
                                           look_case{"force_refused", EINVAL, 0, 0, 0},
                                           look_case{"no_statx", 0, ENOSYS, 0, 0},
                                           look_case{"no_statx_and_fstat_fails", 0, ENOSYS, EIO,
                                                     EIO},
                                           look_case{"statx_fails", 0, EIO, 0, EIO},
                                           look_case{"forced_statx_fails", EACCES, 0, 0, EACCES}),
                         case_name);

// Looks, and so the list, are vouched for by a second read on every file
// system not known to answer from its own disk: FUSE, shares, and an
// overlay whatever lies under it.
struct kind_case {
    const char* what;
    std::uint32_t magic;
    bool cached;
};

class FileSystemKind : public PosixLayer, public ::testing::WithParamInterface<kind_case> {};

TEST_P(FileSystemKind, DecidesWhetherLooksMayBeCached) {
    const kind_case& c = GetParam();
    reported_file_system kind(c.magic);
    handle h = -1;
    ASSERT_EQ(p.open_user(p.ctx, file.c_str(), &h), 0);
    file_state st{};
    EXPECT_EQ(p.look(p.ctx, h, &st), 0);
    EXPECT_EQ(st.cached, c.cached);
    p.close(p.ctx, h);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FileSystemKind,
    ::testing::Values(kind_case{"ext4", 0xEF53, false}, kind_case{"xfs", 0x58465342, false},
                      kind_case{"btrfs", 0x9123683E, false}, kind_case{"tmpfs", 0x01021994, false},
                      kind_case{"fuse", 0x65735546, true}, kind_case{"nfs", 0x6969, true},
                      kind_case{"smb2", 0xFE534D42, true}, kind_case{"cifs", 0xFF534D42, true},
                      kind_case{"overlay", 0x794C7630, true}),
    case_name);

// A lock query that the system cannot answer (no lock manager on a share)
// is no hold: the open succeeds and the look says why it could not tell.
struct lock_query_case {
    const char* what;
    int record;  // the error of F_GETLK; 0 for none
    int flock;   // the error of the shared flock
    int unknown; // what the look says
};

class LockQuery : public PosixLayer, public ::testing::WithParamInterface<lock_query_case> {};

TEST_P(LockQuery, ThatFailsIsNoHoldAndIsSaid) {
    const lock_query_case& c = GetParam();
    std::optional<failing<&posix_calls::fcntl_lock>> record;
    std::optional<failing<&posix_calls::flock>> whole;
    if (c.record != 0)
        record.emplace(c.record, 1, true);
    if (c.flock != 0)
        whole.emplace(c.flock, 1, true);
    handle h = -1;
    ASSERT_EQ(p.open_user(p.ctx, file.c_str(), &h), 0);
    file_state st{};
    EXPECT_EQ(p.look(p.ctx, h, &st), 0);
    EXPECT_FALSE(st.locked);
    EXPECT_EQ(st.lock_unknown, c.unknown);
    p.close(p.ctx, h);
}

INSTANTIATE_TEST_SUITE_P(Table, LockQuery,
                         ::testing::Values(lock_query_case{"both", ENOLCK, ENOLCK, ENOLCK},
                                           lock_query_case{"record", ENOLCK, 0, ENOLCK},
                                           lock_query_case{"flock", 0, ENOLCK, ENOLCK}),
                         case_name);

// A lock query that fails does not hide a lock that the other query sees.
TEST_F(PosixLayer, LockSeenOneWayWhenTheOtherFailsIsAHold) {
    const int fd = open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    {
        failing<&posix_calls::fcntl_lock> record(ENOLCK, 1, true);
        EXPECT_EQ(attempt(file), error_locked);
    }
    close(fd);
}

// The whole run on the POSIX layer, in a board of its own, with pauses that
// take no time.
class PosixRun : public PosixLayer {
  protected:
    void SetUp() override {
        PosixLayer::SetUp();
        users = fixture::user_file(fixture::fictional_users(3000), 12);
        write_file(file, std::string(users.begin(), users.end()));
        write_file(dir + "/userlist.txt", "the old list");
        ASSERT_EQ(getcwd(home, sizeof home), home);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        saved = posix_system();
        posix_system().nanosleep = [](const timespec*, timespec*) { return 0; };
    }
    void TearDown() override {
        posix_system() = saved;
        EXPECT_EQ(chdir(home), 0);
        PosixLayer::TearDown();
    }

    // Runs the tool with standard error in a file; its status.
    int run_here(std::string* err) {
        int status = 0;
        *err = with_err([&] { status = run(p); });
        return status;
    }
    static std::string read(const std::string& path) { return read_file(path); }

    // The ways a run meets its list: replaced; written in place through a
    // link; copied in place where it may not be replaced (a sticky folder);
    // beside what a stopped run left; and where looks may come from a cache,
    // which reads user.bbs again.
    enum class setup { replaced, through_a_link, sticky, beside_a_leftover, cached };

    void arrange(setup s) {
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            const std::string name = e.path().filename().string();
            if (name != "user.bbs")
                std::filesystem::remove(e.path());
        }
        std::string old = dir + "/userlist.txt";
        if (s == setup::through_a_link) {
            ASSERT_EQ(symlink("published", old.c_str()), 0);
            old = dir + "/published";
        }
        write_file(old, "the old list");
        // A group and an access list of its own, which a new list carries;
        // beside a leftover, the permission bits alone.
        const std::string acl = access_list();
        given_group |= chown(old.c_str(), static_cast<uid_t>(-1), getgid() + 1) == 0;
        if (s != setup::beside_a_leftover)
            given_acl |=
                setxattr(old.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
        if (s == setup::beside_a_leftover)
            write_file(dir + "/userlist.txt.new-1-1", "half a list");
    }

    // Each entry of the table, failing in turn on each of its calls of a
    // whole run: the run ends with a status it documents, says why with the
    // system's reason, leaves user.bbs alone and the list whole, or as it
    // was, or a part of the whole list. Calls whose failure loses nothing
    // may leave it 0. What a failed run leaves, the next run clears. Gives
    // the number of calls a run makes.
    template <auto entry> int each_call_fails(const char* name, setup s) {
        const std::string whole = testing::reference_list(users, std::ssize(users));
        const int error = EIO;
        int calls = 0;
        arrange(s);
        {
            failing<entry> counting(0, 0);
            std::string err;
            EXPECT_EQ(run_here(&err), exit_ok) << name << ": " << err;
            calls = failing<entry>::count();
        }
        for (int nth = 1; nth <= calls; ++nth) {
            arrange(s);
            std::string err;
            int status = 0;
            {
                failing<entry> fails(error, nth);
                status = run_here(&err);
            }
            const std::string list = read(dir + "/userlist.txt");
            SCOPED_TRACE(std::string(name) + " call " + std::to_string(nth) + " of " +
                         std::to_string(calls) + ": status " + std::to_string(status) + ", " + err);
            EXPECT_EQ(read(file), std::string(users.begin(), users.end()));
            if (status == exit_ok) {
                EXPECT_TRUE(testing::same_list(list, whole));
            } else {
                EXPECT_TRUE(status == exit_cant_create || status == exit_read_error ||
                            status == exit_write_error || status == exit_no_user_file);
                EXPECT_NE(err.find(std::strerror(error)), std::string::npos);
                EXPECT_TRUE(list == "the old list" || (list.size() <= whole.size() &&
                                                       whole.compare(0, list.size(), list) == 0));
            }
            if (s != setup::beside_a_leftover || leftovers() != 1) {
                std::string again;
                EXPECT_EQ(run_here(&again), exit_ok) << again;
                EXPECT_EQ(leftovers(), 0u) << "a failed run left a new list the next left too";
            }
        }
        return calls;
    }

    std::vector<std::uint8_t> users;
    char home[4096] = {};
    posix_calls saved{};
    std::map<std::string, int> calls;
    bool given_group = false;
    bool given_acl = false;
};

// Every entry of the table fails in turn, in every way a run meets its
// list; an entry that no run calls fails the test, so that none is left
// out of it.
TEST_F(PosixRun, EachSystemCallFailingInTurn) {
    for (setup s : {setup::replaced, setup::through_a_link, setup::sticky, setup::beside_a_leftover,
                    setup::cached}) {
        SCOPED_TRACE("setup " + std::to_string(static_cast<int>(s)));
        reported_file_system kind(s == setup::cached ? reported_file_system::fuse
                                                     : reported_file_system::ext4);
        static int (*rename)(int, const char*, int, const char*) = nullptr;
        rename = posix_system().renameat;
        if (s == setup::sticky)
            posix_system().renameat = [](int, const char*, int, const char*) {
                errno = EPERM;
                return -1;
            };
#define USERLIST_FAIL(users, name, result, parameters, call)                                       \
    if (testing::made_by(caller::users, caller::tool))                                             \
        calls[#name] += each_call_fails<&posix_calls::name>(#name, s);
        USERLIST_POSIX_CALLS(USERLIST_FAIL)
#undef USERLIST_FAIL
        posix_system().renameat = rename;
    }
    // Only root gives the old list another group; only some file systems
    // keep access lists.
    if (!given_group)
        calls.erase("fchown");
    if (!given_acl)
        calls.erase("fsetxattr");
    for (const auto& [name, n] : calls)
        EXPECT_GT(n, 0) << name << " is never called, so never failed";
}
// What the sysop reads for the failures that matter most.
struct run_failure_case {
    const char* what;
    void (*arm)(std::optional<failing<&posix_calls::openat>>&,
                std::optional<failing<&posix_calls::pread>>&,
                std::optional<failing<&posix_calls::write>>&);
    int status;
    const char* err;
    bool old_list_kept;
};

class PosixRunFailure : public PosixRun, public ::testing::WithParamInterface<run_failure_case> {};

TEST_P(PosixRunFailure, EndsWithItsStatusAndReason) {
    const run_failure_case& c = GetParam();
    std::optional<failing<&posix_calls::openat>> open;
    std::optional<failing<&posix_calls::pread>> pread;
    std::optional<failing<&posix_calls::write>> write;
    c.arm(open, pread, write);
    std::string err;
    EXPECT_EQ(run_here(&err), c.status);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(read(dir + "/userlist.txt") == "the old list", c.old_list_kept);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PosixRunFailure,
    ::testing::Values(
        run_failure_case{"list_cannot_be_made",
                         [](auto& open, auto&, auto&) { open.emplace(EMFILE, 1, true, creates); },
                         exit_cant_create, "userlist: userlist.txt: Too many open files\n", true},
        run_failure_case{"heading_cannot_be_written",
                         [](auto&, auto&, auto& write) { write.emplace(ENOSPC); }, exit_write_error,
                         "userlist: userlist.txt: No space left on device\n", true},
        run_failure_case{"user_file_unreadable",
                         [](auto&, auto& pread, auto&) { pread.emplace(EIO, 1, true); },
                         exit_read_error, "userlist: user.bbs: Input/output error\n", false}),
    case_name);

} // namespace
} // namespace userlist
