// The open dupe-check database of a TOSS or SCAN run: the store and the
// whole index loaded as one array of 8-byte entries, plus the ids recorded
// during the run. Lookups of new ids touch no disk; recorded ids reach the
// files only at closeDupeDatabase, in one merge.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dupe/dupe_files.h"

namespace tanvik {

// The ids recorded during the run. Lookups go through a hash table on the
// CRC (a new id costs a cache miss or two, however many were recorded); the
// merge takes them in ascending CRC order, equal CRCs in the order they were
// recorded, which is the order the store and the index receive them in.
class NewIdSet {
  public:
    NewIdSet() = default;
    NewIdSet(const NewIdSet&) = delete;
    NewIdSet& operator=(const NewIdSet&) = delete;

    // True when the id (at most 255 bytes, CRC given) is recorded already;
    // otherwise records it and returns false.
    bool findOrAdd(uint32_t crc, std::string_view id);
    // Takes a recorded id back; false when it is not recorded.
    bool remove(uint32_t crc, std::string_view id);

    struct Sorted {
        uint32_t crc;
        const uint8_t* record;  // type 1, length, bytes
    };
    // The recorded ids in merge order.
    std::vector<Sorted> inMergeOrder() const;

    size_t count() const { return count_; }
    bool empty() const { return count_ == 0; }
    uint64_t newIndexBytes() const { return count_ * 8ull; }
    uint64_t newStoreBytes() const { return storeBytes_; }
    void clear();

  private:
    struct Entry {
        const uint8_t* record;
        uint32_t crc;
        uint32_t live;
    };
    // Slot: CRC in the high half, entry number + 1 in the low half; 0 free.
    uint64_t* findSlot(uint32_t crc, std::string_view id);
    void grow();
    const uint8_t* keepRecord(std::string_view id);

    std::vector<Entry> entries_;
    std::vector<uint64_t> slots_;
    std::vector<std::unique_ptr<uint8_t[]>> blocks_;
    size_t blockUsed_ = 0;
    size_t count_ = 0;
    uint64_t storeBytes_ = 0;
};

class DupeDatabase {
  public:
    DupeDatabase() = default;
    DupeDatabase(const DupeDatabase&) = delete;
    DupeDatabase& operator=(const DupeDatabase&) = delete;
    // Dropping an open database closes its files without writing anything
    // (the fatal-error path: recorded ids are not written back).
    ~DupeDatabase() = default;

    std::string directory;
    DupeDataFile store;   // "NEWSIDS.DAT"
    DupeIndexFile index;  // "NEWSNDX.DAT", entries loaded
    NewIdSet newIds;
    bool isOpen = false;
};

// Opens "NEWSIDS.DAT" and "NEWSNDX.DAT" in `directory` (created when missing)
// and loads the index. Null after the logged failure (messages 104 to 109,
// 115); the caller then runs without a dupe check.
std::shared_ptr<DupeDatabase> openDupeDatabase(const std::string& directory);

// 1 when the id (without angle brackets) is already known, in the files or
// recorded earlier in this run; 0 when it is new, and then it is recorded;
// 0 for an empty id (nothing recorded) or a closed database. Ids longer than
// 255 bytes count by their first 255 bytes. Read problems in the store are
// logged and never stop the run: at worst the id counts as new.
int checkMessageId(DupeDatabase& database, std::string_view messageId);

// Takes back an id that checkMessageId recorded as new in this run, for an
// article that ended up written nowhere, so that it is not kept as seen and
// a later run takes the article again. Ids known from earlier runs stay.
// Returns true when a recorded id was taken back.
bool forgetMessageId(DupeDatabase& database, std::string_view messageId);

// The merge: appends a time mark and the recorded ids in ascending CRC order
// to the store, rewrites the index in place from the first entry that moves,
// flushes both, and closes the database whatever happens. A run that recorded
// nothing leaves both files untouched. On any failure both files are put
// back to a readable state (the store keeps the complete records written so
// far, the index its former size) and the run goes on.
void closeDupeDatabase(DupeDatabase& database);

}  // namespace tanvik
