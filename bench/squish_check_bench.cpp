// Squish area checks: what taking an area's lock to write costs for its
// check (goal: under 1 ms at 980,000 messages), the full check, and a
// repair of an interrupted deletion (the base header marked, one frame
// freed, nothing relinked), each at 10,000 and 980,000 messages.
//
// The areas are written directly (small messages, about 280 bytes a frame),
// not through the engine, so that building the large one takes seconds.
//
// Run: build/bench/squish_check_bench  (TMPDIR picks the scratch disk)

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "msgbase/byte_order.h"
#include "msgbase/msgapi.h"
#include "msgbase/squish/squish_area.h"
#include "msgbase/squish/squish_check.h"

namespace {

using namespace tanvik;
using namespace tanvik::squish;

constexpr uint32_t kTextBytes = 16;

std::string scratchDir() {
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tanvik-bench-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    return tmpl;
}

struct BenchArea {
    std::string dir, path;
    AreaFiles files;
    std::vector<uint32_t> frames;
    ~BenchArea() {
        if (files.sqd >= 0) close(files.sqd);
        if (files.sqi >= 0) close(files.sqi);
        std::filesystem::remove_all(dir);
    }
};

// An area of `count` messages with uids 1..count, frames back to back.
BenchArea* makeArea(uint32_t count) {
    auto* a = new BenchArea;
    a->dir = scratchDir();
    a->path = a->dir + "/area";
    const uint32_t msgLength = 238 + kTextBytes;
    const uint32_t frameSize = kFrameHeaderSize + msgLength;
    std::vector<uint8_t> sqd(kBaseSize + size_t(count) * frameSize);
    std::vector<uint8_t> sqi(size_t(count) * kIndexRecordSize);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t ofs = kBaseSize + i * frameSize;
        a->frames.push_back(ofs);
        FrameHeader f;
        f.prev = i == 0 ? 0 : ofs - frameSize;
        f.next = i + 1 == count ? 0 : ofs + frameSize;
        f.frameLength = msgLength;
        f.msgLength = msgLength;
        encodeFrame(f, sqd.data() + ofs);
        uint8_t* rec = sqd.data() + ofs + kFrameHeaderSize;
        putLe32(rec, kAttrUid);
        memcpy(rec + 40, "All", 3);
        putLe32(rec + 214, i + 1);
        memcpy(rec + 238, "benchmark text\r", 15);
        encodeIndex({ofs, i + 1, squishHash("All", 3)}, sqi.data() + size_t(i) * kIndexRecordSize);
    }
    BaseHeader b;
    b.numMsg = b.highMsg = count;
    b.uid = count + 1;
    b.beginFrame = count ? kBaseSize : 0;
    b.lastFrame = count ? a->frames.back() : 0;
    b.endFrame = static_cast<uint32_t>(sqd.size());
    encodeBase(b, sqd.data());
    FILE* f = fopen((a->path + ".sqd").c_str(), "wb");
    fwrite(sqd.data(), 1, sqd.size(), f);
    fclose(f);
    f = fopen((a->path + ".sqi").c_str(), "wb");
    fwrite(sqi.data(), 1, sqi.size(), f);
    fclose(f);
    a->files.sqd = open((a->path + ".sqd").c_str(), O_RDWR);
    a->files.sqi = open((a->path + ".sqi").c_str(), O_RDWR);
    return a;
}

BenchArea& area(uint32_t count) {
    static std::map<uint32_t, std::unique_ptr<BenchArea>> areas;
    auto& slot = areas[count];
    if (!slot) slot.reset(makeArea(count));
    return *slot;
}

void BM_CheckOnLock(benchmark::State& state) {
    BenchArea& a = area(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        Findings f = cheapCheck(a.files);
        if (f.damaged()) state.SkipWithError("the area is damaged");
        benchmark::DoNotOptimize(f);
    }
}

// The whole lock as a writer takes it: lock, check, base header, tail.
void BM_LockAndRelease(benchmark::State& state) {
    BenchArea& a = area(static_cast<uint32_t>(state.range(0)));
    SquishArea sq(a.path, false);
    if (!sq.openFiles(kOpenExisting)) state.SkipWithError("cannot open");
    for (auto _ : state) {
        if (!sq.acquire()) state.SkipWithError("cannot lock");
        sq.release();
    }
}

void BM_FullCheck(benchmark::State& state) {
    BenchArea& a = area(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        Findings f = fullCheck(a.files);
        if (f.damaged()) state.SkipWithError("the area is damaged");
        benchmark::DoNotOptimize(f);
    }
}

// A deletion killed after it marked the base header and freed one frame in
// the middle; the repair finishes it. Each round frees the next frame.
void BM_RepairInterruptedDeletion(benchmark::State& state) {
    BenchArea& a = area(static_cast<uint32_t>(state.range(0)));
    size_t next = a.frames.size() / 2;
    for (auto _ : state) {
        state.PauseTiming();
        uint8_t raw[kBaseSize];
        pread(a.files.sqd, raw, kBaseSize, 0);
        putLe32(raw + 8, kDeletionMark);
        pwrite(a.files.sqd, raw, kBaseSize, 0);
        uint8_t type[2] = {1, 0};
        pwrite(a.files.sqd, type, 2, a.frames[next++] + 24);
        state.ResumeTiming();
        RepairSummary s;
        if (!repairArea(a.files, s)) state.SkipWithError(s.error.c_str());
    }
}

BENCHMARK(BM_CheckOnLock)->Arg(10000)->Arg(980000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LockAndRelease)->Arg(10000)->Arg(980000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullCheck)->Arg(10000)->Arg(980000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepairInterruptedDeletion)
    ->Arg(10000)
    ->Arg(980000)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
