// SPDX-License-Identifier: MIT
// The nightly job's Windows layer on real files, with each system call
// failing in turn through its table. Runs under Wine.
#include "failing_windows_call.h"
#include "job_board.h"
#include "job_platform.h"
#include "job_run.h"
#include "windows_calls.h"
#include "windows_found.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <type_traits>
#include <windows.h>

namespace userlist {

namespace {

template <auto entry> using failing = testing::failing_windows<entry>;

using testing::old_log;
using testing::read_file;
using testing::today;
using testing::user_bytes;
using testing::write_file;
using testing::yesterday;

class WindowsJob : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmp[MAX_PATH] = {};
        ASSERT_NE(GetTempPathA(MAX_PATH, tmp), 0u);
        // Wine gives a process the number of one before it: a test that was
        // stopped leaves a folder of that name, which is cleared.
        board = std::string(tmp) + "userlist-job-" + std::to_string(GetCurrentProcessId());
        clear(true);
        ASSERT_TRUE(CreateDirectoryA(board.c_str(), nullptr));
        char self[MAX_PATH] = {};
        GetModuleFileNameA(nullptr, self, MAX_PATH);
        tool = std::string(self);
        tool = tool.substr(0, tool.find_last_of('\\') + 1) + "lists_now.exe";
    }
    void TearDown() override { clear(true); }

    void clear(bool all) {
        WIN32_FIND_DATAA found{};
        HANDLE h = FindFirstFileA((board + "\\*").c_str(), &found);
        if (h != INVALID_HANDLE_VALUE) {
            do
                DeleteFileA((board + "\\" + found.cFileName).c_str());
            while (FindNextFileA(h, &found));
            FindClose(h);
        }
        if (all)
            RemoveDirectoryA(board.c_str());
    }

    // A board with yesterday's list, saved or not, and a log; or saved,
    // beside what a killed night left.
    enum class setup { saved, first, leftover };

    void arrange(setup s) {
        const bool saved = s != setup::first;
        clear(false);
        write_file(board + "\\user.bbs", user_bytes);
        write_file(board + "\\userlist.txt", yesterday);
        if (saved)
            write_file(board + "\\userlist.txt.saved", yesterday);
        write_file(board + "\\userlist.log", old_log);
        if (s == setup::leftover)
            write_file(board + "\\" + job::made_prefix + "1-1", "half a list");
    }

    int night(bool fails) const {
        SetEnvironmentVariableA("LISTS_NOW_FAILS", fails ? "1" : nullptr);
        return job::run_night(job::native_job_platform(tool.c_str()),
                              {board, job::default_log, tool});
    }

    int leftovers() const { return testing::files_like(board + "\\" + job::made_prefix + "*"); }

    // Each call of the entry failing in turn, in a night that lists and one
    // that fails, with and without a saved list: user.bbs as it was, a whole
    // list in userlist.txt or the saved list, the old log at the head of the
    // log, and no word of success for a failed night; the next night lists
    // and clears what this one left.
    // A call that gives nothing back cannot fail: -1.
    template <auto entry, class R, class F> int each_call_fails(const char* name, F fails) {
        if constexpr (std::is_void_v<R>) {
            return -1;
        } else {
            return calls_fail<entry>(name, static_cast<R>(fails));
        }
    }

    template <auto entry, class R> int calls_fail(const char* name, R fails_with) {
        int all = 0;
        for (const setup saved : {setup::saved, setup::first, setup::leftover})
            for (const bool fails : {false, true}) {
                int calls = 0;
                arrange(saved);
                {
                    failing<entry> counting(fails_with, ERROR_NOT_READY, 0);
                    night(fails);
                    calls = failing<entry>::count();
                }
                all += calls;
                for (int nth = 1; nth <= calls; ++nth) {
                    arrange(saved);
                    int status = 0;
                    {
                        failing<entry> failing_now(fails_with, ERROR_NOT_READY, nth);
                        status = night(fails);
                    }
                    SCOPED_TRACE(std::string(name) + " call " + std::to_string(nth) + " of " +
                                 std::to_string(calls) + (fails ? ", a failing tool" : "") +
                                 ": status " + std::to_string(status));
                    EXPECT_EQ(read_file(board + "\\user.bbs"), user_bytes);
                    const std::string list = read_file(board + "\\userlist.txt");
                    const std::string kept = read_file(board + "\\userlist.txt.saved");
                    EXPECT_TRUE(list == yesterday || list == today || kept == yesterday ||
                                kept == today)
                        << "no whole list";
                    if (status == 0) {
                        EXPECT_EQ(list, today);
                    }
                    EXPECT_TRUE(read_file(board + "\\userlist.log").starts_with(old_log))
                        << "the old log is lost";
                    EXPECT_EQ(night(false), 0);
                    EXPECT_EQ(read_file(board + "\\userlist.txt"), today);
                    EXPECT_EQ(leftovers(), 0);
                }
            }
        return all;
    }

