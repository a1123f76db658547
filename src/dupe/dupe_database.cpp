#include "dupe/dupe_database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "log/log.h"
#include "support/crc32.h"
#include "support/file_io.h"

namespace tanvik {

namespace {

constexpr const char* kIndexCopyName = "NEWSNDX.TMP";
constexpr int kMsgTruncated = 119;
constexpr int kMsgIndexRebuilt = 129;
constexpr size_t kRecordBlockSize = 1 << 16;
constexpr size_t kFirstSlotCount = 1024;
constexpr size_t kTailReadSize = 1 << 16;

std::string_view limitId(std::string_view id) {
    return id.size() > kMaxDupeIdLength ? id.substr(0, kMaxDupeIdLength) : id;
}

bool crcBefore(uint32_t crc, const IndexEntry& entry) {
    return crc < entry.crc;
}

// Whether the index entry points at a message-id record with its CRC.
bool entryMatches(DupeDatabase& db, const IndexEntry& entry) {
    DupeRecord record;
    if (entry.offset + 2ull > db.store.endOffset) return false;
    ssize_t n = preadAll(db.store.fd, record.image, kMaxRecordSize, entry.offset);
    db.store.position = ~0ull;
    return n >= 2 && static_cast<size_t>(n) >= record.size() && record.isMessageId() &&
           dupeIdCrc(record.id()) == entry.crc;
}

// The entry that names the last store record the index covers: the one with
// the highest offset inside the store (entries that point outside it are
// damage that lookups step over). Null when there is none.
const IndexEntry* lastCovered(const DupeDatabase& db) {
    const IndexEntry* last = nullptr;
    const IndexEntry* entries = db.index.entries.get();
    for (size_t i = 0; i < db.index.count; ++i) {
        const IndexEntry& e = entries[i];
        if (e.offset + 2ull > db.store.endOffset) continue;
        if (last == nullptr || e.offset > last->offset) last = &e;
    }
    return last;
}

// Walks the store records from `offset` to the end. A record that is not
// valid, or cut short by the end of the file, ends the walk: `end` is where
// the last whole valid record ends. `visit` gets each record and its offset.
template <typename Visit>
bool walkStore(DupeDataFile& store, uint64_t offset, uint64_t& end, Visit visit) {
    std::vector<uint8_t> buffer(kTailReadSize);
    size_t have = 0;
    uint64_t bufferStart = offset;
    end = offset;
    for (;;) {
        ssize_t n =
            preadAll(store.fd, buffer.data() + have, buffer.size() - have, bufferStart + have);
        store.position = ~0ull;
        if (n < 0) {
            logFailure(errno, 108, store.path.c_str(), static_cast<unsigned>(errno));
            return false;
        }
        have += static_cast<size_t>(n);
        size_t at = 0;
        DupeRecord record;
        while (have - at >= 2 && have - at >= buffer[at + 1] + 2u) {
            size_t size = buffer[at + 1] + 2u;
            memcpy(record.image, buffer.data() + at, size);
            if (!record.isMessageId() && !record.isTimeMark()) return true;
            visit(record, bufferStart + at);
            at += size;
            end = bufferStart + at;
        }
        if (n == 0) return true;
        memmove(buffer.data(), buffer.data() + at, have - at);
        have -= at;
        bufferStart += at;
    }
}

// Takes in the store records that the index does not cover: those after the
// record with the highest offset the index names, or, with an empty index,
// every id after the first time mark (what a rebuild keeps). What ends the
// store unreadably (a record cut short by a crash) is cut off, so that the
// records appended next stay readable.
bool takeInStoreTail(DupeDatabase& db) {
    uint64_t start = 0;
    bool afterMark = false;
    if (const IndexEntry* last = lastCovered(db)) {
        DupeRecord record;
        if (preadAll(db.store.fd, record.image, 2, last->offset) != 2) return false;
        start = last->offset + record.size();
        afterMark = true;
    }
    if (start >= db.store.endOffset) return true;
    uint64_t end = start;
    size_t before = db.newIds.storedCount();
    bool ok = walkStore(db.store, start, end, [&](const DupeRecord& record, uint64_t offset) {
        if (record.isTimeMark()) {
            afterMark = true;
        } else if (afterMark) {
            db.newIds.addStored(dupeIdCrc(record.id()), record.id(), static_cast<uint32_t>(offset));
        }
    });
    if (!ok) return false;
    if (end < db.store.endOffset) {
        logMessage(kMsgTruncated, db.store.path.c_str());
        if (!setDupeFileSize(db.store.path, db.store.fd, end)) return false;
        db.store.endOffset = end;
        db.store.position = ~0ull;
    }
    if (db.newIds.storedCount() > before) db.indexOutdated = true;
    return true;
}

// The index names records of another store (a rebuild stopped between its
// two renames): it is made again from the store, as a rebuild would.
bool rebuildIndexFromStore(DupeDatabase& db) {
    logMessage(kMsgIndexRebuilt, db.index.path.c_str());
    std::vector<IndexEntry> entries;
    bool afterMark = false;
    uint64_t end = 0;
    bool ok = walkStore(db.store, 0, end, [&](const DupeRecord& record, uint64_t offset) {
        if (record.isTimeMark()) {
            afterMark = true;
        } else if (afterMark) {
            entries.push_back({dupeIdCrc(record.id()), static_cast<uint32_t>(offset)});
        }
    });
    if (!ok) return false;
    sortIndexEntries(entries.data(), entries.size());
    db.index.entries = std::make_unique_for_overwrite<IndexEntry[]>(entries.size());
    std::copy(entries.begin(), entries.end(), db.index.entries.get());
    db.index.count = entries.size();
    db.indexOutdated = true;
    if (end < db.store.endOffset) {
        logMessage(kMsgTruncated, db.store.path.c_str());
        if (!setDupeFileSize(db.store.path, db.store.fd, end)) return false;
        db.store.endOffset = end;
    }
    return true;
}

// The old entries and the new ones merged: old entries with a CRC equal to a
// new one stay ahead of it.
std::vector<IndexEntry> mergedIndex(const DupeDatabase& db) {
    std::vector<NewIdSet::Sorted> added = db.newIds.storedInIndexOrder();
    const IndexEntry* old = db.index.entries.get();
    const IndexEntry* oldEnd = old + db.index.count;
    std::vector<IndexEntry> merged;
    merged.reserve(db.index.count + added.size());
    for (const NewIdSet::Sorted& entry : added) {
        const IndexEntry* stop = std::upper_bound(old, oldEnd, entry.crc, crcBefore);
        merged.insert(merged.end(), old, stop);
        merged.push_back({entry.crc, entry.offset});
        old = stop;
    }
    merged.insert(merged.end(), old, oldEnd);
    return merged;
}

// Writes the index under a temporary name and renames it into place: a run
// that dies meanwhile leaves the old index whole, never half of a new one.
// The store goes to disk first, so that no entry ever names a record that a
// crash could take away.
bool writeIndexFile(DupeDatabase& db) {
    if (!syncDupeStore(db)) return false;
    std::vector<IndexEntry> entries = mergedIndex(db);
    auto copyPath = makeDupePath(db.directory, kIndexCopyName);
    if (!copyPath) return false;
    struct stat info;
    mode_t mode = ::fstat(db.index.fd, &info) == 0 ? (info.st_mode & 07777) : 0644;
    int fd = ::open(copyPath->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        logFailure(errno, 106, copyPath->c_str(), static_cast<unsigned>(errno));
        return false;
    }
    (void)::fchmod(fd, mode);
    DupeIndexFile copy;
    copy.path = *copyPath;
    copy.fd = fd;
    bool ok =
        writeIndexEntries(copy, entries.data(), entries.size()) && syncDupeFile(copy.path, copy.fd);
    closeDupeIndexFile(copy);
    if (ok && renameFile(*copyPath, db.index.path) != 0) {
        int error = errno;
        logMessage(122, copyPath->c_str(), db.index.path.c_str(), static_cast<unsigned>(error));
        logReason(error);
        ok = false;
    }
    if (!ok) {
        ::unlink(copyPath->c_str());
        return false;
    }
    syncDirectory(db.index.path);
    return true;
}

}  // namespace

const uint8_t* NewIdSet::keepRecord(std::string_view id) {
    size_t size = id.size() + 2;
    if (blocks_.empty() || blockUsed_ + size > kRecordBlockSize) {
        blocks_.push_back(std::make_unique_for_overwrite<uint8_t[]>(kRecordBlockSize));
        blockUsed_ = 0;
    }
    uint8_t* record = blocks_.back().get() + blockUsed_;
    blockUsed_ += size;
    record[0] = kRecordMessageId;
    record[1] = static_cast<uint8_t>(id.size());
    memcpy(record + 2, id.data(), id.size());
    return record;
}

uint64_t* NewIdSet::findSlot(uint32_t crc, std::string_view id) {
    if (slots_.empty()) return nullptr;
    size_t mask = slots_.size() - 1;
    for (size_t i = crc & mask;; i = (i + 1) & mask) {
        uint64_t slot = slots_[i];
        if (slot == 0) return &slots_[i];
        if (static_cast<uint32_t>(slot >> 32) != crc) continue;
        const Entry& entry = entries_[static_cast<uint32_t>(slot) - 1];
        if (entry.live && entry.record[1] == id.size() &&
            memcmp(entry.record + 2, id.data(), id.size()) == 0) {
            return &slots_[i];
        }
    }
}

void NewIdSet::grow() {
    // Taken-back ids leave the table here.
    std::vector<uint64_t> slots(slots_.empty() ? kFirstSlotCount : slots_.size() * 2, 0);
    size_t mask = slots.size() - 1;
    for (size_t n = 0; n < entries_.size(); ++n) {
        if (!entries_[n].live) continue;
        size_t i = entries_[n].crc & mask;
        while (slots[i] != 0) i = (i + 1) & mask;
        slots[i] = static_cast<uint64_t>(entries_[n].crc) << 32 | (n + 1);
    }
    slots_.swap(slots);
}

void NewIdSet::add(uint32_t crc, std::string_view id, uint64_t* slot, bool stored,
                   uint32_t offset) {
    entries_.push_back({keepRecord(id), crc, offset, true, stored});
    *slot = static_cast<uint64_t>(crc) << 32 | entries_.size();
    ++count_;
    if (stored) {
        ++storedCount_;
    } else {
        waiting_.push_back(static_cast<uint32_t>(entries_.size() - 1));
    }
}

bool NewIdSet::findOrAdd(uint32_t crc, std::string_view id) {
    // At most half the slots are in use, counting taken-back ids.
    if ((entries_.size() + 1) * 2 > slots_.size()) grow();
    uint64_t* slot = findSlot(crc, id);
    if (*slot != 0) return true;
    add(crc, id, slot, false, 0);
    return false;
}

void NewIdSet::addStored(uint32_t crc, std::string_view id, uint32_t offset) {
    if ((entries_.size() + 1) * 2 > slots_.size()) grow();
    uint64_t* slot = findSlot(crc, id);
    if (*slot == 0) add(crc, id, slot, true, offset);
}

bool NewIdSet::remove(uint32_t crc, std::string_view id) {
    uint64_t* slot = findSlot(crc, id);
    if (!slot || *slot == 0) return false;
    uint32_t n = static_cast<uint32_t>(*slot) - 1;
    Entry& entry = entries_[n];
    if (entry.stored) return false;
    // The slot stays taken, so that the probe runs past it still reach
    // the ids behind it; the entry no longer matches anything.
    entry.live = false;
    --count_;
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), n));
    return true;
}

