// Reading a large Squish configuration, looking areas up by tag, and
// reading and replacing a large last-scanned file.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "config/area_lists.h"
#include "config/area_table.h"

namespace {

using namespace tanvik;

// Times the reading of area tables and last-scanned files on generated input. Each benchmark works
// in a scratch directory of its own, takes the number of areas from its argument and removes the
// directory when its loop is done. The two area-table benchmarks write a Squish configuration
// before the loop, so only reading or searching is timed, while the round trip times writing and
// reading back together.
std::string scratchDir() {
    // A writable array, because mkdtemp puts the chosen name in place of the X characters.
    char tmpl[] = "/tmp/tanvik-bench-XXXXXX";
    return mkdtemp(tmpl);
}

void writeText(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

std::string areaTag(int i) {
    return "de.comp.area" + std::to_string(i);
}

std::string squishConfig(int areas) {
    std::string text = "; generated\nOrigin 2:240/5\n";
    for (int i = 0; i < areas; ++i)
        text += "EchoArea " + areaTag(i) + " /var/msg/area" + std::to_string(i) +
                " -$m500 -$d30 2:240/1 2:240/2 ; comment\n";
    return text;
}

void BM_ReadAreaTable(benchmark::State& state) {
    std::string dir = scratchDir();
    int areas = static_cast<int>(state.range(0));
    writeText(dir + "/SQUISH.CFG", squishConfig(areas));
    for (auto _ : state) {
        AreaTable table = readAreaTable(dir + "/SQUISH.CFG");
        benchmark::DoNotOptimize(table.data());
    }
    // Counts areas, not files: 10 iterations over 5000 areas are 50,000 items.
    state.SetItemsProcessed(state.iterations() * areas);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ReadAreaTable)->Arg(100)->Arg(5000);

void BM_FindArea(benchmark::State& state) {
    std::string dir = scratchDir();
    int areas = static_cast<int>(state.range(0));
    writeText(dir + "/SQUISH.CFG", squishConfig(areas));
    AreaTable table = readAreaTable(dir + "/SQUISH.CFG");
    // In capitals, while squishConfig writes "de.comp.area4999", so the tag asked for differs in
    // case from the one in the file.
    std::string wanted = "DE.COMP.AREA" + std::to_string(areas - 1);  // the last entry
    for (auto _ : state) benchmark::DoNotOptimize(findArea(table, wanted));
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FindArea)->Arg(100)->Arg(5000);

void BM_LastScannedRoundTrip(benchmark::State& state) {
    std::string dir = scratchDir();
    int areas = static_cast<int>(state.range(0));
    LastScannedList list;
    // Each area gets its own number: area 3 is stored with 21.
    for (int i = 0; i < areas; ++i) list.push_back({static_cast<uint32_t>(i * 7), areaTag(i)});
    for (auto _ : state) {
        writeLastScanned(dir + "/scanned.lst", list);
        LastScannedList back = readLastScanned(dir + "/scanned.lst");
        benchmark::DoNotOptimize(back.data());
    }
    state.SetItemsProcessed(state.iterations() * areas);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LastScannedRoundTrip)->Arg(100)->Arg(5000);

}  // namespace

BENCHMARK_MAIN();
