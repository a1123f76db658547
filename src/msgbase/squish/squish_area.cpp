// Squish areas: NAME.sqd (base header and message frames) and NAME.sqi (one
// index record per message). Changes to the base header, the chains and the
// index are made under an open-file-description write lock on byte 0 of the
// .sqd, as other programs sharing the base expect; the base header is read
// again after the lock is taken and written before it is released.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include "msgbase/area_engine.h"
#include "msgbase/file_io.h"
#include "msgbase/squish/squish_format.h"

namespace tanvik {

namespace {

using namespace squish;

constexpr int kLockWaitMs = 5000;
constexpr uint32_t kIndexBlock = 1024;      // index records read at a time
constexpr uint32_t kFrameReadAhead = 4096;  // bytes read with a frame header
constexpr int kFreeChainVisits = 64;        // free frames tried for reuse
constexpr uint64_t kMaxOffset = 0xFFFFFFFFull;
constexpr uint64_t kKeepFrameBytes = 64 << 10;  // last frame kept for the next link
constexpr size_t kReadAheadBytes = 64 << 10;

class SquishArea;

std::map<std::pair<dev_t, ino_t>, SquishArea*>& openBases() {
    static std::map<std::pair<dev_t, ino_t>, SquishArea*> bases;
    return bases;
}

// The header with its text fields cut to width - 1 bytes and zero-padded,
// however the caller filled them.
MsgHeader normalisedText(const MsgHeader& header) {
    MsgHeader h = header;
    char from[kFromNameSize + 1] = {}, to[kToNameSize + 1] = {}, subject[kSubjectSize + 1] = {};
    memcpy(from, header.fromName, kFromNameSize);
    memcpy(to, header.toName, kToNameSize);
    memcpy(subject, header.subject, kSubjectSize);
    setHeaderText(h.fromName, from);
    setHeaderText(h.toName, to);
    setHeaderText(h.subject, subject);
    return h;
}

// A window of a file mapped into memory. While the area lock is held for the
// whole run (LockArea), the index records and the base header of each append
// are stored through mappings instead of one system call each: the stores
// land in the page cache at once, as a write would, so a process that dies
// loses nothing it has reported written. Index space is reserved with
// fallocate before it is used, so a full disk is reported by the append that
// needs the space; the reserve is given back when the area is closed.
class MappedFile {
  public:
    MappedFile(size_t window, uint64_t growth) : window_(window), growth_(growth) {}
    ~MappedFile() { unmap(); }

    void attach(int fd, uint64_t size) {
        unmap();
        fd_ = fd;
        size_ = size;
    }
    void unmap() {
        if (base_ != nullptr) munmap(base_, len_);
        base_ = nullptr;
        len_ = 0;
    }
    uint64_t size() const { return size_; }
    void setSize(uint64_t size) {
        if (start_ + len_ > size) unmap();
        size_ = size;
    }
    bool covers(uint64_t ofs, size_t n) const {
        return base_ != nullptr && ofs >= start_ && ofs + n <= start_ + len_ && ofs + n <= size_;
    }
    // Pointer to [ofs, ofs + n), mapping (and with `grow`, reserving) as
    // needed; nullptr with errno set when that cannot be done.
    uint8_t* at(uint64_t ofs, size_t n, bool grow) {
        if (covers(ofs, n)) return base_ + (ofs - start_);
        uint64_t end = ofs + n;
        if (end > size_) {
            if (!grow) {
                errno = EINVAL;
                return nullptr;
            }
            uint64_t newSize = end + growth_;
            if (newSize > 0xFFFFFFFFull) newSize = std::max<uint64_t>(end, 0xFFFFFFFFull);
            int rc;
            do {
                rc = fallocate(fd_, 0, static_cast<off_t>(size_),
                               static_cast<off_t>(newSize - size_));
            } while (rc != 0 && errno == EINTR);
            if (rc != 0) return nullptr;
            size_ = newSize;
        }
        unmap();
        const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
        uint64_t start = ofs / page * page;
        uint64_t len = std::max<uint64_t>(window_, end - start);
        len = std::min<uint64_t>(len, size_ - start);
        void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_,
                       static_cast<off_t>(start));
        if (p == MAP_FAILED) return nullptr;
        base_ = static_cast<uint8_t*>(p);
        start_ = start;
        len_ = len;
        return base_ + (ofs - start_);
    }

  private:
    size_t window_;
    uint64_t growth_;
    int fd_ = -1;
    uint64_t size_ = 0;
    uint8_t* base_ = nullptr;
    uint64_t start_ = 0;
    size_t len_ = 0;
};

class SquishMessage : public Message {
  public:
    SquishMessage(Area* area, int mode) : Message(area), mode_(mode) {}

    int32_t textLength() override;
    int32_t controlLength() override;
    int32_t read(MsgHeader* header, uint32_t textOffset, uint32_t textBytes, char* text,
                 uint32_t controlBytes, char* control) override;
    int write(int append, const MsgHeader* header, const char* text, uint32_t textLength,
              uint32_t totalTextLength, uint32_t controlLength, const char* control) override;
    int close() override;

    SquishArea* sq() const;

    int mode_;
    uint32_t number_ = 0;
    uint32_t ofs_ = 0;
    FrameHeader frame_;
    std::vector<uint8_t> head_;  // frame bytes read ahead, from the frame header on
    // A new message once its frame exists.
    bool created_ = false;
    uint32_t textTotal_ = 0;
    uint32_t textWritten_ = 0;
};

class SquishArea : public Area {
  public:
    SquishArea(std::string path, bool echo) : Area(std::move(path), echo) {}
    ~SquishArea() override {
        if (registered_) openBases().erase(key_);
        leaveMapped();
        if (sqd_ >= 0) ::close(sqd_);
        if (sqi_ >= 0) ::close(sqi_);
    }

    bool openFiles(int mode);

