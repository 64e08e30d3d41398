// SPDX-License-Identifier: MIT
// The built userlist, run in a directory of its own on files made here.
#include "case_table.h"
#include "end_to_end.h"
#include "same_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace userlist {
namespace {

// The tables of cases live here, beside case_table.h's PrintTo.
using namespace e2e;

using testing::heading_bytes;

struct list_case {
    const char* what;
    std::string users; // user.bbs
    std::string lines; // userlist.txt after the heading
};

class Lists : public EndToEnd, public ::testing::WithParamInterface<list_case> {};

TEST_P(Lists, AreByteExact) {
    const list_case& c = GetParam();
    put_users(c.users);
    result r = run_tool();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(testing::same_list(r.list, heading_bytes + c.lines));
    EXPECT_GE(r.seconds, 1.0);
}

// Two 100-byte records (struct_len 5): phone is cut after 7 bytes, and its
// last 8 come from bytes 100 to 107 of the first read, which is the second
// record's name.
std::string struct_len_5() {
    std::string f(200, '\0');
    f.replace(0, 2, "Al");
    f.replace(93, 7, "555-010");
    f.replace(100, 8, "Bob Lind");
    f.replace(193, 7, "555-020");
    f[161] = 5;
    return f;
}

// Twelve 20-byte records (struct_len 1), record k filled with the letter
// 'a' + k. Only the first 20 bytes of name come from each record; the rest
// of name, and all of phone, are what the first read left in the buffer.
std::string struct_len_1() {
    std::string f;
    for (char c = 'a'; c < 'a' + 12; ++c)
        f += std::string(20, c);
    f[30] = '\0';                // in record 1: name "bbbbbbbbbb" there, end of name for all
    f.replace(93, 7, "555-030"); // in record 4
    f[100] = '\0';
    f[161] = 1; // in record 8
    return f;
}

std::string struct_len_1_lines() {
    std::string lines;
    for (char c = 'a'; c < 'a' + 12; ++c) {
        std::string rec(20, c);
        if (c == 'b')
            rec = std::string(10, 'b');
        else if (c == 'f')
            rec = ""; // the NUL at byte 100 is its first
        else if (c == 'e')
            rec = std::string(13, 'e') + "555-030";
        else if (c == 'i')
            rec[1] = 1;
        lines += rec + (c == 'b' || c == 'f' ? "" : std::string(10, 'b')) + ".....555-030\r\n";
    }
    return lines;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Lists,
    ::testing::Values(
        list_case{"normal", file_of(three, 12), three_list.substr(heading_bytes.size())},
        list_case{"struct_len_0_360_bytes", file_of({{"Al", "555"}, {"Bo", "556"}}, 0),
                  "Al.....555\r\nBo.....556\r\n"},
        list_case{"struct_len_0_359_bytes",
                  file_of({{"Al", "555"}, {"Bo", "556"}}, 0).substr(0, 359), "Al.....555\r\n"},
        list_case{"struct_len_9", file_of({{"Al", "555"}}, 9) + "tail", "Al.....555\r\n"},
        list_case{"struct_len_255", file_of({{"Al", "555"}, {"Bo", "556"}}, 255),
                  "Al.....555\r\nBo.....556\r\n"},
        list_case{"struct_len_5", struct_len_5(),
                  "Al.....555-010Bob Lind\r\nBob Lind.....555-020Bob Lind\r\n"},
        list_case{"struct_len_1", struct_len_1(), struct_len_1_lines()},
        list_case{"lf_in_name", file_of({{"Al\nBo", "5\n5"}}, 12), "Al\r\nBo.....5\r\n5\r\n"},
        list_case{"no_nul", file_of({{std::string(40, 'N'), std::string(20, '5')}}, 12),
                  std::string(36, 'N') + "....." + std::string(15, '5') + "\r\n"},
        list_case{"high_bytes", file_of({{"J\xf6rg \x84", "\x01\x7f"}}, 12),
                  "J\xf6rg \x84.....\x01\x7f\r\n"},
        list_case{"empty", "", ""},
        list_case{"shorter_than_struct_len", std::string(161, 'x'), ""}),
    case_name);

// Arguments change nothing; one line says that they are ignored.
TEST_F(EndToEnd, ArgumentsAreIgnoredAndSaidSo) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"},
          std::vector<std::string>{"-h", "--output=elsewhere", "other.bbs"}}) {
        put_users(file_of(three, 12));
        result r = run_tool({.arguments = args});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "userlist: arguments are ignored; see userlist(1)\n");
        EXPECT_TRUE(testing::same_list(r.list, three_list));
        struct stat st {};
        EXPECT_NE(stat(path("other.bbs").c_str(), &st), 0);
        EXPECT_NE(stat(path("elsewhere").c_str(), &st), 0);
    }
}

