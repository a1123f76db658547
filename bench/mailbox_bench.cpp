// Throughput of cutting a mailbox into its mails: 1,000 mails of about 2 KB
// each, as an mbox (with quoted "From " lines) and as MMDF, fed whole as
// TOSS feeds a mailbox it has read. Reports bytes and mails per second.
#include <benchmark/benchmark.h>

#include <string>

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

}  // namespace

BENCHMARK_MAIN();
