/*
 * Runs interpretHeaders over small articles written in place and checks the fields it fills, the
 * warnings it logs and whether it lets the article go on. A test sets ctx.config, calls
 * interpret(), which builds the article and resets the fields, and then reads `f` and console.err.
 * Configuration and the dupe database carry over from one call to the next within a test, and
 * console text piles up until it is cleared, so the order of the calls matters. Passing a mailbox
 * selects the rules for mail, passing none those for news. A separate table covers the splitting
 * of a sender text into name and address.
 */
#include "toss/header_interpretation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "dupe/dupe_database.h"
#include "log/log.h"
#include "test_support.h"

namespace tanvik {
namespace {

using test::CapturedConsole;

// 2024-03-05 04:07:09 UTC.
constexpr int64_t kStart = 1709611629;

class Interpretation : public ::testing::Test {
  protected:
    void SetUp() override {
        setWarningLevel(2);
        ctx.config.organization = "Home Org";
        ctx.config.defaultTo = "All";
    }
    // Interprets the header lines given (each ending in LF); returns whether the article goes on.
    bool interpret(const std::string& header, const MailboxEntry* box = nullptr) {
        // The LF put in front of "body" forms the empty line that ends the header, which works
        // because the given lines end in their own LF.
        auto a = splitArticle(header + "\nbody\n", "f");
        EXPECT_TRUE(a);
        // Starting from fresh fields keeps values of an earlier call in the same test from passing
        // for new ones. The fixed start time serves as the fallback for missing dates and makes
        // the age checks repeatable.
        f = ArticleFields{};
        f.startTime = kStart;
        return a && interpretHeaders(ctx, *a, box, f);
    }
    CapturedConsole console;
    RunContext ctx;
    ArticleFields f;
    MailboxEntry box{"mbox", "Box User", {2, 1, 1, 0}};
};

// Three subject lines in different case compete and the first one wins. A missing Reply-To,
// recipient or date is filled from From, from defaultTo and from the start time. The organization
// of 60 characters is cut to 50.
TEST_F(Interpretation, FirstOfEachHeaderCountsCaseIgnored) {
    ASSERT_TRUE(
        interpret("SUBJECT: first\nSubject: second\nsubject:no-blank\nnewsgroups: a.b\nFROM: x@y\n"
                  "Organization: " +
                  std::string(60, 'o') + "\nX-Mailer: mailer\n"));
    EXPECT_EQ(f.subjectText, "first");
    EXPECT_EQ(f.newsgroups, "a.b");
    EXPECT_EQ(f.senderName, "x@y");
    EXPECT_EQ(f.replyAddress, "x@y");
    EXPECT_EQ(f.recipientName, "All");
    EXPECT_EQ(f.organization, std::string(50, 'o'));
    EXPECT_EQ(f.tearText, "mailer");
    EXPECT_EQ(f.writtenTime, kStart);
    EXPECT_EQ(f.receivedTime, kStart);
    EXPECT_NE(console.err.find("message without date"), std::string::npos);
    EXPECT_NE(console.err.find("message without ID"), std::string::npos);
}

// Only the missing newsgroup stops an article here. The other faults are logged and the article
// goes on. The id "x> <y" has both brackets, but in the wrong order, and is therefore invalid.
TEST_F(Interpretation, FailureTable) {
    struct Case {
        std::string header;
        bool goesOn;
        std::string logged;
    } cases[] = {
        {"From: a@b\nSubject: s\n", false, "WARNING: message without newsgroup"},
        {"Newsgroups: a\nSubject: s\n", true, "WARNING: message without sender"},
        {"Newsgroups: a\nFrom: a\nMessage-ID: <>\n", true, "message with invalid ID '<>'"},
        {"Newsgroups: a\nFrom: a\nMessage-ID: x> <y\n", true, "message with invalid ID 'x> <y'"},
        {"Newsgroups: a\nFrom: a\nMessage-ID: \n", true, "message with invalid ID ''"},
        {"Newsgroups: a\nFrom: a\nDate: yesterday\n", true,
         "message with invalid date 'yesterday'"},
        {"Newsgroups: a\nFrom: a\n", true, "WARNING: message without subject"},
        {"Newsgroups: a\nFrom: a\nReferences: a> b\n", true,
         "message with invalid references 'a> b'"},
    };
    for (const auto& c : cases) {
        // Clearing the text keeps a warning of an earlier row from satisfying this one. A row may
        // log more than its own message, hence the search instead of a full comparison.
        console.err.clear();
        EXPECT_EQ(interpret(c.header), c.goesOn) << c.header;
        EXPECT_NE(console.err.find(c.logged), std::string::npos) << c.header << console.err;
    }
    // The fields still hold the result of the last row, so invalid references must leave no last
    // reference behind.
    EXPECT_EQ(f.lastReference, std::nullopt);
}

TEST_F(Interpretation, SenderAndRecipientFallbacks) {
    // X-Ftn-To wins over the other two recipient headers although it stands last, so the kind of
    // header decides and not its position. Reply-To stands in for the missing From.
    ASSERT_TRUE(
        interpret("Newsgroups: a\nReply-To: r@x\nX-Comment-To: Commented\n"
                  "Apparently-To: app\nX-Ftn-To: Ftn Name\n"));
    EXPECT_EQ(f.senderName, "r@x");
    EXPECT_EQ(f.replyAddress, "r@x");
    EXPECT_EQ(f.recipientName, "Ftn Name");
    ASSERT_TRUE(interpret("Newsgroups: a\n"));
    EXPECT_EQ(f.senderName, "Unknown sender");
    EXPECT_EQ(f.replyAddress, "Unknown sender");
    // An empty From counts as present.
    console.err.clear();
    ASSERT_TRUE(interpret("Newsgroups: \nFrom: \nReply-To: r@x\n"));
    EXPECT_EQ(f.senderName, "");
    EXPECT_EQ(f.replyAddress, "r@x");
    EXPECT_EQ(console.err.find("without sender"), std::string::npos);
    EXPECT_EQ(console.err.find("without newsgroup"), std::string::npos);

    // Mail: To only, FORCEUSERNAME when it is present; no subject line logged.
    ctx.config.forceUserName = 1;
    console.err.clear();
    // Mail ignores X-Ftn-To, and without a To line the name stays empty even though the forced
    // user name is switched on.
    ASSERT_TRUE(interpret("From: a@b\nX-Ftn-To: ftn\n", &box));
    EXPECT_EQ(f.recipientName, "");
    EXPECT_TRUE(f.isMail);
    EXPECT_EQ(console.err.find("without subject"), std::string::npos);
    ASSERT_TRUE(interpret("From: a@b\nTo: someone@else\n", &box));
    EXPECT_EQ(f.recipientName, "Box User");
    ctx.config.forceUserName = 0;
    ctx.config.nameTranslation = kNameAddress;
    // The quoted sender can be split, so the address is taken. The unquoted recipient cannot, and
    // what is left is the text before the "<" with its trailing blank.
    ASSERT_TRUE(interpret("From: \"Real Name\" <real@x>\nTo: To Name <to@x>\n", &box));
    EXPECT_EQ(f.senderName, "real@x");
    EXPECT_EQ(f.recipientName, "To Name ");
}

TEST_F(Interpretation, IdsAndReferences) {
    // Text around the brackets of a Message-ID is dropped. With several references the last one
    // counts, and In-Reply-To is used only when there is no References line, as the next call
    // shows.
    ASSERT_TRUE(
        interpret("Newsgroups: a\nMessage-ID: junk <a@b> more\n"
                  "References: <one@x> <two@y>\nIn-Reply-To: <three@z>\n"));
    EXPECT_EQ(f.messageId, "<a@b>");
    ASSERT_TRUE(f.msgid);
    EXPECT_EQ(f.msgid->value, " <a@b> XXXXXXXX");
    EXPECT_EQ(f.lastReference, "<two@y>");
    ASSERT_TRUE(interpret("Newsgroups: a\nIn-Reply-To: <three@z> (message of today)\n"));
    EXPECT_EQ(f.lastReference, "<three@z>");
    // An empty "<>" is accepted as a reference, although the same text is refused as a Message-ID.
    ASSERT_TRUE(interpret("Newsgroups: a\nReferences: <>\n"));
    EXPECT_EQ(f.lastReference, "<>");
    ASSERT_TRUE(f.reply);
    EXPECT_EQ(f.reply->value, " <> XXXXXXXX");
    // An id of this form is kept as the message id but yields no MSGID value.
    ASSERT_TRUE(interpret("Newsgroups: a\nMessage-ID: <NOMSGID_1=3A1=2F1.0_960528_140322_0@x>\n"));
    EXPECT_TRUE(f.messageId);
    EXPECT_FALSE(f.msgid);
}

// The limit is 14 * 86400 = 1209600 seconds. The start time minus the written time is 1709611629 -
// 1708229228 = 1382401, which is over it. With the Received line the age is 1708300800 -
// 1708229228 = 71572, well below.
TEST_F(Interpretation, DatesAndMaxAge) {
    ctx.config.maxAge = 14 * 86400;
    // 15 days before the run, no Received: too old, dropped.
    EXPECT_FALSE(interpret("Newsgroups: a\nDate: Sun, 18 Feb 2024 04:07:08 +0000\n"));
    EXPECT_NE(console.err.find("WARNING: message older than 14 days"), std::string::npos);
    // Received moves the arrival time: the same date is then young enough.
    ASSERT_TRUE(
        interpret("Newsgroups: a\nDate: Sun, 18 Feb 2024 04:07:08 +0000\n"
                  "Received: from x by y; Mon, 19 Feb 2024 00:00:00 +0000\n"));
    EXPECT_EQ(f.receivedTime, 1708300800);
    EXPECT_EQ(f.writtenTime, 1708229228);
    // A Received without ";" or with a bad date leaves the start time.
    ASSERT_TRUE(interpret("Newsgroups: a\nReceived: from x by y\nDate: bad\n"));
    EXPECT_EQ(f.receivedTime, kStart);
    EXPECT_EQ(f.writtenTime, kStart);
    // The future is never too old; with TOSSBADMSGS an old article becomes bad.
    ASSERT_TRUE(interpret("Newsgroups: a\nDate: Fri, 01 Jan 2027 00:00:00 +0000\n"));
    ctx.config.tossBadMsgs = 1;
    ASSERT_TRUE(interpret("Newsgroups: a\nDate: Sun, 18 Feb 2024 04:07:08 +0000\n"));
    EXPECT_TRUE(f.isBad);
    // An article without newsgroups now goes on as a bad one, with a single blank in place of the
    // group list.
    ASSERT_TRUE(interpret("Subject: no groups\n"));
    EXPECT_TRUE(f.isBad);
    EXPECT_EQ(f.newsgroups, " ");
}

// The calls build on each other: the first records the id, and the later ones find it in the same
// database.
TEST_F(Interpretation, DupeCheck) {
    test::ScratchDir dir;
    ctx.state.dupe = openDupeDatabase(dir.path());
    ASSERT_TRUE(ctx.state.dupe);
    ASSERT_TRUE(interpret("Newsgroups: a\nMessage-ID: <same@x>\n"));
    EXPECT_TRUE(f.idRecordedHere);
    EXPECT_FALSE(interpret("Newsgroups: a\nMessage-ID: <same@x>\n"));
    EXPECT_NE(console.err.find("WARNING: dupe message (MsgID: '<same@x>')"), std::string::npos);
    ctx.config.tossDupes = 1;
    ASSERT_TRUE(interpret("Newsgroups: a\nMessage-ID: <same@x>\n"));
    EXPECT_TRUE(f.isDupe);
    // The id was recorded by the first call and not by this one, so a known id never sets this
    // flag.
    EXPECT_FALSE(f.idRecordedHere);
    // Known and too old, dupes tossed but bad messages not: dropped at the age check.
    ctx.config.maxAge = 86400;
    console.err.clear();
    EXPECT_FALSE(interpret("Newsgroups: a\nMessage-ID: <same@x>\nDate: 1 Jan 2024 00:00:00 GMT\n"));
    // The dupe check has to log before the age check. If its warning were missing, find() would
    // return npos, the largest value, and the comparison would fail as well.
    EXPECT_LT(console.err.find("dupe message"), console.err.find("older than 1 days"));
    // Mail is never looked up.
    ASSERT_TRUE(interpret("From: a\nMessage-ID: <same@x>\n", &box));
    EXPECT_FALSE(f.isDupe);
    // The database is closed while its scratch directory still exists, since `dir` is destroyed at
    // the end of the test.
    closeDupeDatabase(*ctx.state.dupe);
}

// Two forms can be split: an address followed by a name in parentheses, and a quoted name followed
// by an address in angle brackets. An empty name makes either form fail.
TEST(SplitNameAndAddress, Forms) {
    struct Case {
        std::string in;
        int ok;
        std::string name, address, left;
    } cases[] = {
        {"joe@x.org (Joe User)", 1, "Joe User", "joe@x.org", ""},
        {"  joe@x.org  (  Joe  )  ", 1, "Joe", "joe@x.org", ""},
        {"\"Joe User\" <joe@x.org>", 1, "Joe User", "joe@x.org", ""},
        {"Joe User <joe@x.org>", 0, "", "", "Joe User "},
        {"\"\" <joe@x.org>", 0, "", "", "\"\" "},
        {"joe@x.org", 0, "", "", "joe@x.org"},
        {"joe@x.org ()", 0, "", "", "joe@x.org ()"},
        {"<>", 0, "", "", "<>"},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        std::string_view name, address;
        EXPECT_EQ(splitNameAndAddress(text, name, address), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(name, c.name) << c.in;
            EXPECT_EQ(address, c.address) << c.in;
        } else {
            EXPECT_EQ(text, c.left) << c.in;
        }
    }
}

}  // namespace
}  // namespace tanvik
