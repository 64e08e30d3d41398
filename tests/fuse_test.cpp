// SPDX-License-Identifier: MIT
// The board on FUSE file systems: one of our own, and sshfs. Both need root
// and /dev/fuse.
#include "case_table.h"
#include "end_to_end.h"
#include "same_list.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace userlist {
namespace {

// The tables of cases live here, beside case_table.h's PrintTo.
using namespace e2e;

// The board on a FUSE file system of our own, which gives each name of a
// file an inode number of its own and can end reads early, change the file
// while it is read or refuse a read for a while, as some such file systems
// and shares do.
struct fuse_case {
    const char* what;
    const char* list_link; // "hard" or "symbolic" to user.bbs; null for none
    long long ends_at;
    long long changes_at;
    int status;
    std::size_t listed; // records in the list, when it is written
    const char* err;
    long long refused_at = -1;
    bool stale_looks = false; // every look answers what the first did
};

class OnFuse : public EndToEnd, public ::testing::WithParamInterface<fuse_case> {
  protected:
    // Empty once the board's directory is mounted; else why it cannot be.
    std::string mount(const fuse_case& c) {
        if (std::string(FUSE_BOARD_BIN).empty())
            return "no FUSE file system in this build (it needs libfuse3-dev, and this machine as "
                   "the host)";
        if (access("/dev/fuse", R_OK | W_OK) != 0 || geteuid() != 0)
            return "mounting FUSE needs root and /dev/fuse";
        mnt = top + "/mnt";
        if (mkdir(mnt.c_str(), 0755) != 0)
            return "cannot make " + mnt;
        server = fork();
        if (server == 0) {
            const int log = open((top + "/fuse.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(log, 1);
            dup2(log, 2);
            const std::string ends = std::to_string(c.ends_at);
            const std::string changes = std::to_string(c.changes_at);
            const std::string refused = std::to_string(c.refused_at);
            execl(FUSE_BOARD_BIN, FUSE_BOARD_BIN, dir.c_str(), mnt.c_str(), ends.c_str(),
                  changes.c_str(), refused.c_str(), c.stale_looks ? "1" : "0",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 100; ++i) {
            struct statfs fs {};
            if (statfs(mnt.c_str(), &fs) == 0 &&
                static_cast<std::uint32_t>(fs.f_type) == 0x65735546U) // FUSE's magic
                return "";
            usleep(50'000);
        }
        return "fuse_board did not mount: " + read_file(top + "/fuse.log");
    }
    void TearDown() override {
        if (server > 0) {
            umount2(mnt.c_str(), MNT_DETACH);
            kill(server, SIGTERM);
            waitpid(server, nullptr, 0);
        }
        EndToEnd::TearDown();
    }
    std::string mnt;
    pid_t server = -1;
};

TEST_P(OnFuse, ListIsWholeOrTheRunSaysWhy) {
    const fuse_case& c = GetParam();
    const auto users = fixture::fictional_users(2000);
    put_users(file_of(users, 12));
    if (c.list_link != nullptr) {
        const std::string how = c.list_link;
        ASSERT_EQ(how == "hard" ? link(path("user.bbs").c_str(), path("userlist.txt").c_str())
                                : symlink("user.bbs", path("userlist.txt").c_str()),
                  0);
    }
    if (const std::string why = mount(c); !why.empty())
        GTEST_SKIP() << why;
    dir = mnt;
    if (c.list_link != nullptr && std::string(c.list_link) == "hard") {
        struct stat a {};
        struct stat b {};
        ASSERT_EQ(stat(path("user.bbs").c_str(), &a), 0);
        ASSERT_EQ(stat(path("userlist.txt").c_str(), &b), 0);
        EXPECT_NE(a.st_ino, b.st_ino) << "both names have one number: the case is not shown";
    }
    result r = run_tool({.user_changes = c.changes_at >= 0});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    if (c.list_link == nullptr) {
        EXPECT_TRUE(testing::same_list(r.list, testing::expected_list(users, c.listed)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, OnFuse,
    ::testing::Values(
        fuse_case{"whole", nullptr, -1, -1, 0, 2000, ""},
        fuse_case{"hard_linked_list", "hard", -1, -1, 73, 0,
                  "userlist: userlist.txt: Is user.bbs or leads to it; left alone\n"},
        fuse_case{"symlinked_list", "symbolic", -1, -1, 73, 0,
                  "userlist: userlist.txt: Is user.bbs or leads to it; left alone\n"},
        fuse_case{"reads_end_early", nullptr, 1250 * 240 + 100, -1, 74, 1250,
                  "userlist: user.bbs: Ended before its size was read\n"},
        fuse_case{"changed_while_read", nullptr, -1, 1500LL * 240, 74, 2000,
                  "userlist: user.bbs: Changed while it was read\n"},
        // Another node's lock on a record of a share that
        // enforces locks: the read waits until it is let go.
        fuse_case{"read_refused_for_a_while", nullptr, -1, -1, 0, 2000, "", 1700LL * 240 + 3},
        // Looks that a cache answers, as sshfs's: the bytes,
        // read again, tell the write.
        fuse_case{"changed_behind_cached_looks", nullptr, -1, 1500LL * 240, 74, 2000,
                  "userlist: user.bbs: Changed while it was read\n", -1, true},
        fuse_case{"whole_behind_cached_looks", nullptr, -1, -1, 0, 2000, "", -1, true}),
    case_name);

// The board on sshfs: each name of a file has a number of its own and a link
// count of 1, and times keep whole seconds. A list that is user.bbs under
// another name on the server is refused where the looks show it; where a
// cached look hides it (the board wrote user.bbs since the list's attributes
// were cached), the list is made new and renamed over that name, and
// user.bbs keeps every byte. A list of its own is replaced.
struct sshfs_case {
    const char* what;
    bool hard_linked_list;
    bool written_since_cached; // user.bbs written on the server after a look at the list
    int status;
    const char* err;
    // The server's account may not write the board's folder (root's 0755).
    bool folder_not_writable = false;
};

class OnSshfs : public EndToEnd, public ::testing::WithParamInterface<sshfs_case> {
  protected:
    void TearDown() override {
        if (!mnt.empty())
            umount2(mnt.c_str(), MNT_DETACH);
        EndToEnd::TearDown();
    }
    // Shows the board's folder through sshfs at top/mnt, the mount script
    // started with the environment words env, and works there from then on;
    // the script's status (77: it cannot be done here), its words in
    // mount.log.
    int mount(const std::string& env) {
        const std::string where = top + "/mnt";
        if (mkdir(where.c_str(), 0755) != 0)
            return -1;
        const int r = std::system((env + "sh '" SSHFS_MOUNT "' '" + dir + "' '" + where + "' > '" +
                                   top + "/mount.log' 2>&1")
                                      .c_str());
        if (!WIFEXITED(r))
            return -1;
        if (WEXITSTATUS(r) == 0) {
            mnt = where;
            dir = mnt;
        }
        return WEXITSTATUS(r);
    }
    std::string mnt;
};

TEST_P(OnSshfs, NoOtherNameOfUserBbsIsWritten) {
    const sshfs_case& c = GetParam();
    put_users(file_of(three, 12));
    const std::string backing = dir;
    if (c.hard_linked_list)
        ASSERT_EQ(link(path("user.bbs").c_str(), path("userlist.txt").c_str()), 0);
    else
        write_file(path("userlist.txt"), "last night's list, which is shorter");
    if (c.folder_not_writable) {
        ASSERT_EQ(chmod(top.c_str(), 0711), 0);
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        ASSERT_EQ(chmod(path("user.bbs").c_str(), 0666), 0);
    }
    const int mounted = mount(c.folder_not_writable ? "SSHFS_USER=nobody " : "");
    if (mounted == 77)
        GTEST_SKIP() << read_file(top + "/mount.log");
    ASSERT_EQ(mounted, 0) << read_file(top + "/mount.log");
    struct stat b {};
    ASSERT_EQ(stat(path("userlist.txt").c_str(), &b), 0);
    auto users = three;
    if (c.written_since_cached) {
        users.push_back({"Dirk Dekker", "555-000-0003"});
        write_file(backing + "/user.bbs", file_of(users, 12));
    }
    struct stat a {};
    ASSERT_EQ(stat(path("user.bbs").c_str(), &a), 0);
    if (c.hard_linked_list) {
        EXPECT_NE(a.st_ino, b.st_ino) << "both names have one number: the case is not shown";
        EXPECT_EQ(b.st_nlink, 1u) << "a link count shows the link: the case is not shown";
    }
    if (c.written_since_cached) {
        ASSERT_NE(a.st_size, b.st_size) << "the list's look was not cached: the case is not shown";
    }
    result r = run_tool({.user_changes = c.written_since_cached});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(read_file(backing + "/user.bbs"), file_of(users, 12)) << "user.bbs was written";
    if (c.status == 0) {
        EXPECT_TRUE(testing::same_list(r.list, testing::expected_list(users, users.size())));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, OnSshfs,
    ::testing::Values(
        sshfs_case{"hard_linked_list", true, false, 73,
                   "userlist: userlist.txt: Is user.bbs or leads to it; left alone\n"},
        sshfs_case{"hard_linked_list_behind_a_cached_look", true, true, 0, ""},
        // Where the new list cannot be made, nothing is written through the
        // stale look: 73, and what to change.
        sshfs_case{"hard_linked_list_behind_a_cached_look_in_a_folder_not_writable", true, true, 73,
                   "userlist: userlist.txt: May not be replaced, and is not written in place on "
                   "this file system; left alone (let this user write the folder)\n",
                   true},
        sshfs_case{"own_list", false, false, 0, ""}),
    case_name);

// With kernel_cache, the kernel keeps user.bbs's pages across opens, and
// sshfs's attributes hide a write on the server of the same size: the run
// drops those pages, so that its reads, the second above all, get the
// server's bytes.
TEST_F(OnSshfs, KernelCacheDoesNotAnswerTheReads) {
    auto users = three;
    put_users(file_of(users, 12));
    const std::string backing = dir;
    const int mounted = mount("SSHFS_OPTIONS=kernel_cache ");
    if (mounted == 77)
        GTEST_SKIP() << read_file(top + "/mount.log");
    ASSERT_EQ(mounted, 0) << read_file(top + "/mount.log");
    ASSERT_EQ(read_file(path("user.bbs")), file_of(users, 12)) << "the cache was not filled";
    users[0] = {"Anna Aalders", "555-000-9999"};
    write_file(backing + "/user.bbs", file_of(users, 12));
    ASSERT_NE(read_file(path("user.bbs")), file_of(users, 12))
        << "the kernel's cache did not answer: the case is not shown";
    result r = run_tool({.user_changes = true});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(testing::same_list(r.list, testing::expected_list(users, users.size())));
}

} // namespace
} // namespace userlist
