// Dupe-check database at the size of a busy site: 1,000,000 stored ids.
// Times open and load, lookups of new and of stored ids, the merge of 10,000
// new ids, REINDEX and PURGE of the whole store. Counters: peak heap bytes
// (from counting operator new), heap bytes per stored id, and the reads and
// bytes read per lookup (from /proc/self/io).
// The counting operator new and delete below pair malloc and free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "dupe/dupe_database.h"
#include "dupe/dupe_files.h"
#include "dupe/dupe_rebuild.h"
#include "log/console.h"
#include "log/log.h"
#include "support/crc32.h"

namespace {

std::atomic<size_t> gHeapNow{0};
std::atomic<size_t> gHeapPeak{0};

void countAlloc(void* p) {
    size_t now = gHeapNow += malloc_usable_size(p);
    size_t peak = gHeapPeak.load();
    while (now > peak && !gHeapPeak.compare_exchange_weak(peak, now)) {
    }
}

}  // namespace

void* operator new(size_t n) {
    void* p = malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    countAlloc(p);
    return p;
}
void* operator new[](size_t n) {
    return operator new(n);
}
void operator delete(void* p) noexcept {
    if (!p) return;
    gHeapNow -= malloc_usable_size(p);
    free(p);
}
void operator delete[](void* p) noexcept {
    operator delete(p);
}
void operator delete(void* p, size_t) noexcept {
    operator delete(p);
}
void operator delete[](void* p, size_t) noexcept {
    operator delete(p);
}

namespace {

using namespace tanvik;
namespace fs = std::filesystem;

constexpr int kStoredIds = 1000000;
constexpr int kLookups = 100000;
constexpr int kMergeIds = 10000;

std::string makeId(std::mt19937_64& random, const char* tag) {
    char buffer[64];
    snprintf(buffer, sizeof buffer, "%016llx.%s@news.bench.example",
             static_cast<unsigned long long>(random()), tag);
    return buffer;
}

void putLe32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
}

struct Fixture {
    std::string root;
    std::string master;  // pristine store and index
    std::vector<std::string> stored;
    std::vector<std::string> fresh;

    Fixture() {
        root = (fs::temp_directory_path() / ("tanvik-dupe-bench-" + std::to_string(getpid())))
                   .string();
        master = root + "/master";
        fs::create_directories(master);
        std::mt19937_64 random(42);
        uint32_t now = static_cast<uint32_t>(time(nullptr));
        std::string store;
        std::vector<IndexEntry> index;
        index.reserve(kStoredIds);
        // Half the ids are 100 days old, half 10 days: PURGE with 60 days
        // drops the first half.
        for (int i = 0; i < kStoredIds; ++i) {
            if (i == 0 || i == kStoredIds / 2) {
                store += '\x02';
                store += '\x04';
                putLe32(store, now - (i == 0 ? 100u : 10u) * 86400u);
            }
            std::string id = makeId(random, "s");
            index.push_back({dupeCrc(id), static_cast<uint32_t>(store.size())});
            store += '\x01';
            store += static_cast<char>(id.size());
            store += id;
            if (i % (kStoredIds / kLookups) == 0) stored.push_back(id);
        }
        std::sort(index.begin(), index.end(),
                  [](const IndexEntry& a, const IndexEntry& b) { return a.crc < b.crc; });
        std::string indexBytes;
        for (const IndexEntry& e : index) {
            putLe32(indexBytes, e.crc);
            putLe32(indexBytes, e.offset);
        }
        std::ofstream(master + "/NEWSIDS.DAT", std::ios::binary) << store;
        std::ofstream(master + "/NEWSNDX.DAT", std::ios::binary) << indexBytes;
        for (int i = 0; i < kLookups; ++i) fresh.push_back(makeId(random, "n"));
        std::shuffle(stored.begin(), stored.end(), random);
        // Keep the console and the log quiet.
        setWarningLevel(0);
        openLog(-1, nullptr);
        setConsoleSink([](int, std::string_view) {});
    }
    ~Fixture() { fs::remove_all(root); }

