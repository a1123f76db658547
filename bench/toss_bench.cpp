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
// the fair floor), and the tosser's peak resident memory. The binary is
// TANVIK_BIN, else ../tanvik next to this program.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kGroups = 10;

std::string tanvikBinary() {
    if (const char* env = std::getenv("TANVIK_BIN")) return env;
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tanvik").string();
}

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

// Copies the batch into the inbound; the copy is the floor of the toss.
// With `sync` the copy is flushed to disk before it counts as done.
void copyFile(const fs::path& from, const fs::path& to, bool sync) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n <= 0) break;
        if (::write(out, buffer.data(), static_cast<size_t>(n)) != n) break;
    }
    if (sync) ::fsync(out);
    ::close(in);
    ::close(out);
}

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

void BM_TossBatch(benchmark::State& state) {
    int articles = static_cast<int>(state.range(0));
    Site site = makeSite(articles);
    double copySeconds = 0;
    double syncedCopySeconds = 0;
    double tossSeconds = 0;
    double cpuSeconds = 0;
    long peakKb = 0;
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
        TossUsage usage = runToss(site);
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
        state.SetIterationTime(toss);
    }
    double iterations = static_cast<double>(state.iterations());
    if (iterations > 0 && tossSeconds > 0) {
        state.counters["articles_per_s"] = articles * iterations / tossSeconds;
        state.counters["articles_per_cpu_s"] = articles * iterations / cpuSeconds;
        state.counters["copy_MB_per_s"] = site.bytes * iterations / copySeconds / 1e6;
        state.counters["toss_over_copy"] = tossSeconds / copySeconds;
        state.counters["toss_over_synced_copy"] = tossSeconds / syncedCopySeconds;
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
