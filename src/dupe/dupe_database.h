// The open dupe-check database of a TOSS or SCAN run: the store and the
// whole index loaded as one array of 8-byte entries with a bucket table over
// it (a lookup costs the same at any size), plus the ids met during
// the run that the index does not hold.
//
// A new id is recorded in memory when it is looked up, and reaches the store
// (appended after a time mark, without a sync) once its article is written:
// a run killed at any point leaves in the store the id of every article it
// wrote, save at most the one it was writing. The index is written whole
// under a temporary name and renamed into place at the end of the run; the
// next run that opens the database takes the store records that the index
// does not cover yet into its own index, so a killed run's ids are known.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dupe/crc_buckets.h"
#include "dupe/dupe_files.h"

namespace tanvik {

// The ids of the run that the index file does not hold: the ones recorded
// during the run (waiting for their article, or appended to the store) and
// the ones found in the store past what the index covers. Lookups go through
// a hash table on the CRC (a new id costs a cache miss or two, however many
// were recorded); the index takes them in ascending CRC order, equal CRCs in
// the order they were recorded.
class NewIdSet {
  public:
    NewIdSet() = default;
    NewIdSet(const NewIdSet&) = delete;
    NewIdSet& operator=(const NewIdSet&) = delete;

    // True when the id (at most 255 bytes, CRC given) is in the set already;
    // otherwise adds it as waiting to be stored and returns false.
    bool findOrAdd(uint32_t crc, std::string_view id);
    // Adds an id that is in the store at `offset` already.
    void addStored(uint32_t crc, std::string_view id, uint32_t offset);
    // Takes back an id that waits to be stored; false when there is none.
    bool remove(uint32_t crc, std::string_view id);

    // The records of the ids waiting to be stored, in recording order, but
    // for the `keepBack` recorded last.
    std::vector<const uint8_t*> waiting(size_t keepBack = 0) const;
    // The first `count` of them are in the store now: the first at
    // `offset`, the others after it.
    void markStored(uint64_t offset, size_t count = SIZE_MAX);

    struct Sorted {
        uint32_t crc;
        uint32_t offset;
    };
    // The stored ids in the order the index takes them.
    std::vector<Sorted> storedInIndexOrder() const;

    size_t count() const { return count_; }
    size_t storedCount() const { return storedCount_; }
    bool empty() const { return count_ == 0; }
    void clear();

  private:
    struct Entry {
        const uint8_t* record;
        uint32_t crc;
        uint32_t offset;
        bool live;
        bool stored;
    };
    // Slot: CRC in the high half, entry number + 1 in the low half; 0 free.
    uint64_t* findSlot(uint32_t crc, std::string_view id);
    void grow();
    const uint8_t* keepRecord(std::string_view id);
    void add(uint32_t crc, std::string_view id, uint64_t* slot, bool stored, uint32_t offset);

    std::vector<Entry> entries_;
    std::vector<uint32_t> waiting_;  // entry numbers, recording order
    std::vector<uint64_t> slots_;
    std::vector<std::unique_ptr<uint8_t[]>> blocks_;
    size_t blockUsed_ = 0;
    size_t count_ = 0;
    size_t storedCount_ = 0;
};

class DupeDatabase {
  public:
    DupeDatabase() = default;
    DupeDatabase(const DupeDatabase&) = delete;
    DupeDatabase& operator=(const DupeDatabase&) = delete;
    // Dropping an open database closes its files without writing the index
    // (the fatal-error path: the store keeps what reached it, and the next
    // run takes it up).
    ~DupeDatabase() = default;

    std::string directory;
    DupeDataFile store;   // "NEWSIDS.DAT"
    DupeIndexFile index;  // "NEWSNDX.DAT", entries loaded
    CrcBuckets buckets;   // over index.entries
    NewIdSet newIds;
    bool isOpen = false;
    bool timeMarkStored = false;  // this run's time mark is in the store
    bool indexOutdated = false;   // the index file must be written even without new ids
};

// Opens "NEWSIDS.DAT" and "NEWSNDX.DAT" in `directory` (created when missing;
// waited for while another run holds them), loads the index and takes in the
// store records it does not cover. Null after the logged failure (messages
// 104 to 109, 115); the caller then runs without a dupe check.
std::shared_ptr<DupeDatabase> openDupeDatabase(const std::string& directory);

// 1 when the id (without angle brackets) is already known, in the files or
// earlier in this run; 0 when it is new, and then it is recorded, waiting to
// be stored; 0 for an empty id (nothing recorded) or a closed database. Ids
// longer than 255 bytes count by their first 255 bytes. Read problems in the
// store are logged and never stop the run: at worst the id counts as new.
int checkMessageId(DupeDatabase& database, std::string_view messageId);

// Takes back an id that checkMessageId recorded and that is not stored yet,
// for an article that ended up written nowhere, so that it is not kept as
// seen and a later run takes the article again. Returns true when an id was
// taken back.
bool forgetMessageId(DupeDatabase& database, std::string_view messageId);

// Appends the ids waiting to be stored to the store, in one write (with the
// run's time mark before the first). False after the logged failure (message
// 111 or 112 and the reason); the store is then as it was and the ids still
// wait. Called once an article is written; true when nothing waits. The
// `keepBack` ids recorded last keep waiting: articles whose fate is not
// known yet (posted, the server's answer still to come).
bool storeMessageIds(DupeDatabase& database, size_t keepBack = 0);

// Puts the store on disk; false after the logged failure. Called before the
// file the stored ids came from is removed.
bool syncDupeStore(DupeDatabase& database);

// The end of the run: stores what still waits, writes the index with every
// stored id of the run in place of the old one, and closes the database
// whatever happens. A run that met no new id leaves both files untouched. On
// a failure the old index stays, and the next run takes the ids in again.
void closeDupeDatabase(DupeDatabase& database);

}  // namespace tanvik
