// Squish areas through the message API, checked after every step by the
// independent checker.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "format_checker.h"
#include "msgbase/msgapi.h"
#include "msgbase_test_util.h"
#include "test_support.h"

namespace tanvik::test {
namespace {

// Parameter: the area locked for the whole test, as the gateway locks it.
bool lockedRun = false;

// Problems are added as non-fatal failures, so a damaged area lists everything the checker found
// and the test goes on.
void expectClean(const std::string& path) {
    checker::SquishReport r = checker::checkSquish(path);
    for (const auto& p : r.problems) ADD_FAILURE() << path << ": " << p;
}

// Each test runs twice, once with the area locked from SetUp on and once with the lock left to the
// single operations, and must give the same results both ways. The path has no extension; the data
// file is path.sqd and the index path.sqi.
class SquishTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        lockedRun = GetParam();
        path = dir / "sub/dir/echo";
        ASSERT_TRUE(makeDirs(dir / "sub/dir"));
        area = OpenArea(path, kOpenCreate, kTypeSquish | kTypeEcho);
        ASSERT_NE(area, nullptr) << LastErrorText();
        if (lockedRun) {
            ASSERT_EQ(LockArea(area), 0);
        }
    }
    // A test that closes the area itself and does not open it again must set it to null, or it
    // would be closed twice.
    void TearDown() override {
        if (area) CloseArea(area);
    }
    // Returns the new message's number, its position in the area, which is not its uid once
    // something has been deleted. The subject is taken from the first ten characters of the text.
    uint32_t add(const std::string& to, const std::string& text, const std::string& control = "",
                 uint32_t attr = 0) {
        MsgHeader h = makeHeader("Sender", to, "Subject " + text.substr(0, 10));
        h.attributes = attr;
        return appendMessage(area, h, control, text);
    }
    // Closes the area (which keeps its limits) and opens it again.
    void reopen() {
        // The lock from SetUp is not taken again here, so a locked run goes on without it after a
        // reopen.
        ASSERT_EQ(CloseArea(area), 0);
        area = OpenArea(path, kOpenExisting, kTypeSquish | kTypeEcho);
        ASSERT_NE(area, nullptr) << LastErrorText();
    }
    ScratchDir dir;
    std::string path;
    AreaHandle area = nullptr;
};

TEST_P(SquishTest, CreatesAnEmptyBaseThatOtherReadersAccept) {
    EXPECT_EQ(messageCount(area), 0u);
    EXPECT_EQ(highestMessage(area), 0u);
    EXPECT_EQ(GetHighWater(area), 0u);
    checker::SquishReport r = checker::checkSquish(path);
    EXPECT_TRUE(r.problems.empty());
    // The uid in the base is the next one to be given, so the first message gets 1. Frames start
    // at byte 256, right after the base header, and with no messages the end frame is there too.
    EXPECT_EQ(r.uid, 1u);
    EXPECT_EQ(r.endFrame, 256u);
    EXPECT_EQ(r.sqiSize, 0u);
    EXPECT_EQ(OpenArea(dir / "missing", kOpenExisting, kTypeSquish), nullptr);
    EXPECT_NE(LastErrorText().find("missing"), std::string::npos);
}

