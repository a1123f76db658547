// End-to-end throughput of "tanvik SCAN": the real binary over a scratch
// site, its outside programs set to `true`.
//
// Netmail: one Squish netmail area of 100,000 messages, of which the given
// number are unsent netmail to the gateway (evenly spread) and the rest
// netmail to other nodes. "tanvik SCAN -iN" visits every message but reads
// only the headers of those it does not pick, and hands each picked one to
// RMAIL. Each iteration starts from a fresh copy of the area. Reported:
// messages scanned per second of the whole run (wall clock, start-up and
// the RMAIL runs included) and of the run's CPU time, RMAIL runs per
// iteration, and the peak resident memory of the runs (ru_maxrss of the
// child, RMAIL's runs below it included). With 0 picked the figure is the
// header walk alone.
//
// The binary is TANVIK_BIN, else ../tanvik next to this program; TMPDIR
// picks the scratch disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "msgbase/msgapi.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tanvik;

// Shared by the scan benchmarks: the binary, scratch sites and runs.

std::string tanvikBinary() {
    if (const char* env = std::getenv("TANVIK_BIN")) return env;
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tanvik").string();
}

fs::path scratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tanvik-scan-bench-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    return tmpl;
}

void writeText(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct RunUsage {
    bool ok = false;  // ended with exit code 0
    double wallSeconds = 0;
    double cpuSeconds = 0;
    long peakKb = 0;  // ru_maxrss of the run (its own children included)
};

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Runs tanvik with `args` in `dir`, its console output discarded.
RunUsage runTanvik(const fs::path& dir, const std::vector<std::string>& args) {
    std::string bin = tanvikBinary();
    std::vector<std::string> words = {bin};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    fs::path cwd = fs::current_path();
    fs::current_path(dir);
    RunUsage usage;
    auto start = Clock::now();
    pid_t pid = -1;
    int rc = posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), environ);
    fs::current_path(cwd);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return usage;
    int status = 0;
    struct rusage self = {};
    if (wait4(pid, &status, 0, &self) != pid) return usage;
    usage.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    usage.cpuSeconds = seconds(self.ru_utime) + seconds(self.ru_stime);
    usage.peakKb = self.ru_maxrss;
    usage.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return usage;
}

// Netmail scan.

constexpr uint32_t kNetmailMessages = 100000;
const FtnAddress kGateway = {2, 240, 5, 0};

// A site whose one netmail area holds `picked` unsent messages to the
// gateway among kNetmailMessages; the area is kept beside the site as
// netmail.master and copied into place before each run.
fs::path makeNetmailSite(uint32_t picked) {
    fs::path dir = scratchDir();
    fs::create_directories(dir / "msgbase");
    writeText(dir / "TANVIK.CFG",
              "GATEWAY 2:240/5\nSITE bench.example.org\nLOGFILE TANVIK.LOG\nLOGLEVEL 3\n"
              "USER 2:240/100 joe Joe Bench\nNETMAIL NETMAIL\nRMAIL true\n");
    writeText(dir / "SQUISH.CFG", "NetArea NETMAIL msgbase/netmail -$\n");

    OpenApi();
    AreaHandle area = OpenArea((dir / "netmail.master").string(), kOpenCreate, kTypeSquish);
    if (area == nullptr) abort();
    MsgHeader header;
    setHeaderText(header.fromName, "Joe Bench");
    setHeaderText(header.subject, "A netmail of the benchmark");
    header.origAddress = {2, 240, 100, 0};
    header.attributes = kAttrLocal | kAttrPrivate;
    header.dateWritten = header.dateArrived = makeDosStamp(1781503200);
    std::string text;
    while (text.size() < 400) text += "A line of netmail text that nobody reads in this run.\r";
    const uint32_t every = picked > 0 ? kNetmailMessages / picked : 0;
    for (uint32_t n = 1; n <= kNetmailMessages; ++n) {
        bool toGateway = every > 0 && n % every == 0;
        header.destAddress = toGateway ? kGateway : FtnAddress{2, 240, uint16_t(6 + n % 50), 0};
        setHeaderText(header.toName, toGateway ? "Sysop" : "Someone Else");
        std::string control = "\x01MSGID: 2:240/100 " + std::to_string(n);
        MessageHandle msg = OpenMessage(area, kMsgCreate, 0);
        if (msg == nullptr ||
            WriteMessage(msg, 0, &header, text.data(), uint32_t(text.size()), uint32_t(text.size()),
                         uint32_t(control.size()), control.data()) != 0 ||
            CloseMessage(msg) != 0) {
            abort();
        }
    }
    CloseArea(area);
    return dir;
}

// Whether the run logged every message scanned and every picked one sent.
bool lastRunSent(const fs::path& dir, uint32_t picked) {
    std::string want = std::to_string(kNetmailMessages) + " messages scanned, " +
                       std::to_string(picked) + " messages sent\r\n";
    return readText(dir / "TANVIK.LOG").find(want) != std::string::npos;
}

void BM_NetmailScan(benchmark::State& state) {
    const uint32_t picked = static_cast<uint32_t>(state.range(0));
    fs::path dir = makeNetmailSite(picked);
    double wallSeconds = 0;
    double cpuSeconds = 0;
    long peakKb = 0;
    for (auto _ : state) {
        for (const char* ext : {".sqd", ".sqi"}) {
            fs::copy_file(dir / (std::string("netmail.master") + ext),
                          dir / "msgbase" / (std::string("netmail") + ext),
                          fs::copy_options::overwrite_existing);
        }
        fs::remove(dir / "TANVIK.LOG");
        // The copy's bytes go to disk now, not during the run.
        sync();
        RunUsage usage = runTanvik(dir, {"SCAN", "-iN"});
        if (!usage.ok || !lastRunSent(dir, picked)) {
            state.SkipWithError("tanvik SCAN failed or did not send every picked message");
            break;
        }
        wallSeconds += usage.wallSeconds;
        cpuSeconds += usage.cpuSeconds;
        peakKb = std::max(peakKb, usage.peakKb);
        state.SetIterationTime(usage.wallSeconds);
    }
    double iterations = static_cast<double>(state.iterations());
    if (iterations > 0 && wallSeconds > 0) {
        state.counters["scanned_per_s"] = kNetmailMessages * iterations / wallSeconds;
        state.counters["scanned_per_cpu_s"] = kNetmailMessages * iterations / cpuSeconds;
        state.counters["rmail_runs"] = picked;
        state.counters["peak_rss_MB"] = static_cast<double>(peakKb) / 1024.0;
    }
    fs::remove_all(dir);
}

BENCHMARK(BM_NetmailScan)
    ->ArgName("picked")
    ->Arg(100)
    ->Arg(0)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
