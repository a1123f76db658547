// The open dupe-check database of a TOSS or SCAN run: the store and the
// whole index loaded as one array of 8-byte entries, plus the ids recorded
// during the run. Lookups of new ids touch no disk; recorded ids reach the
// files only at closeDupeDatabase, in one merge.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "dupe/dupe_files.h"

namespace tanvik {

// One id recorded during the run; its record image (type 1, length, bytes)
// follows the node in the same allocation.
struct NewIdNode {
    NewIdNode* parent = nullptr;
    NewIdNode* left = nullptr;
    NewIdNode* right = nullptr;
    uint32_t crc = 0;

    uint8_t* record() { return reinterpret_cast<uint8_t*>(this + 1); }
    const uint8_t* record() const { return reinterpret_cast<const uint8_t*>(this + 1); }
    size_t recordSize() const { return record()[1] + 2u; }
    std::string_view id() const {
        return {reinterpret_cast<const char*>(record() + 2), record()[1]};
    }
};

// The ids recorded during the run, ordered by CRC (unsigned); an id whose CRC
// equals a node's goes to its right, so equal CRCs are visited in the order
// they were recorded. Not rebalanced.
struct NewIdTree {
    NewIdNode* root = nullptr;
    uint64_t newIndexBytes = 0;  // 8 per id
    uint64_t newStoreBytes = 0;  // record size per id
    size_t count = 0;

    NewIdTree() = default;
    NewIdTree(const NewIdTree&) = delete;
    NewIdTree& operator=(const NewIdTree&) = delete;
    ~NewIdTree() { clear(); }
    void clear();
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
    NewIdTree newIds;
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
