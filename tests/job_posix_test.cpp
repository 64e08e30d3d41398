// SPDX-License-Identifier: MIT
// The nightly job's POSIX layer on real files: each system call failing in
// turn, and what it leaves alone.
#include "case_table.h"
#include "failing_posix_call.h"
#include "job_board.h"
#include "job_platform.h"
#include "job_run.h"
#include "platform.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace userlist {

namespace {

template <auto entry> using failing = testing::failing_posix<entry>;

using testing::old_log;
using testing::read_file;
using testing::today;
using testing::user_bytes;
using testing::write_file;
using testing::yesterday;

class PosixJob : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = testing::make_temp_dir("userlist-job");
        ASSERT_FALSE(dir.empty());
        board = dir + "/board";
        std::filesystem::create_directories(board);
        std::filesystem::create_directories(dir + "/www");
        // Tools of our own that do what the tool does to the list, at once:
        // the list written, or the heading alone and a failure.
        write_file(dir + "/lists", "#!/bin/sh\nprintf '%35sUser List:\\r\\n\\r\\nAda.....555-0001"
                                   "\\r\\n' '' > userlist.txt\n");
        write_file(dir + "/fails", "#!/bin/sh\nprintf '%35sUser List:\\r\\n\\r\\n' '' > "
                                   "userlist.txt\necho 'userlist: user.bbs: Input/output "
                                   "error' >&2\nexit 74\n");
        for (const char* t : {"/lists", "/fails"})
            std::filesystem::permissions(dir + t, std::filesystem::perms::owner_all);
    }
    void TearDown() override {
        std::filesystem::remove_all(dir);
        // A restore of the signal mask that a fake failed leaves every signal
        // blocked: not for the next test.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
    }

    // A board with yesterday's list, saved or not, in its folder or
    // published in another, and a log; or beside what a killed night left.
    enum class setup { saved, first, published, leftover };

    void arrange(setup s) {
        for (const char* d : {"/board", "/www"})
            for (const auto& e : std::filesystem::directory_iterator(dir + d))
                std::filesystem::remove_all(e.path());
        write_file(board + "/user.bbs", user_bytes);
        if (s == setup::published) {
            write_file(dir + "/www/list.txt", yesterday);
            std::filesystem::create_symlink("../www/list.txt", board + "/userlist.txt");
        } else {
            write_file(board + "/userlist.txt", yesterday);
        }
        if (s != setup::first)
            write_file(board + "/userlist.txt.saved", yesterday);
        write_file(board + "/userlist.log", old_log);
        if (s == setup::leftover)
            write_file(board + "/" + job::made_prefix + "1-1", "half a list");
    }

    [[nodiscard]] std::string list(setup s) const {
        return read_file(s == setup::published ? dir + "/www/list.txt" : board + "/userlist.txt");
    }

    int night(const char* tool, unsigned limit = job::tool_time_limit_s) const {
        const std::string path = dir + "/" + tool;
        return job::run_night(job::native_job_platform(path.c_str(), limit),
                              {board, job::default_log, path});
    }

    // A tool of the test's own, a shell script of these lines.
    void tool_of(const char* name, const std::string& script) const {
        write_file(dir + "/" + name, "#!/bin/sh\n" + script);
        std::filesystem::permissions(dir + "/" + name, std::filesystem::perms::owner_all);
    }

    [[nodiscard]] int leftovers() const {
        int n = 0;
        for (const char* d : {"/board", "/www"})
            for (const auto& e : std::filesystem::directory_iterator(dir + d))
                if (e.path().filename().string().starts_with(job::made_prefix))
                    ++n;
        return n;
    }

    // Each call of the entry failing in turn, in a night that lists and one
    // that fails: user.bbs as it was, a whole list in userlist.txt or the
    // saved list, the old log at the head of the log; a night that ends 0
    // has the new list. The next night lists the board and clears what this
    // one left. Gives the number of calls of the entry.
    template <auto entry> int each_call_fails(const char* name, setup s) {
        int all = 0;
        for (const char* tool : {"lists", "fails"}) {
            int calls = 0;
            arrange(s);
            {
                failing<entry> counting(0, 0);
                night(tool);
                calls = failing<entry>::count();
            }
            all += calls;
            for (int nth = 1; nth <= calls; ++nth) {
                arrange(s);
                int status = 0;
                {
                    failing<entry> fails(EIO, nth);
                    status = night(tool);
                }
                SCOPED_TRACE(std::string(name) + " call " + std::to_string(nth) + " of " +
                             std::to_string(calls) + ", tool " + tool + ": status " +
                             std::to_string(status));
                EXPECT_EQ(read_file(board + "/user.bbs"), user_bytes);
                const std::string saved = read_file(board + "/userlist.txt.saved");
                const std::string now = list(s);
                EXPECT_TRUE(now == yesterday || now == today || saved == yesterday ||
                            saved == today)
                    << "no whole list";
                if (status == 0) {
                    EXPECT_EQ(now, today);
                }
                EXPECT_TRUE(read_file(board + "/userlist.log").starts_with(old_log) ||
                            std::filesystem::exists(board + "/userlist.log") == false)
                    << "the old log is lost";
                EXPECT_EQ(night("lists"), 0);
                EXPECT_EQ(list(s), today);
                EXPECT_EQ(leftovers(), 0) << "a failed night left a file the next left too";
            }
        }
        return all;
    }

    std::string dir;
    std::string board;
    std::map<std::string, int> calls;
};

