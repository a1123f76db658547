#include "damaged_areas.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "msgbase/byte_order.h"
#include "msgbase/msgapi.h"
#include "msgbase_test_util.h"
#include "test_support.h"

namespace tanvik::test {

namespace {

// Base header fields and frame header fields by byte offset.
constexpr size_t kNumMsg = 4, kHighMsg = 8, kEndFrame = 120;
constexpr size_t kNext = 4, kPrev = 8, kType = 24;

}  // namespace

std::string textOf(uint32_t uid) {
    return "text of message " + std::to_string(uid) + "\r" + std::string(uid * 37, 'x') + "\r";
}

std::vector<uint32_t> makeSixMessageArea(const std::string& path) {
    AreaHandle area = OpenArea(path, kOpenCreate, kTypeSquish | kTypeEcho);
    EXPECT_NE(area, nullptr) << LastErrorText();
    if (area == nullptr) return {};
    for (uint32_t uid = 1; uid <= 6; ++uid) {
        MsgHeader h = makeHeader("Sender", "Reader " + std::to_string(uid), "Subject");
        if (uid == 2) h.attributes = kAttrRead;
        EXPECT_EQ(appendMessage(area, h, "\x01MSGID: 2:240/1 " + std::to_string(uid), textOf(uid)),
                  uid);
    }
    CloseArea(area);
    RawArea raw = loadRaw(path);
    std::vector<uint32_t> frames;
    for (size_t i = 0; i < 6; ++i) frames.push_back(raw.get32(raw.sqi, i * 12));
    return frames;
}

uint32_t RawArea::get32(const std::string& bytes, size_t at) const {
    return getLe32(reinterpret_cast<const uint8_t*>(bytes.data()) + at);
}

void RawArea::put32(std::string& bytes, size_t at, uint32_t value) {
    putLe32(reinterpret_cast<uint8_t*>(bytes.data()) + at, value);
}

void RawArea::put16(std::string& bytes, size_t at, uint16_t value) {
    putLe16(reinterpret_cast<uint8_t*>(bytes.data()) + at, value);
}

RawArea loadRaw(const std::string& path) {
    return {readFile(path + ".sqd"), readFile(path + ".sqi")};
}

void saveRaw(const std::string& path, const RawArea& raw) {
    writeFile(path + ".sqd", raw.sqd);
    writeFile(path + ".sqi", raw.sqi);
}

const std::vector<DamageCase>& damageCases() {
    using F = std::vector<uint32_t>;
    static const std::vector<DamageCase> cases = {
        {"BrokenForwardLink",
         [](RawArea& r, const F& f) { r.put32(r.sqd, f[2] + kNext, 0); },
         {1, 2, 3, 4, 5, 6}},
        {"BrokenBackwardLink",
         [](RawArea& r, const F& f) { r.put32(r.sqd, f[3] + kPrev, f[0]); },
         {1, 2, 3, 4, 5, 6}},
        // A killed index move: record 4 a copy of record 3.
        {"DuplicateIndexRecord",
         [](RawArea& r, const F&) { r.sqi.replace(36, 12, r.sqi.substr(24, 12)); },
         {1, 2, 3, 4, 5, 6}},
        {"IndexShorterThanTheCount",
         [](RawArea& r, const F&) { r.sqi.resize(4 * 12); },
         {1, 2, 3, 4, 5, 6}},
        // A record slipped in: seven records, the count six.
        {"IndexLongerThanTheCount",
         [](RawArea& r, const F&) { r.sqi.insert(12, r.sqi.substr(12, 12)); },
         {1, 2, 3, 4, 5, 6}},
        // The frame type decides: a free frame is deleted, links or not.
        {"FreedFrameStillInTheChain",
         [](RawArea& r, const F& f) { r.put16(r.sqd, f[2] + kType, 1); },
         {1, 2, 4, 5, 6}},
        {"WrongCountInTheBaseHeader",
         [](RawArea& r, const F&) {
             r.put32(r.sqd, kNumMsg, 4);
             r.put32(r.sqd, kHighMsg, 4);
         },
         {1, 2, 3, 4, 5, 6}},
        // The last frame cut by a truncation: the end of the frames lies
        // beyond the end of the file.
        {"FramePastTheEndOfTheFile",
         [](RawArea& r, const F& f) { r.sqd.resize(f[5] + 100); },
         {1, 2, 3, 4, 5}},
        // A deletion killed after it marked the base header and freed two
        // frames, before it relinked anything.
        {"InterruptedDeletion",
         [](RawArea& r, const F& f) {
             r.put32(r.sqd, kHighMsg, 0xFFFFFFFFu);
             r.put16(r.sqd, f[1] + kType, 1);
             r.put16(r.sqd, f[4] + kType, 1);
         },
         {1, 3, 4, 6}},
        // A frame header overwritten: the frames after it are found through
        // the index.
        {"GarbageOverAFrameHeader",
         [](RawArea& r, const F& f) { r.sqd.replace(f[2], 28, std::string(28, '\xEE')); },
         {1, 2, 4, 5, 6}},
        // A message rewritten by another program that was killed: its frame
        // still says "being updated".
        {"FrameBeingUpdated",
         [](RawArea& r, const F& f) { r.put16(r.sqd, f[1] + kType, 3); },
         {1, 2, 3, 4, 5, 6}},
        // A frame that claims more than it holds: its space is kept free,
        // the frames after it are found where it ends.
        {"MessageLongerThanItsFrame",
         [](RawArea& r, const F& f) { r.put32(r.sqd, f[3] + 16, 100000); },
         {1, 2, 3, 5, 6}},
        {"EndOfFramesInsideTheBaseHeader",
         [](RawArea& r, const F&) { r.put32(r.sqd, kEndFrame, 100); },
         {1, 2, 3, 4, 5, 6}},
    };
    return cases;
}

std::vector<KeptMessage> readMessages(const std::string& path) {
    std::vector<KeptMessage> out;
    AreaHandle area = OpenArea(path, kOpenExisting, kTypeSquish | kTypeEcho);
    EXPECT_NE(area, nullptr) << LastErrorText();
    if (area == nullptr) return out;
    uint32_t highest = highestMessage(area);
    EXPECT_NE(highest, kUnreadable) << LastErrorText();
    for (uint32_t n = 1; highest != kUnreadable && n <= highest; ++n) {
        WholeMessage m = readWhole(area, n);
        out.push_back({MessageNumberToUid(area, n), m.ok ? m.text : ""});
    }
    CloseArea(area);
    return out;
}

std::vector<KeptMessage> expectedMessages(const std::vector<uint32_t>& uids) {
    std::vector<KeptMessage> out;
    for (uint32_t uid : uids) out.push_back({uid, textOf(uid)});
    return out;
}

void makeDamagedArea(const std::string& path, const DamageCase& c) {
    std::vector<uint32_t> frames = makeSixMessageArea(path);
    RawArea raw = loadRaw(path);
    c.damage(raw, frames);
    saveRaw(path, raw);
}

}  // namespace tanvik::test
