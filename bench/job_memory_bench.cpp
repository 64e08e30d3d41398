// SPDX-License-Identifier: MIT
// The nightly job's peak memory, one night in a process of its own (the
// built userlist-nightly), with a log of LOG_MB megabytes and a tool that
// prints PRINTED_MB megabytes on standard error: the peak stays the same
// whatever the two sizes.
#include "fixture.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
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

void night_memory(benchmark::State& state) {
    const std::int64_t log_bytes = state.range(0) * 1024;
    const std::int64_t printed = state.range(1) * 1024;
    std::string dir =
        (std::filesystem::temp_directory_path() / "userlist-job-bench-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
        state.SkipWithError("cannot make a folder to run in");
        return;
    }
    const std::string board = dir + "/board";
    std::filesystem::create_directory(board);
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

} // namespace

BENCHMARK_MAIN();
