// Peak memory of "tanvik TOSS" against the size of the one article or mail
// it tosses: a news batch and a mailbox, each holding one message of about
// 24 MB, either with a header of millions of tiny lines (which only
// MAXHEADERSIZE keeps from costing memory per line) or as a normal article
// with a 24 MB body. Reported: the child's peak resident memory, the
// message's size, and their ratio, which should stay at most 4. The binary
// is TANVIK_BIN, else ../tanvik next to this program.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tanvik_child.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kMessageBytes = 24u * 1000 * 1000;

// One message of about kMessageBytes: a header of two-byte lines, or a
// plain header and a body of 60-byte lines.
std::string makeMessage(bool tinyHeader) {
    std::string m =
        "From: Poster <poster@example.org>\nNewsgroups: bench.group\nSubject: Large\n"
        "Date: Tue, 15 Dec 2026 08:00:00 +0100\nMessage-ID: <large@example.org>\n";
    m.reserve(kMessageBytes + 200);
    if (tinyHeader) {
        while (m.size() < kMessageBytes) m += "a\n";
        m += "\nA short body.\n";
    } else {
        m += "\n";
        while (m.size() < kMessageBytes)
            m += "A line of body text of about sixty bytes, as articles have.\n";
    }
    return m;
}

// A site with the message as a one-article batch in the inbound, or as a
// one-mail mbox; bad messages go to a bad area.
fs::path makeSite(bool mailbox, const std::string& message) {
    char pattern[] = "/tmp/tanvik-headerbench.XXXXXX";
    fs::path dir = mkdtemp(pattern);
    fs::create_directories(dir / "inbound");
    fs::create_directories(dir / "msgbase");
    std::ofstream(dir / "TANVIK.CFG")
        << "GATEWAY 2:240/5\nSITE bench.example.org\nNEWSINBOUND inbound/*\n"
           "SQUISHCFG SQUISH.CFG\nUSER 2:240/5 sysop Sysop\nMAILBOX 2:240/5 mailbox Sysop\n"
           "NETMAIL NETMAIL\nNEWSAREA BENCH.GROUP\nBADAREA BAD_MSGS\nTOSSBADMSGS\n";
    std::ofstream(dir / "SQUISH.CFG") << "NetArea NETMAIL msgbase/netmail -$\n"
                                         "EchoArea BENCH.GROUP msgbase/group -$\n"
                                         "BadArea BAD_MSGS msgbase/bad -$\n";
    if (mailbox) {
        std::ofstream(dir / "mailbox", std::ios::binary)
            << "From poster@example.org Tue Dec 15 08:00:00 2026\n"
            << message << "\n";
    } else {
        std::ofstream(dir / "inbound" / "batch", std::ios::binary)
            << "#! rnews " << message.size() << "\n"
            << message;
    }
    return dir;
}

// Arguments: mailbox (0 batch, 1 mailbox), tiny (1 header of tiny lines,
// 0 normal article).
void BM_TossLargeMessage(benchmark::State& state) {
    const bool mailbox = state.range(0) != 0;
    const std::string message = makeMessage(state.range(1) != 0);
    long peakKb = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::path dir = makeSite(mailbox, message);
        state.ResumeTiming();
        tanvik_bench::ChildUsage usage = tanvik_bench::runTanvik(dir, "TOSS");
        state.PauseTiming();
        bool kept = fs::exists(dir / (mailbox ? "mailbox" : "inbound/batch"));
        fs::remove_all(dir);
        state.ResumeTiming();
        if (usage.peakKb < 0 || kept) {
            state.SkipWithError("tanvik TOSS failed or kept its input");
            break;
        }
        peakKb = std::max(peakKb, usage.peakKb);
    }
    double messageMb = static_cast<double>(message.size()) / (1024.0 * 1024.0);
    state.counters["peak_rss_MB"] = peakKb / 1024.0;
    state.counters["message_MB"] = messageMb;
    state.counters["peak_over_message"] = peakKb / 1024.0 / messageMb;
}
BENCHMARK(BM_TossLargeMessage)
    ->ArgNames({"mailbox", "tiny"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
