// Squish areas: NAME.sqd (base header and message frames) and NAME.sqi (one
// index record per message). Changes to the base header, the chains and the
// index are made under an open-file-description write lock on byte 0 of the
// .sqd, as other programs sharing the base expect; the base header is read
// again after the lock is taken and written before it is released.

#include "msgbase/squish/squish_area.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include "support/file_io.h"

namespace tanvik::squish {

namespace {

constexpr int kLockWaitMs = 5000;
constexpr uint32_t kIndexBlock = 1024;  // index records read at a time
constexpr size_t kReadAheadBytes = 64 << 10;

// A lock held this long by LockArea is released for a moment at the next
// operation, and the pause after releasing it lets a program that was
// waiting take it.
constexpr auto kLockTurn = std::chrono::milliseconds(500);
constexpr auto kLockPause = std::chrono::milliseconds(5);

void wakeUp(int) {}

// Waits for the write lock at most kLockWaitMs. The wait blocks in the
// kernel, as other Squish programs' waits do, so that whoever releases the
// lock wakes the waiters at once; a timer interrupts it at the deadline.
bool waitForLock(int fd, struct flock& fl) {
    if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EAGAIN && errno != EACCES) return false;
    struct sigaction wake {
    }, saved{};
    wake.sa_handler = wakeUp;
    sigemptyset(&wake.sa_mask);
    wake.sa_flags = 0;  // no restart: the timer ends the wait
    sigaction(SIGALRM, &wake, &saved);
    struct itimerval timer {
    }, savedTimer{};
    timer.it_value.tv_sec = kLockWaitMs / 1000;
    timer.it_value.tv_usec = (kLockWaitMs % 1000) * 1000;
    setitimer(ITIMER_REAL, &timer, &savedTimer);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLockWaitMs);
    bool got = false;
    int error = 0;
    for (;;) {
        if (fcntl(fd, F_OFD_SETLKW, &fl) == 0) {
            got = true;
            break;
        }
        error = errno;
        // Another signal woke the wait early: wait on until the deadline.
        if (error != EINTR || std::chrono::steady_clock::now() >= deadline) break;
    }
    struct itimerval off {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &saved, nullptr);
    if (savedTimer.it_value.tv_sec != 0 || savedTimer.it_value.tv_usec != 0)
        setitimer(ITIMER_REAL, &savedTimer, nullptr);
    if (!got) errno = error == EINTR ? EAGAIN : error;
    return got;
}

std::map<std::pair<dev_t, ino_t>, SquishArea*>& openBases() {
    static std::map<std::pair<dev_t, ino_t>, SquishArea*> bases;
    return bases;
}

}  // namespace

SquishArea::~SquishArea() {
    if (registered_) openBases().erase(key_);
    if (sqd_ >= 0) ::close(sqd_);
    if (sqi_ >= 0) ::close(sqi_);
}

bool SquishArea::ioFail(const char* what) {
    apiErrorf(kErrFile, "%s: cannot %s (%s)", path_.c_str(), what, systemErrorText(errno).c_str());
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
    committed_ = b;
    return true;
}

bool SquishArea::writeBase(const BaseHeader& header, bool deleting) {
    // One write within the first page: a process killed around it leaves
    // either the old header or the new one, never a mixture.
    uint8_t raw[kBaseSize];
    BaseHeader b = header;
    b.highMsg = deleting ? kDeletionMark : b.numMsg;
    encodeBase(b, raw);
    unsynced_ = true;
    if (!pwriteAll(sqd_, raw, kBaseSize, 0)) {
        int error = errno;
        // A write cut short leaves half a header: the old one goes back.
        encodeBase(committed_, raw);
        (void)pwriteAll(sqd_, raw, kBaseSize, 0);
        errno = error;
        return ioFail("write the base header");
    }
    committed_ = b;
    return true;
}

