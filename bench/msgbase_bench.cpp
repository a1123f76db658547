// Message-base throughput: append 100,000 messages (2 KB of text, 300 bytes
// of control information) to one Squish area and read them all back; the
// same with 10,000 messages in a *.MSG area. Counters: messages per second,
// peak resident memory, and how much resident memory grew during the run
// (it must not grow with the area).
//
// Area size: the same work on a small area (10,000 messages) and a large
// one (980,000 Squish, the most that leaves room for the appends below
// 1,000,000; 60,000 *.MSG): opening it with highestMessage and
// UidToMessageNumber, appending, reading the newest messages, and appending
// with the area limit reached (each new message purges the oldest). The
// large/small ratio of every figure is printed at the end.
//
// Run: build-normal/bench/msgbase_bench  (TMPDIR picks the scratch disk;
// --benchmark_filter=Size runs only the area-size part)

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "msgbase/msgapi.h"

namespace {

using namespace tanvik;

// Measures appending, reading, opening and purging in Squish and *.MSG message areas. One group of
// benchmarks works on areas made for the occasion; the other shares one small and one large area
// per type, built on first use and kept until the program ends. The shared areas grow as the
// append benchmarks run, so later ones read the present count or highest number instead of relying
// on the size they were built with. Failed message operations abort the program, as a figure from
// incomplete work would mean nothing. The size group also records its figures for the ratio table
// main prints.
constexpr uint32_t kSquishMessages = 100000;
constexpr uint32_t kSdmMessages = 10000;

std::string scratchDir() {
    // An unset and an empty TMPDIR both lead to /tmp.
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tanvik-bench-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    return tmpl;
}

// Reads the second field of statm, the resident pages, and converts it to KB: with 4096-byte
// pages, 1000 pages are 4000 KB. The result is 0 if the file can't be read.
long residentKb() {
    long pages = 0, resident = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (f) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The highest value of the whole process so far, so it includes what earlier benchmarks in the
// same run needed.
long peakKb() {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// The one message that is appended over and over. It is built before the timed loops, so making
// the text costs them nothing.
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
        // The filler loop may run past the mark; cutting to 299 and adding the closing zero gives
        // exactly 300 bytes of control information.
        control.resize(299);
        control += '\0';
        for (int line = 0; text.size() < 2048; ++line)
            text +=
                "Line " + std::to_string(line) + ": the quick brown fox jumps over the lazy dog\r";
        text.resize(2048);
    }
};

// Appends the same message count times. Locking is left to the caller, which lets the benchmarks
// compare a locked area with an unlocked one.
void appendAll(AreaHandle area, const Sample& s, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        MessageHandle msg = OpenMessage(area, kMsgCreate, 0);
        // Each message is written in a single call, so the length of this piece and the total text
        // length are the same. WriteMessage returns 0 on success.
        if (msg == nullptr || WriteMessage(msg, 0, &s.header, s.text.data(),
                                           uint32_t(s.text.size()), uint32_t(s.text.size()),
                                           uint32_t(s.control.size()), s.control.data()) != 0) {
            fprintf(stderr, "append failed: %s\n", LastErrorText().c_str());
            abort();
        }
        CloseMessage(msg);
    }
}

// Reads messages 1 to the highest and returns the bytes of text and control information. Every
// number in that range must exist, since a message that can't be opened aborts.
uint64_t readAll(AreaHandle area) {
    uint64_t bytes = 0;
    // The buffers are shared by all messages to keep allocation out of the loop; a message that
    // doesn't fit aborts instead of being cut.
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
        // A short read counts as a failure, so the sum returned covers complete texts only.
        if (got != tlen) abort();
        bytes += uint64_t(got) + uint64_t(clen);
        CloseMessage(msg);
    }
    return bytes;
}

// count is the number of messages per iteration: 3 iterations of 100,000 are reported as 300,000
// items. Growth is measured against rssBefore, and can be negative if memory was given back.
void report(benchmark::State& state, uint32_t count, long rssBefore) {
    state.SetItemsProcessed(int64_t(state.iterations()) * count);
    state.counters["peak_rss_kb"] = double(peakKb());
    state.counters["rss_growth_kb"] = double(residentKb() - rssBefore);
}

// Fills a new area in each iteration. Opening and closing are timed with the appends; making and
// removing the directory is not. With lockOnce the area is locked one time for all messages.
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
    // Taken after the area has been filled, so the growth reported comes from the reading passes
    // alone.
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

// --- Area size ---

constexpr uint32_t kSmallArea = 10000;
// Squish areas stop at 1,000,000 messages: room is left for the appends.
constexpr uint32_t kLargeSquish = 980000;
// The *.MSG counterpart is smaller, as every message there is a file of its own.
constexpr uint32_t kLargeSdm = 60000;

