/*
 * Sends whole articles through splitting and conversion into message areas on disk, then reads the
 * areas back and compares headers, control information and text. The path is splitArticle, then
 * convertArticleAt with or without a mailbox, then readArea. Areas, counters, console text and the
 * dupe database belong to the context that the fixture sets up, and they carry over from one toss
 * to the next within a test. Two derived fixtures add to this: one has an area of every kind to be
 * named in a Newsgroups header, the other runs tossNewsFiles on a batch file and looks at the scan
 * positions it leaves.
 */
#include "toss/routing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dupe/dupe_database.h"
#include "toss/article_split.h"
#include "toss/news_batches.h"
#include "toss_test_support.h"

namespace tanvik {
namespace {

using namespace std::string_literals;
using test::dosStamp;
using test::kStartTime;
using test::StoredMessage;

// Tests make their variants by replacing exact pieces of this text, so a changed header line here
// also breaks their searches. The fixed serial 25a4a972 in the expected values belongs to this
// Message-ID in ALT.TEST.
const std::string kNewsArticle =
    "Path: news.example!not-for-mail\n"
    "From: joe@example.com (Joe User)\n"
    "Newsgroups: alt.test\n"
    "Subject: Testing the gateway\n"
    "Date: Mon, 04 Mar 2024 21:30:00 +0000\n"
    "Message-ID: <abc@def>\n"
    "References: <first@x> <parent@y>\n"
    "X-Newsreader: tin/2.6.2\n"
    "\n"
    "Hello,\n"
    "this is a test.\n";

// Adds to the shared fixture a one-call toss at a fixed time and a way to vary an article.
class Routing : public test::TossBase {
  protected:
    // Without a mailbox the article is news and its Newsgroups header picks the areas; with one it
    // is mail for the netmail area. Since GoogleTest's ASSERT macros cannot be used in a function
    // that returns a value, a failed split is recorded by EXPECT and reported as kDropped.
    ConvertResult toss(const std::string& bytes, const MailboxEntry* mailbox = nullptr) {
        auto article = splitArticle(bytes, "batch");
        EXPECT_TRUE(article);
        if (!article) return ConvertResult::kDropped;
        return convertArticleAt(ctx, *article, mailbox, mailbox ? netmail() : nullptr, kStartTime);
    }
    // Replaces the first occurrence only. If the searched piece is missing, the test is marked as
    // failed and the text comes back unchanged, so that a stale search string can't go unnoticed.
    std::string replaced(std::string text, const std::string& from, const std::string& to) {
        size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    }
};

// The plain case, field by field: one article, one area, and no configuration beyond the
// fixture's.
TEST_F(Routing, NewsArticleBecomesEchomail) {
    EXPECT_EQ(toss(kNewsArticle), ConvertResult::kTossed);
    EXPECT_EQ(ctx.toss.fileMessagesTossed, 1);
    EXPECT_EQ(area(0).tossCount, 1);
    auto msgs = readArea(area(0));
    ASSERT_EQ(msgs.size(), 1u);
    const StoredMessage& m = msgs[0];
    // kAttrUid is masked out here and in the other attribute checks, so they hold whether or not
    // the message base sets that bit.
    EXPECT_EQ(m.header.attributes & ~kAttrUid, 0u);
    EXPECT_STREQ(m.header.fromName, "joe@example.com (Joe User)");
    EXPECT_STREQ(m.header.toName, "");
    EXPECT_STREQ(m.header.subject, "Testing the gateway");
    EXPECT_EQ(m.header.origAddress, (FtnAddress{2, 240, 5832, 0}));
    EXPECT_EQ(m.header.destAddress, (FtnAddress{}));
    // Without TZUTC the written date is in the gateway's zone: 21:30 UTC is 16:30 five hours west.
    EXPECT_EQ(m.header.dateWritten, dosStamp(2024, 3, 4, 16, 30, 0));
    // A DOS time counts seconds in steps of two, so the arrival at 23:07:09 is stored as 23:07:08.
    EXPECT_EQ(m.header.dateArrived, dosStamp(2024, 3, 4, 23, 7, 8));
    // REPLY names the last id of the References. Its serial is computed from that id and the
    // area's group in the same way as the serial of a MSGID, so it matches the one the parent
    // article got in this area.
    std::string parentSerial = serialText(idSerial("<parent@y>", "ALT.TEST"));
    EXPECT_EQ(m.control,
              "\x01MSGID: <abc@def> 25a4a972\x01ORIGID: <abc@def>"
              "\x01REPLY: <parent@y> " +
                  parentSerial +
                  "\x01ORIGREF: <parent@y>"
                  "\x01REPLYADDR: joe@example.com (Joe User)"
                  "\x01REPLYTO: 2:240/5832.0 joe@example.com (Joe User)"
                  "\x01"
                  "CHRS: LATIN-1 2\x01TID: TANVIK 1.00b"
                  "\x01RFC-Path: news.example!not-for-mail\x01RFC-From: joe@example.com (Joe User)"
                  "\x01RFC-Newsgroups: alt.test\x01RFC-Subject: Testing the gateway"
                  "\x01RFC-Date: Mon, 04 Mar 2024 21:30:00 +0000\x01RFC-Message-ID: <abc@def>"
                  "\x01RFC-References: <first@x> <parent@y>\x01RFC-X-Newsreader: tin/2.6.2");
    EXPECT_EQ(m.text,
              "Hello,\rthis is a test.\r\r--- tin/2.6.2\r * Origin: Example Site (2:240/5832)\r"
              "SEEN-BY: 240/5832\r\x01PATH: 240/5832\r");
}

// With TZUTC the written date is the local time of the Date's zone and the
// kludge states that zone, so that the fields and the kludge together name
// the moment of the Date (21:30 UTC on 4 March throughout). Without a Date
// of its own, or with an offset no zone has, the message gets the gateway's
// zone (EST5), and the kludge says so.
TEST_F(Routing, TzutcStatesTheZoneOfTheWrittenDate) {
    ctx.config.tzutc = true;
    // The kludge text has an SOH at both ends, so a match covers the whole value; an offset east
    // of UTC is written without a plus sign.
    struct Case {
        const char* dateLine;  // replaces the article's Date line
        const char* kludge;
        DosStamp written;
    };
    // The rows with a usable zone keep the clock time of their Date line, and one without a zone
    // is read as UTC. In the +1500 row, 12:30 on the 5th is still understood as 21:30 UTC on the
    // 4th, and is then written as 16:30 in the gateway's zone.
    const Case cases[] = {
        {"Date: Mon, 04 Mar 2024 22:30:00 +0100", "\x01TZUTC: 0100\x01",
         dosStamp(2024, 3, 4, 22, 30, 0)},
        {"Date: Mon, 04 Mar 2024 16:30:00 -0500", "\x01TZUTC: -0500\x01",
         dosStamp(2024, 3, 4, 16, 30, 0)},
        {"Date: Mon, 04 Mar 2024 21:30:00 +0000", "\x01TZUTC: 0000\x01",
         dosStamp(2024, 3, 4, 21, 30, 0)},
        {"Date: Mon, 04 Mar 2024 23:30:00 CEST", "\x01TZUTC: 0200\x01",
         dosStamp(2024, 3, 4, 23, 30, 0)},
        {"Date: Mon, 04 Mar 2024 18:00:00 -03:30", "\x01TZUTC: -0330\x01",
         dosStamp(2024, 3, 4, 18, 0, 0)},
        {"Date: Tue, 05 Mar 2024 07:30:00 +1000", "\x01TZUTC: 1000\x01",
         dosStamp(2024, 3, 5, 7, 30, 0)},
        {"Date: Mon, 04 Mar 2024 21:30:00", "\x01TZUTC: 0000\x01", dosStamp(2024, 3, 4, 21, 30, 0)},
        // No real zone lies 15 hours east: the gateway's zone instead.
        {"Date: Tue, 05 Mar 2024 12:30:00 +1500", "\x01TZUTC: -0500\x01",
         dosStamp(2024, 3, 4, 16, 30, 0)},
        // No Date: the arrival time, 23:07:09 local on the 4th.
        {"X-No-Date: here", "\x01TZUTC: -0500\x01", dosStamp(2024, 3, 4, 23, 7, 8)},
    };
    size_t count = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dateLine);
        std::string a = replaced(kNewsArticle, "Date: Mon, 04 Mar 2024 21:30:00 +0000", c.dateLine);
        // count numbers the ids from tz0 and, raised by one further down, is also the number of
        // messages the area must hold after this row.
        a = replaced(a, "<abc@def>", "<tz" + std::to_string(count) + "@def>");
        EXPECT_EQ(toss(a), ConvertResult::kTossed);
        auto msgs = readArea(area(0));
        ASSERT_EQ(msgs.size(), ++count);
        EXPECT_EQ(msgs.back().header.dateWritten, c.written);
        // Once, before CHRS; the RFC-Date kludge keeps the header as it was.
        const std::string& control = msgs.back().control;
        size_t at = control.find(c.kludge);
        EXPECT_NE(at, std::string::npos) << control;
        // The search resumes two bytes on, past the SOH and the T, so the kludge already found
        // can't match again and a hit would be a second one.
        EXPECT_EQ(control.find("TZUTC", at + 2), std::string::npos) << control;
        EXPECT_LT(at, control.find("\x01"
                                   "CHRS: "));
        // The s suffix makes the left side a std::string; two character pointers could not be
        // added.
        EXPECT_NE(control.find("\x01RFC-"s + c.dateLine), std::string::npos);
    }
}

