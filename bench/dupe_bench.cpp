// Dupe-check database at the size of a busy site (1,000,000 stored ids) and
// of a full news feed (10,000,000). Times open and load, lookups of new and
// of stored ids, the merge of 10,000 new ids, REINDEX and PURGE of the whole
// store. Counters: peak heap bytes (from counting operator new), heap bytes
// per stored id, and the reads and bytes read per lookup (from
// /proc/self/io). At the end the large/small ratio of every figure is
// printed, so that growth with the store shows in one run.
//
//   build-normal/bench/dupe_bench [--benchmark_filter=Lookup]
// The counting operator new and delete below pair malloc and free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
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

// Measures the dupe database at two store sizes, in time, heap and read calls. The replaced
// operator new and delete keep a running heap total and its peak, which each benchmark resets
// before its loop and reads after it. A fixture per size holds pristine files, and the benchmarks
// work on copies of them. Besides the library's own counters, each benchmark puts its main figures
// into a shared table, from which main prints the large/small ratios after all runs.
std::atomic<size_t> gHeapNow{0};
std::atomic<size_t> gHeapPeak{0};

// Adds the block's usable size, which may exceed the size asked for; operator delete subtracts the
// same measure, so the total balances. The peak is raised by compare-and-swap: a failed exchange
// reloads peak, and the loop ends once another thread has stored a value at least as high.
void countAlloc(void* p) {
    size_t now = gHeapNow += malloc_usable_size(p);
    size_t peak = gHeapPeak.load();
    while (now > peak && !gHeapPeak.compare_exchange_weak(peak, now)) {
    }
}

}  // namespace

void* operator new(size_t n) {
    // malloc(0) may return null, which would look like a lack of memory here, so at least one byte
    // is requested.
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
    // The size has to be read before free, as the block may not be touched afterwards.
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

constexpr int kSmallStore = 1000000;
constexpr int kLargeStore = 10000000;
// Number of ids in each lookup list. A store must hold at least this many, since the fixture
// divides by storedIds / kLookups, and a multiple of it for the list to come out at exactly this
// length.
constexpr int kLookups = 100000;
// May not exceed kLookups, because the merge takes its ids from the front of the fresh list.
constexpr int kMergeIds = 10000;

// Makes an id of 16 hex digits, a dot, the tag and a fixed host, 37 characters with a one-letter
// tag. The tags "s" and "n" keep stored and new ids apart even if the random numbers were to
// repeat.
std::string makeId(std::mt19937_64& random, const char* tag) {
    char buffer[64];
    snprintf(buffer, sizeof buffer, "%016llx.%s@news.bench.example",
             static_cast<unsigned long long>(random()), tag);
    return buffer;
}

// Appends the lowest byte first whatever the byte order of the machine: 0x12345678 becomes 78 56
// 34 12.
void putLe32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
}

// Owns a directory with a generated store and index, and the id lists for lookups. The master
// files are written once in the constructor and only copied after that; the destructor removes the
// whole directory.
struct Fixture {
    std::string root;
    std::string master;  // pristine store and index
    std::vector<std::string> stored;
    std::vector<std::string> fresh;

    int storedIds;

    explicit Fixture(int size) : storedIds(size) {
        root = (fs::temp_directory_path() /
                ("tanvik-dupe-bench-" + std::to_string(getpid()) + "-" + std::to_string(size)))
                   .string();
        master = root + "/master";
        fs::create_directories(master);
        // A fixed seed gives the same ids in every run, so runs can be compared.
        std::mt19937_64 random(42);
        uint32_t now = static_cast<uint32_t>(time(nullptr));
        std::string store;
        std::vector<IndexEntry> index;
        index.reserve(storedIds);
        // Half the ids are 100 days old, half 10 days: PURGE with 60 days
        // drops the first half.
        for (int i = 0; i < storedIds; ++i) {
            if (i == 0 || i == storedIds / 2) {
                // A time record: type 2, length 4, then the time in seconds. It applies to the ids
                // after it, so one at the start and one at the middle are enough to date both
                // halves.
                store += '\x02';
                store += '\x04';
                putLe32(store, now - (i == 0 ? 100u : 10u) * 86400u);
            }
            std::string id = makeId(random, "s");
            // The offset is taken before the record is appended and so points at its type byte.
            // The first id lies at 6, behind the time record, and the second at 45, as an id
            // record takes 2 + 37 bytes.
            index.push_back({dupeCrc(id), static_cast<uint32_t>(store.size())});
            store += '\x01';
            store += static_cast<char>(id.size());
            store += id;
            // Takes every 10th id of the small store and every 100th of the large one, 100,000 in
            // both cases.
            if (i % (storedIds / kLookups) == 0) stored.push_back(id);
        }
        // The index file is written in ascending CRC order, while the store keeps the order in
        // which the ids were made.
        std::sort(index.begin(), index.end(),
                  [](const IndexEntry& a, const IndexEntry& b) { return a.crc < b.crc; });
        std::string indexBytes;
        for (const IndexEntry& e : index) {
            putLe32(indexBytes, e.crc);
            putLe32(indexBytes, e.offset);
        }
        std::ofstream(master + "/NEWSIDS.DAT", std::ios::binary) << store;
        // Swapping with an empty string releases the memory at once; clear() could keep hundreds
        // of megabytes allocated.
        std::string().swap(store);
        std::vector<IndexEntry>().swap(index);
        std::ofstream(master + "/NEWSNDX.DAT", std::ios::binary) << indexBytes;
        for (int i = 0; i < kLookups; ++i) fresh.push_back(makeId(random, "n"));
        // The ids were collected in store order; shuffling makes the lookups jump about in the
        // file.
        std::shuffle(stored.begin(), stored.end(), random);
        // Keep the console and the log quiet.
        setWarningLevel(0);
        openLog(-1, nullptr);
        setConsoleSink([](int, std::string_view) {});
    }
    ~Fixture() { fs::remove_all(root); }

