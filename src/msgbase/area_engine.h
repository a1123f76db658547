// What the message API asks of a format engine: one Area per open area,
// one Message per open message. The Squish and *.MSG engines implement it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "msgbase/msgapi.h"

namespace tanvik {

// Records the result of the last operation for LastError and LastErrorText.
void setApiError(int code, const std::string& text);
void clearApiError();
// Records `code` with a printf-style description.
void apiErrorf(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));

class Area {
  public:
    Area(std::string path, bool echo) : path_(std::move(path)), echo_(echo) {}
    virtual ~Area() = default;
    Area(const Area&) = delete;
    Area& operator=(const Area&) = delete;

    const std::string& path() const { return path_; }
    bool echo() const { return echo_; }

    virtual int lock() = 0;
    virtual int setLimits(uint32_t maxMessages, uint32_t skipMessages, uint32_t maxAgeDays) = 0;
    virtual uint32_t count() = 0;
    virtual uint32_t highest() = 0;
    virtual uint32_t nextUid() = 0;
    virtual uint32_t highWater() = 0;
    virtual int setHighWater(uint32_t number) = 0;
    virtual uint32_t numberToUid(uint32_t number) = 0;
    virtual uint32_t uidToNumber(uint32_t uid, int rounding) = 0;
    virtual Message* openMessage(int mode, uint32_t number) = 0;
    virtual int kill(uint32_t number) = 0;
    // Deletes the messages with these uids, all in one go; uids that are
    // not in the area (any more) are passed over.
    virtual int killUids(const std::vector<uint32_t>& uids) = 0;
    // While holding, new messages are written but kept out of other
    // programs' sight until commit, which adds them all at once.
    virtual void hold(bool on) = 0;
    virtual int commit() = 0;
    // Takes back the newest message this program added (held or not) and
    // has not taken back yet.
    virtual int dropNewest() = 0;
    // Messages this program added (held or not) and has not taken back.
    virtual uint32_t newCount() const = 0;
    // Puts every message written so far on disk (0 done, -1 failed).
    virtual int flush() = 0;
    // Releases locks and writes what is pending; the object is deleted after.
    virtual int close() = 0;

    // Messages still open on this area; closed with it.
    std::vector<Message*> openMessages;
    // Set by OpenArea when the area did not exist before it was opened.
    bool created = false;

  protected:
    std::string path_;
    bool echo_;
};

class Message {
  public:
    explicit Message(Area* area) : area_(area) {}
    virtual ~Message() = default;
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    Area* area() const { return area_; }

    virtual int32_t textLength() = 0;
    virtual int32_t controlLength() = 0;
    virtual int32_t read(MsgHeader* header, uint32_t textOffset, uint32_t textBytes, char* text,
                         uint32_t controlBytes, char* control) = 0;
    virtual int write(int append, const MsgHeader* header, const char* text, uint32_t textLength,
                      uint32_t totalTextLength, uint32_t controlLength, const char* control) = 0;
    virtual int close() = 0;

  protected:
    Area* area_;
};

// Engine entry points; nullptr with the error recorded on failure.
Area* openSquishArea(const std::string& path, int mode, bool echo);
Area* openSdmArea(const std::string& path, int mode, bool echo);

// Binary search over numbers 1..count whose uids ascend.
template <typename UidAt>
uint32_t searchUid(uint32_t count, uint32_t uid, int rounding, UidAt uidAt) {
    if (uid == 0 || count == 0) return 0;
    uint32_t lo = 1, hi = count, below = 0;  // below: highest number with uid < target
    while (lo <= hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        uint32_t u = uidAt(mid);
        if (u == uid) return mid;
        if (u < uid) {
            below = mid;
            lo = mid + 1;
        } else {
            if (mid == 0) break;
            hi = mid - 1;
        }
    }
    if (rounding == kRoundPrevious) return below;
    if (rounding == kRoundNext) return below < count ? below + 1 : 0;
    return 0;
}

}  // namespace tanvik
