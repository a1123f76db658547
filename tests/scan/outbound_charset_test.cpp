#include "scan/outbound_charset.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "address_parser.h"
#include "log/log.h"
#include "mime_decoder.h"
#include "scan/echomail_article.h"
#include "scan/netmail_mail.h"
#include "scan/news_scan.h"
#include "support/rfc_date.h"
#include "test_support.h"

namespace tanvik {
namespace {

using test::CapturedConsole;
using test::decodeMessages;
using test::headerFaults;

// The same words in the charsets the cases below are written in.
const char* const kIvanCp866 = "\x88\xa2\xa0\xad \x8f\xa5\xe2\xe0\xae\xa2";
const char* const kIvanUtf8 = "Иван Петров";
const char* const kHelloCp866 = "\x8f\xe0\xa8\xa2\xa5\xe2 \xa2\xe1\xa5\xac";
const char* const kHelloUtf8 = "Привет всем";
const char* const kAllCp866 = "\x82\xe1\xa5\xac";
const char* const kAllUtf8 = "Всем";
// "Нина" begins with 0x8D in CP866, the byte FidoNet editors also write as a
// soft return.
const char* const kTextCp866 =
    "\x8f\xe0\xa8\xa2\xa5\xe2, \xac\xa8\xe0! \x8d\xa8\xad\xa0 \xa8 \x9d\xa4\xe3\xa0\xe0\xa4.";
const char* const kTextUtf8 = "Привет, мир! Нина и Эдуард.";
const char* const kLongSubjectCp866 =
    "\x84\xab\xa8\xad\xad\xa0\xef \xe2\xa5\xac\xa0 \xaf\xa8\xe1\xec\xac\xa0 \xae \xe2\xae\xac, "
    "\xaa\xa0\xaa \xa3\xa5\xa9\xe2 \xaf\xa8\xe8\xa5\xe2 \xa4\xab\xa8\xad\xad\xeb\xa5 "
    "\xa7\xa0\xa3\xae\xab\xae\xa2\xaa\xa8 \xa1\xa5\xa7 \xae\xe8\xa8\xa1\xae\xaa";
const char* const kLongSubjectUtf8 =
    "Длинная тема письма о том, как гейт пишет длинные заголовки без ошибок";

size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

DosStamp dosStamp() {
    DosStamp d;
    d.date = static_cast<uint16_t>(((1996 - 1980) << 9) | (5 << 5) | 28);
    d.time = static_cast<uint16_t>((14 << 11) | (3 << 5) | 11);
    return d;
}

class OutboundCharsetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        computeLocalOffset();
        config.gatewayAddress = {2, 240, 5, 0};
        config.site = "gate.example.org";
        config.users = {{"joe", "Joe Real", {2, 240, 100, 0}}};
    }

    std::string article(const char* from, const char* to, const char* subject,
                        std::string_view text, std::string_view control,
                        std::string_view tag = "ALT.TEST") {
        MsgHeader header;
        setHeaderText(header.fromName, from);
        setHeaderText(header.toName, to);
        setHeaderText(header.subject, subject);
        header.origAddress = {2, 240, 100, 0};
        header.dateWritten = dosStamp();
        trimHeaderFields(header);
        std::string prepared(text);
        std::string kludges(control);
        prepareScannedText(prepared, kludges, true);
        return buildArticle(config, tag, header, config.users[0],
                            "<MSGID_2=3A240=2F100_1@fidonet.org>", prepared, kludges);
    }

    GatewayConfig config;
};

