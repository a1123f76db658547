// One message of a Squish area: opening it, reading it, writing a new one in
// pieces, and rewriting a stored message's header in place.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "msgbase/squish/squish_area.h"
#include "support/file_io.h"

namespace tanvik::squish {

namespace {

// Large enough that read() can serve a small message entirely from head_, without a second read.
constexpr uint32_t kFrameReadAhead = 4096;  // bytes read with a frame header

}  // namespace

// The cast is unchecked; it relies on openMessage passing a SquishArea when it constructs the
// message.
SquishArea* SquishMessage::sq() const {
    return static_cast<SquishArea*>(area_);
}

// Creating touches no file here: the frame is only made by the first write(), through appendFrame.
// Opening a stored message goes from its number to the index record and on to the frame, whose
// header is validated once, so that textLength() and read() can do their arithmetic on its lengths
// without checking again. Returns null on failure.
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
    yieldLockIfDue();
    if (!refresh()) return nullptr;
    if (number == 0 || number > base_.numMsg) {
        apiErrorf(kErrNoSuchMessage, "%s: no message %u", path_.c_str(), number);
        return nullptr;
    }
    IndexRecord rec;
    if (!readIndex(number, rec)) return nullptr;
    // Offset 0 is no frame position, since the base header occupies the start of the file; it
    // stands for a message whose frame is not in place yet.
    if (rec.ofs == 0) {
        apiErrorf(kErrNoSuchMessage, "%s: message %u is being written", path_.c_str(), number);
        return nullptr;
    }
    // This has to come before endFrame - rec.ofs below, which is unsigned and would wrap for an
    // offset past the end.
    if (!frameInside(rec.ofs)) {
        corrupt("index record %u points at %u, outside the frames", number, rec.ofs);
        return nullptr;
    }
    // From here on, each failing path must delete `msg` before it returns.
    auto* msg = new SquishMessage(this, mode);
    msg->number_ = number;
    msg->ofs_ = rec.ofs;
    // Never reads past the frames: with endFrame 10000, an offset of 9000 gives 1000 bytes and one
    // of 3000 the full 4096.
    size_t want = std::min<uint64_t>(kFrameReadAhead, base_.endFrame - rec.ofs);
    msg->head_.resize(want);
    // readAhead delivers all of `want` or nothing that counts; the direct read may come back
    // short, which is judged below.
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
            // deleteMarked frees the frames before it closes up the index, so a record can point
            // at a free frame for a while. That is reported as a missing message, not as damage.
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
            // Summed in 64 bits, so a huge clen cannot wrap and slip through. This test is what
            // keeps msgLength - kMsgHeaderSize - clen from going below zero later.
            problem = "control information longer than the message";
        } else if (f.msgLength > f.frameLength) {
            problem = "message longer than its frame";
        } else if (uint64_t(rec.ofs) + kFrameHeaderSize + f.frameLength > base_.endFrame) {
            problem = "frame runs past the end of the frames";
        } else if (static_cast<size_t>(n) <
                   std::min<uint64_t>(want, kFrameHeaderSize + uint64_t(f.msgLength))) {
            // Only bytes of the message itself must be there. With msgLength 500, 528 bytes
            // suffice even if `want` was 4096; unused room at the end of the frame may be missing.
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
        // A created message may have no offset yet. Its length is then the announced total, not
        // what has been written so far.
        if (created_) return static_cast<int32_t>(textTotal_);
        apiErrorf(kErrBadArgument, "%s: message not written yet", area_->path().c_str());
        return -1;
    }
    // The text is what remains of the message after the header record and the control information.
    uint32_t len = frame_.msgLength - kMsgHeaderSize - frame_.clen;
    return len > INT32_MAX ? -1 : static_cast<int32_t>(len);
}

int32_t SquishMessage::controlLength() {
    if (ofs_ == 0) {
        apiErrorf(kErrBadArgument, "%s: message not written yet", area_->path().c_str());
        return -1;
    }
    // A length that does not fit the signed result gives -1.
    return frame_.clen > INT32_MAX ? -1 : static_cast<int32_t>(frame_.clen);
}

// Each part is optional: a null header or a zero byte count skips it. The result counts text bytes
// only, 0 at or past the end of the text, and no NUL is added to text or control. After a failure,
// parts fetched earlier have already been copied out.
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
        // head_ begins at the frame header, so `pos` indexes it directly. A range only partly
        // inside it is read whole from the file.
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
        // Control information is always delivered from its start and cut to what the frame holds;
        // the rest of the caller's buffer is left alone.
        uint32_t n = std::min(controlBytes, frame_.clen);
        if (n > 0 && !fetch(kFrameHeaderSize + kMsgHeaderSize, control, n)) return -1;
    }
    uint32_t textLen = frame_.msgLength - kMsgHeaderSize - frame_.clen;
    // Testing the offset first keeps the next subtraction from wrapping. With 500 bytes of text,
    // offset 450 and a request for 100 give 50.
    if (textOffset >= textLen || textBytes == 0) return 0;
    uint32_t n = std::min(textBytes, textLen - textOffset);
    if (n > INT32_MAX) n = INT32_MAX;
    uint64_t pos = uint64_t(kFrameHeaderSize) + kMsgHeaderSize + frame_.clen + textOffset;
    if (!fetch(pos, text, n)) return -1;
    return static_cast<int32_t>(n);
}

