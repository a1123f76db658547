// The dupe-check files: the id store "NEWSIDS.DAT" (variable-length
// records), its index "NEWSNDX.DAT" (8-byte entries sorted by CRC) and the
// rebuild copy "NEWSIDS.TMP"; their byte formats and record-level I/O.
//
// Store record: type (1 = message-id, 2 = time mark), length n, n data bytes.
// A message-id record carries 1 to 255 id bytes; a time mark carries a 32-bit
// little-endian count of seconds since 1970 (read as unsigned). Index entry:
// 32-bit little-endian CRC of the id, 32-bit little-endian offset of its
// record in the store.
//
// Every failure is logged here (messages 104 to 115) and returned; nothing
// throws but a signal that ends the run while a lock is waited for.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tanvik {

constexpr const char* kDupeStoreName = "NEWSIDS.DAT";
constexpr const char* kDupeIndexName = "NEWSNDX.DAT";
constexpr const char* kDupeCopyName = "NEWSIDS.TMP";

constexpr uint8_t kRecordMessageId = 1;
constexpr uint8_t kRecordTimeMark = 2;
constexpr size_t kMaxDupeIdLength = 255;
constexpr size_t kMaxRecordSize = kMaxDupeIdLength + 2;
constexpr size_t kTimeMarkSize = 6;
constexpr size_t kDupeReadBufferSize = 16384;
// Offsets in the index are 32 bits wide: the store never grows past this.
constexpr uint64_t kMaxStoreSize = 0xFFFFFFFFull;

// One store record as it lies on disk: type, length, data.
struct DupeRecord {
    uint8_t image[kMaxRecordSize] = {};

    uint8_t type() const { return image[0]; }
    uint8_t length() const { return image[1]; }
    const uint8_t* data() const { return image + 2; }
    size_t size() const { return image[1] + 2u; }
    std::string_view id() const { return {reinterpret_cast<const char*>(image + 2), image[1]}; }
    // A valid message-id record (type 1, 1 to 255 bytes).
    bool isMessageId() const { return type() == kRecordMessageId && length() >= 1; }
    // A valid time mark (type 2, 4 bytes).
    bool isTimeMark() const { return type() == kRecordTimeMark && length() == 4; }
    uint32_t timeMark() const;
};

// Builds the record of a message-id (cut to its first 255 bytes).
DupeRecord makeIdRecord(std::string_view id);
// Builds a time mark for `seconds` since 1970 (kept to 32 bits, unsigned).
DupeRecord makeTimeMark(uint64_t seconds);

// The CRC used for the index: over at most the first 255 bytes of the id.
uint32_t dupeIdCrc(std::string_view id);

// One index entry in host byte order; the array loaded from the index file
// is exactly its bytes (converted on big-endian hosts).
struct IndexEntry {
    uint32_t crc;
    uint32_t offset;
};
static_assert(sizeof(IndexEntry) == 8);

// An open store file (or the rebuild copy).
struct DupeDataFile {
    std::string path;
    int fd = -1;
    uint64_t endOffset = 0;  // size at open, grown by every append
    uint64_t position = 0;   // last set or advanced by this program
    // Sequential reads (allocated at the first readNextRecord).
    std::unique_ptr<uint8_t[]> readBuffer;
    size_t bufferNext = 0;
    size_t bufferCount = 0;
    // Set when a front-to-back pass ended on a read error rather than at
    // the end of the file or on a partial last record.
    bool readFailed = false;
    // Buffered appends (see startBufferedAppends); empty when unbuffered.
    std::unique_ptr<uint8_t[]> writeBuffer;
    size_t writeBufferUsed = 0;
    // Where the write-back of buffered appends has not been started yet.
    uint64_t writebackFrom = 0;

    DupeDataFile() = default;
    DupeDataFile(const DupeDataFile&) = delete;
    DupeDataFile& operator=(const DupeDataFile&) = delete;
    ~DupeDataFile();
};

// An open index file.
struct DupeIndexFile {
    std::string path;
    int fd = -1;
    uint64_t sizeAtOpen = 0;
    std::unique_ptr<IndexEntry[]> entries;  // after loadIndex
    size_t count = 0;

    DupeIndexFile() = default;
    DupeIndexFile(const DupeIndexFile&) = delete;
    DupeIndexFile& operator=(const DupeIndexFile&) = delete;
    ~DupeIndexFile();
};

// "directory/name". The directory is created (one level) when missing; a
// path that cannot be created or is not a directory logs message 104.
std::optional<std::string> makeDupePath(const std::string& directory, const char* name);

// Opens a dupe-check file for reading and writing, close-on-exec, holding an
// exclusive flock; while another process holds it, it is waited for with
// console text 29 ("Waiting for dupe-check file ...") and 21 ("clear").
// Replace mode empties the file (after the lock is held); otherwise it is
// created when missing, with message 107 when `reportCreation`.
bool openDupeFile(const std::string& path, bool sequential, bool replace, bool reportCreation,
                  int& fd, uint64_t& size);
bool openDupeDataFile(const std::string& path, bool sequential, bool replace, bool reportCreation,
                      DupeDataFile& file);
bool openDupeIndexFile(const std::string& path, bool sequential, bool replace, bool reportCreation,
                       DupeIndexFile& file);

// Reads the record at `offset` (one read of at most 257 bytes).
bool readRecordAt(DupeDataFile& file, uint64_t offset, DupeRecord& record);

// Writes a record at the end of the file; `offset` receives where it went.
// A failed write (message 111 or 112) leaves the file as it was.
// With buffered appends on, the bytes reach the file at the latest at
// flushAppends (errors surface there or at the append that fills the buffer).
// Buffered appends also start the write-back of every few megabytes, so that
// the sync at the end of a large copy finds little left to write.
bool appendRecord(DupeDataFile& file, const DupeRecord& record, uint64_t& offset);
void startBufferedAppends(DupeDataFile& file);
bool flushAppends(DupeDataFile& file);

// Writes entries at the index file's current position (one write).
bool writeIndexEntries(DupeIndexFile& file, const IndexEntry* entries, size_t count);

// Reads the whole index into `entries`.
bool loadIndex(DupeIndexFile& file);

// The next record of a front-to-back pass through the 16,384-byte buffer;
// false at the end, on a partial last record, or after an error.
bool readNextRecord(DupeDataFile& file, DupeRecord& record);
void releaseReadBuffer(DupeDataFile& file);

// Sets the file size; logs message 111 and the reason on failure.
bool setDupeFileSize(const std::string& path, int fd, uint64_t size);
// Flushes to disk; logs message 111 and the reason on failure.
bool syncDupeFile(const std::string& path, int fd);
// Syncs the directory of `path` after a rename in it; logs message 111 and
// the reason on failure (the rename itself has happened).
void syncDirectory(const std::string& path);
// Seeks; logs message 110 on failure (code 0 when it lands elsewhere).
bool seekDupeFile(const std::string& path, int fd, uint64_t offset);

void closeDupeDataFile(DupeDataFile& file);
void closeDupeIndexFile(DupeIndexFile& file);

}  // namespace tanvik