// Mail gets the kludge too; the arrival date stays the gateway's local time.
TEST_F(Routing, TzutcInNetmail) {
    ctx.config.tzutc = true;
    MailboxEntry box{"mbox/joe", "Joe Sysop", {2, 240, 5832, 12}};
    std::string mail =
        "From: Sender Name <sender@example.org>\n"
        "To: joe@gate.example\n"
        "Subject: Hi\n"
        "Message-ID: <abc@def>\n"
        "Date: Tue, 05 Mar 2024 14:00:00 +0900\n"
        "\n"
        "Mail body\n";
    EXPECT_EQ(toss(mail, &box), ConvertResult::kTossed);
    auto msgs = readArea(*netmail());
    ASSERT_EQ(msgs.size(), 1u);
    // The Date's own clock time is kept: 14:00 at +0900 would be midnight in the gateway's zone.
    EXPECT_EQ(msgs[0].header.dateWritten, dosStamp(2024, 3, 5, 14, 0, 0));
    EXPECT_EQ(msgs[0].header.dateArrived, dosStamp(2024, 3, 4, 23, 7, 8));
    EXPECT_NE(msgs[0].control.find("\x01TZUTC: 0900\x01"), std::string::npos) << msgs[0].control;
}

// An article for several groups is stored once in each area. The copies share their text and
// differ in the serials, which depend on the group.
TEST_F(Routing, CrosspostGetsOneSerialPerArea) {
    ctx.config.pointMode = 1;
    area(1).squishFormat = 0;  // a *.MSG area takes news as well (1.msg holds its high-water mark)
    // The list mixes upper and lower case, an entry of blanks alone and a group without an area;
    // two areas remain.
    std::string a = replaced(kNewsArticle, "Newsgroups: alt.test",
                             "Newsgroups: Alt.Test, comp.lang.c,  ,nowhere.here");
    EXPECT_EQ(toss(a), ConvertResult::kTossed);
    // The counter goes up by one for an article, however many areas take a copy.
    EXPECT_EQ(ctx.toss.fileMessagesTossed, 1);
    // An unknown group beside known ones is passed over.
    EXPECT_EQ(console.err.find("unknown newsgroups"), std::string::npos) << console.err;
    auto first = readArea(area(0));
    auto second = readArea(area(1));
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    // kAttrScanned comes from pointMode, which is switched on for this test.
    EXPECT_EQ(first[0].header.attributes & ~kAttrUid, kAttrScanned);
    EXPECT_NE(first[0].control.find("\x01MSGID: <abc@def> 25a4a972\x01"), std::string::npos);
    std::string s2 = serialText(idSerial("<abc@def>", "COMP.LANG.C"));
    EXPECT_NE(s2, "25a4a972");
    EXPECT_NE(second[0].control.find("\x01MSGID: <abc@def> " + s2 + "\x01"), std::string::npos);
    // The serial in REPLY depends on the area's group too, so within each area the reply points to
    // the copy of the parent stored there.
    EXPECT_NE(second[0].control.find("\x01REPLY: <parent@y> " +
                                     serialText(idSerial("<parent@y>", "COMP.LANG.C"))),
              std::string::npos);
    EXPECT_EQ(first[0].text, second[0].text);
    EXPECT_TRUE(test::fileExists(area(1).path + "/2.msg"));
}

