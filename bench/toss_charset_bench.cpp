// What a charset in force costs "tanvik TOSS": the same generated batch of
// 10,000 plain ASCII articles tossed without CHARSET and with CHARSET UTF-8,
// and a batch of today's MIME articles (quoted-printable, base64, encoded
// words, multipart/alternative, in UTF-8, KOI8-R, ISO-8859-15 and
// windows-1251) with CHARSET UTF-8. The plain batch must keep at least 90%
// of its rate with the charset in force, the MIME batch at least 50% of the
// plain rate. Reported: articles per second (wall and CPU) and peak resident
// memory of the tosser. The binary is TANVIK_BIN, else ../tanvik next to
// this program.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tanvik_child.h"
#include "toss_batch_site.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tanvik_bench::groupName;
using tanvik_bench::kGroups;

std::string headers(int n, const std::string& subject, const std::string& from) {
    int group = n % kGroups;
    std::string a = "Path: bench.example.org!not-for-mail\nFrom: " + from +
                    "\nNewsgroups: " + groupName(group) + "\nSubject: " + subject +
                    "\nDate: Tue, 15 Dec 2026 08:00:00 +0100\nMessage-ID: <mime." +
                    std::to_string(n) + "@example.org>\nMIME-Version: 1.0\n";
    return a;
}

// Fills a body to about two kilobytes with `line`.
std::string filled(const std::string& line) {
    std::string body;
    while (body.size() < 1900) body += line;
    return body;
}

// One of four kinds of article, each about 2 KB, in turn.
std::string makeMimeArticle(int n) {
    switch (n % 4) {
        case 0:
            return headers(n, "=?UTF-8?Q?Gr=C3=BC=C3=9Fe_Nummer_" + std::to_string(n) + "?=",
                           "=?UTF-8?B?SsO2cmcgTcO8bGxlcg==?= <jm@example.de>") +
                   "Content-Type: text/plain; charset=UTF-8\n"
                   "Content-Transfer-Encoding: quoted-printable\n\n" +
                   filled(
                       "Sch=C3=B6ne Gr=C3=BC=C3=9Fe aus K=C3=B6ln, ein l=C3=A4ngerer Satz=\n"
                       " mit weichem Umbruch.\n");
        case 1:
            return headers(n, "=?KOI8-R?B?8NLJ18XUIMnaIO3P08vX2Q==?= " + std::to_string(n),
                           "=?koi8-r?Q?=E9=D7=C1=CE?= <ivan@example.ru>") +
                   "Content-Type: text/plain; charset=koi8-r\n"
                   "Content-Transfer-Encoding: base64\n\n" +
                   filled(
                       "8NLJ18XULCDNydIhCvPUwdLB0SDT1NLPy8EuIPPU0sHS "
                       "wdEg09TSz8vBLiDz1NLB0sHRIHN0\n");
        case 2:
            return headers(n, "=?ISO-8859-15?Q?Preis_in_=A4_" + std::to_string(n) + "?=",
                           "Anne <anne@example.fr>") +
                   "Content-Type: text/plain; charset=iso-8859-15\n"
                   "Content-Transfer-Encoding: 8bit\n\n" +
                   filled("Co\xFBt: 5 \xA4, d\xE9j\xE0 pay\xE9 par la soci\xE9t\xE9.\n");
        default:
            return headers(n, "=?windows-1251?Q?=CF=F0=E8=E2=E5=F2_" + std::to_string(n) + "?=",
                           "=?UTF-8?B?0JjQstCw0L0=?= <ivan@example.ru>") +
                   "Content-Type: multipart/alternative; boundary=\"b1\"\n\n--b1\n"
                   "Content-Type: text/plain; charset=windows-1251\n"
                   "Content-Transfer-Encoding: quoted-printable\n\n" +
                   filled("=CF=F0=E8=E2=E5=F2, =EC=E8=F0! =CE=F2=F7=E5=F2.\n").substr(0, 900) +
                   "\n--b1\nContent-Type: text/html; charset=windows-1251\n\n<p>" +
                   filled("\xCF\xF0\xE8\xE2\xE5\xF2 <b>\xEC\xE8\xF0</b>. ").substr(0, 800) +
                   "</p>\n--b1--\n";
    }
}

void tossOnce(benchmark::State& state, const std::string& extraConfig,
              std::string (*article)(int)) {
    const int articles = static_cast<int>(state.range(0));
    tanvik_bench::Site site = tanvik_bench::makeSite(articles, extraConfig, article);
    double seconds = 0, cpu = 0;
    long peakKb = 0;
    for (auto _ : state) {
        fs::remove_all(site.dir / "msgbase");
        fs::remove_all(site.dir / "dupes");
        fs::create_directories(site.dir / "msgbase");
        fs::create_directories(site.dir / "dupes");
        tanvik_bench::copyFile(site.master, site.dir / "inbound" / "batch", false);
        sync();
        auto t0 = Clock::now();
        tanvik_bench::ChildUsage usage = tanvik_bench::runTanvik(site.dir, "TOSS");
        auto t1 = Clock::now();
        if (usage.peakKb < 0 || fs::exists(site.dir / "inbound" / "batch")) {
            state.SkipWithError("tanvik TOSS failed or kept the batch");
            break;
        }
        double s = std::chrono::duration<double>(t1 - t0).count();
        seconds += s;
        cpu += usage.cpuSeconds;
        peakKb = std::max(peakKb, usage.peakKb);
        state.SetIterationTime(s);
    }
    const double iterations = static_cast<double>(state.iterations());
    if (iterations > 0 && seconds > 0) {
        state.counters["articles_per_s"] = articles * iterations / seconds;
        state.counters["articles_per_cpu_s"] = articles * iterations / cpu;
        state.counters["peak_rss_MB"] = peakKb / 1024.0;
        state.counters["batch_MB"] = site.bytes / 1e6;
    }
    fs::remove_all(site.dir);
}

void BM_TossAsciiNoCharset(benchmark::State& state) {
    tossOnce(state, "", tanvik_bench::makeArticle);
}
void BM_TossAsciiCharsetUtf8(benchmark::State& state) {
    tossOnce(state, "CHARSET UTF-8\n", tanvik_bench::makeArticle);
}
void BM_TossMimeCharsetUtf8(benchmark::State& state) {
    tossOnce(state, "CHARSET UTF-8\n", makeMimeArticle);
}

BENCHMARK(BM_TossAsciiNoCharset)
    ->Arg(10000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TossAsciiCharsetUtf8)
    ->Arg(10000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TossMimeCharsetUtf8)
    ->Arg(10000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