    // A fresh working copy of the pristine files.
    std::string copy() {
        // There is one working directory per fixture, so each call overwrites what an earlier
        // benchmark left there.
        std::string dir = root + "/work";
        fs::create_directories(dir);
        for (const char* name : {"NEWSIDS.DAT", "NEWSNDX.DAT"}) {
            fs::copy_file(master + "/" + name, dir + "/" + name,
                          fs::copy_options::overwrite_existing);
        }
        return dir;
    }
};

// Built once per size and kept to the end of the run.
Fixture& fixture(int size) {
    static std::map<int, std::unique_ptr<Fixture>> fixtures;
    // The first access inserts a null pointer, which the next line replaces. As the map is static,
    // its fixtures are destroyed, and their directories removed, at normal program exit.
    auto& f = fixtures[size];
    if (!f) f = std::make_unique<Fixture>(size);
    return *f;
}

// The main figure of every benchmark at every size, for the ratios.
std::map<std::string, std::map<int, double>> gFigures;

// Keeps the last value if a benchmark is run more than once at a size.
void record(const char* name, int size, double value) {
    gFigures[name][size] = value;
}

struct ProcIo {
    long long reads = 0, bytes = 0;
};
// Picks the count of read calls (syscr) and the bytes they returned (rchar) for this process.
// Where the file can't be opened both stay 0, and so do the differences taken from them.
ProcIo procIo() {
    ProcIo io;
    FILE* f = fopen("/proc/self/io", "r");
    if (!f) return io;
    // Room for the 63 characters the scan format allows and the closing zero.
    char key[64];
    long long value;
    while (fscanf(f, "%63[^:]: %lld\n", key, &value) == 2) {
        if (std::string(key) == "syscr") io.reads = value;
        if (std::string(key) == "rchar") io.bytes = value;
    }
    fclose(f);
    return io;
}

// Lowers the peak to the present heap size, so that memory used while building a fixture doesn't
// count.
void startHeap() {
    gHeapPeak = gHeapNow.load();
}
// Reports the peak above base, the heap size noted before the loop, and returns it per stored id.
// A peak 80 MB above base with 10,000,000 ids gives 8 bytes per id.
double reportHeap(benchmark::State& state, size_t base) {
    double peak = static_cast<double>(gHeapPeak.load() - base);
    state.counters["peak_heap_MB"] = peak / 1e6;
    state.counters["heap_bytes_per_stored_id"] = peak / static_cast<double>(state.range(0));
    return peak / static_cast<double>(state.range(0));
}

double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

void BM_OpenAndLoad(benchmark::State& state) {
    Fixture& f = fixture(static_cast<int>(state.range(0)));
    std::string dir = f.copy();
    size_t base = gHeapNow;
    startHeap();
    double ms = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto db = openDupeDatabase(dir);
        if (!db) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(db->index.count);
        // Stops the figure for the table before db is destroyed at the end of the iteration; the
        // library's own time includes that.
        ms += msSince(start);
    }
    record("open and load, ms", f.storedIds, ms / static_cast<double>(state.iterations()));
    record("heap bytes per stored id", f.storedIds, reportHeap(state, base));
}
BENCHMARK(BM_OpenAndLoad)
    ->Arg(kSmallStore)
    ->Arg(kLargeStore)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