// Mail goes to the mailbox's address in the netmail area, is marked private and ends in a Via line
// in place of an origin.
TEST_F(Routing, MailBecomesNetmail) {
    MailboxEntry box{"mbox/joe", "Joe Sysop", {2, 240, 5832, 12}};
    std::string mail =
        "From: Sender Name <sender@example.org>\n"
        "To: joe@gate.example\n"
        "Subject: Hi\n"
        "Message-ID: <abc@def>\n"
        "Date: Tue, 05 Mar 2024 01:00:00 -0500\n"
        "\n"
        "Mail body\n";
    // With this set, the addressee is the name of the mailbox, "Joe Sysop", and not what the To
    // header says.
    ctx.config.forceUserName = 1;
    EXPECT_EQ(toss(mail, &box), ConvertResult::kTossed);
    auto msgs = readArea(*netmail());
    ASSERT_EQ(msgs.size(), 1u);
    const StoredMessage& m = msgs[0];
    EXPECT_EQ(m.header.attributes & ~kAttrUid, kAttrPrivate);
    EXPECT_STREQ(m.header.fromName, "Sender Name <sender@example.org>");
    EXPECT_STREQ(m.header.toName, "Joe Sysop");
    EXPECT_EQ(m.header.destAddress, (FtnAddress{2, 240, 5832, 12}));
    EXPECT_EQ(m.header.dateWritten, dosStamp(2024, 3, 5, 1, 0, 0));
    // Mail belongs to no group, so its serial is computed from the id alone. The same id gives
    // f0694729 in the bad and dupe areas too, and 25a4a972 in ALT.TEST. Without References there
    // is no REPLY line.
    EXPECT_EQ(m.control.substr(0, m.control.find("\x01REPLYADDR")),
              "\x01MSGID: <abc@def> f0694729\x01ORIGID: <abc@def>");
    EXPECT_NE(m.control.find("\x01PID: TANVIK 1.00b"), std::string::npos);
    EXPECT_EQ(m.text, "Mail body\r\r\x01Via 2:240/5832 @20240305.040709.00.UTC TANVIK 1.00b\r");
}

// A gateway that is itself a point shows the point in the origin address, REPLYTO and the origin
// line, but not in SEEN-BY.
TEST_F(Routing, PointGateway) {
    ctx.config.gatewayAddress = {2, 240, 5832, 3};
    // The sender is reduced to the name in brackets in the From header, in the stored header as
    // well as in REPLYTO.
    ctx.config.nameTranslation = kNameRealName;
    EXPECT_EQ(toss(kNewsArticle), ConvertResult::kTossed);
    MailboxEntry box{"mbox", "Joe", {2, 240, 5832, 3}};
    EXPECT_EQ(toss("From: a@b\nTo: Joe <joe@gate>\n\nbody\n", &box), ConvertResult::kTossed);
    auto news = readArea(area(0));
    auto mail = readArea(*netmail());
    ASSERT_EQ(news.size(), 1u);
    ASSERT_EQ(mail.size(), 1u);
    EXPECT_EQ(news[0].header.origAddress, (FtnAddress{2, 240, 5832, 3}));
    EXPECT_STREQ(news[0].header.fromName, "Joe User");
    EXPECT_NE(news[0].control.find("\x01REPLYTO: 2:240/5832.3 Joe User\x01"), std::string::npos);
    EXPECT_NE(news[0].text.find(" * Origin: Example Site (2:240/5832.3)\rSEEN-BY: 240/5832\r"),
              std::string::npos);
    EXPECT_EQ(mail[0].text, "body\r");  // no Via line from a point
    EXPECT_STREQ(mail[0].header.toName, "Joe");
}

