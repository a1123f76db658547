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

namespace {

namespace fs = std::filesystem;
using tanvik_bench::ChildUsage;
using Clock = std::chrono::steady_clock;

constexpr int kGroups = 10;

std::string groupName(int i) {
    return "bench.group" + std::to_string(i);
}

// One article of about 2 KB; every fifth is crossposted to the next group.
std::string makeArticle(int n) {
    int group = n % kGroups;
    std::string groups = groupName(group);
    if (n % 5 == 0) groups += "," + groupName((group + 1) % kGroups);
    std::string a;
    a.reserve(2200);
    a += "Path: bench.example.org!not-for-mail\n";
    a += "From: Poster " + std::to_string(n % 97) + " <poster" + std::to_string(n % 97) +
         "@example.org>\n";
    a += "Newsgroups: " + groups + "\n";
    a += "Subject: Benchmark article number " + std::to_string(n) + "\n";
    a += "Date: Tue, 15 Dec 2026 08:00:00 +0100\n";
    a += "Message-ID: <bench." + std::to_string(n) + "@example.org>\n";
    if (n > 0) a += "References: <bench." + std::to_string(n - 1) + "@example.org>\n";
    a += "Organization: Benchmark Site\n\n";
    int line = 0;
    while (a.size() < 2048) {
        a += "Line " + std::to_string(line++) +
             " of a body that fills the article to about two kilobytes of text.\n";
    }
    return a;
}

struct Site {
    fs::path dir;
    fs::path master;  // the batch, outside the inbound
    size_t bytes = 0;
};

Site makeSite(int articles) {
    Site site;
    char pattern[] = "/tmp/tanvik-bench.XXXXXX";
    site.dir = mkdtemp(pattern);
    fs::create_directories(site.dir / "inbound");
    {
        std::ofstream cfg(site.dir / "TANVIK.CFG");
        cfg << "GATEWAY 2:240/5\nSITE bench.example.org\nNEWSINBOUND inbound/*\n"
               "DUPECHECKDIR dupes\nSQUISHCFG SQUISH.CFG\n"
               "USER 2:240/5 sysop Sysop\nMAILBOX 2:240/5 mailbox Sysop\nNETMAIL NETMAIL\n"
               "NEWSAREA BENCH.GROUP0\n";
        std::ofstream squish(site.dir / "SQUISH.CFG");
        squish << "NetArea NETMAIL msgbase/netmail\n";
        for (int i = 0; i < kGroups; ++i) {
            squish << "EchoArea " << groupName(i) << " msgbase/group" << i << " -$\n";
        }
    }
    site.master = site.dir / "batch.master";
    std::ofstream batch(site.master, std::ios::binary);
    for (int n = 0; n < articles; ++n) {
        std::string a = makeArticle(n);
        batch << "#! rnews " << a.size() << "\n" << a;
        site.bytes += a.size();
    }
    return site;
}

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
