// Throughput of the inbound conversion: one typical 2 KB news article with
// 12 header lines, split and converted into one Squish area with the dupe
// check on. Reports articles per second and the peak resident memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/run_context.h"
#include "dupe/dupe_database.h"
#include "log/log.h"
#include "msgbase/msgapi.h"
#include "toss/article_split.h"
#include "toss/routing.h"

namespace {

using namespace tanvik;

// Measures how fast generated news articles are split and converted into one Squish area. A
// context with a single area and an empty dupe database is set up first, then a stock of 4096
// articles is made, and the timed loop takes one article per iteration. Every article needs a
// Message-ID not used before in the run, so a used-up stock is rebuilt with higher serials while
// the clock is stopped.
std::string makeArticle(unsigned serial) {
    char id[64];
    // The product wraps at 32 bits and spreads neighbouring serials: 1 gives 9e3779b1, 2 gives
    // 3c6ef362.
    snprintf(id, sizeof id, "<bench.%u.%08x@news.example.net>", serial, serial * 2654435761u);
    std::string a =
        "Path: news.example.net!feeder.example.org!not-for-mail\n"
        "From: Joe User <joe@example.com>\n"
        "Newsgroups: alt.test\n"
        "Subject: Re: Benchmarking the gateway\n"
        "Date: Mon, 04 Mar 2024 21:30:00 +0000\n"
        "Organization: Example Site\n"
        "Lines: 30\n"
        "Message-ID: " +
        std::string(id) +
        "\n"
        "References: <parent.1@news.example.net>\n"
        "NNTP-Posting-Host: host.example.com\n"
        "X-Newsreader: tin/2.6.2\n"
        "Xref: news.example.net alt.test:12345\n"
        "\n";
    // The line has 62 bytes, so filling stops once the article has 1986 bytes or more, and it
    // stays below 2048.
    std::string line = "The quick brown fox jumps over the lazy dog, again and again.\n";
    while (a.size() < 2048 - line.size()) a += line;
    return a;
}

void BM_ConvertArticle(benchmark::State& state) {
    std::string dir = std::filesystem::temp_directory_path() / "tanvik-convert-bench-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
        state.SkipWithError("no scratch directory");
        return;
    }
    setWarningLevel(0);
    OpenApi();
    RunContext ctx;
    ctx.config.gatewayAddress = {2, 240, 5832, 0};
    ctx.config.site = "gate.example";
    AreaEntry e;
    e.tag = "ALT.TEST";
    e.path = dir + "/alttest";
    e.squishFormat = 1;
    e.echoType = 1;
    ctx.state.areas.push_back(e);
    // The library may call this function several times with growing iteration counts, and each
    // call starts again at serial 0. A database in the new scratch directory keeps those ids from
    // being known already.
    ctx.state.dupe = openDupeDatabase(dir);
    if (!ctx.state.dupe) {
        state.SkipWithError("no dupe database");
        return;
    }

    // Articles are made ahead so that only splitting and converting is timed.
    std::vector<std::string> articles;
    for (unsigned i = 0; i < 4096; ++i) articles.push_back(makeArticle(i));
    unsigned next = 0;
    unsigned round = 0;
    int64_t tossed = 0;
    for (auto _ : state) {
        if (next == articles.size()) {  // fresh ids for the next round
            state.PauseTiming();
            ++round;
            // Round 1 makes serials 4096 to 8191, following on from the first stock.
            for (unsigned i = 0; i < articles.size(); ++i)
                articles[i] = makeArticle(round * 4096 + i);
            next = 0;
            state.ResumeTiming();
        }
        auto article = splitArticle(articles[next++], "bench");
        if (convertArticle(ctx, *article, nullptr, nullptr) == ConvertResult::kTossed) ++tossed;
    }
    // One article refused, for instance as a dupe, makes the whole result invalid.
    if (tossed != static_cast<int64_t>(state.iterations()))
        state.SkipWithError("article not tossed");
    state.counters["articles/s"] =
        benchmark::Counter(static_cast<double>(tossed), benchmark::Counter::kIsRate);
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_kb"] = static_cast<double>(usage.ru_maxrss);

    closeAllAreas(ctx.state.areas);
    closeDupeDatabase(*ctx.state.dupe);
    CloseApi();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ConvertArticle)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
