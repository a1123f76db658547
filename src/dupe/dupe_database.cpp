#include "dupe/dupe_database.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "log/log.h"
#include "support/crc32.h"

namespace tanvik {

namespace {

std::string_view limitId(std::string_view id) {
    return id.size() > kMaxDupeIdLength ? id.substr(0, kMaxDupeIdLength) : id;
}

// Collects index entries and writes them in large pieces at the index
// file's current position.
class IndexWriter {
  public:
    explicit IndexWriter(DupeIndexFile& file) : file_(file) { buffer_.reserve(kCapacity); }

    bool add(const IndexEntry* entries, size_t count) {
        if (count >= kCapacity) {
            return flush() && writeIndexEntries(file_, entries, count);
        }
        if (buffer_.size() + count > kCapacity && !flush()) return false;
        buffer_.insert(buffer_.end(), entries, entries + count);
        return true;
    }

    bool flush() {
        bool ok = writeIndexEntries(file_, buffer_.data(), buffer_.size());
        buffer_.clear();
        return ok;
    }

  private:
    static constexpr size_t kCapacity = 8192;
    DupeIndexFile& file_;
    std::vector<IndexEntry> buffer_;
};

bool crcBefore(uint32_t crc, const IndexEntry& entry) {
    return crc < entry.crc;
}

// Appends the time mark and the new records, in ascending CRC order, and
// lists their index entries. `completeEnd` follows the end of the last record
// written whole.
bool appendNewRecords(DupeDatabase& db, std::vector<IndexEntry>& added, uint64_t& completeEnd) {
    DupeDataFile& store = db.store;
    uint64_t offset;
    if (!appendRecord(store, makeTimeMark(static_cast<uint64_t>(time(nullptr))), offset)) {
        return false;
    }
    completeEnd = store.endOffset;
    DupeRecord record;
    for (const NewIdSet::Sorted& id : db.newIds.inMergeOrder()) {
        memcpy(record.image, id.record, id.record[1] + 2u);
        if (!appendRecord(store, record, offset)) return false;
        completeEnd = store.endOffset;
        added.push_back({id.crc, static_cast<uint32_t>(offset)});
    }
    return syncDupeFile(store.path, store.fd);
}

// Rewrites the index in place from the first entry that moves: the loaded
// old entries are the source, so one forward pass suffices. Old entries with
// a CRC equal to a new one stay ahead of it.
bool rewriteIndex(DupeDatabase& db, const std::vector<IndexEntry>& added) {
    DupeIndexFile& index = db.index;
    const IndexEntry* old = index.entries.get();
    const IndexEntry* oldEnd = old + index.count;
    const IndexEntry* next = std::upper_bound(old, oldEnd, added.front().crc, crcBefore);
    if (!seekDupeFile(index.path, index.fd,
                      static_cast<uint64_t>(next - old) * sizeof(IndexEntry))) {
        return false;
    }
    IndexWriter writer(index);
    for (const IndexEntry& entry : added) {
        const IndexEntry* stop = std::upper_bound(next, oldEnd, entry.crc, crcBefore);
        if (!writer.add(next, static_cast<size_t>(stop - next)) || !writer.add(&entry, 1)) {
            return false;
        }
        next = stop;
    }
    if (!writer.add(next, static_cast<size_t>(oldEnd - next)) || !writer.flush()) return false;
    return syncDupeFile(index.path, index.fd);
}

void mergeNewIds(DupeDatabase& db) {
    DupeDataFile& store = db.store;
    DupeIndexFile& index = db.index;
    const uint64_t storeEnd = store.endOffset;
    const uint64_t indexSize = index.sizeAtOpen;
    const uint64_t storeBytes = db.newIds.newStoreBytes() + kTimeMarkSize;

    // Room for everything is reserved first, so that a full disk stops the
    // merge before anything is written.
    if (storeEnd + storeBytes > kMaxStoreSize) {
        logMessage(111, store.path.c_str(), static_cast<unsigned>(EFBIG));
        return;
    }
    if (!reserveDupeSpace(store.path, store.fd, storeEnd, storeEnd + storeBytes)) {
        syncDupeFile(store.path, store.fd);
        syncDupeFile(index.path, index.fd);
        return;
    }
    if (!reserveDupeSpace(index.path, index.fd, indexSize, indexSize + db.newIds.newIndexBytes())) {
        setDupeFileSize(store.path, store.fd, storeEnd);
        syncDupeFile(store.path, store.fd);
        syncDupeFile(index.path, index.fd);
        return;
    }

    std::vector<IndexEntry> added;
    added.reserve(db.newIds.count());
    uint64_t completeEnd = storeEnd;
    if (appendNewRecords(db, added, completeEnd) && rewriteIndex(db, added)) return;

    // Abort: the store keeps the records written whole (a partly written one
    // would garble every record appended after it), the index its old size.
    setDupeFileSize(store.path, store.fd, completeEnd);
    store.endOffset = completeEnd;
    setDupeFileSize(index.path, index.fd, indexSize);
    syncDupeFile(store.path, store.fd);
    syncDupeFile(index.path, index.fd);
}

constexpr size_t kRecordBlockSize = 1 << 16;
constexpr size_t kFirstSlotCount = 1024;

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

bool NewIdSet::findOrAdd(uint32_t crc, std::string_view id) {
    // At most half the slots are in use, counting taken-back ids.
    if ((entries_.size() + 1) * 2 > slots_.size()) grow();
    uint64_t* slot = findSlot(crc, id);
    if (*slot != 0) return true;
    entries_.push_back({keepRecord(id), crc, 1});
    *slot = static_cast<uint64_t>(crc) << 32 | entries_.size();
    ++count_;
    storeBytes_ += id.size() + 2;
    return false;
}

bool NewIdSet::remove(uint32_t crc, std::string_view id) {
    uint64_t* slot = findSlot(crc, id);
    if (!slot || *slot == 0) return false;
    // The slot stays taken, so that the probe runs past it still reach
    // the ids behind it; the entry no longer matches anything.
    entries_[static_cast<uint32_t>(*slot) - 1].live = 0;
    --count_;
    storeBytes_ -= id.size() + 2;
    return true;
}

std::vector<NewIdSet::Sorted> NewIdSet::inMergeOrder() const {
    // Sorting (CRC, entry number) puts equal CRCs in recording order.
    std::vector<uint64_t> keys;
    keys.reserve(count_);
    for (size_t n = 0; n < entries_.size(); ++n) {
        if (entries_[n].live) keys.push_back(static_cast<uint64_t>(entries_[n].crc) << 32 | n);
    }
    std::sort(keys.begin(), keys.end());
    std::vector<Sorted> sorted;
    sorted.reserve(keys.size());
    for (uint64_t key : keys) {
        sorted.push_back(
            {static_cast<uint32_t>(key >> 32), entries_[static_cast<uint32_t>(key)].record});
    }
    return sorted;
}

void NewIdSet::clear() {
    std::vector<Entry>().swap(entries_);
    std::vector<uint64_t>().swap(slots_);
    std::vector<std::unique_ptr<uint8_t[]>>().swap(blocks_);
    blockUsed_ = 0;
    count_ = 0;
    storeBytes_ = 0;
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
    db->isOpen = true;
    return db;
}

int checkMessageId(DupeDatabase& db, std::string_view messageId) {
    if (!db.isOpen || messageId.empty()) return 0;
    std::string_view id = limitId(messageId);
    uint32_t crc = dupeCrc(id.data(), id.size());

    const IndexEntry* first = db.index.entries.get();
    const IndexEntry* last = first + db.index.count;
    const IndexEntry* entry = std::lower_bound(
        first, last, crc, [](const IndexEntry& e, uint32_t value) { return e.crc < value; });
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

void closeDupeDatabase(DupeDatabase& db) {
    if (db.isOpen && !db.newIds.empty()) mergeNewIds(db);
    db.isOpen = false;
    db.newIds.clear();
    closeDupeDataFile(db.store);
    closeDupeIndexFile(db.index);
}

}  // namespace tanvik
