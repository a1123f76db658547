#include "ids/message_ids.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/crc32.h"

namespace tanvik {
namespace {

using namespace std::string_literals;

MsgHeader headerFrom(uint16_t zone, uint16_t net, uint16_t node, uint16_t point = 0) {
    MsgHeader h;
    h.origAddress = {zone, net, node, point};
    return h;
}

DosStamp stamp(unsigned year, unsigned month, unsigned day, unsigned h, unsigned m, unsigned s) {
    DosStamp d;
    d.date = static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
    d.time = static_cast<uint16_t>((h << 11) | (m << 5) | (s / 2));
    return d;
}

TEST(IdText, EncodingTable) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {" ", "_"},      {"_", "=5F"},   {"=", "=3D"},    {":", "=3A"},    {"/", "=2F"},
        {"\xE4", "=E4"}, {".", "."},     {"(", "=28"},    {")", "=29"},    {"<", "=3C"},
        {">", "=3E"},    {"@", "=40"},   {",", "=2C"},    {";", "=3B"},    {"\\", "=5C"},
        {"[", "=5B"},    {"]", "=5D"},   {"\x7F", "=7F"}, {"\x01", "=01"}, {"\t", "=09"},
        {"\"", "\""},    {"a~!", "a~!"}, {"\xFF", "=FF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeIdText(c.in), c.out) << c.in;
        EXPECT_EQ(decodeIdText(c.out), c.in) << c.out;
    }
    // Every byte value survives the round trip.
    std::string all;
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    EXPECT_EQ(decodeIdText(encodeIdText(all)), all);
}

TEST(IdText, DecodingOddEscapes) {
    EXPECT_EQ(decodeIdText("a=3a"), "a:");     // lower-case digits
    EXPECT_EQ(decodeIdText("=G1x"), "?x");     // no digit read
    EXPECT_EQ(decodeIdText("=4Gx"), "\x04x");  // reading stops at the non-digit
    EXPECT_EQ(decodeIdText("ab=4"), "ab");     // a cut-off escape ends the text
    EXPECT_EQ(decodeIdText("ab="), "ab");
    EXPECT_EQ(decodeIdText("a_b"), "a b");
}

TEST(MsgidToMessageId, FidoNetIdGetsZoneDomain) {
    EXPECT_EQ(msgidToMessageId(" 2:240/5832 1a2b3c4d", headerFrom(2, 240, 5832), "gate.example"),
              "<MSGID_2=3A240=2F5832_1a2b3c4d@fidonet.org>");
    EXPECT_EQ(msgidToMessageId(" 2:240/5832 1a2b3c4d", headerFrom(0, 0, 0), "gate.example"),
              "<MSGID_2=3A240=2F5832_1a2b3c4d@fidonet.org>");
    EXPECT_EQ(msgidToMessageId(" 2:240/5832 1a2b3c4d", headerFrom(6, 1, 1), "gate.example"),
              "<MSGID_2=3A240=2F5832_1a2b3c4d@fidonet.org>");
    EXPECT_EQ(msgidToMessageId(" 21:1/100 1a2b3c4d", headerFrom(21, 1, 100), "gate.example"),
              "<MSGID_21=3A1=2F100_1a2b3c4d@gate.example>");
    EXPECT_EQ(msgidToMessageId(" 7:1/1 0", headerFrom(7, 1, 1), "s"), "<MSGID_7=3A1=2F1_0@s>");
}

TEST(MsgidToMessageId, RfcIdInsideValue) {
    MsgHeader h = headerFrom(2, 1, 1);
    EXPECT_EQ(msgidToMessageId(" <abc@def> 25a4a972", h, "s"), "<abc@def>");
    EXPECT_EQ(msgidToMessageId(" \"<a\"\"b c@def>\" 12345678", h, "s"), "<a\"b c@def>");
    // Quotes only on one side: the text stands as it is.
    EXPECT_EQ(msgidToMessageId(" \"<a\"\"b@def> 1", h, "s"), "<a\"\"b@def>");
    // No at sign between the brackets, or directly after "<", or directly before ">".
    EXPECT_EQ(msgidToMessageId(" <abc> 1", h, "s"), "<MSGID_=3Cabc=3E_1@fidonet.org>");
    EXPECT_EQ(msgidToMessageId(" <@def> 1", h, "s"), "<MSGID_=3C=40def=3E_1@fidonet.org>");
    EXPECT_EQ(msgidToMessageId(" <abc@> 1", h, "s"), "<MSGID_=3Cabc=40=3E_1@fidonet.org>");
}

TEST(MessageIdToMsgid, ForeignIdGetsPlaceholder) {
    auto v = messageIdToMsgid("<abc@def>");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->value, " <abc@def> XXXXXXXX");
    ASSERT_TRUE(v->serialAt);
    EXPECT_EQ(*v->serialAt, 10u);
    EXPECT_EQ(v->value.substr(*v->serialAt + 1), "XXXXXXXX");

