// "tanvik SCAN" with exim as RMAIL when a mail does not go through at once.
// A mail exim refuses for good (exit 1) gives its author one notice netmail
// with exim's reason, and exim sees it no more. A delivery exim itself
// defers (the mailbox locked) is taken all the same: exim exits 0 with the
// mail in its queue and delivers it on its next queue run, so the netmail
// is sent, not retried. exim tells the caller no try-later exit code for
// mail on its standard input: it exits 1 as well when it cannot take the
// mail now (too little spool space, an ACL's defer). A mail with some good
// recipients besides the bad ones exits 0: exim delivers to the good ones
// and reports the bad ones to the envelope sender itself.
#include <algorithm>

#include "gateway_site.h"
#include "msgbase/msg_header.h"
#include "peer_fixture.h"
#include "toss/mailbox_lock.h"

namespace tanvik::test {
namespace {

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// How many mails exim has taken in ("<=" lines of its main log).
int eximReceived(const PrivateExim& exim) {
    std::string log = exim.diagnostics();
    int n = 0;
    for (size_t at = log.find(" <= "); at != std::string::npos; at = log.find(" <= ", at + 1)) {
        ++n;
    }
    return n;
}

class EximRefusal : public PeerTest {
  protected:
    EximRefusal() : PeerTest(false, true) {}
};

TEST_F(EximRefusal, RefusedRecipientGetsOneNoticeAndNoRetry) {
    PrivateExim exim(scratch_ / "exim", {"alice"});
    GatewaySite site(scratch_ / "site", "2:240/5", "gate.example.org",
                     "RMAIL " + exim.sendmailCommand() + "\n");
    FidoMessage refused;
    refused.to = "UUCP";
    refused.subject = "Refused";
    refused.attr = "0x101";
    refused.control = "\x01MSGID: 2:240/100 00000101";
    refused.text = "To: not an address\rCc: nor@this@one\rAre you there?\r";
    FidoMessage fine = refused;
    fine.subject = "Fine";
    fine.control = "\x01MSGID: 2:240/100 00000102";
    fine.text = "To: alice@example.com\rHello.\r";
    ASSERT_EQ(site.post(kNetmail, refused), 1);
    ASSERT_EQ(site.post(kNetmail, fine), 2);

    RunResult r = site.run("SCAN");
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const int taken = eximReceived(exim);
    std::string log = site.log();
    EXPECT_TRUE(contains(log, "returned with errorcode 1'")) << log;
    EXPECT_TRUE(contains(log, "  output: ")) << log;
    EXPECT_TRUE(contains(log,
                         "mail <MSGID_2=3A240=2F100_00000101@fidonet.org> refused for good, "
                         "notice written to 2:240/100.0"))
        << log;
    EXPECT_TRUE(contains(log, "1 sent, 1 refused, 0 deferred")) << log;
    ASSERT_EQ(mboxMessages(exim.mailbox("alice")).size(), 1u) << exim.diagnostics();

    ASSERT_EQ(site.count(kNetmail), 3);
    std::optional<ShownMessage> original = site.show(kNetmail, 1);
    ASSERT_TRUE(original);
    EXPECT_EQ(original->attributes & (kAttrSent | kAttrOrphan), kAttrOrphan);
    std::optional<ShownMessage> notice = site.show(kNetmail, 3);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->from, "TANVIK Gateway");
    EXPECT_EQ(notice->to, kUserName);
    EXPECT_EQ(notice->subject, "Undeliverable: Refused");
    EXPECT_EQ(notice->orig, "2:240/5.0");
    EXPECT_EQ(notice->dest, std::string(kUserAddress) + ".0");
    EXPECT_EQ(notice->attributes & ~kAttrUid, kAttrPrivate | kAttrLocal);
    EXPECT_EQ(shownKludge(notice->control, "REPLY"), " 2:240/100 00000101");
    EXPECT_TRUE(contains(notice->text, "  To: not an address\n  Cc: nor@this@one\n"))
        << notice->text;
    EXPECT_TRUE(contains(notice->text, "> Are you there?\n")) << notice->text;
    // exim's own words stand in the notice.
    std::string reason = notice->text.substr(notice->text.find("The mail system's reason:"));
    EXPECT_TRUE(contains(reason, "exim") || contains(reason, "address")) << notice->text;

    // The next SCAN hands exim nothing and writes no second notice.
    r = site.run("SCAN");
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(eximReceived(exim), taken) << exim.diagnostics();
    EXPECT_EQ(site.count(kNetmail), 3);
    EXPECT_TRUE(contains(site.log(), "0 sent, 0 refused, 0 deferred")) << site.log();
}

TEST_F(EximRefusal, DeliveryEximDefersIsSentAndDeliveredLater) {
    PrivateExim exim(scratch_ / "exim", {"alice"});
    GatewaySite site(scratch_ / "site", "2:240/5", "gate.example.org",
                     "RMAIL " + exim.sendmailCommand() + "\n");
    FidoMessage m;
    m.to = "alice@example.com";
    m.subject = "Later";
    m.attr = "0x101";
    m.control = "\x01MSGID: 2:240/100 00000201";
    m.text = "Held up.\r";
    ASSERT_EQ(site.post(kNetmail, m), 1);
    // A mail delivered before: the mailbox exists, and the gateway can lock it.
    ASSERT_EQ(exim.send("To: alice@example.com\nSubject: Before\n\nFirst.\n").exitCode, 0)
        << exim.diagnostics();
    const std::string before = exim.mailbox("alice");
    {
        MailboxLock lock;
        ASSERT_TRUE(lock.take(exim.mailboxPath("alice")));
        RunResult r = site.run("SCAN");
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_TRUE(contains(exim.diagnostics(), "failed to lock mailbox")) << exim.diagnostics();
        EXPECT_EQ(exim.mailbox("alice"), before);
    }
    EXPECT_TRUE(contains(site.log(), "1 sent, 0 refused, 0 deferred")) << site.log();
    std::optional<ShownMessage> shown = site.show(kNetmail, 1);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->attributes & (kAttrSent | kAttrOrphan), kAttrSent);
    EXPECT_EQ(site.count(kNetmail), 1);

    ASSERT_EQ(exim.runQueue().exitCode, 0) << exim.diagnostics();
    std::vector<std::string> mails = mboxMessages(exim.mailbox("alice"));
    ASSERT_EQ(mails.size(), 2u) << exim.diagnostics();
    EXPECT_TRUE(contains(mails[1], "Subject: Later\n")) << mails[1];

    RunResult r = site.run("SCAN");
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    ASSERT_EQ(exim.runQueue().exitCode, 0) << exim.diagnostics();
    EXPECT_EQ(mboxMessages(exim.mailbox("alice")).size(), 2u);
}

}  // namespace
}  // namespace tanvik::test
