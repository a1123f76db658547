// The header record, DosStamp and kludge helpers; area opening on demand.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "config/area_table.h"
#include "format_checker.h"
#include "msgbase/kludge.h"
#include "msgbase/msg_header.h"
#include "msgbase/msgapi.h"
#include "msgbase_test_util.h"
#include "test_support.h"

namespace tanvik::test {
namespace {

// Checks the stored record byte by byte at fixed offsets, then that decoding and encoding again
// gives the same bytes, so an error made alike in both directions still shows up. Numbers are
// stored low byte first: attributes 0x00030004 become 04 00 03 00, which is why raw[2] is 3.
TEST(MsgHeaderTest, RecordLayoutRoundTripsWithReservedBytes) {
    MsgHeader h = makeHeader("Fixture Writer", "All", "Subject");
    h.attributes = 0x00030004;
    h.origAddress = {2, 240, 5832, 12};
    h.destAddress = {0xFFFF, 1, 2, 3};
    h.dateWritten = {0x586f, 0x645c};
    h.dateArrived = {0x586f, 0x6500};
    // Neighbouring bytes get different values, so a shifted or partly copied block is noticed.
    // reserved[0] is 1 and lands at offset 172; reserved[65] is 65 * 7 + 1 = 456, cut to 200, and
    // lands at 237.
    for (size_t i = 0; i < kReservedSize; ++i) h.reserved[i] = static_cast<uint8_t>(i * 7 + 1);
    uint8_t raw[kMsgHeaderSize];
    encodeMsgHeader(h, raw);
    EXPECT_EQ(raw[0], 0x04);
    EXPECT_EQ(raw[2], 0x03);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(raw) + 4), "Fixture Writer");
    EXPECT_EQ(raw[148], 2);
    EXPECT_EQ(raw[150], 240);
    EXPECT_EQ(raw[155], 0);
    EXPECT_EQ(raw[154], 12);
    EXPECT_EQ(raw[164], 0x6f);
    EXPECT_EQ(raw[165], 0x58);
    EXPECT_EQ(raw[172], 1);
    EXPECT_EQ(raw[237], h.reserved[65]);
    MsgHeader back = decodeMsgHeader(raw);
    uint8_t again[kMsgHeaderSize];
    encodeMsgHeader(back, again);
    EXPECT_EQ(memcmp(raw, again, kMsgHeaderSize), 0);

    // Full fields from another program still end.
    memset(raw + 4, 'X', 36);
    memset(raw + 76, 'S', 72);
    // Neither field has a NUL left in its 36 or 72 bytes, so decoding must give up the last byte
    // of each to end the string, hence 35 and 71. The recipient lies between them at offsets 40 to
    // 75 and must come through untouched.
    back = decodeMsgHeader(raw);
    EXPECT_EQ(strlen(back.fromName), 35u);
    EXPECT_EQ(strlen(back.subject), 71u);
    EXPECT_STREQ(back.toName, "All");
}

TEST(MsgHeaderTest, DosStampPacksLocalTime) {
    // The stamp holds local time, so the zone is fixed first; tzset makes the C library take up
    // the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
    // 2024-03-15 23:59:59 UTC
    DosStamp s = makeDosStamp(1710547199);
    DosFields f = decodeDosStamp(s);
    EXPECT_EQ(f.year, 2024);
    EXPECT_EQ(f.month, 3);
    EXPECT_EQ(f.day, 15);
    EXPECT_EQ(f.hour, 23);
    EXPECT_EQ(f.minute, 59);
    // The stamp counts seconds in steps of two: 59 is stored as 29 and comes back as 58.
    EXPECT_EQ(f.second, 58);
    EXPECT_EQ(s.time & 0x1F, 29);
    // The fixture's bytes 6F 58 5C 64: 2024-03-15 12:34:56.
    f = decodeDosStamp({0x586f, 0x645c});
    // The date 0x586f splits into 44, 3 and 15, with years counted from 1980; the time 0x645c
    // splits into 12, 34 and 28, and 28 doubled gives 56 seconds.
    EXPECT_EQ(f.year, 2024);
    EXPECT_EQ(f.hour, 12);
    EXPECT_EQ(f.minute, 34);
    EXPECT_EQ(f.second, 56);
    EXPECT_EQ(encodeDosFields(f), (DosStamp{0x586f, 0x645c}));
    // Later tests in this process must not inherit UTC.
    unsetenv("TZ");
    tzset();
}

TEST(KludgeTest, FirstOccurrenceUpToTheNextSoh) {
    // The explicit length of 50 keeps the two closing NULs, which a plain C string would lose.
    std::string ctrl("\x01MSGID: 2:240/1 abc\x01REPLY: 1:1/1 2\x01MSGID: second\0\0", 50);
    std::string v;
    ASSERT_TRUE(findKludge(ctrl, "MSGID: ", v));
    EXPECT_EQ(v, "2:240/1 abc");
    // The value starts right after the name as given. Without a blank in the name, the blank stays
    // in the value.
    ASSERT_TRUE(findKludge(ctrl, "REPLY:", v));
    EXPECT_EQ(v, " 1:1/1 2");
    EXPECT_FALSE(findKludge(ctrl, "PID: ", v));
    // With both NULs gone, the last byte is the d of "second".
    EXPECT_EQ(dropTrailingNuls(ctrl).back(), 'd');
    std::string built;
    appendKludge(built, "PID: TANVIK 1.00b");
    EXPECT_EQ(built, "\x01PID: TANVIK 1.00b");
}