// A time past 2038, which a 32-bit time would not hold: listed at once.
TEST_F(EndToEnd, UserFileWrittenAfter2038IsListed) {
    put_users(file_of(three, 12));
    const timespec times[2] = {{2'208'988'800, 0}, {2'208'988'800, 0}}; // 2040-01-01
    ASSERT_EQ(utimensat(AT_FDCWD, path("user.bbs").c_str(), times, 0), 0);
    result r = run_tool();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(testing::same_list(r.list, three_list));
}

TEST_F(EndToEnd, ExistingLongerListIsReplaced) {
    write_file(path("userlist.txt"), std::string(10000, 'z'));
    put_users(file_of({{"Al", "555"}}, 0));
    result r = run_tool();
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(testing::same_list(r.list, heading_bytes + "Al.....555\r\n"));
}

TEST_F(EndToEnd, ExampleUserFileGivesTheBundledList) {
    put_users(read_file(EXAMPLE_USER_FILE));
    result r = run_tool();
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(testing::same_list(r.list, read_file(EXAMPLE_LIST_FILE)));
}

TEST_F(EndToEnd, ExampleUserFileIsOurOwn) {
    std::string made = top + "/made.bbs";
    ASSERT_EQ(
        std::system(
            (std::string(USERLIST_EMULATOR MAKE_USER_FILE_BIN) + " '" + made + "' 8").c_str()),
        0);
    EXPECT_EQ(read_file(made), read_file(EXAMPLE_USER_FILE));
}

// A lock the tool must see, whoever holds it: a process in another
// pid namespace, or one whose owner has gone and left it to an inherited
// descriptor; a run without /proc, or with a handful of descriptors.
struct elsewhere_case {
    const char* what;
    const char* holder;
    std::vector<std::string> prefix;
    rlim_t open_files;
    bool without_proc; // the prefix unmounts /proc
};

// The tool is built as the tests are: with the sanitizers, or without.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
constexpr bool sanitized = __has_feature(address_sanitizer);
#else
constexpr bool sanitized = false;
#endif

class HeldElsewhere : public EndToEnd, public ::testing::WithParamInterface<elsewhere_case> {};

TEST_P(HeldElsewhere, IsWaitedFor) {
    const elsewhere_case& c = GetParam();
    if ((c.open_files != RLIM_INFINITY || c.without_proc) && !emulator_words().empty())
        GTEST_SKIP() << "the emulator needs descriptors and /proc of its own";
    if (c.without_proc && sanitized)
        GTEST_SKIP() << "the sanitizers' runtime, built into the tool here, needs /proc";
    if (!c.prefix.empty()) {
        std::string probe;
        for (const std::string& w : c.prefix)
            probe += "'" + w + "' ";
        if (std::system((probe + "true >/dev/null 2>&1").c_str()) != 0)
            GTEST_SKIP() << "cannot run " << probe << "here (it needs root and namespaces)";
    }
    put_users(file_of(three, 12));
    std::FILE* holder = hold(c.holder);
    ASSERT_NE(holder, nullptr);
    result r = run_tool({.open_files = c.open_files, .prefix = c.prefix});
    pclose(holder);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(testing::same_list(r.list, three_list));
    // Held for 5.5 s: two or three waiting lines, as in the tests of locks.
    EXPECT_GE(waiting_lines(r.out), 2) << "it did not wait: " << r.out;
    EXPECT_LE(waiting_lines(r.out), 3) << r.out;
    EXPECT_GE(r.seconds, 6.0);
}

const char* const flock_holder = "flock -x user.bbs -c 'echo locked; sleep 5.5'";
// The shell keeps the descriptor; flock, which took the lock, has exited.
const char* const inherited_holder = "sh -c 'exec 9<user.bbs; flock -x 9; echo locked; sleep 5.5'";

INSTANTIATE_TEST_SUITE_P(
    Table, HeldElsewhere,
    ::testing::Values(elsewhere_case{"owner_gone", inherited_holder, {}, RLIM_INFINITY, false},
                      elsewhere_case{"other_pid_namespace",
                                     flock_holder,
                                     {"unshare", "--pid", "--fork", "--mount-proc"},
                                     RLIM_INFINITY,
                                     false},
                      elsewhere_case{"other_pid_namespace_owner_gone",
                                     inherited_holder,
                                     {"unshare", "--pid", "--fork", "--mount-proc"},
                                     RLIM_INFINITY,
                                     false},
                      elsewhere_case{"no_proc",
                                     flock_holder,
                                     {"unshare", "--mount", "sh", "-c",
                                      "umount -l /proc && exec \"$0\" \"$@\""},
                                     RLIM_INFINITY,
                                     true},
                      elsewhere_case{"five_descriptors", flock_holder, {}, 5, false}),
    case_name);