    std::string board;
    std::string tool;
};

// A reader that holds the list without delete sharing (a viewer, a web
// server) keeps any file from being renamed over it: a failed night puts
// the saved list into the list itself, as the tool puts its own.
TEST_F(WindowsJob, ListHeldWithoutDeleteSharingGetsTheSavedListBack) {
    arrange(setup::saved);
    HANDLE reader = CreateFileA((board + "\\userlist.txt").c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    const int status = night(true);
    CloseHandle(reader);
    EXPECT_EQ(status, 74);
    EXPECT_EQ(read_file(board + "\\userlist.txt"), yesterday);
    EXPECT_EQ(read_file(board + "\\userlist.txt.saved"), yesterday);
    EXPECT_EQ(leftovers(), 0);
}

TEST_F(WindowsJob, EachSystemCallFailingInTurn) {
    std::map<std::string, int> calls;
#define USERLIST_FAIL(users, name, result, fails, error, parameters)                               \
    if (testing::made_by(caller::users, caller::job))                                              \
        calls[#name] = each_call_fails<&windows_calls::name, result>(#name, fails);
    USERLIST_WINDOWS_CALLS(USERLIST_FAIL)
#undef USERLIST_FAIL
    // A published list is never put back in place here: no cut.
    calls.erase("SetEndOfFile");
    for (const auto& [name, n] : calls)
        EXPECT_NE(n, 0) << name << " is never called, so never failed";
}

// A log named as a board file in another case, with the dots or spaces
// Windows drops, or as a device, is refused: names are compared as the
// file system compares them.
TEST_F(WindowsJob, LogNamedAsABoardFileOrADeviceIsRefused) {
    for (const char* log : {"UserList.txt", "USERLIST.TXT.SAVED", "User.BBS", "userlist.txt.",
                            "userlist.lock ", "NUL", "con.log", "COM1", "CONIN$", "conout$.log",
                            "NUL .log", "userlist.log.", "userlist.log "}) {
        arrange(setup::saved);
        DeleteFileA((board + "\\user.bbs").c_str());
        SetEnvironmentVariableA("LISTS_NOW_FAILS", nullptr);
        EXPECT_EQ(job::run_night(job::native_job_platform(tool.c_str()), {board, log, tool}),
                  job::exit_refused)
            << log;
        EXPECT_EQ(read_file(board + "\\userlist.txt"), yesterday) << log;
        EXPECT_EQ(read_file(board + "\\userlist.txt.saved"), yesterday) << log;
        EXPECT_EQ(GetFileAttributesA((board + "\\user.bbs").c_str()), INVALID_FILE_ATTRIBUTES)
            << log << ": a file was made in user.bbs's place";
        // The board's list, saved list and old log, and the lock: no log of another name.
        EXPECT_EQ(
            testing::files_like(board + "\\*") - testing::files_like(board + "\\userlist.lock"), 5)
            << log << ": a log was made";
    }
}

// A tool that never ends is ended, with all it started, past its time: the
// night ends with its own status and the last good list is put back.
TEST_F(WindowsJob, HungToolIsEndedAndTheLastGoodListPutBack) {
    arrange(setup::saved);
    SetEnvironmentVariableA("LISTS_NOW_FAILS", "1");
    SetEnvironmentVariableA("LISTS_NOW_HANGS", "1");
    const int status =
        job::run_night(job::native_job_platform(tool.c_str(), 1), {board, job::default_log, tool});
    SetEnvironmentVariableA("LISTS_NOW_HANGS", nullptr);
    SetEnvironmentVariableA("LISTS_NOW_FAILS", nullptr);
    EXPECT_EQ(status, job::exit_timeout);
    EXPECT_EQ(read_file(board + "\\userlist.txt"), yesterday);
    EXPECT_EQ(read_file(board + "\\userlist.txt.saved"), yesterday);
}

// A tool that ends at once but leaves a process that holds its output:
// that process is ended too within the night, which ends as one past its
// time does, and a later night is not held up by it.
TEST_F(WindowsJob, ChildThatHoldsTheToolsOutputIsEndedWithinTheNight) {
    arrange(setup::saved);
    SetEnvironmentVariableA("LISTS_NOW_LEAVES_A_CHILD", "1");
    const int status = night(false);
    SetEnvironmentVariableA("LISTS_NOW_LEAVES_A_CHILD", nullptr);
    EXPECT_EQ(status, job::exit_timeout);
    EXPECT_EQ(read_file(board + "\\userlist.txt"), yesterday);
    EXPECT_EQ(night(false), 0);
}

// A log that a viewer holds open, sharing reading and writing but not
// deleting, still gets the night's line: it is added to, never replaced.
TEST_F(WindowsJob, LogHeldOpenByAViewerGetsTheLine) {
    for (const DWORD share : {DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE},
                              DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE}}) {
        arrange(setup::saved);
        const HANDLE viewer = CreateFileA((board + "\\userlist.log").c_str(), GENERIC_READ, share,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(viewer, INVALID_HANDLE_VALUE);
        EXPECT_EQ(night(false), 0);
        CloseHandle(viewer);
        const std::string log = read_file(board + "\\userlist.log");
        EXPECT_TRUE(log.starts_with(old_log)) << log;
        EXPECT_NE(log.find("userlist: status 0: the list is complete"), std::string::npos) << log;
    }
}

// A saved list that a backup holds open, sharing reading alone, can be
// neither replaced nor removed: the night says so, and the next failed one
// puts back the newer list, not the older one still saved.
TEST_F(WindowsJob, SavedListHeldByABackupIsNeverPutBackOverANewerList) {
    arrange(setup::saved);
    const std::string saved = board + "\\userlist.txt.saved";
    const HANDLE backup =
        CreateFileA(saved.c_str(), GENERIC_READ | FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(backup, INVALID_HANDLE_VALUE);
    // The list and the saved list were written the night before.
    FILETIME written{};
    ASSERT_TRUE(GetFileTime(backup, nullptr, nullptr, &written));
    ULARGE_INTEGER t{{written.dwLowDateTime, written.dwHighDateTime}};
    t.QuadPart -= 24ULL * 3600 * 10'000'000;
    written = {t.LowPart, t.HighPart};
    ASSERT_TRUE(SetFileTime(backup, nullptr, nullptr, &written));
    const HANDLE list =
        CreateFileA((board + "\\userlist.txt").c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(list, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetFileTime(list, nullptr, nullptr, &written));
    CloseHandle(list);
    EXPECT_EQ(night(false), 0);
    CloseHandle(backup);
    EXPECT_EQ(read_file(board + "\\userlist.txt"), today);
    const std::string log = read_file(board + "\\userlist.log");
    EXPECT_NE(log.find("the older userlist.txt.saved could not be removed"), std::string::npos)
        << log;
    EXPECT_EQ(night(true), 74);
    EXPECT_EQ(read_file(board + "\\userlist.txt"), today);
    EXPECT_EQ(read_file(saved), today);
}

// A list published by a hard link elsewhere: the tool writes both names
// where they are, and a failed night's put-back does too, so that the
// other name gets the last good list back and is not cut off with the
// heading alone.
TEST_F(WindowsJob, ListWithAHardLinkIsPutBackUnderBothNames) {
    arrange(setup::saved);
    const std::string copy = board + "\\published.txt";
    ASSERT_TRUE(CreateHardLinkA(copy.c_str(), (board + "\\userlist.txt").c_str(), nullptr));
    EXPECT_EQ(night(true), 74);
    EXPECT_EQ(read_file(board + "\\userlist.txt"), yesterday);
    EXPECT_EQ(read_file(copy), yesterday);
    EXPECT_EQ(night(false), 0);
    EXPECT_EQ(read_file(copy), today);
}

// A saved list with another name, elsewhere or the list's own: a failed
// night puts back the last good list, and says what it put back.
TEST_F(WindowsJob, SavedListWithAHardLinkKeepsTheLastGoodList) {
    for (const char* other : {"\\backup.txt", "\\userlist.txt"}) {
        SCOPED_TRACE(other);
        arrange(setup::saved);
        const std::string saved = board + "\\userlist.txt.saved";
        if (std::string(other) == "\\userlist.txt") {
            ASSERT_TRUE(DeleteFileA(saved.c_str()));
            ASSERT_TRUE(CreateHardLinkA(saved.c_str(), (board + other).c_str(), nullptr));
        } else {
            ASSERT_TRUE(CreateHardLinkA((board + other).c_str(), saved.c_str(), nullptr));
        }
        EXPECT_EQ(night(true), 74);
        EXPECT_EQ(read_file(board + "\\userlist.txt"), yesterday);
        EXPECT_EQ(read_file(saved), yesterday);
        EXPECT_EQ(read_file(board + other), yesterday);
        const std::string log = read_file(board + "\\userlist.log");
        EXPECT_NE(log.find("with 1 user, is kept"), std::string::npos) << log;
        EXPECT_EQ(night(false), 0);
        EXPECT_EQ(night(true), 74);
        EXPECT_EQ(read_file(board + "\\userlist.txt"), today);
        EXPECT_EQ(read_file(saved), today);
    }
}

// A second run while one holds the lock changes nothing, the log included.
TEST_F(WindowsJob, SecondRunChangesNothing) {
    arrange(setup::saved);
    const HANDLE held = CreateFileA((board + "\\userlist.lock").c_str(), GENERIC_READ, 0, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(night(false), job::exit_busy);
    CloseHandle(held);
    EXPECT_EQ(read_file(board + "\\userlist.txt"), yesterday);
    EXPECT_EQ(read_file(board + "\\userlist.log"), old_log);
}

} // namespace
} // namespace userlist