TEST_P(SquishTest, AppendsReadsAndDeletesKeepingUidsAndChainsConsistent) {
    const std::string ctrl = std::string("\x01MSGID: 2:240/1 0001\x01PID: x", 27) + '\0';
    for (int i = 1; i <= 5; ++i) {
        EXPECT_EQ(add(i % 2 ? "All" : "Sysop", "Text " + std::to_string(i) + "\r", ctrl),
                  uint32_t(i));
        expectClean(path);
    }
    // Deletes from the middle of the chain, so the frames of messages 2 and 4 have to be linked to
    // each other. Numbers close up while uids stay: number 3 is now uid 4.
    EXPECT_EQ(KillMessage(area, 3), 0);
    expectClean(path);
    EXPECT_EQ(messageCount(area), 4u);
    const uint32_t uids[] = {1, 2, 4, 5};
    for (uint32_t n = 1; n <= 4; ++n) {
        EXPECT_EQ(MessageNumberToUid(area, n), uids[n - 1]);
        WholeMessage m = readWhole(area, n);
        ASSERT_TRUE(m.ok);
        EXPECT_EQ(m.text, "Text " + std::to_string(uids[n - 1]) + "\r");
        EXPECT_EQ(m.control, ctrl);
        EXPECT_EQ(m.header.attributes & kAttrUid, kAttrUid);
    }
    // The freed frame stays free: a new message always goes after the last
    // frame, where adding it is never half done.
    checker::SquishReport before = checker::checkSquish(path);
    ASSERT_EQ(before.freeChain.size(), 1u);
    // Number 5 because four messages are left, but uid 6: the uid of a deleted message is not
    // given out again.
    EXPECT_EQ(add("All", "Six\r", ctrl), 5u);
    checker::SquishReport after = checker::checkSquish(path);
    EXPECT_TRUE(after.problems.empty());
    EXPECT_EQ(after.freeChain.size(), 1u);
    EXPECT_EQ(after.chain.back().ofs, before.endFrame);
    EXPECT_EQ(readWhole(area, 5).text, "Six\r");
    EXPECT_EQ(MessageNumberToUid(area, 5), 6u);
    // Deleting the first and the last message.
    EXPECT_EQ(KillMessage(area, 5), 0);
    // The last message goes before the first, so the number 5 used above is still right. Uids 2, 4
    // and 5 remain.
    EXPECT_EQ(KillMessage(area, 1), 0);
    expectClean(path);
    EXPECT_EQ(MessageNumberToUid(area, 1), 2u);

    // Reopened, the area reads the same.
    CloseArea(area);
    area = OpenArea(path, kOpenExisting, kTypeSquish);
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(messageCount(area), 3u);
    EXPECT_EQ(readWhole(area, 3).text, "Text 5\r");
}

TEST_P(SquishTest, MissingMessagesReportErrorFive) {
    add("All", "one\r");
    // Tries 0, the number just past the end and one far beyond it; each has to give the same
    // error.
    for (uint32_t n : {0u, 2u, 100u}) {
        EXPECT_EQ(OpenMessage(area, kMsgRead, n), nullptr);
        EXPECT_EQ(LastError(), kErrNoSuchMessage) << n;
    }
    EXPECT_NE(KillMessage(area, 2), 0);
    EXPECT_EQ(LastError(), kErrNoSuchMessage);
    // A new message is asked for with number 0; any existing number together with kMsgCreate is
    // refused.
    EXPECT_EQ(OpenMessage(area, kMsgCreate, 1), nullptr);
}

