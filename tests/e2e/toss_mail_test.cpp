// "tanvik TOSS" over MAILBOX files, in scratch sites; the netmail area is
// read back through the message engine.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "msgbase/msgapi.h"
#include "toss_site.h"

namespace tanvik::test {
namespace {

std::string mail(const std::string& subject, const std::string& id) {
    return "From: Alice Example <alice@example.com>\r\n"
           "To: sysop@uucp.example.org\r\n"
           "Subject: " +
           subject +
           "\r\n"
           "Date: Tue, 15 Dec 2026 10:00:00 +0100\r\n"
           "Message-ID: <" +
           id +
           "@example.com>\r\n"
           "\r\n"
           "Hello,\r\nthis is " +
           subject + ".\r\n";
}

// The log from the mail half on.
// The mailbox part of the log, without the line that announces the netmail
// area a first toss creates.
std::string mailboxPart(const std::string& log) {
    size_t at = log.find("processing mailboxes");
    if (at == std::string::npos) return std::string();
    std::string part;
    for (size_t start = at; start < log.size();) {
        size_t end = log.find('\n', start);
        end = end == std::string::npos ? log.size() : end + 1;
        std::string line = log.substr(start, end - start);
        if (line.find("WARNING: created area '") == std::string::npos) part += line;
        start = end;
    }
    return part;
}

const std::string kSeparator = "\x01\x01\x01\x01\r\n";

const char* const kMailConfig =
    "MAILBOX 2:240/7.3 mail/sysop.box John Sysop\n"
    "NETMAIL NETMAIL\n";

std::vector<StoredMessage> netmail(const TossSite& site) {
    auto area = site.area("msgbase/netmail", false, false);
    return area ? *area : std::vector<StoredMessage>{};
}

// A mailbox of several megabytes is read in pieces: mails that straddle
// the pieces arrive whole, each once.
TEST(TossMail, LargeMailboxIsReadInPieces) {
    TossSite site(kMailConfig);
    std::string body;
    for (int line = 0; body.size() < 700 * 1024; ++line)
        body += "Line " + std::to_string(line) + " of a long mail.\r\n";
    std::string box;
    for (int k = 1; k <= 4; ++k) {
        if (k > 1) box += kSeparator;
        box += mail("Mail " + std::to_string(k), "big" + std::to_string(k)) + body;
    }
    site.write("mail/sysop.box", box);
    RunResult r = site.toss();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_FALSE(site.exists("mail/sysop.box"));
    std::vector<StoredMessage> stored = netmail(site);
    ASSERT_EQ(stored.size(), 4u);
    for (size_t k = 0; k < stored.size(); ++k) {
        EXPECT_EQ(std::string(stored[k].header.subject), "Mail " + std::to_string(k + 1));
        EXPECT_NE(stored[k].text.find("Line 0 of a long mail.\r"), std::string::npos);
        size_t last = body.rfind("Line ");
        std::string lastLine = body.substr(last, body.find('\r', last) - last);
        EXPECT_NE(stored[k].text.find(lastLine + "\r"), std::string::npos) << lastLine;
    }
}

// Three mails with CR LF line ends between lines of SOH bytes: three
// private netmail messages to the mailbox's user and address, no CR left
// in the bodies but the FidoNet line ends, and the mailbox deleted.
TEST(TossMail, MailboxIntoNetmail) {
    TossSite site(kMailConfig);
    site.write("mail/sysop.box", mail("First", "m1") + kSeparator + mail("Second", "m2") +
                                     kSeparator + kSeparator + mail("Third", "m3"));
    RunResult r = site.toss();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_FALSE(site.exists("mail/sysop.box"));

    std::vector<StoredMessage> msgs = netmail(site);
    ASSERT_EQ(msgs.size(), 3u);
    const char* subjects[] = {"First", "Second", "Third"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_STREQ(msgs[i].header.subject, subjects[i]);
        EXPECT_STREQ(msgs[i].header.toName, "sysop@uucp.example.org");
        EXPECT_EQ(msgs[i].header.destAddress, (FtnAddress{2, 240, 7, 3}));
        EXPECT_NE(msgs[i].header.attributes & kAttrPrivate, 0u);
        EXPECT_TRUE(contains(msgs[i].text, "Hello,\rthis is " + std::string(subjects[i]) + ".\r"))
            << msgs[i].text;
    }

    EXPECT_TRUE(contains(r.out, "\nProcessing mailboxes:\n\n")) << r.out;
    // Two separator lines in a row leave no message between them.
    EXPECT_TRUE(contains(r.out, "  3 messages found - 3 tossed\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "  mail/sysop.box deleted\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "1 mailboxes and 3 messages tossed in ")) << r.out;
    std::string log = site.log();
    EXPECT_TRUE(contains(log, "TNVK processing mailboxes\r\n")) << log;
    EXPECT_TRUE(contains(log, "TNVK   tossing 'mail/sysop.box'\r\n")) << log;
    EXPECT_TRUE(contains(log, "TNVK     mailbox in MMDF format\r\n")) << log;
    EXPECT_TRUE(contains(log, "TNVK     3 messages tossed\r\n")) << log;
    EXPECT_FALSE(contains(mailboxPart(log), "WARNING")) << log;
    EXPECT_TRUE(contains(log, "TNVK   deleting 'mail/sysop.box'\r\n")) << log;
    EXPECT_TRUE(contains(log, "TNVK   1 mailboxes tossed\r\n")) << log;
}

// A Unix mbox as the delivery agents write it: each mail after a "From "
// line and followed by an empty line, body lines that began with "From "
// quoted. Every mail is a message of its own, with its body as it was sent.
TEST(TossMail, MboxMailbox) {
    TossSite site(kMailConfig);
    auto lf = [](std::string text) {
        text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
        return text;
    };
    const std::string envelope = "From alice@example.com Tue Dec 15 10:00:00 2026\n";
    std::string quoted = lf(mail("Quoted", "q1")) + ">From the start\n>>From a quote\n";
    std::string soh = lf(mail("Forwarded", "f1")) + "\x01MSGID: 2:240/5 12345678\nend\n";
    site.write("mail/sysop.box", envelope + lf(mail("First", "m1")) + "\n" + envelope + quoted +
                                     "\n" + envelope + soh + "\n" + envelope +
                                     lf(mail("Last", "m4")) + "\n");
    RunResult r = site.toss();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_FALSE(site.exists("mail/sysop.box"));
    EXPECT_FALSE(site.exists("mail/sysop.box.lock"));

    std::vector<StoredMessage> msgs = netmail(site);
    ASSERT_EQ(msgs.size(), 4u);
    const char* subjects[] = {"First", "Quoted", "Forwarded", "Last"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_STREQ(msgs[i].header.subject, subjects[i]);
        EXPECT_FALSE(contains(msgs[i].text, "From alice@example.com Tue")) << msgs[i].text;
    }
    EXPECT_TRUE(contains(msgs[1].text, "\rFrom the start\r>From a quote\r")) << msgs[1].text;
    // A forwarded kludge line stays visible, as text.
    EXPECT_TRUE(contains(msgs[2].text, "\r@MSGID: 2:240/5 12345678\rend\r")) << msgs[2].text;
    // The empty line that ends each mail in the mailbox is not part of it.
    EXPECT_TRUE(contains(msgs[3].text, "this is Last.\r\r\x01Via")) << msgs[3].text;
    EXPECT_TRUE(contains(r.out, "  4 messages found - 4 tossed\n")) << r.out;
    std::string log = site.log();
    EXPECT_TRUE(contains(log, "TNVK     mailbox in mbox format\r\n")) << log;
    EXPECT_FALSE(contains(mailboxPart(log), "WARNING")) << log;
}

// BACKUPEXT: the tossed mailbox is renamed, replacing an older backup; a
// mailbox whose messages were all rejected is still renamed; a separator
// at the end leaves nothing behind it.
TEST(TossMail, BackupRenameAndRejectedPieces) {
    TossSite site(std::string(kMailConfig) + "MAILBOX 2:240/7 mail/second John Second\n" +
                  "BACKUPEXT bak\n");
    site.write("mail/sysop.bak", "an older backup");
    std::string box = mail("Only", "o1") + kSeparator;
    site.write("mail/sysop.box", box);
    site.write("mail/second", "no header at all");
    RunResult r = site.toss();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_FALSE(site.exists("mail/sysop.box"));
    // The backup is the mailbox as it was read.
    EXPECT_EQ(site.read("mail/sysop.bak"), box);
    EXPECT_FALSE(site.exists("mail/second"));
    EXPECT_EQ(site.read("mail/second.bak"), "no header at all");
    EXPECT_TRUE(contains(r.out, "  1 messages found - 1 tossed\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "  1 messages found - 0 tossed\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "  mail/sysop.box renamed to mail/sysop.bak\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "2 mailboxes and 1 messages tossed in ")) << r.out;
    // The log tells the sysop where the mailbox went, never that it was deleted.
    std::string log = site.log();
    EXPECT_TRUE(contains(log, "TNVK   'mail/sysop.box' renamed to 'mail/sysop.bak'\r\n")) << log;
    EXPECT_TRUE(contains(log, "TNVK   'mail/second' renamed to 'mail/second.bak'\r\n")) << log;
    EXPECT_FALSE(contains(log, "deleting")) << log;
    EXPECT_FALSE(contains(site.log(), "invalid message header in 'mail/sysop.box'")) << site.log();
    EXPECT_TRUE(contains(site.log(), "invalid message header in 'mail/second'")) << site.log();
    EXPECT_EQ(netmail(site).size(), 1u);
}

// A mailbox that already carries the backup extension cannot be renamed to
// itself: it is reported and removed, so its mail is not tossed twice.
TEST(TossMail, MailboxNamedLikeItsBackup) {
    TossSite site("MAILBOX 2:240/7 mail/sysop.bak John Sysop\nNETMAIL NETMAIL\nBACKUPEXT bak\n");
    site.write("mail/sysop.bak", mail("Once", "once"));
    RunResult r = site.toss();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_FALSE(site.exists("mail/sysop.bak"));
    EXPECT_TRUE(
        contains(site.log(), "could not rename 'mail/sysop.bak' to  'mail/sysop.bak' (code 17)"))
        << site.log();
    EXPECT_TRUE(contains(site.log(), "TNVK   deleting 'mail/sysop.bak'\r\n")) << site.log();
    EXPECT_FALSE(contains(site.log(), "renamed")) << site.log();
    EXPECT_EQ(netmail(site).size(), 1u);
}

// Mailboxes that cannot be read, and configurations without a netmail area.
TEST(TossMail, FailureRows) {
    {
        SCOPED_TRACE("missing mailbox");
        TossSite site(kMailConfig);
        RunResult r = site.toss();
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(contains(site.log(), "TNVK mailbox 'mail/sysop.box' is empty\r\n"))
            << site.log();
        EXPECT_TRUE(contains(r.out, "0 mailboxes and 0 messages tossed in ")) << r.out;
    }
    {
        SCOPED_TRACE("a directory in place of the mailbox");
        TossSite site(kMailConfig);
        ::mkdir(site.path("mail/sysop.box").c_str(), 0755);
        RunResult r = site.toss();
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(
            contains(site.log(), "'mail/sysop.box' is a link or not a regular file, left alone"))
            << site.log();
        struct stat st;
        EXPECT_EQ(::stat(site.path("mail/sysop.box").c_str(), &st), 0);
    }
    {
        SCOPED_TRACE("mailbox locked by a delivery agent");
        TossSite site(kMailConfig);
        site.write("mail/sysop.box", mail("Locked", "l1"));
        // flock(1) holds an exclusive lock while tanvik runs.
        RunResult r = runProgram({"flock", "-x", site.path("mail/sysop.box"), TANVIK_BIN, "TOSS"},
                                 site.path(""));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(site.exists("mail/sysop.box"));
        EXPECT_TRUE(contains(site.log(), "could not open mailbox 'mail/sysop.box' (code 11)"))
            << site.log();
        EXPECT_TRUE(netmail(site).empty());
    }
    {
        SCOPED_TRACE("mailbox dot-locked by a delivery agent");
        TossSite site(kMailConfig);
        site.write("mail/sysop.box", mail("Locked", "l1"));
        site.write("mail/sysop.box.lock", "");
        RunResult r = site.toss();
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(site.exists("mail/sysop.box"));
        EXPECT_TRUE(site.exists("mail/sysop.box.lock"));
        EXPECT_TRUE(contains(site.log(), "could not open mailbox 'mail/sysop.box' (code 11)"))
            << site.log();
        EXPECT_TRUE(netmail(site).empty());
    }
    {
        SCOPED_TRACE("no NETMAIL setting");
        TossSite site("MAILBOX 2:240/7 mail/sysop.box John Sysop\n");
        site.write("mail/sysop.box", mail("Kept", "k1"));
        RunResult r = site.toss();
        EXPECT_EQ(r.exitCode, 255);
        EXPECT_TRUE(contains(r.err, "ERROR: cannot toss mail without a netmail area")) << r.err;
        EXPECT_TRUE(site.exists("mail/sysop.box"));
    }
    {
        SCOPED_TRACE("NETMAIL not in the Squish configuration");
        TossSite site("MAILBOX 2:240/7 mail/sysop.box John Sysop\nNETMAIL ELSEWHERE\n");
        site.write("mail/sysop.box", mail("Kept", "k1"));
        RunResult r = site.toss();
        EXPECT_EQ(r.exitCode, 255);
        EXPECT_TRUE(contains(r.err, "ERROR: netmail area 'ELSEWHERE' not found in 'SQUISH.CFG'"))
            << r.err;
        EXPECT_TRUE(site.exists("mail/sysop.box"));
    }
}

// A netmail area the message base cannot take: the mailbox is kept, not
// renamed, and the log says so; the next run tosses it.
TEST(TossMail, WriteFailureKeepsTheMailbox) {
    TossSite site(std::string(kMailConfig) + "BACKUPEXT bak\n");
    site.write("msgbase/netmail", "a file where the *.MSG directory belongs");
    site.write("mail/sysop.box", mail("Precious", "p1"));
    RunResult r = site.toss();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(site.exists("mail/sysop.box"));
    EXPECT_FALSE(site.exists("mail/sysop.bak"));
    EXPECT_TRUE(contains(site.log(), "TNVK WARNING: keeping 'mail/sysop.box' for the next run\r\n"))
        << site.log();

    ::unlink(site.path("msgbase/netmail").c_str());
    r = site.toss();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(site.exists("mail/sysop.bak"));
    std::vector<StoredMessage> msgs = netmail(site);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_STREQ(msgs[0].header.subject, "Precious");
}

}  // namespace
}  // namespace tanvik::test
