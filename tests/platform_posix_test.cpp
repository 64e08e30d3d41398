// SPDX-License-Identifier: MIT
// The POSIX layer on real files: what makes an attempt fail, that asking
// about locks never takes one, how the list is made, and each system call
// failing in turn.
#include "case_table.h"
#include "fixture.h"
#include "list_run.h"
#include "platform.h"
#include "platform_posix.h"
#include "reference_list.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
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

// Makes calls of one entry of the layer's system-call table fail with an
// error while it lives: the nth call (from 1) that when picks (every call,
// without it), or with from_on every one from the nth on.
template <auto entry> class failing;

template <class R, class... A, R (*posix_calls::*entry)(A...)> class failing<entry> {
  public:
    explicit failing(int error, int nth = 1, bool from_on = false, bool (*when)(A...) = nullptr) {
        real = posix_system().*entry;
        error_ = error;
        nth_ = nth;
        from_on_ = from_on;
        when_ = when;
        count_ = 0;
        posix_system().*entry = call;
    }
    ~failing() { posix_system().*entry = real; }
    failing(const failing&) = delete;
    failing& operator=(const failing&) = delete;
    // The calls that when picked so far.
    static int count() { return count_; }

  private:
    static R call(A... a) {
        if (when_ == nullptr || when_(a...)) {
            ++count_;
            if (count_ == nth_ || (from_on_ && count_ > nth_)) {
                errno = error_;
                return static_cast<R>(-1);
            }
        }
        return real(a...);
    }
    static inline R (*real)(A...) = nullptr;
    static inline int error_ = 0;
    static inline int nth_ = 1;
    static inline int count_ = 0;
    static inline bool from_on_ = false;
    static inline bool (*when_)(A...) = nullptr;
};

