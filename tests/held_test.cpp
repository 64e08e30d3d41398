// SPDX-License-Identifier: MIT
// Held files, end to end: how the kernel's locks and the file system's times
// meet the tool. They are run again on each kind of local file system.
#include "case_table.h"
#include "end_to_end.h"
#include "same_list.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace userlist {
namespace {

// The tables of cases live here, beside case_table.h's PrintTo.
using namespace e2e;

struct lock_case {
    const char* what;
    const char* command;
    bool exclusive;
};

class Locks : public EndToEnd, public ::testing::WithParamInterface<lock_case> {};

TEST_P(Locks, ExclusiveMakesItWaitSharedDoesNot) {
    const lock_case& c = GetParam();
    put_users(file_of(three, 12));
    std::FILE* holder = hold(c.command);
    ASSERT_NE(holder, nullptr);
    result r = run_tool();
    pclose(holder);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(testing::same_list(r.list, three_list));
    if (c.exclusive) {
        // Held for 5.5 s: attempts 1 to 6 fail, so there are waiting lines
        // after attempts 5, 6 and, when the holder lets go late, 7; where
        // times keep whole seconds, after the two pauses that vouch for them.
        struct stat st {};
        ASSERT_EQ(stat(path("user.bbs").c_str(), &st), 0);
        const int vouching = st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0 ? 2 : 0;
        EXPECT_GE(waiting_lines(r.out), 2 + vouching) << r.out;
        EXPECT_LE(waiting_lines(r.out), 3 + vouching) << r.out;
        EXPECT_GE(r.seconds, 6.0);
    } else {
        EXPECT_EQ(r.out, "");
        EXPECT_LT(r.seconds, 4.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Locks,
    ::testing::Values(
        lock_case{"flock_exclusive", "flock -x user.bbs -c 'echo locked; sleep 5.5'", true},
        lock_case{"flock_shared", "flock -s user.bbs -c 'echo locked; sleep 3'", false},
        lock_case{"record_exclusive", USERLIST_EMULATOR HOLD_LOCK_BIN " write user.bbs 5.5", true},
        lock_case{"record_shared", USERLIST_EMULATOR HOLD_LOCK_BIN " read user.bbs 3", false}),
    case_name);

TEST_F(EndToEnd, ClosedConsoleKeepsMessagesOutOfTheList) {
    put_users(file_of(three, 12));
    std::FILE* holder = hold("flock -x user.bbs -c 'echo locked; sleep 5.5'");
    ASSERT_NE(holder, nullptr);
    result r = run_tool({.closed_console = true});
    pclose(holder);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(testing::same_list(r.list, three_list));
}

// Where the run's user may not write the folder, the old list stays whole
// while the run waits: a reader in the wait sees it, and the new list
// takes its bytes only once it is whole.
TEST_F(EndToEnd, ListInAFolderThatCannotBeWrittenStaysWholeWhileTheRunWaits) {
    if (geteuid() != 0)
        GTEST_SKIP() << "cannot run the tool as another user here (not root)";
    struct statfs fs {};
    ASSERT_EQ(statfs(dir.c_str(), &fs), 0);
    const auto type = static_cast<std::uint32_t>(fs.f_type);
    if (type != 0xEF53 && type != 0x58465342 && type != 0x9123683E && type != 0x01021994)
        GTEST_SKIP() << "the tool copies no list in place on this file system";
    // The whole new list is kept on a disk before the copy: in TMPDIR, /tmp or /var/tmp.
    const char* tmpdir = std::getenv("TMPDIR");
    bool disk = false;
    for (const char* folder : {tmpdir != nullptr ? tmpdir : "/tmp", "/tmp", "/var/tmp"}) {
        const auto kind = statfs(folder, &fs) == 0 ? static_cast<std::uint32_t>(fs.f_type) : 0u;
        disk = disk || kind == 0xEF53 || kind == 0x58465342 || kind == 0x9123683E;
    }
    if (!disk)
        GTEST_SKIP() << "no temporary folder here is on a disk (ext4, xfs, btrfs), where the "
                        "tool keeps the new list before it copies it in place";
    put_users(file_of(three, 12));
    write_file(path("userlist.txt"), "an old list");
    ASSERT_EQ(chown(path("userlist.txt").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    std::FILE* holder = hold("flock -x user.bbs -c 'echo locked; sleep 2; cat userlist.txt > "
                             "seen; sleep 1'");
    ASSERT_NE(holder, nullptr);
    result r = run_tool({.as_nobody = true});
    pclose(holder);
    if (r.status == 127)
        GTEST_SKIP() << "user 65534 cannot run the tool from " << top;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(path("seen")), "an old list");
    EXPECT_TRUE(testing::same_list(r.list, three_list));
}

// Held to the end: the run gives up and says why.
TEST_F(EndToEnd, LockedToTheEndGivesUpAndSaysWhy) {
    write_file(path("userlist.txt"), "an old list");
    put_users(file_of(three, 12));
    std::FILE* holder = hold("flock -x user.bbs -c 'echo locked; sleep 22'");
    ASSERT_NE(holder, nullptr);
    result r = run_tool();
    pclose(holder);
    expect_gave_up(r, "Locked by another process");
}

// A run stopped while it waits for user.bbs leaves the old list as it was
// and none of its own files behind.
TEST_F(EndToEnd, StoppedWhileItWaitsLeavesNothingBehind) {
    write_file(path("userlist.txt"), "an old list");
    put_users(file_of(three, 12));
    std::FILE* holder = hold("flock -x user.bbs -c 'echo locked; sleep 8'");
    ASSERT_NE(holder, nullptr);
    result r = run_tool({.prefix = {"timeout", "-s", "TERM", "3"}});
    pclose(holder);
    EXPECT_EQ(r.status, 124) << r.err;
    EXPECT_EQ(r.list, "an old list");
    for (const auto& e : std::filesystem::directory_iterator(dir))
        EXPECT_FALSE(e.path().filename().string().starts_with("userlist.txt.new"))
            << e.path() << " was left";
}

// Where times keep whole seconds, another process rewrites two records in
// place while the tool reads, all within one second: a user moves from
// record 0 to record 600, which the tool reads in a later piece, that piece
// held back under strace. The list is of one state of the file, or the run
// says that it changed; never a mix of both with 0.
TEST_F(EndToEnd, WholeSecondTimesNeverVouchForAMixedList) {
    if (!emulator_words().empty())
        GTEST_SKIP() << "strace holds back the reads of this machine's programs only";
    if (std::system("strace -V >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no strace (./setup.sh installs it)";
    std::vector<user> users = fixture::fictional_users(2000);
    const user mover{"Mo Mover", "555-999-9999"};
    const auto record_of = [](const user& u) { return bytes_of(fixture::record(u, 12)); };
    const auto rewrite = [&](const user& first, const user& at_600) {
        const int fd = open(path("user.bbs").c_str(), O_WRONLY);
        const std::string a = record_of(first);
        const std::string b = record_of(at_600);
        const bool ok = fd >= 0 && pwrite(fd, a.data(), a.size(), 0) == 240 &&
                        pwrite(fd, b.data(), b.size(), off_t{600} * 240) == 240;
        if (fd >= 0)
            close(fd);
        return ok;
    };
    const auto list_with = [&](const user& first, const user& at_600) {
        std::vector<user> state = users;
        state[0] = first;
        state[600] = at_600;
        return testing::expected_list(state, state.size());
    };
    put_users(file_of(users, 12));
    struct stat st {};
    ASSERT_EQ(stat(path("user.bbs").c_str(), &st), 0);
    if (st.st_mtim.tv_nsec != 0 || st.st_ctim.tv_nsec != 0)
        GTEST_SKIP() << dir << " keeps parts of a second (held_on_ext4-128 runs this)";

    // Just past a second's start: the mover's first write, the tool's start
    // and open, and the board's second write all fall within that second,
    // while the tool's third read of user.bbs is held back.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    std::this_thread::sleep_for(std::chrono::seconds(1) - (now % std::chrono::seconds(1)) +
                                std::chrono::milliseconds(10));
    ASSERT_TRUE(rewrite(mover, users[600]));
    struct stat first {};
    ASSERT_EQ(stat(path("user.bbs").c_str(), &first), 0);
    struct stat second {};
    std::thread board([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(rewrite(users[0], mover));
        stat(path("user.bbs").c_str(), &second);
    });
    // LeakSanitizer, where the tool is built with it, cannot work under ptrace.
    result r = run_tool({.prefix = {"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-o",
                                    "/dev/null", "-P", path("user.bbs"), "-e", "trace=pread64",
                                    "-e", "inject=pread64:delay_enter=700000:when=3"},
                         .user_changes = true});
    board.join();
    ASSERT_EQ(second.st_mtim.tv_sec, first.st_mtim.tv_sec)
        << "the two writes fell in different seconds: the case is not shown";
    if (r.status == 0) {
        EXPECT_TRUE(r.list == list_with(mover, users[600]) || r.list == list_with(users[0], mover))
            << "a list of no state that the file was ever in, with status 0";
    } else {
        EXPECT_EQ(r.status, 74);
        EXPECT_EQ(r.err, "userlist: user.bbs: Changed while it was read\n");
    }
}

} // namespace
} // namespace userlist