std::vector<const uint8_t*> NewIdSet::waiting(size_t keepBack) const {
    std::vector<const uint8_t*> records;
    size_t count = waiting_.size() > keepBack ? waiting_.size() - keepBack : 0;
    records.reserve(count);
    for (size_t i = 0; i < count; ++i) records.push_back(entries_[waiting_[i]].record);
    return records;
}

void NewIdSet::markStored(uint64_t offset, size_t count) {
    count = std::min(count, waiting_.size());
    for (size_t i = 0; i < count; ++i) {
        Entry& entry = entries_[waiting_[i]];
        entry.stored = true;
        entry.offset = static_cast<uint32_t>(offset);
        offset += entry.record[1] + 2u;
        ++storedCount_;
    }
    waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<ptrdiff_t>(count));
}

std::vector<NewIdSet::Sorted> NewIdSet::storedInIndexOrder() const {
    // Sorting (CRC, entry number) puts equal CRCs in recording order.
    std::vector<uint64_t> keys;
    keys.reserve(storedCount_);
    for (size_t n = 0; n < entries_.size(); ++n) {
        if (entries_[n].live && entries_[n].stored)
            keys.push_back(static_cast<uint64_t>(entries_[n].crc) << 32 | n);
    }
    std::sort(keys.begin(), keys.end());
    std::vector<Sorted> sorted;
    sorted.reserve(keys.size());
    for (uint64_t key : keys) {
        sorted.push_back(
            {static_cast<uint32_t>(key >> 32), entries_[static_cast<uint32_t>(key)].offset});
    }
    return sorted;
}