    v = messageIdToMsgid("<a b\"c@def>");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->value, " \"<a b\"\"c@def>\" XXXXXXXX");
    EXPECT_EQ(v->value[*v->serialAt], ' ');
    // Without an at sign the id is still foreign.
    v = messageIdToMsgid("<MSGIDabc>");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->value, " <MSGIDabc> XXXXXXXX");
}

TEST(MessageIdToMsgid, OwnFormsComeBack) {
    EXPECT_FALSE(messageIdToMsgid("<NOMSGID_2=3A240=2F5832.0_960528_140322_a1d8b45e@fidonet.org>"));
    auto v = messageIdToMsgid("<MSGID_2=3A240=2F5832_1a2b3c4d@fidonet.org>");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->value, " 2:240/5832 1a2b3c4d");
    EXPECT_FALSE(v->serialAt);
}

TEST(IdMapping, RoundTripsBothWays) {
    MsgHeader h = headerFrom(2, 240, 5832);
    // FidoNet MSGID out and back.
    for (std::string value :
         {" 2:240/5832 1a2b3c4d"s, " 2:240/5832@fidonet 0badf00d"s, " abc_def=x y\xE4"s}) {
        std::string id = msgidToMessageId(value, h, "gate.example");
        auto back = messageIdToMsgid(id);
        ASSERT_TRUE(back) << id;
        EXPECT_EQ(back->value, value);
    }
    // RFC id in and back out, with the serial filled in.
    for (std::string id : {"<abc@def>"s, "<a b\"c@def>"s, "<x\"\"y@z>"s}) {
        auto v = messageIdToMsgid(id);
        ASSERT_TRUE(v);
        v->value.replace(*v->serialAt + 1, 8, serialText(idSerial(id, std::nullopt)));
        EXPECT_EQ(msgidToMessageId(v->value, h, "s"), id);
    }
}

// A made-up id whose decoding would give a control byte is a stranger's
// attempt to write a kludge line (SOH), end one (CR, LF, NUL) or hide bytes
// (DEL): it is converted like any foreign id, with its placeholder, and the
// RFC id comes back unchanged from a scan.
TEST(MessageIdToMsgid, ControlBytesInMadeUpIdsMakeItForeign) {
    const char* const ids[] = {
        "<MSGID=01FMPT_1@fidonet.org>",            // SOH: a kludge of its own
        "<MSGID_2=3A240=2F5_1=0D=01TOPT_7@x.y>",   // CR, then SOH
        "<MSGID_x=0AAREA=3ANETMAIL@fidonet.org>",  // LF before an area line
        "<MSGID_x=00y@fidonet.org>",               // NUL ends the control information
        "<MSGID_x=7F@fidonet.org>",                // DEL
        "<MSGID_=1Fx@fidonet.org>",                // the last control byte
        "<MSGID_=1Gx@fidonet.org>",                // one digit read: 0x01
        "<MSGID_=0Zx@fidonet.org>",                // one digit read: 0x00
    };
    MsgHeader h = headerFrom(2, 240, 5);
    for (std::string id : ids) {
        SCOPED_TRACE(id);
        auto v = messageIdToMsgid(id);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->value, " " + id + " XXXXXXXX");
        ASSERT_TRUE(v->serialAt);
        EXPECT_EQ(v->value.substr(*v->serialAt), " XXXXXXXX");
        v->value.replace(*v->serialAt + 1, 8, serialText(idSerial(id, std::nullopt)));
        EXPECT_EQ(msgidToMessageId(v->value, h, "s"), id);
    }
}

// Every MSGID value without control bytes still comes back from its
// made-up id as itself: printable text, blanks and 8-bit bytes.
TEST(MessageIdToMsgid, CleanMadeUpIdsStillComeBack) {
    MsgHeader h = headerFrom(2, 240, 5832);
    std::string printable;
    for (int b = 0x20; b < 0x7F; ++b) printable += static_cast<char>(b);
    std::string high;
    for (int b = 0x80; b < 0x100; ++b) high += static_cast<char>(b);
    for (std::string value : {" " + printable, " " + high, " 2:240/5832 1a2b3c4d"s, "x"s}) {
        std::string id = msgidToMessageId(value, h, "gate.example");
        auto back = messageIdToMsgid(id);
        ASSERT_TRUE(back) << id;
        EXPECT_EQ(back->value, value) << id;
        EXPECT_FALSE(back->serialAt) << id;
    }
}