TEST_P(SquishTest, TextWrittenInPiecesAndReadInStretches) {
    std::string text;
    // The alphabet repeats every 26 bytes, and the pieces start at 1000 and 2500, which are no
    // multiples of 26, so a piece stored in the wrong place changes the text.
    for (int i = 0; i < 3000; ++i) text += static_cast<char>('a' + i % 26);
    MsgHeader h = makeHeader("A", "B", "pieces");
    // Split after \x01 because C is a hex digit and would become part of the escape. The 16 bytes
    // are the \x01 and 15 characters, with no NUL at the end.
    const std::string ctrl(
        "\x01"
        "CHRS: LATIN-1 2",
        16);
    MessageHandle msg = OpenMessage(area, kMsgCreate, 0);
    ASSERT_NE(msg, nullptr);
    // The first write fixes the sizes: 3000 bytes of text in total and 16 of control text. It
    // supplies 1000 bytes, and the next two calls add 1500 and 500 to fill it exactly.
    ASSERT_EQ(WriteMessage(msg, 0, &h, text.data(), 1000, 3000, 16, ctrl.data()), 0);
    ASSERT_EQ(WriteMessage(msg, 1, nullptr, text.data() + 1000, 1500, 0, 0, nullptr), 0);
    ASSERT_EQ(WriteMessage(msg, 1, nullptr, text.data() + 2500, 500, 0, 0, nullptr), 0);
    // More than announced is refused, not dropped silently.
    EXPECT_NE(WriteMessage(msg, 1, nullptr, "x", 1, 0, 0, nullptr), 0);
    ASSERT_EQ(CloseMessage(msg), 0);
    expectClean(path);

    msg = OpenMessage(area, kMsgRead, 1);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(GetTextLength(msg), 3000);
    EXPECT_EQ(GetControlLength(msg), 16);
    std::string got;
    char buf[700];
    // Reads 700 bytes four times, then the last 200; a read that starts at the end of the text
    // returns 0 and ends the loop.
    for (uint32_t off = 0;;) {
        int32_t n = ReadMessage(msg, nullptr, off, sizeof buf, buf, 0, nullptr);
        ASSERT_GE(n, 0);
        if (n == 0) break;
        got.append(buf, static_cast<size_t>(n));
        off += static_cast<uint32_t>(n);
    }
    EXPECT_EQ(got, text);
    char c[16];
    MsgHeader back;
    // Asks for 100 bytes from offset 2990 of 3000 and gets the 10 that are left. Header, text and
    // control text come back in one call, and the return value counts the text only.
    EXPECT_EQ(ReadMessage(msg, &back, 2990, 100, buf, 16, c), 10);
    EXPECT_EQ(std::string(c, 16), ctrl);
    EXPECT_STREQ(back.subject, "pieces");
    CloseMessage(msg);

    // A message closed before its text is complete ends in NUL bytes.
    msg = OpenMessage(area, kMsgCreate, 0);
    ASSERT_EQ(WriteMessage(msg, 0, &h, "abc", 3, 10, 0, nullptr), 0);
    CloseMessage(msg);
    EXPECT_EQ(readWhole(area, 2).text, std::string("abc\0\0\0\0\0\0\0", 10));
    expectClean(path);

    // Two new messages written in turns: each keeps its own text.
    MessageHandle x = OpenMessage(area, kMsgCreate, 0);
    MessageHandle y = OpenMessage(area, kMsgCreate, 0);
    ASSERT_EQ(WriteMessage(x, 0, &h, "xx", 2, 4, 0, nullptr), 0);
    ASSERT_EQ(WriteMessage(y, 0, &h, "yy", 2, 4, 0, nullptr), 0);
    ASSERT_EQ(WriteMessage(x, 1, nullptr, "XX", 2, 4, 0, nullptr), 0);
    ASSERT_EQ(WriteMessage(y, 1, nullptr, "YY", 2, 4, 0, nullptr), 0);
    CloseMessage(x);
    CloseMessage(y);
    // Number 5 shows that the two interleaved messages took one number each, 3 and 4, in the order
    // they were begun.
    EXPECT_EQ(add("All", "last\r"), 5u);
    EXPECT_EQ(readWhole(area, 3).text, "xxXX");
    EXPECT_EQ(readWhole(area, 4).text, "yyYY");
    expectClean(path);
}

