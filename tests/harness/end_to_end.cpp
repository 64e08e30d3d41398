// SPDX-License-Identifier: MIT
#include "end_to_end.h"

#include "temp_dir.h"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace userlist::e2e {

using testing::heading_bytes;

// Runs the built tool as a child process in a temporary board directory and gathers what it did.
// The tests put files in the board with write_file or put_users, then call run_tool, which starts
// the child, waits for it and fills a result from its exit status, its captured output and the
// list it wrote. It also looks at user.bbs before and after the run, and a difference fails the
// test from inside run_tool. SetUp must have made top and dir first, as the helpers build their
// paths from them.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// An existing file is emptied and rewritten in place, so it keeps its inode and its other hard
// links see the new bytes.
void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// FNV-1a of a file's bytes, read a piece at a time: user files can be large.
namespace {

std::uint64_t digest(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buf(1 << 20);
    std::uint64_t h = 0xcbf29ce484222325;
    // The last read usually comes up short and sets the stream's fail state; the gcount() test
    // still lets that tail into the hash. An empty or unreadable file gives the starting value.
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
        for (std::streamsize i = 0; i < in.gcount(); ++i)
            h = (h ^ static_cast<unsigned char>(buf[static_cast<std::size_t>(i)])) * 0x100000001b3;
    }
    return h;
}

} // namespace

// Splits at white space with no regard for quotes, so a path with a space in it becomes two words.
// An empty setting gives no words.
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

std::string file_of(const std::vector<user>& users, int struct_len) {
    return bytes_of(fixture::user_file(users, static_cast<std::uint8_t>(struct_len)));
}

const std::vector<user> three{{"Ada Aalders", "555-000-0000"},
                              {"Bram Brink", "555-000-0001", 1},
                              {"Cleo Claes", "555-000-0002"}};
// Built from three, so it must stay below it: within one source file, globals are initialized in
// the order they are written.
const std::string three_list = testing::expected_list(three, three.size());

// Empty output counts as 0 lines. A last line that is cut short compares unequal, which gives -1.
int waiting_lines(const std::string& out) {
    int n = 0;
    for (std::size_t at = 0; at < out.size(); at += waiting_line.size(), ++n) {
        if (out.compare(at, waiting_line.size(), waiting_line) != 0)
            return -1;
    }
    return n;
}

void EndToEnd::SetUp() {
    top = testing::make_temp_dir("userlist-e2e");
    ASSERT_NE(top, "");
    // The board is a level below top, so that the captured output and the copied tool stay out of
    // the directory the tool works in.
    dir = top + "/board";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
}

// The error_code overload keeps a failed removal from throwing out of the teardown.
void EndToEnd::TearDown() {
    std::error_code ignored;
    std::filesystem::remove_all(top, ignored);
}

result EndToEnd::run_tool(const how& h) {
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
    // The order is prefix, emulator, tool, arguments: each program runs the words after it.
    std::vector<std::string> words = h.prefix;
    for (const std::string& w : emulator_words())
        words.push_back(w);
    words.push_back(tool);
    for (const std::string& arg : h.arguments)
        words.push_back(arg);
    // argv points into the strings of words, so words must not change between here and the exec.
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
        // Status 126 means the child could not be set up, and 127 below that the program could not
        // be started.
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(dir.c_str()) != 0)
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
        // The user goes last: once it is no longer root, the process may not change its groups.
        // The output files are already open by now, so user 65534 needs no right to create them.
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
    // Death by a signal is told as a negative number: SIGKILL, 9, gives -9.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
    r.out = read_file(top + "/out");
    r.err = read_file(top + "/err");
    struct stat list {};
    // lstat does not follow a symbolic link, so a list that is one leaves r.list empty.
    if (lstat(path("userlist.txt").c_str(), &list) == 0 && S_ISREG(list.st_mode))
        r.list = read_file(path("userlist.txt"));

    if (had_users) {
        struct stat after {};
        EXPECT_EQ(stat(path("user.bbs").c_str(), &after), 0);
        // The size must hold even with user_changes set, so a test's other process may only change
        // bytes in place while the tool runs.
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

std::string EndToEnd::tool_command() {
    std::string words;
    for (const std::string& w : emulator_words())
        words += "'" + w + "' ";
    return words + "'" USERLIST_BIN "'";
}

std::FILE* EndToEnd::hold(const std::string& command) const {
    // exec puts the command in the shell's place, so pclose() waits for the command itself.
    std::FILE* f = popen(("cd '" + dir + "' && exec " + command).c_str(), "r");
    if (f == nullptr) {
        ADD_FAILURE() << "cannot start " << command;
        return nullptr;
    }
    char line[32] = {};
    // Blocks until the command prints its line, so the lock is held before the test goes on.
    EXPECT_NE(std::fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "locked\n");
    return f;
}

void EndToEnd::expect_gave_up(const result& r, const std::string& reason) {
    EXPECT_EQ(r.status, 69);
    std::string want;
    for (int i = 0; i < 16; ++i)
        want += waiting_line;
    EXPECT_EQ(r.out, want + "Could not open 'user.bbs'.");
    EXPECT_EQ(r.err, "userlist: user.bbs: " + reason + "\n");
    EXPECT_EQ(r.list, heading_bytes);
    EXPECT_GE(r.seconds, 20.0);
    EXPECT_LT(r.seconds, 30.0);
}

} // namespace userlist::e2e
