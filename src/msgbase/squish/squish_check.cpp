#include "msgbase/squish/squish_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <queue>

#include "log/log.h"
#include "msgbase/byte_order.h"
#include "msgbase/msg_header.h"
#include "msgbase/msgapi.h"
#include "msgbase/squish/squish_area.h"
#include "support/file_io.h"

namespace tanvik::squish {

namespace {

constexpr int kMsgAreaDamaged = 147;       // area path, one finding
constexpr int kMsgAreaRepaired = 148;      // area path, what the repair did
constexpr int kMsgAreaUnrepairable = 149;  // area path, reason

constexpr size_t kFindingTexts = 20;   // findings kept as text
constexpr size_t kFindingsLogged = 4;  // of them, logged one per line
constexpr uint32_t kEndRecords = 8;    // index records the cheap check reads at each end
constexpr size_t kWindowBytes = 256 << 10;
constexpr uint32_t kIndexChunk = 4096;  // index records read or written at a time
constexpr uint32_t kHeaderRecordSize = 238;
constexpr uint32_t kMaxIndexRecords = 4 * kMaxMessages;

// Areas whose repair failed in this process, with the reason: opening one
// again (the run retries a failed open) fails at once, without logging the
// damage a second time.
std::map<std::string, std::string>& unrepairableAreas() {
    static std::map<std::string, std::string> areas;
    return areas;
}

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

Read readFrameInfo(SqdReader& reader, uint32_t ofs, FrameInfo& fi) {
    uint8_t raw[kFrameHeaderSize + kHeaderRecordSize];
    ssize_t n = reader.read(ofs, raw, sizeof raw);
    if (n < 0) return Read::kIoError;
    if (n < static_cast<ssize_t>(kFrameHeaderSize)) return Read::kNoFrame;
    fi = FrameInfo();
    fi.ofs = ofs;
    fi.h = decodeFrame(raw);
    if (fi.h.id != kFrameId) return Read::kNoFrame;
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
    if (last < first) return true;
    out.reserve(last - first + 1);
    std::vector<uint8_t> raw;
    for (uint32_t at = first; at <= last;) {
        uint32_t n = std::min(kIndexChunk, last - at + 1);
        raw.resize(size_t(n) * kIndexRecordSize);
        ssize_t got =
            preadAll(files.sqi, raw.data(), raw.size(), uint64_t(at - 1) * kIndexRecordSize);
        if (got < 0) return ioFailed(f, "read the index");
        uint32_t whole = static_cast<uint32_t>(got / kIndexRecordSize);
        for (uint32_t i = 0; i < whole; ++i)
            out.push_back(decodeIndex(raw.data() + i * kIndexRecordSize));
        if (whole < n) break;
        at += n;
    }
    return true;
}

// Checks message `number`'s index record and frame; fills `fi` and returns
// true when the frame could be read as a message.
bool checkMessage(SqdReader& reader, const BaseHeader& b, uint32_t number, const IndexRecord& rec,
                  FrameInfo& fi, Findings& f) {
    if (rec.ofs < b.len || uint64_t(rec.ofs) + kFrameHeaderSize > b.endFrame) {
        f.add("index record %u points outside the frames (%u)", number, rec.ofs);
        return false;
    }
    Read r = readFrameInfo(reader, rec.ofs, fi);
    if (r == Read::kIoError) return ioFailed(f, "read a frame header");
    if (r == Read::kNoFrame) {
        f.add("no frame at %u (message %u)", rec.ofs, number);
        return false;
    }
    if (fi.h.type != kFrameNormal) {
        f.add("message %u: frame at %u has type %u", number, rec.ofs, fi.h.type);
        return false;
    }
    if (!wholeFrame(fi, b.len, b.endFrame)) {
        f.add("message %u: frame at %u is not whole", number, rec.ofs);
        return false;
    }
    if (fi.h.next > b.endFrame || fi.h.prev > b.endFrame) {
        f.add("message %u: frame at %u links outside the file", number, rec.ofs);
        return false;
    }
    if (fi.ownUid() != 0 && fi.ownUid() != rec.umsgid)
        f.add("message %u: index uid %u, frame uid %u", number, rec.umsgid, fi.ownUid());
    if (rec.umsgid >= b.uid)
        f.add("message %u: uid %u not below the next uid %u", number, rec.umsgid, b.uid);
    return true;
}

void checkFreeEnd(SqdReader& reader, const BaseHeader& b, uint32_t ofs, bool head, Findings& f) {
    FrameInfo fi;
    Read r = readFrameInfo(reader, ofs, fi);
    if (r == Read::kIoError) {
        ioFailed(f, "read a frame header");
        return;
    }
    if (r == Read::kNoFrame || !wholeFrame(fi, b.len, b.endFrame) || fi.h.type != kFrameFree)
        f.add("free chain %s at %u is not a free frame", head ? "head" : "tail", ofs);
    else if (head ? fi.h.prev != 0 : fi.h.next != 0)
        f.add("free chain %s at %u links %s", head ? "head" : "tail", ofs,
              head ? "backwards" : "onwards");
}

}  // namespace

void Findings::add(const char* format, ...) {
    ++total;
    if (texts.size() >= kFindingTexts) return;
    char buf[256];
    va_list args;
    va_start(args, format);
    vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    texts.emplace_back(buf);
}

bool readRawBase(const AreaFiles& files, BaseHeader& base, Findings& findings) {
    uint8_t raw[kBaseSize];
    ssize_t n = preadAll(files.sqd, raw, kBaseSize, 0);
    if (n < 0) return ioFailed(findings, "read the base header");
    if (n != kBaseSize) {
        findings.add(".sqd shorter than its base header");
        return false;
    }
    base = decodeBase(raw);
    return true;
}

void checkBaseHeader(const AreaFiles& files, const BaseHeader& b, Findings& f) {
    uint64_t sqdSize = 0, sqiSize = 0;
    if (!fileSizes(files, sqdSize, sqiSize)) {
        ioFailed(f, "query the area files");
        return;
    }
    if (b.highMsg == kDeletionMark) {
        f.deletionMark = true;
        f.add("a deletion was interrupted");
        return;
    }
    if (b.len < kBaseSize || b.len >= 1024) f.add("base header length %u", b.len);
    if (b.szSqhdr != kFrameHeaderSize) f.add("frame header size %u", b.szSqhdr);
    if (b.numMsg != b.highMsg) f.add("%u messages but highest %u", b.numMsg, b.highMsg);
    if (b.numMsg > kMaxMessages || uint64_t(b.numMsg) > uint64_t(b.uid) + 1)
        f.add("message count %u does not fit next uid %u", b.numMsg, b.uid);
    if (b.endFrame < b.len) f.add("end of frames %u inside the base header", b.endFrame);
    if (b.endFrame > sqdSize)
        f.add(".sqd cut short: %llu bytes, frames end at %u",
              static_cast<unsigned long long>(sqdSize), b.endFrame);
    for (uint32_t fr : {b.beginFrame, b.lastFrame, b.freeFrame, b.lastFreeFrame}) {
        if (fr != 0 && (fr < b.len || uint64_t(fr) + kFrameHeaderSize > b.endFrame))
            f.add("frame offset %u outside the frames", fr);
    }
    if ((b.numMsg == 0) != (b.beginFrame == 0) || (b.numMsg == 0) != (b.lastFrame == 0))
        f.add("%u messages but message chain %u..%u", b.numMsg, b.beginFrame, b.lastFrame);
    if ((b.freeFrame == 0) != (b.lastFreeFrame == 0))
        f.add("free chain %u..%u", b.freeFrame, b.lastFreeFrame);
    if (sqiSize < uint64_t(b.numMsg) * kIndexRecordSize)
        f.add(".sqi holds %llu records for %u messages",
              static_cast<unsigned long long>(sqiSize / kIndexRecordSize), b.numMsg);
}

Findings cheapCheck(const AreaFiles& files) {
    Findings f;
    BaseHeader b;
    if (!readRawBase(files, b, f)) return f;
    checkBaseHeader(files, b, f);
    if (f.damaged() || !f.ioError.empty()) return f;

    SqdReader reader(files.sqd, 0);
    const uint32_t n = b.numMsg;
    if (n > 0) {
        const uint32_t k = std::min(kEndRecords, n);
        std::vector<IndexRecord> head, tail;
        if (!readRecords(files, 1, k, head, f)) return f;
        uint32_t tailFirst = std::max(k + 1, n - k + 1);
        if (!readRecords(files, tailFirst, n, tail, f)) return f;
        // Message numbers with their records: 1..k, then tailFirst..n.
        std::vector<std::pair<uint32_t, IndexRecord>> recs;
        for (uint32_t i = 0; i < head.size(); ++i) recs.emplace_back(1 + i, head[i]);
        for (uint32_t i = 0; i < tail.size(); ++i) recs.emplace_back(tailFirst + i, tail[i]);
        if (recs.size() != (n > 2 * k ? 2 * k : n)) {
            f.add(".sqi shorter than %u records", n);
            return f;
        }
        FrameInfo prev;
        bool prevOk = false;
        for (size_t i = 0; i < recs.size(); ++i) {
            auto [number, rec] = recs[i];
            FrameInfo fi;
            bool ok = checkMessage(reader, b, number, rec, fi, f);
            if (!f.ioError.empty()) return f;
            bool neighbour = i > 0 && recs[i - 1].first + 1 == number;
            if (neighbour && rec.umsgid <= recs[i - 1].second.umsgid)
                f.add("uids out of order at message %u", number);
            if (ok && number == 1 && (rec.ofs != b.beginFrame || fi.h.prev != 0))
                f.add("message 1 at %u is not the start of the message chain", rec.ofs);
            if (ok && number == n &&
                (rec.ofs != b.lastFrame || (fi.h.next != 0 && fi.h.next != b.endFrame)))
                f.add("message %u at %u is not the end of the message chain", n, rec.ofs);
            if (neighbour && ok && prevOk && (prev.h.next != fi.ofs || fi.h.prev != prev.ofs))
                f.add("messages %u and %u not linked both ways", number - 1, number);
            prev = fi;
            prevOk = ok;
        }
    }
    if (b.freeFrame != 0) checkFreeEnd(reader, b, b.freeFrame, true, f);
    if (b.lastFreeFrame != 0 && f.ioError.empty())
        checkFreeEnd(reader, b, b.lastFreeFrame, false, f);
    return f;
}

Findings fullCheck(const AreaFiles& files) {
    Findings f;
    BaseHeader b;
    if (!readRawBase(files, b, f)) return f;
    checkBaseHeader(files, b, f);
    if (f.damaged() || !f.ioError.empty()) return f;

    const uint32_t n = b.numMsg;
    std::vector<IndexRecord> index;
    if (!readRecords(files, 1, n, index, f)) return f;
    if (index.size() != n) {
        f.add(".sqi shorter than %u records", n);
        return f;
    }
    SqdReader reader(files.sqd, kWindowBytes);
    // Every frame of both chains, for the overlap check: start and end.
    std::vector<std::pair<uint64_t, uint64_t>> extents;
    extents.reserve(n);
    std::vector<FrameHeader> frames(n);
    std::vector<bool> readable(n);
    for (uint32_t i = 0; i < n; ++i) {
        FrameInfo fi;
        readable[i] = checkMessage(reader, b, i + 1, index[i], fi, f);
        if (!f.ioError.empty()) return f;
        if (readable[i]) {
            frames[i] = fi.h;
            extents.emplace_back(fi.ofs, fi.end());
        }
        if (i > 0 && index[i].umsgid <= index[i - 1].umsgid)
            f.add("uids out of order at message %u", i + 1);
    }
    std::vector<uint32_t> offsets;
    offsets.reserve(n);
    for (const IndexRecord& r : index) offsets.push_back(r.ofs);
    std::sort(offsets.begin(), offsets.end());
    for (size_t i = 1; i < offsets.size(); ++i) {
        if (offsets[i] == offsets[i - 1] && (i == 1 || offsets[i - 2] != offsets[i]))
            f.add("two index records name the frame at %u", offsets[i]);
    }

    // The message chain, walked from its start, must visit the index's
    // frames in index order, each linking back to the one before.
    if (n > 0) {
        uint32_t at = b.beginFrame, before = 0;
        for (uint32_t i = 0; i < n; ++i) {
            if (at != index[i].ofs) {
                f.add("message chain leaves the index at message %u (%u, index %u)", i + 1, at,
                      index[i].ofs);
                break;
            }
            if (!readable[i]) break;
            if (frames[i].prev != before)
                f.add("message %u at %u links back to %u, not %u", i + 1, at, frames[i].prev,
                      before);
            before = at;
            at = frames[i].next;
            if (i + 1 == n && at != 0 && at != b.endFrame)
                f.add("message chain goes on after the last message (%u)", at);
        }
        if (b.lastFrame != index[n - 1].ofs)
            f.add("last frame %u is not message %u's frame %u", b.lastFrame, n, index[n - 1].ofs);
    }

    // The free chain: free frames linked both ways, ending at the last free
    // frame, no longer than the frames that fit in the file.
    const uint64_t bound = (uint64_t(b.endFrame) - b.len) / kFrameHeaderSize + 1;
    uint32_t at = b.freeFrame, before = 0;
    for (uint64_t steps = 0; at != 0; ++steps) {
        if (steps > bound) {
            f.add("free chain runs in a circle");
            break;
        }
        FrameInfo fi;
        Read r = readFrameInfo(reader, at, fi);
        if (r == Read::kIoError) {
            ioFailed(f, "read a frame header");
            return f;
        }
        if (r == Read::kNoFrame || !wholeFrame(fi, b.len, b.endFrame) || fi.h.type != kFrameFree) {
            f.add("free chain holds %u, not a free frame", at);
            break;
        }
        if (fi.h.prev != before)
            f.add("free frame %u links back to %u, not %u", at, fi.h.prev, before);
        extents.emplace_back(fi.ofs, fi.end());
        before = at;
        at = fi.h.next;
        if (at > b.endFrame) {
            f.add("free frame %u links outside the file", before);
            break;
        }
    }
    if (at == 0 && before != b.lastFreeFrame)
        f.add("free chain ends at %u, not at the last free frame %u", before, b.lastFreeFrame);

    std::sort(extents.begin(), extents.end());
    for (size_t i = 1; i < extents.size(); ++i) {
        if (extents[i].first < extents[i - 1].second)
            f.add("frames at %llu and %llu overlap",
                  static_cast<unsigned long long>(extents[i - 1].first),
                  static_cast<unsigned long long>(extents[i].first));
    }
    return f;
}

namespace {

// A frame as the repair finds it and as it will be.
struct Found {
    FrameInfo info;
    uint32_t uid = 0;
    bool keep = false;    // a message of the repaired area
    bool filler = false;  // garbage made into a free frame
};

// Where the walk goes on after garbage at `pos`: the nearest frame that a
// link or an index record names beyond it.
class Candidates {
  public:
    void add(uint32_t ofs) { heap_.push(ofs); }
    // The smallest candidate after `pos`, or 0.
    uint32_t next(uint64_t pos) {
        while (!heap_.empty() && heap_.top() <= pos) heap_.pop();
        if (heap_.empty()) return 0;
        uint32_t c = heap_.top();
        heap_.pop();
        return c;
    }