// The header lines hold the From line already, so insertFrom doesn't add a second one.
TEST_F(Routing, NewsHeaderTextWithInsertFrom) {
    ctx.config.newsHeader = kNewsHeaderText;
    ctx.config.insertFrom = 1;
    std::string a = "From: joe@example.com\nNewsgroups: alt.test\nSubject: s\n\nbody\n";
    EXPECT_EQ(toss(a), ConvertResult::kTossed);
    auto msgs = readArea(area(0));
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].text.substr(0, msgs[0].text.find("\r--- ")),
              "From: joe@example.com\rNewsgroups: alt.test\rSubject: s\r\rbody\r");
    EXPECT_EQ(msgs[0].control.find("RFC-"), std::string::npos);
    // The article names no newsreader, so the tear line carries the gateway's own program name.
    EXPECT_NE(msgs[0].text.find("\r--- TANVIK 1.00b\r"), std::string::npos);
}

// Follows a split article into an area that already has messages, because the SPLIT line states
// the number under which the first part is stored.
TEST_F(Routing, ThreePartsIntoAreaOfFortyOne) {
    // Fills the area so that the first part becomes message 42. splitSize is set afterwards, and
    // the fillers have no Message-ID.
    for (int i = 0; i < 41; ++i) {
        ASSERT_EQ(toss("From: x@y\nNewsgroups: alt.test\nSubject: filler\n\nx\n"),
                  ConvertResult::kTossed);
    }
    ctx.config.splitSize = 8192;
    // Lines of 100 bytes make the cuts easy to work out: 81 lines are 8100 bytes and an 82nd would
    // pass 8192. The body reaches 20000 bytes, so the parts hold 8100, 8100 and 3800.
    std::string line(99, 'L');
    line += '\n';
    std::string body;
    while (body.size() < 20000) body += line;
    std::string subject(71, 'S');
    subject.replace(0, 5, "Split");
    std::string a = "From: joe@example.com\nNewsgroups: alt.test\nSubject: " + subject +
                    "\nMessage-ID: <abc@def>\n\n" + body;
    // The fillers have been counted as well, so the counter starts again from zero for the article
    // under test.
    ctx.toss.fileMessagesTossed = 0;
    EXPECT_EQ(toss(a), ConvertResult::kTossed);
    // The split article counts once here, while the area's tossCount goes up by three, from 41 to
    // 44.
    EXPECT_EQ(ctx.toss.fileMessagesTossed, 1);
    EXPECT_EQ(area(0).tossCount, 44);

    auto msgs = readArea(area(0));
    ASSERT_EQ(msgs.size(), 44u);
    // Lines of 100 bytes: every part but the last ends at the last line end
    // before 8192 bytes.
    std::string expectedBody(body);
    std::replace(expectedBody.begin(), expectedBody.end(), '\n', '\r');
    const size_t starts[] = {0, 8100, 16200, expectedBody.size()};
    const std::string trailer =
        "\r--- TANVIK 1.00b\r * Origin: Example Site (2:240/5832)\rSEEN-BY: 240/5832\r"
        "\x01PATH: 240/5832\r";
    const char* subjects[] = {"", "02:", "03:"};
    for (int k = 1; k <= 3; ++k) {
        // The list starts at 0, so part 1, message 42, is at index 41.
        const StoredMessage& m = msgs[40 + k];
        // The first part has the serial of the unsplit article and the others count on from it;
        // otherwise the three messages would share one MSGID.
        std::string serial = serialText(0x25a4a972u + static_cast<uint32_t>(k - 1));
        EXPECT_EQ(m.control.substr(0, 26), "\x01MSGID: <abc@def> " + serial);
        size_t split = m.control.find("\x01SPLIT: ");
        ASSERT_NE(split, std::string::npos);
        // All three parts state 42, the number of the first part, padded to five places. With part
        // and total, the piece up to the last plus sign is 63 bytes.
        EXPECT_EQ(m.control.substr(split, 63),
                  "\x01SPLIT: 04 Mar 24 23:07:09 @240/5832    42    0" + std::to_string(k) +
                      "/03 +++++++++++");
        EXPECT_EQ(m.control[split + 63], '\x01');
        // Parts after the first have their number before the subject. The total stays at 71
        // characters, so three of the original ones are dropped from the end.
        std::string expectedSubject = subjects[k - 1] + subject.substr(0, k == 1 ? 71 : 68);
        EXPECT_STREQ(m.header.subject, expectedSubject.c_str());
        std::string piece = expectedBody.substr(starts[k - 1], starts[k] - starts[k - 1]);
        // Each part has the full trailer, so it can stand alone as a message. Compared with an
        // unsplit text there is one more CR between the body and the trailer.
        EXPECT_EQ(m.text, piece + "\r" + trailer) << "part " << k;
    }
}