// A filled area per type and size, built once per run (by the engine, in
// one locked pass) and removed at the end.
struct SizedArea {
    std::string dir;
    // Must stay declared after dir: members are initialised in order of declaration, and path is
    // built from dir.
    std::string path;
    int type;
    SizedArea(int areaType, uint32_t count)
        : dir(scratchDir()), path(dir + "/area"), type(areaType) {
        Sample s;
        AreaHandle area = OpenArea(path, kOpenCreate, type | kTypeEcho);
        if (area == nullptr) abort();
        LockArea(area);
        appendAll(area, s, count);
        // Closed again here, because each benchmark opens the area itself by its path.
        CloseArea(area);
    }
    ~SizedArea() { std::filesystem::remove_all(dir); }
};

// Returns the shared area for a type and its initial count, building it at the first request. The
// count is only a key: messages appended later don't change it. The static map removes the
// directories at normal exit.
SizedArea& sizedArea(int type, uint32_t count) {
    static std::map<std::pair<int, uint32_t>, std::unique_ptr<SizedArea>> areas;
    auto& a = areas[{type, count}];
    if (!a) a = std::make_unique<SizedArea>(type, count);
    return *a;
}

std::map<std::string, std::map<bool, double>> gFigures;

void record(const std::string& name, uint32_t count, double value) {
    // The key is false for the small area and true for every other count, so both types share one
    // "large" column although their large areas differ in size.
    gFigures[name][count != kSmallArea] = value;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

const char* typeName(int type) {
    return type == kTypeSquish ? "Squish" : "*.MSG";
}

// Open, highestMessage, UidToMessageNumber of a uid in the middle, close.
void openBench(benchmark::State& state, int type) {
    uint32_t count = static_cast<uint32_t>(state.range(0));
    SizedArea& a = sizedArea(type, count);
    double seconds = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        AreaHandle area = OpenArea(a.path, kOpenExisting, type | kTypeEcho);
        if (area == nullptr) abort();
        uint32_t highest = highestMessage(area);
        uint32_t uid = MessageNumberToUid(area, highest / 2);
        // The uid has to lead back to the number it came from, message 5000 when the highest is
        // 10,000. This checks the lookup and also uses its result.
        if (UidToMessageNumber(area, uid, kRoundExact) != highest / 2) abort();
        CloseArea(area);
        seconds += secondsSince(start);
    }
    record(std::string(typeName(type)) + " open+highest+uid lookup, us", count,
           seconds * 1e6 / double(state.iterations()));
}

// Appends `batch` messages (the area grows by them, a few per cent); the
// time includes closing, which syncs them.
void appendToBench(benchmark::State& state, int type, uint32_t batch) {
    uint32_t count = static_cast<uint32_t>(state.range(0));
    SizedArea& a = sizedArea(type, count);
    Sample s;
    long rss = residentKb();
    double seconds = 0;
    for (auto _ : state) {
        // Opening is timed on its own (openBench): an *.MSG area lists its
        // directory then, which grows with the area by the nature of the format.
        AreaHandle area = OpenArea(a.path, kOpenExisting, type | kTypeEcho);
        LockArea(area);
        auto start = std::chrono::steady_clock::now();
        appendAll(area, s, batch);
        // The close belongs to the timed part, while the open and the lock above don't.
        CloseArea(area);
        seconds += secondsSince(start);
    }
    report(state, batch, rss);
    // The rate over all iterations: three batches of 5000 in 2 seconds are 7500 messages per
    // second.
    record(std::string(typeName(type)) + " append, messages/s", count,
           double(batch) * double(state.iterations()) / seconds);
}

// Reads the newest `batch` messages.
void readFromBench(benchmark::State& state, int type, uint32_t batch) {
    uint32_t count = static_cast<uint32_t>(state.range(0));
    SizedArea& a = sizedArea(type, count);
    std::string text(65536, '\0'), control(4096, '\0');
    long rss = residentKb();
    double seconds = 0;
    for (auto _ : state) {
        AreaHandle area = OpenArea(a.path, kOpenExisting, type | kTypeEcho);
        LockArea(area);
        auto start = std::chrono::steady_clock::now();
        uint32_t highest = highestMessage(area);
        MsgHeader h;
        // With 995,000 messages and a batch of 10,000 this runs from 985,001 to 995,000. The batch
        // may equal the area, which starts the loop at 1, but must not exceed it, as the unsigned
        // subtraction would wrap.
        for (uint32_t n = highest - batch + 1; n <= highest; ++n) {
            MessageHandle msg = OpenMessage(area, kMsgRead, n);
            if (msg == nullptr) abort();
            int32_t tlen = GetTextLength(msg);
            int32_t clen = GetControlLength(msg);
            if (tlen < 0 || clen < 0 || uint32_t(tlen) > text.size() ||
                uint32_t(clen) > control.size())
                abort();
            benchmark::DoNotOptimize(ReadMessage(msg, &h, 0, uint32_t(tlen), text.data(),
                                                 uint32_t(clen), control.data()));
            CloseMessage(msg);
        }
        CloseArea(area);
        seconds += secondsSince(start);
    }
    report(state, batch, rss);
    record(std::string(typeName(type)) + " read, messages/s", count,
           double(batch) * double(state.iterations()) / seconds);
}

