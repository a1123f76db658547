#include "dupe/crc_buckets.h"

#include <algorithm>
#include <array>
#include <vector>

namespace tanvik {

namespace {

// Entries per bucket, at least (fewer only in a small index).
constexpr size_t kMinBucketFill = 8;

uint32_t bucketOf(uint32_t crc, unsigned bits) {
    return bits == 0 ? 0 : crc >> (32 - bits);
}

}  // namespace

void CrcBuckets::build(const IndexEntry* entries, size_t count) {
    bits_ = 0;
    while (bits_ < 24 && (size_t{1} << (bits_ + 1)) * kMinBucketFill <= count) ++bits_;
    size_t buckets = bucketCount();
    starts_ = std::make_unique_for_overwrite<uint32_t[]>(buckets + 1);
    size_t i = 0;
    for (size_t b = 0; b < buckets; ++b) {
        while (i < count && bucketOf(entries[i].crc, bits_) < b) ++i;
        starts_[b] = static_cast<uint32_t>(i);
    }
    starts_[buckets] = static_cast<uint32_t>(count);
}

void CrcBuckets::clear() {
    starts_.reset();
    bits_ = 0;
}

size_t CrcBuckets::find(const IndexEntry* entries, uint32_t crc, size_t& end) const {
    if (!starts_) {
        end = 0;
        return 0;
    }
    uint32_t b = bucketOf(crc, bits_);
    size_t first = starts_[b];
    end = starts_[b + 1];
    while (first < end && entries[first].crc < crc) ++first;
    return first;
}

namespace {

constexpr size_t kSortDigits = 256;

// Moves every entry into the range of its CRC byte at `shift` (in place;
// 256 write places stay in the cache) and returns where each range starts.
std::array<size_t, kSortDigits + 1> spreadByByte(IndexEntry* entries, size_t count,
                                                 unsigned shift) {
    std::array<size_t, kSortDigits + 1> start{};
    for (size_t i = 0; i < count; ++i) ++start[((entries[i].crc >> shift) & 0xFF) + 1];
    for (size_t d = 1; d <= kSortDigits; ++d) start[d] += start[d - 1];
    std::array<size_t, kSortDigits> next;
    std::copy(start.begin(), start.end() - 1, next.begin());
    // An entry goes to the next free place of its range; the one it displaces
    // goes on the same way, until the place under consideration is filled.
    for (size_t d = 0; d < kSortDigits; ++d) {
        while (next[d] < start[d + 1]) {
            IndexEntry moving = entries[next[d]];
            size_t home = (moving.crc >> shift) & 0xFF;
            while (home != d) {
                std::swap(moving, entries[next[home]++]);
                home = (moving.crc >> shift) & 0xFF;
            }
            entries[next[d]++] = moving;
        }
    }
    return start;
}

void sortByKey(IndexEntry* entries, size_t count) {
    std::sort(entries, entries + count, [](const IndexEntry& a, const IndexEntry& b) {
        return a.crc != b.crc ? a.crc < b.crc : a.offset < b.offset;
    });
}

}  // namespace

void sortIndexEntries(IndexEntry* entries, size_t count) {
    constexpr size_t kSmall = 4096;
    if (count <= kSmall) return sortByKey(entries, count);
    auto top = spreadByByte(entries, count, 24);
    for (size_t d = 0; d < kSortDigits; ++d) {
        IndexEntry* range = entries + top[d];
        size_t n = top[d + 1] - top[d];
        if (n <= kSmall) {
            sortByKey(range, n);
            continue;
        }
        auto second = spreadByByte(range, n, 16);
        for (size_t e = 0; e < kSortDigits; ++e)
            sortByKey(range + second[e], second[e + 1] - second[e]);
    }
}

}  // namespace tanvik