// LOCALECHOMAIL: gated news carries Local (for tossers that export only
// local echomail), alongside Scanned from POINTMODE; a bad message, a
// dupe and mail stay as they were.
TEST_F(Routing, LocalEchoMailMarksGatedNewsLocal) {
    struct Case {
        int32_t pointMode, localEchoMail;
        uint32_t attributes;
    } cases[] = {
        {0, 0, 0},
        {0, 1, kAttrLocal},
        {1, 0, kAttrScanned},
        {1, 1, kAttrScanned | kAttrLocal},
    };
    // The same article goes in four times. This test opens no dupe database, so the copies are all
    // stored, in the order of the rows.
    for (const Case& c : cases) {
        ctx.config.pointMode = c.pointMode;
        ctx.config.localEchoMail = c.localEchoMail;
        EXPECT_EQ(toss(kNewsArticle), ConvertResult::kTossed);
    }
    auto msgs = readArea(area(0));
    ASSERT_EQ(msgs.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(msgs[i].header.attributes & ~kAttrUid, cases[i].attributes) << i;
    }

    // Both options are still on from the last row, so the bad message and the mail below would
    // show Scanned or Local if these were applied to them.
    ctx.config.tossBadMsgs = 1;
    EXPECT_EQ(toss(replaced(kNewsArticle, "alt.test", "no.such.group")), ConvertResult::kTossed);
    MailboxEntry box{"mbox/joe", "Joe Sysop", {2, 240, 5832, 12}};
    // Taking out the Newsgroups line and passing a mailbox turns the same article into mail.
    EXPECT_EQ(toss(replaced(kNewsArticle, "Newsgroups: alt.test\n", ""), &box),
              ConvertResult::kTossed);
    auto bad = readArea(area(2));
    auto mail = readArea(*netmail());
    ASSERT_EQ(bad.size(), 1u);
    ASSERT_EQ(mail.size(), 1u);
    EXPECT_EQ(bad[0].header.attributes & ~kAttrUid, 0u);
    EXPECT_EQ(mail[0].header.attributes & ~kAttrUid, kAttrPrivate);
}

// Three articles with one id end up in the bad area, the dupe area and the bad area again, and
// none in ALT.TEST. The order of the tosses matters, since the first one makes the id known.
TEST_F(Routing, BadAndDupeAreas) {
    ctx.config.tossBadMsgs = 1;
    ctx.config.tossDupes = 1;
    ctx.state.dupe = openDupeDatabase(dir.path());
    ASSERT_TRUE(ctx.state.dupe);

    // The id is recorded although the article went to the bad area, and that is what makes the
    // next toss a dupe.
    std::string unknown = replaced(kNewsArticle, "alt.test", "no.such.group");
    EXPECT_EQ(toss(unknown), ConvertResult::kTossed);
    EXPECT_NE(console.err.find("WARNING: unknown newsgroups 'no.such.group'"), std::string::npos);

    // The same id again: a dupe, which goes to the dupe area even though its group has an area.
    EXPECT_EQ(toss(kNewsArticle), ConvertResult::kTossed);
    EXPECT_NE(console.err.find("WARNING: dupe message (MsgID: '<abc@def>')"), std::string::npos);

    // Both a dupe and too old: bad wins.
    ctx.config.maxAge = 14 * 86400;
    std::string old = replaced(kNewsArticle, "Mon, 04 Mar 2024", "Fri, 01 Jan 2021");
    EXPECT_EQ(toss(old), ConvertResult::kTossed);
    EXPECT_NE(console.err.find("WARNING: message older than 14 days"), std::string::npos);

    auto bad = readArea(area(2));
    auto dupes = readArea(area(3));
    EXPECT_TRUE(readArea(area(0)).empty());
    ASSERT_EQ(bad.size(), 2u);
    ASSERT_EQ(dupes.size(), 1u);
    for (const StoredMessage* m : {&bad[0], &bad[1], &dupes[0]}) {
        EXPECT_EQ(m->header.attributes & ~kAttrUid, 0u);
        // Unlike echomail in its own area, which has an empty destination, these copies are
        // addressed to the gateway itself.
        EXPECT_EQ(m->header.destAddress, (FtnAddress{2, 240, 5832, 0}));
        // Serials without a group name.
        EXPECT_EQ(m->control.substr(0, 26), "\x01MSGID: <abc@def> f0694729");
        // nullopt stands for the missing group name: the REPLY serial comes from the parent's id
        // alone, just as the MSGID serial does from its own.
        EXPECT_NE(m->control.find("\x01REPLY: <parent@y> " +
                                  serialText(idSerial("<parent@y>", std::nullopt))),
                  std::string::npos);
        EXPECT_NE(m->text.find("\r * Origin: "), std::string::npos);
    }
    // Copies put into the bad and dupe areas count as tossed too.
    EXPECT_EQ(ctx.toss.fileMessagesTossed, 3);
    closeDupeDatabase(*ctx.state.dupe);
}

// With no area to take it and no bad area in use, the article is reported as not written. That is
// a different outcome from a write failure, so neither counter moves. The warning quotes the
// header's list as it stands, blanks included.
TEST_F(Routing, WithoutBadAreaUnknownGroupsAreNotWritten) {
    std::string unknown = replaced(kNewsArticle, "alt.test", "no.such.group , other");
    EXPECT_EQ(toss(unknown), ConvertResult::kNotWritten);
    EXPECT_NE(console.err.find("unknown newsgroups 'no.such.group , other'"), std::string::npos);
    EXPECT_EQ(ctx.toss.fileMessagesTossed, 0);
    EXPECT_EQ(ctx.toss.fileWriteFailures, 0);
}

