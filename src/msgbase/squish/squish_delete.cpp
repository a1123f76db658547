// Deleting messages from a Squish area, one or many in one pass, and the
// max_msg limit applied once when the area is closed.
//
// A deletion changes the message chain, the free chain, the index and the
// base header, which no single write can do. Its writes go in an order that
// a kill at any point leaves an area the next opener sets right:
//   1. the base header is written with its highest-message field apart from
//      the message count: every Squish program refuses such a base instead
//      of building on it, and our own lock sees the mark and repairs;
//   2. each frame to go gets its header as a free frame, already linked
//      into the new tail of the free chain: from then on the frame type
//      says what is deleted, whatever the other links and the index still
//      say, and the repair rebuilds everything else from the frames;
//   3. the message chain is linked around them, the old free chain leads
//      on to them, the index is closed up in one pass and shortened;
//   4. the base header is written with the new counts, the mark gone.
// Taking back the newest message at the end of the file needs none of this:
// the base header stops counting it in one write (unAppend).

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "msgbase/squish/squish_area.h"
#include "support/file_io.h"

namespace tanvik::squish {

namespace {

constexpr uint32_t kIndexBlock = 1 << 16;  // index records moved at a time

}  // namespace

// Takes the last message off the end of the file: the base header stops
// counting it first (the frame before it then links to the end of the
// frames, as during an append), then the link and the bytes go.
bool SquishArea::unAppend() {
    FrameHeader f;
    if (!readFrame(base_.lastFrame, f)) return false;
    BaseHeader b = base_;
    b.numMsg -= 1;
    b.lastFrame = f.prev;
    if (f.prev == 0) b.beginFrame = 0;
    b.endFrame = base_.lastFrame;
    if (!writeBase(b)) return false;
    base_ = b;
    dropIndexCache();
    forgetLastFrame();
    if (f.prev != 0 && !setNextLink(f.prev, 0)) return false;
    if (truncateFile(sqi_, uint64_t(b.numMsg) * kIndexRecordSize) != 0)
        return ioFail("shorten the index");
    if (truncateFile(sqd_, b.endFrame) != 0) return ioFail("shorten the .sqd file");
    return true;
}

bool SquishArea::setPrevLink(uint32_t ofs, uint32_t prev) {
    uint8_t raw[4] = {uint8_t(prev), uint8_t(prev >> 8), uint8_t(prev >> 16), uint8_t(prev >> 24)};
    unsynced_ = true;
    if (!pwriteAll(sqd_, raw, sizeof raw, uint64_t(ofs) + 8)) return ioFail("write a frame link");
    return true;
}

bool SquishArea::deleteLocked(uint32_t number) {
    return deleteMessages({number});
}

bool SquishArea::deleteMessages(std::vector<uint32_t> numbers) {
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    if (numbers.empty()) return true;
    // Held messages go to disk first: deleting renumbers what follows.
    if (!commitHeld(true)) return false;
    if (numbers.front() == 0 || numbers.back() > base_.numMsg) {
        uint32_t bad = numbers.front() == 0 ? 0 : numbers.back();
        apiErrorf(kErrNoSuchMessage, "%s: no message %u", path_.c_str(), bad);
        return false;
    }
    forgetLastFrame();
    readCacheValid_ = false;

    // Everything is read and checked before the first write.
    std::vector<Doomed> doomed;
    doomed.reserve(numbers.size());
    for (uint32_t n : numbers) {
        Doomed d{n, {}, {}};
        if (!readIndex(n, d.record)) return false;
        if (d.record.ofs == 0) {
            apiErrorf(kErrBusy, "%s: message %u is being written", path_.c_str(), n);
            return false;
        }
        if (!readFrame(d.record.ofs, d.frame)) return false;
        if (d.frame.type != kFrameNormal) return corrupt("message %u is no message frame", n);
        doomed.push_back(d);
    }
    // The newest message at the end of the file is cut off, not freed.
    if (doomed.size() == 1 && numbers[0] == base_.numMsg &&
        doomed[0].record.ofs == base_.lastFrame &&
        uint64_t(doomed[0].record.ofs) + kFrameHeaderSize + doomed[0].frame.frameLength ==
            base_.endFrame)
        return unAppend();

    // Each stretch of consecutive numbers is cut out of the message chain
    // between the messages around it, whose frames must link to its ends.
    std::vector<Gap> gaps;
    for (size_t i = 0; i < doomed.size();) {
        size_t j = i;
        while (j + 1 < doomed.size() && doomed[j + 1].number == doomed[j].number + 1) ++j;
        Gap g{0, 0};
        IndexRecord rec;
        if (doomed[i].number > 1) {
            if (!readIndex(doomed[i].number - 1, rec)) return false;
            g.before = rec.ofs;
        }
        if (doomed[j].number < base_.numMsg) {
            if (!readIndex(doomed[j].number + 1, rec)) return false;
            g.after = rec.ofs;
        }
        for (size_t k = i; k <= j; ++k) {
            uint32_t prev = k == i ? g.before : doomed[k - 1].record.ofs;
            uint32_t next = k == j ? g.after : doomed[k + 1].record.ofs;
            if (doomed[k].frame.prev != prev || doomed[k].frame.next != next)
                return corrupt("message chain does not follow the index at message %u",
                               doomed[k].number);
        }
        if (g.before == 0 && base_.beginFrame != doomed[i].record.ofs)
            return corrupt("message chain does not start at %u", doomed[i].record.ofs);
        if (g.after == 0 && base_.lastFrame != doomed[j].record.ofs)
            return corrupt("message chain does not end at %u", doomed[j].record.ofs);
        gaps.push_back(g);
        i = j + 1;
    }
    FrameHeader tail;
    if (base_.lastFreeFrame != 0) {
        if (!readFrame(base_.lastFreeFrame, tail)) return false;
        if (tail.type != kFrameFree || tail.next != 0)
            return corrupt("free chain does not end at %u", base_.lastFreeFrame);
    }

    // 1. The mark.
    if (!writeBase(base_, true)) return false;
    bool ok = deleteMarked(doomed, gaps);
    if (!ok) {
        // The mark stays on disk: the next lock finds it and repairs.
        dropIndexCache();
        unreadable_ = true;
    }
    return ok;
}

bool SquishArea::deleteMarked(std::vector<Doomed>& doomed, const std::vector<Gap>& gaps) {
    // 2. Each frame gets its final header at once: free, and linked, in
    // message order, as the new tail of the free chain.
    for (size_t i = 0; i < doomed.size(); ++i) {
        FrameHeader& f = doomed[i].frame;
        f.type = kFrameFree;
        f.msgLength = 0;
        f.clen = 0;
        f.prev = i == 0 ? base_.lastFreeFrame : doomed[i - 1].record.ofs;
        f.next = i + 1 < doomed.size() ? doomed[i + 1].record.ofs : 0;
        if (!writeFrame(doomed[i].record.ofs, f)) return false;
    }
    // 3. The message chain closes over each stretch; the old free chain
    // leads on to the new frames.
    for (const Gap& g : gaps) {
        if (g.before != 0) {
            if (!setNextLink(g.before, g.after)) return false;
        } else {
            base_.beginFrame = g.after;
        }
        if (g.after != 0) {
            if (!setPrevLink(g.after, g.before)) return false;
        } else {
            base_.lastFrame = g.before;
        }
    }
    if (base_.lastFreeFrame != 0) {
        if (!setNextLink(base_.lastFreeFrame, doomed.front().record.ofs)) return false;
    } else {
        base_.freeFrame = doomed.front().record.ofs;
    }
    base_.lastFreeFrame = doomed.back().record.ofs;

    // The index closes up in one pass from the first deleted record on:
    // records are read a block ahead of where they are written back.
    uint32_t first = doomed.front().number;
    uint32_t writeAt = first;  // number of the next record written
    size_t skip = 0;           // next entry of `doomed` to leave out
    std::vector<uint8_t> buf;
    for (uint32_t from = first; from <= base_.numMsg;) {
        uint32_t n = std::min(kIndexBlock, base_.numMsg - from + 1);
        size_t bytes = size_t(n) * kIndexRecordSize;
        buf.resize(bytes);
        ssize_t got = preadAll(sqi_, buf.data(), bytes, uint64_t(from - 1) * kIndexRecordSize);
        if (got < 0) return ioFail("read the index");
        if (static_cast<size_t>(got) != bytes) return corrupt("index cut short");
        size_t kept = 0;
        for (uint32_t k = 0; k < n; ++k) {
            if (skip < doomed.size() && doomed[skip].number == from + k) {
                ++skip;
                continue;
            }
            if (kept != k)
                memmove(buf.data() + kept * kIndexRecordSize,
                        buf.data() + size_t(k) * kIndexRecordSize, kIndexRecordSize);
            ++kept;
        }
        unsynced_ = true;
        if (kept > 0 && !pwriteAll(sqi_, buf.data(), kept * kIndexRecordSize,
                                   uint64_t(writeAt - 1) * kIndexRecordSize))
            return ioFail("write the index");
        writeAt += static_cast<uint32_t>(kept);
        from += n;
    }
    dropIndexCache();
    uint32_t left = base_.numMsg - static_cast<uint32_t>(doomed.size());
    if (truncateFile(sqi_, uint64_t(left) * kIndexRecordSize) != 0)
        return ioFail("shorten the index");

    // 4. The counts, and the mark gone. The high-water mark holds a uid:
    // deleting leaves it where it is.
    base_.numMsg = left;
    return writeBase(base_);
}

int SquishArea::kill(uint32_t number) {
    yieldLockIfDue();
    LockGuard guard(*this);
    if (!guard.held()) return -1;
    return deleteLocked(number) ? 0 : -1;
}

int SquishArea::killUids(const std::vector<uint32_t>& uids) {
    yieldLockIfDue();
    LockGuard guard(*this);
    if (!guard.held()) return -1;
    return deleteWithRepair([&] {
        // Messages that are gone already (another program deleted them)
        // are not missed.
        std::vector<uint32_t> numbers;
        for (uint32_t uid : uids) {
            uint32_t n = uidToNumber(uid, kRoundExact);
            if (n != 0) numbers.push_back(n);
        }
        return numbers;
    })
               ? 0
               : -1;
}

bool SquishArea::applyLimits() {
    // As many messages as max_msg allows, never touching the first skip_msg:
    // the oldest after them go, all in one deletion.
    return deleteWithRepair([&] {
        std::vector<uint32_t> numbers;
        uint32_t keep = std::max(base_.maxMsg, base_.skipMsg + 1);
        if (base_.maxMsg == 0 || base_.numMsg <= keep) return numbers;
        uint32_t surplus = base_.numMsg - keep;
        numbers.reserve(surplus);
        for (uint32_t k = 1; k <= surplus; ++k) numbers.push_back(base_.skipMsg + k);
        return numbers;
    });
}

bool SquishArea::deleteWithRepair(const std::function<std::vector<uint32_t>()>& chooseNumbers) {
    if (deleteMessages(chooseNumbers())) return true;
    // Damage deep inside a big area is found by the deletion's own checks
    // (before its first write), not by the cheap check on locking: the area
    // is repaired and the messages chosen again, by what they are.
    if (LastError() != kErrCorrupt || unreadable_ || !repairNow()) return false;
    return deleteMessages(chooseNumbers());
}

}  // namespace tanvik::squish
