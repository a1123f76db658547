// *.MSG areas through the message API, checked by the independent checker.

#include <gtest/gtest.h>

#include "format_checker.h"
#include "msgbase/msgapi.h"
#include "msgbase_test_util.h"
#include "test_support.h"

namespace tanvik::test {
namespace {

// Drives *.MSG areas, one numbered file for each message in a directory, through the message API.
// The tests reach the format from two sides: some write through the API and have the independent
// checker or the raw file bytes confirm what is on disk, others put hand-made files into the
// directory and check how the API numbers, reads and rewrites them. Hand-made files are a 190-byte
// header followed by the body. A message number is the position in file-number order, while the
// uid is the file number itself, so the two differ as soon as there is a gap.
void expectClean(const checker::SdmReport& r) {
    for (const auto& p : r.problems) ADD_FAILURE() << p;
}

// Adds nothing between or after the parts: a body needs its own closing NUL, so a test can leave
// it out on purpose.
std::string fileBytes(const std::string& header190, const std::string& body) {
    return header190 + body;
}

// A file header with a name, net/node 0 and plausible dates.
std::string rawHeader(const std::string& from) {
    // Starts from zeros, so fields not set here read as empty or 0. The 19 characters of date text
    // at 144 are followed by a zero byte that ends them. Bytes 176 and 177 hold the written date,
    // low byte first: 0x586f is year 1980+44, month 3, day 15, the same day as the text.
    std::string h(190, '\0');
    h.replace(0, from.size(), from);
    h.replace(144, 19, "15 Mar 24  12:34:56");
    h[176] = '\x6f';
    h[177] = '\x58';
    return h;
}

// gtest builds a new fixture object for each test, so no test sees the files of another.
class SdmTest : public ::testing::Test {
  protected:
    ScratchDir dir;
};

// The file header has no room for zones and points, so the area writes them as INTL, FMPT and TOPT
// lines ahead of the caller's control text and takes the full addresses from there when reading.
TEST_F(SdmTest, NetmailCarriesZonesAndPointsInKludges) {
    std::string path = dir / "netmail";
    AreaHandle area = OpenArea(path, kOpenCreate, kTypeSdm);
    ASSERT_NE(area, nullptr) << LastErrorText();
    MsgHeader h = makeHeader("Net Sender", "Net Receiver", "Zones");
    h.origAddress = {2, 240, 5832, 7};
    h.destAddress = {1, 234, 56, 3};
    h.attributes = kAttrPrivate | kAttrLocal | kAttrScanned;
    // Packed DOS date and time: 0x5871 is 17 March 2024 and 0xbf7d is 23:59:58, with seconds
    // stored halved (29). The date text expected below comes from these words.
    h.dateWritten = {0x5871, 0xbf7d};
    h.dateArrived = {0x5872, 0};
    // The length 34 covers both kludges without the literal's own NUL; the one NUL that ends the
    // control text is then added by hand.
    const std::string ctrl = std::string("\x01MSGID: 2:240/5832.7 1\x01PID: TANVIK", 34) + '\0';
    ASSERT_EQ(appendMessage(area, h, ctrl, "Line one\rLine two\r"), 1u);
    ASSERT_EQ(appendMessage(area, h, "", "Second\r"), 2u);
    EXPECT_EQ(highestMessage(area), 2u);

    checker::SdmReport r = checker::checkSdm(path);
    expectClean(r);
    ASSERT_EQ(r.files.size(), 2u);
    EXPECT_EQ(r.files[0].number, 1u);
    EXPECT_EQ(r.files[0].kludges,
              (std::vector<std::string>{"INTL 1:234/56 2:240/5832", "FMPT 7", "TOPT 3",
                                        "MSGID: 2:240/5832.7 1", "PID: TANVIK"}));
    EXPECT_EQ(r.files[0].text, "Line one\rLine two\r");
    EXPECT_EQ(r.files[0].dateText, "17 Mar 24  23:59:58");
    EXPECT_EQ(r.files[0].attribute, kAttrPrivate | kAttrLocal);  // high bits have no place
    EXPECT_EQ(r.files[0].destNet, 234u);

    WholeMessage m = readWhole(area, 1);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.header.origAddress, h.origAddress);
    EXPECT_EQ(m.header.destAddress, h.destAddress);
    EXPECT_EQ(m.header.dateWritten, h.dateWritten);
    EXPECT_EQ(m.text, "Line one\rLine two\r");
    // The literal is split before FMPT because F is a hex digit: written together, \x01F would be
    // read as one escape.
    EXPECT_EQ(m.control, std::string("\x01INTL 1:234/56 2:240/5832\x01"
                                     "FMPT 7\x01TOPT 3") +
                             std::string(ctrl));
    CloseArea(area);
}

// File 1 is set aside for the mark in an echo area, so message numbers run one behind the file
// numbers until the area is opened again with 1.msg in place.
TEST_F(SdmTest, EchoAreaKeepsItsHighWaterMarkInFileOne) {
    std::string path = dir / "echo";
    AreaHandle area = OpenArea(path, kOpenCreate, kTypeSdm | kTypeEcho);
    ASSERT_NE(area, nullptr);
    MsgHeader h = makeHeader("A", "All", "echo");
    h.origAddress = {2, 240, 1, 0};
    ASSERT_EQ(appendMessage(area, h, "\x01MSGID: x", "one\r"), 1u);
    ASSERT_EQ(appendMessage(area, h, "", "two\r"), 2u);
    EXPECT_TRUE(fileExists(path + "/2.msg"));  // 1.msg is never a new message
    EXPECT_FALSE(fileExists(path + "/1.msg"));
    EXPECT_EQ(MessageNumberToUid(area, 1), 2u);
    // Takes a message number, not a file number: message 2 is 3.msg here. This call creates 1.msg,
    // yet the open handle goes on counting "one" as message 1, so the mark still reads back as 2.
    ASSERT_EQ(SetHighWater(area, 2), 0);
    EXPECT_EQ(GetHighWater(area), 2u);
    CloseArea(area);

    checker::SdmReport r = checker::checkSdm(path);
    expectClean(r);
    // The mark file and the two messages; files[1] is therefore 2.msg, the first real message.
    ASSERT_EQ(r.files.size(), 3u);
    EXPECT_EQ(r.files[0].from, "-=|smapi internal|=-");
    EXPECT_EQ(r.files[0].replyTo, 3u);                 // the file number of the marked message
    EXPECT_TRUE(r.files[1].kludges.empty() == false);  // echo: no INTL, only the MSGID
    EXPECT_EQ(r.files[1].kludges, std::vector<std::string>{"MSGID: x"});

    // Reopened: the mark file counts as message 1, the mark stays on "two".
    area = OpenArea(path, kOpenExisting, kTypeSdm | kTypeEcho);
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(highestMessage(area), 3u);
    EXPECT_EQ(GetHighWater(area), 3u);
    EXPECT_EQ(readWhole(area, 3).text, "two\r");
    EXPECT_EQ(appendMessage(area, h, "", "three\r"), 4u);
    EXPECT_TRUE(fileExists(path + "/4.msg"));
    CloseArea(area);
}

// The files are written by hand to get gaps, leading zeros, upper case and broken contents that
// the API itself would not produce in this order.
TEST_F(SdmTest, NumbersArePositionsInFileOrder) {
    std::string path = dir / "gaps";
    ASSERT_TRUE(makeDirs(path));
    // The explicit length keeps the NUL in the string; built from the bare literal it would stop
    // before it.
    writeFile(path + "/9.msg", fileBytes(rawHeader("nine"), std::string("9\r\0", 3)));
    writeFile(path + "/0005.msg", fileBytes(rawHeader("five"), "5\r"));  // no NUL at the end
    // Seven bytes with a NUL in the middle: the text ends at the first NUL, so "junk" must not
    // show up when message 2 is read.
    writeFile(path + "/2.MSG", fileBytes(rawHeader("two"), std::string("2\r\0junk", 7)));
    writeFile(path + "/12.msg", "short");  // broken: shorter than its header
    writeFile(path + "/notes.txt", "not a message");
    writeFile(path + "/1.msg", fileBytes(rawHeader("Someone"), std::string("hi\r\0", 4)));
    AreaHandle area = OpenArea(path, kOpenExisting, kTypeSdm | kTypeEcho);
    ASSERT_NE(area, nullptr);
    // Files 1, 2, 5, 9 and 12 count. The broken 12.msg keeps its position and fails only when it
    // is opened; notes.txt is not numbered at all.
    EXPECT_EQ(messageCount(area), 5u);
    EXPECT_EQ(highestMessage(area), 5u);
    const char* names[] = {"Someone", "two", "five", "nine"};
    const char* texts[] = {"hi\r", "2\r", "5\r", "9\r"};
    for (uint32_t n = 1; n <= 4; ++n) {
        WholeMessage m = readWhole(area, n);
        ASSERT_TRUE(m.ok) << n;
        EXPECT_STREQ(m.header.fromName, names[n - 1]);
        EXPECT_EQ(m.text, texts[n - 1]);
        // Without kludges the control text is still one NUL, not empty.
        EXPECT_EQ(m.control, std::string(1, '\0'));
    }
    EXPECT_EQ(OpenMessage(area, kMsgRead, 5), nullptr);
    EXPECT_EQ(LastError(), kErrCorrupt);
    // There is no file 7; rounding down finds file 5, which is the third message.
    EXPECT_EQ(UidToMessageNumber(area, 7, kRoundPrevious), 3u);
    EXPECT_EQ(UidToMessageNumber(area, 9, kRoundExact), 4u);
    // 1.msg is somebody's message here: the mark has no place and it is kept.
    EXPECT_EQ(GetHighWater(area), 0u);
    EXPECT_NE(SetHighWater(area, 2), 0);
    // A new message goes after the highest file number.
    MsgHeader h = makeHeader("me", "you", "new");
    EXPECT_EQ(appendMessage(area, h, "", "new\r"), 6u);
    EXPECT_TRUE(fileExists(path + "/13.msg"));
    // Message 2 is deleted under the name it has on disk, 2.MSG, and the later messages move down
    // by one, so number 2 is now the file 0005.msg.
    EXPECT_EQ(KillMessage(area, 2), 0);
    EXPECT_FALSE(fileExists(path + "/2.MSG"));
    EXPECT_EQ(readWhole(area, 2).text, "5\r");
    CloseArea(area);
    // The refused mark must not have touched the sender's file, neither at once nor when the area
    // was closed.
    EXPECT_EQ(readFile(path + "/1.msg").substr(0, 7), "Someone");
}

// Several spellings of one number are one message, read from "N.msg" when
// there is such a file, whichever order the directory lists them in.
TEST_F(SdmTest, CanonicalNameWinsOverOtherSpellings) {
    std::string path = dir / "spellings";
    ASSERT_TRUE(makeDirs(path));
    writeFile(path + "/03.msg", fileBytes(rawHeader("odd"), "odd\r"));
    writeFile(path + "/3.msg", fileBytes(rawHeader("canon"), "canon\r"));
    // Needs a file system that tells upper from lower case. Otherwise this write would replace the
    // contents of 3.msg and the test would read "odd".
    writeFile(path + "/3.MSG", fileBytes(rawHeader("odd"), "odd\r"));
    writeFile(path + "/0005.MSG", fileBytes(rawHeader("five"), "five\r"));
    AreaHandle area = OpenArea(path, kOpenExisting, kTypeSdm | kTypeEcho);
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(messageCount(area), 2u);
    EXPECT_EQ(readWhole(area, 1).text, "canon\r");
    EXPECT_EQ(readWhole(area, 2).text, "five\r");
    // The uid is the value of the number, whatever its spelling: 0005.MSG has no 5.msg beside it,
    // is read under its own name and has uid 5.
    EXPECT_EQ(MessageNumberToUid(area, 2), 5u);
    CloseArea(area);
}

// Marks a message sent, as a mailer would, and compares the file byte by byte before and after.
TEST_F(SdmTest, HeaderRewriteKeepsTheBody) {
    std::string path = dir / "net";
    AreaHandle area = OpenArea(path, kOpenCreate, kTypeSdm);
    MsgHeader h = makeHeader("From", "To", "Subj");
    h.attributes = kAttrLocal;
    h.origAddress = {1, 2, 3, 4};
    h.dateWritten = h.dateArrived = {0x586f, 0x645c};
    appendMessage(area, h, std::string("\x01MSGID: 1:2/3.4 5\0", 18), "body\r");
    std::string before = readFile(path + "/1.msg");
    MessageHandle msg = OpenMessage(area, kMsgReadWrite, 1);
    ASSERT_NE(msg, nullptr);
    MsgHeader got;
    ReadMessage(msg, &got, 0, 0, nullptr, 0, nullptr);
    got.attributes = (got.attributes | kAttrSent) & ~kAttrLocal;
    // A header with no text and no control text replaces the header only; passing the lengths as 0
    // must not empty the message.
    ASSERT_EQ(WriteMessage(msg, 0, &got, nullptr, 0, 0, 0, nullptr), 0);
    CloseMessage(msg);
    std::string after = readFile(path + "/1.msg");
    ASSERT_EQ(before.size(), after.size());
    EXPECT_EQ(before.substr(190), after.substr(190));
    // The attribute word starts at byte 186. What lies before it, names, date text and binary
    // dates included, has to come out the same after being read into a MsgHeader and written back.
    EXPECT_EQ(before.substr(0, 186), after.substr(0, 186));
    EXPECT_EQ(readWhole(area, 1).header.attributes, kAttrSent);
    CloseArea(area);
}

// The area was opened while the directory was empty, so 1.msg is the name it would pick next; it
// has to notice the foreign file and take another number.
TEST_F(SdmTest, PiecesEndWithOneNulAndOtherWritersAreNotOverwritten) {
    std::string path = dir / "net";
    AreaHandle area = OpenArea(path, kOpenCreate, kTypeSdm);
    MsgHeader h = makeHeader("From", "To", "Subj");
    // Another program writes 1.msg after we looked at the directory.
    writeFile(path + "/1.msg", fileBytes(rawHeader("other"), std::string("x\r\0", 3)));
    MessageHandle msg = OpenMessage(area, kMsgCreate, 0);
    // The first call brings the header and announces 6 bytes of text in total, of which it
    // supplies 3; the second call, with the append flag 1, supplies the rest.
    ASSERT_EQ(WriteMessage(msg, 0, &h, "abc", 3, 6, 0, nullptr), 0);
    ASSERT_EQ(WriteMessage(msg, 1, nullptr, "def", 3, 0, 0, nullptr), 0);
    ASSERT_EQ(CloseMessage(msg), 0);
    EXPECT_EQ(readFile(path + "/1.msg").substr(0, 5), "other");
    checker::SdmReport r = checker::checkSdm(path);
    expectClean(r);
    ASSERT_EQ(r.files.size(), 2u);
    EXPECT_EQ(r.files[1].text, "abcdef");
    EXPECT_EQ(messageCount(area), 2u);
    CloseArea(area);
}

TEST_F(SdmTest, DateTextIsUsedWhenTheBinaryDateIsImplausible) {
    std::string path = dir / "dates";
    ASSERT_TRUE(makeDirs(path));
    struct Case {
        const char* text;
        uint16_t date, time;
    } cases[] = {
        {"15 Mar 24  12:34:56", 0x586f, 0x645c},  // FTS-0001
        {"Sun 17 Mar 24 23:59", 0x5871, 0xbf60},  // SEAdog
        {"03/17/99 01:02:04", 0x2671, 0x0842},    // numeric
        {"garbage", 0x0021, 0x0000},              // 1980-01-01
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string h(190, '\0');
        h.replace(144, strlen(c.text), c.text);
        h[176] = 0;  // day 0: implausible
        // The file is a bare header of exactly 190 bytes with no body, which still counts as a
        // whole message.
        writeFile(path + "/" + std::to_string(++n) + ".msg", h);
    }
    AreaHandle area = OpenArea(path, kOpenExisting, kTypeSdm);
    ASSERT_NE(area, nullptr);
    for (uint32_t i = 1; i <= 4; ++i) {
        WholeMessage m = readWhole(area, i);
        ASSERT_TRUE(m.ok);
        EXPECT_EQ(m.header.dateWritten.date, cases[i - 1].date) << cases[i - 1].text;
        EXPECT_EQ(m.header.dateWritten.time, cases[i - 1].time) << cases[i - 1].text;
    }
    CloseArea(area);
}

// Software that keeps zones and points where the binary dates go: such
// words are no date, so the date text counts, and rewriting the header (to
// mark the message sent) leaves them as they were.
TEST_F(SdmTest, ImpossibleBinaryDatesAreReadFromTheDateText) {
    std::string path = dir / "zones";
    ASSERT_TRUE(makeDirs(path));
    // The same moment as the text that rawHeader puts in, so a date equal to this one shows that
    // the text was used.
    const DosStamp fromText{0x586f, 0x645c};  // "15 Mar 24  12:34:56"
    struct Case {
        const char* fault;
        // The first two words are the written date and time, the last two the arrival. As a date,
        // 2 means day 2 of month 0, which cannot exist. In the last case only the arrival is
        // impossible, so each pair is judged on its own.
        uint16_t words[4];  // at offsets 176, 178, 180, 182
        DosStamp written, arrived;
    } cases[] = {
        {"zones 2 and points 0 read as 1980-00-02", {2, 2, 0, 0}, fromText, fromText},
        {"zones 2 and points 7 read as dates", {2, 2, 7, 7}, fromText, fromText},
        {"month 13 taken",
         {(44 << 9) | (13 << 5) | 5, 0, (44 << 9) | (13 << 5) | 5, 0},
         fromText,
         fromText},
        {"a real written date not taken", {0x5871, 0xbf7d, 0, 0}, {0x5871, 0xbf7d}, fromText},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string h = rawHeader("zones");
        for (int i = 0; i < 4; ++i) {
            // Words are stored low byte first: 0x5871 puts 0x71 at 176 and 0x58 at 177. This also
            // replaces the date that rawHeader set.
            h[176 + 2 * i] = static_cast<char>(c.words[i] & 0xff);
            h[177 + 2 * i] = static_cast<char>(c.words[i] >> 8);
        }
        writeFile(path + "/" + std::to_string(++n) + ".msg", h);
    }
    AreaHandle area = OpenArea(path, kOpenExisting, kTypeSdm);
    ASSERT_NE(area, nullptr);
    for (uint32_t i = 1; i <= 4; ++i) {
        const Case& c = cases[i - 1];
        SCOPED_TRACE(c.fault);
        std::string before = readFile(path + "/" + std::to_string(i) + ".msg");
        MessageHandle msg = OpenMessage(area, kMsgReadWrite, i);
        ASSERT_NE(msg, nullptr);
        MsgHeader got;
        ASSERT_GE(ReadMessage(msg, &got, 0, 0, nullptr, 0, nullptr), 0);
        EXPECT_EQ(got.dateWritten, c.written);
        EXPECT_EQ(got.dateArrived, c.arrived);
        got.attributes |= kAttrSent;
        ASSERT_EQ(WriteMessage(msg, 0, &got, nullptr, 0, 0, 0, nullptr), 0);
        CloseMessage(msg);
        std::string after = readFile(path + "/" + std::to_string(i) + ".msg");
        // The header written back carries dates taken from the text, yet the words at 176 to 182
        // must keep their old contents, since they may be zones and points.
        EXPECT_EQ(after.substr(0, 186), before.substr(0, 186));
        EXPECT_EQ(after[186], static_cast<char>(kAttrSent));
    }
    CloseArea(area);
}

// Covers a plain file where a directory is expected, which kOpenCreate must not replace, a missing
// directory, and an area type that does not exist.
TEST_F(SdmTest, WrongKindsOfPathAreRefused) {
    writeFile(dir / "plain", "x");
    EXPECT_EQ(OpenArea(dir / "plain", kOpenCreate, kTypeSdm), nullptr);
    EXPECT_EQ(OpenArea(dir / "absent", kOpenExisting, kTypeSdm), nullptr);
    EXPECT_EQ(OpenArea(dir / "x", kOpenExisting, 7), nullptr);
    EXPECT_EQ(LastError(), kErrBadArgument);
}

}  // namespace
}  // namespace tanvik::test
