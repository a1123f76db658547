// Support services: RFC date parsing rate, and the gateway's own cost of
// running an outside program compared with a bare start-and-wait.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/rfc_date.h"

extern char** environ;

namespace {

using namespace tanvik;

// Date forms as news and mail carry them.
const char* const kDates[] = {
    "Tue, 28 May 1996 12:34:56 +0200",      "28 May 96 12:34 EST",
    "Mon, 3 Jun 1996 08:15:00 -0700 (PDT)", "Wed, 05 Jun 96 09:00 GMT",
    "Fri, 14 Mar 2025 23:01:02 +0000",      "Sat, 1 Feb 2025 10:11:12 CET",
    "Thu, 31 Dec 2037 23:59:59 -0000",      "Sun, 7 Jul 2024 07:07:07",
};

void BM_ParseRfcDate(benchmark::State& state) {
    const std::vector<TimeZoneEntry> none;
    int64_t sum = 0;
    for (auto _ : state) {
        for (const char* text : kDates) sum += parseRfcDate(text, none);
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(std::size(kDates)));
}
BENCHMARK(BM_ParseRfcDate);

// A 2 KB article into `true`: the whole service, pipe, redirection and wait.
void BM_RunWithPipeInput(benchmark::State& state) {
    signal(SIGPIPE, SIG_IGN);
    const std::string article(2048, 'x');
    int failures = 0;
    for (auto _ : state) {
        int exitCode = 0;
        if (runWithPipeInput(article.data(), article.size(), "true", exitCode) != 0) ++failures;
    }
    state.counters["failures"] = failures;
}
BENCHMARK(BM_RunWithPipeInput)->UseRealTime()->MinTime(3.0);

// The floor: start `true` and wait for it, nothing else.
void BM_BareSpawnAndWait(benchmark::State& state) {
    char name[] = "true";
    char* argv[] = {name, nullptr};
    for (auto _ : state) {
        pid_t pid;
        if (posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("spawn failed");
            break;
        }
        int status;
        waitpid(pid, &status, 0);
    }
}
BENCHMARK(BM_BareSpawnAndWait)->UseRealTime()->MinTime(3.0);

// Both in turn, so that load on the machine falls on both alike; the
// ratio is the gateway's own overhead per program run.
void BM_PipeInputOverBareSpawn(benchmark::State& state) {
    signal(SIGPIPE, SIG_IGN);
    const std::string article(2048, 'x');
    char name[] = "true";
    char* argv[] = {name, nullptr};
    double serviceSeconds = 0, bareSeconds = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        int exitCode = 0;
        runWithPipeInput(article.data(), article.size(), "true", exitCode);
        auto t1 = std::chrono::steady_clock::now();
        pid_t pid;
        if (posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ) == 0) {
            int status;
            waitpid(pid, &status, 0);
        }
        auto t2 = std::chrono::steady_clock::now();
        serviceSeconds += std::chrono::duration<double>(t1 - t0).count();
        bareSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["service_us"] = 1e6 * serviceSeconds / n;
    state.counters["bare_us"] = 1e6 * bareSeconds / n;
    state.counters["ratio"] = bareSeconds > 0 ? serviceSeconds / bareSeconds : 0;
}
BENCHMARK(BM_PipeInputOverBareSpawn)->UseRealTime()->MinTime(5.0);

}  // namespace

BENCHMARK_MAIN();