TEST_P(SquishTest, HeaderRewriteLeavesTextAndControlUntouched) {
    const std::string ctrl = std::string("\x01MSGID: 1:2/3 4", 15) + '\0';
    // The long text gives a stray write plenty of bytes to hit, and the second message shows
    // whether anything past the first frame was disturbed.
    add("Bob", std::string(5000, 'x') + "\r", ctrl, kAttrLocal);
    add("Eve", "second\r");
    std::string before = readFile(path + ".sqd");
    MessageHandle msg = OpenMessage(area, kMsgReadWrite, 1);
    ASSERT_NE(msg, nullptr);
    MsgHeader h;
    // With no text buffer only the header is read, and the result is 0 bytes of text, not an
    // error.
    ASSERT_EQ(ReadMessage(msg, &h, 0, 0, nullptr, 0, nullptr), 0);
    uint8_t reservedBefore[kReservedSize];
    memcpy(reservedBefore, h.reserved, kReservedSize);
    h.attributes = (h.attributes | kAttrSent | kAttrRead) & ~kAttrLocal;
    ASSERT_EQ(WriteMessage(msg, 0, &h, nullptr, 0, 0, 0, nullptr), 0);
    CloseMessage(msg);
    std::string after = readFile(path + ".sqd");
    ASSERT_EQ(before.size(), after.size());
    checker::SquishReport r = checker::checkSquish(path);
    EXPECT_TRUE(r.problems.empty());  // includes the index hash with its Read bit
    // The top bit of the index hash repeats the Read attribute, so setting that attribute has to
    // update the index file as well as the data file.
    EXPECT_NE(r.index[0].hash & 0x80000000u, 0u);
    // Only the 4-byte attribute word of the header record changed.
    size_t at = r.chain[0].ofs + 28;
    for (size_t i = 0; i < before.size(); ++i) {
        if (i >= at && i < at + 4) continue;
        ASSERT_EQ(before[i], after[i]) << "byte " << i;
    }
    WholeMessage m = readWhole(area, 1);
    EXPECT_EQ(m.header.attributes, kAttrUid | kAttrSent | kAttrRead);
    EXPECT_EQ(memcmp(m.header.reserved, reservedBefore, kReservedSize), 0);
    // Messages opened for reading cannot be written; text cannot be changed.
    msg = OpenMessage(area, kMsgRead, 2);
    EXPECT_NE(WriteMessage(msg, 0, &h, nullptr, 0, 0, 0, nullptr), 0);
    CloseMessage(msg);
    msg = OpenMessage(area, kMsgReadWrite, 2);
    EXPECT_NE(WriteMessage(msg, 0, &h, "new", 3, 3, 0, nullptr), 0);
    CloseMessage(msg);
}

