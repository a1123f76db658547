// Message-base throughput: append 100,000 messages (2 KB of text, 300 bytes
// of control information) to one Squish area and read them all back; the
// same with 10,000 messages in a *.MSG area. Counters: messages per second,
// peak resident memory, and how much resident memory grew during the run
// (it must not grow with the area).
//
// Run: build-normal/bench/msgbase_bench  (TMPDIR picks the scratch disk)

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "msgbase/msgapi.h"

namespace {

using namespace tanvik;

constexpr uint32_t kSquishMessages = 100000;
constexpr uint32_t kSdmMessages = 10000;

std::string scratchDir() {
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tanvik-bench-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    return tmpl;
}

long residentKb() {
    long pages = 0, resident = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (f) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long peakKb() {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

struct Sample {
    MsgHeader header;
    std::string control;
    std::string text;
    Sample() {
        setHeaderText(header.fromName, "Bench Poster");
        setHeaderText(header.toName, "All");
        setHeaderText(header.subject, "A message of about two kilobytes");
        header.origAddress = {2, 240, 5832, 0};
        header.destAddress = {2, 240, 5832, 0};
        header.dateWritten = header.dateArrived = makeDosStamp(1710506096);
        control =
            "\x01MSGID: 2:240/5832 1a2b3c4d\x01"
            "CHRS: LATIN-1 2\x01TID: TANVIK 1.00b";
        while (control.size() < 299) control += "\x01RFC-X-Filler: xxxxxxxxxxxxxxxxxxxxxxxxxxxxx";
        control.resize(299);
        control += '\0';
        for (int line = 0; text.size() < 2048; ++line)
            text +=
                "Line " + std::to_string(line) + ": the quick brown fox jumps over the lazy dog\r";
        text.resize(2048);
    }
};

void appendAll(AreaHandle area, const Sample& s, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        MessageHandle msg = OpenMessage(area, kMsgCreate, 0);
        if (msg == nullptr || WriteMessage(msg, 0, &s.header, s.text.data(),
                                           uint32_t(s.text.size()), uint32_t(s.text.size()),
                                           uint32_t(s.control.size()), s.control.data()) != 0) {
            fprintf(stderr, "append failed: %s\n", LastErrorText().c_str());
            abort();
        }
        CloseMessage(msg);
    }
}

uint64_t readAll(AreaHandle area) {
    uint64_t bytes = 0;
    std::string text(65536, '\0'), control(4096, '\0');
    MsgHeader h;
    uint32_t highest = highestMessage(area);
    for (uint32_t n = 1; n <= highest; ++n) {
        MessageHandle msg = OpenMessage(area, kMsgRead, n);
        if (msg == nullptr) abort();
        int32_t tlen = GetTextLength(msg);
        int32_t clen = GetControlLength(msg);
        if (tlen < 0 || clen < 0 || uint32_t(tlen) > text.size() || uint32_t(clen) > control.size())
            abort();
        int32_t got =
            ReadMessage(msg, &h, 0, uint32_t(tlen), text.data(), uint32_t(clen), control.data());
        if (got != tlen) abort();
        bytes += uint64_t(got) + uint64_t(clen);
        CloseMessage(msg);
    }
    return bytes;
}

void report(benchmark::State& state, uint32_t count, long rssBefore) {
    state.SetItemsProcessed(int64_t(state.iterations()) * count);
    state.counters["peak_rss_kb"] = double(peakKb());
    state.counters["rss_growth_kb"] = double(residentKb() - rssBefore);
}

void appendBench(benchmark::State& state, int type, uint32_t count, bool lockOnce) {
    Sample s;
    long rss = residentKb();
    for (auto _ : state) {
        state.PauseTiming();
        std::string dir = scratchDir();
        state.ResumeTiming();
        AreaHandle area = OpenArea(dir + "/area", kOpenCreate, type | kTypeEcho);
        if (area == nullptr) abort();
        if (lockOnce) LockArea(area);
        appendAll(area, s, count);
        CloseArea(area);
        state.PauseTiming();
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
    report(state, count, rss);
}

void readBench(benchmark::State& state, int type, uint32_t count) {
    Sample s;
    std::string dir = scratchDir();
    AreaHandle area = OpenArea(dir + "/area", kOpenCreate, type | kTypeEcho);
    LockArea(area);
    appendAll(area, s, count);
    CloseArea(area);
    long rss = residentKb();
    for (auto _ : state) {
        // Locked for the whole pass, as the gateway holds every area it opens.
        area = OpenArea(dir + "/area", kOpenExisting, type | kTypeEcho);
        LockArea(area);
        benchmark::DoNotOptimize(readAll(area));
        CloseArea(area);
    }
    report(state, count, rss);
    std::filesystem::remove_all(dir);
}

void BM_SquishAppendLocked(benchmark::State& state) {
    appendBench(state, kTypeSquish, kSquishMessages, true);
}
void BM_SquishAppendUnlocked(benchmark::State& state) {
    appendBench(state, kTypeSquish, kSquishMessages, false);
}
void BM_SquishRead(benchmark::State& state) {
    readBench(state, kTypeSquish, kSquishMessages);
}
void BM_MsgAppend(benchmark::State& state) {
    appendBench(state, kTypeSdm, kSdmMessages, false);
}
void BM_MsgRead(benchmark::State& state) {
    readBench(state, kTypeSdm, kSdmMessages);
}

BENCHMARK(BM_SquishAppendLocked)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SquishAppendUnlocked)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SquishRead)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_MsgAppend)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_MsgRead)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