TEST(MakeNoMsgidId, DocumentedExample) {
    MsgHeader h = headerFrom(2, 240, 5832);
    h.dateWritten = stamp(1996, 5, 28, 14, 3, 22);
    strcpy(h.fromName, "Joe");
    strcpy(h.toName, "All");
    strcpy(h.subject, "Hi");
    EXPECT_EQ(makeNoMsgidId(h, "s"),
              "<NOMSGID_2=3A240=2F5832.0_960528_140322_a1d8b45e@fidonet.org>");
    h.dateWritten = stamp(2001, 5, 28, 14, 3, 22);
    EXPECT_EQ(makeNoMsgidId(h, "s"),
              "<NOMSGID_2=3A240=2F5832.0_1010528_140322_a1d8b45e@fidonet.org>");
    h.origAddress = {30, 1, 2, 3};
    h.dateWritten = stamp(1999, 12, 1, 0, 0, 59);
    h.subject[0] = 0;
    EXPECT_EQ(
        makeNoMsgidId(h, "gate.example"),
        "<NOMSGID_30=3A1=2F2.3_991201_000058_" + serialText(dupeCrc("JoeAll")) + "@gate.example>");
}

TEST(MakeNoMsgidId, FullFieldsEndAtTheirSize) {
    MsgHeader h = headerFrom(1, 1, 1);
    memset(h.fromName, 'a', sizeof h.fromName);  // no NUL at all
    std::string id = makeNoMsgidId(h, "s");
    EXPECT_NE(id.find(serialText(dupeCrc(std::string(36, 'a')))), std::string::npos);
}

TEST(KludgeValues, SearchRules) {
    std::string control = "\x01MSGID:x\x01REPLY: 1:2/3 abc\x01MSGID: 2:240/1 1\x01ORIGID: <a@b>";
    EXPECT_EQ(findKludgeValue(control, "MSGID", true), " 2:240/1 1");
    EXPECT_EQ(findKludgeValue(control, "REPLY", true), " 1:2/3 abc");
    EXPECT_EQ(findKludgeValue(control, "ORIGID", false), "<a@b>");
    EXPECT_FALSE(findKludgeValue(control, "ORIGREF", false));
    EXPECT_FALSE(findKludgeValue("\x01msgid: 1", "MSGID", true));  // case counts
    EXPECT_FALSE(findKludgeValue("MSGID: 1", "MSGID", true));      // SOH needed
}

TEST(KludgeValues, MessageIdAndReferencesChoice) {
    MsgHeader h = headerFrom(2, 240, 5832);
    strcpy(h.fromName, "Joe");
    std::string both = "\x01ORIGID: <o@x>\x01MSGID: 2:240/5832 1\x01ORIGREF: <r@x>";
    EXPECT_EQ(messageIdOf(h, both, "s"), "<MSGID_2=3A240=2F5832_1@fidonet.org>");
    EXPECT_EQ(referencesOf(h, both, "s"), "<r@x>");
    EXPECT_EQ(messageIdOf(h, "\x01ORIGID: <o@x>", "s"), "<o@x>");
    EXPECT_EQ(messageIdOf(h, "", "s"), makeNoMsgidId(h, "s"));
    EXPECT_FALSE(referencesOf(h, "\x01MSGID: 1", "s"));
    EXPECT_EQ(referencesOf(h, "\x01REPLY: <p@q> 00000001\x01ORIGREF: <r@x>", "s"), "<p@q>");
    // A made-up id imported earlier returns from its ORIGID line.
    std::string nomsgid = "<NOMSGID_2=3A240=2F5832.0_960528_140322_a1d8b45e@fidonet.org>";
    EXPECT_FALSE(messageIdToMsgid(nomsgid));
    EXPECT_EQ(messageIdOf(h, "\x01ORIGID: " + nomsgid + "\x01TID: x", "s"), nomsgid);
}

TEST(IdSerial, DocumentedSerials) {
    EXPECT_EQ(serialText(idSerial("<abc@def>", std::nullopt)), "f0694729");
    EXPECT_EQ(serialText(idSerial("<abc@def>", "ALT.TEST")), "25a4a972");
    EXPECT_EQ(serialText(idSerial("<abc@def>", "alt.Test")), "25a4a972");
    EXPECT_EQ(serialText(0x1234), "00001234");
}

}  // namespace
}  // namespace tanvik
