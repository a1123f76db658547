#include "dupe/crc_buckets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace tanvik {
namespace {

// Entries in store order (rising offsets), CRCs drawn from `spread` values
// so that equal CRCs occur.
std::vector<IndexEntry> storeOrder(size_t count, uint32_t spread, uint32_t base = 0) {
    std::mt19937 random(static_cast<unsigned>(count + spread));
    std::vector<IndexEntry> entries;
    for (size_t i = 0; i < count; ++i) {
        uint32_t crc = base + static_cast<uint32_t>(random() % spread) * (0xFFFFFFFFu / spread);
        entries.push_back({crc, static_cast<uint32_t>(i * 40)});
    }
    return entries;
}

// The radix sort gives what a stable sort by CRC gives, at sizes on both
// sides of where it leaves the work to a plain sort, and with all entries
// in one top byte (the second spreading pass).
TEST(SortIndexEntries, MatchesStableSortByCrc) {
    struct Case {
        size_t count;
        uint32_t spread;
        uint32_t base;
    };
    const Case cases[] = {
        {0, 1, 0},       {1, 1, 0},          {100, 7, 0},    {4096, 1000, 0},
        {4097, 1000, 0}, {200000, 50000, 0}, {200000, 3, 0}, {100000, 60000, 0x12000000},
    };
    for (const Case& c : cases) {
        std::vector<IndexEntry> entries = storeOrder(c.count, c.spread, c.base);
        // A single top byte: CRCs confined below 2^24 above `base`.
        if (c.base != 0)
            for (IndexEntry& e : entries) e.crc = c.base + (e.crc & 0x00FFFFFFu);
        std::vector<IndexEntry> expected = entries;
        std::stable_sort(expected.begin(), expected.end(),
                         [](const IndexEntry& a, const IndexEntry& b) { return a.crc < b.crc; });
        sortIndexEntries(entries.data(), entries.size());
        ASSERT_EQ(entries.size(), expected.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            ASSERT_EQ(entries[i].crc, expected[i].crc) << "count " << c.count << " at " << i;
            ASSERT_EQ(entries[i].offset, expected[i].offset) << "count " << c.count << " at " << i;
        }
    }
}

// Every CRC in the index is found with all its entries, and CRCs not in it
// (below, between and above the stored ones) find none.
TEST(CrcBuckets, FindsEveryEntryOfACrcAndNothingElse) {
    for (size_t count : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{100000}}) {
        std::vector<IndexEntry> entries = storeOrder(count, 40000);
        entries.push_back({0xFFFFFFFFu, 1});
        entries.push_back({0, 2});
        sortIndexEntries(entries.data(), entries.size());
        CrcBuckets buckets;
        buckets.build(entries.data(), entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            uint32_t crc = entries[i].crc;
            size_t end;
            size_t first = buckets.find(entries.data(), crc, end);
            size_t expectedFirst = static_cast<size_t>(
                std::lower_bound(entries.begin(), entries.end(), crc,
                                 [](const IndexEntry& e, uint32_t v) { return e.crc < v; }) -
                entries.begin());
            ASSERT_EQ(first, expectedFirst) << "count " << count;
            size_t n = 0;
            while (first + n < end && entries[first + n].crc == crc) ++n;
            // The one past the last equal CRC is either the end or another CRC.
            ASSERT_TRUE(first + n == end || entries[first + n].crc != crc);
            ASSERT_GE(n, 1u);
        }
        for (uint32_t missing : {1u, 0x7FFFFFFFu, 0xFFFFFFFEu}) {
            if (std::any_of(entries.begin(), entries.end(),
                            [&](const IndexEntry& e) { return e.crc == missing; }))
                continue;
            size_t end;
            size_t first = buckets.find(entries.data(), missing, end);
            EXPECT_TRUE(first == end || entries[first].crc != missing) << missing;
        }
    }
}

// A damaged index (entries out of order) gives ranges inside the array.
TEST(CrcBuckets, UnsortedEntriesStayInsideTheArray) {
    std::vector<IndexEntry> entries = storeOrder(1000, 0xFFFFFFFFu);
    CrcBuckets buckets;
    buckets.build(entries.data(), entries.size());
    for (const IndexEntry& e : entries) {
        size_t end;
        size_t first = buckets.find(entries.data(), e.crc, end);
        ASSERT_LE(first, end);
        ASSERT_LE(end, entries.size());
    }
}

}  // namespace
}  // namespace tanvik
