// End-to-end cost of "tanvik SCAN" on news: one Squish echo area of 10,000
// new echomail messages, each gated and handed to INEWS, here the program
// `true`. Against it, in the same run, a bare loop that starts `true` with
// its input from a file and waits for it, 10,000 times: the floor that any
// gateway starting one program per article pays. The ratio of the two is the
// gateway's own cost per article (reading, gating, converting, the temporary
// file); the goal is at most 1.1.
//
// Reported: the scan's articles per second, the bare loop's starts per
// second, the ratio, and the scanner's peak resident memory. The binary is
// TANVIK_BIN, else ../tanvik next to this program.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "echomail_area.h"
#include "msgbase/msgapi.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string tanvikBinary() {
    if (const char* env = std::getenv("TANVIK_BIN")) return env;
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tanvik").string();
}

fs::path makeSite(int messages) {
    char pattern[] = "/tmp/tanvik-scanbench.XXXXXX";
    fs::path dir = mkdtemp(pattern);
    std::ofstream(dir / "TANVIK.CFG") << "GATEWAY 2:240/5\nSITE bench.example.org\n"
                                         "USER 2:240/5.1 jane Jane Point\nINEWS true\n"
                                         "NEWSAREA BENCH.ECHO\nSQUISHCFG SQUISH.CFG\n";
    std::ofstream(dir / "SQUISH.CFG") << "EchoArea BENCH.ECHO msgbase/echo -$\n";
    fs::create_directories(dir / "msgbase");

    tanvik_bench::writeEchomailArea(dir / "msgbase/echo", messages, 1796000000,
                                    [](int n) { return std::to_string(0x10000000 + n); });
    return dir;
}

// Starts `argv` with standard input from `input` (or /dev/null) and its
// output discarded, in `cwd`; waits for it. Returns the child's usage, or
// ru_maxrss -1 when it did not exit with 0.
struct rusage runProgram(const std::vector<std::string>& args, const char* input,
                         const fs::path& cwd) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input, O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    fs::path back = fs::current_path();
    fs::current_path(cwd);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    fs::current_path(back);
    posix_spawn_file_actions_destroy(&actions);
    struct rusage usage = {};
    usage.ru_maxrss = -1;
    if (rc != 0) return usage;
    int status = 0;
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        usage.ru_maxrss = -1;
    }
    return usage;
}

void BM_NewsScanAgainstBareSpawns(benchmark::State& state) {
    const int messages = static_cast<int>(state.range(0));
    const fs::path site = makeSite(messages);
    // The bare loop's input: one article-sized file, as the scan hands over.
    const fs::path article = site / "article";
    std::ofstream(article) << tanvik_bench::echomailText(0);

    double scanSeconds = 0;
    double bareSeconds = 0;
    long peakKb = 0;
    for (auto _ : state) {
        // Without positions the scan starts at the high-water mark, which it
        // leaves alone: every iteration sends all messages again.
        auto t0 = Clock::now();
        struct rusage usage = runProgram({tanvikBinary(), "SCAN", "-iE"}, "/dev/null", site);
        auto t1 = Clock::now();
        if (usage.ru_maxrss < 0) {
            state.SkipWithError("tanvik SCAN failed");
            break;
        }
        for (int n = 0; n < messages; ++n) runProgram({"true"}, article.c_str(), site);
        auto t2 = Clock::now();
        scanSeconds += std::chrono::duration<double>(t1 - t0).count();
        bareSeconds += std::chrono::duration<double>(t2 - t1).count();
        peakKb = std::max(peakKb, usage.ru_maxrss);
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    const double iterations = static_cast<double>(state.iterations());
    if (iterations > 0 && scanSeconds > 0 && bareSeconds > 0) {
        state.counters["articles_per_s"] = messages * iterations / scanSeconds;
        state.counters["bare_starts_per_s"] = messages * iterations / bareSeconds;
        state.counters["scan_vs_bare"] = scanSeconds / bareSeconds;
        state.counters["peak_rss_kb"] = static_cast<double>(peakKb);
    }
    fs::remove_all(site);
}
BENCHMARK(BM_NewsScanAgainstBareSpawns)
    ->Arg(10000)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
