// End-to-end throughput of "tanvik TOSS": a generated rnews batch of
// articles of about 2 KB over 10 newsgroups, a fifth of them crossposted to
// a second group, tossed by the real binary into Squish areas with the dupe
// check on. Each iteration first copies the batch into the inbound (the
// floor any tosser pays: reading and writing the bytes once) and then tosses
// it, so both figures come from the same run on the same files.
//
// Reported per batch size: articles per second of the toss (wall clock, and
// from the tosser's own CPU time), the toss's wall time as a multiple of the
// copy's, with the copy left in the page cache and with the copy synced to
// disk (tanvik syncs the areas it wrote before it ends, so the synced copy is
// the fair floor), the tosser's read and write system calls per article, and
// its peak resident memory. The binary is
// TANVIK_BIN, else ../tanvik next to this program.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "tanvik_child.h"
#include "toss_batch_site.h"

namespace {

namespace fs = std::filesystem;
using tanvik_bench::ChildUsage;
using Clock = std::chrono::steady_clock;

using tanvik_bench::groupName;
using tanvik_bench::kGroups;
using tanvik_bench::makeArticle;
using tanvik_bench::makeSite;
using tanvik_bench::Site;

using tanvik_bench::copyFile;

void BM_TossBatch(benchmark::State& state) {
    int articles = static_cast<int>(state.range(0));
    Site site = makeSite(articles);
    double copySeconds = 0;
    double syncedCopySeconds = 0;
    double tossSeconds = 0;
    double cpuSeconds = 0;
    long peakKb = 0;
    long long ioCalls = 0;
    for (auto _ : state) {
        fs::remove_all(site.dir / "msgbase");
        fs::remove_all(site.dir / "dupes");
        fs::create_directories(site.dir / "msgbase");
        fs::create_directories(site.dir / "dupes");
        sync();

        auto s0 = Clock::now();
        copyFile(site.master, site.dir / "synced", true);
        auto s1 = Clock::now();
        fs::remove(site.dir / "synced");
        sync();

        auto t0 = Clock::now();
        copyFile(site.master, site.dir / "inbound" / "batch", false);
        auto t1 = Clock::now();
        // The batch arrived before the run: its bytes are on disk, not
        // waiting in the page cache for the toss's writes to push out.
        sync();
        auto t1s = Clock::now();
        ChildUsage usage = tanvik_bench::runTanvik(site.dir, "TOSS");
        auto t2 = Clock::now();
        if (usage.peakKb < 0 || fs::exists(site.dir / "inbound" / "batch")) {
            state.SkipWithError("tanvik TOSS failed or kept the batch");
            break;
        }
        double copy = std::chrono::duration<double>(t1 - t0).count();
        double toss = std::chrono::duration<double>(t2 - t1s).count();
        copySeconds += copy;
        syncedCopySeconds += std::chrono::duration<double>(s1 - s0).count();
        tossSeconds += toss;
        cpuSeconds += usage.cpuSeconds;
        peakKb = std::max(peakKb, usage.peakKb);
        ioCalls += usage.ioCalls;
        state.SetIterationTime(toss);
    }
    double iterations = static_cast<double>(state.iterations());
    if (iterations > 0 && tossSeconds > 0) {
        state.counters["articles_per_s"] = articles * iterations / tossSeconds;
        state.counters["articles_per_cpu_s"] = articles * iterations / cpuSeconds;
        state.counters["copy_MB_per_s"] = site.bytes * iterations / copySeconds / 1e6;
        state.counters["toss_over_copy"] = tossSeconds / copySeconds;
        state.counters["toss_over_synced_copy"] = tossSeconds / syncedCopySeconds;
        state.counters["io_calls_per_article"] = ioCalls / (articles * iterations);
        state.counters["peak_rss_MB"] = peakKb / 1024.0;
        state.counters["batch_MB"] = site.bytes / 1e6;
    }
    fs::remove_all(site.dir);
}

BENCHMARK(BM_TossBatch)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