// Builds table entries that are not opened yet. Each test gets its own fixture object and so its
// own scratch directory.
class AreaOpenTest : public ::testing::Test {
  protected:
    AreaEntry entry(const std::string& tag, const std::string& path, bool squish, bool echo) {
        AreaEntry e;
        e.tag = tag;
        e.path = path;
        e.squishFormat = squish;
        e.echoType = echo;
        return e;
    }
    ScratchDir dir;
};

TEST_F(AreaOpenTest, OpensOnceLocksAndSetsLimitsOnce) {
    AreaTable table;
    table.push_back(entry("TEST.ECHO", dir / "test", true, true));
    table.push_back(entry("NETMAIL", dir / "netmail", false, false));
    table[0].maxMessages = 500;
    table[0].skipMessages = 50;
    table[0].maxAgeDays = 30;
    EXPECT_EQ(openAreaOnDemand(table, table[1], kOpenExisting), 0);  // not there yet
    EXPECT_EQ(table[1].openFailed, 1);
    // With the directory in place and creation allowed, the 0 below comes from the openFailed mark
    // and not from a missing path.
    EXPECT_TRUE(makeDirs(dir / "netmail"));
    EXPECT_EQ(openAreaOnDemand(table, table[1], kOpenCreate), 0);  // no second attempt

    ASSERT_EQ(openAreaOnDemand(table, table[0], kOpenCreate), 1);
    AreaHandle h = table[0].handle;
    ASSERT_NE(h, nullptr);
    // An area that is already open returns its present handle, whatever mode is asked for.
    EXPECT_EQ(openAreaOnDemand(table, table[0], kOpenExisting), 1);
    EXPECT_EQ(table[0].handle, h);
    EXPECT_EQ(table[0].limitsSet, 1);
    // The area is still open here, so the limits must already be in the file after opening and not
    // wait for the close.
    checker::SquishReport r = checker::checkSquish(dir / "test");
    EXPECT_EQ(r.maxMsg, 500u);
    EXPECT_EQ(r.skipMsg, 50u);
    EXPECT_EQ(r.keepDays, 30u);

    // Limits go to the area on its first opening only.
    closeAllAreas(table);
    EXPECT_EQ(table[0].handle, nullptr);
    // limitsSet outlives closeAllAreas, so this new value must not reach the file: it still says
    // 500 after the reopening.
    table[0].maxMessages = 9;
    ASSERT_EQ(openAreaOnDemand(table, table[0], kOpenExisting), 1);
    EXPECT_EQ(checker::checkSquish(dir / "test").maxMsg, 500u);
    closeAllAreas(table);
}

TEST_F(AreaOpenTest, AFailedOpeningClosesTheOpenAreas) {
    AreaTable table;
    table.push_back(entry("A", dir / "a", true, true));
    table.push_back(entry("BROKEN", dir / "broken", true, true));
    writeFile(dir / "broken.sqd", "too short");
    writeFile(dir / "broken.sqi", "");
    ASSERT_EQ(openAreaOnDemand(table, table[0], kOpenCreate), 1);
    EXPECT_EQ(openAreaOnDemand(table, table[1], kOpenCreate), 0);
    EXPECT_EQ(table[1].openFailed, 1);
    EXPECT_EQ(table[0].handle, nullptr);  // closed before the second attempt
    // The first area was closed but not marked as failed, so it can be opened again.
    EXPECT_EQ(openAreaOnDemand(table, table[0], kOpenExisting), 1);
    closeAllAreas(table);
}

TEST_F(AreaOpenTest, TwoEntriesForOneAreaShareItsLock) {
    for (bool squish : {true, false}) {
        SCOPED_TRACE(squish ? "Squish" : "*.MSG");
        std::string path = dir / (squish ? "bad" : "badmsg");
        AreaTable table;
        table.push_back(entry("BAD", path, squish, true));
        table.push_back(entry("DUPES", path, squish, true));
        ASSERT_EQ(openAreaOnDemand(table, table[0], kOpenCreate), 1);
        ASSERT_EQ(openAreaOnDemand(table, table[1], kOpenCreate), 1);
        MsgHeader h = makeHeader("a", "b", "c");
        // If the second handle had to wait for a lock held by the first, the appends would take
        // longer than this bound allows.
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(appendMessage(table[0].handle, h, "", "one\r"), 1u);
        EXPECT_EQ(appendMessage(table[1].handle, h, "", "two\r"), 2u);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        EXPECT_EQ(messageCount(table[0].handle), 2u);
        CloseArea(table[0].handle);  // the other entry keeps it open
        // The handle is cleared because closeAllAreas below would otherwise find a closed one in
        // the table.
        table[0].handle = nullptr;
        EXPECT_EQ(readWhole(table[1].handle, 1).text, "one\r");
        closeAllAreas(table);
        if (squish) {
            EXPECT_TRUE(checker::checkSquish(path).problems.empty());
        } else {
            EXPECT_EQ(checker::checkSdm(path).files.size(), 2u);
        }
    }
}

}  // namespace
}  // namespace tanvik::test
