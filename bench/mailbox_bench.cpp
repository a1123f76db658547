// Mailboxes: the throughput of cutting one into its mails (1,000 mails of
// about 2 KB each, as an mbox with quoted "From " lines and as MMDF, fed
// whole as TOSS feeds a mailbox it has read), and "tanvik TOSS" end to end on
// a 10,000-mail mbox into a Squish and into a *.MSG netmail area, with the
// dupe check on. The toss reports mails per second, its wall time as a
// multiple of a synced copy of the mailbox, its read and write system calls
// per mail and its peak resident memory.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "tanvik_child.h"
#include "toss/mailbox_reader.h"

namespace {

using namespace tanvik;

constexpr int kMails = 1000;

std::string makeMail(int n) {
    std::string m =
        "From: Alice Example <alice@example.com>\nTo: sysop@gate.example.org\n"
        "Subject: Mail number " +
        std::to_string(n) +
        "\nDate: Tue, 15 Dec 2026 10:00:00 +0100\n"
        "Message-ID: <mail." +
        std::to_string(n) + "@example.com>\n\n";
    for (int line = 0; line < 30; ++line) {
        m += line == 10 ? ">From the middle of the text, quoted by the delivery agent.\n"
                        : "A line of text of about sixty bytes, as mail bodies have them.\n";
    }
    return m;
}

std::string makeMailbox(bool mbox) {
    std::string box;
    for (int n = 0; n < kMails; ++n) {
        if (mbox) {
            box += "From alice@example.com Tue Dec 15 10:00:00 2026\n" + makeMail(n) + "\n";
        } else {
            box += "\x01\x01\x01\x01\n" + makeMail(n) + "\x01\x01\x01\x01\n";
        }
    }
    return box;
}

void BM_CutMailbox(benchmark::State& state) {
    const std::string box = makeMailbox(state.range(0) != 0);
    size_t mails = 0;
    for (auto _ : state) {
        MailboxCutter cutter([&](std::string_view m) { benchmark::DoNotOptimize(m.data()); });
        cutter.feed(box);
        cutter.finish();
        mails += cutter.found();
    }
    if (mails != static_cast<size_t>(kMails) * state.iterations())
        state.SkipWithError("wrong number of mails");
    state.SetBytesProcessed(static_cast<int64_t>(box.size() * state.iterations()));
    state.counters["mails/s"] =
        benchmark::Counter(static_cast<double>(mails), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CutMailbox)->ArgName("mbox")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kTossMails = 10000;

// A site whose one MAILBOX file gets the mails; the netmail area is Squish
// with `squish`, else *.MSG.
fs::path makeMailSite(bool squish, fs::path& master, size_t& bytes) {
    char pattern[] = "/tmp/tanvik-mailbench.XXXXXX";
    fs::path dir = mkdtemp(pattern);
    std::ofstream cfg(dir / "TANVIK.CFG");
    cfg << "GATEWAY 2:240/5\nSITE bench.example.org\nNEWSINBOUND inbound/*\n"
           "DUPECHECKDIR dupes\nSQUISHCFG SQUISH.CFG\n"
           "USER 2:240/5 sysop Sysop\nMAILBOX 2:240/5 mailbox Sysop\nNETMAIL NETMAIL\n";
    std::ofstream areas(dir / "SQUISH.CFG");
    areas << "NetArea NETMAIL msgbase/netmail" << (squish ? " -$" : "") << "\n";
    master = dir / "mailbox.master";
    std::ofstream box(master, std::ios::binary);
    bytes = 0;
    for (int n = 0; n < kTossMails; ++n) {
        std::string m = "From alice@example.com Tue Dec 15 10:00:00 2026\n" + makeMail(n) + "\n";
        box << m;
        bytes += m.size();
    }
    return dir;
}

void BM_TossMailbox(benchmark::State& state) {
    const bool squish = state.range(0) != 0;
    fs::path master;
    size_t bytes = 0;
    fs::path dir = makeMailSite(squish, master, bytes);
    double tossSeconds = 0, syncedCopySeconds = 0, cpuSeconds = 0;
    long peakKb = 0;
    long long ioCalls = 0;
    for (auto _ : state) {
        fs::remove_all(dir / "msgbase");
        fs::remove_all(dir / "dupes");
        fs::create_directories(dir / "msgbase" / "netmail");
        fs::create_directories(dir / "dupes");
        fs::create_directories(dir / "inbound");
        auto s0 = Clock::now();
        tanvik_bench::copyFile(master, dir / "synced", true);
        auto s1 = Clock::now();
        fs::remove(dir / "synced");
        tanvik_bench::copyFile(master, dir / "mailbox", false);
        sync();
        auto t0 = Clock::now();
        tanvik_bench::ChildUsage usage = tanvik_bench::runTanvik(dir, "TOSS");
        auto t1 = Clock::now();
        if (usage.peakKb < 0 || fs::exists(dir / "mailbox")) {
            state.SkipWithError("tanvik TOSS failed or kept the mailbox");
            break;
        }
        double toss = std::chrono::duration<double>(t1 - t0).count();
        tossSeconds += toss;
        syncedCopySeconds += std::chrono::duration<double>(s1 - s0).count();
        cpuSeconds += usage.cpuSeconds;
        peakKb = std::max(peakKb, usage.peakKb);
        ioCalls += usage.ioCalls;
        state.SetIterationTime(toss);
    }
    double iterations = static_cast<double>(state.iterations());
    if (iterations > 0 && tossSeconds > 0) {
        state.counters["mails_per_s"] = kTossMails * iterations / tossSeconds;
        state.counters["mails_per_cpu_s"] = kTossMails * iterations / cpuSeconds;
        state.counters["toss_over_synced_copy"] = tossSeconds / syncedCopySeconds;
        state.counters["io_calls_per_mail"] = ioCalls / (kTossMails * iterations);
        state.counters["peak_rss_MB"] = peakKb / 1024.0;
        state.counters["mailbox_MB"] = bytes / 1e6;
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_TossMailbox)
    ->ArgName("squish")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
