// SPDX-License-Identifier: MIT
// The POSIX layer on real files: what makes an attempt fail, and that asking
// about locks never takes one.
#include "case_table.h"
#include "platform.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace userlist {
namespace {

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

TEST_F(PosixLayer, ListIsTruncatedAndOrdinary) {
    std::string list = dir + "/userlist.txt";
    write_file(list, std::string(1000, 'y'));
    handle h = -1;
    mode_t old = umask(022);
    ASSERT_EQ(p.open_list(p.ctx, list.c_str(), file.c_str(), &h), 0);
    umask(old);
    const std::uint8_t bytes[] = {'a', 'b'};
    EXPECT_EQ(p.write(p.ctx, h, std::span(bytes)), 0);
    EXPECT_EQ(p.close(p.ctx, h), 0);
    struct stat st {};
    ASSERT_EQ(stat(list.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 2);

    std::string fresh = dir + "/fresh.txt";
    old = umask(022);
    ASSERT_EQ(p.open_list(p.ctx, fresh.c_str(), file.c_str(), &h), 0);
    umask(old);
    p.close(p.ctx, h);
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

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

} // namespace
} // namespace userlist
