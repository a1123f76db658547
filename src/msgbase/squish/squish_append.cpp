// Adding messages to a Squish area, holding them back and taking them back. The order of the writes
// is what keeps the area readable when the process dies between two of them (see squish_area.h).

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "msgbase/squish/squish_area.h"
#include "support/file_io.h"

namespace tanvik::squish {

namespace {

constexpr uint64_t kMaxOffset = 0xFFFFFFFFull;
constexpr uint64_t kKeepFrameBytes = 64 << 10;  // last frame kept for the next link
constexpr uint64_t kWritebackChunk = 4 << 20;

}  // namespace

bool SquishArea::appendFrame(SquishMessage& msg, const MsgHeader& header, const char* text,
                             uint32_t textLength, uint32_t totalText, uint32_t controlLength,
                             const char* control) {
    uint64_t total64 = uint64_t(kMsgHeaderSize) + controlLength + totalText;
    if (total64 > kMaxOffset) {
        apiErrorf(kErrBadArgument, "%s: message too large", path_.c_str());
        return false;
    }
    uint32_t total = static_cast<uint32_t>(total64);
    yieldLockIfDue();
    LockGuard guard(*this);
    if (!guard.held()) return false;
    readCacheValid_ = false;
    // The max_msg limit is not kept message by message: the surplus goes in
    // one deletion when the area is closed (applyLimits).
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
        forgetLastFrame();
        if (!readFrame(base_.lastFrame, last)) return false;
        if (last.type != kFrameNormal)
            return corrupt("last frame %u is no message", base_.lastFrame);
    }
    const uint32_t ofs = base_.endFrame;
    if (uint64_t(ofs) + kFrameHeaderSize + total > kMaxOffset) {
        apiErrorf(kErrFull, "%s: .sqd would grow past 4 GB", path_.c_str());
        return false;
    }

    FrameHeader f;
    f.prev = base_.lastFrame;
    f.next = 0;
    f.frameLength = total;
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
    // The link points at the end of the frames, which readers accept, and
    // the new frame there means nothing to them until the base header
    // counts it.
    bool linkInWrite = base_.lastFrame != 0 && base_.lastFrame == cachedLastOfs_ &&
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
    bool zerosInWrite = rest > 0 && rest <= sizeof kZeros;
    if (zerosInWrite) iov[parts++] = {const_cast<uint8_t*>(kZeros), rest};
    unsynced_ = true;
    bool ok = pwritevAll(sqd_, iov, parts, writeAt);
    if (ok && rest > 0 && !zerosInWrite) {
        // Reserve the whole frame now; later pieces fill it.
        char zero = 0;
        ok = pwriteAll(sqd_, &zero, 1, uint64_t(ofs) + kFrameHeaderSize + total - 1);
    }
    if (ok && base_.lastFrame != 0 && !linkInWrite) {
        last.next = ofs;
        ok = setNextLink(base_.lastFrame, ofs);
    }
    if (!ok) {
        int error = errno;
        // Nothing of the message may stay: the link goes and the file ends
        // where the frames end.
        if (base_.lastFrame != 0) (void)setNextLink(base_.lastFrame, 0);
        (void)truncateFile(sqd_, base_.endFrame);
        forgetLastFrame();
        errno = error;
        return ioFail("write a message");
    }

    Held entry;
    entry.before = base_;
    entry.record.ofs = ofs;
    entry.record.umsgid = base_.uid;
    entry.record.hash = squishHash(stored.toName, kToNameSize) |
                        ((stored.attributes & kAttrRead) ? 0x80000000u : 0);
    if (base_.lastFrame == 0) base_.beginFrame = ofs;
    base_.lastFrame = ofs;
    base_.endFrame = ofs + kFrameHeaderSize + total;
    base_.numMsg += 1;
    base_.highMsg = base_.numMsg;
    base_.uid += 1;
    entry.writer = &msg;
    held_.push_back(entry);

    if (writebackFrom_ == 0 || writebackFrom_ > ofs) writebackFrom_ = ofs;
    if (base_.endFrame - writebackFrom_ >= kWritebackChunk) {
        startWriteback(sqd_, writebackFrom_, base_.endFrame - writebackFrom_);
        writebackFrom_ = base_.endFrame;
    }
    cachedLastOfs_ = ofs;
    cachedLast_ = f;
    lastBytes_.clear();
    if (kFrameHeaderSize + uint64_t(total) <= kKeepFrameBytes) {
        // Mirrors the frame as written; later pieces are copied in too.
        // Only the text still to come starts as zeros.
        auto bytes = [](const void* from) { return static_cast<const uint8_t*>(from); };
        lastBytes_.insert(lastBytes_.end(), head, head + sizeof head);
        lastBytes_.insert(lastBytes_.end(), bytes(control), bytes(control) + controlLength);
        lastBytes_.insert(lastBytes_.end(), bytes(text), bytes(text) + first);
        lastBytes_.resize(kFrameHeaderSize + total, 0);
    }
    msg.number_ = base_.numMsg;
    msg.ofs_ = ofs;
    msg.frame_ = f;
    msg.created_ = true;
    msg.textTotal_ = totalText;
    msg.textWritten_ = first;
    if (msg.textWritten_ >= msg.textTotal_) return finishNew(msg);
    // Until its text is complete the frame lies after the end of the frames,
    // where another program would put its next message: the lock stays.
    msg.openForText_ = true;
    if (++unfinished_ == 1 && acquire()) writeLock_ = true;
    return true;
}