TEST_P(SquishTest, UidRoundingAndHighWaterFollowTheMessage) {
    for (int i = 0; i < 6; ++i) add("All", "m\r");  // uids 1..6
    KillMessage(area, 4);                           // uid 4 gone: uids 1 2 3 5 6
    struct Case {
        uint32_t uid;
        int rounding;
        uint32_t number;
    } cases[] = {{4, kRoundExact, 0},     {4, kRoundPrevious, 3}, {4, kRoundNext, 4},
                 {5, kRoundExact, 4},     {5, kRoundPrevious, 4}, {0, kRoundPrevious, 0},
                 {99, kRoundPrevious, 5}, {99, kRoundNext, 0},    {1, kRoundNext, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(UidToMessageNumber(area, c.uid, c.rounding), c.number)
            << "uid " << c.uid << " rounding " << c.rounding;

    ASSERT_EQ(SetHighWater(area, 4), 0);  // message 4 = uid 5
    // The mark is stored as a uid, not as a number, which is why it can follow its message when
    // earlier ones are deleted.
    EXPECT_EQ(checker::checkSquish(path).highWater, 5u);
    KillMessage(area, 1);
    EXPECT_EQ(GetHighWater(area), 3u);  // still the message with uid 5
    // Uids 2, 3, 5 and 6 are left before this call, so number 3 is the marked uid 5. The mark then
    // falls back to uid 3, which is number 2.
    KillMessage(area, 3);
    EXPECT_EQ(GetHighWater(area), 2u);  // marked message gone: the one before
    EXPECT_NE(SetHighWater(area, 10), 0);
    expectClean(path);
}

TEST_P(SquishTest, LimitsDropTheOldestMessagesAfterTheSkippedOnes) {
    ASSERT_EQ(SetAreaLimits(area, 3, 1, 30), 0);
    checker::SquishReport r = checker::checkSquish(path);
    EXPECT_EQ(r.maxMsg, 3u);
    EXPECT_EQ(r.skipMsg, 1u);
    EXPECT_EQ(r.keepDays, 30u);
    for (int i = 1; i <= 3; ++i) add("All", "m" + std::to_string(i) + "\r");
    // The surplus goes when the area is closed, in one deletion.
    EXPECT_EQ(add("All", "m4\r"), 4u);
    reopen();
    // One message is over the limit of 3. The first is skipped, so the oldest after it, m2, is
    // dropped.
    EXPECT_EQ(messageCount(area), 3u);
    EXPECT_EQ(readWhole(area, 1).text, "m1\r");
    EXPECT_EQ(readWhole(area, 2).text, "m3\r");
    EXPECT_EQ(readWhole(area, 3).text, "m4\r");
    EXPECT_EQ(checker::checkSquish(path).freeChain.size(), 1u);
    expectClean(path);
}

// The limits are the area's: a run that only reads leaves a surplus that
// another program made alone.
TEST_P(SquishTest, LimitsAreKeptOnlyByARunThatAddedMessages) {
    for (int i = 1; i <= 4; ++i) add("All", "m" + std::to_string(i) + "\r");
    reopen();
    // This run changes the limit but adds nothing, so closing it leaves the four messages alone
    // although only two are allowed.
    ASSERT_EQ(SetAreaLimits(area, 2, 0, 0), 0);
    reopen();
    EXPECT_EQ(messageCount(area), 4u);
    // Adding one message makes this run keep the limit: of five messages the three oldest go, the
    // surplus from before included.
    add("All", "m5\r");
    reopen();
    EXPECT_EQ(messageCount(area), 2u);
    EXPECT_EQ(readWhole(area, 1).text, "m4\r");
    EXPECT_EQ(readWhole(area, 2).text, "m5\r");
    expectClean(path);
}

TEST_P(SquishTest, LimitsKeepTheSkippedOnesAndTheNewestWhenTheyMeet) {
    ASSERT_EQ(SetAreaLimits(area, 2, 3, 0), 0);
    for (int i = 1; i <= 6; ++i) add("All", "m" + std::to_string(i) + "\r");
    reopen();
    // Six messages with a limit of 2 would mean dropping four, but m1 to m3 are skipped and the
    // newest is kept. Only m4 and m5 can go, so four remain, more than the limit.
    EXPECT_EQ(messageCount(area), 4u);
    EXPECT_EQ(readWhole(area, 3).text, "m3\r");
    EXPECT_EQ(readWhole(area, 4).text, "m6\r");
    expectClean(path);
}

// Stretches at the start, in the middle and at the end go in one pass; the
// freed frames join a free chain that is already there, in message order.
TEST_P(SquishTest, KillMessagesDeletesManyInOnePass) {
    for (int i = 1; i <= 9; ++i) add("All", "m" + std::to_string(i) + "\r");
    ASSERT_EQ(KillMessage(area, 5), 0);             // uid 5: a free chain to append to
    std::vector<uint32_t> uids{1, 2, 4, 6, 9, 42};  // 42 was never there
    // Takes uids, where KillMessage takes a message number. A uid that is not in the area is
    // passed over and does not make the call fail.
    ASSERT_EQ(KillMessages(area, uids), 0) << LastErrorText();
    EXPECT_EQ(messageCount(area), 3u);
    EXPECT_EQ(readWhole(area, 1).text, "m3\r");
    EXPECT_EQ(readWhole(area, 2).text, "m7\r");
    EXPECT_EQ(readWhole(area, 3).text, "m8\r");
    EXPECT_EQ(MessageNumberToUid(area, 2), 7u);
    checker::SquishReport r = checker::checkSquish(path);
    // The frame freed by KillMessage and the five freed in the one pass; uid 42 adds none.
    ASSERT_EQ(r.freeChain.size(), 6u);
    EXPECT_EQ(r.highMsg, 3u);
    expectClean(path);
    EXPECT_EQ(KillMessages(area, {}), 0);
    EXPECT_EQ(add("All", "m10\r"), 4u);
    expectClean(path);
}

TEST_P(SquishTest, LongNamesAreCutAndEveryHeaderFieldSurvives) {
    // The name fields hold 35 characters and a NUL, the subject 71 and a NUL, and makeHeader cuts
    // longer strings to fit.
    MsgHeader h = makeHeader(std::string(40, 'F'), std::string(36, 'T'), std::string(80, 'S'));
    EXPECT_EQ(strlen(h.fromName), 35u);
    EXPECT_EQ(strlen(h.subject), 71u);
    h.origAddress = {2, 240, 5832, 12};
    h.destAddress = {1, 234, 56, 3};
    h.dateWritten = {0x586f, 0x645c};
    h.dateArrived = {0x5870, 0x4001};
    h.attributes = kAttrPrivate | kAttrScanned;
    memset(h.toName, 'T', sizeof h.toName);  // filled by hand, no NUL
    // Both texts are empty, so the message is a header alone; it must still be stored, counted and
    // read back.
    appendMessage(area, h, "", "");
    WholeMessage m = readWhole(area, 1);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(std::string(m.header.fromName), std::string(35, 'F'));
    EXPECT_EQ(std::string(m.header.toName), std::string(35, 'T'));
    EXPECT_EQ(std::string(m.header.subject), std::string(71, 'S'));
    EXPECT_EQ(m.header.origAddress, h.origAddress);
    EXPECT_EQ(m.header.destAddress, h.destAddress);
    EXPECT_EQ(m.header.dateWritten, h.dateWritten);
    EXPECT_EQ(m.header.dateArrived, h.dateArrived);
    EXPECT_EQ(m.header.attributes, h.attributes | kAttrUid);
    // The reserved part of a header that was read carries the message's uid, 1 for the first
    // message of a new area.
    EXPECT_EQ(reservedWord32(m.header, kResUmsgid), 1u);
    EXPECT_TRUE(m.text.empty());
    EXPECT_TRUE(m.control.empty());
    expectClean(path);
}

// Another program's lock on byte 0 of the data file, taken the way the
// format's users take it.
int takeForeignLock(const std::string& sqd) {
    int fd = open(sqd.c_str(), O_RDWR | O_CLOEXEC);
    // Zeroed first, so the lock starts at offset 0 and l_pid is 0, as the OFD lock calls require.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    // An OFD lock belongs to the open file, not to the process, so it conflicts with the area's
    // lock even though both are taken in this one process. A classic fcntl lock would not.
    // F_OFD_SETLK does not wait: if the byte is taken, it fails at once.
    if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        close(fd);
        return -1;
    }
    // The caller owns the descriptor and holds the lock until closing it.
    return fd;
}

TEST_P(SquishTest, SharesTheBaseThroughTheByteZeroLock) {
    add("All", "one\r");
    // While the area is locked by LockArea, nobody else gets the lock.
    ASSERT_EQ(LockArea(area), 0);
    EXPECT_EQ(takeForeignLock(path + ".sqd"), -1);
    EXPECT_EQ(add("All", "two\r"), 2u);
    // Closing gives the lock back without a separate unlock, which the foreign lock taken next
    // depends on.
    CloseArea(area);
    area = nullptr;
    int foreign = takeForeignLock(path + ".sqd");
    ASSERT_GE(foreign, 0);
    // While another program holds it, a change waits about five seconds, then fails.
    area = OpenArea(path, kOpenExisting, kTypeSquish);
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(readWhole(area, 2).text, "two\r");  // reading needs no lock
    auto start = std::chrono::steady_clock::now();
    MessageHandle msg = OpenMessage(area, kMsgCreate, 0);
    MsgHeader h = makeHeader("A", "B", "C");
    // Opening a new message does not need the lock; the first write does, and it gives up with
    // kErrBusy.
    EXPECT_NE(WriteMessage(msg, 0, &h, "x", 1, 1, 0, nullptr), 0);
    EXPECT_EQ(LastError(), kErrBusy);
    CloseMessage(msg);
    // The bound is set below the real wait of about five seconds to leave room for timing, but is
    // long enough to show that the call did not fail at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    close(foreign);
    // Number 3 shows that the refused write left no message behind.
    EXPECT_EQ(add("All", "three\r"), 3u);
    expectClean(path);
}

// The parameter is the value of lockedRun; the lambda turns it into the last part of the test
// name, such as Lock/SquishTest.MissingMessagesReportErrorFive/Locked.
INSTANTIATE_TEST_SUITE_P(Lock, SquishTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Locked" : "Unlocked"; });

}  // namespace
}  // namespace tanvik::test