// An id may be recorded only after the article has been stored in full. Recorded earlier, it would
// make the next attempt look like a dupe and the article would be lost.
TEST_F(Routing, FailedWritesLeaveIdUnseen) {
    ctx.state.dupe = openDupeDatabase(dir.path());
    ASSERT_TRUE(ctx.state.dupe);
    // A path that leads through a plain file can't be opened or created by any user, so the
    // failure doesn't depend on permissions.
    test::writeFile(dir / "blocker", "");
    area(0).path = dir / "blocker/ALT.TEST";  // a file where a directory should be

    EXPECT_EQ(toss(kNewsArticle), ConvertResult::kWriteFailed);
    EXPECT_NE(console.err.find("cannot open or create area '" + area(0).path + "'"),
              std::string::npos);
    EXPECT_EQ(ctx.toss.fileMessagesTossed, 0);
    EXPECT_EQ(ctx.toss.fileWriteFailures, 1);

    // A later attempt (the area mended) takes the article, not as a dupe.
    area(0).path = dir / "ALT.TEST";
    // The flag is kept in the area's entry and outlasts the toss, so the test resets it together
    // with the path.
    area(0).openFailed = 0;
    EXPECT_EQ(toss(kNewsArticle), ConvertResult::kTossed);
    EXPECT_EQ(readArea(area(0)).size(), 1u);
    EXPECT_EQ(console.err.find("dupe message"), std::string::npos);

    // A crosspost that misses one of its two areas leaves nothing in the
    // other either, and its id stays unseen: the next run takes it whole.
    area(1).path = dir / "blocker/comp";
    // The area that can't be opened comes first in the list, ALT.TEST second.
    std::string cross = replaced(replaced(kNewsArticle, "alt.test", "comp.lang.c,alt.test"),
                                 "<abc@def>", "<other@def>");
    EXPECT_EQ(toss(cross), ConvertResult::kWriteFailed);
    // ALT.TEST still has only the message from the mended attempt, and its count has not moved
    // either.
    EXPECT_EQ(readArea(area(0)).size(), 1u);
    EXPECT_EQ(area(0).tossCount, 1);
    // One failure from the first attempt and one from this crosspost; the counter isn't reset in
    // between.
    EXPECT_EQ(ctx.toss.fileWriteFailures, 2);
    // The id is looked up without its angle brackets, and 0 means that it has not been seen.
    EXPECT_EQ(checkMessageId(*ctx.state.dupe, "other@def"), 0);
    // The stored id of the article that did arrive is in the store already.
    EXPECT_NE(test::readFile(dir / "NEWSIDS.DAT").find("abc@def"), std::string::npos);
    closeDupeDatabase(*ctx.state.dupe);
}

// The areas of every kind that a Newsgroups header may try to name: the
// fixture's five (echo, echo, bad, dupe, net) and a local area.
class NewsgroupRouting : public Routing {
  protected:
    // The base fixture fills the area table first. Adding an entry may move the others in memory,
    // so the pointers to the bad and dupe areas are taken afresh afterwards; kept from before,
    // they could point at freed storage.
    void SetUp() override {
        Routing::SetUp();
        AreaEntry local;
        local.tag = "SYSOP.ONLY";
        local.path = dir / "SYSOP.ONLY";
        local.squishFormat = 1;
        local.echoType = 1;
        local.kind = AreaKind::kLocal;
        ctx.state.areas.push_back(local);
        ctx.state.badArea = &ctx.state.areas[2];
        ctx.state.dupeArea = &ctx.state.areas[3];
        area(2).kind = AreaKind::kBad;
        area(3).kind = AreaKind::kDupe;
        area(4).kind = AreaKind::kNet;
    }
    // Messages now stored in each area, in table order.
    std::vector<size_t> counts() {
        // The position in the result is the position in the area table, so two results can be
        // subtracted entry by entry.
        std::vector<size_t> out;
        for (const AreaEntry& a : ctx.state.areas) out.push_back(readArea(a).size());
        return out;
    }
};