void NewIdSet::clear() {
    std::vector<Entry>().swap(entries_);
    std::vector<uint32_t>().swap(waiting_);
    std::vector<uint64_t>().swap(slots_);
    std::vector<std::unique_ptr<uint8_t[]>>().swap(blocks_);
    blockUsed_ = 0;
    count_ = 0;
    storedCount_ = 0;
}

std::shared_ptr<DupeDatabase> openDupeDatabase(const std::string& directory) {
    auto db = std::make_shared<DupeDatabase>();
    db->directory = directory;
    auto storePath = makeDupePath(directory, kDupeStoreName);
    if (!storePath || !openDupeDataFile(*storePath, false, false, true, db->store)) return nullptr;
    auto indexPath = makeDupePath(directory, kDupeIndexName);
    if (!indexPath || !openDupeIndexFile(*indexPath, true, false, true, db->index) ||
        !loadIndex(db->index)) {
        return nullptr;
    }
    // The entry that names the last record the index covers tells whether
    // the index belongs to this store at all.
    if (db->index.count > 0) {
        const IndexEntry* last = lastCovered(*db);
        if (last == nullptr || !entryMatches(*db, *last)) {
            if (!rebuildIndexFromStore(*db)) return nullptr;
        }
    }
    db->buckets.build(db->index.entries.get(), db->index.count);
    if (!takeInStoreTail(*db)) return nullptr;
    db->isOpen = true;
    return db;
}

