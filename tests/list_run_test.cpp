// SPDX-License-Identifier: MIT
#include "case_table.h"
#include "list_run.h"
#include "same_list.h"

#include "fixture.h"
#include "memory_platform.h"
#include "reference_list.h"

#include <gtest/gtest.h>

namespace userlist {
namespace {

using testing::call;
using testing::memory_system;

using testing::heading_bytes;

std::string repeat(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i)
        r += s;
    return r;
}

int run_on(memory_system& m) {
    platform p = m.layer();
    return run(p);
}

TEST(Heading, IsFortyNineBytesWithCrLf) {
    memory_system m;
    EXPECT_EQ(run_on(m), exit_ok);
    EXPECT_TRUE(testing::same_list(m.list, heading_bytes));
    EXPECT_EQ(m.list.size(), 49u);
    EXPECT_TRUE(m.list_placed);
}

// The retry policy as the tool states it: its attempts, those that say
// nothing, and the waiting lines of the rest.
constexpr int attempts = open_attempts;
constexpr int quiet = quiet_attempts;
constexpr int told = open_attempts - quiet_attempts;

struct retry_case {
    const char* what;
    int opens_on;
    std::string trace;
    int waiting_lines;
};

class Retry : public ::testing::TestWithParam<retry_case> {};

TEST_P(Retry, PausesAfterEveryAttemptAndTellsFromTheFifth) {
    const retry_case& c = GetParam();
    memory_system m;
    m.opens_on = c.opens_on;
    m.user = fixture::user_file(std::vector<fixture::user>{{"Al", "555"}}, 0);
    EXPECT_EQ(run_on(m), exit_ok);
    EXPECT_EQ(m.trace, c.trace);
    EXPECT_EQ(m.out, repeat("Waiting for file access...\n", c.waiting_lines));
    EXPECT_TRUE(testing::same_list(m.list, heading_bytes + "Al.....555\r\n"));
    EXPECT_EQ(m.user_open, 0);
    EXPECT_FALSE(m.list_open);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Retry,
    ::testing::Values(retry_case{"opens_at_once", 1, "OwcCp", 0},
                      retry_case{"opens_on_the_fourth", 4, "opopopOwcCp", 0},
                      retry_case{"opens_on_the_fifth", 5, "opopopopOwcCpm", 1},
                      retry_case{"opens_on_the_sixth", 6, "opopopopopmOwcCpm", 2},
                      retry_case{"opens_on_the_last", attempts,
                                 repeat("op", quiet) + repeat("opm", told - 1) + "OwcCpm", told}),
    case_name);

TEST(Retry, GivesUpAfterTheLastAttemptWithTheHeadingAlone) {
    memory_system m;
    m.opens_on = 0;
    EXPECT_EQ(run_on(m), exit_no_user_file);
    EXPECT_EQ(m.trace, repeat("op", quiet) + repeat("opm", told) + "mC");
    EXPECT_EQ(m.pauses, attempts);
    EXPECT_EQ(m.out, repeat("Waiting for file access...\n", told) + "Could not open 'user.bbs'.");
    EXPECT_EQ(m.err, "userlist: user.bbs: error 2\n"); // the last attempt's reason
    EXPECT_TRUE(testing::same_list(m.list, heading_bytes));
    EXPECT_FALSE(m.list_open);
}

// A place that fails after it changed the old list (copied in place) is no
// "nothing was changed": 255, and the words say the old list is lost.
TEST(Failure, PlaceThatChangedTheOldListSaysItIsLost) {
    memory_system m;
    m.user = fixture::user_file(std::vector<fixture::user>{{"Al", "555"}}, 0);
    m.list = "the old list";
    m.fail = call::place_list;
    m.place_changes = true;
    EXPECT_EQ(run_on(m), exit_write_error);
    EXPECT_EQ(m.err, "userlist: userlist.txt: error 5; the old list is lost\n");
}

// Another run making the list in the same folder is waited for within the
// one budget of pauses; past it the run ends 73 having changed nothing.
struct busy_case {
    const char* what;
    int busy_for;
    int status;
    std::string trace;
    const char* err;
};

class BusyList : public ::testing::TestWithParam<busy_case> {};

TEST_P(BusyList, IsWaitedForWithinTheBudget) {
    const busy_case& c = GetParam();
    memory_system m;
    m.user = fixture::user_file(std::vector<fixture::user>{{"Al", "555"}}, 0);
    m.list = "the old list";
    m.list_busy_for = c.busy_for;
    EXPECT_EQ(run_on(m), c.status);
    EXPECT_EQ(m.trace, c.trace);
    EXPECT_EQ(m.err, c.err);
    EXPECT_TRUE(testing::same_list(m.list, c.status == exit_ok ? heading_bytes + "Al.....555\r\n"
                                                               : "the old list"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, BusyList,
    ::testing::Values(busy_case{"free_at_once", 0, exit_ok, "OwcCp", ""},
                      busy_case{"free_after_two_pauses", 2, exit_ok, "ppOwcCp", ""},
                      busy_case{"free_after_six", 6, exit_ok, "pppppmpmOwcCpm", ""},
                      busy_case{"never_free", 100, exit_cant_create,
                                repeat("p", 4) + repeat("pm", 15),
                                "userlist: userlist.txt: Being made by another run, which went on "
                                "past the waits; left alone\n"}),
    case_name);

// A power cut after any call of a run, with what was not synced dropped or
// torn: the disk holds the old list or the whole new one, never a part.
TEST(Crash, AfterAnyCallLeavesTheOldListOrTheWholeNewOne) {
    const auto users = fixture::user_file(fixture::fictional_users(3000), 12);
    memory_system clean;
    clean.user = users;
    clean.list = "the old list";
    ASSERT_EQ(run_on(clean), exit_ok);
    const std::string whole = clean.list;
    ASSERT_GT(clean.steps, 5);
    for (int after = 1; after <= clean.steps; ++after) {
        memory_system m;
        m.user = users;
        m.list = "the old list";
        m.crash_after = after;
        ASSERT_EQ(run_on(m), exit_ok);
        for (const std::string* disk : {&m.crashed_dropped, &m.crashed_torn}) {
            EXPECT_TRUE(*disk == "the old list" || *disk == whole)
                << "after call " << after << " of " << clean.steps << ": " << disk->size()
                << " bytes";
        }
        EXPECT_EQ(m.user, users);
    }
}

TEST(Alias, ListThatIsTheUserFileIsLeftAloneAndNothingWaited) {
    memory_system m;
    m.user = fixture::user_file(std::vector<fixture::user>{{"Al", "555"}}, 0);
    m.list_is_user = true;
    EXPECT_EQ(run_on(m), exit_cant_create);
    EXPECT_EQ(m.err, "userlist: userlist.txt: Is user.bbs or leads to it; left alone\n");
    EXPECT_EQ(m.trace, "");
    EXPECT_TRUE(testing::same_list(m.list, ""));
}

// Another process's lock on a range of user.bbs: a read that meets it is
// tried again as an open is, within the run's one budget of pauses.
struct held_case {
    const char* what;
    std::vector<memory_system::range_lock> locks;
    int status;
    std::size_t listed; // records in the list
    std::string trace;
    int waiting_lines;
    int opens_on = 1;
};

class HeldRange : public ::testing::TestWithParam<held_case> {};

TEST_P(HeldRange, IsWaitedForAsAnOpenIs) {
    const held_case& c = GetParam();
    const auto users = fixture::fictional_users(2000);
    memory_system m;
    m.user = fixture::user_file(users, 12);
    m.locks = c.locks;
    m.opens_on = c.opens_on;
    EXPECT_EQ(run_on(m), c.status);
    EXPECT_EQ(m.trace, c.trace);
    EXPECT_LE(m.pauses, attempts);
    EXPECT_EQ(m.out, repeat("Waiting for file access...\n", c.waiting_lines));
    EXPECT_TRUE(testing::same_list(m.list, testing::expected_list(users, c.listed)));
    EXPECT_EQ(m.err,
              c.status == exit_ok
                  ? ""
                  : "userlist: user.bbs: Part of it is locked by another process (error 33)\n");
}

// Every pause but the last, which comes after user.bbs is closed.
const std::string waits_but_the_last = repeat("p", quiet) + repeat("pm", told - 1);

INSTANTIATE_TEST_SUITE_P(
    Table, HeldRange,
    ::testing::Values(
        held_case{"first_record", {{100, 2}}, exit_ok, 2000, "OwppcCp", 0},
        // One bulk read meets the lock; the record that holds it waits. The
        // pause after the run is the fifth.
        held_case{"later_record", {{1000 * 240 + 7, 5}}, exit_ok, 2000, "OwppppcCpm", 1},
        held_case{"long_hold", {{1000 * 240 + 7, 7}}, exit_ok, 2000, "OwpppppmpmcCpm", 3},
        held_case{"never_let_go",
                  {{1000 * 240 + 7, 100}},
                  exit_read_error,
                  1000,
                  "Ow" + waits_but_the_last + "cCpm",
                  told},
        // Records locked in turn share the run's pauses.
        held_case{"one_after_another",
                  {{std::int64_t{600} * 240, 12}, {std::int64_t{1200} * 240, 12}},
                  exit_read_error,
                  1200,
                  "Ow" + waits_but_the_last + "cCpm",
                  told},
        // The open took every pause but the last: none is left for the read.
        held_case{"opened_at_the_last_attempt",
                  {{1000 * 240 + 7, 100}},
                  exit_read_error,
                  1000,
                  repeat("op", quiet) + repeat("opm", told - 1) + "OwcCpm",
                  told,
                  attempts},
        held_case{"opened_at_the_tenth_attempt",
                  {{1000 * 240 + 7, 100}},
                  exit_read_error,
                  1000,
                  repeat("op", quiet) + repeat("opm", 9 - quiet) + "Ow" +
                      repeat("pm", attempts - 10) + "cCpm",
                  told,
                  10}),
    case_name);

// The file's times are kept in steps (whole seconds, a kernel's tick) and
// stamped by the file's own clock, which may be set apart from the tool's: a
// write in the same step as the last one leaves them as they were. The look
// that the list is checked against is one that stayed the same for longer
// than a step, timed by the tool's elapsed clock alone, within the run's
// budget of pauses.
struct settle_case {
    const char* what;
    std::int64_t step;
    std::int64_t modified_ago; // before the run starts, on the file's clock
    std::int64_t skew;         // the file's clock ahead of the tool's
    bool keeps_writing;
    std::int64_t changed_at; // a write during the read covers this byte
    int status;
    std::string trace;
    const char* err;
};

class Settle : public ::testing::TestWithParam<settle_case> {};

TEST_P(Settle, NoZeroTheTimesCannotVouchFor) {
    const settle_case& c = GetParam();
    const auto users = fixture::fictional_users(2000);
    memory_system m;
    m.user = fixture::user_file(users, 12);
    m.time_step = c.step;
    m.skew = c.skew;
    m.modified = m.clock + c.skew - c.modified_ago;
    m.modified -= m.modified % c.step;
    m.keeps_writing = c.keeps_writing;
    m.changed_at = c.changed_at;
    EXPECT_EQ(run_on(m), c.status);
    EXPECT_EQ(m.trace, c.trace);
    EXPECT_EQ(m.err, c.err);
    // Record 0 is read before any change.
    EXPECT_EQ(m.list,
              testing::expected_list(users, c.status == exit_ok || c.changed_at >= 0 ? 2000 : 0));
}

constexpr std::int64_t ms = 1'000'000;
constexpr std::int64_t ns = 1;
constexpr std::int64_t tick = 4 * ms;
constexpr std::int64_t second = 1000 * ms;
constexpr std::int64_t during_the_read = std::int64_t{1500} * 240;
const char* const changed = "userlist: user.bbs: Changed while it was read\n";

INSTANTIATE_TEST_SUITE_P(
    Table, Settle,
    ::testing::Values(
        settle_case{"nanoseconds_written_just_now", ns, 10 * ms, 0, false, -1, exit_ok, "OwcCp",
                    ""},
        settle_case{"nanoseconds_written_during_the_read", ns, 10 * ms, 0, false, during_the_read,
                    exit_read_error, "OwcCp", changed},
        // A kernel that stamps times from its coarse clock: the write during
        // the read falls in the tick of the one before the open.
        settle_case{"coarse_tick_written_in_the_same_tick_during_the_read", tick, 1 * ms, 0, false,
                    during_the_read, exit_read_error, "OwcCp", changed},
        settle_case{"coarse_tick_written_all_the_time", tick, 1 * ms, 0, true, -1, exit_read_error,
                    "Ow" + waits_but_the_last + "cCpm",
                    "userlist: user.bbs: Still being written by another process\n"},
        // Whole seconds always cost two pauses: whether a time is of this
        // second cannot be told without trusting two clocks to agree.
        settle_case{"whole_seconds_long_ago", second, 3000 * ms, 0, false, -1, exit_ok, "OppcCp",
                    ""},
        settle_case{"whole_seconds_written_just_now", second, 10 * ms, 0, false, -1, exit_ok,
                    "OppcCp", ""},
        settle_case{"whole_seconds_written_in_the_same_second_during_the_read", second, 10 * ms, 0,
                    false, during_the_read, exit_read_error, "OppcCp", changed},
        // A file server's clock ten seconds ahead of the tool's, or behind.
        settle_case{"whole_seconds_server_ahead_written_during_the_read", second, 10 * ms,
                    10 * second, false, during_the_read, exit_read_error, "OppcCp", changed},
        settle_case{"whole_seconds_server_behind_written_during_the_read", second, 10 * ms,
                    -10 * second, false, during_the_read, exit_read_error, "OppcCp", changed},
        settle_case{"whole_seconds_server_ahead", second, 10 * ms, 10 * second, false, -1, exit_ok,
                    "OppcCp", ""},
        settle_case{"whole_seconds_written_all_the_time", second, 10 * ms, 0, true, -1,
                    exit_read_error, "O" + waits_but_the_last + "cCpm",
                    "userlist: user.bbs: Still being written by another process\n"}),
    case_name);

TEST(List, OneLinePerWholeRecordInFileOrder) {
    memory_system m;
    std::vector<fixture::user> users{{"Al", "555"}, {"Betty Boo", "555-0101", 1}, {"", ""}};
    m.user = fixture::user_file(users, 12);
    EXPECT_EQ(run_on(m), exit_ok);
    EXPECT_TRUE(testing::same_list(
        m.list, heading_bytes + "Al.....555\r\nBetty Boo.....555-0101\r\n.....\r\n"));
    EXPECT_EQ(m.out, "");
    EXPECT_EQ(m.err, "");
}

TEST(List, LfInsideAFieldBecomesCrLf) {
    memory_system m;
    m.user = fixture::user_file(std::vector<fixture::user>{{"A\nB", "5\n"}}, 0);
    EXPECT_EQ(run_on(m), exit_ok);
    EXPECT_TRUE(testing::same_list(m.list, heading_bytes + "A\r\nB.....5\r\n\r\n"));
}

// The list from many reads is the plain model's, which takes one record at a
// time.
// Users of every kind the list must get right: LF inside, no NUL, empty.
std::vector<fixture::user> assorted_users(std::size_t n) {
    std::vector<fixture::user> users;
    for (std::uint64_t k = 0; k < n; ++k) {
        fixture::user u = fixture::fictional_user(k);
        if (k % 7 == 3)
            u.name = u.name.substr(0, 2) + "\n" + u.name.substr(2);
        if (k % 11 == 5)
            u.name = std::string(40, 'W');
        if (k % 13 == 6)
            u.phone = std::string(15, '\n');
        if (k % 17 == 8)
            u.name.clear();
        users.push_back(u);
    }
    return users;
}

// Files read in many pieces match the plain model, which reads one record
// at a time: for each record length of a row, users (0: past one read's
// worth for every length), made assorted or plain, with a partial record
// at the end or none.
struct model_case {
    const char* what;
    std::vector<int> struct_lens;
    std::size_t users;
    bool assorted;
    bool partial;
};

class Model : public ::testing::TestWithParam<model_case> {};

TEST_P(Model, ListMatchesThePlainModel) {
    const model_case& c = GetParam();
    for (int struct_len : c.struct_lens) {
        const std::size_t len = struct_len == 0 ? 180 : 20u * static_cast<std::size_t>(struct_len);
        const std::size_t n = c.users != 0 ? c.users : 300'000 / len + 3;
        memory_system m;
        m.user = fixture::user_file(c.assorted ? assorted_users(n) : fixture::fictional_users(n),
                                    static_cast<std::uint8_t>(struct_len));
        if (c.partial)
            m.user.resize(m.user.size() - len / 2);
        EXPECT_EQ(run_on(m), exit_ok);
        ASSERT_TRUE(testing::same_list(
            m.list, testing::reference_list(m.user, static_cast<std::int64_t>(m.user.size()))))
            << "struct_len " << struct_len;
    }
}

std::vector<int> every_struct_len() {
    std::vector<int> all(256);
    for (int k = 0; k < 256; ++k)
        all[static_cast<std::size_t>(k)] = k;
    return all;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Model,
    ::testing::Values(model_case{"every_struct_len_assorted_with_a_partial_record",
                                 every_struct_len(), 0, true, true},
                      // Over a megabyte of records, so the file is read in several pieces.
                      model_case{"many_reads_of_plain_users", {0, 12, 255}, 5000, false, false}),
    case_name);

// A field of n letters, then junk past its NUL; an LF among the letters or
// among the junk when asked.
std::string field_text(std::size_t n, std::size_t size, bool lf_inside, bool lf_after) {
    std::string s(n, 'a');
    // Its last byte: over every length, every place in the field.
    if (lf_inside && n != 0)
        s[n - 1] = '\n';
    if (n < size) {
        s += '\0';
        s += std::string(size - n - 1, 'z');
        if (lf_after && n + 1 < size)
            s.back() = '\n';
    }
    return s;
}

TEST(List, EveryFieldLengthMatchesThePlainModel) {
    // Every length of either field, and an LF at its end, inside it or past its NUL.
    std::vector<fixture::user> users;
    for (std::size_t n = 0; n <= 36; ++n) {
        for (std::size_t k = 0; k <= 15; ++k) {
            for (int lf = 0; lf < 4; ++lf) {
                const bool name_lf = lf == 1;
                const bool phone_lf = lf == 2;
                const bool junk_lf = lf == 3;
                users.push_back(
                    {field_text(n, 36, name_lf, junk_lf), field_text(k, 15, phone_lf, junk_lf)});
            }
        }
    }
    for (int struct_len : {0, 1, 5, 6, 12}) {
        memory_system m;
        m.user = fixture::user_file(users, static_cast<std::uint8_t>(struct_len));
        EXPECT_EQ(run_on(m), exit_ok);
        EXPECT_TRUE(testing::same_list(
            m.list, testing::reference_list(m.user, static_cast<std::int64_t>(m.user.size()))))
            << "struct_len " << struct_len;
    }
}

// user.bbs changed by another process while it is read, or read short: the
// run never calls such a list complete, and keeps the lines it has.
struct change_case {
    const char* what;
    void (*make)(memory_system&);
    std::size_t listed; // records in the list
    const char* err;
};

class Change : public ::testing::TestWithParam<change_case> {};

TEST_P(Change, EndsWith74AndSaysSo) {
    const change_case& c = GetParam();
    const auto users = fixture::fictional_users(2000);
    memory_system m;
    m.user = fixture::user_file(users, 12);
    c.make(m);
    EXPECT_EQ(run_on(m), exit_read_error);
    EXPECT_TRUE(testing::same_list(m.list, testing::expected_list(users, c.listed)));
    EXPECT_EQ(m.err, c.err);
    EXPECT_EQ(m.trace, "OwcCp");
}

INSTANTIATE_TEST_SUITE_P(
    Table, Change,
    ::testing::Values(
        change_case{"cut_short", [](memory_system& m) { m.shrink_to = 1250 * 240 + 100; }, 1250,
                    changed},
        change_case{"cut_to_nothing", [](memory_system& m) { m.shrink_to = 0; }, 0, changed},
        change_case{"written_meanwhile",
                    [](memory_system& m) { m.changed_at = std::int64_t{1500} * 240; }, 2000,
                    changed},
        change_case{"reads_end_early", [](memory_system& m) { m.ends_at = 1250 * 240 + 100; }, 1250,
                    "userlist: user.bbs: Ended before its size was read\n"}),
    case_name);

// Another process's exclusive lock seen after the reads, the file's times
// unchanged: waited for within the budget, and the list is whole if it
// changed nothing; one never let go is told as a lock.
struct end_lock_case {
    const char* what;
    int until_look; // 0: never let go
    int status;
    std::string trace;
    const char* err;
};

class LockAtTheEnd : public ::testing::TestWithParam<end_lock_case> {};

TEST_P(LockAtTheEnd, IsWaitedForAndToldAsALock) {
    const end_lock_case& c = GetParam();
    const auto users = fixture::fictional_users(2000);
    memory_system m;
    m.user = fixture::user_file(users, 12);
    m.locked_from_look = 3; // the two settling looks find none
    m.locked_until_look = c.until_look;
    EXPECT_EQ(run_on(m), c.status);
    EXPECT_TRUE(testing::same_list(m.list, testing::expected_list(users, 2000)));
    EXPECT_EQ(m.err, c.err);
    EXPECT_EQ(m.trace, c.trace);
}

INSTANTIATE_TEST_SUITE_P(Table, LockAtTheEnd,
                         ::testing::Values(end_lock_case{"let_go", 5, exit_ok, "OwppcCp", ""},
                                           end_lock_case{
                                               "never_let_go", 0, exit_read_error,
                                               "Ow" + waits_but_the_last + "cCpm",
                                               "userlist: user.bbs: Locked by another process\n"}),
                         case_name);

// Looks answered from a cache, as FUSE file systems give them: the list is
// vouched for by reading user.bbs again through a new descriptor.
struct cached_case {
    const char* what;
    void (*make)(memory_system&);
    int status;
    const char* err;
};

class Cached : public ::testing::TestWithParam<cached_case> {};

TEST_P(Cached, ListIsVouchedForByItsBytes) {
    const cached_case& c = GetParam();
    const auto users = fixture::fictional_users(2000);
    memory_system m;
    m.user = fixture::user_file(users, 12);
    m.cached = true;
    c.make(m);
    EXPECT_EQ(run_on(m), c.status);
    EXPECT_TRUE(testing::same_list(m.list, testing::expected_list(users, 2000)));
    EXPECT_EQ(m.err, c.err);
    EXPECT_EQ(m.trace, "OwOccCp");
    EXPECT_EQ(m.user_open, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Cached,
    ::testing::Values(cached_case{"unchanged", [](memory_system&) {}, exit_ok, ""},
                      // The write changes record 0, read already, and the times, which the
                      // cache does not show.
                      cached_case{"written_meanwhile",
                                  [](memory_system& m) { m.changed_at = std::int64_t{1500} * 240; },
                                  exit_read_error, changed},
                      // A record more than the size that the cache still gives.
                      cached_case{"grown_meanwhile",
                                  [](memory_system& m) {
                                      m.looks_size = static_cast<std::int64_t>(m.user.size());
                                      m.user.resize(m.user.size() + 240, 'x');
                                  },
                                  exit_read_error, changed}),
    case_name);

TEST(Locks, ThatCannotBeSeenAreSaidOnceAndTheListIsMade) {
    memory_system m;
    m.user = fixture::user_file(std::vector<fixture::user>{{"Al", "555"}}, 0);
    m.lock_unknown = 37;
    EXPECT_EQ(run_on(m), exit_ok);
    EXPECT_TRUE(testing::same_list(m.list, heading_bytes + "Al.....555\r\n"));
    EXPECT_EQ(m.err, "userlist: user.bbs: Its locks cannot be seen (error 37); read as it is\n");
}

struct failure_case {
    const char* what;
    call fail;
    int nth;
    int status;
    const char* err;
    const char* trace;
    bool complete; // every line reached the list
};

class Failure : public ::testing::TestWithParam<failure_case> {};

TEST_P(Failure, EndsWithItsStatusAndSaysWhy) {
    const failure_case& c = GetParam();
    memory_system m;
    const auto users = fixture::fictional_users(20000);
    m.user = fixture::user_file(users, 12);
    m.fail = c.fail;
    m.fail_nth = c.nth;
    EXPECT_EQ(run_on(m), c.status);
    EXPECT_EQ(m.err, c.err);
    EXPECT_EQ(m.trace, c.trace);
    EXPECT_EQ(m.user_open, 0);
    EXPECT_FALSE(m.list_open);
    // Whole, or the lines of the records before the failure and no other.
    const std::string whole = testing::expected_list(users, users.size());
    if (c.complete) {
        EXPECT_TRUE(testing::same_list(m.list, whole));
    } else {
        EXPECT_LT(m.list.size(), whole.size()) << "the list looks complete";
        EXPECT_EQ(whole.compare(0, m.list.size(), m.list), 0) << "the list is no part of the whole";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Failure,
    ::testing::Values(
        failure_case{"list_open", call::open_list, 1, exit_cant_create,
                     "userlist: userlist.txt: error 5\n", "", false},
        failure_case{"heading_write", call::write, 1, exit_write_error,
                     "userlist: userlist.txt: error 5\n", "C", false},
        // A list made new that cannot take the old one's place:
        // the old one stays, and the run says so.
        failure_case{"list_place", call::place_list, 1, exit_cant_create,
                     "userlist: userlist.txt: error 5\n", "OwcCp", false},
        // One that cannot be put on the disk is not put in place.
        failure_case{"list_sync", call::sync, 1, exit_write_error,
                     "userlist: userlist.txt: error 5\n", "OwcCp", false},
        failure_case{"line_write", call::write, 2, exit_write_error,
                     "userlist: userlist.txt: error 5\n", "OwcCp", false},
        failure_case{"late_line_write", call::write, 4, exit_write_error,
                     "userlist: userlist.txt: error 5\n", "OwcCp", false},
        failure_case{"first_look", call::look, 1, exit_read_error, "userlist: user.bbs: error 5\n",
                     "OcCp", false},
        failure_case{"settling_look", call::look, 2, exit_read_error,
                     "userlist: user.bbs: error 5\n", "OwcCp", false},
        // The look after the reads, which finds the file as it was opened.
        failure_case{"last_look", call::look, 3, exit_read_error, "userlist: user.bbs: error 5\n",
                     "OwcCp", true},
        // Read again a byte at a time, and then it does not fail.
        failure_case{"first_read_once", call::read, 1, exit_ok, "", "OwcCp", true},
        // Read again a record at a time, and then they do not fail.
        failure_case{"record_read_once", call::read, 2, exit_ok, "", "OwcCp", true},
        failure_case{"later_record_read_once", call::read, 4, exit_ok, "", "OwcCp", true},
        // A failed attempt is one more attempt, and its pause.
        failure_case{"user_open_once", call::open_user, 1, exit_ok, "", "opOwcCp", true},
        failure_case{"user_close", call::close_user, 1, exit_ok, "", "OwcCp", true},
        failure_case{"list_close", call::close_list, 1, exit_write_error,
                     "userlist: userlist.txt: error 5\n", "OwcCp", true}),
    case_name);

// Every write of a run that takes many, failing in turn.
TEST(Failure, EachWriteInTurn) {
    const auto users = fixture::user_file(assorted_users(20'000), 12);
    memory_system clean;
    clean.user = users;
    ASSERT_EQ(run_on(clean), exit_ok);
    const int total = clean.calls[static_cast<int>(call::write)];
    ASSERT_GT(total, 3);
    for (int nth = 1; nth <= total; ++nth) {
        memory_system m;
        m.user = users;
        m.fail = call::write;
        m.fail_nth = nth;
        EXPECT_EQ(run_on(m), exit_write_error) << nth;
        EXPECT_LT(m.list.size(), clean.list.size()) << nth;
        EXPECT_EQ(clean.list.compare(0, m.list.size(), m.list), 0) << nth;
        EXPECT_EQ(m.err, "userlist: userlist.txt: error 5\n");
        EXPECT_FALSE(m.list_open || m.user_open != 0);
    }
}

// A byte that cannot be read, as a bad sector gives: the list holds every
// whole record before it, and the run says why. Byte 161 gives the record
// length, so a bad byte up to it leaves no record; one past it, in the
// first read, leaves those before it.
struct bad_byte_case {
    const char* what;
    int struct_len;
    std::size_t users;
    std::int64_t first_bad; // and then every stride bytes, while in the file
    std::int64_t stride;    // 0: that one byte alone
};

class BadByte : public ::testing::TestWithParam<bad_byte_case> {};

TEST_P(BadByte, KeepsEveryRecordBeforeIt) {
    const bad_byte_case& c = GetParam();
    const auto users =
        fixture::user_file(assorted_users(c.users), static_cast<std::uint8_t>(c.struct_len));
    const std::int64_t len = c.struct_len == 0 ? 180 : 20 * c.struct_len;
    const auto size = static_cast<std::int64_t>(users.size());
    for (std::int64_t bad = c.first_bad; bad < size; bad += c.stride) {
        memory_system m;
        m.user = users;
        m.bad_byte = bad;
        EXPECT_EQ(run_on(m), exit_read_error) << bad;
        const std::int64_t before = bad <= 161 ? 0 : bad / len * len;
        ASSERT_TRUE(testing::same_list(m.list, testing::reference_list(m.user, before)))
            << "bad byte " << bad;
        EXPECT_EQ(m.err, "userlist: user.bbs: error 5\n");
        EXPECT_FALSE(m.list_open || m.user_open != 0);
        if (c.stride == 0)
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadByte,
    ::testing::Values(
        // In the first read, past byte 161.
        bad_byte_case{"first_read_records_of_20", 1, 40, 200, 0},
        bad_byte_case{"first_read_records_of_180", 9, 40, 200, 0},
        bad_byte_case{"in_record_416", 12, 10000, 100'000, 0},
        // About 150 places, each at another offset within its record.
        bad_byte_case{"anywhere_records_of_240", 12, 3000, 0, 3000 * 240 / 150 + 1},
        bad_byte_case{"anywhere_records_of_180", 0, 3000, 0, 3000 * 180 / 150 + 1},
        bad_byte_case{"anywhere_records_of_20", 1, 3000, 0, 3000 * 20 / 150 + 1},
        bad_byte_case{"anywhere_records_of_5100", 255, 3000, 0, 3000 * 5100 / 150 + 1}),
    case_name);

TEST(Failure, CloseFailureAfterGivingUpKeepsStatus69) {
    memory_system m;
    m.user = fixture::user_file(std::vector<fixture::user>{{"Al", "555"}}, 0);
    m.fail = call::close_list;
    m.opens_on = 0;
    EXPECT_EQ(run_on(m), exit_no_user_file);
    EXPECT_EQ(m.err, "userlist: user.bbs: error 2\nuserlist: userlist.txt: error 5\n");
}

// What reaches a log, a journal or a terminal from a name or another
// program: no control byte of any set moves it, and text stays text.
struct escape_case {
    const char* what;
    std::string text;
    std::string shown;
};

class Escaped : public ::testing::TestWithParam<escape_case> {};

TEST_P(Escaped, ShowsControlsAsHexAndTextAsItStands) {
    EXPECT_EQ(escaped(GetParam().text), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, Escaped,
    ::testing::Values(
        escape_case{"plain", "user.bbs", "user.bbs"},
        escape_case{"c0_and_del", std::string("a\0\x1b[2J\r\n\x7f", 9),
                    "a\\x00\\x1b[2J\\x0d\\x0a\\x7f"},
        escape_case{"c1_alone",
                    "a\x9b"
                    "2J\x80\x9f",
                    "a\\x9b2J\\x80\\x9f"},
        escape_case{"c1_in_utf8",
                    "a\xc2\x9b"
                    "2J\xc2\x80",
                    "a\\xc2\\x9b2J\\xc2\\x80"},
        escape_case{"utf8_text", "M\xc3\xbcller \xc2\xa0\xe2\x82\xac \xf0\x9f\x98\x80",
                    "M\xc3\xbcller \xc2\xa0\xe2\x82\xac \xf0\x9f\x98\x80"},
        escape_case{"cut_character", "\xe2\x82", "\\xe2\\x82"},
        escape_case{"overlong_and_surrogate", "\xc0\xaf\xed\xa0\x80", "\\xc0\\xaf\\xed\\xa0\\x80"},
        escape_case{"past_unicode", "\xf4\x90\x80\x80\xff", "\\xf4\\x90\\x80\\x80\\xff"}),
    case_name);

} // namespace
} // namespace userlist
