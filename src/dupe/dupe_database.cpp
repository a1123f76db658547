#include "dupe/dupe_database.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "log/log.h"
#include "support/crc32.h"

namespace tanvik {

namespace {

NewIdNode* leftmost(NewIdNode* node) {
    while (node->left) node = node->left;
    return node;
}

NewIdNode* nextInOrder(NewIdNode* node) {
    if (node->right) return leftmost(node->right);
    while (node->parent && node == node->parent->right) node = node->parent;
    return node->parent;
}

NewIdNode* makeNode(uint32_t crc, std::string_view id) {
    void* memory = ::operator new(sizeof(NewIdNode) + id.size() + 2);
    auto* node = new (memory) NewIdNode;
    node->crc = crc;
    node->record()[0] = kRecordMessageId;
    node->record()[1] = static_cast<uint8_t>(id.size());
    memcpy(node->record() + 2, id.data(), id.size());
    return node;
}

void freeNode(NewIdNode* node) {
    node->~NewIdNode();
    ::operator delete(node);
}

// Puts `replacement` (may be null) where `node` hangs in the tree.
void transplant(NewIdTree& tree, NewIdNode* node, NewIdNode* replacement) {
    if (!node->parent) {
        tree.root = replacement;
    } else if (node == node->parent->left) {
        node->parent->left = replacement;
    } else {
        node->parent->right = replacement;
    }
    if (replacement) replacement->parent = node->parent;
}

// Unlinks a node; the in-order sequence of the others stays as it was, so
// equal CRCs keep their recording order.
void removeNode(NewIdTree& tree, NewIdNode* node) {
    if (!node->left) {
        transplant(tree, node, node->right);
    } else if (!node->right) {
        transplant(tree, node, node->left);
    } else {
        NewIdNode* successor = leftmost(node->right);
        if (successor->parent != node) {
            transplant(tree, successor, successor->right);
            successor->right = node->right;
            successor->right->parent = successor;
        }
        transplant(tree, node, successor);
        successor->left = node->left;
        successor->left->parent = successor;
    }
}

std::string_view limitId(std::string_view id) {
    return id.size() > kMaxDupeIdLength ? id.substr(0, kMaxDupeIdLength) : id;
}

// The id's node in the tree, or null.
NewIdNode* findNode(const NewIdTree& tree, uint32_t crc, std::string_view id) {
    NewIdNode* node = tree.root;
    while (node) {
        if (node->crc == crc && node->id() == id) return node;
        node = node->crc <= crc ? node->right : node->left;
    }
    return nullptr;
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
    for (NewIdNode* node = db.newIds.root ? leftmost(db.newIds.root) : nullptr; node;
         node = nextInOrder(node)) {
        memcpy(record.image, node->record(), node->recordSize());
        if (!appendRecord(store, record, offset)) return false;
        completeEnd = store.endOffset;
        added.push_back({node->crc, static_cast<uint32_t>(offset)});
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
    const uint64_t storeBytes = db.newIds.newStoreBytes + kTimeMarkSize;

    // Room for everything is reserved first, so that a full disk stops the
    // merge before anything is written.
    if (storeEnd + storeBytes > kMaxStoreSize) {
        logMessage(111, store.path.c_str(), static_cast<unsigned>(EFBIG));
        return;
    }
    if (!setDupeFileSize(store.path, store.fd, storeEnd, storeEnd + storeBytes)) {
        syncDupeFile(store.path, store.fd);
        syncDupeFile(index.path, index.fd);
        return;
    }
    if (!setDupeFileSize(index.path, index.fd, indexSize, indexSize + db.newIds.newIndexBytes)) {
        setDupeFileSize(store.path, store.fd, storeEnd + storeBytes, storeEnd);
        syncDupeFile(store.path, store.fd);
        syncDupeFile(index.path, index.fd);
        return;
    }

    std::vector<IndexEntry> added;
    added.reserve(db.newIds.count);
    uint64_t completeEnd = storeEnd;
    if (appendNewRecords(db, added, completeEnd) && rewriteIndex(db, added)) return;

    // Abort: the store keeps the records written whole (a partly written one
    // would garble every record appended after it), the index its old size.
    setDupeFileSize(store.path, store.fd, store.endOffset, completeEnd);
    store.endOffset = completeEnd;
    setDupeFileSize(index.path, index.fd, indexSize + db.newIds.newIndexBytes, indexSize);
    syncDupeFile(store.path, store.fd);
    syncDupeFile(index.path, index.fd);
}

}  // namespace

void NewIdTree::clear() {
    NewIdNode* node = root;
    while (node) {
        if (node->left) {
            node = node->left;
        } else if (node->right) {
            node = node->right;
        } else {
            NewIdNode* parent = node->parent;
            if (parent) (parent->left == node ? parent->left : parent->right) = nullptr;
            freeNode(node);
            node = parent;
        }
    }
    root = nullptr;
    newIndexBytes = 0;
    newStoreBytes = 0;
    count = 0;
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
        if (!record.isMessageId()) {
            logMessage(113, db.store.path.c_str(), static_cast<unsigned>(record.type()),
                       static_cast<unsigned>(record.length()));
            break;
        }
        if (record.id() == id) return 1;
    }

    NewIdTree& tree = db.newIds;
    NewIdNode* parent = nullptr;
    NewIdNode** link = &tree.root;
    while (*link) {
        NewIdNode* node = *link;
        if (node->crc == crc && node->id() == id) return 1;
        parent = node;
        link = node->crc <= crc ? &node->right : &node->left;
    }
    NewIdNode* node = makeNode(crc, id);
    node->parent = parent;
    *link = node;
    tree.newIndexBytes += sizeof(IndexEntry);
    tree.newStoreBytes += node->recordSize();
    ++tree.count;
    return 0;
}

bool forgetMessageId(DupeDatabase& db, std::string_view messageId) {
    if (!db.isOpen || messageId.empty()) return false;
    std::string_view id = limitId(messageId);
    NewIdTree& tree = db.newIds;
    NewIdNode* node = findNode(tree, dupeCrc(id.data(), id.size()), id);
    if (!node) return false;
    removeNode(tree, node);
    tree.newIndexBytes -= sizeof(IndexEntry);
    tree.newStoreBytes -= node->recordSize();
    --tree.count;
    freeNode(node);
    return true;
}

void closeDupeDatabase(DupeDatabase& db) {
    if (db.isOpen && db.newIds.root) mergeNewIds(db);
    db.isOpen = false;
    db.newIds.clear();
    closeDupeDataFile(db.store);
    closeDupeIndexFile(db.index);
}

}  // namespace tanvik
