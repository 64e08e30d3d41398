// SPDX-License-Identifier: MIT
// The listing over an in-memory user file: the cost of everything after the
// pause, without the disk.
#include "fixture.h"
#include "list_run.h"
#include "memory_platform.h"

#include <benchmark/benchmark.h>

namespace {

void list(benchmark::State& state) {
    const auto struct_len = static_cast<std::uint8_t>(state.range(0));
    const auto users = userlist::fixture::fictional_users(100'000);
    userlist::testing::memory_system m;
    m.user = userlist::fixture::user_file(users, struct_len);
    // Reserved before timing so growth costs less inside the loop: 100,000 lines of at most 58
    // bytes (36 + 5 + 15 + CRLF) need about 5.8 MB, under 8 MiB.
    m.made.reserve(8u << 20);
    m.list.reserve(8u << 20);
    const userlist::platform p = m.layer();
    for (auto _ : state) {
        if (userlist::run(p) != 0)
            state.SkipWithError("the run failed");
        benchmark::DoNotOptimize(m.list.data());
    }
    // Throughput counts user-file bytes read, not list bytes written, so it shifts with record
    // length; records/s stays comparable across the arguments.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.user.size()));
    state.counters["records/s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * users.size()), benchmark::Counter::kIsRate);
}

// Record length is the argument times 20, with 0 meaning 180: 240, 180, 20 and 5100 bytes.
BENCHMARK(list)->Arg(12)->Arg(0)->Arg(1)->Arg(255)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
