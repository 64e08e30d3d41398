// SPDX-License-Identifier: MIT
// The nightly job's peak memory, one night in a process of its own (the
// built userlist-nightly), with a log of LOG_MB megabytes and a tool that
// prints PRINTED_MB megabytes on standard error: the peak stays the same
// whatever the two sizes. And its peak and its own CPU time against the
// board's size, beside the tool's on the same board.
#include "fixture.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void write_file(const std::string& path, const std::string& bytes) {
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
}

// A log of about this many bytes, of lines as nights write them.
void write_log(const std::string& path, std::int64_t bytes) {
    const std::string line = "2026-12-21 03:00:20 userlist: status 0: the list is complete, with "
                             "412 users\n";
    std::string chunk;
    while (chunk.size() < (1u << 20))
        chunk += line;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return;
    for (std::int64_t left = bytes; left > 0; left -= static_cast<std::int64_t>(chunk.size()))
        std::fwrite(chunk.data(), 1,
                    left < static_cast<std::int64_t>(chunk.size()) ? static_cast<std::size_t>(left)
                                                                   : chunk.size(),
                    f);
    std::fclose(f);
}

// A process's peak memory and CPU time, with those of the children it
// waited for; -1 where it did not end 0.
struct used {
    long peak_kib = -1;
    double cpu_ms = 0;
};

used run(const char* path, const std::vector<const char*>& args, const std::string& folder,
         const char* tool = nullptr) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        if (chdir(folder.c_str()) != 0)
            _exit(127);
        if (tool != nullptr)
            setenv("USERLIST", tool, 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(path));
        for (const char* a : args)
            argv.push_back(const_cast<char*>(a));
        argv.push_back(nullptr);
        execv(path, argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage u {};
    if (pid < 0 || wait4(pid, &status, 0, &u) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return {};
    const auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    return {u.ru_maxrss, ms(u.ru_utime) + ms(u.ru_stime)};
}

// A board of this many users, written a piece at a time.
bool write_board(const std::string& path, std::int64_t users) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    std::vector<std::uint8_t> block;
    bool ok = true;
    bool first = true;
    for (std::int64_t k = 0; k < users && ok; ++k) {
        const auto r = userlist::fixture::record(
            userlist::fixture::fictional_user(static_cast<std::uint64_t>(k)), 12);
        block.insert(block.end(), r.begin(), r.end());
        if (block.size() >= (1u << 20) || k + 1 == users) {
            if (first)
                userlist::fixture::mark_length(block, 12);
            first = false;
            ok = std::fwrite(block.data(), 1, block.size(), f) == block.size();
            block.clear();
        }
    }
    return std::fclose(f) == 0 && ok;
}

// A folder of the benchmark's own, with an empty board folder in it; ""
// where it cannot be made, which the state is told.
std::string folder_to_run_in(benchmark::State& state) {
    std::string dir =
        (std::filesystem::temp_directory_path() / "userlist-job-bench-XXXXXX").string();
    std::error_code e;
    if (mkdtemp(dir.data()) == nullptr || !std::filesystem::create_directory(dir + "/board", e)) {
        state.SkipWithError("cannot make a folder to run in");
        return "";
    }
    return dir;
}

// A night on a board of USERS users, after one that made the saved list,
// as most nights are. The tool is a script that copies the list the real
// tool made, so that the night's peak is the job's own (the tool's is
// given apart), and the job's own CPU time is the night's less the script's.
void night_by_board(benchmark::State& state) {
    const std::string dir = folder_to_run_in(state);
    if (dir.empty())
        return;
    const std::string board = dir + "/board";
    const std::string copy = dir + "/copy";
    write_file(copy, "#!/bin/sh\nexec cp ../made.txt userlist.txt\n");
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    const used tool =
        write_board(board + "/user.bbs", state.range(0)) ? run(USERLIST_BIN, {}, board) : used{};
    std::error_code e;
    std::filesystem::rename(board + "/userlist.txt", dir + "/made.txt", e);
    const used copying = run(copy.c_str(), {}, board);
    if (tool.peak_kib < 0 || e || copying.peak_kib < 0 ||
        run(USERLIST_NIGHTLY_BIN, {board.c_str()}, dir, copy.c_str()).peak_kib < 0) {
        state.SkipWithError("the board could not be made, or its first night failed");
        std::filesystem::remove_all(dir);
        return;
    }
    used night;
    for (auto _ : state)
        night = run(USERLIST_NIGHTLY_BIN, {board.c_str()}, dir, copy.c_str());
    if (night.peak_kib < 0)
        state.SkipWithError("the night did not end 0");
    state.counters["peak_kib"] = static_cast<double>(night.peak_kib);
    state.counters["own_cpu_ms"] = night.cpu_ms - copying.cpu_ms;
    state.counters["tool_peak_kib"] = static_cast<double>(tool.peak_kib);
    state.counters["tool_cpu_ms"] = tool.cpu_ms;
    std::filesystem::remove_all(dir);
}

void night_memory(benchmark::State& state) {
    const std::int64_t log_bytes = state.range(0) * 1024;
    const std::int64_t printed = state.range(1) * 1024;
    const std::string dir = folder_to_run_in(state);
    if (dir.empty())
        return;
    const std::string board = dir + "/board";
    const auto users = userlist::fixture::user_file(userlist::fixture::fictional_users(100), 12);
    write_file(board + "/user.bbs", std::string(users.begin(), users.end()));
    const std::string tool = dir + "/tool";
    write_file(tool, "#!/bin/sh\nprintf '%35sUser List:\\r\\n\\r\\nAda.....5\\r\\n' '' > "
                     "userlist.txt\nhead -c " +
                         std::to_string(printed) + " /dev/zero >&2\nexit 0\n");
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    long peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        write_log(board + "/userlist.log", log_bytes);
        state.ResumeTiming();
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            setenv("USERLIST", tool.c_str(), 1);
            execl(USERLIST_NIGHTLY_BIN, USERLIST_NIGHTLY_BIN, board.c_str(), nullptr);
            _exit(127);
        }
        int status = 0;
        struct rusage used {};
        if (pid < 0 || wait4(pid, &status, 0, &used) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            state.SkipWithError("the night did not end 0");
            break;
        }
        peak = used.ru_maxrss > peak ? used.ru_maxrss : peak;
    }
    state.counters["peak_kib"] = static_cast<double>(peak);
    std::filesystem::remove_all(dir);
}

// Log and printed sizes in KiB: 1 KiB, 100 MiB and 1 GiB logs; a tool that
// prints nothing or 1 GiB.
constexpr std::int64_t mib = 1024;
BENCHMARK(night_memory)
    ->ArgNames({"log_kib", "printed_kib"})
    ->Args({1, 0})
    ->Args({100 * mib, 0})
    ->Args({1024 * mib, 0})
    ->Args({1, 1024 * mib})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Boards of a thousand and a million users; ten million (a 2.4 GB user
// file) on demand, with USERLIST_BENCH_LARGE set.
void boards(benchmark::internal::Benchmark* b) {
    b->ArgName("users")->Arg(1000)->Arg(1'000'000);
    if (std::getenv("USERLIST_BENCH_LARGE") != nullptr)
        b->Arg(10'000'000);
}
BENCHMARK(night_by_board)->Apply(boards)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