// A group name reaches an area only if that area is an echo or local one, and only once. An
// article none of whose names does so is treated as one with unknown groups, even if the names
// belong to other areas.
TEST_F(NewsgroupRouting, OnlyEchoAndLocalAreasEachOnce) {
    // Areas: ALT.TEST, comp.lang.c, BAD, DUPES, NETMAIL, SYSOP.ONLY.
    struct Case {
        // added has one number for each of the six areas. In the first row ALT.TEST and SYSOP.ONLY
        // take a copy each, and the other three names are passed over without a warning because
        // some area did match.
        const char* fault;
        const char* newsgroups;
        bool tossBad;
        bool specialAreasAsEcho;  // BAD and DUPES defined by EchoArea lines
        std::vector<size_t> added;
        ConvertResult result;
        bool unknownLogged;
    } cases[] = {
        {"every kind named",
         "alt.test,netmail,sysop.only,bad,dupes",
         true,
         false,
         {1, 0, 0, 0, 0, 1},
         ConvertResult::kTossed,
         false},
        {"netmail alone is unknown",
         "netmail",
         true,
         false,
         {0, 0, 1, 0, 0, 0},
         ConvertResult::kTossed,
         true},
        {"dupe area alone is unknown",
         "Dupes",
         true,
         false,
         {0, 0, 1, 0, 0, 0},
         ConvertResult::kTossed,
         true},
        {"bad and dupe by identity whatever their line",
         "bad, dupes",
         true,
         true,
         {0, 0, 1, 0, 0, 0},
         ConvertResult::kTossed,
         true},
        {"bad area named beside a group",
         "BAD,alt.test",
         true,
         true,
         {1, 0, 0, 0, 0, 0},
         ConvertResult::kTossed,
         false},
        {"repeats in any case",
         "alt.test,ALT.TEST, Alt.Test ,alt.test",
         true,
         false,
         {1, 0, 0, 0, 0, 0},
         ConvertResult::kTossed,
         false},
        {"repeats of two groups",
         "comp.lang.c,alt.test,COMP.LANG.C,alt.TEST",
         true,
         false,
         {1, 1, 0, 0, 0, 0},
         ConvertResult::kTossed,
         false},
        {"non-echo names without TOSSBADMSGS",
         "netmail,bad,dupes",
         false,
         false,
         {0, 0, 0, 0, 0, 0},
         ConvertResult::kNotWritten,
         true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        ctx.config.tossBadMsgs = c.tossBad;
        // The kinds change while the context's pointers to the bad and dupe areas stay. The areas
        // must then be recognised by those pointers, since their kind says echo.
        area(2).kind = c.specialAreasAsEcho ? AreaKind::kEcho : AreaKind::kBad;
        area(3).kind = c.specialAreasAsEcho ? AreaKind::kEcho : AreaKind::kDupe;
        // Warnings of earlier rows would otherwise satisfy or upset the check at the end of this
        // one.
        console.err.clear();
        // The areas keep the messages of earlier rows, so a row is judged by the difference
        // between the counts before and after it.
        std::vector<size_t> before = counts();
        std::string id = "<case" + std::to_string(n++) + "@def>";
        std::string a = replaced(replaced(kNewsArticle, "alt.test", c.newsgroups), "<abc@def>", id);
        EXPECT_EQ(toss(a), c.result);
        std::vector<size_t> after = counts();
        std::vector<size_t> added;
        for (size_t i = 0; i < after.size(); ++i) added.push_back(after[i] - before[i]);
        EXPECT_EQ(added, c.added);
        EXPECT_EQ(console.err.find("unknown newsgroups") != std::string::npos, c.unknownLogged)
            << console.err;
    }
}

// Four names with two distinct groups give two messages, written in the order in which the groups
// first appear and not in that of the area table.
TEST_F(NewsgroupRouting, RepeatsKeepFirstOrderAndSerialPerGroup) {
    std::string a = replaced(kNewsArticle, "Newsgroups: alt.test",
                             "Newsgroups: comp.lang.c,ALT.TEST,Comp.Lang.C,alt.test");
    ASSERT_EQ(toss(a), ConvertResult::kTossed);
    // Written in the order the groups first appear.
    ASSERT_EQ(ctx.toss.newMessages.size(), 2u);
    // comp.lang.c is named first, so area 1 comes before area 0.
    EXPECT_EQ(ctx.toss.newMessages[0].area, &area(1));
    EXPECT_EQ(ctx.toss.newMessages[1].area, &area(0));
    auto first = readArea(area(0));
    auto second = readArea(area(1));
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(first[0].control.find("\x01MSGID: <abc@def> 25a4a972\x01"), std::string::npos);
    // The serial is computed from the group in upper case, so the spelling used in the header has
    // no effect on it.
    EXPECT_NE(second[0].control.find("\x01MSGID: <abc@def> " +
                                     serialText(idSerial("<abc@def>", "COMP.LANG.C")) + "\x01"),
              std::string::npos);
}

// A header past MAXHEADERSIZE makes the message bad; the stored copy keeps
// the header lines within the limit, and the body.
TEST_F(Routing, OversizeHeaderIsBad) {
    // The test splits the articles itself, because the toss helper passes no header limit.
    MailboxEntry box{"mbox/joe", "Joe Sysop", {2, 240, 5832, 12}};
    const std::string mail =
        "From: a@b.example\nTo: joe@gate\nSubject: Big\nMessage-ID: <big@b>\n"
        "X-Filler: 1\nX-Filler: 2\n\nMail body\n";
    const std::string news = replaced(kNewsArticle, "X-Newsreader: tin/2.6.2\n",
                                      "X-Newsreader: tin/2.6.2\nX-Filler: 1\nX-Filler: 2\n");
    // The last three numbers say how many messages the bad area, the netmail area and ALT.TEST
    // gain. A row with none in the first two ends after the counts.
    struct Case {
        const char* fault;
        bool isMail;
        bool tossBad;
        ConvertResult result;
        size_t toBad, toNetmail, toAltTest;
    } cases[] = {
        {"news with TOSSBADMSGS goes to the bad area", false, true, ConvertResult::kTossed, 1, 0,
         0},
        {"news without TOSSBADMSGS is dropped", false, false, ConvertResult::kDropped, 0, 0, 0},
        {"mail with TOSSBADMSGS goes to the bad area", true, true, ConvertResult::kTossed, 1, 0, 0},
        {"mail without a bad area in use keeps its cut header", true, false, ConvertResult::kTossed,
         0, 1, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        ctx.config.tossBadMsgs = c.tossBad;
        console.err.clear();
        std::string id = "<big" + std::to_string(n++) + "@b>";
        std::string bytes =
            replaced(c.isMail ? mail : news, c.isMail ? "<big@b>" : "<abc@def>", id);
        size_t before[] = {readArea(area(2)).size(), readArea(*netmail()).size(),
                           readArea(area(0)).size()};
        // The limit keeps the lines up to Message-ID or X-Newsreader, not the fillers.
        auto article = splitArticle(bytes, "in/file", bytes.find("X-Filler"));
        ASSERT_TRUE(article);
        EXPECT_NE(console.err.find("message header of " + std::to_string(bytes.find("\n\n") + 1) +
                                   " bytes in 'in/file' exceeds the limit of"),
                  std::string::npos)
            << console.err;
        EXPECT_EQ(convertArticleAt(ctx, *article, c.isMail ? &box : nullptr,
                                   c.isMail ? netmail() : nullptr, kStartTime),
                  c.result);
        auto bad = readArea(area(2));
        auto mails = readArea(*netmail());
        EXPECT_EQ(bad.size() - before[0], c.toBad);
        EXPECT_EQ(mails.size() - before[1], c.toNetmail);
        EXPECT_EQ(readArea(area(0)).size() - before[2], c.toAltTest);
        // The stored copy is the newest message of the area that gained one.
        const std::vector<StoredMessage>& where = c.toBad ? bad : mails;
        if (c.toBad + c.toNetmail == 0) continue;
        const StoredMessage& m = where.back();
        EXPECT_EQ(m.control.find("X-Filler"), std::string::npos);
        // Looks for the last line within the limit. For mail that is the Message-ID, seen through
        // the MSGID made from it; for news it is the X-Newsreader line.
        EXPECT_NE(m.control.find(c.isMail ? "\x01MSGID: " + id : "X-Newsreader: tin/2.6.2"),
                  std::string::npos)
            << m.control;
        EXPECT_EQ(m.text.substr(0, c.isMail ? 10 : 7), c.isMail ? "Mail body\r" : "Hello,\r");
        // Mail that stays in the netmail area keeps the mailbox's address and the private mark
        // despite its cut header.
        if (c.toNetmail) {
            EXPECT_EQ(m.header.destAddress, (FtnAddress{2, 240, 5832, 12}));
            EXPECT_EQ(m.header.attributes & ~kAttrUid, kAttrPrivate);
        }
    }
}

// Where the news toss leaves the positions of ALT.TEST (empty before, so
// both stand at its end): one article tossed, then, when `between`, a
// message that another program appends while the toss has let go of the
// area's lock, then a batch of one more article.
class TossedRun : public Routing {
  protected:
    // The first two are message numbers and the last two are uids, so lastScanned has to be
    // compared with highestUid and not with highest.
    struct Marks {
        uint32_t highest = 0;
        uint32_t highWater = 0;
        uint32_t lastScanned = 0;  // 0: no entry
        uint32_t highestUid = 0;
    };
    // The first article is tossed directly, which leaves the area open, and the second goes
    // through tossNewsFiles, whose effect on the positions is what the tests look at.
    Marks tossAround(bool between) {
        ctx.config.pointMode = 1;
        ctx.config.scannedFile = std::string("lastscan.dat");  // the list stays in memory here
        EXPECT_EQ(toss(kNewsArticle), ConvertResult::kTossed);
        if (between) {
            MsgHeader header;
            header.origAddress = {2, 240, 100, 0};
            const std::string text = "Local echomail.\r";
            // Appends through the handle that the first toss left open, directly in the message
            // base and past the gateway's own records, as another program's message would arrive.
            MessageHandle msg = OpenMessage(area(0).handle, kMsgCreate, 0);
            EXPECT_NE(msg, nullptr);
            // A null handle has already failed the test above; the check only keeps it from being
            // written to.
            if (msg != nullptr) {
                auto length = static_cast<uint32_t>(text.size());
                EXPECT_EQ(WriteMessage(msg, 0, &header, text.data(), length, length, 0, nullptr),
                          0);
                CloseMessage(msg);
            }
        }
        ::mkdir((dir / "in").c_str(), 0755);
        std::string second = replaced(kNewsArticle, "<abc@def>", "<second@def>");
        // The batch line states the length of the article in bytes, and the reader takes that
        // many, so the size comes from the finished text.
        test::writeFile(dir / "in/batch",
                        "#! rnews " + std::to_string(second.size()) + "\n" + second);
        ctx.config.newsInbound = dir / "in/*";
        {
            // Takes the place of the fixture's console inside this block, so its capture ends
            // before the positions are read.
            test::CapturedConsole console;
            tossNewsFiles(ctx);
        }
        Marks marks;
        marks.highest = highestMessage(area(0).handle);
        marks.highWater = GetHighWater(area(0).handle);
        marks.highestUid = MessageNumberToUid(area(0).handle, marks.highest);
        // Without an entry for the tag the mark keeps its 0, which the second test expects.
        for (const LastScannedEntry& e : ctx.state.lastScanned)
            if (e.tag == "ALT.TEST") marks.lastScanned = e.uid;
        return marks;
    }
};

// Messages 1 and 2 are both the gateway's own, so nothing is left for a scan and both positions
// move to the end of the area.
TEST_F(TossedRun, PositionsMovePastWhatOnlyTheTossWrote) {
    Marks marks = tossAround(false);
    EXPECT_EQ(marks.highest, 2u);
    EXPECT_EQ(marks.highWater, 2u);
    EXPECT_EQ(marks.lastScanned, marks.highestUid);
}

// The foreign message is number 2, between the gateway's 1 and 3. A position moved to 3 would pass
// over it, and a scan that starts from there would never pick it up, so both positions stay where
// they were.
TEST_F(TossedRun, PositionsStayBeforeAnotherProgramsMessage) {
    Marks marks = tossAround(true);
    EXPECT_EQ(marks.highest, 3u);
    EXPECT_EQ(marks.highWater, 0u);
    EXPECT_EQ(marks.lastScanned, 0u);
}

}  // namespace
}  // namespace tanvik
