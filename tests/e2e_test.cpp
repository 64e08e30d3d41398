// SPDX-License-Identifier: MIT
// The built userlist, run in a directory of its own on files made here.
#include "case_table.h"
#include "fixture.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace userlist {
namespace {

using fixture::user;

const std::string heading_bytes = std::string(35, ' ') + "User List:\r\n\r\n";
const std::string waiting_line = "Waiting for file access...\n";

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// FNV-1a of a file's bytes, read a piece at a time: user files can be large.
std::uint64_t digest(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buf(1 << 20);
    std::uint64_t h = 0xcbf29ce484222325;
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
        for (std::streamsize i = 0; i < in.gcount(); ++i)
            h = (h ^ static_cast<unsigned char>(buf[static_cast<std::size_t>(i)])) * 0x100000001b3;
    }
    return h;
}

// USERLIST_EMULATOR runs the programs of the host under test, when that is
// not this machine: empty, or the emulator's command line and a space.
std::vector<std::string> emulator_words() {
    std::vector<std::string> words;
    std::istringstream in(USERLIST_EMULATOR);
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

std::string bytes_of(const std::vector<std::uint8_t>& v) {
    return {v.begin(), v.end()};
}

struct result {
    int status = -1;
    std::string out, err, list;
    double seconds = 0;
};

// How the tool is started.
struct how {
    bool closed_console = false; // standard output and error closed
    rlim_t file_limit = RLIM_INFINITY;
    bool as_nobody = false; // as user 65534 when run as root
    rlim_t open_files = RLIM_INFINITY;
    std::vector<std::string> prefix = {}; // a command that runs the tool
    bool user_changes = false;            // another process changes user.bbs meanwhile
    std::vector<std::string> arguments = {};
};

class EndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        top = testing::make_temp_dir("userlist-e2e");
        ASSERT_NE(top, "");
        dir = top + "/board";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(top, ignored);
    }

    std::string path(const char* name) const { return dir + "/" + name; }

    void put_users(const std::string& bytes) { write_file(path("user.bbs"), bytes); }

    // Runs the tool, and checks that user.bbs is left as it was,
    // modification time and all.
    result run_tool(const how& h = {}) {
        struct stat before {};
        bool had_users = stat(path("user.bbs").c_str(), &before) == 0 && S_ISREG(before.st_mode);
        // Past 64 MiB, the size and the time stand for the bytes.
        const bool small = before.st_size <= (64 << 20);
        std::uint64_t users_before = had_users && small ? digest(path("user.bbs")) : 0;

        // User 65534 may not reach the build tree (under /root, say): it runs
        // a copy of the tool in the test's own directory.
        std::string tool = USERLIST_BIN;
        if (h.as_nobody && geteuid() == 0) {
            tool = top + "/userlist";
            write_file(tool, read_file(USERLIST_BIN));
            if (chmod(tool.c_str(), 0755) != 0 || chmod(top.c_str(), 0755) != 0)
                return {};
        }
        std::vector<std::string> words = h.prefix;
        for (const std::string& w : emulator_words())
            words.push_back(w);
        words.push_back(tool);
        for (const std::string& arg : h.arguments)
            words.push_back(arg);
        std::vector<char*> argv;
        argv.reserve(words.size() + 1);
        for (std::string& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);

        auto start = std::chrono::steady_clock::now();
        pid_t pid = fork();
        if (pid == 0) {
            int out = open((top + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open((top + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
                chdir(dir.c_str()) != 0)
                _exit(126);
            // Only the standard descriptors go with it: a limit on open files
            // then leaves the tool what it says.
            for (int fd = 3; fd < 1024; ++fd)
                close(fd);
            if (h.closed_console) {
                close(1);
                close(2);
            }
            const rlimit limit{h.file_limit, h.file_limit};
            if (h.file_limit != RLIM_INFINITY && setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(126);
            const rlimit files{h.open_files, h.open_files};
            if (h.open_files != RLIM_INFINITY && setrlimit(RLIMIT_NOFILE, &files) != 0)
                _exit(126);
            if (h.as_nobody && geteuid() == 0 &&
                (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
                _exit(126);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        result r;
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
        r.out = read_file(top + "/out");
        r.err = read_file(top + "/err");
        struct stat list {};
        if (lstat(path("userlist.txt").c_str(), &list) == 0 && S_ISREG(list.st_mode))
            r.list = read_file(path("userlist.txt"));

        if (had_users) {
            struct stat after {};
            EXPECT_EQ(stat(path("user.bbs").c_str(), &after), 0);
            EXPECT_EQ(after.st_size, before.st_size);
            if (!h.user_changes) {
                if (small) {
                    EXPECT_EQ(digest(path("user.bbs")), users_before) << "user.bbs was changed";
                }
                EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
                EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
            }
        }
        return r;
    }

    // Starts a command that holds a lock and waits until it says it does;
    // pclose() then waits for it to let go.
    std::FILE* hold(const std::string& command) {
        std::FILE* f = popen(("cd '" + dir + "' && exec " + command).c_str(), "r");
        char line[32] = {};
        EXPECT_NE(f, nullptr);
        EXPECT_NE(std::fgets(line, sizeof line, f), nullptr);
        EXPECT_STREQ(line, "locked\n");
        return f;
    }

    std::string top, dir;
};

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
    EXPECT_EQ(r.list, heading_bytes + c.lines);
    EXPECT_GE(r.seconds, 1.0);
}

std::string file_of(std::vector<user> users, int struct_len) {
    return bytes_of(fixture::user_file(users, static_cast<std::uint8_t>(struct_len)));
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

const std::vector<user> three{{"Ada Aalders", "555-000-0000"},
                              {"Bram Brink", "555-000-0001", 1},
                              {"Cleo Claes", "555-000-0002"}};
// The list that the tool writes of them.
const std::string three_list = heading_bytes +
                               "Ada Aalders.....555-000-0000\r\nBram Brink.....555-000-0001\r\n"
                               "Cleo Claes.....555-000-0002\r\n";

INSTANTIATE_TEST_SUITE_P(
    Table, Lists,
    ::testing::Values(
        list_case{"normal", file_of(three, 12),
                  "Ada Aalders.....555-000-0000\r\nBram Brink.....555-000-0001\r\n"
                  "Cleo Claes.....555-000-0002\r\n"},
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
        EXPECT_EQ(r.list, three_list);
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
    EXPECT_EQ(r.list, three_list);
}

TEST_F(EndToEnd, ExistingLongerListIsReplaced) {
    write_file(path("userlist.txt"), std::string(10000, 'z'));
    put_users(file_of({{"Al", "555"}}, 0));
    result r = run_tool();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.list, heading_bytes + "Al.....555\r\n");
}

TEST_F(EndToEnd, ExampleUserFileGivesTheBundledList) {
    put_users(read_file(EXAMPLE_USER_FILE));
    result r = run_tool();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.list, read_file(EXAMPLE_LIST_FILE));
}

TEST_F(EndToEnd, ExampleUserFileIsOurOwn) {
    std::string made = top + "/made.bbs";
    ASSERT_EQ(
        std::system(
            (std::string(USERLIST_EMULATOR MAKE_USER_FILE_BIN) + " '" + made + "' 8").c_str()),
        0);
    EXPECT_EQ(read_file(made), read_file(EXAMPLE_USER_FILE));
}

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
    result r = run_tool();
    pclose(holder);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.list, three_list);
    if (c.exclusive) {
        // Held for 5.5 s: attempts 1 to 6 fail, so there are waiting lines
        // after attempts 5, 6 and the one that succeeds.
        EXPECT_GE(r.out.size(), 2 * waiting_line.size());
        EXPECT_EQ(r.out.find_first_not_of(waiting_line), std::string::npos) << r.out;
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
    result r = run_tool({.closed_console = true});
    pclose(holder);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.list, three_list);
}

// Holds that only the kernel sees whole: a lock taken outside the tool's
// pid namespace, or whose owner has gone and left it to an inherited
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
    result r = run_tool({.open_files = c.open_files, .prefix = c.prefix});
    pclose(holder);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.list, three_list);
    EXPECT_GE(r.out.size(), 2 * waiting_line.size()) << "it did not wait";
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
    std::FILE* holder = nullptr;
    if (kind == "directory") {
        ASSERT_EQ(mkdir(path("user.bbs").c_str(), 0755), 0);
    } else if (kind == "fifo") {
        ASSERT_EQ(mkfifo(path("user.bbs").c_str(), 0644), 0);
    } else if (kind == "device") {
        ASSERT_EQ(symlink("/dev/zero", path("user.bbs").c_str()), 0);
    } else if (kind == "locked") {
        put_users(file_of(three, 12));
        holder = hold("flock -x user.bbs -c 'echo locked; sleep 22'");
    } else if (kind == "unreadable") {
        put_users(file_of(three, 12));
        ASSERT_EQ(chmod(path("user.bbs").c_str(), 0), 0);
        ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
        ASSERT_EQ(chmod(path("userlist.txt").c_str(), 0666), 0);
        h.as_nobody = true;
    }
    result r = run_tool(h);
    if (holder != nullptr)
        pclose(holder);
    if (r.status == 127)
        GTEST_SKIP() << "user 65534 cannot run the tool from " << top;
    EXPECT_EQ(r.status, 69);
    std::string want;
    for (int i = 0; i < 16; ++i)
        want += waiting_line;
    EXPECT_EQ(r.out, want + "Could not open 'user.bbs'.");
    EXPECT_EQ(r.err, std::string("userlist: user.bbs: ") + GetParam().reason + "\n");
    EXPECT_EQ(r.list, heading_bytes);
    EXPECT_GE(r.seconds, 20.0);
    EXPECT_LT(r.seconds, 30.0);
}

INSTANTIATE_TEST_SUITE_P(Table, GivesUp,
                         ::testing::Values(give_up_case{"missing", "No such file or directory"},
                                           give_up_case{"directory", "Is a directory"},
                                           give_up_case{"fifo", "Not a regular file"},
                                           give_up_case{"device", "Not a regular file"},
                                           give_up_case{"locked", "Locked by another process"},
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

TEST_F(EndToEnd, ListThatCannotBeCreatedStopsAtOnce) {
    put_users(file_of(three, 12));
    ASSERT_EQ(mkdir(path("userlist.txt").c_str(), 0755), 0);
    result r = run_tool();
    EXPECT_EQ(r.status, 73);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "userlist: userlist.txt: Is a directory\n");
    EXPECT_LT(r.seconds, 1.0);
}

// A list that is user.bbs, or leads to where it is or would be: nothing is
// written, created or waited for.
struct alias_case {
    const char* what;
    bool user_exists;
    const char* reason;
};

const char* const same_file = "Is user.bbs or leads to it; left alone";
const char* const dangling = "Is a link that leads to no file; left alone";

class AliasedList : public EndToEnd, public ::testing::WithParamInterface<alias_case> {};

TEST_P(AliasedList, LeavesUserBbsAlone) {
    const alias_case& c = GetParam();
    if (c.user_exists)
        put_users(file_of(three, 12));
    const std::string what = c.what;
    const int made = what == "hard_link"
                         ? link(path("user.bbs").c_str(), path("userlist.txt").c_str())
                         : symlink(what == "symlink" ? "user.bbs" : "../board/user.bbs",
                                   path("userlist.txt").c_str());
    ASSERT_EQ(made, 0);
    result r = run_tool();
    EXPECT_EQ(r.status, 73);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("userlist: userlist.txt: ") + c.reason + "\n");
    EXPECT_LT(r.seconds, 1.0);
    struct stat st {};
    if (!c.user_exists) {
        EXPECT_NE(lstat(path("user.bbs").c_str(), &st), 0) << "user.bbs was created";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, AliasedList,
                         ::testing::Values(alias_case{"symlink", true, same_file},
                                           alias_case{"hard_link", true, same_file},
                                           alias_case{"dangling_symlink", false, dangling}),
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

TEST_F(EndToEnd, ListLinkedToNoFileIsNotCreated) {
    put_users(file_of(three, 12));
    ASSERT_EQ(mkdir((top + "/www").c_str(), 0755), 0);
    ASSERT_EQ(symlink("../www/users.txt", path("userlist.txt").c_str()), 0);
    result r = run_tool();
    EXPECT_EQ(r.status, 73);
    EXPECT_EQ(r.err, std::string("userlist: userlist.txt: ") + dangling + "\n");
    struct stat st {};
    EXPECT_NE(lstat((top + "/www/users.txt").c_str(), &st), 0) << "the link's target was made";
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
    std::string want = heading_bytes;
    for (const user& u : many)
        want += u.name + "....." + u.phone + "\r\n";
    EXPECT_EQ(got, want);
}

TEST_F(EndToEnd, ListThatIsAFifoWithoutAReaderFailsAtOnce) {
    put_users(file_of(three, 12));
    ASSERT_EQ(mkfifo(path("userlist.txt").c_str(), 0644), 0);
    result r = run_tool();
    EXPECT_EQ(r.status, 73);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "userlist: userlist.txt: No such device or address\n");
    EXPECT_LT(r.seconds, 1.0);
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
                  changes.c_str(), refused.c_str(), static_cast<char*>(nullptr));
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
        std::string want = heading_bytes;
        for (std::size_t k = 0; k < c.listed; ++k)
            want += users[k].name + "....." + users[k].phone + "\r\n";
        EXPECT_EQ(r.list, want);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, OnFuse,
    ::testing::Values(fuse_case{"whole", nullptr, -1, -1, 0, 2000, ""},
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
                      fuse_case{"read_refused_for_a_while", nullptr, -1, -1, 0, 2000, "",
                                1700LL * 240 + 3}),
    case_name);

// The board on sshfs: each name of a file has a number of its own and a link
// count of 1, and times keep whole seconds. A list that is user.bbs under
// another name on the server is refused; a list of its own is replaced.
struct sshfs_case {
    const char* what;
    bool hard_linked_list;
    int status;
    const char* err;
};

class OnSshfs : public EndToEnd, public ::testing::WithParamInterface<sshfs_case> {
  protected:
    void TearDown() override {
        if (!mnt.empty())
            umount2(mnt.c_str(), MNT_DETACH);
        EndToEnd::TearDown();
    }
    std::string mnt;
};

TEST_P(OnSshfs, NoOtherNameOfUserBbsIsWritten) {
    const sshfs_case& c = GetParam();
    put_users(file_of(three, 12));
    if (c.hard_linked_list)
        ASSERT_EQ(link(path("user.bbs").c_str(), path("userlist.txt").c_str()), 0);
    else
        write_file(path("userlist.txt"), "last night's list, which is shorter");
    const std::string where = top + "/mnt";
    ASSERT_EQ(mkdir(where.c_str(), 0755), 0);
    const std::string command =
        "sh '" SSHFS_MOUNT "' '" + dir + "' '" + where + "' > '" + top + "/mount.log' 2>&1";
    const int mounted = std::system(command.c_str());
    if (WIFEXITED(mounted) && WEXITSTATUS(mounted) == 77)
        GTEST_SKIP() << read_file(top + "/mount.log");
    ASSERT_EQ(mounted, 0) << read_file(top + "/mount.log");
    mnt = where;
    dir = mnt;
    struct stat a {};
    struct stat b {};
    ASSERT_EQ(stat(path("user.bbs").c_str(), &a), 0);
    ASSERT_EQ(stat(path("userlist.txt").c_str(), &b), 0);
    if (c.hard_linked_list) {
        EXPECT_NE(a.st_ino, b.st_ino) << "both names have one number: the case is not shown";
        EXPECT_EQ(b.st_nlink, 1u) << "a link count shows the link: the case is not shown";
    }
    result r = run_tool();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    if (c.status == 0) {
        EXPECT_EQ(r.list, three_list);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, OnSshfs,
    ::testing::Values(
        sshfs_case{"hard_linked_list", true, 73,
                   "userlist: userlist.txt: Is user.bbs or leads to it; left alone\n"},
        sshfs_case{"own_list", false, 0, ""}),
    case_name);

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
        std::string list = heading_bytes;
        for (const user& u : state)
            list += u.name + "....." + u.phone + "\r\n";
        return list;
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