    int lock() override;
    int setLimits(uint32_t maxMessages, uint32_t skipMessages, uint32_t maxAgeDays) override;
    uint32_t count() override;
    uint32_t highest() override;
    uint32_t nextUid() override { return refresh() ? base_.uid : 0; }
    uint32_t highWater() override;
    int setHighWater(uint32_t number) override;
    uint32_t numberToUid(uint32_t number) override;
    uint32_t uidToNumber(uint32_t uid, int rounding) override;
    Message* openMessage(int mode, uint32_t number) override;
    int kill(uint32_t number) override;
    int flush() override;
    int close() override;

    // Takes the lock (nested calls are counted) and reads the base header.
    bool acquire();
    void release();
    bool refresh();
    bool readBase();
    bool writeBase();
    bool readIndex(uint32_t number, IndexRecord& rec);
    bool writeIndex(uint32_t number, const IndexRecord& rec);
    bool readFrame(uint32_t ofs, FrameHeader& frame);
    bool writeFrame(uint32_t ofs, const FrameHeader& frame);
    bool deleteLocked(uint32_t number);
    bool allocateFrame(uint32_t total, uint32_t& ofs, uint32_t& frameLength, bool& atEnd);
    bool appendFrame(SquishMessage& msg, const MsgHeader& header, const char* text,
                     uint32_t textLength, uint32_t totalText, uint32_t controlLength,
                     const char* control);
    bool ioFail(const char* what);
    bool corrupt(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void dropIndexCache() { cacheCount_ = 0; }
    bool frameInside(uint32_t ofs) const {
        return ofs >= base_.len && uint64_t(ofs) + kFrameHeaderSize <= base_.endFrame;
    }

    bool enterMapped();
    // With `trim`, gives back the space reserved beyond the frames and index.
    void leaveMapped(bool trim = true);
    bool writeAt(int fd, MappedFile& map, const void* data, size_t n, uint64_t ofs,
                 const char* what);

    int sqd_ = -1;
    int sqi_ = -1;
    std::pair<dev_t, ino_t> key_{};
    bool registered_ = false;
    bool mapped_ = false;
    MappedFile indexMap_{1u << 20, 64u << 10};
    uint8_t* basePage_ = nullptr;
    bool writable_ = true;
    BaseHeader base_;
    int lockDepth_ = 0;
    bool lockHeld_ = false;  // LockArea: held until the area is closed
    // Header of the last frame as this process last wrote it; trusted only
    // while the lock has been held throughout.
    uint32_t cachedLastOfs_ = 0;
    FrameHeader cachedLast_;
    std::vector<uint8_t> lastBytes_;  // the whole last frame, when small and ours
    // Frames read ahead for sequential reading while the lock is held
    // throughout, so that nobody else can change them.
    std::vector<uint8_t> readCache_;
    uint64_t readCacheStart_ = 0;
    bool readCacheValid_ = false;
    // Copies [ofs, ofs + n) from the read-ahead, filling it when needed;
    // false when it cannot serve the range.
    bool readAhead(uint64_t ofs, void* out, size_t n);
    bool unreadable_ = false;  // the base header went bad after opening
    std::vector<uint8_t> cache_;
    uint32_t cacheFirst_ = 0;
    uint32_t cacheCount_ = 0;
};

SquishArea* SquishMessage::sq() const {
    return static_cast<SquishArea*>(area_);
}

bool SquishArea::ioFail(const char* what) {
    apiErrorf(kErrFile, "%s: cannot %s (%s)", path_.c_str(), what, strerror(errno));
    return false;
}

bool SquishArea::corrupt(const char* format, ...) {
    char buf[512];
    va_list args;
    va_start(args, format);
    vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    apiErrorf(kErrCorrupt, "%s: corrupt Squish area: %s", path_.c_str(), buf);
    return false;
}

bool SquishArea::readBase() {
    uint8_t raw[kBaseSize];
    ssize_t n = preadAll(sqd_, raw, kBaseSize, 0);
    if (n < 0) return ioFail("read the base header");
    if (n != kBaseSize) return corrupt(".sqd shorter than its base header");
    BaseHeader b = decodeBase(raw);
    struct stat sd, si;
    if (fstat(sqd_, &sd) != 0 || fstat(sqi_, &si) != 0) return ioFail("query the area files");
    if (b.len < kBaseSize || b.len >= 1024) return corrupt("base header length %u", b.len);
    if (b.szSqhdr != kFrameHeaderSize) return corrupt("frame header size %u", b.szSqhdr);
    if (b.numMsg != b.highMsg) return corrupt("%u messages but highest %u", b.numMsg, b.highMsg);
    if (b.numMsg > kMaxMessages || uint64_t(b.numMsg) > uint64_t(b.uid) + 1)
        return corrupt("message count %u does not fit next uid %u", b.numMsg, b.uid);
    if (b.endFrame < b.len) return corrupt("end of frames %u inside the base header", b.endFrame);
    if (uint64_t(b.endFrame) > uint64_t(sd.st_size))
        return corrupt(".sqd truncated: %lld bytes, frames end at %u",
                       static_cast<long long>(sd.st_size), b.endFrame);
    for (uint32_t f : {b.beginFrame, b.lastFrame, b.freeFrame, b.lastFreeFrame}) {
        if (f != 0 && (f < b.len || uint64_t(f) + kFrameHeaderSize > b.endFrame))
            return corrupt("frame offset %u outside the frames", f);
    }
    if ((b.numMsg == 0) != (b.beginFrame == 0) || (b.numMsg == 0) != (b.lastFrame == 0))
        return corrupt("%u messages but message chain %u..%u", b.numMsg, b.beginFrame, b.lastFrame);
    if ((b.freeFrame == 0) != (b.lastFreeFrame == 0))
        return corrupt("free chain %u..%u", b.freeFrame, b.lastFreeFrame);
    if (uint64_t(si.st_size) < uint64_t(b.numMsg) * kIndexRecordSize)
        return corrupt(".sqi holds %lld records for %u messages",
                       static_cast<long long>(si.st_size / kIndexRecordSize), b.numMsg);
    if (!(b == base_)) dropIndexCache();
    base_ = b;
    return true;
}

bool SquishArea::writeBase() {
    uint8_t raw[kBaseSize];
    base_.highMsg = base_.numMsg;
    encodeBase(base_, raw);
    if (basePage_ != nullptr) {
        memcpy(basePage_, raw, kBaseSize);
        return true;
    }
    if (!pwriteAll(sqd_, raw, kBaseSize, 0)) return ioFail("write the base header");
    return true;
}

bool SquishArea::writeAt(int fd, MappedFile& map, const void* data, size_t n, uint64_t ofs,
                         const char* what) {
    if (mapped_) {
        uint8_t* p = map.at(ofs, n, true);
        if (p != nullptr) {
            memcpy(p, data, n);
            return true;
        }
        if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) return ioFail(what);
        leaveMapped(false);  // no mapping here: plain writes from now on
    }
    if (!pwriteAll(fd, data, n, ofs)) return ioFail(what);
    return true;
}

bool SquishArea::readAhead(uint64_t ofs, void* out, size_t n) {
    if (!lockHeld_ || n > kReadAheadBytes / 2) return false;
    if (!readCacheValid_ || ofs < readCacheStart_ ||
        ofs + n > readCacheStart_ + readCache_.size()) {
        if (ofs + n > base_.endFrame) return false;
        readCache_.resize(std::min<uint64_t>(kReadAheadBytes, base_.endFrame - ofs));
        ssize_t got = preadAll(sqd_, readCache_.data(), readCache_.size(), ofs);
        if (got < 0) {
            readCacheValid_ = false;
            return false;
        }
        readCache_.resize(static_cast<size_t>(got));
        readCacheStart_ = ofs;
        readCacheValid_ = true;
        if (ofs + n > readCacheStart_ + readCache_.size()) return false;
    }
    memcpy(out, readCache_.data() + (ofs - readCacheStart_), n);
    return true;
}

bool SquishArea::enterMapped() {
    if (mapped_ || !writable_) return true;
    struct stat sd, si;
    if (fstat(sqd_, &sd) != 0 || fstat(sqi_, &si) != 0) return true;
    void* p = mmap(nullptr, kBaseSize, PROT_READ | PROT_WRITE, MAP_SHARED, sqd_, 0);
    if (p == MAP_FAILED) return true;
    basePage_ = static_cast<uint8_t*>(p);
    indexMap_.attach(sqi_, static_cast<uint64_t>(si.st_size));
    mapped_ = true;
    return true;
}

void SquishArea::leaveMapped(bool trim) {
    if (!mapped_) return;
    mapped_ = false;
    indexMap_.unmap();
    munmap(basePage_, kBaseSize);
    basePage_ = nullptr;
    if (trim && !unreadable_) {
        uint64_t indexEnd = uint64_t(base_.numMsg) * kIndexRecordSize;
        if (indexMap_.size() > indexEnd && ftruncate(sqi_, off_t(indexEnd)) != 0)
            ioFail("shorten the .sqi file");
    }
}

bool SquishArea::refresh() {
    if (lockDepth_ > 0) return !unreadable_;
    if (!readBase()) {
        unreadable_ = true;
        return false;
    }
    unreadable_ = false;
    return true;
}

bool SquishArea::acquire() {
    if (lockDepth_ > 0) {
        ++lockDepth_;
        if (unreadable_) {
            --lockDepth_;
            return corrupt("base header unreadable");
        }
        return true;
    }
    if (!writable_) {
        apiErrorf(kErrFile, "%s: area is read-only", path_.c_str());
        return false;
    }
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLockWaitMs);
    int pauseMs = 1;
    while (fcntl(sqd_, F_OFD_SETLK, &fl) != 0) {
        if (errno != EAGAIN && errno != EACCES && errno != EINTR) return ioFail("lock the area");
        if (std::chrono::steady_clock::now() >= deadline) {
            apiErrorf(kErrBusy, "%s: area locked by another program", path_.c_str());
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        pauseMs = std::min(pauseMs * 2, 50);
    }
    lockDepth_ = 1;
    cachedLastOfs_ = 0;
    if (!readBase()) {
        unreadable_ = true;
        release();
        return false;
    }
    unreadable_ = false;
    return true;
}

void SquishArea::release() {
    if (lockDepth_ == 0 || --lockDepth_ > 0) return;
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    fcntl(sqd_, F_OFD_SETLK, &fl);
}

// Holds the area lock for one operation.
class LockGuard {
  public:
    explicit LockGuard(SquishArea& area) : area_(area), held_(area.acquire()) {}
    ~LockGuard() {
        if (held_) area_.release();
    }
    bool held() const { return held_; }