int checkMessageId(DupeDatabase& db, std::string_view messageId) {
    if (!db.isOpen || messageId.empty()) return 0;
    std::string_view id = limitId(messageId);
    uint32_t crc = dupeCrc(id.data(), id.size());

    const IndexEntry* entries = db.index.entries.get();
    size_t end;
    const IndexEntry* entry = entries + db.buckets.find(entries, crc, end);
    const IndexEntry* last = entries + end;
    DupeRecord record;
    for (; entry != last && entry->crc == crc; ++entry) {
        if (!readRecordAt(db.store, entry->offset, record)) continue;
        // A damaged entry is passed over like one past the end: the entries
        // with the same CRC behind it (a merge puts new ones there) count.
        if (!record.isMessageId()) {
            logMessage(113, db.store.path.c_str(), static_cast<unsigned>(record.type()),
                       static_cast<unsigned>(record.length()));
            continue;
        }
        if (record.id() == id) return 1;
    }

    return db.newIds.findOrAdd(crc, id) ? 1 : 0;
}

bool forgetMessageId(DupeDatabase& db, std::string_view messageId) {
    if (!db.isOpen || messageId.empty()) return false;
    std::string_view id = limitId(messageId);
    return db.newIds.remove(dupeCrc(id.data(), id.size()), id);
}

bool storeMessageIds(DupeDatabase& db, size_t keepBack) {
    if (!db.isOpen) return true;
    std::vector<const uint8_t*> records = db.newIds.waiting(keepBack);
    if (records.empty()) return true;
    // One write for the lot; the run's time mark goes before its first id.
    // The buffer keeps its storage from one article to the next.
    static thread_local std::vector<uint8_t> bytes;
    bytes.clear();
    if (!db.timeMarkStored) {
        DupeRecord mark = makeTimeMark(static_cast<uint64_t>(time(nullptr)));
        bytes.assign(mark.image, mark.image + mark.size());
    }
    size_t marks = bytes.size();
    for (const uint8_t* record : records) bytes.insert(bytes.end(), record, record + record[1] + 2);
    DupeDataFile& store = db.store;
    uint64_t start = store.endOffset;
    if (start + bytes.size() > kMaxStoreSize) {
        logFailure(EFBIG, 111, store.path.c_str(), static_cast<unsigned>(EFBIG));
        return false;
    }
    if (store.position != start) {
        if (!seekDupeFile(store.path, store.fd, start)) return false;
        store.position = start;
    }
    size_t written = 0;
    if (!writeAll(store.fd, bytes.data(), bytes.size(), written)) {
        int error = errno;
        logFailure(error, 111, store.path.c_str(), static_cast<unsigned>(error));
        // The records that got down partly are taken back.
        if (written > 0) (void)truncateFile(store.fd, start);
        store.position = ~0ull;
        return false;
    }
    store.position += written;
    store.endOffset += written;
    db.timeMarkStored = true;
    db.newIds.markStored(start + marks, records.size());
    return true;
}

bool syncDupeStore(DupeDatabase& db) {
    if (!db.isOpen) return true;
    return syncDupeFile(db.store.path, db.store.fd);
}

void closeDupeDatabase(DupeDatabase& db) {
    if (db.isOpen) {
        storeMessageIds(db);
        if (db.newIds.storedCount() > 0 || db.indexOutdated) writeIndexFile(db);
    }
    db.isOpen = false;
    db.newIds.clear();
    db.buckets.clear();
    closeDupeDataFile(db.store);
    closeDupeIndexFile(db.index);
}

}  // namespace tanvik
