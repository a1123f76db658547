// "tanvik SCAN" sending netmail through exim as a sendmail (-t -i) into a
// private exim's mailboxes: the recipients come from the To, Cc and Bcc
// lines the gateway writes, and a mail exim refuses is not sent again.
#include <algorithm>

#include "config/program_version.h"
#include "gateway_site.h"
#include "msgbase/msg_header.h"
#include "peer_fixture.h"

namespace tanvik::test {
namespace {

struct MailCase {
    const char* name;
    std::string toName;
    std::string subject;
    std::string text;  // LF line ends
    std::string body;  // as delivered
    std::vector<std::string> mailboxes;
    std::map<std::string, std::string> headers;  // as delivered
};

const MailCase kCases[] = {
    {"To, Cc and Bcc lines at the start of the text",
     "UUCP",
     "Meeting",
     "To: alice@example.com\nCc: carol@example.org\nBcc: dave@example.com\nSee you at eight.\n",
     "See you at eight.\n",
     {"alice", "carol", "dave"},
     {{"To", " alice@example.com"}, {"Cc", " carol@example.org"}}},
    {"the addressee name as the recipient",
     "bob@example.net",
     "Hello",
     "Hello Bob.\n",
     "Hello Bob.\n",
     {"bob"},
     {{"To", "bob@example.net"}}},
    {"several recipients in one To line",
     "UUCP",
     "Both",
     "To: erin@example.com, frank@example.com\nHi both.\n",
     "Hi both.\n",
     {"erin", "frank"},
     {{"To", " erin@example.com, frank@example.com"}}},
    {"a recipient exim refuses", "UUCP", "Refused", "To: not an address\nLost?\n", "", {}, {}},
};

const char* const kMailboxes[] = {"alice", "bob", "carol", "dave", "erin", "frank"};

std::string crLines(std::string text) {
    std::replace(text.begin(), text.end(), '\n', '\r');
    return text;
}

class EximDeliversMail : public PeerTest {
  protected:
    EximDeliversMail() : PeerTest(false, true) {}
};

// One SCAN hands every netmail to exim. Each mailbox must then hold
// exactly the mails addressed to it, with the gateway's headers and no Bcc
// line; the netmail sent is marked Sent, the refused one is marked Orphan
// (its author has a notice: see exim_refusal_test.cpp) and the next SCAN
// neither tries it again nor delivers anything twice.
TEST_F(EximDeliversMail, RecipientsFromToCcAndBcc) {
    PrivateExim exim(scratch_ / "exim", {std::begin(kMailboxes), std::end(kMailboxes)});
    GatewaySite site(scratch_ / "site", "2:240/5", "gate.example.org",
                     "RMAIL " + exim.sendmailCommand() + "\n");
    int serial = 0;
    for (const MailCase& c : kCases) {
        FidoMessage m;
        m.to = c.toName;
        m.subject = c.subject;
        m.attr = "0x101";  // Private, Local: written here, not yet sent
        m.control = "\x01MSGID: 2:240/100 0000010" + std::to_string(++serial);
        m.text = crLines(c.text);
        site.post(kNetmail, m);
    }

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("SCAN run " + std::to_string(run));
        RunResult r = site.run("SCAN");
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

        for (const char* mailbox : kMailboxes) {
            SCOPED_TRACE(mailbox);
            std::vector<std::string> mails = mboxMessages(exim.mailbox(mailbox));
            std::vector<const MailCase*> expected;
            for (const MailCase& c : kCases) {
                if (std::find(c.mailboxes.begin(), c.mailboxes.end(), mailbox) != c.mailboxes.end())
                    expected.push_back(&c);
            }
            ASSERT_EQ(mails.size(), expected.size()) << exim.diagnostics() << site.log();
            for (size_t i = 0; i < mails.size(); ++i) {
                const MailCase& c = *expected[i];
                SCOPED_TRACE(c.name);
                RfcMessage mail = parseRfcMessage(mails[i]);
                auto& h = mail.headers;
                EXPECT_EQ(h["From"], "joe@gate.example.org (Joe User)");
                EXPECT_EQ(h["Reply-To"], "joe@gate.example.org (Joe User)");
                EXPECT_EQ(h["Subject"], c.subject);
                EXPECT_EQ(h["X-Gateway"], std::string(kProgramId));
                EXPECT_TRUE(h["Message-ID"].starts_with("<MSGID_2=3A240=2F100_0000010"))
                    << h["Message-ID"];
                for (const auto& [name, value] : c.headers) EXPECT_EQ(h[name], value) << name;
                EXPECT_EQ(mails[i].find("\nBcc:"), std::string::npos) << mails[i];
                EXPECT_EQ(mail.body, c.body);
            }
        }
        // Nothing reached anyone else; exim told the envelope sender (the
        // user the gateway runs as) once about the refused mail.
        std::vector<std::string> others = mboxMessages(exim.mailbox(PrivateExim::kUnlisted));
        ASSERT_EQ(others.size(), 1u) << exim.diagnostics();
        for (const std::string& other : others) {
            RfcMessage bounce = parseRfcMessage(other);
            EXPECT_EQ(bounce.headers["Auto-Submitted"], "auto-replied") << other;
            EXPECT_EQ(bounce.headers["References"], "<MSGID_2=3A240=2F100_00000104@fidonet.org>");
        }

        for (size_t n = 1; n <= std::size(kCases); ++n) {
            const MailCase& c = kCases[n - 1];
            SCOPED_TRACE(c.name);
            auto shown = site.show(kNetmail, static_cast<int>(n));
            ASSERT_TRUE(shown);
            bool delivered = !c.mailboxes.empty();
            EXPECT_EQ((shown->attributes & kAttrSent) != 0, delivered);
            EXPECT_EQ((shown->attributes & kAttrLocal) != 0, !delivered);
            EXPECT_EQ((shown->attributes & kAttrOrphan) != 0, !delivered);
        }
    }
}

}  // namespace
}  // namespace tanvik::test