bool SquishArea::tidyTail() {
    if (!writable_) return true;
    struct stat sd, si;
    if (fstat(sqd_, &sd) != 0 || fstat(sqi_, &si) != 0) return ioFail("query the area files");
    // What an append that never finished left: bytes after the frames, index
    // records after the last message (blank ones are another program's
    // deletions and stay), and a link from the last frame to the end of the
    // frames. None of it belongs to the area.
    if (uint64_t(sd.st_size) > base_.endFrame && truncateFile(sqd_, base_.endFrame) != 0)
        return ioFail("shorten the .sqd file");
    uint64_t indexEnd = uint64_t(base_.numMsg) * kIndexRecordSize;
    if (uint64_t(si.st_size) > indexEnd) {
        bool leftOver = (uint64_t(si.st_size) - indexEnd) % kIndexRecordSize != 0;
        uint8_t raw[kIndexRecordSize];
        for (uint64_t at = indexEnd; !leftOver && at < uint64_t(si.st_size);
             at += kIndexRecordSize) {
            if (preadAll(sqi_, raw, kIndexRecordSize, at) != kIndexRecordSize)
                return ioFail("read the index");
            IndexRecord r = decodeIndex(raw);
            leftOver = !(r.ofs == 0 && r.umsgid == 0xFFFFFFFFu && r.hash == 0xFFFFFFFFu);
        }
        if (leftOver && truncateFile(sqi_, indexEnd) != 0) return ioFail("shorten the .sqi file");
    }
    if (base_.lastFrame != 0) {
        uint8_t raw[kFrameHeaderSize];
        if (preadAll(sqd_, raw, kFrameHeaderSize, base_.lastFrame) == kFrameHeaderSize) {
            FrameHeader last = decodeFrame(raw);
            if (last.id == kFrameId && last.next == base_.endFrame &&
                !setNextLink(base_.lastFrame, 0))
                return false;
        }
    }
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
    if (!waitForLock(sqd_, fl)) {
        if (errno != EAGAIN && errno != EACCES && errno != EINTR) return ioFail("lock the area");
        apiErrorf(kErrBusy, "%s: area locked by another program", path_.c_str());
        return false;
    }
    lockDepth_ = 1;
    forgetLastFrame();
    if (!checkOnLock() || !readBase() || !tidyTail()) {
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

bool SquishArea::readIndex(uint32_t number, IndexRecord& rec) {
    // Held messages are not in the file yet.
    if (number > committed_.numMsg) {
        size_t k = number - committed_.numMsg - 1;
        if (number > base_.numMsg || k >= held_.size())
            return corrupt("no index record %u", number);
        rec = held_[k].record;
        return true;
    }
    if (number < cacheFirst_ || number >= cacheFirst_ + cacheCount_) {
        uint32_t first = number;
        uint32_t want = std::min(kIndexBlock, committed_.numMsg - number + 1);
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
    unsynced_ = true;
    if (!pwriteAll(sqi_, raw, kIndexRecordSize, uint64_t(number - 1) * kIndexRecordSize))
        return ioFail("write the index");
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
    unsynced_ = true;
    if (!pwriteAll(sqd_, raw, kFrameHeaderSize, ofs)) return ioFail("write a frame header");
    if (ofs == cachedLastOfs_) cachedLast_ = frame;
    if (ofs == cachedLastOfs_ && !lastBytes_.empty()) memcpy(lastBytes_.data(), raw, sizeof raw);
    return true;
}

bool SquishArea::setNextLink(uint32_t ofs, uint32_t next) {
    uint8_t raw[4] = {uint8_t(next), uint8_t(next >> 8), uint8_t(next >> 16), uint8_t(next >> 24)};
    unsynced_ = true;
    if (!pwriteAll(sqd_, raw, sizeof raw, uint64_t(ofs) + 4)) return ioFail("write a frame link");
    if (ofs == cachedLastOfs_) cachedLast_.next = next;
    if (ofs == cachedLastOfs_ && lastBytes_.size() >= 8) memcpy(lastBytes_.data() + 4, raw, 4);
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
        // later create accepts, and never a data file without an index. The
        // data file appears under its name only with its base header in it.
        if (!makeDirectories(parentDirectory(path_))) return ioFail("create the directory");
        mode_t perms = echo_ ? 0666 : 0660;
        sqi_ = ::open(sqiName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, perms);
        if (sqi_ < 0) return ioFail("create the .sqi file");
        struct stat si;
        if (fstat(sqi_, &si) != 0) return ioFail("query the .sqi file");
        if (si.st_size != 0) return corrupt(".sqi present without .sqd");
        std::string tmpName = sqdName + "." + std::to_string(getpid()) + ".new";
        int fd = ::open(tmpName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, perms);
        if (fd < 0) return ioFail("create the .sqd file");
        BaseHeader fresh;
        uint8_t raw[kBaseSize];
        encodeBase(fresh, raw);
        bool written = pwriteAll(fd, raw, kBaseSize, 0) && syncFile(fd) == 0;
        if (written && linkFile(tmpName, sqdName) == 0) {
            sqd_ = fd;
            (void)syncDirectoryOf(sqdName);
        } else if (written && errno == EEXIST) {
            // Another program created it meanwhile.
            ::close(fd);
            sqd_ = ::open(sqdName.c_str(), flags);
        } else {
            ioFail("write the new base header");
            ::close(fd);
            ::unlink(tmpName.c_str());
            return false;
        }
        ::unlink(tmpName.c_str());
        if (sqd_ < 0) return ioFail("open the .sqd file");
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
    if (readBase()) return true;
    // A base header that breaks the rules may be a repair's or a deletion's
    // mark, or damage: an area this program may write gets its verdict from
    // the check under the lock, which repairs what it can.
    if (!writable_ || LastError() != kErrCorrupt || !acquire()) return false;
    release();
    return true;
}

int SquishArea::lock() {
    lockWanted_ = true;
    if (lockHeld_) return 0;
    if (!acquire()) return -1;
    lockHeld_ = true;
    lockTakenAt_ = std::chrono::steady_clock::now();
    return 0;
}

void SquishArea::yieldLockIfDue() {
    if (!lockWanted_) return;
    auto now = std::chrono::steady_clock::now();
    if (!lockHeld_) {
        // Another program kept it when it was last released: tried again
        // now and then, each operation meanwhile taking it for itself.
        if (now - lockTakenAt_ < kLockTurn) return;
        lockTakenAt_ = now;
    } else {
        // Only between operations, and never while a mailbox is held back
        // (its mails must join the area all at once) or a message is half
        // written.
        if (lockDepth_ != 1 || holding_ || !held_.empty() || unfinished_ > 0) return;
        if (now - lockTakenAt_ < kLockTurn) return;
        lockHeld_ = false;
        release();
        forgetLastFrame();
        readCacheValid_ = false;
        std::this_thread::sleep_for(kLockPause);
    }
    if (acquire()) {
        lockHeld_ = true;
        lockTakenAt_ = std::chrono::steady_clock::now();
    }
}

int SquishArea::setLimits(uint32_t maxMessages, uint32_t skipMessages, uint32_t maxAgeDays) {
    uint16_t days = static_cast<uint16_t>(std::min<uint32_t>(maxAgeDays, 0xFFFF));
    if (!refresh()) return -1;
    if (base_.maxMsg == maxMessages && base_.skipMsg == skipMessages && base_.keepDays == days)
        return 0;
    LockGuard guard(*this);
    if (!guard.held()) return -1;
    if (!commitHeld(true)) return -1;
    base_.maxMsg = maxMessages;
    base_.skipMsg = skipMessages;
    base_.keepDays = days;
    if (!writeBase(base_)) {
        base_ = committed_;
        return -1;
    }
    return 0;
}

uint32_t SquishArea::count() {
    if (!refresh()) return 0;
    return base_.numMsg;
}

uint32_t SquishArea::highest() {
    if (!refresh()) return kUnreadable;
    return base_.numMsg;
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
    // The mark may name a held message: it goes to disk with them.
    if (!commitHeld(true)) return -1;
    base_.highWater = uid;
    if (!writeBase(base_)) {
        base_ = committed_;
        return -1;
    }
    return 0;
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

int SquishArea::flush() {
    // An area that was only read has nothing to put on disk.
    if (!writable_ || !unsynced_) return 0;
    if (syncFileData(sqd_) != 0 || syncFileData(sqi_) != 0) return ioFail("sync the area"), -1;
    unsynced_ = false;
    return 0;
}

int SquishArea::close() {
    // Held messages that nobody committed do not become part of the area.
    dropHeld();
    int result = 0;
    if (!added_.empty()) {
        // The limits are kept when this program added messages: the
        // surplus goes in one deletion, not one at a time while adding.
        LockGuard guard(*this);
        if (!guard.held() || !applyLimits()) result = -1;
    }
    if (lockHeld_) {
        lockHeld_ = false;
        release();
    }
    lockWanted_ = false;
    return flush() == 0 ? result : -1;
}

}  // namespace tanvik::squish

namespace tanvik {

Area* openSquishArea(const std::string& path, int mode, bool echo) {
    using squish::SquishArea;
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
        auto it = squish::openBases().find(key);
        if (it != squish::openBases().end()) {
            delete area;
            return it->second;
        }
        squish::openBases()[key] = area;
        area->key_ = key;
        area->registered_ = true;
    }
    return area;
}

}  // namespace tanvik
