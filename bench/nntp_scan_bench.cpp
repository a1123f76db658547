// End-to-end cost of "tanvik SCAN" into a real news server: one Squish echo
// area of 10,000 new echomail messages (1,000 for inews) posted into a
// private INN (the peer tests' instance: its own spool, history and port,
// run as the news user) in one run, three ways:
//   - INEWS: INN's inews started once per article;
//   - NNTPSERVER with NNTPMODE POST: one reader connection through nnrpd;
//   - NNTPSERVER with NNTPMODE IHAVE: one feed connection, streamed with
//     CHECK/TAKETHIS as INN offers it.
// Goals: POST at least 1,000 articles/s, streaming at least 3,000/s.
//
// Every run gets a fresh site whose messages have ids INN has not seen, so
// that every article is stored and none is a duplicate; a run that leaves
// any article out of INN's spool is reported as an error, not as a rate.
// Reported: articles per second of the scan's wall-clock time, the
// scanner's CPU seconds and peak resident memory. Needs root and INN (the
// inn2 and inn2-inews packages); the binary is TANVIK_BIN, else ../tanvik
// next to this program.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "echomail_area.h"
#include "msgbase/msgapi.h"
#include "private_inn.h"
#include "tanvik_child.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kGroup = "bench.echo";

// The server of all runs; INN takes a second or two to start, and its
// history only grows with articles it has not seen.
tanvik::test::PrivateInn* server(std::string& why) {
    static std::unique_ptr<tanvik::test::ScratchDir> dir;
    static std::unique_ptr<tanvik::test::PrivateInn> inn;
    if (inn) return inn.get();
    why = tanvik::test::PrivateInn::unavailable();
    if (!why.empty()) return nullptr;
    dir = std::make_unique<tanvik::test::ScratchDir>();
    // The news user must pass through to the instance's directory.
    fs::permissions(dir->path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    try {
        inn = std::make_unique<tanvik::test::PrivateInn>(*dir / "inn",
                                                         std::vector<std::string>{kGroup});
    } catch (const std::exception& e) {
        why = e.what();
        return nullptr;
    }
    return inn.get();
}

// A site in a new directory posting with `posting` (configuration lines),
// with `messages` new echomail messages whose MSGIDs carry `run`.
fs::path makeSite(int messages, int run, const std::string& posting) {
    char pattern[] = "/tmp/tanvik-nntpbench.XXXXXX";
    fs::path dir = mkdtemp(pattern);
    std::ofstream(dir / "TANVIK.CFG")
        << "GATEWAY 2:240/5\nSITE bench.example.org\n"
           "USER 2:240/5.1 jane Jane Point\nLOGFILE TANVIK.LOG\nLOGLEVEL 2\n"
        << posting << "NEWSAREA " << kGroup << "\nSQUISHCFG SQUISH.CFG\n";
    std::ofstream(dir / "SQUISH.CFG") << "EchoArea " << kGroup << " msgbase/echo -$\n";
    fs::create_directories(dir / "msgbase");

    // Written in the last hours: INN refuses articles older than its
    // artcutoff (10 days).
    tanvik_bench::writeEchomailArea(dir / "msgbase/echo", messages, time(nullptr) - messages,
                                    [run](int n) {
                                        char serial[16];
                                        snprintf(serial, sizeof serial, "%02x%06x", run & 0xff, n);
                                        return std::string(serial);
                                    });
    return dir;
}

// The articles INN holds in the benchmark's group, counted in its spool.
long storedArticles(const tanvik::test::PrivateInn& inn) {
    fs::path group =
        fs::path(inn.configFile()).parent_path().parent_path() / "spool/articles/bench/echo";
    if (!fs::is_directory(group)) return 0;
    long n = 0;
    for (const auto& entry : fs::directory_iterator(group)) n += entry.is_regular_file();
    return n;
}

enum class Way { kInews, kPost, kIhave };

std::string postingConfig(Way way, const tanvik::test::PrivateInn& inn) {
    const std::string server = "NNTPSERVER 127.0.0.1:" + std::to_string(inn.port()) + "\n";
    switch (way) {
        case Way::kInews:
            return "INEWS " + inn.inewsCommand() + "\n";
        case Way::kPost:
            return server + "NNTPMODE POST\n";
        case Way::kIhave:
            return server + "NNTPMODE IHAVE\n";
    }
    return "";
}

void scanIntoInn(benchmark::State& state, Way way) {
    const int messages = static_cast<int>(state.range(0));
    std::string why;
    tanvik::test::PrivateInn* inn = server(why);
    if (inn == nullptr) {
        state.SkipWithError(("no private INN: " + why).c_str());
        return;
    }
    static int runs = 0;
    double seconds = 0;
    double cpu = 0;
    long peakKb = 0;
    for (auto _ : state) {
        const fs::path site =
            makeSite(messages, ++runs + 16 * static_cast<int>(way), postingConfig(way, *inn));
        const long before = storedArticles(*inn);
        auto t0 = Clock::now();
        tanvik_bench::ChildUsage usage = tanvik_bench::runTanvik(site, "SCAN");
        auto t1 = Clock::now();
        const long stored = storedArticles(*inn) - before;
        std::ifstream in(site / "TANVIK.LOG");
        const std::string log((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
        fs::remove_all(site);
        if (usage.peakKb < 0) {
            state.SkipWithError("tanvik SCAN failed");
            break;
        }
        if (stored != messages) {
            state.SkipWithError(("INN stored " + std::to_string(stored) + " of " +
                                 std::to_string(messages) + " articles; the scan's log ends:\n" +
                                 log.substr(log.size() > 2000 ? log.size() - 2000 : 0))
                                    .c_str());
            break;
        }
        seconds += std::chrono::duration<double>(t1 - t0).count();
        cpu += usage.cpuSeconds;
        peakKb = std::max(peakKb, usage.peakKb);
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    const double iterations = static_cast<double>(state.iterations());
    if (iterations > 0 && seconds > 0) {
        state.counters["articles_per_s"] = messages * iterations / seconds;
        state.counters["scanner_cpu_s"] = cpu / iterations;
        state.counters["peak_rss_kb"] = static_cast<double>(peakKb);
    }
}

void BM_ScanIntoInnWithInews(benchmark::State& state) {
    scanIntoInn(state, Way::kInews);
}
void BM_ScanIntoInnWithNntpPost(benchmark::State& state) {
    scanIntoInn(state, Way::kPost);
}
void BM_ScanIntoInnWithNntpIhave(benchmark::State& state) {
    scanIntoInn(state, Way::kIhave);
}

// One run each: INN's history grows with every article. inews costs the
// same for every article (here 0.1 s and more: a process, a connection and
// an nnrpd each), so its rate is taken from 1,000.
BENCHMARK(BM_ScanIntoInnWithNntpPost)
    ->Arg(10000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_ScanIntoInnWithNntpIhave)
    ->Arg(10000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_ScanIntoInnWithInews)
    ->Arg(1000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
