/*
 * Checks the two strings that buildConvertedMessage makes from a run context, an article's fields
 * and its parsed form: the control information, whose lines each open with an SOH, and the text
 * with its trailer. The fixture supplies a small news article at a fixed time; a test changes what
 * it needs and builds again. Offsets and part starts in the result are checked against the same
 * strings, since they must point into them exactly. Later tests turn to outside text that could
 * pass for control information, to the cuts of a long text and to charsets, and findPartStarts is
 * also called directly.
 */
#include "toss/message_construction.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace tanvik {
namespace {

using namespace std::string_literals;

// 2024-03-05 04:07:09 UTC; 23:07:09 on the 4th in a zone five hours west.
constexpr int64_t kStart = 1709611629;

// GoogleTest makes a new fixture object for each test, so changes to ctx, f and article don't
// reach another test. Inside one test they do last from one build to the next, and several tests
// rely on that.
class MessageConstruction : public ::testing::Test {
  protected:
    // The zone is set for the whole process, and tzset makes the C library take it over. EST5 has
    // no summer time, so kStart reads 23:07:09 on 4 March in local time, as the SPLIT line shows
    // it, while the Via line shows 04:07:09 on the 5th in UTC.
    void SetUp() override {
        setenv("TZ", "EST5", 1);
        tzset();
        ctx.config.gatewayAddress = {2, 240, 5832, 0};
        ctx.config.newsHeader = kNewsHeaderKludge;
        f.startTime = kStart;
        f.replyAddress = "joe@example.com (Joe User)";
        f.senderName = "Joe User";
        f.tearText = "tin/2.6.2";
        f.organization = "Example Org";
        article.headerLines = {"From: joe@example.com (Joe User)", "Subject: hi"};
        article.body = "line one\nline two\n";
    }
    RunContext ctx;
    ArticleFields f;
    ParsedArticle article;
};

// Neither messageId nor lastReference is set, so the control information begins with REPLYADDR and
// has no MSGID, ORIGID, REPLY or ORIGREF. The literal is broken before CHRS because a hex escape
// takes in every hex digit that follows: written in one piece, the C would become part of the SOH
// escape.
TEST_F(MessageConstruction, NewsWithoutIds) {
    ConvertedMessage m = buildConvertedMessage(ctx, f, article);
    EXPECT_EQ(m.control,
              "\x01REPLYADDR: joe@example.com (Joe User)\x01REPLYTO: 2:240/5832.0 Joe User"
              "\x01"
              "CHRS: LATIN-1 2\x01TID: TANVIK 1.00b"
              "\x01RFC-From: joe@example.com (Joe User)\x01RFC-Subject: hi");
    // Line feeds become CRs, and one more CR sets the tear line off from the body. The origin
    // leaves out point 0, although REPLYTO spells it as 5832.0.
    EXPECT_EQ(m.text,
              "line one\rline two\r\r--- tin/2.6.2\r * Origin: Example Org (2:240/5832)\r"
              "SEEN-BY: 240/5832\r\x01PATH: 240/5832\r");
    EXPECT_EQ(m.partCount, 1);
    // The three fields are optional offsets into the control string. They stay unset here because
    // the string holds no placeholder that would have to be filled in later.
    EXPECT_FALSE(m.msgidSerialField || m.replySerialField || m.splitField);
}

// The bytes cross unchanged: CHRS names the charset the article declares,
// news and mail alike, and Latin-1 only when it declares none.
TEST_F(MessageConstruction, ChrsNamesTheDeclaredCharset) {
    // The number behind the name is 4 for UTF-8 and 2 for the other charsets here. In the last row
    // the quoted value loses its SOH, colon and blank and is put in upper case, so what is left is
    // the single word XPIDY.
    const struct {
        const char* name;
        std::vector<std::string> lines;
        bool isMail;
        std::string chrs;
    } cases[] = {
        {"no Content-Type", {"Subject: hi"}, false, "CHRS: LATIN-1 2"},
        {"Content-Type without charset", {"Content-Type: text/plain"}, false, "CHRS: LATIN-1 2"},
        {"UTF-8 news", {"Content-Type: text/plain; charset=UTF-8"}, false, "CHRS: UTF-8 4"},
        {"UTF-8 mail", {"content-type: text/plain; charset=\"utf-8\""}, true, "CHRS: UTF-8 4"},
        {"KOI8-R is named as declared",
         {"Content-Type: text/plain; charset=koi8-r"},
         false,
         "CHRS: KOI8-R 2"},
        {"a charset that tries to add a kludge line",
         {"Content-Type: text/plain; charset=\"x\x01PID: y\""},
         false,
         "CHRS: XPIDY 2"},
    };
    for (const auto& c : cases) {
        article.headerLines = c.lines;
        f.isMail = c.isMail;
        ConvertedMessage m = buildConvertedMessage(ctx, f, article);
        // The value runs from just behind this SOH up to the next one, so comparing the piece
        // between them also shows that nothing was added to the line.
        const size_t at = m.control.find(
            "\x01"
            "CHRS: ");
        ASSERT_NE(at, std::string::npos) << c.name;
        const size_t end = m.control.find('\x01', at + 1);
        EXPECT_EQ(m.control.substr(at + 1, end - at - 1), c.chrs) << c.name;
        // The program's own line must follow CHRS directly, PID for mail and TID for news. A
        // kludge smuggled in through the charset name would stand between them and fail this.
        const std::string next = c.isMail ? "\x01PID: " : "\x01TID: ";
        EXPECT_EQ(m.control.compare(end, next.size(), next), 0) << c.name;
    }
}

// An id from outside gets a serial of eight X as a placeholder, and the result tells where it
// stands so that the real serial can be written over it. The id with a blank in it is put in
// quotes in REPLY, while ORIGREF keeps it as it came.
TEST_F(MessageConstruction, IdsAndPlaceholders) {
    f.messageId = "<abc@def>";
    // The builder takes the finished MSGID value from f.msgid and the plain id from f.messageId,
    // so the test must set both, and must convert again whenever it changes the id.
    f.msgid = messageIdToMsgid(*f.messageId);
    f.lastReference = "<a b@c>";
    f.reply = messageIdToMsgid(*f.lastReference);
    ctx.config.newsHeader = kNewsHeaderDelete;
    ConvertedMessage m = buildConvertedMessage(ctx, f, article);
    EXPECT_EQ(m.control,
              "\x01MSGID: <abc@def> XXXXXXXX\x01ORIGID: <abc@def>"
              "\x01REPLY: \"<a b@c>\" XXXXXXXX\x01ORIGREF: <a b@c>"
              "\x01REPLYADDR: joe@example.com (Joe User)\x01REPLYTO: 2:240/5832.0 Joe User"
              "\x01"
              "CHRS: LATIN-1 2\x01TID: TANVIK 1.00b");
    ASSERT_TRUE(m.msgidSerialField && m.replySerialField);
    // The offset points at the first X. The 11 bytes before it are a blank, the nine of the id and
    // another blank; with the eight X that makes 19.
    EXPECT_EQ(m.control.substr(*m.msgidSerialField - 11, 19), " <abc@def> XXXXXXXX");
    // One byte before the serial up to one behind it: blank, eight X and the SOH of ORIGREF, ten
    // bytes in all.
    EXPECT_EQ(m.control.substr(*m.replySerialField - 1, 10), " XXXXXXXX\x01");

    // The gateway's own no-MSGID form keeps only ORIGID; the MSGID form gets no placeholder.
    f.messageId = "<NOMSGID_2=3A240=2F5832.0_960528_140322_a1d8b45e@fidonet.org>";
    f.msgid = messageIdToMsgid(*f.messageId);
    f.lastReference = "<MSGID_2=3A240=2F5832_1a2b3c4d@fidonet.org>";
    f.reply = messageIdToMsgid(*f.lastReference);
    // The reference carries its address and serial in encoded form, with =3A for the colon and =2F
    // for the slash, so REPLY comes out as 2:240/5832 1a2b3c4d. With the serial known, no offset
    // is reported for it.
    m = buildConvertedMessage(ctx, f, article);
    EXPECT_EQ(m.control.substr(0, m.control.find("\x01REPLYADDR")),
              "\x01ORIGID: " + *f.messageId +
                  "\x01REPLY: 2:240/5832 1a2b3c4d\x01ORIGREF: " + *f.lastReference);
    EXPECT_FALSE(m.msgidSerialField || m.replySerialField);
}

// Mail ends in a Via line where news has tear line, origin, SEEN-BY and PATH, and names the
// program in PID where news uses TID.
TEST_F(MessageConstruction, MailTrailers) {
    f.isMail = true;
    ctx.config.newsHeader = kNewsHeaderDelete;
    ConvertedMessage m = buildConvertedMessage(ctx, f, article);
    EXPECT_EQ(m.text,
              "line one\rline two\r\r\x01Via 2:240/5832 @20240305.040709.00.UTC TANVIK 1.00b\r");
    // SOH, "PID: " and the twelve characters of the program name make 18 bytes. With the header
    // lines left out, PID is the last control line.
    EXPECT_EQ(m.control.substr(m.control.size() - 18), "\x01PID: TANVIK 1.00b");

    ctx.config.gatewayDomain = "fidonet";
    m = buildConvertedMessage(ctx, f, article);
    // The body takes 18 bytes and the empty line one, so the Via line starts at offset 19. The
    // domain goes directly behind the address.
    EXPECT_EQ(m.text.substr(19),
              "\x01Via 2:240/5832@fidonet @20240305.040709.00.UTC TANVIK 1.00b\r");

    // A point gateway: no Via line for mail, the point in REPLYTO and the origin.
    ctx.config.gatewayAddress.point = 7;
    // Without the Via line the empty line before it goes too, and the text ends with the body.
    m = buildConvertedMessage(ctx, f, article);
    EXPECT_EQ(m.text, "line one\rline two\r");
    EXPECT_NE(m.control.find("\x01REPLYTO: 2:240/5832.7 Joe User\x01"), std::string::npos);
    f.isMail = false;
    m = buildConvertedMessage(ctx, f, article);
    // The point shows in the origin line, but SEEN-BY keeps to net and node.
    EXPECT_NE(m.text.find(" * Origin: Example Org (2:240/5832.7)\rSEEN-BY: 240/5832\r"),
              std::string::npos);
}

// The body ends in CR LF. The CR stays and the line feed becomes a second one, which is why the
// expected text has two CRs after "body". Searching for the tear line with its leading CR leaves
// the separating CR out of the compared piece.
TEST_F(MessageConstruction, InsertedBlocks) {
    article.body = "body\r\n";
    ctx.config.newsHeader = kNewsHeaderText;
    ctx.config.insertFrom = 1;
    ConvertedMessage m = buildConvertedMessage(ctx, f, article);
    // With the header lines in the text, insertFrom adds nothing: the From line is among them
    // already and appears once.
    EXPECT_EQ(m.text.substr(0, m.text.find("\r--- ")),
              "From: joe@example.com (Joe User)\rSubject: hi\r\rbody\r\r");
    EXPECT_EQ(m.control.find("\x01RFC-"), std::string::npos);

    ctx.config.newsHeader = kNewsHeaderDelete;
    m = buildConvertedMessage(ctx, f, article);
    // With the header left out, insertFrom puts in a lone From line and an empty line before the
    // body.
    EXPECT_EQ(m.text.substr(0, m.text.find("\r--- ")),
              "From: joe@example.com (Joe User)\r\rbody\r\r");
    ctx.config.insertFrom = 0;
    m = buildConvertedMessage(ctx, f, article);
    EXPECT_EQ(m.text.substr(0, m.text.find("\r--- ")), "body\r\r");
}

// The limit applies to the text before the trailer: 8192 bytes of body still make one part,
// although the trailer makes the whole text longer than that.
TEST_F(MessageConstruction, SplitBoundaries) {
    ctx.config.newsHeader = kNewsHeaderDelete;
    ctx.config.splitSize = 8192;
    article.body = std::string(8192, 'a');
    ConvertedMessage m = buildConvertedMessage(ctx, f, article);
    EXPECT_EQ(m.partCount, 1);
    EXPECT_FALSE(m.splitField);
    EXPECT_EQ(m.control.find("SPLIT"), std::string::npos);

    article.body += 'b';  // S + 1 bytes without any CR: cut at exactly S
    m = buildConvertedMessage(ctx, f, article);
    ASSERT_EQ(m.partCount, 2);
    // partStarts has one entry more than there are parts. The last, 8193, is the end of the last
    // part and the place where the trailer begins, so part k runs from entry k-1 up to entry k.
    EXPECT_EQ(m.partStarts, (std::vector<size_t>{0, 8192, 8193}));
    ASSERT_TRUE(m.splitField);
    size_t line = m.control.find("\x01SPLIT: ");
    ASSERT_NE(line, std::string::npos);
    // The offset points at the message number field: 8 bytes of "SPLIT: " with its SOH, 18 of date
    // and time, a blank, 9 of address and four blanks make 40. The letters n, p and x hold the
    // places of values that are known only when the parts are stored.
    EXPECT_EQ(*m.splitField, line + 40);
    EXPECT_EQ(m.control.substr(line, 64),
              "\x01SPLIT: 04 Mar 24 23:07:09 @240/5832    nnnnn pp/xx +++++++++++\x01");
    EXPECT_EQ(m.text.substr(8193, 5), "\r--- ");
}

// A stranger's text never holds a kludge line: every SOH of the inserted
// block and the body shows as '@' (where it stood, in a line or at its
// start), and a first line that a *.MSG reader or tosser would take as the
// area line gets a blank before it, whatever block is inserted; the rest
// stays byte for byte.
TEST_F(MessageConstruction, OutsideTextHoldsNoControlLines) {
    // The two settings choose which block comes first in the text, and so which line has to be
    // guarded against reading as an area line; region is what must stand before the trailer.
    struct Case {
        const char* fault;
        int32_t newsHeader;
        int32_t insertFrom;
        std::vector<std::string> headerLines;
        std::string body;
        std::string region;  // the text before the trailer
    } cases[] = {
        {"SOH lines in the body",
         kNewsHeaderDelete,
         0,
         {},
         "\x01"
         "FMPT 1\nTo: victim@example.net\n\x01INTL 1:2/3 2:240/5\n",
         "@FMPT 1\rTo: victim@example.net\r@INTL 1:2/3 2:240/5\r"},
        {"SOH in the middle of lines and in a row",
         kNewsHeaderDelete,
         0,
         {},
         "a \x01TOPT 7\n\x01\x01\x01\x01\nend\x01",
         "a @TOPT 7\r@@@@\rend@"},
        {"SOH in an inserted header block",
         kNewsHeaderText,
         0,
         {"Subject: \x01"
          "FLAGS DIR",
          "\x01X: y"},
         "body\n",
         "Subject: @FLAGS DIR\r@X: y\r\rbody\r"},
        {"an area line first",
         kNewsHeaderDelete,
         0,
         {},
         "AREA:NETMAIL\nText\n",
         " AREA:NETMAIL\rText\r"},
        {"an area line first in lower case",
         kNewsHeaderDelete,
         0,
         {},
         "area:netmail\n",
         " area:netmail\r"},
        {"an area line after empty lines",
         kNewsHeaderDelete,
         0,
         {},
         "\n\r\nArEa:X\n",
         "\r\r\r ArEa:X\r"},
        {"an area line behind an SOH",
         kNewsHeaderDelete,
         0,
         {},
         "\x01"
         "AREA:NETMAIL\n",
         "@AREA:NETMAIL\r"},
        {"an area line as the first header line",
         kNewsHeaderText,
         0,
         {"AREA:NETMAIL", "Subject: hi"},
         "AREA:X\n",
         " AREA:NETMAIL\rSubject: hi\r\rAREA:X\r"},
        {"an area line after the From block",
         kNewsHeaderDelete,
         1,
         {},
         "AREA:NETMAIL\n",
         "From: joe@example.com (Joe User)\r\rAREA:NETMAIL\r"},
        {"an area line further down",
         kNewsHeaderDelete,
         0,
         {},
         "Hi\nAREA:NETMAIL\n",
         "Hi\rAREA:NETMAIL\r"},
        {"no area line: no colon, or a blank already",
         kNewsHeaderDelete,
         0,
         {},
         "AREAFIX\n",
         "AREAFIX\r"},
        {"no area line: a blank already", kNewsHeaderDelete, 0, {}, " AREA:X", " AREA:X"},
        {"a bare area keyword", kNewsHeaderDelete, 0, {}, "AREA:", " AREA:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        ctx.config.newsHeader = c.newsHeader;
        ctx.config.insertFrom = c.insertFrom;
        // An empty list leaves the header lines of an earlier row in place, which doesn't show
        // because those rows keep the header out of the text. The From block row thus runs without
        // a From header, and its line comes from the fields.
        if (!c.headerLines.empty()) article.headerLines = c.headerLines;
        article.body = c.body;
        for (bool mail : {false, true}) {
            f.isMail = mail;
            ConvertedMessage m = buildConvertedMessage(ctx, f, article);
            // SOHs of the body have become '@' by now, so an SOH before Via can only be the
            // gateway's. The CR in the search text is the separator, so a body without a final
            // line end is compared without one.
            size_t trailer = m.text.find(mail ? "\r\x01Via " : "\r--- ");
            ASSERT_NE(trailer, std::string::npos) << m.text;
            EXPECT_EQ(m.text.substr(0, trailer), c.region);
        }
    }
}

// The control information is the gateway's whatever a caller hands in: a
// byte below 0x20 in a value becomes a blank, so it neither ends a line
// nor starts a kludge of its own.
TEST_F(MessageConstruction, ControlBytesInValuesBecomeBlanks) {
    // These literals are broken after the SOH because F is a hex digit and would be read as part
    // of the escape.
    f.messageId =
        "<a\x01"
        "FMPT_1@x>";
    // The s suffix keeps the bytes behind the NUL. Offset 11 is the blank before the placeholder;
    // the offset in the result lies one further, on the first X.
    f.msgid = MsgidValue{" \x01TOPT 7\r\n\x00 XXXXXXXX"s, 11};
    // f.reply stays unset, so ORIGREF appears without a REPLY line.
    f.lastReference = "<r\x01@x>";
    f.replyAddress = "joe@example.com\x01INTL 1:2/3 2:240/5";
    f.senderName =
        "Joe\x01"
        "FMPT 1";
    article.headerLines = {
        "X-Bad: \x01"
        "FLAGS DIR\r"};
    ConvertedMessage m = buildConvertedMessage(ctx, f, article);
    // Each control byte is replaced by exactly one blank, so lengths stay the same and the offset
    // of the serial still fits.
    EXPECT_EQ(m.control,
              "\x01MSGID:  TOPT 7    XXXXXXXX\x01ORIGID: <a FMPT_1@x>\x01ORIGREF: <r @x>"
              "\x01REPLYADDR: joe@example.com INTL 1:2/3 2:240/5"
              "\x01REPLYTO: 2:240/5832.0 Joe FMPT 1\x01"
              "CHRS: LATIN-1 2\x01TID: TANVIK 1.00b\x01RFC-X-Bad:  FLAGS DIR ");
    ASSERT_TRUE(m.msgidSerialField);
    EXPECT_EQ(m.control.substr(*m.msgidSerialField, 8), "XXXXXXXX");
}

// Each part of a split text is a message of its own: a part that would
// begin with an area line (directly or after empty lines) gets the blank
// too, and is cut again from there, so no part grows beyond SPLITSIZE and
// nothing else changes. The area lines stand at every offset around the
// first cut.
TEST_F(MessageConstruction, NoPartBeginsWithAnAreaLine) {
    ctx.config.newsHeader = kNewsHeaderDelete;
    ctx.config.splitSize = 8192;
    const std::string longLine = std::string(80, 'y') + "\n";
    // Around the first cut at 8192 the cases differ. With 8180 bytes and one line end the CR at
    // offset 8180 is the last in the part, so the next one would open with the area line. With
    // 8192 that CR is itself the first byte of the second part, and the area line follows an empty
    // line.
    for (size_t filler = 8180; filler <= 8195; ++filler) {
        for (const char* before : {"\n", "\n\n", "\n\n\n"}) {
            SCOPED_TRACE(std::to_string(filler) + " bytes, then " + std::to_string(strlen(before)) +
                         " line ends");
            std::string body(filler, 'x');
            body += before;
            body += "AREA:NETMAIL " + std::string(2000, 'a') + "\n";
            for (int i = 0; i < 80; ++i) body += longLine;
            body += "\narea:x " + std::string(8000, 'b') + "\n";
            article.body = body;
            ConvertedMessage m = buildConvertedMessage(ctx, f, article);
            // The shortest body has 24684 bytes, more than two parts of 8192 can hold.
            ASSERT_GE(m.partCount, 3);
            std::string region = m.text.substr(0, m.partStarts.back());
            std::string unblanked = region;
            for (const char* area : {" AREA:", " area:"}) {
                // Whether a blank was needed depends on where the cuts fell, so it is taken out
                // only if it is there. The body has no blank before either area word, so a hit is
                // an inserted one.
                size_t at = unblanked.find(area);
                if (at != std::string::npos) unblanked.erase(at, 1);
            }
            std::string want = body;
            for (char& c : want) c = c == '\n' ? '\r' : c;
            // Comparing a bool keeps a failure from printing two texts of some 24 KB.
            EXPECT_EQ(unblanked == want, true) << "more than the blanks changed";
            for (int k = 1; k <= m.partCount; ++k) {
                size_t start = m.partStarts[static_cast<size_t>(k - 1)];
                size_t end = m.partStarts[static_cast<size_t>(k)];
                EXPECT_LE(end - start, 8192u) << "part " << k;
                // Leading CRs are skipped because an area line after empty lines counts as the
                // first line too.
                size_t first = m.text.find_first_not_of('\r', start);
                EXPECT_NE(strncasecmp(m.text.c_str() + first, "AREA:", 5), 0) << "part " << k;
            }
        }
    }
}

// A cut looks back over the last 1024 bytes of a full part and falls behind the highest CR found
// there, or at exactly S bytes if there is none.
TEST(FindPartStarts, CutsAfterLastCrInWindow) {
    const size_t S = 8192;
    std::string t(3 * S, 'x');
    t[S - 1025] = '\r';  // outside the window of the first part
    t[S - 1024] = '\r';  // lowest offset inside it
    // The CR at offset 7168 puts the first cut at 7169. The next window has no CR, so the second
    // part is a full 8192 bytes and ends at 15361; the rest runs to 16384.
    EXPECT_EQ(findPartStarts(t.data(), 2 * S, S),
              (std::vector<size_t>{0, S - 1023, 2 * S - 1023, 2 * S}));
    t[S - 1] = '\r';  // highest offset wins
    EXPECT_EQ(findPartStarts(t.data(), 2 * S, S), (std::vector<size_t>{0, S, 2 * S}));
    // A text of exactly S bytes stays whole, even though it ends in a CR that could carry a cut.
    EXPECT_EQ(findPartStarts(t.data(), S, S), (std::vector<size_t>{0, S}));
}

// With a charset in force the text is converted into the area's charset
// from the one its part declares, and CHRS names the area's.
TEST_F(MessageConstruction, TextInTheAreaCharset) {
    // The rows keep pointers to these two objects, so they must outlive the table.
    const FidoCharset cp866 = *fidoCharsetNamed("CP866");
    const FidoCharset utf8 = *fidoCharsetNamed("UTF-8");
    // In the invalid UTF-8 row, C3 lacks its second byte and becomes one '?', while the '(' behind
    // it stays. The cut-off pair E2 82 gives two, one for each byte.
    const struct {
        const char* name;
        std::vector<std::string> lines;
        std::string body;
        const FidoCharset* charset;
        std::string text;  // before the trailer
        std::string chrs;
    } cases[] = {
        {"KOI8-R into CP866",
         {"Content-Type: text/plain; charset=koi8-r"},
         "\xF0\xD2\xC9\xD7\xC5\xD4\n",
         &cp866,
         "\x8F\xE0\xA8\xA2\xA5\xE2\r",
         "CP866 2"},
        {"windows-1251 into UTF-8",
         {"Content-Type: text/plain; charset=windows-1251"},
         "\xCF\xF0\xE8\n",
         &utf8,
         "\xD0\x9F\xD1\x80\xD0\xB8\r",
         "UTF-8 4"},
        {"ISO-8859-1 is read as windows-1252: its quotes are no control characters",
         {"Content-Type: text/plain; charset=iso-8859-1"},
         "\x93q\x94 caf\xE9\n",
         &utf8,
         "\xE2\x80\x9Cq\xE2\x80\x9D caf\xC3\xA9\r",
         "UTF-8 4"},
        {"undeclared eight-bit bytes are the area's charset",
         {"Subject: x"},
         "\x8F\xE0\xA8\n",
         &cp866,
         "\x8F\xE0\xA8\r",
         "CP866 2"},
        {"undeclared bytes that are no UTF-8 in a UTF-8 area are windows-1252",
         {"Subject: x"},
         "\xE9t\xE9 \x80\n",
         &utf8,
         "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC\r",
         "UTF-8 4"},
        {"eight-bit bytes declared US-ASCII are the area's charset too",
         {"Content-Type: text/plain; charset=us-ascii"},
         "\x8F\xE0\n",
         &cp866,
         "\x8F\xE0\r",
         "CP866 2"},
        {"a charset that does not exist counts as undeclared",
         {"Content-Type: text/plain; charset=x-no-such"},
         "\x8F\n",
         &cp866,
         "\x8F\r",
         "CP866 2"},
        {"a UTF-8 area never receives invalid UTF-8",
         {"Content-Type: text/plain; charset=utf-8"},
         "ok \xC3\x28 \xE2\x82\n",
         &utf8,
         "ok ?( ??\r",
         "UTF-8 4"},
        {"a character the area's charset lacks",
         {"Content-Type: text/plain; charset=utf-8"},
         "\xE4\xB8\xAD\n",
         &cp866,
         "?\r",
         "CP866 2"},
        {"ASCII crosses as it is",
         {"Content-Type: text/plain; charset=utf-8"},
         "plain\n",
         &cp866,
         "plain\r",
         "CP866 2"},
    };
    ctx.config.newsHeader = kNewsHeaderDelete;
    for (const auto& c : cases) {
        article.headerLines = c.lines;
        article.body = c.body;
        ConvertedMessage m = buildConvertedMessage(ctx, f, article, c.charset);
        EXPECT_EQ(m.text.substr(0, m.text.find("\r--- ")), c.text) << c.name;
        // The SOH at the end of the search text makes the match cover the whole value, not just
        // its beginning.
        EXPECT_NE(m.control.find("\x01"
                                 "CHRS: " +
                                 c.chrs + "\x01"),
                  std::string::npos)
            << c.name;
    }
}

// Header lines put into the text are read as the fields are; the RFC-
// kludges keep them as they came.
TEST_F(MessageConstruction, HeaderTextInTheAreaCharset) {
    const FidoCharset utf8 = *fidoCharsetNamed("UTF-8");
    ctx.config.newsHeader = kNewsHeaderText;
    article.headerLines = {"Subject: caf\xE9"};
    ConvertedMessage m = buildConvertedMessage(ctx, f, article, &utf8);
    // The header declares no charset and a lone E9 is not valid UTF-8, so it is read as
    // windows-1252 and becomes C3 A9. The compared piece is 15 bytes long with its CR.
    EXPECT_EQ(m.text.substr(0, 15), "Subject: caf\xC3\xA9\r");
    ctx.config.newsHeader = kNewsHeaderKludge;
    m = buildConvertedMessage(ctx, f, article, &utf8);
    EXPECT_NE(m.control.find("\x01RFC-Subject: caf\xE9"), std::string::npos);
}

// A part never ends inside a UTF-8 character, even where no line ends near
// the cut.
TEST_F(MessageConstruction, UTF8PartsEndOnCharacterBoundaries) {
    const FidoCharset utf8 = *fidoCharsetNamed("UTF-8");
    ctx.config.splitSize = 8192;
    article.headerLines = {"Content-Type: text/plain; charset=utf-8"};
    article.body = "x";  // every two-byte character now straddles an even offset
    // The body has 18002 bytes and characters start at odd offsets. A cut at 8192 would part the
    // bytes at 8191 and 8192, so the first part has to end one byte earlier.
    for (int i = 0; i < 9000; ++i) article.body += "\xD0\x96";
    article.body += "\n";
    ConvertedMessage m = buildConvertedMessage(ctx, f, article, &utf8);
    ASSERT_GE(m.partCount, 2);
    for (size_t k = 0; k + 1 < m.partStarts.size(); ++k) {
        std::string_view part(m.text.data() + m.partStarts[k],
                              m.partStarts[k + 1] - m.partStarts[k]);
        EXPECT_LE(part.size(), 8192u);
        // A character cut in two would leave a lone lead byte in one part and a lone trailing byte
        // in the next, and neither part would be valid.
        EXPECT_TRUE(isValidUtf8(part)) << "part " << k + 1;
    }
}

}  // namespace
}  // namespace tanvik
