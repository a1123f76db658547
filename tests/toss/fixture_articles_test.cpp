// Real-world articles and mails converted into a scratch message base and
// read back, then mapped back to their ids the way an export would.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "ids/message_ids.h"
#include "toss/article_split.h"
#include "toss/routing.h"
#include "toss_test_support.h"

namespace tanvik {
namespace {

using test::dosStamp;
using test::StoredMessage;

class FixtureArticles : public test::TossBase {
  protected:
    // Without a box the article is converted as news, with one it goes in as mail and the netmail
    // area is passed along. `target` does not steer the conversion; it names the area in which the
    // result is expected.
    StoredMessage tossFixture(const std::string& name, AreaEntry& target,
                              const MailboxEntry* box = nullptr) {
        std::string bytes = test::readFile(std::string(TANVIK_FIXTURES) + "/articles/" + name);
        auto article = splitArticle(bytes, name);
        EXPECT_TRUE(article);
        // EXPECT_TRUE lets the function go on after a failure, so this return keeps the empty
        // result from being dereferenced below.
        if (!article) return {};
        EXPECT_EQ(convertArticleAt(ctx, *article, box, box ? netmail() : nullptr, test::kStartTime),
                  ConvertResult::kTossed);
        auto msgs = readArea(target);
        EXPECT_EQ(msgs.size(), 1u);
        // An empty message is returned when nothing was stored, so the caller's checks fail
        // instead of reading past the end.
        return msgs.empty() ? StoredMessage{} : msgs[0];
    }
    // Stored message text ends its lines in CR where the article file has LF.
    static std::string crText(std::string s) {
        std::replace(s.begin(), s.end(), '\n', '\r');
        return s;
    }
    // The control data is a run of lines, each led by \x01. The line has to be followed by the
    // next \x01 or by the end of the data, so a mere beginning does not match: "ORIGREF: <a>" is
    // not found in "ORIGREF: <a>b".
    bool hasKludge(const StoredMessage& m, const std::string& line) {
        return m.control.find("\x01" + line + "\x01") != std::string::npos ||
               m.control.ends_with("\x01" + line);
    }
};

TEST_F(FixtureArticles, MimeArticleWithEightBitBody) {
    StoredMessage m = tossFixture("mime_8bit_news.art", area(0));
    // de.comp.misc has no area and is passed over.
    EXPECT_EQ(console.err.find("unknown newsgroups"), std::string::npos) << console.err;
    EXPECT_STREQ(m.header.fromName, "=?ISO-8859-1?Q?J=FCrgen_M=FCller?= ");
    EXPECT_STREQ(m.header.subject, "=?ISO-8859-1?Q?=DCbersicht_der_Ger=E4te?=");
    EXPECT_EQ(m.header.dateWritten, dosStamp(2024, 3, 2, 12, 45, 12));
    std::string id = "<65e3f8a8$0$1234$9b4e6d93@newsspool.example.net>";
    std::string ref = "<65e1b2c3$0$999$9b4e6d93@newsspool.example.net>";
    // The serial is computed from the id and the group name. The test calls the same functions, so
    // it checks which inputs are used and not the arithmetic itself.
    EXPECT_TRUE(hasKludge(m, "MSGID: " + id + " " + serialText(idSerial(id, "alt.test"))));
    EXPECT_TRUE(hasKludge(m, "ORIGREF: " + ref));
    // The last id of this list is also the one in ORIGREF. The double blanks are part of the
    // expected value, since hasKludge compares exactly.
    EXPECT_TRUE(hasKludge(m,
                          "RFC-References: <uq1lk2$3f1$1@dont-email.example>  "
                          "<uq2a0b$8c$1@dont-email.example>  " +
                              ref));
    EXPECT_TRUE(hasKludge(m,
                          "RFC-Content-Type: multipart/mixed;  "
                          "boundary=\"------------0A1B2C3D4E5F\""));
    EXPECT_TRUE(hasKludge(m,
                          "RFC-User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:109.0) "
                          "Gecko/20100101  Thunderbird/115.8.0"));
    std::string bytes =
        test::readFile(std::string(TANVIK_FIXTURES) + "/articles/mime_8bit_news.art");
    // Adding 2 skips both line feeds of the empty line that ends the header.
    std::string body = bytes.substr(bytes.find("\n\n") + 2);
    // The whole text is compared: the body, one extra CR, then the tear line, the origin line,
    // SEEN-BY and PATH in this order.
    EXPECT_EQ(m.text, crText(body) +
                          "\r--- Forte Agent 6.00/32.1186\r * Origin: Beispiel Universit\xe4t "
                          "(2:240/5832)\rSEEN-BY: 240/5832\r\x01PATH: 240/5832\r");
    // The literal is split after \xdf because a hex escape takes in all hex digits that follow it,
    // and the next letter, e, is one.
    EXPECT_NE(m.text.find("Gr\xfc\xdf"
                          "e an alle,\r"),
              std::string::npos);

    // Exported again, the article keeps its ids.
    EXPECT_EQ(messageIdOf(m.header, m.control, "gate.example"), id);
    EXPECT_EQ(referencesOf(m.header, m.control, "gate.example"), ref);
}

TEST_F(FixtureArticles, MailWithCrLfLinesAndFoldedReceived) {
    ctx.config.nameTranslation = kNameRealName;
    MailboxEntry box{"mbox/sysop", "Sys Op", {2, 240, 5832, 1}};
    StoredMessage m = tossFixture("crlf_latin1_mail.eml", *netmail(), &box);
    EXPECT_STREQ(m.header.fromName, "Alice Example");
    EXPECT_STREQ(m.header.toName, "Sys Op");
    EXPECT_STREQ(m.header.subject, "Caf\xe9 meeting");
    // The two stamps are seven seconds apart, so mixing up the written and the arrival time would
    // show.
    EXPECT_EQ(m.header.dateWritten, dosStamp(2024, 3, 5, 3, 14, 55));
    EXPECT_EQ(m.header.dateArrived, dosStamp(2024, 3, 5, 3, 15, 2));
    // A CR before the LF of a header line stays in its value as a trailing blank.
    EXPECT_TRUE(hasKludge(m, "REPLYADDR: \"Alice Example\" <alice@example.org> "));
    // A reply to a message that left through the gateway links to its MSGID.
    EXPECT_TRUE(hasKludge(m, "REPLY: 2:240/5832 65e5f0aa"));
    // The REPLY value comes out of this id: =3A stands for the colon, =2F for the slash, and the
    // underscore before 65e5f0aa parts the address from the serial.
    EXPECT_TRUE(hasKludge(m, "ORIGREF: <MSGID_2=3A240=2F5832_65e5f0aa@fidonet.org>"));
    // The comparison stops before the Via line. CRs of the body are kept and LFs become CRs, so
    // each CR LF turns into two CRs and "Hi," with an empty line after it gives four.
    EXPECT_EQ(m.text.substr(0, m.text.find("\r\x01Via")),
              "Hi,\r\r\r\rsee you at the caf\xe9 at 10.\r\r-- \r\rAlice\r\r");
    EXPECT_EQ(messageIdOf(m.header, m.control, "gate.example"),
              "<20240305081455.GA4711@mail.example.org>");
    EXPECT_EQ(referencesOf(m.header, m.control, "gate.example"),
              "<MSGID_2=3A240=2F5832_65e5f0aa@fidonet.org>");
}

TEST_F(FixtureArticles, LongFoldedHeaders) {
    StoredMessage m = tossFixture("long_folded_news.art", area(1));
    std::string subject =
        "A subject line that goes on and on and on well past the seventy-one   characters";
    // The full subject has 80 characters. The 71 that are kept end in the three blanks and the "c"
    // of "characters".
    EXPECT_STREQ(m.header.subject, subject.substr(0, 71).c_str());
    EXPECT_STREQ(m.header.toName, "All Readers");
    EXPECT_EQ(m.header.dateWritten, dosStamp(2024, 3, 4, 7, 0, 0));
    std::string id = "<local part with blanks@example.com>";
    // An id that holds blanks is put in quotes, which keeps it apart from the serial behind the
    // next blank. The check also requires MSGID to come first in the control data.
    std::string msgid = "\x01MSGID: \"" + id + "\" " + serialText(idSerial(id, "COMP.LANG.C"));
    EXPECT_EQ(m.control.substr(0, msgid.size()), msgid);
    EXPECT_TRUE(hasKludge(m, "ORIGREF: <r9@example.com>"));
    // The organization is cut after 50 characters, in the middle of a word.
    EXPECT_NE(m.text.find(" * Origin: An organization whose name is far longer than fift "
                          "(2:240/5832)\r"),
              std::string::npos);
    // The quotes are taken off again when the id is read back.
    EXPECT_EQ(messageIdOf(m.header, m.control, "gate.example"), id);
}

}  // namespace
}  // namespace tanvik
