// The Squish engine's area and message objects, shared by its source files:
// squish_area.cpp (opening, locking, the base header and the index),
// squish_append.cpp (adding, holding and taking back messages),
// squish_delete.cpp (deleting, and the max_msg limit),
// squish_message.cpp (reading and writing one message),
// squish_check.cpp and squish_repair.cpp (finding and mending damage).
//
// Every change keeps the files readable by other programs at every instant,
// even when the process is killed between two system calls. A new message is
// written whole after the end of the frames first, where nobody looks, and
// the old last frame is linked to it (a link to the end of the frames, which
// readers accept); then its index record goes after the last one (readers
// ignore records beyond the message count); only then does one write of the
// base header make it part of the area. A message that fails on the way is
// cut off again. Messages are never written into free frames: taking a frame
// out of the free chain cannot be done in one write.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "msgbase/area_engine.h"
#include "msgbase/squish/squish_check.h"
#include "msgbase/squish/squish_format.h"

namespace tanvik::squish {

class SquishArea;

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
    // A new message once its frame is written.
    bool created_ = false;
    bool finished_ = false;     // its text is complete and it belongs to the area
    bool abandoned_ = false;    // a write failed: it was cut off again
    bool openForText_ = false;  // created with text still to come
    uint32_t textTotal_ = 0;
    uint32_t textWritten_ = 0;
};

class SquishArea : public Area {
  public:
    SquishArea(std::string path, bool echo) : Area(std::move(path), echo) {}
    ~SquishArea() override;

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
    int killUids(const std::vector<uint32_t>& uids) override;
    void hold(bool on) override { holding_ = on; }
    int commit() override;
    int dropNewest() override;
    uint32_t newCount() const override {
        return static_cast<uint32_t>(added_.size() + held_.size());
    }
    int flush() override;
    int close() override;

    // Takes the lock (nested calls are counted) and reads the base header.
    bool acquire();
    void release();
    bool refresh();
    bool readBase();
    // With `deleting`, the header carries the mark of a deletion at work.
    bool writeBase(const BaseHeader& b, bool deleting = false);
    // Removes what an interrupted append left after the frames and the index.
    bool tidyTail();
    // The check each time the lock is taken afresh (squish_check.cpp): the
    // cheap one, the full one when it finds anything, then the repair.
    bool checkOnLock();
    // Under the lock: the full check, and the repair when it finds damage.
    // For an operation that found the area corrupt deep inside, before it
    // tries once more. Refused while messages are held or half written
    // (they lie after the end of the frames, which a repair cuts off).
    bool repairNow();
    // Logs the findings and repairs; false when the area cannot be repaired
    // (or checked), with the reason as the API error.
    bool repairIfDamaged(const Findings& findings);
    bool readIndex(uint32_t number, IndexRecord& rec);
    bool writeIndex(uint32_t number, const IndexRecord& rec);
    bool readFrame(uint32_t ofs, FrameHeader& frame);
    bool writeFrame(uint32_t ofs, const FrameHeader& frame);
    bool setNextLink(uint32_t ofs, uint32_t next);
    bool deleteLocked(uint32_t number);
    // Deletes the messages with these numbers in one pass (squish_delete.cpp).
    bool deleteMessages(std::vector<uint32_t> numbers);
    struct Doomed {
        uint32_t number;
        IndexRecord record;
        FrameHeader frame;
    };
    struct Gap {
        uint32_t before, after;  // frame offsets around a deleted stretch, 0 at an end
    };
    bool deleteMarked(std::vector<Doomed>& doomed, const std::vector<Gap>& gaps);
    // Deletes the surplus over max_msg after the first skip_msg messages.
    bool applyLimits();
    // Deletes the messages that `chooseNumbers` names; when the deletion
    // finds the area damaged, repairs it and chooses again, once.
    bool deleteWithRepair(const std::function<std::vector<uint32_t>()>& chooseNumbers);
    bool unAppend();
    bool setPrevLink(uint32_t ofs, uint32_t prev);
    // A long run lets other programs in now and then: the lock that LockArea
    // holds is released and taken again when it has been held a while and
    // nothing is half written.
    void yieldLockIfDue();
    bool appendFrame(SquishMessage& msg, const MsgHeader& header, const char* text,
                     uint32_t textLength, uint32_t totalText, uint32_t controlLength,
                     const char* control);
    // A new message's text is complete: it joins the area (or the held ones).
    bool finishNew(SquishMessage& msg);
    // A new message whose writing failed is cut off the end again.
    void abandonNew(SquishMessage& msg);
    // Commits the held messages up to the first unfinished one, or all.
    bool commitHeld(bool all);
    void releaseWriteLock();
    // Cuts every held message off again.
    void dropHeld();
    bool ioFail(const char* what);
    bool corrupt(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void dropIndexCache() { cacheCount_ = 0; }
    void forgetLastFrame() {
        cachedLastOfs_ = 0;
        lastBytes_.clear();
    }
    bool frameInside(uint32_t ofs) const {
        return ofs >= base_.len && uint64_t(ofs) + kFrameHeaderSize <= base_.endFrame;
    }
    // Copies [ofs, ofs + n) from the read-ahead, filling it when needed;
    // false when it cannot serve the range.
    bool readAhead(uint64_t ofs, void* out, size_t n);

    // What the checks of this object found and the repairs did, oldest first.
    std::vector<std::string> findings_;
    std::vector<RepairSummary> repairs_;
    // Why a repair of this area failed: later locks fail at once, without
    // logging the damage again for every message of the run.
    std::string unrepairable_;
    int sqd_ = -1;
    int sqi_ = -1;
    std::pair<dev_t, ino_t> key_{};
    bool registered_ = false;
    bool writable_ = true;
    // The base header as this program works with it, held messages included,
    // and as it stands on disk.
    BaseHeader base_;
    BaseHeader committed_;
    struct Held {
        BaseHeader before;  // the working header before this message
        IndexRecord record;
        SquishMessage* writer = nullptr;  // while its text is not complete
    };
    Held* heldFor(const SquishMessage& msg);
    std::vector<Held> held_;
    bool holding_ = false;
    // New messages whose text is not complete yet; the lock is held for them
    // meanwhile.
    int unfinished_ = 0;
    bool writeLock_ = false;
    // Uids of the messages this program added, oldest first (dropNewest).
    std::vector<uint32_t> added_;
    int lockDepth_ = 0;
    bool lockWanted_ = false;  // LockArea was called: held until the area is closed
    bool lockHeld_ = false;    // and is held now
    std::chrono::steady_clock::time_point lockTakenAt_{};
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
    bool unreadable_ = false;  // the base header went bad after opening
    bool unsynced_ = false;    // written to since the last sync
    // Where the .sqd bytes not yet handed to the disk begin: appends start
    // their writeback every few megabytes, so that the data goes to disk
    // while the run goes on, not all at the sync at its end.
    uint64_t writebackFrom_ = 0;
    std::vector<uint8_t> cache_;
    uint32_t cacheFirst_ = 0;
    uint32_t cacheCount_ = 0;
};

// Holds the area lock for one operation.
class LockGuard {
  public:
    explicit LockGuard(SquishArea& area) : area_(area), held_(area.acquire()) {}
    ~LockGuard() {
        if (held_) area_.release();
    }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;
    bool held() const { return held_; }

  private:
    SquishArea& area_;
    bool held_;
};

}  // namespace tanvik::squish