// What a reader shows of an article from a FidoNet text with each of the
// charsets a site meets: subject, author, addressee, organization and body
// as the author wrote them, whatever charset the text came in.
TEST_F(OutboundCharsetTest, ArticlesReadBackAsTheAuthorWroteThem) {
    if (!test::havePython()) GTEST_SKIP() << "python3 is not available";
    const struct {
        const char* name;
        const char* charset;      // CHARSET
        const char* newsCharset;  // NEWSCHARSET
        const char* from;
        const char* to;
        const char* subject;
        std::string text;
        std::string control;
        // What the decoder must read.
        const char* fromUtf8;  // "": an ASCII name, which stays in the comment
        const char* toUtf8;
        const char* subjectUtf8;
        std::string bodyUtf8;
        const char* organizationUtf8;
        const char* declared;  // the body's charset parameter; "" none
    } cases[] = {
        {"CP866 text with its CHRS", "UTF-8", "UTF-8", kIvanCp866, kAllCp866, kHelloCp866,
         std::string(kTextCp866) + "\r\r--- GoldED\r * Origin: " + kHelloCp866 + " (2:240/100)\r",
         "\x01"
         "CHRS: CP866 2",
         kIvanUtf8, kAllUtf8, kHelloUtf8, std::string(kTextUtf8) + "\n", "Привет всем (2:240/100)",
         "UTF-8"},
        {"CP437 under its old name IBMPC", "CP866", "UTF-8", "J\x81rgen M\x81ller", "All",
         "Caf\x82, \xa4"
         "and\xa3, \x9a"
         "ber",
         "Caf\x82, \xa4"
         "and\xa3, \x9a"
         "ber\r * Origin: Box (2:240/100)\r",
         "\x01"
         "CHRS: IBMPC 2",
         "Jürgen Müller", "All", "Café, ñandú, Über", "Café, ñandú, Über\n", "Box (2:240/100)",
         "UTF-8"},
        {"UTF-8 text in a CP866 area keeps 0x8D inside its letters", "CP866", "UTF-8", kIvanUtf8,
         "All", "Grüße, мир, эхо", "Grüße, мир, эхо, 日本\r * Origin: Box (2:240/100)\r",
         "\x01"
         "CHRS: UTF-8 4",
         kIvanUtf8, "All", "Grüße, мир, эхо", "Grüße, мир, эхо, 日本\n", "Box (2:240/100)",
         "UTF-8"},
        {"LATIN-1 text drops its soft returns", "CP866", "UTF-8", "D\xfcrer", "All",
         "Gr\xfc\xdf"
         "e aus K\xf6ln",
         "Gr\xfc\xdf"
         "e \x8d"
         "aus K\xf6ln\r * Origin: Box (2:240/100)\r",
         "\x01"
         "CHRS: LATIN-1 2",
         "Dürer", "All", "Grüße aus Köln", "Grüße aus Köln\n", "Box (2:240/100)", "UTF-8"},
        {"no CHRS: the area's charset", "CP866", "UTF-8", kIvanCp866, kAllCp866, kHelloCp866,
         std::string(kTextCp866) + "\r * Origin: Box (2:240/100)\r", "", kIvanUtf8, kAllUtf8,
         kHelloUtf8, std::string(kTextUtf8) + "\n", "Box (2:240/100)", "UTF-8"},
        {"an unknown CHRS counts as the area's charset", "CP866", "UTF-8", kIvanCp866, "All",
         kHelloCp866, std::string(kTextCp866) + "\r * Origin: Box (2:240/100)\r",
         "\x01"
         "CHRS: KLINGON-8 2",
         kIvanUtf8, "All", kHelloUtf8, std::string(kTextUtf8) + "\n", "Box (2:240/100)", "UTF-8"},
        {"PASSTHRU keeps the bytes and declares them", "CP866", "PASSTHRU", kIvanCp866, kAllCp866,
         kHelloCp866, std::string(kTextCp866) + "\r * Origin: Box (2:240/100)\r",
         "\x01"
         "CHRS: CP866 2",
         kIvanUtf8, kAllUtf8, kHelloUtf8, std::string(kTextUtf8) + "\n", "Box (2:240/100)",
         "IBM866"},
        {"a long Cyrillic subject is folded", "CP866", "UTF-8", "Joe", "All", kLongSubjectCp866,
         "Text.\r * Origin: Box (2:240/100)\r", "", "", "All", kLongSubjectUtf8, "Text.\n",
         "Box (2:240/100)", ""},
    };
    std::vector<std::string> articles;
    for (const auto& c : cases) {
        config.charset = c.charset;
        config.newsCharset = c.newsCharset;
        articles.push_back(article(c.from, c.to, c.subject, c.text, c.control));
    }
    auto decoded = decodeMessages(articles);
    ASSERT_EQ(decoded.size(), std::size(cases)) << decoded[0]["error"];
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        auto& d = decoded[i];
        SCOPED_TRACE(std::string(c.name) + "\n" + articles[i]);
        EXPECT_EQ(d["subject"], c.subjectUtf8);
        EXPECT_EQ(d["from-names"], c.fromUtf8);
        if (*c.fromUtf8 == '\0') {
            EXPECT_NE(
                articles[i].find("From: joe@gate.example.org (" + std::string(c.from) + ")\n"),
                std::string::npos);
        }
        EXPECT_EQ(d["from-addresses"], "joe@gate.example.org");
        EXPECT_EQ(d["x-comment-to"], c.toUtf8);
        EXPECT_EQ(d["organization"], c.organizationUtf8);
        EXPECT_EQ(d["body"], c.bodyUtf8);
        EXPECT_EQ(d["defects"], "0");
        EXPECT_EQ(headerFaults(articles[i]), "");
        const std::string mimeLines =
            std::string("MIME-Version: 1.0\nContent-Type: text/plain; charset=") + c.declared +
            "\nContent-Transfer-Encoding: 8bit\n";
        if (*c.declared != '\0') {
            EXPECT_NE(articles[i].find(mimeLines), std::string::npos);
        } else {
            EXPECT_EQ(articles[i].find("MIME-Version"), std::string::npos);
        }
    }
}