void lookups(benchmark::State& state, bool storedIds) {
    Fixture& f = fixture(static_cast<int>(state.range(0)));
    const std::vector<std::string>& ids = storedIds ? f.stored : f.fresh;
    // The answer checkMessageId must give: 1 for a stored id, 0 for a new one.
    const int expected = storedIds ? 1 : 0;
    std::string dir = f.copy();
    size_t base = gHeapNow;
    startHeap();
    long long reads = 0, bytes = 0, count = 0;
    double ns = 0;
    // What reading /proc/self/io costs by itself.
    ProcIo a = procIo();
    ProcIo b = procIo();
    const long long readOverhead = b.reads - a.reads, byteOverhead = b.bytes - a.bytes;
    for (auto _ : state) {
        state.PauseTiming();
        // Opened anew for each pass, because looking up a new id also notes it for the merge, as
        // BM_Merge10000NewIds relies on. A second pass on the same object would no longer meet new
        // ids.
        auto db = openDupeDatabase(dir);
        ProcIo before = procIo();
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        for (const std::string& id : ids) {
            if (checkMessageId(*db, id) != expected) state.SkipWithError("wrong answer");
        }
        ns += msSince(start) * 1e6;
        state.PauseTiming();
        ProcIo after = procIo();
        reads += after.reads - before.reads - readOverhead;
        bytes += after.bytes - before.bytes - byteOverhead;
        count += static_cast<long long>(ids.size());
        // Dropped without closeDupeDatabase, the call that merges, and with the clock stopped.
        db.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(count);
    state.counters["ns_per_lookup"] = benchmark::Counter(
        static_cast<double>(count), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["reads_per_lookup"] = static_cast<double>(reads) / static_cast<double>(count);
    state.counters["bytes_read_per_lookup"] =
        static_cast<double>(bytes) / static_cast<double>(count);
    const char* what = storedIds ? "stored id" : "new id";
    record((std::string("lookup of a ") + what + ", ns").c_str(), f.storedIds,
           ns / static_cast<double>(count));
    record((std::string("reads per lookup of a ") + what).c_str(), f.storedIds,
           static_cast<double>(reads) / static_cast<double>(count));
    reportHeap(state, base);
}

void BM_LookupNewIds(benchmark::State& state) {
    lookups(state, false);
}
BENCHMARK(BM_LookupNewIds)
    ->Arg(kSmallStore)
    ->Arg(kLargeStore)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

void BM_LookupStoredIds(benchmark::State& state) {
    lookups(state, true);
}
BENCHMARK(BM_LookupStoredIds)
    ->Arg(kSmallStore)
    ->Arg(kLargeStore)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

void BM_Merge10000NewIds(benchmark::State& state) {
    Fixture& f = fixture(static_cast<int>(state.range(0)));
    size_t base = gHeapNow;
    startHeap();
    double ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A merge changes the files, so every iteration starts from a pristine copy; otherwise the
        // ids would be stored ones from the second iteration on.
        std::string dir = f.copy();
        auto db = openDupeDatabase(dir);
        for (int i = 0; i < kMergeIds; ++i) checkMessageId(*db, f.fresh[i]);
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        // Only the close is timed: it writes the ids noted by the lookups above into the store.
        closeDupeDatabase(*db);
        ms += msSince(start);
    }
    record("merge of 10,000 new ids, ms", f.storedIds,
           ms / static_cast<double>(state.iterations()));
    reportHeap(state, base);
}
BENCHMARK(BM_Merge10000NewIds)
    ->Arg(kSmallStore)
    ->Arg(kLargeStore)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_Reindex(benchmark::State& state) {
    Fixture& f = fixture(static_cast<int>(state.range(0)));
    std::string dir = f.copy();
    size_t base = gHeapNow;
    startHeap();
    double ms = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        // Runs again and again on the same copy, unlike the purge. A result of 1 means success.
        if (rebuildDupeDatabase(dir, 0) != 1) state.SkipWithError("reindex failed");
        ms += msSince(start);
    }
    record("REINDEX, ms", f.storedIds, ms / static_cast<double>(state.iterations()));
    reportHeap(state, base);
}
BENCHMARK(BM_Reindex)
    ->Arg(kSmallStore)
    ->Arg(kLargeStore)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_Purge(benchmark::State& state) {
    Fixture& f = fixture(static_cast<int>(state.range(0)));
    size_t base = gHeapNow;
    startHeap();
    double ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string dir = f.copy();
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        // The limit of 5,184,000 seconds lies between the two ages in the store, 10 and 100 days.
        // A fresh copy is needed each time, since a purged store has no old half left to drop.
        if (rebuildDupeDatabase(dir, 60 * 86400) != 1) state.SkipWithError("purge failed");
        ms += msSince(start);
    }
    record("PURGE, ms", f.storedIds, ms / static_cast<double>(state.iterations()));
    reportHeap(state, base);
}
BENCHMARK(BM_Purge)
    ->Arg(kSmallStore)
    ->Arg(kLargeStore)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the options it knows; anything left over ends the program before a
    // fixture is built.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printf("\n%-40s %14s %14s %8s\n", "figure", "1,000,000 ids", "10,000,000 ids", "ratio");
    for (const auto& [name, bySize] : gFigures) {
        auto small = bySize.find(kSmallStore);
        auto large = bySize.find(kLargeStore);
        // A filter can leave a figure with one size only, and then there is no ratio to print.
        if (small == bySize.end() || large == bySize.end()) continue;
        printf("%-40s %14.3f %14.3f %8.2f\n", name.c_str(), small->second, large->second,
               small->second > 0 ? large->second / small->second : 0.0);
    }
    return 0;
}