// Every entry of the table fails in turn; an entry that no night calls
// fails the test, so that none is left out of it.
TEST_F(PosixJob, EachSystemCallFailingInTurn) {
    for (setup s : {setup::saved, setup::first, setup::published, setup::leftover}) {
        SCOPED_TRACE("setup " + std::to_string(static_cast<int>(s)));
#define USERLIST_FAIL(users, name, result, parameters, call)                                       \
    if (testing::made_by(caller::users, caller::job))                                              \
        calls[#name] += each_call_fails<&posix_calls::name>(#name, s);
        USERLIST_POSIX_CALLS(USERLIST_FAIL)
#undef USERLIST_FAIL
    }
    // Only a lock file of another group is given the board's; only a
    // published list in a folder the job may not write is cut in place.
    calls.erase("fchown");
    calls.erase("ftruncate");
    // These lists have no access list or user attribute to carry over.
    calls.erase("fsetxattr");
    for (const auto& [name, n] : calls)
        EXPECT_GT(n, 0) << name << " is never called, so never failed";
}

// What the job's child does before it becomes the tool, each call failing:
// no tool runs, the night says why and changes nothing. A call the child
// never makes would let the tool run and the night end 0.
TEST_F(PosixJob, ChildsCallFailingStartsNoTool) {
#define USERLIST_CHILD(users, name, result, parameters, call)                                      \
    if (caller::users == caller::child) {                                                          \
        SCOPED_TRACE(#name);                                                                       \
        arrange(setup::saved);                                                                     \
        int status = 0;                                                                            \
        {                                                                                          \
            failing<&posix_calls::name> fails(EIO);                                                \
            status = night("lists");                                                               \
        }                                                                                          \
        EXPECT_EQ(status, 126);                                                                    \
        EXPECT_EQ(list(setup::saved), yesterday);                                                  \
        EXPECT_NE(read_file(board + "/userlist.log").find(" could not be run ("),                  \
                  std::string::npos);                                                              \
    }
    USERLIST_POSIX_CALLS(USERLIST_CHILD)
#undef USERLIST_CHILD
}

// A tool that does not end in its time (hung on a share, deaf to SIGTERM,
// or gone with a child that keeps its pipes) is stopped, then killed, with
// all it started; the night ends with its own status, and the list it left
// is never taken for a good one.
struct hung_case {
    const char* what;
    const char* script;
};

class HungTool : public PosixJob, public ::testing::WithParamInterface<hung_case> {};

TEST_P(HungTool, IsStoppedAndTheLastGoodListPutBack) {
    arrange(setup::saved);
    tool_of("hangs", GetParam().script);
    EXPECT_EQ(night("hangs", 1), job::exit_timeout);
    EXPECT_EQ(list(setup::saved), yesterday);
    EXPECT_EQ(read_file(board + "/userlist.txt.saved"), yesterday);
    const std::string log = read_file(board + "/userlist.log");
    EXPECT_NE(log.find("status 124: userlist did not finish within 10 minutes and was stopped; "
                       "the last good list"),
              std::string::npos)
        << log;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HungTool,
    ::testing::Values(
        hung_case{"hung",
                  "printf '%35sUser List:\\r\\n\\r\\n' '' > userlist.txt\nexec sleep 600\n"},
        hung_case{"deaf_to_stops", "trap '' TERM\nprintf '%35sUser List:\\r\\n\\r\\n' '' > "
                                   "userlist.txt\nsleep 600\n"},
        hung_case{"child_keeps_the_pipes",
                  "printf '%35sUser List:\\r\\nAda.....5\\r\\n' '' > userlist.txt\nsleep 600 &\n"
                  "exit 0\n"}),
    case_name);

// Started by a launcher that ignores SIGCHLD, the job still waits for the
// tool and takes its status: it sets SIGCHLD back to its default first.
TEST_F(PosixJob, LauncherThatIgnoresChildrenIsNoMatter) {
    struct sigaction ignore {};
    struct sigaction before {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &before), 0);
    struct sigaction stops[3] = {};
    for (int i = 0; i < 3; ++i)
        ::sigaction(std::array{SIGTERM, SIGINT, SIGHUP}[i], nullptr, &stops[i]);
    job::set_up_job_process();
    arrange(setup::saved);
    const int status = night("lists");
    ::sigaction(SIGCHLD, &before, nullptr);
    for (int i = 0; i < 3; ++i)
        ::sigaction(std::array{SIGTERM, SIGINT, SIGHUP}[i], &stops[i], nullptr);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(list(setup::saved), today);
}

// A stop while a tool that ignores it runs ends the tool, killed after a
// short grace, and the night with it, not at the tool's limit (which would
// end it as one past its time, 124).
TEST_F(PosixJob, StopEndsADeafToolAndTheNight) {
    arrange(setup::saved);
    tool_of("deaf", "trap '' TERM\nprintf '%35sUser List:\\r\\n\\r\\n' '' > userlist.txt\n"
                    "kill -TERM $PPID\nsleep 600\n");
    // In a process of its own: the stop it takes stays noted there.
    const pid_t pid = fork();
    if (pid == 0) {
        job::set_up_job_process();
        _exit(night("deaf"));
    }
    int ws = 0;
    ASSERT_EQ(waitpid(pid, &ws, 0), pid);
    ASSERT_TRUE(WIFEXITED(ws));
    EXPECT_EQ(WEXITSTATUS(ws), 128 + SIGKILL);
    EXPECT_EQ(list(setup::saved), yesterday);
}

// What the tool prints is kept to its first bytes and a count of the rest:
// a tool that prints megabytes leaves a log of kilobytes.
TEST_F(PosixJob, ToolsOutputIsKeptToItsHead) {
    arrange(setup::saved);
    tool_of("chatty", "head -c 3000000 /dev/zero | tr '\\0' x >&2\nexit 74\n");
    EXPECT_EQ(night("chatty"), 74);
    const std::string log = read_file(board + "/userlist.log");
    EXPECT_LT(log.size(), job::kept_output + 4096);
    EXPECT_NE(log.find("(userlist printed " + std::to_string(3000000 - job::kept_output) +
                       " more bytes on standard error, not kept)"),
              std::string::npos);
    EXPECT_EQ(list(setup::saved), yesterday);
}

// A saved list of any date the file system keeps is named by that date:
// after 2262 and before 1677 too, where nanoseconds in 64 bits overflow.
TEST_F(PosixJob, SavedListOfAnyDateIsNamedByIt) {
    const char* tz = std::getenv("TZ");
    const std::string kept_tz = tz == nullptr ? "" : tz;
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    int tried = 0;
    for (const auto& [when, shown] :
         {std::pair<std::int64_t, const char*>{10'418'544'000, "2300-02-25 00:00"},
          {-10'418'630'400, "1639-11-06 00:00"}}) {
        arrange(setup::saved);
        const std::string saved = board + "/userlist.txt.saved";
        const struct timespec times[2] = {{when, 0}, {when, 0}};
        struct stat st {};
        if (::utimensat(AT_FDCWD, saved.c_str(), times, 0) != 0 ||
            ::stat(saved.c_str(), &st) != 0 || st.st_mtim.tv_sec != when)
            continue;
        // The list it was saved from is of that time too: one newer would
        // be saved first.
        ASSERT_EQ(::utimensat(AT_FDCWD, (board + "/userlist.txt").c_str(), times, 0), 0);
        ++tried;
        EXPECT_EQ(night("fails"), 74);
        const std::string log = read_file(board + "/userlist.log");
        EXPECT_NE(log.find(std::string("the last good list, of ") + shown), std::string::npos)
            << log;
    }
    if (kept_tz.empty())
        ::unsetenv("TZ");
    else
        ::setenv("TZ", kept_tz.c_str(), 1);
    ::tzset();
    if (tried == 0)
        GTEST_SKIP() << dir << " keeps no times after 2262 or before 1677";
}

// The saved list and a list put back may be read by whoever may read the
// list, and by nobody else: its group, its bits and its user attributes go
// with each copy.
TEST_F(PosixJob, CopiesKeepTheListsGroupAndAttributes) {
    arrange(setup::first);
    const std::string path = board + "/userlist.txt";
    const gid_t group = getgid() + 1;
    if (chown(path.c_str(), static_cast<uid_t>(-1), group) != 0)
        GTEST_SKIP() << "cannot give the list a group of its own here (not root)";
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    if (setxattr(path.c_str(), "user.note", "kept", 4, 0) != 0)
        GTEST_SKIP() << board << " keeps no user attributes";
    ASSERT_EQ(night("lists"), 0);
    ASSERT_EQ(night("fails"), 74);
    EXPECT_EQ(list(setup::first), today);
    for (const std::string name : {"/userlist.txt", "/userlist.txt.saved"}) {
        struct stat st {};
        ASSERT_EQ(stat((board + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_gid, group) << name;
        EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
        char value[16] = {};
        EXPECT_EQ(getxattr((board + name).c_str(), "user.note", value, sizeof value), 4) << name;
    }
}

// The lock is a file that only the board's users may open, and a link or
// another name of user.bbs in its place is never locked.
TEST_F(PosixJob, LockIsAFileOfTheBoardsUsersAndNeverAnother) {
    arrange(setup::saved);
    EXPECT_EQ(night("lists"), 0);
    struct stat st;
    ASSERT_EQ(::stat((board + "/userlist.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660U);
    for (const bool hard : {false, true}) {
        arrange(setup::saved);
        if (hard)
            std::filesystem::create_hard_link(board + "/user.bbs", board + "/userlist.lock");
        else
            std::filesystem::create_symlink("user.bbs", board + "/userlist.lock");
        EXPECT_EQ(night("lists"), job::exit_refused) << (hard ? "hard link" : "symlink");
        EXPECT_EQ(read_file(board + "/userlist.txt"), yesterday);
        EXPECT_EQ(read_file(board + "/user.bbs"), user_bytes);
    }
}

} // namespace
} // namespace userlist

namespace userlist {
namespace {

// Both programs' start: signals set, standard descriptors filled, the tool
// found (a relative USERLIST made absolute, or the start refused).
void start_both() {
    const int keep = ::dup(0);
    ::close(0);
    set_up_process();
    if (::fcntl(0, F_GETFD) >= 0)
        ::close(0);
    ::dup2(keep, 0);
    ::close(keep);
    job::set_up_job_process();
    ::setenv("USERLIST", "userlist", 1);
    (void)job::tool_path();
    ::unsetenv("USERLIST");
    (void)job::tool_path();
}

// What both programs do at their start goes through the table too: each
// of those calls is made, and failing, leaves a process that goes on.
TEST(PosixStart, EachCallIsMadeAndFailingLeavesAProcessThatGoesOn) {
    std::vector<struct sigaction> saved(NSIG);
    for (int sig = 1; sig < NSIG; ++sig)
        ::sigaction(sig, nullptr, &saved[sig]);
    std::map<std::string, int> calls;
#define USERLIST_START(users, name, result, parameters, call)                                      \
    if (caller::users == caller::start) {                                                          \
        {                                                                                          \
            failing<&posix_calls::name> counting(0, 0);                                            \
            start_both();                                                                          \
            calls[#name] = failing<&posix_calls::name>::count();                                   \
        }                                                                                          \
        for (int nth = 1; nth <= calls[#name]; ++nth) {                                            \
            failing<&posix_calls::name> fails(EIO, nth);                                           \
            start_both();                                                                          \
        }                                                                                          \
    }
    USERLIST_POSIX_CALLS(USERLIST_START)
#undef USERLIST_START
    for (int sig = 1; sig < NSIG; ++sig)
        ::sigaction(sig, &saved[sig], nullptr);
    for (const auto& [name, n] : calls)
        EXPECT_GT(n, 0) << name << " is never called, so never failed";
    EXPECT_EQ(::fcntl(0, F_GETFD) >= 0, true);
}

// A relative USERLIST is made absolute at once, or, where the current
// folder cannot be named, refused: never looked up later in the board's.
TEST(PosixStart, RelativeToolIsMadeAbsoluteOrRefused) {
    ::setenv("USERLIST", "bin/userlist", 1);
    char here[4096];
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    EXPECT_EQ(job::tool_path(), std::string(here) + "/bin/userlist");
    {
        failing<&posix_calls::getcwd> gone(ENOENT);
        EXPECT_EQ(job::tool_path(), "");
    }
    ::setenv("USERLIST", "/opt/userlist", 1);
    EXPECT_EQ(job::tool_path(), "/opt/userlist");
    ::unsetenv("USERLIST");
}

} // namespace
} // namespace userlist