// A pure ASCII message comes out byte for byte as it does without any
// charset, whatever CHARSET and NEWSCHARSET say; and without a charset in
// force an 8-bit message comes out as it always did.
TEST_F(OutboundCharsetTest, AsciiAndNoCharsetInForceStayAsTheyWere) {
    const std::string ascii = "Plain (text)\r\r--- Ed 1\r * Origin: Box (2:240/100)\r";
    const std::string eightBit = std::string(kTextCp866) + "\r * Origin: Box (2:240/100)\r";
    const std::string asciiBefore = article("Joe (Fido)", "All", "Hi", ascii, "\x01PID: Ed");
    const std::string eightBitBefore = article(kIvanCp866, kAllCp866, kHelloCp866, eightBit,
                                               "\x01"
                                               "CHRS: CP866 2");
    EXPECT_EQ(eightBitBefore.find("MIME-Version"), std::string::npos);
    EXPECT_NE(eightBitBefore.find(kTextCp866), std::string::npos);

    for (const char* charset : {"UTF-8", "CP866", "LATIN-1"}) {
        for (const char* news : {"UTF-8", "PASSTHRU", "CP1251"}) {
            config.charset = charset;
            config.newsCharset = news;
            EXPECT_EQ(article("Joe (Fido)", "All", "Hi", ascii, "\x01PID: Ed"), asciiBefore)
                << charset << " " << news;
        }
    }
    // AREACHARSET for another area leaves this one without a charset.
    config.charset.reset();
    config.newsCharset = "UTF-8";
    config.areaCharsets = {{"OTHER.AREA", "CP866"}};
    EXPECT_EQ(article(kIvanCp866, kAllCp866, kHelloCp866, eightBit,
                      "\x01"
                      "CHRS: CP866 2"),
              eightBitBefore);
}

// AREACHARSET wins over CHARSET for its area, compared without regard to
// case; other areas keep CHARSET.
TEST_F(OutboundCharsetTest, AreaCharsetOverCharset) {
    config.charset = "LATIN-1";
    config.areaCharsets = {{"ru.fido", "CP866"}};
    const std::string text = std::string(kHelloCp866) + "\r";
    EXPECT_NE(article("Joe", "All", "Hi", text, "", "RU.FIDO").find(kHelloUtf8), std::string::npos);
    std::string latin;
    convertCharset(kHelloCp866, "ISO-8859-1", "UTF-8", latin);
    EXPECT_NE(article("Joe", "All", "Hi", text, "", "ALT.TEST").find(latin), std::string::npos);
}

// An unknown charset name is logged once per name, however many messages
// carry it; control bytes in the name never reach the log.
TEST_F(OutboundCharsetTest, UnknownCharsetLoggedOncePerName) {
    config.charset = "CP866";
    CapturedConsole console;
    setWarningLevel(6);
    for (int i = 0; i < 3; ++i) {
        article("Joe", "All", "Hi", "x\r",
                "\x01"
                "CHRS: MARTIAN-1 2");
        article("Joe", "All", "Hi", "x\r",
                "\x01"
                "CODEPAGE: VENUS\x1b[2J 2");
    }
    const std::string& out = console.err;
    EXPECT_EQ(countOf(out, "unknown charset 'MARTIAN-1' in a message, taken as CP866"), 1u) << out;
    EXPECT_EQ(countOf(out, "unknown charset 'VENUS?[2J' in a message, taken as CP866"), 1u) << out;
}

