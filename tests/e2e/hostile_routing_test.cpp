// "tanvik TOSS" over articles and mails whose headers try to choose where
// they go or to exhaust memory, run as a sysop would run it in scratch
// sites: one row per fault, checked on the areas and the log.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "toss_site.h"

namespace tanvik::test {
namespace {

// An area of every kind, each with a tag a poster can name as a newsgroup.
const char* const kEveryKind =
    "NetArea   NETMAIL     msgbase/netmail\n"
    "EchoArea  ALT.TEST    msgbase/alttest -$m500\n"
    "LocalArea SYSOP.ONLY  msgbase/sysop   -$\n"
    "BadArea   BAD_MSGS    msgbase/bad     -$\n"
    "DupeArea  DUPES       msgbase/dupes   -$\n";

// Every row's site starts from this text and the row's extraConfig is appended to it, so it has to
// end in a line break. It names a bad area but leaves out TOSSBADMSGS, which the rows add when
// they want that area used.
const char* const kConfig =
    "NEWSINBOUND inbound/*\n"
    "DUPECHECKDIR dupes\n"
    "NETMAIL NETMAIL\n"
    "MAILBOX 2:240/5.1 mail/sysop John Sysop\n"
    "BADAREA BAD_MSGS\nDUPEAREA DUPES\nTOSSDUPES\n";

// The field order is the order of the five numbers in each row's expected value and of the
// initialisers in counts(); a new area has to be added at the same place in all of them.
struct Counts {
    size_t netmail, alttest, sysop, bad, dupes;
    bool operator==(const Counts&) const = default;
};

// Lets gtest print both sides by area name when the comparison of counts fails.
std::ostream& operator<<(std::ostream& out, const Counts& c) {
    return out << "{netmail " << c.netmail << ", alt.test " << c.alttest << ", sysop.only "
               << c.sysop << ", bad " << c.bad << ", dupes " << c.dupes << "}";
}

// An area that can't be read gives an empty list, so a missing area counts as zero messages. A
// check that indexes the result has to assert its size first.
std::vector<StoredMessage> messages(const TossSite& site, const char* path, bool squish,
                                    bool echo = true) {
    auto area = site.area(path, squish, echo);
    return area ? *area : std::vector<StoredMessage>{};
}

// The squish flags follow kEveryKind: the areas with -$ are read as Squish, and netmail, which has
// none, as *.MSG and not as echo.
Counts counts(const TossSite& site) {
    return {messages(site, "msgbase/netmail", false, false).size(),
            messages(site, "msgbase/alttest", true).size(),
            messages(site, "msgbase/sysop", true).size(),
            messages(site, "msgbase/bad", true).size(),
            messages(site, "msgbase/dupes", true).size()};
}

// A header of tiny lines a little over `bytes`, between an early and a late
// marker header.
std::string tinyLines(size_t bytes) {
    // The early marker is 14 bytes and each pass adds 2, so for 65536 the loop stops at 65538
    // bytes, after 32762 tiny lines.
    std::string lines = "X-Early: kept\n";
    while (lines.size() <= bytes) lines += "a\n";
    // This marker starts past `bytes`, so finding it in a stored message would mean that the
    // header was not cut at the limit.
    return lines + "X-Late: never kept\n";
}

struct Row {
    const char* fault;
    std::string extraConfig;
    std::function<void(TossSite&)> before;  // earlier runs, files to toss
    // The state after the last toss, including what earlier runs in `before` stored.
    Counts expected;
    // Each text is searched for on its own. A warning is split in two where a path or a byte count
    // stands in the middle.
    std::vector<std::string> logged;
    std::function<void(const TossSite&)> check;  // more checks, or none
};

TEST(HostileRouting, HeadersCannotChooseAreasOrExhaustMemory) {
    const Row rows[] = {
        {"Newsgroups naming netmail, local, bad and dupe areas reach echo and local only",
         "TOSSBADMSGS\n",
         [](TossSite& site) {
             NewsArticle a;
             a.newsgroups = "alt.test,netmail,sysop.only,bad_msgs,dupes";
             a.messageId = "<every.kind@example.org>";
             site.write("inbound/batch", rnewsBatch({a.text()}));
         },
         {0, 1, 1, 0, 0},
         {},
         nullptr},
        {"a group named 900 times is one message and leaves -$m500 its older messages",
         "TOSSBADMSGS\n",
         [](TossSite& site) {
             std::vector<std::string> older;
             for (int i = 0; i < 3; ++i) {
                 NewsArticle a;
                 a.newsgroups = "alt.test";
                 a.subject = "Older " + std::to_string(i);
                 a.messageId = "<older" + std::to_string(i) + "@example.org>";
                 older.push_back(a.text());
             }
             site.write("inbound/older", rnewsBatch(older));
             // The older messages need a run of their own, so that they are already in the area
             // when the flood arrives.
             RunResult first = site.toss();
             ASSERT_EQ(first.exitCode, 0) << first.err;
             NewsArticle flood;
             flood.subject = "Flood";
             flood.messageId = "<flood@example.org>";
             // Three spellings take turns, 300 times each, so the names must be matched without
             // regard to case to count as one group. The expected 4 is the three older messages
             // plus one flood.
             for (int i = 0; i < 900; ++i) {
                 flood.newsgroups += i == 0 ? "" : ",";
                 flood.newsgroups += i % 3 == 0 ? "alt.test" : i % 3 == 1 ? "ALT.TEST" : "Alt.Test";
             }
             site.write("inbound/batch", rnewsBatch({flood.text()}));
         },
         {0, 4, 0, 0, 0},
         {},
         [](const TossSite& site) {
             auto alt = messages(site, "msgbase/alttest", true);
             ASSERT_EQ(alt.size(), 4u);
             EXPECT_STREQ(alt[0].header.subject, "Older 0");
             EXPECT_STREQ(alt[3].header.subject, "Flood");
         }},
        {"an oversize header in a batch goes to the bad area",
         "TOSSBADMSGS\n",
         [](TossSite& site) {
             NewsArticle a;
             a.newsgroups = "alt.test";
             a.messageId = "<big.news@example.org>";
             std::string text = a.text();
             // The position is just after the line break of the last header, before the empty
             // line. The inserted lines end in a break themselves, so they extend the header and
             // the body stays separate.
             text.insert(text.find("\n\n") + 1, tinyLines(1000000));
             site.write("inbound/batch", rnewsBatch({text}));
         },
         {0, 0, 0, 1, 0},
         {"WARNING: message header of ", "/inbound/batch' exceeds the limit of 1000000 bytes"},
         [](const TossSite& site) {
             auto bad = messages(site, "msgbase/bad", true);
             ASSERT_EQ(bad.size(), 1u);
             EXPECT_TRUE(contains(bad[0].control, "\x01RFC-X-Early: kept")) << bad[0].control;
             EXPECT_FALSE(contains(bad[0].control, "X-Late"));
             // Two lines of 15 characters each, CR included: the body survives although the header
             // was cut.
             EXPECT_EQ(bad[0].text.substr(0, 30), "Body line one.\rBody line two.\r");
         }},
        {"an oversize header in a mailbox goes to the bad area",
         "TOSSBADMSGS\nMAXHEADERSIZE 65536\n",
         [](TossSite& site) {
             // Subject comes after the filler and so lies beyond the limit, while From and To
             // stand before it.
             site.write("mail/sysop", "From: alice@example.com\nTo: sysop@uucp.example.org\n" +
                                          tinyLines(65536) + "Subject: Big\n\nMail body\n");
         },
         {0, 0, 0, 1, 0},
         {"WARNING: message header of ", " bytes in 'mail/sysop' exceeds the limit of 65536 bytes"},
         [](const TossSite& site) {
             auto bad = messages(site, "msgbase/bad", true);
             ASSERT_EQ(bad.size(), 1u);
             EXPECT_TRUE(contains(bad[0].control, "\x01RFC-X-Early: kept")) << bad[0].control;
             EXPECT_FALSE(contains(bad[0].control, "X-Late"));
             EXPECT_EQ(bad[0].text.substr(0, 10), "Mail body\r");
             EXPECT_FALSE(site.exists("mail/sysop"));
         }},
        {"an oversize mail without a bad area in use reaches netmail with its header cut",
         "MAXHEADERSIZE 65536\n",
         [](TossSite& site) {
             // The same mail as in the row above; the missing TOSSBADMSGS alone turns the result
             // from bad area to netmail.
             site.write("mail/sysop", "From: alice@example.com\nTo: sysop@uucp.example.org\n" +
                                          tinyLines(65536) + "Subject: Big\n\nMail body\n");
         },
         {1, 0, 0, 0, 0},
         {"WARNING: message header of ", " bytes in 'mail/sysop' exceeds the limit of 65536 bytes"},
         [](const TossSite& site) {
             auto mail = messages(site, "msgbase/netmail", false, false);
             ASSERT_EQ(mail.size(), 1u);
             EXPECT_TRUE(contains(mail[0].control, "\x01RFC-X-Early: kept")) << mail[0].control;
             EXPECT_FALSE(contains(mail[0].control, "X-Late"));
             // The address of the MAILBOX line in kConfig, so a cut header still reaches the
             // mailbox's owner.
             EXPECT_EQ(mail[0].header.destAddress, (FtnAddress{2, 240, 5, 1}));
             EXPECT_EQ(mail[0].text.substr(0, 10), "Mail body\r");
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fault);
        TossSite site(kConfig + row.extraConfig, kEveryKind);
        row.before(site);  // an ASSERT in a row's function ends that function only
        RunResult r = site.toss();
        // A failure here ends the whole test, and the remaining rows don't run.
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        // This tells something only for rows that write a batch; the mailbox rows never create the
        // file.
        EXPECT_FALSE(site.exists("inbound/batch"));
        EXPECT_EQ(counts(site), row.expected);
        std::string log = site.log();
        for (const std::string& text : row.logged) EXPECT_TRUE(contains(log, text)) << log;
        // A row with nullptr holds an empty function, which tests false here; calling it would
        // throw.
        if (row.check) row.check(site);
    }
}

}  // namespace
}  // namespace tanvik::test