// Every attempt fails, and the run never hangs on opening what is not a
// regular file: 16 waiting lines, the failure, and the last attempt's reason.
struct give_up_case {
    const char* what;
    const char* reason;
};

class GivesUp : public EndToEnd, public ::testing::WithParamInterface<give_up_case> {};

TEST_P(GivesUp, AfterTwentyAttemptsAndSaysWhy) {
    const std::string kind = GetParam().what;
    write_file(path("userlist.txt"), "an old list");
    how h;
    if (kind == "directory") {
        ASSERT_EQ(mkdir(path("user.bbs").c_str(), 0755), 0);
    } else if (kind == "fifo") {
        ASSERT_EQ(mkfifo(path("user.bbs").c_str(), 0644), 0);
    } else if (kind == "device") {
        ASSERT_EQ(symlink("/dev/zero", path("user.bbs").c_str()), 0);
    } else if (kind == "unreadable") {
        put_users(file_of(three, 12));
        ASSERT_EQ(chmod(path("user.bbs").c_str(), 0), 0);
        ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
        ASSERT_EQ(chmod(path("userlist.txt").c_str(), 0666), 0);
        h.as_nobody = true;
    }
    result r = run_tool(h);
    if (r.status == 127)
        GTEST_SKIP() << "user 65534 cannot run the tool from " << top;
    expect_gave_up(r, GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(Table, GivesUp,
                         ::testing::Values(give_up_case{"missing", "No such file or directory"},
                                           give_up_case{"directory", "Is a directory"},
                                           give_up_case{"fifo", "Not a regular file"},
                                           give_up_case{"device", "Not a regular file"},
                                           give_up_case{"unreadable", "Permission denied"}),
                         case_name);

TEST_F(EndToEnd, SparseFileOverFourGigabytes) {
    // 4.5 GB of 240-byte records, all empty but the first and the last; the
    // last one starts past 4 GiB, where 32-bit sizes and offsets would wrap.
    const std::int64_t records = 18'750'000;
    const auto first = fixture::record({"First", "1"}, 12);
    const auto last = fixture::record({"Last One", "555-999"}, 12);
    std::FILE* f = std::fopen(path("user.bbs").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(first.data(), 1, first.size(), f);
    ASSERT_EQ(fseeko(f, (records - 1) * 240, SEEK_SET), 0);
    std::fwrite(last.data(), 1, last.size(), f);
    ASSERT_EQ(std::fclose(f), 0);

    result r = run_tool();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(std::count(r.list.begin(), r.list.end(), '\n'), records + 2);
    EXPECT_TRUE(r.list.starts_with(heading_bytes + "First.....1\r\n.....\r\n"));
    EXPECT_TRUE(r.list.ends_with(".....\r\nLast One.....555-999\r\n"));
}

// A list that cannot be made, or that is user.bbs or leads to where it is
// or would be: 73 at once, with the reason; nothing is written, created or
// waited for.
struct refused_case {
    const char* what;
    bool user_exists;
    // Makes userlist.txt in the board dir, beside top's www; 0 when done.
    int (*make)(const std::string& dir, const std::string& top);
    const char* reason;
    const char* not_made; // a path under top that must not exist after
};

const char* const same_file = "Is user.bbs or leads to it; left alone";
const char* const dangling = "Is a link that leads to no file; left alone";

class RefusedList : public EndToEnd, public ::testing::WithParamInterface<refused_case> {};

TEST_P(RefusedList, Is73AtOnceAndLeavesUserBbsAlone) {
    const refused_case& c = GetParam();
    if (c.user_exists)
        put_users(file_of(three, 12));
    ASSERT_EQ(mkdir((top + "/www").c_str(), 0755), 0);
    ASSERT_EQ(c.make(dir, top), 0);
    result r = run_tool();
    EXPECT_EQ(r.status, 73);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("userlist: userlist.txt: ") + c.reason + "\n");
    EXPECT_LT(r.seconds, 1.0);
    struct stat st {};
    if (c.not_made != nullptr) {
        EXPECT_NE(lstat((top + c.not_made).c_str(), &st), 0) << c.not_made << " was made";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedList,
    ::testing::Values(refused_case{"directory", true,
                                   [](const std::string& d, const std::string&) {
                                       return mkdir((d + "/userlist.txt").c_str(), 0755);
                                   },
                                   "Is a directory", nullptr},
                      refused_case{"symlink", true,
                                   [](const std::string& d, const std::string&) {
                                       return symlink("user.bbs", (d + "/userlist.txt").c_str());
                                   },
                                   same_file, nullptr},
                      refused_case{"hard_link", true,
                                   [](const std::string& d, const std::string&) {
                                       return link((d + "/user.bbs").c_str(),
                                                   (d + "/userlist.txt").c_str());
                                   },
                                   same_file, nullptr},
                      refused_case{"dangling_symlink", false,
                                   [](const std::string& d, const std::string&) {
                                       return symlink("../board/user.bbs",
                                                      (d + "/userlist.txt").c_str());
                                   },
                                   dangling, "/board/user.bbs"},
                      refused_case{"linked_elsewhere_to_no_file", true,
                                   [](const std::string& d, const std::string&) {
                                       return symlink("../www/users.txt",
                                                      (d + "/userlist.txt").c_str());
                                   },
                                   dangling, "/www/users.txt"},
                      refused_case{"fifo_without_a_reader", true,
                                   [](const std::string& d, const std::string&) {
                                       return mkfifo((d + "/userlist.txt").c_str(), 0644);
                                   },
                                   "No such device or address", nullptr}),
    case_name);

TEST_F(EndToEnd, ListLinkedElsewhereIsPublishedThere) {
    put_users(file_of(three, 12));
    ASSERT_EQ(mkdir((top + "/www").c_str(), 0755), 0);
    write_file(top + "/www/users.txt", "last night's list");
    ASSERT_EQ(symlink("../www/users.txt", path("userlist.txt").c_str()), 0);
    result r = run_tool();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(top + "/www/users.txt"), three_list);
}

TEST_F(EndToEnd, ListThatIsAFifoGoesToItsReaderWhole) {
    const auto many = fixture::fictional_users(20'000);
    put_users(file_of(many, 12));
    ASSERT_EQ(mkfifo(path("userlist.txt").c_str(), 0644), 0);
    // A writer of our own keeps the reader from an end of file until the
    // tool has come and gone; the list is far larger than a pipe holds.
    const int reader = open(path("userlist.txt").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const int keep = open(path("userlist.txt").c_str(), O_WRONLY);
    ASSERT_GE(keep, 0);
    ASSERT_EQ(fcntl(reader, F_SETFL, 0), 0);
    std::string got;
    std::thread drain([&] {
        char buf[65536];
        for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;)
            got.append(buf, static_cast<std::size_t>(n));
    });
    result r = run_tool();
    close(keep);
    drain.join();
    close(reader);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(got, testing::expected_list(many, many.size()));
}

TEST_F(EndToEnd, FileSizeLimitIsAFailedWrite) {
    const auto many = fixture::fictional_users(20'000);
    put_users(file_of(many, 12));
    result r = run_tool({.file_limit = 100'000});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "userlist: userlist.txt: File too large\n");
}

TEST_F(EndToEnd, FullDiskIsNeverSuccess) {
    put_users(file_of(three, 12));
    ASSERT_EQ(symlink("/dev/full", path("userlist.txt").c_str()), 0);
    result r = run_tool();
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "userlist: userlist.txt: No space left on device\n");
}

// Two runs in one folder at once, as a sysop's run by hand meets the
// board's nightly one: the second waits while the first makes its list,
// and each ends 0 with the whole list; nothing of either is left.
TEST_F(EndToEnd, TwoRunsAtOnceBothListWhole) {
    put_users(file_of(three, 12));
    write_file(path("userlist.txt"), "last night's list");
    // The board holds user.bbs for a while, so that the first run is still
    // at work when the second starts.
    std::FILE* holder = hold("flock -x user.bbs -c 'echo locked; sleep 3'");
    ASSERT_NE(holder, nullptr);
    const std::string first = "cd '" + dir + "' && exec " + tool_command() + " > '" + top +
                              "/first.out' 2> '" + top + "/first.err'";
    std::FILE* running = popen(first.c_str(), "r");
    ASSERT_NE(running, nullptr);
    const auto making = [this] {
        return std::ranges::any_of(std::filesystem::directory_iterator(dir), [](const auto& e) {
            return e.path().filename().string().starts_with("userlist.txt.new");
        });
    };
    for (int i = 0; i < 500 && !making(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(making()) << "the first run never made its list";
    result r = run_tool();
    const int status = pclose(running);
    pclose(holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(top + "/first.err");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(testing::same_list(r.list, three_list));
    EXPECT_FALSE(making()) << "a new list was left";
}

} // namespace
} // namespace userlist
