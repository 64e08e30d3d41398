// SPDX-License-Identifier: MIT
// The nightly job's night over the layer in memory: what it keeps, puts
// back and logs, with each call failing in turn and a power cut after each.
#include "job_run.h"
#include "list_run.h"
#include "memory_job.h"

#include "case_table.h"
#include "job_board.h"

#include <gtest/gtest.h>

namespace userlist::testing {
namespace {

const std::string& head = job_heading;

// Each value is a board that the night can start from. It picks both the files board_of lays out
// and the places where list_of and log_of look, so a test must pass the same value to all of them.
enum class start { saved, no_saved, published, log_elsewhere };

memory_job board_of(start s, int tool_status) {
    memory_job m;
    // Naming a folder is enough to make it, so logs and www exist on each board, used or not.
    m.folders["board"];
    m.folders["logs"];
    m.folders["www"].others_may_write = true;
    m.add("board", "user.bbs", user_bytes);
    if (s == start::published) {
        m.add("www", "list.txt", yesterday);
        // The last argument makes this a link: userlist.txt on the board leads to www/list.txt, in
        // a folder others may write to.
        m.add("board", "userlist.txt", "../www/list.txt", true);
    } else {
        m.add("board", "userlist.txt", yesterday);
    }
    // A published board has a saved list too; no_saved alone starts without one, so that the night
    // has to make it.
    if (s != start::no_saved)
        m.add("board", job::saved_file, yesterday);
    m.add(s == start::log_elsewhere ? "logs" : "board", "userlist.log", old_log);
    m.tool_status = tool_status;
    m.new_list = today;
    return m;
}

job::job_args args_of(start s) {
    return {"board", s == start::log_elsewhere ? "/logs/userlist.log" : job::default_log,
            "/usr/bin/userlist"};
}

// The night works on m itself through the platform, so the caller reads the files, err and the
// call counts from m afterwards.
int night(memory_job& m, start s) {
    return job::run_night(memory_job_platform(m), args_of(s));
}

std::string list_of(const memory_job& m, start s) {
    // For a published board this looks at the link's target, not at the link. A missing file or a
    // link found in the list's place gives the empty text, which equals neither yesterday nor
    // today.
    const memory_node* n =
        s == start::published ? m.find("www", "list.txt") : m.find("board", list_file);
    return n == nullptr || n->link ? "" : n->data;
}

std::string log_of(const memory_job& m, start s) {
    const memory_node* n = m.find(s == start::log_elsewhere ? "logs" : "board", "userlist.log");
    return n == nullptr ? "" : n->data;
}

// What no night may break: user.bbs as it was, a whole list in userlist.txt
// or in userlist.txt.saved, and the old log at the head of the log.
void holds_promises(const memory_job& m, start s, const std::string& where) {
    // A failed ASSERT leaves only this function, not the test that called it. It is needed here
    // because the next line reads through the pointer.
    const memory_node* user = m.find("board", user_file);
    ASSERT_NE(user, nullptr) << where;
    EXPECT_EQ(user->data, user_bytes) << where;
    const memory_node* saved = m.find("board", job::saved_file);
    const std::string list = list_of(m, s);
    // Whole means equal byte for byte to one of the two known lists, so a list cut short or a mix
    // of both does not pass.
    const auto whole = [](const std::string& t) { return t == yesterday || t == today; };
    // One whole copy is enough: the list may be missing or half written as long as the saved one
    // can be put back.
    EXPECT_TRUE(whole(list) || (saved != nullptr && whole(saved->data)))
        << where << ": no whole list; the list is\n"
        << list;
    const std::string log = log_of(m, s);
    // A log shorter than the old one gives a shorter substr, not an exception, and so fails the
    // comparison.
    EXPECT_EQ(log.substr(0, old_log.size()), old_log) << where << ": the old log is lost";
    EXPECT_EQ(log.find('\0'), std::string::npos) << where << ": the log is torn";
}

// The next night, with nothing failing, lists the board and clears what
// this one left.
void next_night_runs(memory_job m, start s, const std::string& where) {
    // m is a copy, so the caller's state stays as it was. The tool is made to succeed whatever it
    // did before, and err is emptied so that a failure message shows this night's words alone.
    m.tool_status = 0;
    m.err.clear();
    EXPECT_EQ(night(m, s), 0) << where << ": the next night: " << m.err;
    EXPECT_EQ(list_of(m, s), today) << where;
    const memory_node* saved = m.find("board", job::saved_file);
    EXPECT_TRUE(saved != nullptr && saved->data == today) << where;
    // The text after << is evaluated only when the check fails, so front() is never called on an
    // empty result.
    EXPECT_TRUE(m.leftovers().empty()) << where << ": " << m.leftovers().front();
}

struct night_case {
    const char* what;
    start from;
    int tool;
    int want;
    const char* list;     // what the list is after the night
    const char* saved;    // and the saved list
    const char* line;     // the end of the night's line
    bool emptied = false; // user.bbs emptied, so that the tool lists nobody
};

// list_named picks from this array by position, so the order matters. A name other than yesterday
// or today, a misspelt one included, means the empty text.
const std::string lists[] = {"", yesterday, today};
const std::string& list_named(const char* n) {
    return std::string_view(n) == "yesterday" ? lists[1]
           : std::string_view(n) == "today"   ? lists[2]
                                              : lists[0];
}

const night_case nights[] = {
    {"complete", start::saved, 0, 0, "today", "today",
     "status 0: the list is complete, with 1 user\n"},
    {"first_complete", start::no_saved, 0, 0, "today", "today",
     "status 0: the list is complete, with 1 user\n"},
    {"missing_user_file", start::saved, 69, 69, "yesterday", "yesterday",
     "the last good list, of 2025-12-22 03:00 with 1 user, is kept\n"},
    {"saved_first", start::no_saved, 69, 69, "yesterday", "yesterday",
     "the last good list, of 2025-12-22 03:00 with 1 user, is kept\n"},
    {"read_error", start::saved, 74, 74, "yesterday", "yesterday", "is kept\n"},
    {"full_disk", start::saved, 255, 255, "yesterday", "yesterday", "is kept\n"},
    {"published", start::published, 69, 69, "", "yesterday",
     "list.txt is a link now, and is left alone\n"},
    {"log_elsewhere", start::log_elsewhere, 69, 69, "yesterday", "yesterday", "is kept\n"},
    {"cannot_create", start::saved, 73, 73, "yesterday", "yesterday", "nothing was changed\n"},
    // user.bbs emptied: a list of nobody never takes the last good list's place.
    {"no_users", start::saved, 0, job::exit_no_users, "yesterday", "yesterday",
     "user.bbs is empty or shorter than one record); the last good list, of 2025-12-22 03:00 "
     "with 1 user, is kept\n",
     true},
};

// The parameterised cases run under the name Job/Night, apart from the plain TEST(Night, ...)
// cases below, which take no parameter.
class Night : public ::testing::TestWithParam<night_case> {};

TEST_P(Night, KeepsAndPutsBackTheLastGoodList) {
    const night_case& c = GetParam();
    memory_job m = board_of(c.from, c.tool);
    if (c.emptied) {
        m.nodes[static_cast<std::size_t>(m.folders["board"].names["user.bbs"])].data.clear();
        m.new_list = head;
    }
    // The published list's folder is another user's too: its name there is
    // a link by the time the list is put back.
    if (c.from == start::published)
        m.folders["www"].names["list.txt"] = m.add("logs", "elsewhere", "../x", true);
    EXPECT_EQ(night(m, c.from), c.want) << m.err;
    EXPECT_EQ(list_of(m, c.from), list_named(c.list));
    const memory_node* saved = m.find("board", job::saved_file);
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->data, list_named(c.saved));
    const std::string log = log_of(m, c.from);
    EXPECT_TRUE(log.starts_with(old_log)) << log;
    EXPECT_TRUE(log.ends_with(c.line)) << log;
    EXPECT_EQ(log.find("Terminated"), std::string::npos);
    // A night that did not end 0 says why on standard error too.
    if (c.want != 0)
        EXPECT_TRUE(m.err.ends_with(c.line)) << m.err;
    else
        EXPECT_EQ(m.err, "");
    EXPECT_TRUE(m.leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(Job, Night, ::testing::ValuesIn(nights), case_name);

// A list that cannot be read back after a good night (a page swapped in for
// it) is never saved over the last good list, and is not counted.
TEST(Night, ListThatCannotBeReadBackKeepsTheSavedList) {
    memory_job m = board_of(start::saved, 0);
    m.new_list = "<html>not the list</html>";
    EXPECT_EQ(night(m, start::saved), 0) << m.err;
    const memory_node* saved = m.find("board", job::saved_file);
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->data, yesterday);
    const std::string log = log_of(m, start::saved);
    EXPECT_TRUE(log.ends_with("could not be read back (it does not begin with the heading), so "
                              "userlist.txt.saved stays the last good list\n"))
        << log;
}

TEST(Night, WaitingLinesAreOneLineWithTheirCount) {
    memory_job m = board_of(start::saved, 69);
    EXPECT_EQ(night(m, start::saved), 69);
    const std::string log = log_of(m, start::saved);
    EXPECT_NE(log.find("\nWaiting for file access... (" +
                       std::to_string(open_attempts - quiet_attempts) +
                       " times)\nCould not open 'user.bbs'.\n"
                       "userlist: user.bbs: No such file or directory\n"),
              std::string::npos)
        << log;
}

TEST(Night, SecondRunChangesNothingAndSaysSo) {
    memory_job m = board_of(start::saved, 0);
    m.busy = true;
    EXPECT_EQ(night(m, start::saved), job::exit_busy);
    EXPECT_EQ(m.tool_runs, 0);
    // The log must be exactly the old one: the refused run speaks on standard error alone.
    EXPECT_EQ(log_of(m, start::saved), old_log);
    EXPECT_NE(m.err.find("another run is at work on this board"), std::string::npos);
}

TEST(Night, StopBeforeTheToolPutsTheListBack) {
    memory_job m = board_of(start::saved, 0);
    // The list's name is pointed at another file holding the heading and a line cut short, as a
    // killed night could leave it. Only the saved list is whole now.
    m.folders["board"].names[list_file] = m.add("logs", "part", head + "Ad");
    m.stop_at = 1;
    // 143 is 128 + 15, the usual status for a run ended by SIGTERM.
    EXPECT_EQ(night(m, start::saved), 143);
    EXPECT_EQ(m.tool_runs, 0);
    EXPECT_EQ(list_of(m, start::saved), yesterday);
}

// A whole list newer than the saved one (a sysop's run by hand) is never
// replaced by a stop that comes before the tool runs.
TEST(Night, StopBeforeTheToolLeavesAWholeListAlone) {
    memory_job m = board_of(start::saved, 0);
    m.folders["board"].names[list_file] = m.add("logs", "by_hand", today);
    m.stop_at = 1;
    EXPECT_EQ(night(m, start::saved), 143);
    EXPECT_EQ(m.tool_runs, 0);
    EXPECT_EQ(list_of(m, start::saved), today);
    EXPECT_TRUE(log_of(m, start::saved).ends_with("before userlist ran; nothing was changed\n"));
}

// A complete list newer than the saved one (a night whose save failed, a
// sysop's run by hand) is saved before the tool runs: a failed night then
// puts it back, not the older one. A part of a list, or one no newer, is
// not.
struct newer_case {
    const char* what;
    std::string list;
    std::int64_t later; // seconds after the saved list's time
    const std::string& kept;
    bool user_file = true; // else user.bbs is gone, and vouches for no count
};

class NewerList : public ::testing::TestWithParam<newer_case> {};

TEST_P(NewerList, IsSavedBeforeTheToolRunsOnlyWhenComplete) {
    const newer_case& c = GetParam();
    memory_job m = board_of(start::saved, 69);
    const int list = m.add("logs", "by_hand", c.list);
    m.nodes[static_cast<std::size_t>(list)].modified += c.later;
    m.folders["board"].names[list_file] = list;
    if (!c.user_file)
        m.folders["board"].names.erase("user.bbs");
    EXPECT_EQ(night(m, start::saved), 69) << m.err;
    EXPECT_EQ(list_of(m, start::saved), c.kept);
    const memory_node* saved = m.find("board", job::saved_file);
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->data, c.kept);
}

INSTANTIATE_TEST_SUITE_P(
    Night, NewerList,
    ::testing::Values(newer_case{"complete_and_newer", today, 3600, today},
                      newer_case{"complete_and_as_old", today, 0, yesterday},
                      newer_case{"a_part_and_newer", head + "Ad", 3600, yesterday},
                      newer_case{"fewer_users_than_records", head, 3600, yesterday},
                      newer_case{"complete_and_newer_without_user_file", today, 3600, today, false},
                      newer_case{"a_part_and_newer_without_user_file", head + "Ad", 3600, yesterday,
                                 false}),
    case_name);

// A complete night whose line cannot be written to the log does not end 0,
// so that the unit and cron's mail show it; the line goes to standard error
// with the reason, and the old log stays as it was.
enum class unlogged { no_room_for_a_log, held_by_another_program, disk_full };

class NoLog : public ::testing::TestWithParam<unlogged> {};

TEST_P(NoLog, CompleteNightEndsWithItsOwnStatus) {
    memory_job m = board_of(start::log_elsewhere, 0);
    switch (GetParam()) {
    case unlogged::no_room_for_a_log:
        m.folders["logs"].names.erase("userlist.log");
        m.folders["logs"].writable = false;
        break;
    case unlogged::held_by_another_program:
        m.nodes[static_cast<std::size_t>(m.folders["logs"].names["userlist.log"])].held = true;
        break;
    case unlogged::disk_full:
        m.room = 10;
        break;
    }
    EXPECT_EQ(night(m, start::log_elsewhere), job::exit_no_log);
    EXPECT_EQ(list_of(m, start::log_elsewhere), today);
    EXPECT_NE(m.err.find("status 0: the list is complete"), std::string::npos) << m.err;
    EXPECT_NE(m.err.find("cannot write /logs/userlist.log (error "), std::string::npos) << m.err;
    if (GetParam() != unlogged::no_room_for_a_log) {
        EXPECT_EQ(log_of(m, start::log_elsewhere), old_log);
    }
}

INSTANTIATE_TEST_SUITE_P(Job, NoLog,
                         ::testing::Values(unlogged::no_room_for_a_log,
                                           unlogged::held_by_another_program, unlogged::disk_full));

// Each list is read at most once a night, in pieces, whatever its size:
// the saved list by its head alone on a complete night, and the list the
// tool made once, as it is saved; on a failed night the saved list once,
// as it is put back.
TEST(Night, EachListIsReadOnceANight) {
    std::string big = head;
    while (big.size() < 3'000'000)
        big += "Ada Lovelace.....555-0100\r\n";
    for (const int tool : {0, 69}) {
        memory_job m = board_of(start::saved, tool);
        m.new_list = big;
        const int saved = m.folders["board"].names[job::saved_file];
        m.nodes[static_cast<std::size_t>(saved)].data = big;
        EXPECT_EQ(night(m, start::saved), tool) << m.err;
        const memory_node* now = m.find("board", list_file);
        ASSERT_NE(now, nullptr);
        EXPECT_EQ(now->data, big);
        const auto size = static_cast<std::int64_t>(big.size());
        EXPECT_LE(now->read, tool == 0 ? size : 0) << "tool " << tool;
        EXPECT_LE(m.nodes[static_cast<std::size_t>(saved)].read,
                  (tool == 0 ? 0 : size) + (std::int64_t{1} << 18))
            << "tool " << tool;
    }
}

#ifdef _WIN32
// "C:\BBS\" in quotes reaches the job as C:\BBS": refused, and said why.
TEST(Night, QuotedFolderWithABackslashAtItsEndIsRefusedAndSaid) {
    memory_job m = board_of(start::saved, 0);
    EXPECT_EQ(job::run_night(memory_job_platform(m), {"board\"", job::default_log, "userlist"}),
              job::exit_refused);
    EXPECT_NE(m.err.find("ends in a quote"), std::string::npos) << m.err;
    EXPECT_EQ(m.tool_runs, 0);
}
#endif

// A tool that crashes is said to have, with its status: not a full disk.
TEST(Night, ToolThatCrashesIsSaidToAndTheListPutBack) {
    memory_job m = board_of(start::saved, 255);
    m.tool_crashes = true;
    EXPECT_EQ(night(m, start::saved), 255);
    EXPECT_EQ(list_of(m, start::saved), yesterday);
    const std::string log = log_of(m, start::saved);
    EXPECT_NE(log.find("status 255: userlist crashed before it finished; the last good list"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("full disk"), std::string::npos) << log;
}

// The log is added to, never rewritten: a log cut in the middle of a line
// (by a power cut, or another writer) gets a line end first, and the NULs
// a power cut leaves at its end are cut off, once, so that every night
// after it finds a log.
struct log_case {
    const char* what;
    std::string log;
    std::string head; // what the log begins with after the night
};

class Log : public ::testing::TestWithParam<log_case> {};

TEST_P(Log, GetsTheNightsLinesOnLinesOfTheirOwn) {
    const log_case& c = GetParam();
    memory_job m = board_of(start::saved, 0);
    m.nodes[static_cast<std::size_t>(m.folders["board"].names["userlist.log"])].data = c.log;
    EXPECT_EQ(night(m, start::saved), 0) << m.err;
    const std::string log = log_of(m, start::saved);
    EXPECT_TRUE(log.starts_with(c.head + "2026-12-22 03:00:21 userlist: status 0")) << log;
    EXPECT_EQ(night(m, start::saved), 0) << m.err;
    EXPECT_EQ(log_of(m, start::saved).find('\0'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Job, Log,
    ::testing::Values(log_case{"whole", old_log, old_log},
                      log_case{"cut_in_a_line", "2026-12-21 03:00:20 userlist: sta",
                               "2026-12-21 03:00:20 userlist: sta\n"},
                      log_case{"torn_tail", old_log + std::string(5, '\0'), old_log},
                      log_case{"torn_in_a_line",
                               "2026-12-21 03:00:20 userlist: sta" + std::string(4000, '\0'),
                               "2026-12-21 03:00:20 userlist: sta\n"},
                      log_case{"torn_past_its_tail", old_log + std::string(10000, '\0'), old_log},
                      log_case{"all_torn", std::string(9000, '\0'), ""}, log_case{"empty", "", ""}),
    case_name);

// Control bytes that the tool prints (a name from the disk, say) never
// forge a line of the log, move the terminal, or make the log look like
// user.bbs to the next night.
TEST(Night, ToolsControlBytesAreEscapedInTheLog) {
    memory_job m = board_of(start::saved, 74);
    constexpr char says[] = "userlist: a\0b\x1b[2J\r2026-12-22 03:00:21 userlist: status 0\n";
    m.tool_err.assign(says, sizeof says - 1);
    EXPECT_EQ(night(m, start::saved), 74);
    const std::string log = log_of(m, start::saved);
    EXPECT_NE(log.find("userlist: a\\x00b\\x1b[2J\\x0d2026-12-22"), std::string::npos) << log;
    EXPECT_EQ(log.find('\0'), std::string::npos);
    m.tool_status = 0;
    m.tool_err.clear();
    EXPECT_EQ(night(m, start::saved), 0) << m.err;
}

// The night's dated line, the one tail -n 1 shows, says the tool's own
// reason; and a night that was killed is named by the next.
TEST(Night, LineSaysTheToolsReasonAndANightThatDidNotFinish) {
    memory_job m = board_of(start::saved, 69);
    m.tool_err = "userlist: user.bbs: Permission denied\n";
    m.folders["board"].names[job::lock_file] = m.add("logs", "lock", "2026-12-21 03:00:20");
    EXPECT_EQ(night(m, start::saved), 69);
    const std::string log = log_of(m, start::saved);
    const std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
    EXPECT_TRUE(last.starts_with("2026-12-22 03:00:21 userlist: status 69: user.bbs could not be "
                                 "opened (Permission denied); the last good list"))
        << last;
    EXPECT_TRUE(last.ends_with("; the night begun 2026-12-21 03:00:20 did not finish\n")) << last;
    m.tool_status = 0;
    m.tool_err.clear();
    EXPECT_EQ(night(m, start::saved), 0);
    EXPECT_EQ(log_of(m, start::saved).find("did not finish", log.size()), std::string::npos)
        << "a night that ended is taken for one that did not";
}

// Where another process may end the tool with any code (taskkill on
// Windows): a 0 saves the list only when it holds every record of user.bbs,
// and a status the tool never gives is no status of the job's own.
struct ended_case {
    const char* what;
    int tool;
    bool vouched;
    std::string list; // what the tool left
    int want;
};

class EndedFromOutside : public ::testing::TestWithParam<ended_case> {};

TEST_P(EndedFromOutside, IsNoCompleteNight) {
    const ended_case& c = GetParam();
    memory_job m = board_of(start::saved, c.tool);
    m.status_vouched = c.vouched;
    m.new_list = c.list;
    EXPECT_EQ(night(m, start::saved), c.want) << m.err;
    const memory_node* saved = m.find("board", job::saved_file);
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->data, c.want == 0 ? c.list : yesterday);
    EXPECT_EQ(list_of(m, start::saved), c.want == 0 ? c.list : yesterday);
}

INSTANTIATE_TEST_SUITE_P(Job, EndedFromOutside,
                         ::testing::Values(ended_case{"zero_with_every_record", 0, false, today, 0},
                                           ended_case{"zero_with_a_part", 0, false, head,
                                                      job::ended_status},
                                           ended_case{"zero_vouched", 0, true, today, 0},
                                           // One record, whose name holds five dots and
                                           // a line end: a whole list of one.
                                           ended_case{"zero_with_a_name_of_dots_and_a_line", 0,
                                                      false, head + "Al.....\r\nB.....555\r\n", 0},
                                           ended_case{"one", 1, false, head, job::ended_status}),
                         case_name);

TEST(Night, SavedThatIsNoListStopsTheNight) {
    memory_job m = board_of(start::saved, 0);
    // The saved list's name now leads to the bytes of user.bbs, which the night must neither put
    // back as a list nor overwrite.
    m.folders["board"].names[job::saved_file] = m.add("logs", "bbs", user_bytes);
    EXPECT_EQ(night(m, start::saved), job::exit_refused);
    EXPECT_EQ(m.tool_runs, 0);
    EXPECT_TRUE(log_of(m, start::saved).ends_with("nothing was run or changed\n"));
}

TEST(Night, LogLinkInAFolderOthersMayChangeIsRefused) {
    memory_job m = board_of(start::saved, 0);
    m.folders["board"].others_may_write = true;
    m.folders["board"].names["userlist.log"] = m.add("logs", "to", "/logs/secret", true);
    // The link's target exists, so the refusal cannot come from a missing file, and its text shows
    // whether anything was appended through the link.
    m.add("logs", "secret", "mine\n");
    EXPECT_EQ(night(m, start::saved), job::exit_refused);
    EXPECT_EQ(m.find("logs", "secret")->data, "mine\n");
    EXPECT_EQ(m.tool_runs, 0);
}

TEST(Night, ToolThatCannotStartChangesNothing) {
    memory_job m = board_of(start::saved, 0);
    int calls = 0;
    {
        // A night with nothing failing gives the number of calls to try; it has its own board so
        // that the count starts afresh.
        memory_job probe = board_of(start::saved, 0);
        night(probe, start::saved);
        calls = probe.calls;
    }
    // The tool's start is the call before the first one of the saving: find it.
    for (int n = 1; n <= calls; ++n) {
        memory_job t = board_of(start::saved, 0);
        t.fail_at = n;
        // 126 is the shell's usual status for a command that was found but could not be run. The
        // first call to give it is checked and ends the test, so the FAIL below is reached only if
        // none does.
        if (night(t, start::saved) == 126) {
            EXPECT_EQ(t.tool_runs, 0);
            EXPECT_EQ(list_of(t, start::saved), yesterday);
            EXPECT_TRUE(log_of(t, start::saved)
                            .ends_with("could not be run (error 5); nothing "
                                       "was changed\n"));
            return;
        }
    }
    FAIL() << "no call made the tool fail to start";
}

struct count_case {
    const char* what;
    std::string body;
    std::size_t users;
};

const count_case counts[] = {
    {"none", "", 0},
    {"one", "Al.....555\r\n", 1},
    {"name_with_lf", "A\r\nB.....555\r\nCy.....556\r\n", 2},
    {"phone_with_lf", "Al.....55\r\n5\r\nBo.....556\r\n", 2},
    {"last_phone_with_lf", "Al.....55\r\n5\r\n", 1},
    {"cut", "Al.....555\r\nBo.....5", 1},
    {"too_long_for_a_name", std::string(80, 'A') + ".....555\r\n", 0},
};

class Count : public ::testing::TestWithParam<count_case> {};

TEST_P(Count, UsersAreRecordsNotLines) {
    // The text is passed with its heading, as in a real list, and the heading must not count as a
    // user: the row named none expects 0.
    EXPECT_EQ(job::count_users(head + GetParam().body), GetParam().users);
}

INSTANTIATE_TEST_SUITE_P(Job, Count, ::testing::ValuesIn(counts), case_name);

const start starts[] = {start::saved, start::no_saved, start::published, start::log_elsewhere};
// The tool succeeding, finding no user file, and failing to write. With the four starts this makes
// 12 nights, each repeated once for every call it makes.
const int tools[] = {0, 69, 255};

// The calls a whole night makes, so that each can fail, or be the last
// before a power cut, in turn.
int calls_of(start s, int tool) {
    // Calls are numbered from 1. Call n of a fresh board from the same start and tool is the same
    // call each time, up to the point where it fails.
    memory_job m = board_of(s, tool);
    night(m, s);
    return m.calls;
}

TEST(Night, EachCallFailingInTurn) {
    for (start s : starts)
        for (int tool : tools)
            for (int n = 1, all = calls_of(s, tool); n <= all; ++n) {
                // The start is given by its number in the enum: "start 2, tool 69, call 5 failing"
                // is the published board with no user file.
                const std::string where = "start " + std::to_string(static_cast<int>(s)) +
                                          ", tool " + std::to_string(tool) + ", call " +
                                          std::to_string(n) + " failing";
                memory_job m = board_of(s, tool);
                m.fail_at = n;
                const int status = night(m, s);
                holds_promises(m, s, where);
                // The saved list is a list all through: a call that fails
                // while it is read back never makes it "no list".
                EXPECT_EQ(log_of(m, s).find("no list now"), std::string::npos) << where;
                // Status 0 must mean today's list for each tool status, so a tool that ended 69 or
                // 255 cannot be passed off as a success.
                if (status == 0)
                    EXPECT_EQ(list_of(m, s), today) << where;
                else
                    EXPECT_NE(m.err, "") << where << ": no word of why";
                next_night_runs(m, s, where);
            }
}

TEST(Crash, AfterAnyCallLeavesAWholeListTheOldLogAndANightThatRuns) {
    for (start s : starts)
        for (int tool : tools)
            for (int n = 1, all = calls_of(s, tool); n <= all; ++n) {
                memory_job m = board_of(s, tool);
                m.crash_after = n;
                night(m, s);
                // Each cut gives four possible states of the disk. Without this check an empty set
                // would skip the loop and the test would pass having looked at nothing.
                ASSERT_EQ(m.crashed.size(), 4U);
                for (std::size_t i = 0; i < m.crashed.size(); ++i) {
                    const std::string where = "start " + std::to_string(static_cast<int>(s)) +
                                              ", tool " + std::to_string(tool) +
                                              ", power cut after call " + std::to_string(n) +
                                              ", state " + std::to_string(i);
                    // The states at the cut are what is judged; m itself went on past it, so its
                    // own files and status are ignored.
                    holds_promises(m.crashed[i], s, where);
                    next_night_runs(m.crashed[i], s, where);
                }
            }
}

// A list published through a chain of the board user's own links goes back
// where the chain ends, where the tool wrote it.
TEST(Night, ListPublishedThroughAChainIsPutBackWhereItEnds) {
    memory_job m = board_of(start::saved, 69);
    m.folders["site"];
    m.folders["www"].others_may_write = false;
    m.add("site", "users.txt", head);
    m.add("www", "list.txt", "../site/users.txt", true);
    m.folders["board"].names[list_file] = m.add("logs", "link", "../www/list.txt", true);
    EXPECT_EQ(night(m, start::saved), 69) << m.err;
    EXPECT_EQ(m.find("site", "users.txt")->data, yesterday);
    EXPECT_TRUE(m.find("www", "list.txt")->link);
}

// Another user's files are never the night's own: a newer list of theirs
// is not saved, nor written into on a put-back; whatever the list's bits,
// the saved list is never writable by others.
struct others_case {
    const char* what;
    start from;
    bool others;        // the list at the start is another user's
    bool hard_link;     // the list's name is a hard link to the board's news
    std::uint32_t mode; // the list's bits
    std::uint32_t saved_mode;
};

class OthersFiles : public ::testing::TestWithParam<others_case> {};

TEST_P(OthersFiles, AreNeverSavedOrPutBackInto) {
    const others_case& c = GetParam();
    memory_job m = board_of(c.from, 69);
    memory_node& list = m.nodes[static_cast<std::size_t>(m.folders["board"].names[list_file])];
    list.others = c.others;
    list.mode = c.mode;
    if (c.others) {
        list.data = list.durable = today;
        list.modified += 3600;
    }
    if (c.hard_link)
        m.folders["board"].names[list_file] = m.add("board", "news.txt", "the board's news\n");
    m.stop_at = c.hard_link ? 12 : 0;
    night(m, c.from);
    EXPECT_EQ(m.find("board", "news.txt") == nullptr ? "" : m.find("board", "news.txt")->data,
              c.hard_link ? "the board's news\n" : "");
    const memory_node* saved = m.find("board", job::saved_file);
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->data, yesterday) << "a list of another user's is never the last good one";
    EXPECT_EQ(saved->mode, c.saved_mode);
    EXPECT_EQ(log_of(m, c.from).find("made from the newer list"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Night, OthersFiles,
                         ::testing::Values(others_case{"newer_list_of_another_user", start::saved,
                                                       true, false, 0640, 0644},
                                           others_case{"own_list_open_to_all", start::no_saved,
                                                       false, false, 0666, 0664},
                                           others_case{"list_a_hard_link_to_the_news", start::saved,
                                                       false, true, 0640, 0644}),
                         case_name);

} // namespace
} // namespace userlist::testing
