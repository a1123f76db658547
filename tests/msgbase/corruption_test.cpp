// Damaged areas give error results, never a crash, a hang or a write
// outside the message; run under the sanitizer build this also proves that
// no read or write strays outside its buffers.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "format_checker.h"
#include "msgbase/byte_order.h"
#include "msgbase/msgapi.h"
#include "msgbase_test_util.h"
#include "test_support.h"

namespace tanvik::test {
namespace {

// A patch that does not fit is dropped without a word. Callers rely on this, since an earlier step
// may have cut the file: in one shortened to 100 bytes a patch at 108 does nothing.
void patch32(std::string& bytes, size_t at, uint32_t value) {
    if (at + 4 > bytes.size()) return;
    putLe32(reinterpret_cast<uint8_t*>(bytes.data()) + at, value);
}

// Everything a scan or toss would do with an area, whatever state it is in.
void exercise(const std::string& path, int type) {
    // The first pass reads and then writes; the second opens the area again and reads what those
    // writes left behind. Most results are ignored, because with random damage either success or
    // failure is right as long as the calls return.
    for (int pass = 0; pass < 2; ++pass) {
        AreaHandle area = OpenArea(path, kOpenExisting, type);
        // Refusing the area is a valid outcome, but it must come with an error text.
        if (area == nullptr) {
            EXPECT_FALSE(LastErrorText().empty());
            return;
        }
        uint32_t highest = highestMessage(area);
        uint32_t count = messageCount(area);
        if (highest != kUnreadable) {
            // Starts at 0 and goes one past the highest number, so both invalid neighbours are
            // tried: 0 to 5 for four messages. The limit of 64 keeps a damaged header that claims
            // millions of messages from stretching the test.
            for (uint32_t n = 0; n <= highest + 1 && n < 64; ++n) {
                readWhole(area, n);
                UidToMessageNumber(area, MessageNumberToUid(area, n), kRoundPrevious);
            }
        }
        GetHighWater(area);
        if (pass == 0) {
            // Partial reads at odd offsets.
            MessageHandle msg = OpenMessage(area, kMsgRead, 1);
            if (msg != nullptr) {
                char buf[37];
                char ctl[5];
                ReadMessage(msg, nullptr, 3, sizeof buf, buf, sizeof ctl, ctl);
                // This offset plus the 37 bytes of the buffer wraps round to 21 in 32 bits, so a
                // bounds check that adds the two without care would take it for a position inside
                // the message.
                ReadMessage(msg, nullptr, 0xFFFFFFF0u, sizeof buf, buf, 0, nullptr);
                CloseMessage(msg);
            }
            // The length is given because the control text ends in a NUL, which a plain string
            // literal would lose: 6 bytes, from \x01 to that NUL.
            appendMessage(area, makeHeader("a", "b", "c"), std::string("\x01X: y\0", 6), "text\r");
            // The count was taken before the append, so message 2 is one from the damaged area and
            // not the one just added.
            if (count > 1) KillMessage(area, 2);
            SetHighWater(area, 1);
            msg = OpenMessage(area, kMsgReadWrite, 1);
            if (msg != nullptr) {
                MsgHeader h;
                // The header is written back only if it could be read; otherwise h would hold
                // nothing that came from the area.
                if (ReadMessage(msg, &h, 0, 0, nullptr, 0, nullptr) >= 0)
                    WriteMessage(msg, 0, &h, nullptr, 0, 0, 0, nullptr);
                CloseMessage(msg);
            }
        }
        CloseArea(area);
    }
}

TEST(CorruptionTest, RandomlyDamagedSquishAreas) {
    ScratchDir src;
    copyFixtures(src.path());
    const std::string sqd = readFile(src / "ref.sqd");
    const std::string sqi = readFile(src / "ref.sqi");
    // Offsets whose damage matters most: base header fields, frame headers, index.
    std::vector<size_t> hot = {4, 8, 12, 16, 20, 104, 108, 112, 116, 120, 124, 128, 130};
    // The five frames of the fixture, each with its 28-byte header as seven 32-bit fields. They
    // add 35 offsets behind the 13 above, and the frame damage below counts on that position.
    for (uint32_t f : {256u, 722u, 21009u, 21358u, 21666u})
        for (size_t i = 0; i < 28; i += 4) hot.push_back(f + i);
    // The fixed seed makes a failing round come back on the next run. All rounds draw from one
    // generator, so a round can be repeated only by running those before it too.
    std::mt19937 rng(20240315);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ScratchDir dir;
        std::string d = sqd, x = sqi;
        int damage = 1 + static_cast<int>(rng() % 4);
        for (int k = 0; k < damage; ++k) {
            switch (rng() % 6) {
                case 0:  // random byte anywhere
                    if (!d.empty()) d[rng() % d.size()] = static_cast<char>(rng());
                    break;
                case 1:  // a header field set to a small or random value
                    // Half of the values stay below 25000, close to the range of real frame
                    // offsets, and so get past simple range checks; the others are arbitrary
                    // 32-bit numbers.
                    patch32(d, hot[rng() % hot.size()],
                            rng() % 2 ? rng() % 25000 : static_cast<uint32_t>(rng()));
                    break;
                case 2:  // index field
                    // An earlier cut may have left less than one field, and the modulo below would
                    // then divide by zero.
                    if (x.size() < 4) break;
                    patch32(x, (rng() % (x.size() / 4)) * 4,
                            rng() % 2 ? rng() % 25000 : static_cast<uint32_t>(rng()));
                    break;
                case 3:  // truncated data file
                    // The + 1 allows each length from empty to uncut, and keeps the modulo valid
                    // when the file is already empty.
                    d.resize(rng() % (d.size() + 1));
                    break;
                case 4:  // truncated index
                    x.resize(rng() % (x.size() + 1));
                    break;
                default:  // a frame linked to another or to itself
                    // Skips the 13 base header offsets, so only frame headers are hit. The value
                    // is the start of a real frame, which gives chains that loop or cross but
                    // point at valid data.
                    patch32(d, hot[13 + rng() % (hot.size() - 13)],
                            std::vector<uint32_t>{256, 722, 21009, 21358, 21666}[rng() % 5]);
                    break;
            }
        }
        writeFile(dir / "a.sqd", d);
        writeFile(dir / "a.sqi", x);
        exercise(dir / "a", kTypeSquish | kTypeEcho);
    }
}

TEST(CorruptionTest, RandomlyDamagedMsgAreas) {
    ScratchDir src;
    copyFixtures(src.path());
    std::vector<std::string> files;
    for (int i = 1; i <= 4; ++i)
        files.push_back(readFile(src / ("refmsg/" + std::to_string(i) + ".msg")));
    std::mt19937 rng(17);
    for (int round = 0; round < 150; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ScratchDir dir;
        ASSERT_TRUE(makeDirs(dir / "m"));
        for (size_t i = 0; i < files.size(); ++i) {
            std::string f = files[i];
            // Up to 5 changes for each file and sometimes none, so damaged messages lie next to
            // whole ones in the same area.
            for (int k = static_cast<int>(rng() % 6); k > 0; --k) {
                if (rng() % 5 == 0)
                    f.resize(rng() % (f.size() + 1));
                else if (!f.empty())
                    f[rng() % f.size()] = static_cast<char>(rng() % 3 == 0 ? 1 : rng());
            }
            writeFile(dir / ("m/" + std::to_string(i + 1) + ".msg"), f);
        }
        exercise(dir / "m", kTypeSdm | (round % 2 ? kTypeEcho : 0));
    }
}

// Directed damage: each case names what was broken and what becomes of it.
// Readers refuse what they cannot read and write nothing; a program that
// opens the area to write (or takes its lock) has it repaired from its
// frames first, keeping every message whose frame is whole.
TEST(CorruptionTest, DirectedSquishDamageIsRefusedToReadersAndRepairedForWriters) {
    struct Case {
        const char* what;
        size_t sqdSize;  // 0: keep
        size_t sqiSize;  // 0: keep
        std::vector<std::pair<size_t, uint32_t>> sqdPatches, sqiPatches;
        // What must happen: repaired by the open itself, the open refused, only message 2
        // unreadable, or the damage met by a later append or by killing message 2.
        enum { kRepairedOnOpen, kRefused, kRead2, kAppend, kKill2 } fate;
        std::vector<uint32_t> uidsAfter;  // the fixture holds uids 1, 2, 4, 5
    } cases[] = {
        {"truncated .sqd", 21000, 0, {}, {}, Case::kRepairedOnOpen, {1}},
        {"truncated .sqi", 0, 24, {}, {}, Case::kRepairedOnOpen, {1, 2, 4, 5}},
        {"short base header", 100, 0, {}, {}, Case::kRefused, {}},
        {"count contradicts the index",
         0,
         0,
         {{4, 9}, {8, 9}},
         {},
         Case::kRepairedOnOpen,
         {1, 2, 4, 5}},
        {"count differs from highest", 0, 0, {{4, 3}}, {}, Case::kRepairedOnOpen, {1, 2, 4, 5}},
        {"last frame outside the file",
         0,
         0,
         {{108, 900000}},
         {},
         Case::kRepairedOnOpen,
         {1, 2, 4, 5}},
        {"index points into a message", 0, 0, {}, {{12, 300}}, Case::kRead2, {}},
        {"index points past the end", 0, 0, {}, {{12, 4000000}}, Case::kRead2, {}},
        {"message longer than its frame", 0, 0, {{722 + 16, 30000}}, {}, Case::kRead2, {}},
        {"control longer than the message", 0, 0, {{722 + 20, 20259}}, {}, Case::kRead2, {}},
        {"last frame is no frame", 0, 0, {{108, 300}}, {}, Case::kAppend, {1, 2, 4, 5, 6}},
        {"frame chain loops", 0, 0, {{722 + 4, 256}}, {}, Case::kKill2, {1, 4, 5}},
        {"frame links outside the file", 0, 0, {{722 + 8, 4000000}}, {}, Case::kKill2, {1, 4, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        copyFixtures(dir.path());
        std::string d = readFile(dir / "ref.sqd"), x = readFile(dir / "ref.sqi");
        // Sizes are applied before patches. At 21000 bytes the file ends inside the frame that
        // starts at 722 and before the one at 21009, so only uid 1 is left whole.
        if (c.sqdSize) d.resize(c.sqdSize);
        if (c.sqiSize) x.resize(c.sqiSize);
        for (auto [at, v] : c.sqdPatches) patch32(d, at, v);
        for (auto [at, v] : c.sqiPatches) patch32(x, at, v);
        writeFile(dir / "ref.sqd", d);
        writeFile(dir / "ref.sqi", x);
        AreaHandle area = OpenArea(dir / "ref", kOpenExisting, kTypeSquish);
        if (c.fate == Case::kRefused) {
            EXPECT_EQ(area, nullptr);
            EXPECT_EQ(LastError(), kErrCorrupt);
        } else if (c.fate == Case::kRead2) {
            ASSERT_NE(area, nullptr) << LastErrorText();
            EXPECT_TRUE(readWhole(area, 1).ok);
            EXPECT_EQ(OpenMessage(area, kMsgRead, 2), nullptr);
            EXPECT_EQ(LastError(), kErrCorrupt);
            EXPECT_NE(LastErrorText().find("ref"), std::string::npos);
            // The damage must stay local: the messages on both sides of the broken one can still
            // be read.
            EXPECT_TRUE(readWhole(area, 3).ok);
        } else {
            ASSERT_NE(area, nullptr) << LastErrorText();
            if (c.fate == Case::kAppend) {
                EXPECT_EQ(appendMessage(area, makeHeader("a", "b", "c"), "", "x"), 5u)
                    << LastErrorText();
            } else if (c.fate == Case::kKill2) {
                EXPECT_EQ(KillMessage(area, 2), 0) << LastErrorText();
            }
            std::vector<uint32_t> uids;
            for (uint32_t n = 1; n <= highestMessage(area) && n < 10; ++n) {
                EXPECT_TRUE(readWhole(area, n).ok) << n;
                uids.push_back(MessageNumberToUid(area, n));
            }
            EXPECT_EQ(uids, c.uidsAfter);
        }
        // Closed before the files are looked at, so that anything written on closing is part of
        // the comparison.
        if (area != nullptr) CloseArea(area);
        if (c.fate == Case::kRefused || c.fate == Case::kRead2) {
            // Reading a damaged area must leave both files byte for byte as they were.
            EXPECT_EQ(readFile(dir / "ref.sqd"), d);
            EXPECT_EQ(readFile(dir / "ref.sqi"), x);
        } else {
            // After a repair or a write, the separate checker has to find the whole area
            // consistent, not just the messages that were read above.
            checker::SquishReport r = checker::checkSquish(dir / "ref");
            for (const auto& p : r.problems) ADD_FAILURE() << p;
        }
    }
}

TEST(CorruptionTest, UnreadableMsgDirectory) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads every directory";
    ScratchDir dir;
    ASSERT_TRUE(makeDirs(dir / "locked"));
    chmod((dir / "locked").c_str(), 0);
    EXPECT_EQ(OpenArea(dir / "locked", kOpenExisting, kTypeSdm), nullptr);
    EXPECT_EQ(LastError(), kErrFile);
    // Gives the permissions back so that the scratch directory can be listed and cleared again.
    chmod((dir / "locked").c_str(), 0700);
}

}  // namespace
}  // namespace tanvik::test
