/*
 * Opens, locks, reads, appends to and closes the store of length-prefixed records and the index of
 * fixed-size entries. Both openers go through one routine that creates, locks and checks the file,
 * and then fill in their own struct. For the store, `endOffset` is the logical end and `position`
 * is where the descriptor stands. Appends, seeks and sequential reads keep the two in step, and a
 * positioned read or a failure marks the position unknown. Buffered appends count in `endOffset`
 * before the file holds them, so they must be flushed before anything reads them back. Failures
 * are logged here, and callers mostly see just false.
 */
#include "dupe/dupe_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <vector>

#include "log/console.h"
#include "log/log.h"
#include "support/crc32.h"
#include "support/file_io.h"
#include "support/signals.h"

namespace tanvik {

namespace {

// Differs from every offset a store can end at, so the comparison with `endOffset` before an
// append fails and forces a seek.
constexpr uint64_t kUnknownPosition = ~0ull;
constexpr size_t kWriteBufferSize = 1 << 16;
constexpr uint64_t kWritebackStep = 8 << 20;
// Bounds both retry cases in openDupeFile: losing the race to create the file, and locking a file
// that was renamed away meanwhile.
constexpr int kOpenAttempts = 5;
constexpr int kTextClear = 21;
constexpr int kTextWaitingForDupeFile = 29;

unsigned code(int error) {
    return static_cast<unsigned>(error);
}

// Writes all bytes through the file layer. Returns the count written;
// `error` receives the errno of a failed write, or 0.
size_t writeFull(int fd, const void* bytes, size_t count, int& error) {
    // `done` is filled in even when the write fails, which lets writeAtEnd know whether there are
    // bytes to take back.
    size_t done = 0;
    error = writeAll(fd, bytes, count, done) ? 0 : errno;
    return done;
}

// Logs a failed write of a dupe-check file with its reason.
void writeFailed(const std::string& path, int error) {
    logFailure(error, 111, path.c_str(), code(error));
}

// Reads until `count` bytes or the end of the file. Returns the count read,
// or -1 with errno set.
ssize_t readFull(int fd, void* bytes, size_t count) {
    auto* p = static_cast<uint8_t*>(bytes);
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::read(fd, p + done, count - done);
        if (n < 0) {
            // A signal handler can interrupt the read before any byte arrives; that is no failure,
            // so the read is tried again.
            if (errno == EINTR) continue;
            return -1;
        }
        // End of file: the caller gets a count below `count`, not an error.
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

void toLittleEndian(IndexEntry* entries, size_t count) {
    // The files hold both fields with the low byte first. A little-endian host already has them
    // that way, so the function does nothing there.
    if constexpr (std::endian::native == std::endian::big) {
        for (size_t i = 0; i < count; ++i) {
            entries[i].crc = __builtin_bswap32(entries[i].crc);
            entries[i].offset = __builtin_bswap32(entries[i].offset);
        }
    } else {
        (void)entries;
        (void)count;
    }
}

bool seekData(DupeDataFile& file, uint64_t offset) {
    if (!seekDupeFile(file.path, file.fd, offset)) {
        // After a failed seek the place of the descriptor is not relied on; the next append has to
        // seek again.
        file.position = kUnknownPosition;
        return false;
    }
    file.position = offset;
    return true;
}

// Writes `count` bytes at the end of the store. A write that fails takes
// back what it got down, so that no partial record garbles the records
// appended after it.
bool writeAtEnd(DupeDataFile& file, const uint8_t* bytes, size_t count) {
    // Sequential appends find the position at the end already and save the seek.
    if (file.position != file.endOffset && !seekData(file, file.endOffset)) return false;
    int error = 0;
    size_t written = writeFull(file.fd, bytes, count, error);
    if (error == 0 && written == count) {
        // Both offsets move only after the whole block is down, so `endOffset` never counts part
        // of a record.
        file.position += written;
        file.endOffset += written;
        return true;
    }
    if (error != 0) {
        writeFailed(file.path, error);
    } else {
        logMessage(112, file.path.c_str());
    }
    // With the end at 1000 and 25 of 40 bytes written, the file is cut back to 1000 and
    // `endOffset` stays 1000. Truncating does not move the descriptor, which still stands at 1025,
    // so the position becomes unknown and the next append seeks to 1000.
    if (written > 0) {
        (void)truncateFile(file.fd, file.endOffset);
        file.position = kUnknownPosition;
    } else {
        file.position += written;
    }
    return false;
}

// Takes the exclusive lock, waiting with the console texts while another
// process holds it; a signal while waiting ends the run (message 35).
bool lockDupeFile(const std::string& path, int fd) {
    // The first try does not block, so the waiting text appears only when another process really
    // holds the lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    // Errors other than a held lock go back to openDupeFile, which reads errno to log them.
    if (errno != EWOULDBLOCK) return false;
    printConsole(kTextWaitingForDupeFile, path.c_str());
    if (waitForFileLock(fd, LOCK_EX) != 0) {
        // Without a pending signal the wait itself failed, and the caller closes the descriptor.
        // With one, the descriptor is closed here, before the signal ends the run.
        if (pendingSignal() == 0) return false;
        ::close(fd);
        checkSignal();
    }
    printConsole(kTextClear);
    return true;
}

}  // namespace

uint32_t DupeRecord::timeMark() const {
    // Puts the four bytes together low byte first, the reverse of makeTimeMark, whatever the byte
    // order of the host.
    return static_cast<uint32_t>(image[2]) | static_cast<uint32_t>(image[3]) << 8 |
           static_cast<uint32_t>(image[4]) << 16 | static_cast<uint32_t>(image[5]) << 24;
}

DupeRecord makeIdRecord(std::string_view id) {
    DupeRecord record;
    // The length has to fit the single length byte: an id of 300 bytes is stored as its first 255,
    // with 255 as the length.
    size_t length = std::min(id.size(), kMaxDupeIdLength);
    record.image[0] = kRecordMessageId;
    record.image[1] = static_cast<uint8_t>(length);
    memcpy(record.image + 2, id.data(), length);
    return record;
}

DupeRecord makeTimeMark(uint64_t seconds) {
    DupeRecord record;
    // Only the low 32 bits of the time are kept. The value 0x00010203 is stored as the bytes 3, 2,
    // 1, 0 after the type and the length 4.
    auto value = static_cast<uint32_t>(seconds);
    record.image[0] = kRecordTimeMark;
    record.image[1] = 4;
    for (int i = 0; i < 4; ++i) record.image[2 + i] = static_cast<uint8_t>(value >> (8 * i));
    return record;
}

uint32_t dupeIdCrc(std::string_view id) {
    // Cuts the id exactly as makeIdRecord does, so the CRC of a long id equals the CRC of the id
    // read back from its record.
    return dupeCrc(id.data(), std::min(id.size(), kMaxDupeIdLength));
}

DupeDataFile::~DupeDataFile() {
    closeDupeDataFile(*this);
}
DupeIndexFile::~DupeIndexFile() {
    closeDupeIndexFile(*this);
}

std::optional<std::string> makeDupePath(const std::string& directory, const char* name) {
    struct stat info;
    bool ok = ::stat(directory.c_str(), &info) == 0;
    // EEXIST means another process made the directory after the first stat. The second stat then
    // fills `info` for the directory check below.
    if (!ok) {
        // A missing directory is created, one level only.
        ok = (::mkdir(directory.c_str(), 0755) == 0 || errno == EEXIST) &&
             ::stat(directory.c_str(), &info) == 0;
    }
    if (!ok || !S_ISDIR(info.st_mode)) {
        logMessage(104, directory.c_str());
        return std::nullopt;
    }
    std::string path = directory;
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    return path;
}

// Opens the file, creating it if needed, and returns it locked, with its size in `size`. On
// failure `fd` is -1 and the reason is logged. The lock belongs to the descriptor and goes when
// that is closed.
bool openDupeFile(const std::string& path, bool sequential, bool replace, bool reportCreation,
                  int& fd, uint64_t& size) {
    const int openFailure = replace ? 106 : 105;
    fd = -1;
    bool created = false;
    for (int attempt = 0;; ++attempt) {
        created = false;
        int handle = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (handle < 0 && errno == ENOENT) {
            // O_EXCL makes this succeed only for the process that really creates the file, so
            // `created` is exact and message 107 is not logged by two runs.
            handle = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_CREAT | O_EXCL, 0644);
            if (handle >= 0) {
                created = true;
            } else if (errno == EEXIST && attempt + 1 < kOpenAttempts) {
                // Another process created the file between the two opens; the next round opens it
                // as an existing one.
                continue;
            }
        }
        if (handle < 0) {
            logFailure(errno, openFailure, path.c_str(), code(errno));
            return false;
        }
        // Other writers are denied. Another run holding the files is waited
        // for, as for the message-base semaphore: going on without the dupe
        // check would take in every article that run has seen.
        if (!lockDupeFile(path, handle)) {
            int error = errno;
            ::close(handle);
            logFailure(error, openFailure, path.c_str(), code(error));
            return false;
        }
        // The holder before us may have renamed a new file into place while
        // we waited: make sure the locked file is the one the path names now.
        struct stat held, named;
        // Device and inode together identify a file. Without this check a run could hold the lock
        // on an index that a finishing run has just replaced by rename, and would then load
        // outdated entries.
        if (::fstat(handle, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            fd = handle;
            break;
        }
        ::close(handle);
        if (attempt + 1 >= kOpenAttempts) {
            logFailure(ESTALE, openFailure, path.c_str(), code(ESTALE));
            return false;
        }
    }
    // Emptied only once the lock is held; truncating at open would wipe a file another run is
    // still using.
    if (replace && truncateFile(fd, 0) != 0) {
        logFailure(errno, 106, path.c_str(), code(errno));
        ::close(fd);
        fd = -1;
        return false;
    }
    ::posix_fadvise(fd, 0, 0, sequential ? POSIX_FADV_SEQUENTIAL : POSIX_FADV_RANDOM);
    if (created && reportCreation) logMessage(107, path.c_str());
    struct stat info;
    // The size is taken after the lock and the truncation, so it includes what the previous holder
    // appended while this run waited.
    if (::fstat(fd, &info) != 0) {
        logFailure(errno, 108, path.c_str(), code(errno));
        ::close(fd);
        fd = -1;
        return false;
    }
    size = static_cast<uint64_t>(info.st_size);
    return true;
}

bool openDupeDataFile(const std::string& path, bool sequential, bool replace, bool reportCreation,
                      DupeDataFile& file) {
    // Closing first also drops the old lock. Locks of this kind conflict between two descriptors
    // of one process too, so reopening the same path would otherwise wait for itself.
    closeDupeDataFile(file);
    int fd;
    uint64_t size;
    if (!openDupeFile(path, sequential, replace, reportCreation, fd, size)) return false;
    file.path = path;
    file.fd = fd;
    file.endOffset = size;
    // A freshly opened descriptor stands at 0, so a pass by readNextRecord can begin without a
    // seek.
    file.position = 0;
    return true;
}

bool openDupeIndexFile(const std::string& path, bool sequential, bool replace, bool reportCreation,
                       DupeIndexFile& file) {
    closeDupeIndexFile(file);
    int fd;
    uint64_t size;
    if (!openDupeFile(path, sequential, replace, reportCreation, fd, size)) return false;
    file.path = path;
    file.fd = fd;
    file.sizeAtOpen = size;
    return true;
}

bool readRecordAt(DupeDataFile& file, uint64_t offset, DupeRecord& record) {
    // The type and length bytes must lie inside the store: with an end of 100, offset 98 passes
    // and 99 is refused. The test for less than 2 comes first because the unsigned subtraction
    // would wrap in an empty store.
    if (file.endOffset < 2 || offset > file.endOffset - 2) {
        logMessage(114, file.path.c_str(), static_cast<unsigned>(offset));
        return false;
    }
    // One positioned read: a lookup costs a single system call. It leaves
    // the file position alone, so the next positioned operation seeks.
    ssize_t n;
    do {
        n = ::pread(file.fd, record.image, kMaxRecordSize, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    file.position = kUnknownPosition;
    if (n < 0) {
        logFailure(errno, 108, file.path.c_str(), code(errno));
        return false;
    }
    // Near the end of the store the read returns fewer bytes than asked for, which is fine as long
    // as this record is whole. The test for 2 bytes comes first, since size() depends on the
    // length byte. The record type is left for the caller to check.
    if (n < 2 || static_cast<size_t>(n) < record.size()) {
        logMessage(109, file.path.c_str());
        return false;
    }
    return true;
}

// Appends one record and gives its offset for the index. The size limit is checked before anything
// changes, so a refused record leaves both the store and `offset` as they were.
bool appendRecord(DupeDataFile& file, const DupeRecord& record, uint64_t& offset) {
    size_t size = record.size();
    if (file.endOffset + size > kMaxStoreSize) {
        logFailure(EFBIG, 111, file.path.c_str(), code(EFBIG));
        return false;
    }
    if (file.writeBuffer) {
        // A record has at most 257 bytes, so it always fits once the buffer has been flushed.
        if (file.writeBufferUsed + size > kWriteBufferSize && !flushAppends(file)) return false;
        memcpy(file.writeBuffer.get() + file.writeBufferUsed, record.image, size);
        file.writeBufferUsed += size;
        // The offset is where the record will land. With 1000 bytes in the file and an empty
        // buffer, a 30-byte record gets 1000 and the next one 1030, though neither is in the file
        // yet.
        offset = file.endOffset;
        file.endOffset += size;
        return true;
    }
    offset = file.endOffset;
    return writeAtEnd(file, record.image, size);
}

void startBufferedAppends(DupeDataFile& file) {
    // A repeated call keeps the buffer and the records in it.
    if (!file.writeBuffer) {
        file.writeBuffer = std::make_unique_for_overwrite<uint8_t[]>(kWriteBufferSize);
        file.writeBufferUsed = 0;
    }
    file.writebackFrom = file.endOffset;
}

bool flushAppends(DupeDataFile& file) {
    if (!file.writeBuffer || file.writeBufferUsed == 0) return true;
    size_t used = file.writeBufferUsed;
    // Emptied before the write, so a failed flush is not repeated by the one at closing. The
    // buffered records are then dropped, and the offsets given out for them no longer name
    // anything.
    file.writeBufferUsed = 0;
    // writeAtEnd writes at `endOffset` and adds the count itself: with 300 bytes buffered the end
    // goes from 1300 to 1000 and, after the write, to 1300 again.
    file.endOffset -= used;  // back to what the file really holds
    if (!writeAtEnd(file, file.writeBuffer.get(), used)) return false;
    // The step is 8 MiB and a flush writes at most 64 KiB, so at least 128 flushes pass between
    // hints. Starting the disk writes early leaves less for the final sync to wait for.
    if (file.endOffset - file.writebackFrom >= kWritebackStep) {
        // Only a hint to the kernel: failures show at the sync.
        (void)::sync_file_range(file.fd, static_cast<off_t>(file.writebackFrom),
                                static_cast<off_t>(file.endOffset - file.writebackFrom),
                                SYNC_FILE_RANGE_WRITE);
        file.writebackFrom = file.endOffset;
    }
    return true;
}

// Writes at the current position of the descriptor and takes nothing back on failure, so the
// target should be a file the caller can discard, as writeIndexFile does with its temporary copy.
bool writeIndexEntries(DupeIndexFile& file, const IndexEntry* entries, size_t count) {
    if (count == 0) return true;
    const void* bytes = entries;
    std::vector<IndexEntry> swapped;
    if constexpr (std::endian::native == std::endian::big) {
        // The caller's entries are const and stay in host order; only this copy is swapped.
        swapped.assign(entries, entries + count);
        toLittleEndian(swapped.data(), count);
        bytes = swapped.data();
    }
    int error = 0;
    size_t written = writeFull(file.fd, bytes, count * sizeof(IndexEntry), error);
    if (error != 0) {
        writeFailed(file.path, error);
        return false;
    }
    if (written != count * sizeof(IndexEntry)) {
        logMessage(112, file.path.c_str());
        return false;
    }
    return true;
}

bool loadIndex(DupeIndexFile& file) {
    // The old entries go first and the new ones are put in place only when completely read, so a
    // failure leaves an empty index, not a half-filled one.
    file.entries.reset();
    file.count = 0;
    struct stat info;
    if (::fstat(file.fd, &info) != 0) {
        logFailure(errno, 108, file.path.c_str(), code(errno));
        return false;
    }
    auto size = static_cast<uint64_t>(info.st_size);
    // An entry takes 8 bytes: a file of 8000 bytes gives 1000 entries, while one of 8004 is
    // refused as damaged.
    if (size % sizeof(IndexEntry) != 0) {
        logMessage(115, file.path.c_str(), static_cast<unsigned>(size));
        return false;
    }
    size_t count = size / sizeof(IndexEntry);
    if (count == 0) return true;
    auto entries = std::make_unique_for_overwrite<IndexEntry[]>(count);
    auto* bytes = reinterpret_cast<uint8_t*>(entries.get());
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(file.fd, bytes + done, size - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            logFailure(errno, 108, file.path.c_str(), code(errno));
            return false;
        }
        // The file became shorter after its size was taken. Without this exit the loop would never
        // end.
        if (n == 0) {
            logMessage(109, file.path.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    toLittleEndian(entries.get(), count);  // the same swap both ways
    file.entries = std::move(entries);
    file.count = count;
    return true;
}

// Gives the records one after another from the start of the store. False means either the end or a
// failure, and `readFailed` tells which. After releaseReadBuffer the next call begins a new pass
// at offset 0.
bool readNextRecord(DupeDataFile& file, DupeRecord& record) {
    if (!file.readBuffer) {
        file.readBuffer = std::make_unique_for_overwrite<uint8_t[]>(kDupeReadBufferSize);
        file.bufferNext = 0;
        file.bufferCount = 0;
        file.readFailed = false;
        if (file.position != 0 && !seekData(file, 0)) {
            file.readFailed = true;
            return false;
        }
    }
    uint8_t* buffer = file.readBuffer.get();
    auto complete = [&] {
        // The length byte is looked at only when two bytes are there; a record then needs its
        // length plus 2.
        return file.bufferCount >= 2 && file.bufferCount >= buffer[file.bufferNext + 1] + 2u;
    };
    if (!complete()) {
        // A record can straddle two reads. If 10 of its 30 bytes are left, they move to the front
        // and the read continues right behind them.
        memmove(buffer, buffer + file.bufferNext, file.bufferCount);
        file.bufferNext = 0;
        ssize_t n =
            readFull(file.fd, buffer + file.bufferCount, kDupeReadBufferSize - file.bufferCount);
        if (n < 0) {
            logFailure(errno, 108, file.path.c_str(), code(errno));
            file.position = kUnknownPosition;
            file.readFailed = true;
            return false;
        }
        file.position += static_cast<uint64_t>(n);
        file.bufferCount += static_cast<size_t>(n);
        if (!complete()) {
            // A partial record at the very end of the file ends the pass
            // quietly; anything else is a short read.
            if (file.position < file.endOffset) {
                logMessage(109, file.path.c_str());
                file.readFailed = true;
            }
            return false;
        }
    }
    size_t size = buffer[file.bufferNext + 1] + 2u;
    memcpy(record.image, buffer + file.bufferNext, size);
    file.bufferNext += size;
    file.bufferCount -= size;
    return true;
}

void releaseReadBuffer(DupeDataFile& file) {
    file.readBuffer.reset();
    file.bufferNext = 0;
    file.bufferCount = 0;
}

// Changes only the file. A caller with an open store has to set `endOffset` and `position` itself,
// as the rebuild and tail code do with the end.
bool setDupeFileSize(const std::string& path, int fd, uint64_t size) {
    if (truncateFile(fd, size) != 0) {
        writeFailed(path, errno);
        return false;
    }
    return true;
}

bool syncDupeFile(const std::string& path, int fd) {
    if (syncFile(fd) != 0) {
        writeFailed(path, errno);
        return false;
    }
    return true;
}

// Makes a rename of `path` last through a crash by syncing the directory that holds it. The rename
// has already happened by then, so a failure is logged but not returned.
void syncDirectory(const std::string& path) {
    if (syncDirectoryOf(path) != 0) writeFailed(path, errno);
}

bool seekDupeFile(const std::string& path, int fd, uint64_t offset) {
    off_t at = ::lseek(fd, static_cast<off_t>(offset), SEEK_SET);
    if (at < 0) {
        logFailure(errno, 110, path.c_str(), static_cast<unsigned>(offset), code(errno));
        return false;
    }
    // Landing elsewhere without an error has no errno, so message 110 carries 0 as the reason.
    if (static_cast<uint64_t>(at) != offset) {
        logMessage(110, path.c_str(), static_cast<unsigned>(offset), 0u);
        return false;
    }
    return true;
}

// Can be called again on a closed file, as the destructor and the opener do, because `fd` is -1 by
// then. Buffered appends are written before the descriptor goes, and closing it releases the lock.
void closeDupeDataFile(DupeDataFile& file) {
    if (file.fd >= 0) {
        flushAppends(file);
        ::close(file.fd);
    }
    file.fd = -1;
    file.readBuffer.reset();
    file.writeBuffer.reset();
    file.writeBufferUsed = 0;
    file.bufferNext = 0;
    file.bufferCount = 0;
}

void closeDupeIndexFile(DupeIndexFile& file) {
    if (file.fd >= 0) ::close(file.fd);
    file.fd = -1;
    // Frees the loaded entries as well, so pointers into them must not be used after this.
    file.entries.reset();
    file.count = 0;
}

}  // namespace tanvik
