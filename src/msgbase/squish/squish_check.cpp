/*
 * Judges whether an area's two files agree with each other and collects what is wrong as findings,
 * changing nothing on disk. Both levels of check start with the base header and stop if it is
 * damaged, because each later step trusts its counts and offsets. The cheap level then samples the
 * index and the free chain at their ends, while the full level reads each index record and frame
 * and walks both chains. Damage and I/O errors are kept apart in the findings: after an I/O error
 * a check returns early, and its result says nothing final about the area.
 */
#include "msgbase/squish/squish_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "msgbase/byte_order.h"
#include "msgbase/msg_header.h"
#include "msgbase/squish/squish_frames.h"
#include "support/file_io.h"

namespace tanvik::squish {

namespace {

constexpr size_t kFindingTexts = 20;  // findings kept as text
constexpr uint32_t kEndRecords = 8;   // index records the cheap check reads at each end

// Checks message `number`'s index record and frame; fills `fi` and returns
// true when the frame could be read as a message.
bool checkMessage(SqdReader& reader, const BaseHeader& b, uint32_t number, const IndexRecord& rec,
                  FrameInfo& fi, Findings& f) {
    // The sum is taken in 64 bits, so that an offset near the top of the 32-bit range cannot wrap
    // round and pass as inside.
    if (rec.ofs < b.len || uint64_t(rec.ofs) + kFrameHeaderSize > b.endFrame) {
        f.add("index record %u points outside the frames (%u)", number, rec.ofs);
        return false;
    }
    Read r = readFrameInfo(reader, rec.ofs, fi);
    // This returns false just like damage does, so callers must look at ioError afterwards to tell
    // the two apart.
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
    // A link equal to the end of the frames passes, since an append that was cut short can leave
    // one. Whether a link names the right neighbour is for the callers to compare.
    if (fi.h.next > b.endFrame || fi.h.prev > b.endFrame) {
        f.add("message %u: frame at %u links outside the file", number, rec.ofs);
        return false;
    }
    // An own uid of 0 is not compared. A uid mismatch is recorded, but the frame still counts as
    // readable, so its links can be checked too.
    if (fi.ownUid() != 0 && fi.ownUid() != rec.umsgid)
        f.add("message %u: index uid %u, frame uid %u", number, rec.umsgid, fi.ownUid());
    if (rec.umsgid >= b.uid)
        f.add("message %u: uid %u not below the next uid %u", number, rec.umsgid, b.uid);
    return true;
}

// Looks at one end of the free chain: the head must have no previous link, the tail no next one.
// Damage between the ends is left to the walk in fullCheck.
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
    // Counted before the limit is tested, so the total stays true when texts are dropped: 25
    // findings give a total of 25 and 20 texts.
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
    // A short read is damage to the area, whereas a negative result above is a failure to read and
    // proves nothing about it.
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
    // The mark takes the place of the highest message number, so going on would compare it with
    // the message count. Returning here leaves the interrupted deletion as the one finding.
    if (b.highMsg == kDeletionMark) {
        f.deletionMark = true;
        f.add("a deletion was interrupted");
        return;
    }
    if (b.len < kBaseSize || b.len >= 1024) f.add("base header length %u", b.len);
    if (b.szSqhdr != kFrameHeaderSize) f.add("frame header size %u", b.szSqhdr);
    if (b.numMsg != b.highMsg) f.add("%u messages but highest %u", b.numMsg, b.highMsg);
    // Computed in 64 bits, so that the largest uid plus one does not become 0. With a next uid of
    // 10, a count of 11 still passes and 12 is reported.
    if (b.numMsg > kMaxMessages || uint64_t(b.numMsg) > uint64_t(b.uid) + 1)
        f.add("message count %u does not fit next uid %u", b.numMsg, b.uid);
    if (b.endFrame < b.len) f.add("end of frames %u inside the base header", b.endFrame);
    // Only a file that is too short is damage. Bytes beyond the end of the frames are normal, as
    // an append writes there before the base header takes them in.
    if (b.endFrame > sqdSize)
        f.add(".sqd cut short: %llu bytes, frames end at %u",
              static_cast<unsigned long long>(sqdSize), b.endFrame);
    for (uint32_t fr : {b.beginFrame, b.lastFrame, b.freeFrame, b.lastFreeFrame}) {
        if (fr != 0 && (fr < b.len || uint64_t(fr) + kFrameHeaderSize > b.endFrame))
            f.add("frame offset %u outside the frames", fr);
    }
    // The count and both chain ends must be zero together or non-zero together; 0 messages with a
    // first frame at 256 is a finding.
    if ((b.numMsg == 0) != (b.beginFrame == 0) || (b.numMsg == 0) != (b.lastFrame == 0))
        f.add("%u messages but message chain %u..%u", b.numMsg, b.beginFrame, b.lastFrame);
    if ((b.freeFrame == 0) != (b.lastFreeFrame == 0))
        f.add("free chain %u..%u", b.freeFrame, b.lastFreeFrame);
    // Surplus index records are accepted for the same reason as surplus frame bytes.
    if (sqiSize < uint64_t(b.numMsg) * kIndexRecordSize)
        f.add(".sqi holds %llu records for %u messages",
              static_cast<unsigned long long>(sqiSize / kIndexRecordSize), b.numMsg);
}

// Reads a bounded number of records and frames however large the area is, which makes it cheap
// enough for each fresh lock. Damage in the middle goes unseen.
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
        // Keeps the two ranges from overlapping. With 100 messages they are 1..8 and 93..100; with
        // 10 they are 1..8 and 9..10; with 5 the head covers all and the tail range 6..5 is empty.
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
            // False across the gap between the ranges: with 100 messages, 93 comes right after 8
            // in the list, and their uids and links must not be compared as if adjacent.
            bool neighbour = i > 0 && recs[i - 1].first + 1 == number;
            if (neighbour && rec.umsgid <= recs[i - 1].second.umsgid)
                f.add("uids out of order at message %u", number);
            if (ok && number == 1 && (rec.ofs != b.beginFrame || fi.h.prev != 0))
                f.add("message 1 at %u is not the start of the message chain", rec.ofs);
            // The last frame may link to 0 or to the end of the frames, the latter being what an
            // unfinished append leaves.
            if (ok && number == n &&
                (rec.ofs != b.lastFrame || (fi.h.next != 0 && fi.h.next != b.endFrame)))
                f.add("message %u at %u is not the end of the message chain", n, rec.ofs);
            if (neighbour && ok && prevOk && (prev.h.next != fi.ofs || fi.h.prev != prev.ofs))
                f.add("messages %u and %u not linked both ways", number - 1, number);
            // Kept together with its flag, so that links are never compared with a frame that
            // could not be read.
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
    // Headers are kept by message position, so the chain walk below needs no second read of the
    // file.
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
        // Names each shared offset once: for 500, 500, 500 the second entry reports and the third
        // stays silent. Testing i == 1 first also keeps i - 2 from going below the start.
        if (offsets[i] == offsets[i - 1] && (i == 1 || offsets[i - 2] != offsets[i]))
            f.add("two index records name the frame at %u", offsets[i]);
    }

    // The message chain, walked from its start, must visit the index's
    // frames in index order, each linking back to the one before.
    if (n > 0) {
        uint32_t at = b.beginFrame, before = 0;
        // Bounded by the message count, so a chain that runs in a circle still ends.
        for (uint32_t i = 0; i < n; ++i) {
            if (at != index[i].ofs) {
                f.add("message chain leaves the index at message %u (%u, index %u)", i + 1, at,
                      index[i].ofs);
                // Once chain and index part, each further step would only repeat the same finding.
                break;
            }
            // This frame's links are unknown, and checkMessage has already recorded why.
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
        // Frames that do not overlap cannot outnumber this bound, so a longer walk must have come
        // back to a frame it had visited.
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
    // Only a walk that reached its natural end has at == 0; the breaks above leave it non-zero, so
    // a chain already reported as broken is not reported again here.
    if (at == 0 && before != b.lastFreeFrame)
        f.add("free chain ends at %u, not at the last free frame %u", before, b.lastFreeFrame);

    std::sort(extents.begin(), extents.end());
    // After sorting by start, comparing neighbours is enough to notice any overlap. Frames
    // 256..400 and 380..500 collide, while 256..400 and 400..500 merely touch. Message and free
    // frames share the list, so a free frame lying over a message is found too.
    for (size_t i = 1; i < extents.size(); ++i) {
        if (extents[i].first < extents[i - 1].second)
            f.add("frames at %llu and %llu overlap",
                  static_cast<unsigned long long>(extents[i - 1].first),
                  static_cast<unsigned long long>(extents[i].first));
    }
    return f;
}

// The result tells whether the check could be carried out, not whether the area is whole: a
// damaged area returns true with its findings filled. It takes no lock itself, so a change made by
// another program meanwhile may show up as damage.
bool checkSquishArea(const std::string& path, Findings& findings, std::string& error) {
    AreaFiles files;
    files.sqd = ::open((path + ".sqd").c_str(), O_RDONLY | O_CLOEXEC);
    if (files.sqd < 0) {
        error = path + ".sqd: " + systemErrorText(errno);
        return false;
    }
    files.sqi = ::open((path + ".sqi").c_str(), O_RDONLY | O_CLOEXEC);
    if (files.sqi < 0) {
        // The text is made before the other file is closed, because close may change errno.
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

// Reads just the base header. False also covers a file that cannot be opened or is too short, so
// it does not mean that the area is whole.
bool squishDeletionInterrupted(const std::string& path) {
    int fd = ::open((path + ".sqd").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    uint8_t raw[kBaseSize];
    bool marked =
        preadAll(fd, raw, kBaseSize, 0) == kBaseSize && decodeBase(raw).highMsg == kDeletionMark;
    ::close(fd);
    return marked;
}

}  // namespace tanvik::squish
