// TOSS against a large history: 100,000 articles (about 2 KB, over 10
// newsgroups, a fifth crossposted) tossed by the real binary into empty
// Squish areas with an empty dupe-check database, and into areas that hold
// 1,000,000 messages between them with 10,000,000 ids in the database. The
// history is written once per run: the areas through the message-base
// engine, the dupe-check files directly (valid store and sorted index). At
// the end the rate with history is printed as a fraction of the fresh rate.
//
//   build-normal/bench/toss_history_bench
//   TANVIK_HISTORY_SCALE=10 ... divides every size by 10 for a quick look.
// The binary is TANVIK_BIN, else ../tanvik next to this program.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "dupe/crc_buckets.h"
#include "msgbase/msgapi.h"
#include "support/crc32.h"
#include "toss_batch_site.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string tanvikBinary() {
    if (const char* env = std::getenv("TANVIK_BIN")) return env;
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tanvik").string();
}

using tanvik_bench::groupName;
using tanvik_bench::kGroups;
using tanvik_bench::makeArticle;
using tanvik_bench::makeSite;
using tanvik_bench::Site;

struct TossUsage {
    long peakKb = -1;  // -1: did not end with exit code 0
    double cpuSeconds = 0;
};

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
}

// Runs "tanvik TOSS" in the site.
TossUsage runToss(const Site& site) {
    std::string bin = tanvikBinary();
    std::vector<char*> argv = {bin.data(), const_cast<char*>("TOSS"), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string cwd = fs::current_path();
    fs::current_path(site.dir);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), environ);
    fs::current_path(cwd);
    posix_spawn_file_actions_destroy(&actions);
    TossUsage result;
    if (rc != 0) return result;
    int status = 0;
    struct rusage usage = {};
    if (wait4(pid, &status, 0, &usage) != pid) return result;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return result;
    result.peakKb = usage.ru_maxrss;
    result.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    return result;
}

int scale() {
    const char* s = std::getenv("TANVIK_HISTORY_SCALE");
    int v = s ? std::atoi(s) : 1;
    return v > 0 ? v : 1;
}

int tossArticles() {
    return 100000 / scale();
}
uint32_t historyMessages() {
    return 1000000u / static_cast<uint32_t>(scale());
}
uint32_t historyIds() {
    return 10000000u / static_cast<uint32_t>(scale());
}

void putLe32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
}

// Old messages in every area, as a tosser left them earlier.
void fillAreas(const Site& site) {
    using namespace tanvik;
    MsgHeader header;
    setHeaderText(header.fromName, "Old Poster");
    setHeaderText(header.toName, "All");
    setHeaderText(header.subject, "An old article");
    header.dateWritten = header.dateArrived = makeDosStamp(1710506096);
    std::string control =
        "\x01MSGID: 2:240/5 1a2b3c4d\x01"
        "CHRS: LATIN-1 2";
    control += '\0';
    std::string text;
    while (text.size() < 2000) text += "An old line of text that fills the message.\r";
    for (int g = 0; g < kGroups; ++g) {
        AreaHandle area = OpenArea((site.dir / "msgbase" / ("group" + std::to_string(g))).string(),
                                   kOpenCreate, kTypeSquish | kTypeEcho);
        if (area == nullptr) abort();
        LockArea(area);
        for (uint32_t i = 0; i < historyMessages() / kGroups; ++i) {
            MessageHandle msg = OpenMessage(area, kMsgCreate, 0);
            if (msg == nullptr ||
                WriteMessage(msg, 0, &header, text.data(), uint32_t(text.size()),
                             uint32_t(text.size()), uint32_t(control.size()), control.data()) != 0)
                abort();
            CloseMessage(msg);
        }
        CloseArea(area);
    }
}

// A store of old ids after one recent time mark, and its sorted index.
void fillDupes(const Site& site) {
    std::string store;
    std::vector<tanvik::IndexEntry> index;
    index.reserve(historyIds());
    store += '\x02';
    store += '\x04';
    putLe32(store, static_cast<uint32_t>(time(nullptr)) - 86400u);
    char id[64];
    for (uint32_t i = 0; i < historyIds(); ++i) {
        int n = snprintf(id, sizeof id, "old.%u.%08x@history.example.org", i, i * 2654435761u);
        index.push_back({tanvik::dupeCrc(id, size_t(n)), static_cast<uint32_t>(store.size())});
        store += '\x01';
        store += static_cast<char>(n);
        store.append(id, size_t(n));
    }
    tanvik::sortIndexEntries(index.data(), index.size());
    std::string bytes;
    bytes.reserve(index.size() * 8);
    for (const tanvik::IndexEntry& e : index) {
        putLe32(bytes, e.crc);
        putLe32(bytes, e.offset);
    }
    std::ofstream(site.dir / "dupes" / "NEWSIDS.DAT", std::ios::binary) << store;
    std::ofstream(site.dir / "dupes" / "NEWSNDX.DAT", std::ios::binary) << bytes;
}

std::map<bool, double> gRates;

void BM_Toss(benchmark::State& state) {
    const bool history = state.range(0) != 0;
    const int articles = tossArticles();
    Site site = makeSite(articles);
    fs::create_directories(site.dir / "msgbase");
    fs::create_directories(site.dir / "dupes");
    if (history) {
        // Built in a child: the tosser is started by posix_spawn, and its
        // peak resident memory would take in this process's high-water
        // mark, which building half a gigabyte of dupe-check files raises.
        pid_t builder = fork();
        if (builder == 0) {
            fillAreas(site);
            fillDupes(site);
            _exit(0);
        }
        int status = 0;
        if (builder < 0 || waitpid(builder, &status, 0) != builder || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            state.SkipWithError("building the history failed");
            return;
        }
    }
    sync();
    double tossSeconds = 0;
    long peakKb = 0;
    for (auto _ : state) {
        fs::copy_file(site.master, site.dir / "inbound" / "batch",
                      fs::copy_options::overwrite_existing);
        sync();
        auto t0 = Clock::now();
        TossUsage usage = runToss(site);
        auto t1 = Clock::now();
        if (usage.peakKb < 0 || fs::exists(site.dir / "inbound" / "batch")) {
            state.SkipWithError("tanvik TOSS failed or kept the batch");
            break;
        }
        double toss = std::chrono::duration<double>(t1 - t0).count();
        tossSeconds += toss;
        peakKb = std::max(peakKb, usage.peakKb);
        state.SetIterationTime(toss);
    }
    if (tossSeconds > 0) {
        double rate = articles * static_cast<double>(state.iterations()) / tossSeconds;
        state.counters["articles_per_s"] = rate;
        state.counters["peak_rss_MB"] = peakKb / 1024.0;
        gRates[history] = rate;
    }
    fs::remove_all(site.dir);
}

// 0: fresh areas and an empty database; 1: with the history.
BENCHMARK(BM_Toss)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (gRates.count(false) && gRates.count(true)) {
        printf(
            "\nTOSS of %d articles: fresh %.0f articles/s, with %u messages and %u ids "
            "%.0f articles/s, ratio %.2f\n",
            tossArticles(), gRates[false], historyMessages(), historyIds(), gRates[true],
            gRates[true] / gRates[false]);
    }
    return 0;
}
