#include "dupe/dupe_rebuild.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "dupe/crc_buckets.h"
#include "dupe/dupe_files.h"
#include "log/console.h"
#include "log/log.h"
#include "support/file_io.h"
#include "support/signals.h"

namespace tanvik {

namespace {

constexpr const char* kIndexCopyName = "NEWSNDX.TMP";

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

// Indexes the store where it stands: true when it holds nothing that a
// copy would drop (ids before the first time mark, invalid data, a partial
// record at the end), so that it can stay as it is and only the index is
// made anew. `result` then holds every id with its offset in the store.
bool indexStoreInPlace(DupeDataFile& store, size_t expectedIds, CopyResult& result) {
    result.entries.reserve(expectedIds);
    bool timed = false;
    uint64_t offset = 0;
    DupeRecord record;
    while (readNextRecord(store, record)) {
        if ((result.readCount & 0xFFF) == 0) checkSignal();
        if (record.isTimeMark()) {
            timed = true;
            offset += kTimeMarkSize;
            continue;
        }
        if (!record.isMessageId() || !timed) return false;
        ++result.readCount;
        advanceProgress(1);
        result.entries.push_back({dupeIdCrc(record.id()), static_cast<uint32_t>(offset)});
        offset += record.size();
    }
    result.validBytes = offset;
    return !store.readFailed && offset == store.endOffset;
}

// Writes the sorted index under its temporary name and puts it on disk.
bool writeIndexCopy(const std::string& path, const std::vector<IndexEntry>& entries, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        logFailure(errno, 106, path.c_str(), static_cast<unsigned>(errno));
        return false;
    }
    (void)::fchmod(fd, mode);
    DupeIndexFile copy;
    copy.path = path;
    copy.fd = fd;
    return writeIndexEntries(copy, entries.data(), entries.size()) &&
           syncDupeFile(copy.path, copy.fd);
}

bool renameInto(const std::string& from, const std::string& to) {
    if (renameFile(from, to) == 0) return true;
    int error = errno;
    logMessage(122, from.c_str(), to.c_str(), static_cast<unsigned>(error));
    logReason(error);
    return false;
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
    if (!copyPath) return 0;
    if (!openDupeDataFile(*copyPath, true, true, false, copy)) {
        ::unlink(copyPath->c_str());
        return 0;
    }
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
    // A REINDEX of a store that a copy would not change keeps the store and
    // writes only the index; otherwise the store is copied without what it
    // cannot keep, and both files are replaced.
    bool inPlace = false;
    try {
        if (!purge) inPlace = indexStoreInPlace(store, expected, result);
        if (!inPlace) {
            releaseReadBuffer(store);
            result = CopyResult{};
            copyStore(store, copy, cutoff, expected, result);
        }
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

    if (!inPlace && (result.failed || !syncDupeFile(copy.path, copy.fd))) {
        // Nothing is lost: the store and its index stay as they were.
        copy.writeBufferUsed = 0;
        closeDupeDataFile(copy);
        ::unlink(copyPath->c_str());
        return 0;
    }
    if (result.validBytes < store.endOffset) logMessage(119, store.path.c_str());

    printConsole(27);
    sortIndexEntries(result.entries.data(), result.entries.size());
    printConsole(28);

    // Both new files are whole on disk before either takes its place: the
    // copy first, then the index. A run that dies between the two renames
    // leaves an index that does not match the store, which the next opening
    // finds and makes again.
    struct stat info;
    mode_t mode = ::fstat(index.fd, &info) == 0 ? (info.st_mode & 07777) : 0644;
    auto indexCopyPath = makeDupePath(directory, kIndexCopyName);
    bool indexWritten = indexCopyPath && writeIndexCopy(*indexCopyPath, result.entries, mode);
    if (!indexWritten) {
        // Nothing has changed: the store and its index stay as they were.
        logMessage(120, indexPath->c_str());
        if (indexCopyPath) ::unlink(indexCopyPath->c_str());
        copy.writeBufferUsed = 0;
        closeDupeDataFile(copy);
        ::unlink(copyPath->c_str());
        return 0;
    }
    if (inPlace) {
        copy.writeBufferUsed = 0;
        closeDupeDataFile(copy);
        ::unlink(copyPath->c_str());
    } else if (!renameInto(*copyPath, *storePath)) {
        ::unlink(indexCopyPath->c_str());
        copy.writeBufferUsed = 0;
        closeDupeDataFile(copy);
        ::unlink(copyPath->c_str());
        return 0;
    }
    if (!renameInto(*indexCopyPath, *indexPath)) {
        logMessage(120, indexPath->c_str());
        ::unlink(indexCopyPath->c_str());
        indexWritten = false;
    }
    syncDirectory(*storePath);
    auto kept = static_cast<uint32_t>(result.entries.size());
    closeDupeDataFile(copy);
    closeDupeDataFile(store);
    closeDupeIndexFile(index);

    if (purge) {
        logMessage(118, result.readCount - kept, result.readCount);
        printConsole(25, result.readCount - kept, result.readCount);
    } else {
        printConsole(23, result.readCount);
    }
    return indexWritten ? 1 : 0;
}

}  // namespace tanvik
