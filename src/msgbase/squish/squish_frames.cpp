/*
 * Reads frames and index records for the check and the repair, and judges whether a frame's bounds
 * and lengths can be believed. A frame is read first with readFrameInfo; the predicates then work
 * on that result without touching the file. Failed system calls are told apart from data that is
 * merely short or wrong.
 */
#include "msgbase/squish/squish_frames.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "msgbase/byte_order.h"

namespace tanvik::squish {

Read readFrameInfo(SqdReader& reader, uint32_t ofs, FrameInfo& fi) {
    uint8_t raw[kFrameHeaderSize + kHeaderRecordSize];
    ssize_t n = reader.read(ofs, raw, sizeof raw);
    if (n < 0) return Read::kIoError;
    // Too few bytes for a header is an answer about the area, not an I/O error; `fi` then keeps
    // its old contents.
    if (n < static_cast<ssize_t>(kFrameHeaderSize)) return Read::kNoFrame;
    fi = FrameInfo();
    fi.ofs = ofs;
    fi.h = decodeFrame(raw);
    if (fi.h.id != kFrameId) return Read::kNoFrame;
    // A frame near the end of the file can have a header but not the whole record; attr, umsgid
    // and `to` then stay zero.
    fi.haveRecord = n == static_cast<ssize_t>(sizeof raw);
    if (fi.haveRecord) {
        const uint8_t* rec = raw + kFrameHeaderSize;
        fi.attr = getLe32(rec);
        fi.umsgid = getLe32(rec + 214);
        memcpy(fi.to, rec + 40, kToNameSize);
        fi.to[kToNameSize - 1] = '\0';
    }
    return Read::kFrame;
}

// A frame (its signature read) that lies wholly inside [start, limit).
bool frameInside(const FrameInfo& fi, uint32_t start, uint64_t limit) {
    // end() is computed in 64 bits, so a huge frameLength cannot wrap. With ofs 256 and
    // frameLength 300 the end is 584, which a limit of 584 still admits.
    return fi.ofs >= start && fi.end() <= limit;
}

// A message frame whose lengths make sense.
bool wholeMessage(const FrameInfo& fi) {
    return fi.isMessage() && fi.haveRecord &&
           uint64_t(kHeaderRecordSize) + fi.h.clen <= fi.h.msgLength &&
           fi.h.msgLength <= fi.h.frameLength;
}

// A frame inside [start, limit) with lengths that make sense for its type.
bool wholeFrame(const FrameInfo& fi, uint32_t start, uint64_t limit) {
    if (!frameInside(fi, start, limit)) return false;
    // The message lengths of a free frame are not looked at; a type that is neither free nor a
    // message fails in wholeMessage.
    return fi.h.type == kFrameFree || wholeMessage(fi);
}

bool fileSizes(const AreaFiles& files, uint64_t& sqd, uint64_t& sqi) {
    struct stat sd, si;
    if (fstat(files.sqd, &sd) != 0 || fstat(files.sqi, &si) != 0) return false;
    sqd = static_cast<uint64_t>(sd.st_size);
    sqi = static_cast<uint64_t>(si.st_size);
    return true;
}

bool ioFailed(Findings& f, const char* what) {
    f.ioError = std::string("cannot ") + what + " (" + systemErrorText(errno) + ")";
    return false;
}

// Records first..last (1-based) of the index; false on an I/O error.
bool readRecords(const AreaFiles& files, uint32_t first, uint32_t last,
                 std::vector<IndexRecord>& out, Findings& f) {
    out.clear();
    // An empty range is fine, but `first` must be at least 1, because the file position is
    // computed from at - 1.
    if (last < first) return true;
    out.reserve(last - first + 1);
    std::vector<uint8_t> raw;
    for (uint32_t at = first; at <= last;) {
        uint32_t n = std::min(kIndexChunk, last - at + 1);
        raw.resize(size_t(n) * kIndexRecordSize);
        ssize_t got =
            preadAll(files.sqi, raw.data(), raw.size(), uint64_t(at - 1) * kIndexRecordSize);
        if (got < 0) return ioFailed(f, "read the index");
        // A torn record at the end is left out: 100 bytes give 8 records, and 4 bytes are ignored.
        uint32_t whole = static_cast<uint32_t>(got / kIndexRecordSize);
        for (uint32_t i = 0; i < whole; ++i)
            out.push_back(decodeIndex(raw.data() + i * kIndexRecordSize));
        // A short index still returns true, so the caller has to compare out.size() with the count
        // it asked for.
        if (whole < n) break;
        at += n;
    }
    return true;
}

}  // namespace tanvik::squish
