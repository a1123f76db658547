// A bucket table over the CRC-sorted index: the top bits of a CRC name its
// bucket, and the table gives where that bucket's entries start. A lookup
// reads one table slot and searches a bucket of 8 to 16 entries on average
// (one or two cache lines), however large the index grows; the table costs
// at most half a byte per entry. Built once when the index is loaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "dupe/dupe_files.h"

namespace tanvik {

class CrcBuckets {
  public:
    // Builds the table over `count` entries sorted by CRC. Entries out of
    // order (a damaged index file) make lookups miss, never read outside.
    void build(const IndexEntry* entries, size_t count);
    void clear();

    // The first entry with the CRC, or the end of its bucket when there is
    // none; `end` receives the end of the bucket. Entries with equal CRCs
    // are all in the same bucket.
    size_t find(const IndexEntry* entries, uint32_t crc, size_t& end) const;

    size_t bucketCount() const { return size_t{1} << bits_; }

  private:
    std::unique_ptr<uint32_t[]> starts_;  // bucketCount() + 1 slots
    unsigned bits_ = 0;
};

// Sorts index entries by CRC, equal CRCs by offset (in store order, as a
// stable sort would leave entries gathered front to back). In place: the
// entries are spread by the top CRC byte, each range again by the next
// byte, and the small ranges left are sorted in the cache.
void sortIndexEntries(IndexEntry* entries, size_t count);

}  // namespace tanvik
