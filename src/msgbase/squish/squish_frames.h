// What the check and the repair of Squish areas share: reading frames in
// file order through a window, a frame header with what they need of its
// message header record, and reading stretches of the index.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "msgbase/msg_header.h"
#include "msgbase/squish/squish_check.h"
#include "msgbase/squish/squish_format.h"
#include "support/file_io.h"

namespace tanvik::squish {

constexpr size_t kWindowBytes = 256 << 10;
constexpr uint32_t kIndexChunk = 4096;  // index records read or written at a time
constexpr uint32_t kHeaderRecordSize = 238;
constexpr uint32_t kMaxIndexRecords = 4 * kMaxMessages;

// Reads the .sqd through a window, so that walking the frames in file
// order costs one read per window, not one per frame. Without a window
// every read goes to the file.
class SqdReader {
  public:
    SqdReader(int fd, size_t window) : fd_(fd), window_(window) {}

    // Bytes read (fewer at the end of the file) or -1.
    ssize_t read(uint64_t ofs, void* out, size_t n) {
        if (window_ == 0 || n > window_) return preadAll(fd_, out, n, ofs);
        if (ofs < start_ || ofs + n > start_ + buf_.size()) {
            buf_.resize(window_);
            ssize_t got = preadAll(fd_, buf_.data(), window_, ofs);
            if (got < 0) {
                buf_.clear();
                return -1;
            }
            buf_.resize(static_cast<size_t>(got));
            start_ = ofs;
        }
        size_t have = std::min<uint64_t>(n, start_ + buf_.size() - ofs);
        memcpy(out, buf_.data() + (ofs - start_), have);
        return static_cast<ssize_t>(have);
    }

  private:
    int fd_;
    size_t window_;
    std::vector<uint8_t> buf_;
    uint64_t start_ = 0;
};

// A frame header with what the repair and the checks need of its message
// header record.
struct FrameInfo {
    uint32_t ofs = 0;
    FrameHeader h;
    uint32_t attr = 0;
    uint32_t umsgid = 0;
    bool haveRecord = false;  // the 238 bytes were there to read
    char to[kToNameSize] = {};

    uint64_t end() const { return uint64_t(ofs) + kFrameHeaderSize + h.frameLength; }
    bool isMessage() const { return h.type == kFrameNormal || h.type == kFrameUpdating; }
    // The uid the frame carries itself, 0 when none.
    uint32_t ownUid() const {
        if (!haveRecord || (attr & kAttrUid) == 0) return 0;
        return umsgid == 0xFFFFFFFFu ? 0 : umsgid;
    }
};

enum class Read { kIoError, kNoFrame, kFrame };

Read readFrameInfo(SqdReader& reader, uint32_t ofs, FrameInfo& fi);
// A frame (its signature read) that lies wholly inside [start, limit).
bool frameInside(const FrameInfo& fi, uint32_t start, uint64_t limit);
// A message frame whose lengths make sense.
bool wholeMessage(const FrameInfo& fi);
// A frame inside [start, limit) with lengths that make sense for its type.
bool wholeFrame(const FrameInfo& fi, uint32_t start, uint64_t limit);
bool fileSizes(const AreaFiles& files, uint64_t& sqd, uint64_t& sqi);
// Records the reason of a failed system call in the findings; false.
bool ioFailed(Findings& f, const char* what);
// Records first..last (1-based) of the index; false on an I/O error.
bool readRecords(const AreaFiles& files, uint32_t first, uint32_t last,
                 std::vector<IndexRecord>& out, Findings& f);

}  // namespace tanvik::squish
