// SPDX-License-Identifier: MIT
// The whole run on the POSIX layer, in a folder of the file system under
// test (USERLIST_BENCH_DIR, else TMPDIR, else /tmp), with pauses that take no
// time: what putting the list and its name on the disk costs, against the
// same run with fsync made a no-op; and what the second read costs where the
// file system is taken for one whose looks may be cached (its pages dropped
// first, so read from the disk).
#include "fixture.h"
#include "list_run.h"
#include "platform.h"
#include "posix_calls.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

std::string folder() {
    for (const char* name : {"USERLIST_BENCH_DIR", "TMPDIR"})
        if (const char* v = std::getenv(name); v != nullptr && *v != '\0')
            return v;
    return "/tmp";
}

enum class mode { synced, not_synced, read_twice };

void run_on_disk(benchmark::State& state, mode how) {
    std::string dir = folder() + "/userlist-bench-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr || chdir(dir.c_str()) != 0) {
        state.SkipWithError("cannot make a folder to run in");
        return;
    }
    const auto users = userlist::fixture::user_file(
        userlist::fixture::fictional_users(static_cast<std::size_t>(state.range(0))), 12);
    if (std::FILE* f = std::fopen("user.bbs", "wb")) {
        std::fwrite(users.data(), 1, users.size(), f);
        std::fclose(f);
    }
    userlist::posix_calls& sys = userlist::posix_system();
    const userlist::posix_calls saved = sys;
    sys.nanosleep = [](const timespec*, timespec*) { return 0; };
    if (how == mode::not_synced)
        sys.fsync = [](int) { return 0; };
    static int (*real_fstatfs)(int, struct statfs*) = sys.fstatfs;
    real_fstatfs = sys.fstatfs;
    if (how == mode::read_twice)
        sys.fstatfs = [](int fd, struct statfs* st) {
            const int r = real_fstatfs(fd, st);
            st->f_type = 0x65735546; // FUSE
            return r;
        };
    const userlist::platform& p = userlist::native_platform();
    for (auto _ : state) {
        if (userlist::run(p) != 0)
            state.SkipWithError("the run failed");
    }
    sys = saved;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * users.size()));
    std::remove("userlist.txt");
    std::remove("user.bbs");
    if (chdir("/") != 0 || rmdir(dir.c_str()) != 0)
        state.SkipWithError("cannot remove the folder it ran in");
}

BENCHMARK_CAPTURE(run_on_disk, synced, mode::synced)
    ->Arg(1000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_on_disk, not_synced, mode::not_synced)
    ->Arg(1000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_on_disk, read_twice, mode::read_twice)
    ->Arg(1000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