// A netmail as a mail reader shows it: subject, author, the names of To and
// Cc (in a phrase, in quotes, in a comment) and the body as the author
// wrote them in CP866, the addresses untouched.
TEST_F(OutboundCharsetTest, MailReadsBackAsTheAuthorWroteIt) {
    if (!test::havePython()) GTEST_SKIP() << "python3 is not available";
    config.charset = "CP866";
    MsgHeader header;
    setHeaderText(header.fromName, kIvanCp866);
    setHeaderText(header.toName, "UUCP");
    setHeaderText(header.subject, kHelloCp866);
    header.origAddress = {2, 240, 100, 0};
    header.destAddress = {2, 240, 5, 0};
    header.dateWritten = dosStamp();
    // "To: Иван <ivan@example.ru>, petr@example.ru (Пётр)",
    // "Cc: "Сидоров, Пётр" <s@example.ru>"
    std::string text =
        "To: \x88\xa2\xa0\xad <ivan@example.ru>, petr@example.ru (\x8f\xf1\xe2\xe0)\r"
        "Cc: \"\x91\xa8\xa4\xae\xe0\xae\xa2, \x8f\xf1\xe2\xe0\" <s@example.ru>\r" +
        std::string(kTextCp866) + "\r";
    std::string control = "\x01MSGID: 2:240/100 1";
    prepareScannedText(text, control, true);
    std::optional<std::string> mail = buildMail(config, header, text, control, "NETMAIL");
    ASSERT_TRUE(mail);
    auto decoded = decodeMessages({*mail});
    ASSERT_EQ(decoded.size(), 1u) << decoded[0]["error"];
    auto& d = decoded[0];
    SCOPED_TRACE(*mail);
    EXPECT_EQ(d["subject"], kHelloUtf8);
    EXPECT_EQ(d["from-names"], kIvanUtf8);
    EXPECT_EQ(d["from-addresses"], "joe@gate.example.org");
    EXPECT_EQ(d["to-names"], "Иван|");
    EXPECT_EQ(d["to-addresses"], "ivan@example.ru|petr@example.ru");
    EXPECT_EQ(d["cc-names"], "Сидоров, Пётр");
    EXPECT_EQ(d["cc-addresses"], "s@example.ru");
    EXPECT_EQ(d["body"], std::string(kTextUtf8) + "\n");
    EXPECT_EQ(d["charset"], "utf-8");
    EXPECT_EQ(d["defects"], "0");
    EXPECT_EQ(headerFaults(*mail), "");
    // The comment keeps the name, encoded, for readers that show comments.
    EXPECT_NE(mail->find("(=?UTF-8?"), std::string::npos);
}

// Byte 0x8D is read as a character where the text's charset has one there,
// by the gate check as by the article: a line "Н * Origin: ..." in CP866 is
// text, not the trailer, and names nobody.
TEST_F(OutboundCharsetTest, GateCheckReadsSoftReturnsAsTheTextsCharsetDoes) {
    const std::string text = "Hi\r * Origin: Real (2:240/100)\r\x8d * Origin: Other (2:240/999)\r";
    const struct {
        const char* name;
        std::optional<std::string> charset;
        std::string storedText;
        std::string control;
        bool keep;
        FtnAddress author;
    } cases[] = {
        {"no charset in force: a soft return as always",
         std::nullopt,
         text,
         "",
         false,
         {2, 240, 999, 0}},
        {"CP866: the letter", "CP866", text, "", true, {2, 240, 100, 0}},
        {"UTF-8: part of a letter", "UTF-8", text, "", true, {2, 240, 100, 0}},
        {"LATIN-1 text in a CP866 area: a soft return",
         "CP866",
         text,
         "\x01"
         "CHRS: LATIN-1 2",
         false,
         {2, 240, 999, 0}},
        {"the CHRS kludge standing in the text counts",
         "CP866",
         "Hi\r\x01"
         "CHRS: LATIN-1 2" +
             text.substr(2),
         "",
         false,
         {2, 240, 999, 0}},
    };
    for (const auto& c : cases) {
        config.charset = c.charset;
        const bool keep = softReturnsAreText(config, "ALT.TEST", c.storedText, c.control);
        EXPECT_EQ(keep, c.keep) << c.name;
        MsgHeader header;
        EXPECT_TRUE(decideGating(c.storedText, header, config.gatewayAddress, keep)) << c.name;
        EXPECT_EQ(header.origAddress, c.author) << c.name;
    }
}

// A line cut hard at LINELENGTH never splits a UTF-8 character.
TEST_F(OutboundCharsetTest, HardLineCutKeepsCharactersWhole) {
    config.charset = "CP866";
    config.lineLength = 5;
    const std::string a = article("Joe", "All", "Hi", "ab\x8f\xe0\xa8\xa2\xa5\xe2\r", "");
    const std::string body = a.substr(a.find("\n\n") + 2);
    EXPECT_EQ(body, "abП\nри\nве\nт\n");
    EXPECT_TRUE(isValidUtf8(body));
}

}  // namespace
}  // namespace tanvik