  private:
    SquishArea& area_;
    bool held_;
};

bool SquishArea::readIndex(uint32_t number, IndexRecord& rec) {
    if (number < cacheFirst_ || number >= cacheFirst_ + cacheCount_) {
        uint32_t first = number;
        uint32_t want = std::min(kIndexBlock, base_.numMsg - number + 1);
        cache_.resize(size_t(want) * kIndexRecordSize);
        ssize_t n =
            preadAll(sqi_, cache_.data(), cache_.size(), uint64_t(first - 1) * kIndexRecordSize);
        if (n < 0) {
            cacheCount_ = 0;
            return ioFail("read the index");
        }
        cacheFirst_ = first;
        cacheCount_ = static_cast<uint32_t>(n / kIndexRecordSize);
        if (cacheCount_ == 0) return corrupt("index shorter than %u records", number);
    }
    rec = decodeIndex(cache_.data() + size_t(number - cacheFirst_) * kIndexRecordSize);
    return true;
}

bool SquishArea::writeIndex(uint32_t number, const IndexRecord& rec) {
    uint8_t raw[kIndexRecordSize];
    encodeIndex(rec, raw);
    if (!writeAt(sqi_, indexMap_, raw, kIndexRecordSize, uint64_t(number - 1) * kIndexRecordSize,
                 "write the index"))
        return false;
    if (number >= cacheFirst_ && number < cacheFirst_ + cacheCount_)
        memcpy(cache_.data() + size_t(number - cacheFirst_) * kIndexRecordSize, raw,
               kIndexRecordSize);
    return true;
}

bool SquishArea::readFrame(uint32_t ofs, FrameHeader& frame) {
    if (!frameInside(ofs)) return corrupt("frame at %u outside the frames", ofs);
    uint8_t raw[kFrameHeaderSize];
    ssize_t n = preadAll(sqd_, raw, kFrameHeaderSize, ofs);
    if (n < 0) return ioFail("read a frame header");
    if (n != kFrameHeaderSize) return corrupt("frame at %u cut short", ofs);
    frame = decodeFrame(raw);
    if (frame.id != kFrameId) return corrupt("no frame signature at %u", ofs);
    if (uint64_t(ofs) + kFrameHeaderSize + frame.frameLength > base_.endFrame)
        return corrupt("frame at %u runs past the end of the frames", ofs);
    if (frame.next > base_.endFrame || frame.prev > base_.endFrame)
        return corrupt("frame at %u links outside the file", ofs);
    return true;
}

bool SquishArea::writeFrame(uint32_t ofs, const FrameHeader& frame) {
    uint8_t raw[kFrameHeaderSize];
    encodeFrame(frame, raw);
    if (!pwriteAll(sqd_, raw, kFrameHeaderSize, ofs)) return ioFail("write a frame header");
    return true;
}

bool SquishArea::openFiles(int mode) {
    std::string sqdName = path_ + ".sqd";
    std::string sqiName = path_ + ".sqi";
    const int flags = O_RDWR | O_CLOEXEC;
    sqd_ = ::open(sqdName.c_str(), flags);
    if (sqd_ < 0 && (errno == EACCES || errno == EROFS)) {
        sqd_ = ::open(sqdName.c_str(), O_RDONLY | O_CLOEXEC);
        writable_ = false;
    }
    if (sqd_ < 0 && errno == ENOENT && mode == kOpenCreate) {
        // Index first: a crash between the two leaves an empty .sqi, which a
        // later create accepts, and never a data file without an index.
        if (!makeDirectories(parentDirectory(path_))) return ioFail("create the directory");
        mode_t perms = echo_ ? 0666 : 0660;
        sqi_ = ::open(sqiName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, perms);
        if (sqi_ < 0) return ioFail("create the .sqi file");
        struct stat si;
        if (fstat(sqi_, &si) != 0) return ioFail("query the .sqi file");
        if (si.st_size != 0) return corrupt(".sqi present without .sqd");
        sqd_ = ::open(sqdName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, perms);
        if (sqd_ >= 0) {
            BaseHeader fresh;
            uint8_t raw[kBaseSize];
            encodeBase(fresh, raw);
            if (!pwriteAll(sqd_, raw, kBaseSize, 0) || fsync(sqd_) != 0) {
                ioFail("write the new base header");
                unlink(sqdName.c_str());
                return false;
            }
        } else if (errno == EEXIST) {
            // Another program created it meanwhile.
            sqd_ = ::open(sqdName.c_str(), flags);
        }
        if (sqd_ < 0) return ioFail("create the .sqd file");
        return readBase();
    }
    if (sqd_ < 0) {
        if (errno == ENOENT)
            apiErrorf(kErrFile, "%s: no such Squish area", path_.c_str());
        else
            ioFail("open the .sqd file");
        return false;
    }
    sqi_ = ::open(sqiName.c_str(), writable_ ? flags : (O_RDONLY | O_CLOEXEC));
    if (sqi_ < 0 && writable_ && (errno == EACCES || errno == EROFS)) {
        sqi_ = ::open(sqiName.c_str(), O_RDONLY | O_CLOEXEC);
        writable_ = false;
    }
    if (sqi_ < 0) {
        if (errno == ENOENT) return corrupt(".sqi file missing");
        return ioFail("open the .sqi file");
    }
    return readBase();
}

int SquishArea::lock() {
    if (lockHeld_) return 0;
    if (!acquire()) return -1;
    lockHeld_ = true;
    enterMapped();
    return 0;
}

int SquishArea::setLimits(uint32_t maxMessages, uint32_t skipMessages, uint32_t maxAgeDays) {
    uint16_t days = static_cast<uint16_t>(std::min<uint32_t>(maxAgeDays, 0xFFFF));
    if (!refresh()) return -1;
    if (base_.maxMsg == maxMessages && base_.skipMsg == skipMessages && base_.keepDays == days)
        return 0;
    LockGuard guard(*this);
    if (!guard.held()) return -1;
    base_.maxMsg = maxMessages;
    base_.skipMsg = skipMessages;
    base_.keepDays = days;
    return writeBase() ? 0 : -1;
}

uint32_t SquishArea::count() {
    if (!refresh()) return 0;
    return base_.numMsg;
}

uint32_t SquishArea::highest() {
    if (!refresh()) return kUnreadable;
    return base_.highMsg;
}

uint32_t SquishArea::highWater() {
    if (!refresh()) return 0;
    if (base_.highWater == 0) return 0;
    return uidToNumber(base_.highWater, kRoundPrevious);
}

int SquishArea::setHighWater(uint32_t number) {
    LockGuard guard(*this);
    if (!guard.held()) return -1;
    uint32_t uid = 0;
    if (number != 0) {
        IndexRecord rec;
        if (number > base_.numMsg) {
            apiErrorf(kErrNoSuchMessage, "%s: no message %u", path_.c_str(), number);
            return -1;
        }
        if (!readIndex(number, rec)) return -1;
        uid = rec.umsgid;
    }
    if (base_.highWater == uid) return 0;
    base_.highWater = uid;
    return writeBase() ? 0 : -1;
}

uint32_t SquishArea::numberToUid(uint32_t number) {
    if (!refresh()) return 0;
    IndexRecord rec;
    if (number == 0 || number > base_.numMsg) {
        apiErrorf(kErrNoSuchMessage, "%s: no message %u", path_.c_str(), number);
        return 0;
    }
    if (!readIndex(number, rec)) return 0;
    return rec.umsgid;
}

uint32_t SquishArea::uidToNumber(uint32_t uid, int rounding) {
    if (!refresh()) return 0;
    bool failed = false;
    uint32_t n = searchUid(base_.numMsg, uid, rounding, [&](uint32_t number) -> uint32_t {
        IndexRecord rec;
        if (failed || !readIndex(number, rec)) {
            failed = true;
            return 0xFFFFFFFFu;
        }
        return rec.umsgid;
    });
    return failed ? 0 : n;
}

Message* SquishArea::openMessage(int mode, uint32_t number) {
    if (mode == kMsgCreate) {
        if (number != 0) {
            apiErrorf(kErrBadArgument, "%s: messages are only created at the end", path_.c_str());
            return nullptr;
        }
        if (!writable_) {
            apiErrorf(kErrFile, "%s: area is read-only", path_.c_str());
            return nullptr;
        }
        return new SquishMessage(this, mode);
    }
    if (!refresh()) return nullptr;
    if (number == 0 || number > base_.numMsg) {
        apiErrorf(kErrNoSuchMessage, "%s: no message %u", path_.c_str(), number);
        return nullptr;
    }
    IndexRecord rec;
    if (!readIndex(number, rec)) return nullptr;
    if (rec.ofs == 0) {
        apiErrorf(kErrNoSuchMessage, "%s: message %u is being written", path_.c_str(), number);
        return nullptr;
    }
    if (!frameInside(rec.ofs)) {
        corrupt("index record %u points at %u, outside the frames", number, rec.ofs);
        return nullptr;
    }
    auto* msg = new SquishMessage(this, mode);
    msg->number_ = number;
    msg->ofs_ = rec.ofs;
    size_t want = std::min<uint64_t>(kFrameReadAhead, base_.endFrame - rec.ofs);
    msg->head_.resize(want);
    ssize_t n = readAhead(rec.ofs, msg->head_.data(), want)
                    ? static_cast<ssize_t>(want)
                    : preadAll(sqd_, msg->head_.data(), want, rec.ofs);
    const char* problem = nullptr;
    char detail[160];
    if (n < 0) {
        ioFail("read a message");
        delete msg;
        return nullptr;
    }
    msg->head_.resize(static_cast<size_t>(n));
    FrameHeader& f = msg->frame_;
    if (static_cast<size_t>(n) < kFrameHeaderSize) {
        problem = "frame cut short";
    } else {
        f = decodeFrame(msg->head_.data());
        if (f.id != kFrameId) {
            problem = "no frame signature";
        } else if (f.type == kFrameFree) {
            delete msg;
            apiErrorf(kErrNoSuchMessage, "%s: message %u points at a free frame", path_.c_str(),
                      number);
            return nullptr;
        } else if (f.type == kFrameUpdating) {
            delete msg;
            apiErrorf(kErrBusy, "%s: message %u is being updated", path_.c_str(), number);
            return nullptr;
        } else if (f.type != kFrameNormal) {
            problem = "unknown frame type";
        } else if (uint64_t(kMsgHeaderSize) + f.clen > f.msgLength) {
            problem = "control information longer than the message";
        } else if (f.msgLength > f.frameLength) {
            problem = "message longer than its frame";
        } else if (uint64_t(rec.ofs) + kFrameHeaderSize + f.frameLength > base_.endFrame) {
            problem = "frame runs past the end of the frames";
        } else if (static_cast<size_t>(n) <
                   std::min<uint64_t>(want, kFrameHeaderSize + uint64_t(f.msgLength))) {
            problem = "frame cut short";
        }
    }
    if (problem != nullptr) {
        snprintf(detail, sizeof detail, "message %u (frame at %u): %s", number, rec.ofs, problem);
        corrupt("%s", detail);
        delete msg;
        return nullptr;
    }
    return msg;
}

int32_t SquishMessage::textLength() {
    if (ofs_ == 0) {
        if (created_) return static_cast<int32_t>(textTotal_);
        apiErrorf(kErrBadArgument, "%s: message not written yet", area_->path().c_str());
        return -1;
    }
    uint32_t len = frame_.msgLength - kMsgHeaderSize - frame_.clen;
    return len > INT32_MAX ? -1 : static_cast<int32_t>(len);
}

int32_t SquishMessage::controlLength() {
    if (ofs_ == 0) {
        apiErrorf(kErrBadArgument, "%s: message not written yet", area_->path().c_str());
        return -1;
    }
    return frame_.clen > INT32_MAX ? -1 : static_cast<int32_t>(frame_.clen);
}

int32_t SquishMessage::read(MsgHeader* header, uint32_t textOffset, uint32_t textBytes, char* text,
                            uint32_t controlBytes, char* control) {
    if (ofs_ == 0 || created_) {
        apiErrorf(kErrBadArgument, "%s: message not open for reading", area_->path().c_str());
        return -1;
    }
    SquishArea* a = sq();
    // Reads `size` bytes at `pos` within the frame, from the read-ahead when
    // it holds them.
    auto fetch = [&](uint64_t pos, void* out, size_t size) -> bool {
        if (pos + size <= head_.size()) {
            memcpy(out, head_.data() + pos, size);
            return true;
        }
        ssize_t n = preadAll(a->sqd_, out, size, ofs_ + pos);
        if (n < 0) return a->ioFail("read a message");
        if (static_cast<size_t>(n) != size) return a->corrupt("message %u cut short", number_);
        return true;
    };
    if (header != nullptr) {
        uint8_t raw[kMsgHeaderSize];
        if (!fetch(kFrameHeaderSize, raw, kMsgHeaderSize)) return -1;
        *header = decodeMsgHeader(raw);
    }
    if (controlBytes > 0) {
        uint32_t n = std::min(controlBytes, frame_.clen);
        if (n > 0 && !fetch(kFrameHeaderSize + kMsgHeaderSize, control, n)) return -1;
    }
    uint32_t textLen = frame_.msgLength - kMsgHeaderSize - frame_.clen;
    if (textOffset >= textLen || textBytes == 0) return 0;
    uint32_t n = std::min(textBytes, textLen - textOffset);
    if (n > INT32_MAX) n = INT32_MAX;
    uint64_t pos = uint64_t(kFrameHeaderSize) + kMsgHeaderSize + frame_.clen + textOffset;
    if (!fetch(pos, text, n)) return -1;
    return static_cast<int32_t>(n);
}

bool SquishArea::allocateFrame(uint32_t total, uint32_t& ofs, uint32_t& frameLength, bool& atEnd) {
    // First fit from the free chain; a chain that does not hold together is
    // left alone and the frame goes to the end.
    uint32_t prev = 0, cur = base_.freeFrame;
    for (int visits = 0; cur != 0 && visits < kFreeChainVisits; ++visits) {
        FrameHeader f;
        if (!readFrame(cur, f) || f.type != kFrameFree || f.prev != prev) {
            clearApiError();
            break;
        }
        if (f.frameLength >= total) {
            FrameHeader pf, nf;
            if (f.prev != 0 && (!readFrame(f.prev, pf) || pf.type != kFrameFree)) break;
            if (f.next != 0 && (!readFrame(f.next, nf) || nf.type != kFrameFree)) break;
            if (f.prev != 0) {
                pf.next = f.next;
                if (!writeFrame(f.prev, pf)) return false;
            } else {
                base_.freeFrame = f.next;
            }
            if (f.next != 0) {
                nf.prev = f.prev;
                if (!writeFrame(f.next, nf)) return false;
            } else {
                base_.lastFreeFrame = f.prev;
            }
            ofs = cur;
            frameLength = f.frameLength;
            atEnd = false;
            return true;
        }
        prev = cur;
        cur = f.next;
    }
    clearApiError();
    uint64_t end = uint64_t(base_.endFrame) + kFrameHeaderSize + total;
    if (end > kMaxOffset) {
        apiErrorf(kErrFull, "%s: .sqd would grow past 4 GB", path_.c_str());
        return false;
    }
    ofs = base_.endFrame;
    frameLength = total;
    atEnd = true;
    return true;
}

bool SquishArea::appendFrame(SquishMessage& msg, const MsgHeader& header, const char* text,
                             uint32_t textLength, uint32_t totalText, uint32_t controlLength,
                             const char* control) {
    uint64_t total64 = uint64_t(kMsgHeaderSize) + controlLength + totalText;
    if (total64 > kMaxOffset) {
        apiErrorf(kErrBadArgument, "%s: message too large", path_.c_str());
        return false;
    }
    uint32_t total = static_cast<uint32_t>(total64);
    LockGuard guard(*this);
    if (!guard.held()) return false;
    readCacheValid_ = false;
    // Keep at most max_msg messages, sparing the first skip_msg.
    while (base_.maxMsg != 0 && base_.numMsg >= base_.maxMsg && base_.numMsg > base_.skipMsg) {
        if (!deleteLocked(base_.skipMsg + 1)) return false;
    }
    if (base_.numMsg >= kMaxMessages) {
        apiErrorf(kErrFull, "%s: area holds %u messages", path_.c_str(), base_.numMsg);
        return false;
    }
    if (base_.uid == 0xFFFFFFFFu) {
        apiErrorf(kErrFull, "%s: no uid left", path_.c_str());
        return false;
    }
    FrameHeader last;
    if (base_.lastFrame != 0 && base_.lastFrame == cachedLastOfs_) {
        last = cachedLast_;
    } else if (base_.lastFrame != 0) {
        if (!readFrame(base_.lastFrame, last)) return false;
        if (last.type != kFrameNormal)
            return corrupt("last frame %u is no message", base_.lastFrame);
    }
    uint32_t ofs, frameLength;
    bool atEnd;
    if (!allocateFrame(total, ofs, frameLength, atEnd)) return false;

    FrameHeader f;
    f.prev = base_.lastFrame;
    f.next = 0;
    f.frameLength = frameLength;
    f.msgLength = total;
    f.clen = controlLength;
    f.type = kFrameNormal;
    MsgHeader stored = normalisedText(header);
    stored.attributes |= kAttrUid;
    setReservedWord32(stored, kResUmsgid, base_.uid);
    uint8_t head[kFrameHeaderSize + kMsgHeaderSize];
    encodeFrame(f, head);
    encodeMsgHeader(stored, head + kFrameHeaderSize);
    uint32_t first = std::min(textLength, totalText);
    // The link from the old last frame rides along in the same write when
    // that frame lies right before the new one and its bytes are at hand.
    bool linkInWrite = atEnd && base_.lastFrame != 0 && base_.lastFrame == cachedLastOfs_ &&
                       !lastBytes_.empty() && uint64_t(cachedLastOfs_) + lastBytes_.size() == ofs;
    struct iovec iov[5];
    int parts = 0;
    uint64_t writeAt = ofs;
    if (linkInWrite) {
        last.next = ofs;
        encodeFrame(last, lastBytes_.data());
        iov[parts++] = {lastBytes_.data(), lastBytes_.size()};
        writeAt = cachedLastOfs_;
    }
    iov[parts++] = {head, sizeof head};
    iov[parts++] = {const_cast<char*>(control), controlLength};
    iov[parts++] = {const_cast<char*>(text), first};
    // Text still to come is reserved with zeros in the same write when short.
    static const uint8_t kZeros[4096] = {};
    uint32_t rest = totalText - first;
    bool zerosInWrite = atEnd && rest > 0 && rest <= sizeof kZeros;
    if (zerosInWrite) iov[parts++] = {const_cast<uint8_t*>(kZeros), rest};
    if (!pwritevAll(sqd_, iov, parts, writeAt)) return ioFail("write a message");
    if (atEnd && rest > 0 && !zerosInWrite) {
        // Reserve the whole frame now; later pieces fill it.
        char zero = 0;
        if (!pwriteAll(sqd_, &zero, 1, uint64_t(ofs) + kFrameHeaderSize + total - 1))
            return ioFail("extend the .sqd file");
    }
    IndexRecord rec;
    rec.ofs = ofs;
    rec.umsgid = base_.uid;
    rec.hash = squishHash(stored.toName, kToNameSize) |
               ((stored.attributes & kAttrRead) ? 0x80000000u : 0);
    if (!writeIndex(base_.numMsg + 1, rec)) return false;
    if (base_.lastFrame == 0) {
        base_.beginFrame = ofs;
    } else if (!linkInWrite) {
        last.next = ofs;
        if (!writeFrame(base_.lastFrame, last)) return false;
    }
    base_.lastFrame = ofs;
    if (atEnd) base_.endFrame = ofs + kFrameHeaderSize + total;
    base_.numMsg += 1;
    base_.uid += 1;
    cachedLastOfs_ = 0;
    if (!writeBase()) return false;
    cachedLastOfs_ = ofs;
    cachedLast_ = f;
    lastBytes_.clear();
    if (atEnd && kFrameHeaderSize + uint64_t(total) <= kKeepFrameBytes) {
        // Mirrors the frame as written; later pieces are copied in too.
        lastBytes_.assign(kFrameHeaderSize + total, 0);
        uint8_t* p = lastBytes_.data();
        memcpy(p, head, sizeof head);
        if (controlLength > 0) memcpy(p + sizeof head, control, controlLength);
        if (first > 0) memcpy(p + sizeof head + controlLength, text, first);
    }
    msg.number_ = base_.numMsg;
    msg.ofs_ = ofs;
    msg.frame_ = f;
    msg.created_ = true;
    msg.textTotal_ = totalText;
    msg.textWritten_ = first;
    return true;
}

int SquishMessage::write(int append, const MsgHeader* header, const char* text, uint32_t textLength,
                         uint32_t totalTextLength, uint32_t controlLength, const char* control) {
    SquishArea* a = sq();
    if (mode_ == kMsgRead) {
        apiErrorf(kErrBadArgument, "%s: message opened for reading only", a->path().c_str());
        return -1;
    }
    if (mode_ == kMsgCreate && !created_) {
        if (header == nullptr) {
            apiErrorf(kErrBadArgument, "%s: the first write needs the header", a->path().c_str());
            return -1;
        }
        if (totalTextLength < textLength) totalTextLength = textLength;
        return a->appendFrame(*this, *header, text, textLength, totalTextLength, controlLength,
                              control)
                   ? 0
                   : -1;
    }
    if (mode_ == kMsgCreate) {
        // Later pieces of a new message's text.
        a->readCacheValid_ = false;
        if (header != nullptr || controlLength != 0 || (append == 0 && textLength != 0)) {
            apiErrorf(kErrBadArgument, "%s: only text can follow the first write",
                      a->path().c_str());
            return -1;
        }
        uint32_t room = textTotal_ - textWritten_;
        uint32_t n = std::min(room, textLength);
        uint64_t pos =
            uint64_t(ofs_) + kFrameHeaderSize + kMsgHeaderSize + frame_.clen + textWritten_;
        if (n > 0 && !pwriteAll(a->sqd_, text, n, pos)) return a->ioFail("write a message"), -1;
        if (n > 0 && a->cachedLastOfs_ == ofs_ && !a->lastBytes_.empty())
            memcpy(a->lastBytes_.data() + (pos - ofs_), text, n);
        textWritten_ += n;
        if (n < textLength) {
            apiErrorf(kErrBadArgument, "%s: text longer than announced (%u bytes)",
                      a->path().c_str(), textTotal_);
            return -1;
        }
        return 0;
    }
    // An existing message: the header record is rewritten in place; text and
    // control information stay as they are.
    if (textLength != 0 || controlLength != 0) {
        apiErrorf(kErrBadArgument, "%s: only the header of a stored message can be rewritten",
                  a->path().c_str());
        return -1;
    }
    if (header == nullptr) return 0;
    LockGuard guard(*a);
    if (!guard.held()) return -1;
    // The message may have moved or gone while it was open.
    IndexRecord rec;
    if (number_ > a->base_.numMsg || !a->readIndex(number_, rec) || rec.ofs != ofs_) {
        apiErrorf(kErrNoSuchMessage, "%s: message %u changed while open", a->path().c_str(),
                  number_);
        return -1;
    }
    FrameHeader f;
    if (!a->readFrame(ofs_, f)) return -1;
    if (f.type != kFrameNormal || f.msgLength != frame_.msgLength || f.clen != frame_.clen) {
        apiErrorf(kErrNoSuchMessage, "%s: message %u changed while open", a->path().c_str(),
                  number_);
        return -1;
    }
    uint8_t raw[kMsgHeaderSize];
    encodeMsgHeader(normalisedText(*header), raw);
    a->cachedLastOfs_ = 0;  // the kept copy of the last frame is stale now
    a->readCacheValid_ = false;
    if (!pwriteAll(a->sqd_, raw, kMsgHeaderSize, uint64_t(ofs_) + kFrameHeaderSize))
        return a->ioFail("rewrite a message header"), -1;
    if (head_.size() >= kFrameHeaderSize + kMsgHeaderSize)
        memcpy(head_.data() + kFrameHeaderSize, raw, kMsgHeaderSize);
    rec.hash = squishHash(header->toName, kToNameSize) |
               ((header->attributes & kAttrRead) ? 0x80000000u : 0);
    if (!a->writeIndex(number_, rec)) return -1;
    return 0;
}

int SquishMessage::close() {
    if (!created_ || textWritten_ >= textTotal_) return 0;
    // A message closed before its announced text was complete: the rest of
    // its reserved text reads as NUL bytes, never as stale data.
    SquishArea* a = sq();
    a->readCacheValid_ = false;
    std::vector<char> zeros(std::min<uint32_t>(textTotal_ - textWritten_, 65536), 0);
    uint64_t pos = uint64_t(ofs_) + kFrameHeaderSize + kMsgHeaderSize + frame_.clen;
    while (textWritten_ < textTotal_) {
        uint32_t n = std::min<uint32_t>(textTotal_ - textWritten_, zeros.size());
        if (!pwriteAll(a->sqd_, zeros.data(), n, pos + textWritten_))
            return a->ioFail("finish a message"), -1;
        textWritten_ += n;
    }
    return 0;
}

bool SquishArea::deleteLocked(uint32_t number) {
    if (number == 0 || number > base_.numMsg) {
        apiErrorf(kErrNoSuchMessage, "%s: no message %u", path_.c_str(), number);
        return false;
    }
    IndexRecord rec;
    if (!readIndex(number, rec)) return false;
    if (rec.ofs == 0) {
        apiErrorf(kErrBusy, "%s: message %u is being written", path_.c_str(), number);
        return false;
    }
    FrameHeader f, pf, nf, tail;
    cachedLastOfs_ = 0;
    readCacheValid_ = false;
    if (!readFrame(rec.ofs, f)) return false;
    if (f.type != kFrameNormal) return corrupt("message %u is no message frame", number);
    // Check every neighbour before the first write.
    if (f.prev != 0) {
        if (!readFrame(f.prev, pf)) return false;
        if (pf.next != rec.ofs) return corrupt("message chain broken before %u", rec.ofs);
    } else if (base_.beginFrame != rec.ofs) {
        return corrupt("message chain does not start at %u", rec.ofs);
    }
    if (f.next != 0) {
        if (!readFrame(f.next, nf)) return false;
        if (nf.prev != rec.ofs) return corrupt("message chain broken after %u", rec.ofs);
    } else if (base_.lastFrame != rec.ofs) {
        return corrupt("message chain does not end at %u", rec.ofs);
    }
    if (base_.lastFreeFrame != 0) {
        if (!readFrame(base_.lastFreeFrame, tail)) return false;
        if (tail.type != kFrameFree || tail.next != 0)
            return corrupt("free chain does not end at %u", base_.lastFreeFrame);
    }
    // Unlink from the message chain.
    if (f.prev != 0) {
        pf.next = f.next;
        if (!writeFrame(f.prev, pf)) return false;
    } else {
        base_.beginFrame = f.next;
    }
    if (f.next != 0) {
        nf.prev = f.prev;
        if (!writeFrame(f.next, nf)) return false;
    } else {
        base_.lastFrame = f.prev;
    }
    // Close the gap in the index, a stretch at a time.
    std::vector<uint8_t> buf(size_t(kIndexBlock) * kIndexRecordSize);
    for (uint32_t from = number + 1; from <= base_.numMsg;) {
        uint32_t n = std::min(kIndexBlock, base_.numMsg - from + 1);
        size_t bytes = size_t(n) * kIndexRecordSize;
        ssize_t got = preadAll(sqi_, buf.data(), bytes, uint64_t(from - 1) * kIndexRecordSize);
        if (got < 0) return ioFail("read the index");
        if (static_cast<size_t>(got) != bytes) return corrupt("index cut short");
        if (!pwriteAll(sqi_, buf.data(), bytes, uint64_t(from - 2) * kIndexRecordSize))
            return ioFail("write the index");
        from += n;
    }
    dropIndexCache();
    if (mapped_) {
        // The mapped index is shortened when the area is closed.
        IndexRecord blank{0, 0xFFFFFFFFu, 0xFFFFFFFFu};
        if (!writeIndex(base_.numMsg, blank)) return false;
    } else if (ftruncate(sqi_, off_t(base_.numMsg - 1) * kIndexRecordSize) != 0) {
        return ioFail("shorten the index");
    }
    // The frame joins the tail of the free chain.
    f.type = kFrameFree;
    f.msgLength = 0;
    f.clen = 0;
    f.next = 0;
    f.prev = base_.lastFreeFrame;
    if (!writeFrame(rec.ofs, f)) return false;
    if (base_.lastFreeFrame != 0) {
        tail.next = rec.ofs;
        if (!writeFrame(base_.lastFreeFrame, tail)) return false;
    } else {
        base_.freeFrame = rec.ofs;
    }
    base_.lastFreeFrame = rec.ofs;
    base_.numMsg -= 1;
    // The high-water mark holds a uid: deleting leaves it where it is.
    return writeBase();
}

int SquishArea::kill(uint32_t number) {
    LockGuard guard(*this);
    if (!guard.held()) return -1;
    return deleteLocked(number) ? 0 : -1;
}

int SquishArea::flush() {
    // The index and base header are written through shared mappings, which
    // the file's own sync covers.
    if (!writable_) return 0;
    int rc = 0;
    if (sqd_ >= 0 && fdatasync(sqd_) != 0) rc = -1;
    if (sqi_ >= 0 && fdatasync(sqi_) != 0) rc = -1;
    return rc;
}

int SquishArea::close() {
    leaveMapped();
    if (lockHeld_) {
        lockHeld_ = false;
        release();
    }
    int rc = 0;
    if (writable_ && sqd_ >= 0 && fdatasync(sqd_) != 0) rc = -1;
    if (writable_ && sqi_ >= 0 && fdatasync(sqi_) != 0) rc = -1;
    return rc;
}

}  // namespace

Area* openSquishArea(const std::string& path, int mode, bool echo) {
    auto* area = new SquishArea(path, echo);
    if (!area->openFiles(mode)) {
        delete area;
        return nullptr;
    }
    // One object per base in this process, however many handles name it:
    // its lock, caches and counts are shared, never held against itself.
    struct stat st;
    if (fstat(area->sqd_, &st) == 0) {
        auto key = std::make_pair(st.st_dev, st.st_ino);
        auto it = openBases().find(key);
        if (it != openBases().end()) {
            delete area;
            return it->second;
        }
        openBases()[key] = area;
        area->key_ = key;
        area->registered_ = true;
    }
    return area;
}

}  // namespace tanvik