  private:
    std::priority_queue<uint32_t, std::vector<uint32_t>, std::greater<uint32_t>> heap_;
};

bool repairFailed(RepairSummary& s, const std::string& why) {
    s.error = why;
    return false;
}

bool writeFailed(RepairSummary& s, const char* what) {
    return repairFailed(s, std::string("cannot ") + what + " (" + systemErrorText(errno) + ")");
}

}  // namespace

bool repairArea(const AreaFiles& files, RepairSummary& s) {
    s = RepairSummary();
    Findings f;
    BaseHeader b;
    if (!readRawBase(files, b, f)) return repairFailed(s, f.texts.empty() ? f.ioError : f.texts[0]);
    uint64_t sqdSize = 0, sqiSize = 0;
    if (!fileSizes(files, sqdSize, sqiSize)) return writeFailed(s, "query the area files");
    const uint32_t start = (b.len >= kBaseSize && b.len < 1024) ? b.len : kBaseSize;
    // Frames after the end of the frames belong to an append that never
    // finished; only an end that the file does not reach is not believed.
    const uint64_t limit = (b.endFrame >= start && b.endFrame <= sqdSize) ? b.endFrame : sqdSize;

    // Uids of frames whose header record carries none come from the index.
    std::vector<IndexRecord> index;
    uint64_t records = std::min<uint64_t>(sqiSize / kIndexRecordSize, kMaxIndexRecords);
    if (!readRecords(files, 1, static_cast<uint32_t>(records), index, f))
        return repairFailed(s, f.ioError);
    std::vector<std::pair<uint32_t, uint32_t>> uidOf;  // frame, uid
    Candidates candidates;
    for (const IndexRecord& r : index) {
        if (r.ofs == 0) continue;
        candidates.add(r.ofs);
        if (r.umsgid != 0 && r.umsgid != 0xFFFFFFFFu) uidOf.emplace_back(r.ofs, r.umsgid);
    }
    // The first record naming a frame counts.
    std::stable_sort(uidOf.begin(), uidOf.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    for (uint32_t fr : {b.beginFrame, b.lastFrame, b.freeFrame, b.lastFreeFrame})
        if (fr != 0) candidates.add(fr);

    // The frames lie back to back from the base header on; a stretch that
    // is not a frame is skipped to the next frame something names. A frame
    // that lies inside the file but is no whole message (lengths that do
    // not fit, an unknown type) is space: it becomes free.
    SqdReader reader(files.sqd, kWindowBytes);
    std::vector<Found> found;
    uint64_t pos = start;
    std::vector<std::pair<uint64_t, uint64_t>> gaps;
    while (pos + kFrameHeaderSize <= limit) {
        FrameInfo fi;
        Read r = readFrameInfo(reader, static_cast<uint32_t>(pos), fi);
        if (r == Read::kIoError) return writeFailed(s, "read a frame header");
        if (r == Read::kFrame && frameInside(fi, start, limit)) {
            for (uint32_t link : {fi.h.next, fi.h.prev})
                if (link > fi.end()) candidates.add(link);
            Found x;
            x.info = fi;
            found.push_back(x);
            pos = fi.end();
            continue;
        }
        uint64_t gapStart = pos;
        bool resumed = false;
        for (uint32_t c = candidates.next(pos); c != 0; c = candidates.next(pos)) {
            if (uint64_t(c) + kFrameHeaderSize > limit) break;
            Read rc = readFrameInfo(reader, c, fi);
            if (rc == Read::kIoError) return writeFailed(s, "read a frame header");
            if (rc == Read::kFrame && frameInside(fi, start, limit)) {
                pos = c;
                resumed = true;
                break;
            }
        }
        gaps.emplace_back(gapStart, resumed ? pos : limit);
        if (!resumed) break;
    }
    const uint64_t endFrame = found.empty() ? start : found.back().info.end();
    // A stretch of garbage between frames becomes a free frame, so that
    // the frames lie back to back again; garbage after the last frame is
    // cut off.
    for (const auto& [from, to] : gaps) {
        if (to > endFrame || to - from < kFrameHeaderSize) continue;
        Found x;
        x.info.ofs = static_cast<uint32_t>(from);
        x.info.h.id = 0;  // not on disk yet: always written
        x.info.h.frameLength = static_cast<uint32_t>(to - from - kFrameHeaderSize);
        x.info.h.type = kFrameFree;
        x.filler = true;
        found.push_back(x);
    }
    std::sort(found.begin(), found.end(),
              [](const Found& x, const Found& y) { return x.info.ofs < y.info.ofs; });
    if (found.empty() && (limit > start || b.numMsg != 0))
        return repairFailed(s, "no whole frame found");

    // Messages: frames of type 0 or 3 with a uid, in uid order. Of two
    // frames with one uid (a message rewritten into a new frame, killed
    // before the old one was freed) the one of type 0 stays, and of two of
    // one type the later in the file, which was written last.
    std::vector<Found*> messages;
    uint32_t maxUid = 0;
    for (Found& x : found) {
        if (x.filler || !x.info.isMessage()) continue;
        if (!wholeMessage(x.info)) {
            ++s.dropped;
            continue;
        }
        x.uid = x.info.ownUid();
        if (x.uid == 0) {
            auto it = std::lower_bound(uidOf.begin(), uidOf.end(), x.info.ofs,
                                       [](const auto& p, uint32_t ofs) { return p.first < ofs; });
            if (it != uidOf.end() && it->first == x.info.ofs) x.uid = it->second;
        }
        if (x.uid == 0) {
            ++s.dropped;
            continue;
        }
        messages.push_back(&x);
    }
    std::sort(messages.begin(), messages.end(), [](const Found* x, const Found* y) {
        if (x->uid != y->uid) return x->uid < y->uid;
        if (x->info.h.type != y->info.h.type) return x->info.h.type == kFrameNormal;
        return x->info.ofs > y->info.ofs;
    });
    std::vector<Found*> kept;
    for (Found* m : messages) {
        if (!kept.empty() && kept.back()->uid == m->uid) {
            ++s.dropped;
            continue;
        }
        m->keep = true;
        kept.push_back(m);
        maxUid = std::max(maxUid, m->uid);
    }
    if (kept.size() > kMaxMessages) return repairFailed(s, "more messages than the format holds");
    std::vector<Found*> freeFrames;
    for (Found& x : found)
        if (!x.keep) freeFrames.push_back(&x);

    BaseHeader nb;
    nb.len = static_cast<uint16_t>(start);
    nb.numMsg = static_cast<uint32_t>(kept.size());
    nb.highMsg = nb.numMsg;
    // A base header whose constant fields are wrong is garbage: none of its
    // values is kept. (The mark written below is a sound header, so a
    // repair that goes on from it keeps what this one decides.)
    const bool trusted = b.len == start && b.szSqhdr == kFrameHeaderSize;
    nb.skipMsg = trusted ? b.skipMsg : 0;
    nb.highWater = trusted ? b.highWater : 0;
    nb.uid = std::max(trusted ? b.uid : 0, maxUid + 1);
    nb.beginFrame = kept.empty() ? 0 : kept.front()->info.ofs;
    nb.lastFrame = kept.empty() ? 0 : kept.back()->info.ofs;
    nb.freeFrame = freeFrames.empty() ? 0 : freeFrames.front()->info.ofs;
    nb.lastFreeFrame = freeFrames.empty() ? 0 : freeFrames.back()->info.ofs;
    nb.endFrame = static_cast<uint32_t>(endFrame);
    nb.maxMsg = trusted ? b.maxMsg : 0;
    nb.keepDays = trusted ? b.keepDays : 0;
    nb.szSqhdr = kFrameHeaderSize;
    s.kept = nb.numMsg;
    s.freed = static_cast<uint32_t>(freeFrames.size());
    s.cutBytes = static_cast<uint32_t>(std::min<uint64_t>(sqdSize - endFrame, 0xFFFFFFFFu));

    // The mark first: from here until the final header, every program
    // refuses the area and the next repair finishes this one.
    uint8_t raw[kBaseSize];
    BaseHeader mark = nb;
    mark.highMsg = kDeletionMark;
    encodeBase(mark, raw);
    if (!pwriteAll(files.sqd, raw, kBaseSize, 0)) return writeFailed(s, "write the base header");

    // The index, where it differs from what is there.
    std::vector<uint8_t> want, have;
    for (uint32_t at = 0; at < kept.size(); at += kIndexChunk) {
        uint32_t n = std::min<uint32_t>(kIndexChunk, static_cast<uint32_t>(kept.size()) - at);
        want.assign(size_t(n) * kIndexRecordSize, 0);
        bool same = uint64_t(at) + n <= index.size();
        for (uint32_t i = 0; i < n; ++i) {
            const Found& m = *kept[at + i];
            IndexRecord rec{
                m.info.ofs, m.uid,
                squishHash(m.info.to, kToNameSize) | ((m.info.attr & kAttrRead) ? 0x80000000u : 0)};
            encodeIndex(rec, want.data() + size_t(i) * kIndexRecordSize);
            if (same) {
                const IndexRecord& old = index[at + i];
                same = old.ofs == rec.ofs && old.umsgid == rec.umsgid && old.hash == rec.hash;
            }
        }
        if (!same &&
            !pwriteAll(files.sqi, want.data(), want.size(), uint64_t(at) * kIndexRecordSize))
            return writeFailed(s, "write the index");
    }
    if (sqiSize != uint64_t(kept.size()) * kIndexRecordSize &&
        truncateFile(files.sqi, uint64_t(kept.size()) * kIndexRecordSize) != 0)
        return writeFailed(s, "shorten the .sqi file");

    // The frame headers: both chains relinked, a kept type-3 frame made
    // type 0, every other frame free.
    auto rewrite = [&](Found& x, uint32_t prev, uint32_t next) -> bool {
        FrameHeader h = x.info.h;
        h.id = kFrameId;
        h.prev = prev;
        h.next = next;
        if (x.keep) {
            h.type = kFrameNormal;
        } else {
            h.type = kFrameFree;
            h.msgLength = 0;
            h.clen = 0;
        }
        const FrameHeader& o = x.info.h;
        if (!x.filler && o.id == h.id && o.prev == h.prev && o.next == h.next && o.type == h.type &&
            o.msgLength == h.msgLength && o.clen == h.clen && o.reserved == h.reserved)
            return true;
        uint8_t fr[kFrameHeaderSize];
        encodeFrame(h, fr);
        return pwriteAll(files.sqd, fr, kFrameHeaderSize, x.info.ofs);
    };
    for (size_t i = 0; i < kept.size(); ++i) {
        uint32_t prev = i == 0 ? 0 : kept[i - 1]->info.ofs;
        uint32_t next = i + 1 == kept.size() ? 0 : kept[i + 1]->info.ofs;
        if (!rewrite(*kept[i], prev, next)) return writeFailed(s, "write a frame header");
    }
    for (size_t i = 0; i < freeFrames.size(); ++i) {
        uint32_t prev = i == 0 ? 0 : freeFrames[i - 1]->info.ofs;
        uint32_t next = i + 1 == freeFrames.size() ? 0 : freeFrames[i + 1]->info.ofs;
        if (!rewrite(*freeFrames[i], prev, next)) return writeFailed(s, "write a frame header");
    }
    if (sqdSize > endFrame && truncateFile(files.sqd, endFrame) != 0)
        return writeFailed(s, "shorten the .sqd file");
    if (syncFileData(files.sqi) != 0 || syncFileData(files.sqd) != 0)
        return writeFailed(s, "sync the area");

    // The final header last: the area is whole again.
    encodeBase(nb, raw);
    if (!pwriteAll(files.sqd, raw, kBaseSize, 0)) return writeFailed(s, "write the base header");
    return true;
}

std::string describeRepair(const RepairSummary& s) {
    char buf[200];
    snprintf(buf, sizeof buf,
             "%u messages kept, %u frames free, %u message frames dropped, %u bytes cut", s.kept,
             s.freed, s.dropped, s.cutBytes);
    return buf;
}

bool checkSquishArea(const std::string& path, Findings& findings, std::string& error) {
    AreaFiles files;
    files.sqd = ::open((path + ".sqd").c_str(), O_RDONLY | O_CLOEXEC);
    if (files.sqd < 0) {
        error = path + ".sqd: " + systemErrorText(errno);
        return false;
    }
    files.sqi = ::open((path + ".sqi").c_str(), O_RDONLY | O_CLOEXEC);
    if (files.sqi < 0) {
        error = path + ".sqi: " + systemErrorText(errno);
        ::close(files.sqd);
        return false;
    }
    findings = fullCheck(files);
    ::close(files.sqd);
    ::close(files.sqi);
    if (!findings.ioError.empty()) {
        error = path + ": " + findings.ioError;
        return false;
    }
    return true;
}

bool squishDeletionInterrupted(const std::string& path) {
    int fd = ::open((path + ".sqd").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    uint8_t raw[kBaseSize];
    bool marked =
        preadAll(fd, raw, kBaseSize, 0) == kBaseSize && decodeBase(raw).highMsg == kDeletionMark;
    ::close(fd);
    return marked;
}

// The engine's side: the check each time the lock is taken afresh, and the
// full check and repair on request.

bool SquishArea::repairIfDamaged(const Findings& f) {
    if (!f.ioError.empty()) {
        apiErrorf(kErrFile, "%s: cannot check the area: %s", path_.c_str(), f.ioError.c_str());
        return false;
    }
    if (!f.damaged()) return true;
    for (const std::string& t : f.texts) findings_.push_back(t);
    for (size_t i = 0; i < f.texts.size() && i < kFindingsLogged; ++i)
        logMessage(kMsgAreaDamaged, path_.c_str(), f.texts[i].c_str());
    if (f.total > kFindingsLogged) {
        std::string more = "and " + std::to_string(f.total - kFindingsLogged) + " more";
        logMessage(kMsgAreaDamaged, path_.c_str(), more.c_str());
    }
    RepairSummary s;
    bool ok = repairArea(AreaFiles{sqd_, sqi_}, s);
    // Whatever the repair wrote, nothing cached from before it holds.
    unsynced_ = true;
    dropIndexCache();
    forgetLastFrame();
    readCacheValid_ = false;
    if (!ok) {
        unrepairable_ = s.error;
        unrepairableAreas()[path_] = s.error;
        logMessage(kMsgAreaUnrepairable, path_.c_str(), s.error.c_str());
        corrupt("cannot be repaired: %s", s.error.c_str());
        return false;
    }
    repairs_.push_back(s);
    logMessage(kMsgAreaRepaired, path_.c_str(), describeRepair(s).c_str());
    return true;
}

bool SquishArea::checkOnLock() {
    if (unrepairable_.empty()) {
        auto it = unrepairableAreas().find(path_);
        if (it != unrepairableAreas().end()) unrepairable_ = it->second;
    }
    if (!unrepairable_.empty()) return corrupt("cannot be repaired: %s", unrepairable_.c_str());
    AreaFiles files{sqd_, sqi_};
    Findings cheap = cheapCheck(files);
    if (!cheap.ioError.empty() || !cheap.damaged()) return repairIfDamaged(cheap);
    return repairIfDamaged(fullCheck(files));
}

bool SquishArea::repairNow() {
    LockGuard guard(*this);
    if (!guard.held()) return false;
    // Messages held or half written lie after the end of the frames, which
    // a repair cuts off.
    if (!held_.empty() || unfinished_ > 0)
        return corrupt("cannot be repaired while messages are held");
    if (!repairIfDamaged(fullCheck(AreaFiles{sqd_, sqi_}))) return false;
    return readBase() && tidyTail();
}

}  // namespace tanvik::squish