SquishArea::Held* SquishArea::heldFor(const SquishMessage& msg) {
    for (Held& h : held_) {
        if (h.writer == &msg) return &h;
    }
    return nullptr;
}

bool SquishArea::finishNew(SquishMessage& msg) {
    msg.finished_ = true;
    Held* h = heldFor(msg);
    if (h == nullptr) return true;
    h->writer = nullptr;
    if (msg.openForText_) {
        msg.openForText_ = false;
        --unfinished_;
    }
    // Only messages whose text is complete become part of the area, in the
    // order they were added: a finished one after an unfinished one waits.
    bool ok = (holding_ && lockHeld_) || commitHeld(false);
    if (unfinished_ == 0) releaseWriteLock();
    return ok;
}

void SquishArea::releaseWriteLock() {
    if (!writeLock_) return;
    writeLock_ = false;
    release();
}

void SquishArea::abandonNew(SquishMessage& msg) {
    Held* h = heldFor(msg);
    if (h == nullptr || h != &held_.back()) {
        // An older frame cannot be cut out: it keeps the text written so
        // far and the rest reads as NUL bytes.
        finishNew(msg);
        msg.abandoned_ = true;
        return;
    }
    int error = errno;
    std::string text = LastErrorText();
    LockGuard guard(*this);
    if (guard.held()) dropNewest();
    setApiError(kErrFile, text);
    errno = error;
}

bool SquishArea::commitHeld(bool all) {
    // Held messages are committed from the oldest on, up to the first one
    // still being written (or all of them, unfinished ones with their text
    // reserved as NUL bytes).
    size_t k = 0;
    while (k < held_.size() && (all || held_[k].writer == nullptr)) ++k;
    if (k == 0) return true;
    // The index records after the last one, where readers do not look yet;
    // then the base header that counts them.
    // A toss commits one message at a time: its record needs no heap.
    uint8_t one[kIndexRecordSize];
    std::vector<uint8_t> many;
    uint8_t* records = one;
    if (k > 1) {
        many.resize(k * kIndexRecordSize);
        records = many.data();
    }
    for (size_t i = 0; i < k; ++i) encodeIndex(held_[i].record, records + i * kIndexRecordSize);
    uint64_t at = uint64_t(committed_.numMsg) * kIndexRecordSize;
    unsynced_ = true;
    const BaseHeader& header = k == held_.size() ? base_ : held_[k].before;
    bool ok = pwriteAll(sqi_, records, k * kIndexRecordSize, at);
    if (!ok) ioFail("write the index");
    if (ok && !writeBase(header)) ok = false;
    if (!ok) {
        int error = errno;
        std::string text = LastErrorText();
        (void)truncateFile(sqi_, at);
        dropHeld();
        setApiError(kErrFile, text);
        errno = error;
        return false;
    }
    for (size_t i = 0; i < k; ++i) {
        added_.push_back(held_[i].record.umsgid);
        if (held_[i].writer != nullptr) {
            // Committed with its text still to come: the rest goes into its
            // reserved space, as in any area of the format.
            held_[i].writer->openForText_ = false;
            --unfinished_;
        }
    }
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(k));
    if (unfinished_ == 0) releaseWriteLock();
    return true;
}

void SquishArea::dropHeld() {
    if (held_.empty()) return;
    uint32_t first = held_.front().record.ofs;
    base_ = held_.front().before;
    for (Held& h : held_) {
        if (h.writer != nullptr) {
            h.writer->abandoned_ = true;
            h.writer->finished_ = true;
            h.writer->openForText_ = false;
        }
    }
    held_.clear();
    unfinished_ = 0;
    if (base_.lastFrame != 0) (void)setNextLink(base_.lastFrame, 0);
    (void)truncateFile(sqd_, first);
    forgetLastFrame();
    readCacheValid_ = false;
    releaseWriteLock();
}

int SquishArea::commit() {
    if (held_.empty()) return 0;
    LockGuard guard(*this);
    if (!guard.held()) return -1;
    return commitHeld(true) ? 0 : -1;
}

int SquishArea::dropNewest() {
    LockGuard guard(*this);
    if (!guard.held()) return -1;
    readCacheValid_ = false;
    if (!held_.empty()) {
        Held h = held_.back();
        held_.pop_back();
        if (h.writer != nullptr) {
            h.writer->abandoned_ = true;
            h.writer->finished_ = true;
            if (h.writer->openForText_) {
                h.writer->openForText_ = false;
                if (--unfinished_ == 0) releaseWriteLock();
            }
        }
        base_ = h.before;
        bool ok = base_.lastFrame == 0 || setNextLink(base_.lastFrame, 0);
        if (ok && truncateFile(sqd_, h.record.ofs) != 0) ok = ioFail("shorten the .sqd file");
        forgetLastFrame();
        return ok ? 0 : -1;
    }
    if (added_.empty()) {
        apiErrorf(kErrNoSuchMessage, "%s: no message of this program to take back", path_.c_str());
        return -1;
    }
    uint32_t uid = added_.back();
    added_.pop_back();
    uint32_t number = uidToNumber(uid, kRoundExact);
    if (number == 0) {
        apiErrorf(kErrNoSuchMessage, "%s: message with uid %u is gone", path_.c_str(), uid);
        return -1;
    }
    return deleteLocked(number) ? 0 : -1;
}

}  // namespace tanvik::squish