    // A fresh working copy of the pristine files.
    std::string copy() {
        std::string dir = root + "/work";
        fs::create_directories(dir);
        for (const char* name : {"NEWSIDS.DAT", "NEWSNDX.DAT"}) {
            fs::copy_file(master + "/" + name, dir + "/" + name,
                          fs::copy_options::overwrite_existing);
        }
        return dir;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

struct ProcIo {
    long long reads = 0, bytes = 0;
};
ProcIo procIo() {
    ProcIo io;
    FILE* f = fopen("/proc/self/io", "r");
    if (!f) return io;
    char key[64];
    long long value;
    while (fscanf(f, "%63[^:]: %lld\n", key, &value) == 2) {
        if (std::string(key) == "syscr") io.reads = value;
        if (std::string(key) == "rchar") io.bytes = value;
    }
    fclose(f);
    return io;
}

void startHeap() {
    gHeapPeak = gHeapNow.load();
}
void reportHeap(benchmark::State& state, size_t base) {
    double peak = static_cast<double>(gHeapPeak.load() - base);
    state.counters["peak_heap_MB"] = peak / 1e6;
    state.counters["heap_bytes_per_stored_id"] = peak / kStoredIds;
}

void BM_OpenAndLoad(benchmark::State& state) {
    Fixture& f = fixture();
    std::string dir = f.copy();
    size_t base = gHeapNow;
    startHeap();
    for (auto _ : state) {
        auto db = openDupeDatabase(dir);
        if (!db) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(db->index.count);
    }
    reportHeap(state, base);
}
BENCHMARK(BM_OpenAndLoad)->Unit(benchmark::kMillisecond)->Iterations(10);

void lookups(benchmark::State& state, const std::vector<std::string>& ids, int expected) {
    Fixture& f = fixture();
    std::string dir = f.copy();
    size_t base = gHeapNow;
    startHeap();
    long long reads = 0, bytes = 0, count = 0;
    // What reading /proc/self/io costs by itself.
    ProcIo a = procIo();
    ProcIo b = procIo();
    const long long readOverhead = b.reads - a.reads, byteOverhead = b.bytes - a.bytes;
    for (auto _ : state) {
        state.PauseTiming();
        auto db = openDupeDatabase(dir);
        ProcIo before = procIo();
        state.ResumeTiming();
        for (const std::string& id : ids) {
            if (checkMessageId(*db, id) != expected) state.SkipWithError("wrong answer");
        }
        state.PauseTiming();
        ProcIo after = procIo();
        reads += after.reads - before.reads - readOverhead;
        bytes += after.bytes - before.bytes - byteOverhead;
        count += static_cast<long long>(ids.size());
        db.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(count);
    state.counters["ns_per_lookup"] = benchmark::Counter(
        static_cast<double>(count), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["reads_per_lookup"] = static_cast<double>(reads) / static_cast<double>(count);
    state.counters["bytes_read_per_lookup"] =
        static_cast<double>(bytes) / static_cast<double>(count);
    reportHeap(state, base);
}

void BM_LookupNewIds(benchmark::State& state) {
    lookups(state, fixture().fresh, 0);
}
BENCHMARK(BM_LookupNewIds)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LookupStoredIds(benchmark::State& state) {
    lookups(state, fixture().stored, 1);
}
BENCHMARK(BM_LookupStoredIds)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Merge10000NewIds(benchmark::State& state) {
    Fixture& f = fixture();
    size_t base = gHeapNow;
    startHeap();
    for (auto _ : state) {
        state.PauseTiming();
        std::string dir = f.copy();
        auto db = openDupeDatabase(dir);
        for (int i = 0; i < kMergeIds; ++i) checkMessageId(*db, f.fresh[i]);
        state.ResumeTiming();
        closeDupeDatabase(*db);
    }
    reportHeap(state, base);
}
BENCHMARK(BM_Merge10000NewIds)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Reindex(benchmark::State& state) {
    Fixture& f = fixture();
    std::string dir = f.copy();
    size_t base = gHeapNow;
    startHeap();
    for (auto _ : state) {
        if (rebuildDupeDatabase(dir, 0) != 1) state.SkipWithError("reindex failed");
    }
    reportHeap(state, base);
}
BENCHMARK(BM_Reindex)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Purge(benchmark::State& state) {
    Fixture& f = fixture();
    size_t base = gHeapNow;
    startHeap();
    for (auto _ : state) {
        state.PauseTiming();
        std::string dir = f.copy();
        state.ResumeTiming();
        if (rebuildDupeDatabase(dir, 60 * 86400) != 1) state.SkipWithError("purge failed");
    }
    reportHeap(state, base);
}
BENCHMARK(BM_Purge)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