// With the area at its limit, the surplus of a run's messages goes when the
// area is closed (Squish: one deletion; *.MSG: a file each); the time
// includes closing.
void purgeBench(benchmark::State& state, int type, uint32_t batch) {
    uint32_t count = static_cast<uint32_t>(state.range(0));
    SizedArea& a = sizedArea(type, count);
    Sample s;
    double seconds = 0;
    for (auto _ : state) {
        AreaHandle area = OpenArea(a.path, kOpenExisting, type | kTypeEcho);
        LockArea(area);
        // The limit is the count found now, not the initial size, because the append benchmark may
        // have enlarged the area. From here each appended message is one too many.
        uint32_t before = messageCount(area);
        SetAreaLimits(area, before, 0, 0);
        auto start = std::chrono::steady_clock::now();
        appendAll(area, s, batch);
        CloseArea(area);
        seconds += secondsSince(start);
        // Reopened outside the timing to look at the result: a Squish area must be back at its
        // former count.
        area = OpenArea(a.path, kOpenExisting, type | kTypeEcho);
        if (type == kTypeSquish && messageCount(area) != before) abort();
        // Takes the limit off again, since the area is shared with the other benchmarks.
        SetAreaLimits(area, 0, 0, 0);
        CloseArea(area);
    }
    record(std::string(typeName(type)) + " append at the limit, messages/s", count,
           double(batch) * double(state.iterations()) / seconds);
}

void BM_SizeSquishOpen(benchmark::State& state) {
    openBench(state, kTypeSquish);
}
void BM_SizeSquishAppend(benchmark::State& state) {
    // Three iterations take the large area from 980,000 to 995,000 messages.
    appendToBench(state, kTypeSquish, 5000);
}
void BM_SizeSquishRead(benchmark::State& state) {
    // As many messages as the small area has at the start, so there even an area that hasn't grown
    // is just large enough.
    readFromBench(state, kTypeSquish, 10000);
}
void BM_SizeSquishPurge(benchmark::State& state) {
    // Added to the 995,000 left by the appends, one batch brings the area to 1,000,000 before the
    // close removes the surplus.
    purgeBench(state, kTypeSquish, 5000);
}
void BM_SizeMsgOpen(benchmark::State& state) {
    openBench(state, kTypeSdm);
}
void BM_SizeMsgAppend(benchmark::State& state) {
    appendToBench(state, kTypeSdm, 1000);
}
void BM_SizeMsgRead(benchmark::State& state) {
    readFromBench(state, kTypeSdm, 5000);
}
void BM_SizeMsgPurge(benchmark::State& state) {
    // A small batch, because here each surplus message costs the deletion of a file.
    purgeBench(state, kTypeSdm, 100);
}

// Opening adds no messages, so the library may choose the number of iterations itself.
BENCHMARK(BM_SizeSquishOpen)->Arg(kSmallArea)->Arg(kLargeSquish)->Unit(benchmark::kMicrosecond);
// The fixed iteration count bounds how far the shared area grows. Real time is used because
// waiting for the disk doesn't show in CPU time.
BENCHMARK(BM_SizeSquishAppend)
    ->Arg(kSmallArea)
    ->Arg(kLargeSquish)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_SizeSquishRead)
    ->Arg(kSmallArea)
    ->Arg(kLargeSquish)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_SizeSquishPurge)
    ->Arg(kSmallArea)
    ->Arg(kLargeSquish)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_SizeMsgOpen)->Arg(kSmallArea)->Arg(kLargeSdm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SizeMsgAppend)
    ->Arg(kSmallArea)
    ->Arg(kLargeSdm)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_SizeMsgRead)
    ->Arg(kSmallArea)
    ->Arg(kLargeSdm)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_SizeMsgPurge)
    ->Arg(kSmallArea)
    ->Arg(kLargeSdm)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// Registered after the size group and therefore run after it, unless a filter leaves that group
// out.
BENCHMARK(BM_SquishAppendLocked)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SquishAppendUnlocked)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SquishRead)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_MsgAppend)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_MsgRead)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Only the size group fills the table, so a run without it prints no heading.
    if (!gFigures.empty())
        printf("\n%-48s %12s %12s %8s\n", "figure", "small area", "large area", "ratio");
    for (const auto& [name, bySize] : gFigures) {
        auto small = bySize.find(false);
        auto large = bySize.find(true);
        // A figure measured at one size only is left out, as it has no ratio.
        if (small == bySize.end() || large == bySize.end()) continue;
        printf("%-48s %12.1f %12.1f %8.2f\n", name.c_str(), small->second, large->second,
               small->second > 0 ? large->second / small->second : 0.0);
    }
    return 0;
}