// Works in three ways: the first write of a new message lays out its frame with room for the whole
// announced text, later writes fill that room in sequence, and a write to a stored message
// replaces its header. `append` matters only for the later pieces, where 0 is refused if there is
// text.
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
        // The announced total is at least this piece, so a caller with all its text at hand may
        // pass 0: a total of 0 with 80 bytes reserves 80.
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
        if (finished_) {
            // An empty write after the last piece is harmless, unless the message was abandoned.
            if (textLength == 0 && !abandoned_) return 0;
            apiErrorf(kErrBadArgument, "%s: text longer than announced (%u bytes)",
                      a->path().c_str(), textTotal_);
            return -1;
        }
        uint32_t room = textTotal_ - textWritten_;
        // A piece that is too long is written as far as it fits and then refused: with 100
        // announced and 90 written, 25 more bytes store 10 and return -1. The message is then
        // still to be finished, by an empty write or by close().
        uint32_t n = std::min(room, textLength);
        uint64_t pos =
            uint64_t(ofs_) + kFrameHeaderSize + kMsgHeaderSize + frame_.clen + textWritten_;
        // Set before the write, since even a failed one may have changed bytes on disk.
        a->unsynced_ = true;
        if (n > 0 && !pwriteAll(a->sqd_, text, n, pos)) {
            a->ioFail("write a message");
            a->abandonNew(*this);
            return -1;
        }
        // The area's copy of the last frame must follow the file; it starts at the frame header,
        // hence pos - ofs_.
        if (n > 0 && a->cachedLastOfs_ == ofs_ && !a->lastBytes_.empty())
            memcpy(a->lastBytes_.data() + (pos - ofs_), text, n);
        textWritten_ += n;
        if (n < textLength) {
            apiErrorf(kErrBadArgument, "%s: text longer than announced (%u bytes)",
                      a->path().c_str(), textTotal_);
            return -1;
        }
        if (textWritten_ >= textTotal_ && !a->finishNew(*this)) return -1;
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
    // The checks below and the writes that depend on them have to happen under one lock, or the
    // message could move in between.
    LockGuard guard(*a);
    if (!guard.held()) return -1;
    // The message may have moved or gone while it was open.
    IndexRecord rec;
    // Numbers shift when earlier messages are deleted: if message 3 goes, an open message 7
    // becomes 6, and record 7 points elsewhere or is gone. The count is tested first so that
    // readIndex is not asked for a record past the end.
    if (number_ > a->base_.numMsg || !a->readIndex(number_, rec) || rec.ofs != ofs_) {
        apiErrorf(kErrNoSuchMessage, "%s: message %u changed while open", a->path().c_str(),
                  number_);
        return -1;
    }
    FrameHeader f;
    if (!a->readFrame(ofs_, f)) return -1;
    // An equal offset alone does not prove it is the same message, so the type and both lengths
    // must still match what was read on opening.
    if (f.type != kFrameNormal || f.msgLength != frame_.msgLength || f.clen != frame_.clen) {
        apiErrorf(kErrNoSuchMessage, "%s: message %u changed while open", a->path().c_str(),
                  number_);
        return -1;
    }
    uint8_t raw[kMsgHeaderSize];
    encodeMsgHeader(normalisedText(*header), raw);
    a->forgetLastFrame();  // the kept copy of the last frame is stale now
    a->readCacheValid_ = false;
    a->unsynced_ = true;
    // On failure the comma makes -1 the result; the false from ioFail would turn into 0, which
    // means success here.
    if (!pwriteAll(a->sqd_, raw, kMsgHeaderSize, uint64_t(ofs_) + kFrameHeaderSize))
        return a->ioFail("rewrite a message header"), -1;
    // Keeps later calls of read() on this object from returning the old header out of the
    // read-ahead.
    if (head_.size() >= kFrameHeaderSize + kMsgHeaderSize)
        memcpy(head_.data() + kFrameHeaderSize, raw, kMsgHeaderSize);
    // The index repeats the name and the read flag, so it must change with the header. squishHash
    // leaves bit 31 clear for the flag: 0x67C becomes 0x8000067C once read. The offset and uid in
    // `rec` stay as they were.
    rec.hash = squishHash(header->toName, kToNameSize) |
               ((header->attributes & kAttrRead) ? 0x80000000u : 0);
    if (!a->writeIndex(number_, rec)) return -1;
    return 0;
}

int SquishMessage::close() {
    // Nothing is pending for a message that was only read or whose text is complete.
    if (!created_ || finished_) return 0;
    // A message closed before its announced text was complete: the rest of
    // its reserved text reads as NUL bytes, never as stale data.
    SquishArea* a = sq();
    a->readCacheValid_ = false;
    // At most 64 KiB of zeros, written repeatedly: 150000 missing bytes go out as 65536, 65536 and
    // 18928. With nothing missing the buffer is empty and the loop does not run.
    std::vector<char> zeros(std::min<uint32_t>(textTotal_ - textWritten_, 65536), 0);
    uint64_t pos = uint64_t(ofs_) + kFrameHeaderSize + kMsgHeaderSize + frame_.clen;
    while (textWritten_ < textTotal_) {
        uint32_t n = std::min<uint32_t>(textTotal_ - textWritten_, zeros.size());
        if (!pwriteAll(a->sqd_, zeros.data(), n, pos + textWritten_)) {
            a->ioFail("finish a message");
            a->abandonNew(*this);
            return -1;
        }
        // textWritten_ advances with each block, so it is both the position of the next write and
        // the end condition.
        textWritten_ += n;
    }
    return a->finishNew(*this) ? 0 : -1;
}

}  // namespace tanvik::squish