bool names_new_list(const char* path, int, mode_t) {
    return std::string_view(path).ends_with(".new");
}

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
    struct stat st {};
    ASSERT_EQ(stat(list.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1000) << "the old list was written before its place was taken";
    EXPECT_EQ(p.place_list(p.ctx, h), 0);
    EXPECT_EQ(p.close(p.ctx, h), 0);
    ASSERT_EQ(stat(list.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 2);
    EXPECT_NE(st.st_ino, old.st_ino);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_gid, old.st_gid);
    ASSERT_EQ(stat((dir + "/published").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1000);
    EXPECT_NE(lstat((list + ".new").c_str(), &st), 0) << "the new list's own name is left";

    std::string fresh = dir + "/fresh.txt";
    const mode_t mask = umask(022);
    ASSERT_EQ(p.open_list(p.ctx, fresh.c_str(), file.c_str(), &h), 0);
    umask(mask);
    EXPECT_EQ(p.place_list(p.ctx, h), 0);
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
    struct stat st {};
    ASSERT_EQ(stat(list.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 12);
    EXPECT_NE(lstat((list + ".new").c_str(), &st), 0);
}

// What a run stopped before its rename left, whatever it is now (a link to
// user.bbs among them), is cleared by the next run and never written.
TEST_F(PosixLayer, NewListLeftByAStoppedRunIsCleared) {
    const std::string list = dir + "/userlist.txt";
    for (const char* left : {"file", "link"}) {
        write_file(list, "the old list");
        const std::string leftover = list + ".new";
        if (std::string(left) == "file")
            write_file(leftover, "half a list");
        else
            ASSERT_EQ(symlink(file.c_str(), leftover.c_str()), 0);
        handle h = -1;
        ASSERT_EQ(p.open_list(p.ctx, list.c_str(), file.c_str(), &h), 0) << left;
        const std::uint8_t bytes[] = {'a', 'b'};
        EXPECT_EQ(p.write(p.ctx, h, std::span(bytes)), 0);
        EXPECT_EQ(p.place_list(p.ctx, h), 0);
        p.close(p.ctx, h);
        struct stat st {};
        ASSERT_EQ(stat(list.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 2) << left;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 500) << left;
        EXPECT_NE(lstat(leftover.c_str(), &st), 0) << left;
    }
}

// Where the folder may not be written, the list is emptied in place.
TEST_F(PosixLayer, ListInAFolderThatCannotBeWrittenIsEmptiedInPlace) {
    const std::string list = dir + "/userlist.txt";
    write_file(list, std::string(1000, 'y'));
    struct stat old {};
    ASSERT_EQ(stat(list.c_str(), &old), 0);
    for (int e : {EACCES, EPERM}) {
        failing<&posix_calls::open> refused(e, 1, true, names_new_list);
        handle h = -1;
        ASSERT_EQ(p.open_list(p.ctx, list.c_str(), file.c_str(), &h), 0);
        const std::uint8_t bytes[] = {'a', 'b'};
        EXPECT_EQ(p.write(p.ctx, h, std::span(bytes)), 0);
        EXPECT_EQ(p.place_list(p.ctx, h), 0);
        EXPECT_EQ(p.close(p.ctx, h), 0);
        struct stat st {};
        ASSERT_EQ(stat(list.c_str(), &st), 0);
        EXPECT_EQ(st.st_ino, old.st_ino);
        EXPECT_EQ(st.st_size, 2);
    }
    // Any other reason is the run's failure, and the old list stays.
    write_file(list, "the old list");
    failing<&posix_calls::open> full(ENOSPC, 1, true, names_new_list);
    handle h = -1;
    EXPECT_EQ(p.open_list(p.ctx, list.c_str(), file.c_str(), &h), ENOSPC);
    struct stat st {};
    ASSERT_EQ(stat(list.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 12);
}

// Where the old list may not be replaced (a sticky folder, the list another
// user's), the new one's bytes go into it in place, and so does the rest.
TEST_F(PosixLayer, ListThatMayNotBeReplacedIsWrittenInPlace) {
    const std::string list = dir + "/userlist.txt";
    for (int e : {EPERM, EACCES}) {
        write_file(list, std::string(1000, 'y'));
        struct stat old {};
        ASSERT_EQ(stat(list.c_str(), &old), 0);
        failing<&posix_calls::rename> refused(e);
        handle h = -1;
        ASSERT_EQ(p.open_list(p.ctx, list.c_str(), file.c_str(), &h), 0);
        const std::uint8_t heading[] = {'a', 'b'};
        EXPECT_EQ(p.write(p.ctx, h, std::span(heading)), 0);
        EXPECT_EQ(p.place_list(p.ctx, h), 0);
        const std::uint8_t lines[] = {'c', 'd'};
        EXPECT_EQ(p.write(p.ctx, h, std::span(lines)), 0);
        EXPECT_EQ(p.close(p.ctx, h), 0);
        struct stat st {};
        ASSERT_EQ(stat(list.c_str(), &st), 0);
        EXPECT_EQ(st.st_ino, old.st_ino);
        std::FILE* f = std::fopen(list.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char got[8] = {};
        EXPECT_EQ(std::fread(got, 1, sizeof got, f), 4u);
        std::fclose(f);
        EXPECT_EQ(std::string(got, 4), "abcd");
        EXPECT_NE(lstat((list + ".new").c_str(), &st), 0);
    }
    // Any other reason fails the run, and the old list stays.
    write_file(list, "the old list");
    failing<&posix_calls::rename> across(EXDEV);
    handle h = -1;
    ASSERT_EQ(p.open_list(p.ctx, list.c_str(), file.c_str(), &h), 0);
    EXPECT_EQ(p.place_list(p.ctx, h), EXDEV);
    p.close(p.ctx, h);
    struct stat st {};
    ASSERT_EQ(stat(list.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 12);
    EXPECT_NE(lstat((list + ".new").c_str(), &st), 0);
}

// A hard link of user.bbs that the look cannot tell (a share's attributes
// out of date; here user.bbs cannot be looked at): the list is made new and
// renamed over the link, and user.bbs keeps every byte.
TEST_F(PosixLayer, ListThatIsUserBbsUnseenIsReplacedNotWritten) {
    const std::string list = dir + "/userlist.txt";
    ASSERT_EQ(link(file.c_str(), list.c_str()), 0);
    failing<&posix_calls::stat> unseen(ESTALE);
    handle h = -1;
    ASSERT_EQ(p.open_list(p.ctx, list.c_str(), file.c_str(), &h), 0);
    const std::uint8_t bytes[] = {'a', 'b'};
    EXPECT_EQ(p.write(p.ctx, h, std::span(bytes)), 0);
    EXPECT_EQ(p.place_list(p.ctx, h), 0);
    p.close(p.ctx, h);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 500);
    EXPECT_EQ(st.st_nlink, 1u);
    ASSERT_EQ(stat(list.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 2);
}

// A list behind a symbolic link is written in place, through the link: a
// failure there comes back with the error of the call that failed.
struct in_place_case {
    const char* what;
    bool truncate; // else the F_GETFL or F_SETFL that follows
    bool set_flags;
    int error;
};

class ListInPlace : public PosixLayer, public ::testing::WithParamInterface<in_place_case> {};

TEST_P(ListInPlace, FailsWithTheFailingCallsError) {
    const in_place_case& c = GetParam();
    write_file(dir + "/target", "a published list");
    const std::string list = dir + "/userlist.txt";
    ASSERT_EQ(symlink("target", list.c_str()), 0);
    std::optional<failing<&posix_calls::ftruncate>> truncate;
    std::optional<failing<&posix_calls::fcntl_int>> flags;
    if (c.truncate)
        truncate.emplace(c.error);
    else
        flags.emplace(c.error, 1, false, c.set_flags ? sets_flags : nullptr);
    handle h = -1;
    EXPECT_EQ(p.open_list(p.ctx, list.c_str(), file.c_str(), &h), c.error);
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
        EXPECT_EQ(p.close(p.ctx, h), 0);
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 2);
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
            EXPECT_TRUE(e == error_dangling || e == ENOENT || e == EEXIST) << e;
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
    if (before.modified % 1'000'000'000 != 0) {
        EXPECT_NE(now.modified, before.modified);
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
        EXPECT_NE(st.modified, 0);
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
// take no time: a clock of the test's own moves on by each pause.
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
        clock = 1'000'000'000'000;
        posix_system().nanosleep = [](const timespec* want, timespec*) {
            clock += static_cast<std::int64_t>(want->tv_sec) * 1'000'000'000 + want->tv_nsec;
            return 0;
        };
        posix_system().clock_gettime = [](clockid_t, timespec* t) {
            *t = {static_cast<time_t>(clock / 1'000'000'000),
                  static_cast<long>(clock % 1'000'000'000)};
            return 0;
        };
    }
    void TearDown() override {
        posix_system() = saved;
        EXPECT_EQ(chdir(home), 0);
        PosixLayer::TearDown();
    }

    // Runs the tool with standard error in a file; its status.
    int run_here(std::string* err) {
        const int keep = dup(2);
        const int to = open((dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(to, 2);
        close(to);
        const int status = run(p);
        dup2(keep, 2);
        close(keep);
        *err = read(dir + "/err");
        return status;
    }
    static std::string read(const std::string& path) {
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

    // Each entry of the table, failing in turn on each of its calls of a whole
    // run: the run ends with a status it documents, says why with the system's
    // reason, leaves user.bbs alone and the list whole, or as it was, or a part
    // of the whole list. Calls whose failure loses nothing may leave it 0.
    template <auto entry> void each_call_fails(const char* name, int error) {
        const std::string whole = testing::reference_list(users, std::ssize(users));
        int calls = 0;
        write_file(dir + "/userlist.txt", "the old list");
        {
            failing<entry> counting(0, 0);
            std::string err;
            ASSERT_EQ(run_here(&err), exit_ok) << err;
            calls = failing<entry>::count();
        }
        for (int nth = 1; nth <= calls; ++nth) {
            write_file(dir + "/userlist.txt", "the old list");
            std::string err;
            int status = 0;
            {
                failing<entry> fails(error, nth);
                status = run_here(&err);
            }
            const std::string list = read(dir + "/userlist.txt");
            const std::string why = std::strerror(error);
            SCOPED_TRACE(std::string(name) + " call " + std::to_string(nth) + ": status " +
                         std::to_string(status) + ", " + err);
            EXPECT_EQ(read(file), std::string(users.begin(), users.end()));
            if (status == exit_ok) {
                EXPECT_EQ(list, whole);
                continue;
            }
            EXPECT_TRUE(status == exit_cant_create || status == exit_read_error ||
                        status == exit_write_error || status == exit_no_user_file);
            EXPECT_NE(err.find(why), std::string::npos);
            EXPECT_TRUE(list == "the old list" ||
                        (list.size() <= whole.size() && whole.compare(0, list.size(), list) == 0));
            struct stat st {};
            EXPECT_NE(lstat((dir + "/userlist.txt.new").c_str(), &st), 0);
        }
    }

    std::vector<std::uint8_t> users;
    char home[4096] = {};
    posix_calls saved{};
    static inline std::int64_t clock = 0;
};

TEST_F(PosixRun, EachSystemCallFailingInTurn) {
    each_call_fails<&posix_calls::open>("open", EMFILE);
    each_call_fails<&posix_calls::close>("close", EIO);
    each_call_fails<&posix_calls::fstat>("fstat", EIO);
    each_call_fails<&posix_calls::stat>("stat", EACCES);
    each_call_fails<&posix_calls::statx>("statx", EIO);
    each_call_fails<&posix_calls::fstatfs>("fstatfs", EIO);
    each_call_fails<&posix_calls::fcntl_lock>("fcntl_lock", ENOLCK);
    each_call_fails<&posix_calls::fcntl_int>("fcntl_int", EINVAL);
    each_call_fails<&posix_calls::flock>("flock", ENOLCK);
    each_call_fails<&posix_calls::ftruncate>("ftruncate", EIO);
    each_call_fails<&posix_calls::pread>("pread", EIO);
    each_call_fails<&posix_calls::write>("write", ENOSPC);
    each_call_fails<&posix_calls::rename>("rename", EXDEV);
    each_call_fails<&posix_calls::unlink>("unlink", EBUSY);
    each_call_fails<&posix_calls::fchmod>("fchmod", EPERM);
    each_call_fails<&posix_calls::fchown>("fchown", EPERM);
    each_call_fails<&posix_calls::nanosleep>("nanosleep", EINTR);
}

// What the sysop reads for the failures that matter most.
struct run_failure_case {
    const char* what;
    void (*arm)(std::optional<failing<&posix_calls::open>>&,
                std::optional<failing<&posix_calls::pread>>&,
                std::optional<failing<&posix_calls::write>>&);
    int status;
    const char* err;
    bool old_list_kept;
};

class PosixRunFailure : public PosixRun, public ::testing::WithParamInterface<run_failure_case> {};

TEST_P(PosixRunFailure, EndsWithItsStatusAndReason) {
    const run_failure_case& c = GetParam();
    std::optional<failing<&posix_calls::open>> open;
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
        run_failure_case{
            "list_cannot_be_made",
            [](auto& open, auto&, auto&) { open.emplace(EMFILE, 1, true, names_new_list); },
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
