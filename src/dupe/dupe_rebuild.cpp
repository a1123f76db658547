#include "dupe/dupe_rebuild.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "dupe/dupe_files.h"
#include "log/console.h"
#include "log/log.h"
#include "support/signals.h"

namespace tanvik {

namespace {

struct CopyResult {
    std::vector<IndexEntry> entries;  // kept ids, in store order
    uint32_t readCount = 0;
    uint64_t validBytes = 0;
    bool failed = false;  // the copy is incomplete for a reason other than invalid data
};

// Copies the records that follow a time mark not older than `cutoff`.
void copyStore(DupeDataFile& store, DupeDataFile& copy, uint64_t cutoff, size_t expectedIds,
               CopyResult& result) {
    result.entries.reserve(expectedIds);
    startBufferedAppends(copy);
    bool keep = false;
    DupeRecord record;
    while (readNextRecord(store, record)) {
        if ((result.readCount & 0xFFF) == 0) checkSignal();
        if (record.isMessageId()) {
            ++result.readCount;
            advanceProgress(1);
            result.validBytes += record.size();
        } else if (record.isTimeMark()) {
            result.validBytes += kTimeMarkSize;
            keep = record.timeMark() >= cutoff;
        } else {
            logMessage(113, store.path.c_str(), static_cast<unsigned>(record.type()),
                       static_cast<unsigned>(record.length()));
            break;
        }
        if (!keep) continue;
        uint64_t offset;
        if (!appendRecord(copy, record, offset)) {
            result.failed = true;
            return;
        }
        if (record.isMessageId()) {
            result.entries.push_back({dupeIdCrc(record.id()), static_cast<uint32_t>(offset)});
        }
    }
    if (store.readFailed || !flushAppends(copy)) result.failed = true;
}

bool writeIndex(DupeIndexFile& index, const std::vector<IndexEntry>& entries) {
    uint64_t size = entries.size() * sizeof(IndexEntry);
    return reserveDupeSpace(index.path, index.fd, index.sizeAtOpen, size) &&
           seekDupeFile(index.path, index.fd, 0) &&
           writeIndexEntries(index, entries.data(), entries.size()) &&
           setDupeFileSize(index.path, index.fd, size) && syncDupeFile(index.path, index.fd);
}

}  // namespace

int rebuildDupeDatabase(const std::string& directory, uint32_t maxAgeSeconds) {
    const bool purge = maxAgeSeconds > 0;
    uint64_t cutoff = 0;
    if (purge) {
        auto now = static_cast<uint64_t>(time(nullptr));
        cutoff = now > maxAgeSeconds ? now - maxAgeSeconds : 0;
    }

    DupeDataFile store;
    DupeDataFile copy;
    DupeIndexFile index;
    auto storePath = makeDupePath(directory, kDupeStoreName);
    if (!storePath || !openDupeDataFile(*storePath, true, false, true, store)) return 0;
    auto copyPath = makeDupePath(directory, kDupeCopyName);
    if (!copyPath || !openDupeDataFile(*copyPath, true, true, false, copy)) return 0;
    auto indexPath = makeDupePath(directory, kDupeIndexName);
    if (!indexPath || !openDupeIndexFile(*indexPath, true, false, false, index)) {
        closeDupeDataFile(copy);
        ::unlink(copyPath->c_str());
        return 0;
    }

    if (purge) {
        logMessage(117);
        printConsole(24);
    } else {
        logMessage(116);
        printConsole(22);
    }
    startProgress(0, 100, 26);
    CopyResult result;
    // The old index tells how many ids to expect, so the entry array is
    // allocated once (it still grows when the store holds more).
    size_t expected = static_cast<size_t>(
        std::min<uint64_t>(index.sizeAtOpen / sizeof(IndexEntry), store.endOffset / 3));
    try {
        copyStore(store, copy, cutoff, expected, result);
    } catch (...) {
        // A signal: the store and the index are still untouched.
        endProgress();
        copy.writeBufferUsed = 0;
        closeDupeDataFile(copy);
        ::unlink(copyPath->c_str());
        throw;
    }
    endProgress();
    releaseReadBuffer(store);

    if (result.failed || !syncDupeFile(copy.path, copy.fd)) {
        // Nothing is lost: the store and its index stay as they were.
        copy.writeBufferUsed = 0;
        closeDupeDataFile(copy);
        ::unlink(copyPath->c_str());
        return 0;
    }
    if (result.validBytes < store.endOffset) logMessage(119, store.path.c_str());

    printConsole(27);
    std::sort(result.entries.begin(), result.entries.end(),
              [](const IndexEntry& a, const IndexEntry& b) { return a.crc < b.crc; });
    printConsole(28);

    // The copy takes the store's place in one step; the old store stays
    // locked until it is closed below.
    if (::rename(copyPath->c_str(), storePath->c_str()) != 0) {
        logMessage(122, copyPath->c_str(), storePath->c_str(), static_cast<unsigned>(errno));
        return 0;
    }
    bool indexWritten = writeIndex(index, result.entries);
    auto kept = static_cast<uint32_t>(result.entries.size());
    closeDupeDataFile(copy);
    closeDupeDataFile(store);
    closeDupeIndexFile(index);
    if (!indexWritten) logMessage(120, indexPath->c_str());

    if (purge) {
        logMessage(118, result.readCount - kept, result.readCount);
        printConsole(25, result.readCount - kept, result.readCount);
    } else {
        printConsole(23, result.readCount);
    }
    return indexWritten ? 1 : 0;
}

}  // namespace tanvik
