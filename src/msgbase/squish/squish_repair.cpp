// Repairing a damaged Squish area in place from its frames, and the
// engine's side of the checks: the check each time the lock is taken
// afresh, and the full check and repair on request (see squish_check.h).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <queue>
#include <set>
#include <string>

#include "log/log.h"
#include "msgbase/byte_order.h"
#include "msgbase/msg_header.h"
#include "msgbase/msgapi.h"
#include "msgbase/squish/squish_area.h"
#include "msgbase/squish/squish_frames.h"
#include "support/file_io.h"

namespace tanvik::squish {

namespace {

constexpr int kMsgAreaDamaged = 147;       // area path, one finding
constexpr int kMsgAreaRepaired = 148;      // area path, what the repair did
constexpr int kMsgAreaUnrepairable = 149;  // area path, reason
constexpr size_t kFindingsLogged = 4;      // findings logged one per line

// Areas whose repair failed in this process, with the reason: opening one
// again (the run retries a failed open) fails at once, without logging the
// damage a second time.
std::map<std::string, std::string>& unrepairableAreas() {
    static std::map<std::string, std::string> areas;
    return areas;
}

// Areas repaired in this process: the run tells the sysop, since each
// means that something went wrong with the area before.
std::set<std::string>& repairedAreas() {
    static std::set<std::string> areas;
    return areas;
}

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
    repairedAreas().insert(path_);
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

size_t squishAreasRepaired() {
    return repairedAreas().size();
}

}  // namespace tanvik::squish
