// "tanvik TOSS" over mailboxes that a private exim filled, in mbox and in
// MMDF: every mail comes out once, with its header fields, date and body as
// sent, and nothing is warned about; exim keeps out of a mailbox while the
// gateway holds it.
#include <algorithm>
#include <filesystem>

#include "msgbase/msgapi.h"
#include "peer_fixture.h"
#include "peer_support.h"
#include "toss/mailbox_lock.h"

namespace tanvik::test {
namespace {

struct Mail {
    const char* kind;
    std::string from, to, subject, date;
    std::string otherHeaders;  // whole lines
    std::string body;          // LF line ends
    DosStamp written;          // the date in UTC
    std::string idPart() const {
        std::string id = kind;
        std::replace(id.begin(), id.end(), ' ', '.');
        return id;
    }
    std::string text() const {
        return "From: " + from + "\nTo: " + to + "\nSubject: " + subject + "\nDate: " + date +
               "\nMessage-ID: <" + idPart() + "@example.org>\n" + otherHeaders + "\n" + body;
    }
};

DosStamp utc(unsigned year, unsigned month, unsigned day, unsigned h, unsigned m, unsigned s) {
    return {static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day),
            static_cast<uint16_t>((h << 11) | (m << 5) | (s / 2))};
}

std::string manyRecipients() {
    std::string to = "Sysop <sysop@gate.example.org>";
    for (int i = 1; i <= 40; ++i) to += ",\n user" + std::to_string(i) + "@example.com";
    return to;
}

const Mail kMails[] = {
    {"From lines in the body", "Alice Example <alice@example.com>", "sysop@gate.example.org",
     "Quoting", "Tue, 15 Dec 2026 10:00:00 +0100", "",
     "From the start of the body.\n\nFrom after an empty line,\nFrom inside a paragraph.\n"
     "  From indented.\n",
     utc(2026, 12, 15, 9, 0, 0)},
    {"a half-hour zone and SOH bytes in the body", "bob@example.net (Bob Builder)",
     "sysop@gate.example.org", "Forwarded FidoNet message", "Tue, 15 Dec 2026 18:04:56 +0530", "",
     "----- forwarded -----\n\x01MSGID: 2:240/5 1234abcd\nText with \x01 inside.\n"
     "\x01\x01\x01\x01 not a separator\n\x01PATH: 240/5\n",
     utc(2026, 12, 15, 12, 34, 56)},
    {"MIME multipart with 8-bit text", "=?UTF-8?Q?J=C3=BCrgen?= <juergen@example.de>",
     "Sysop <sysop@gate.example.org>",
     "Gr\xc3\xbc\xc3\x9f"
     "e aus K\xc3\xb6ln",
     "Wed, 16 Dec 2026 09:30:00 -0330",
     "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b1\"\n",
     "This is a MIME message.\n\n--b1\nContent-Type: text/plain; charset=UTF-8\n"
     "Content-Transfer-Encoding: 8bit\n\nGr\xc3\xbc\xc3\x9f"
     "e, \xc3\xa4\xc3\xb6\xc3\xbc \xc3\x9f.\n\n--b1\n"
     "Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\n"
     "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n\n--b1--\n",
     utc(2026, 12, 16, 13, 0, 0)},
    {"a long line", "carol@example.org", "sysop@gate.example.org", "Long",
     "Wed, 16 Dec 2026 10:00:00 +02:00", "", "Short line.\n" + std::string(5000, 'x') + "\nEnd.\n",
     utc(2026, 12, 16, 8, 0, 0)},
    {"Bcc to the sysop", "dave@example.com", "someone@example.com", "Blind copy",
     "Wed, 16 Dec 2026 11:00:00 +0000", "Bcc: sysop@gate.example.org\n", "You were not named.\n",
     utc(2026, 12, 16, 11, 0, 0)},
    {"many recipients", "erin@example.com", manyRecipients(), "To all of you",
     "Wed, 16 Dec 2026 12:00:00 -0800", "", "Hello everybody.\n", utc(2026, 12, 16, 20, 0, 0)},
    {"a body ending in an empty line", "frank@example.com", "sysop@gate.example.org", "Trailing",
     "Wed, 16 Dec 2026 13:00:00 +0000", "", "Last line, then an empty one.\n\n",
     utc(2026, 12, 16, 13, 0, 0)},
};

struct StoredMail {
    MsgHeader header;
    std::string text;
};

// The netmail area, read through the message API.
std::vector<StoredMail> readNetmail(const std::string& path) {
    static const int api = OpenApi();
    (void)api;
    std::vector<StoredMail> out;
    AreaHandle area = OpenArea(path, kOpenExisting, kTypeSquish);
    if (area == nullptr) return out;
    for (uint32_t n = 1; n <= messageCount(area); ++n) {
        MessageHandle msg = OpenMessage(area, kMsgRead, n);
        if (msg == nullptr) continue;
        StoredMail m;
        m.text.assign(static_cast<size_t>(std::max(GetTextLength(msg), 0)), '\0');
        ReadMessage(msg, &m.header, 0, static_cast<uint32_t>(m.text.size()), m.text.data(), 0,
                    nullptr);
        while (!m.text.empty() && m.text.back() == '\0') m.text.pop_back();
        CloseMessage(msg);
        out.push_back(std::move(m));
    }
    CloseArea(area);
    return out;
}

std::string crLines(std::string text) {
    std::replace(text.begin(), text.end(), '\n', '\r');
    return text;
}

// A header value as a FidoNet name field holds it: unfolded, at most 35 bytes.
std::string nameField(std::string value) {
    std::replace(value.begin(), value.end(), '\n', ' ');
    return value.substr(0, 35);
}

class EximFillsMailbox : public PeerTest,
                         public ::testing::WithParamInterface<PrivateExim::Format> {
  protected:
    EximFillsMailbox() : PeerTest(false, true) {}

    // A gateway site in the scratch directory whose MAILBOX is exim's
    // mailbox `name` and whose netmail area is msgbase/netmail.
    std::string site(const PrivateExim& exim, const std::string& name) {
        std::string dir = scratch_ / "site";
        std::filesystem::create_directories(dir + "/msgbase");
        writeFile(dir + "/TANVIK.CFG",
                  "GATEWAY 2:240/5\nSITE gate.example.org\nLOGFILE TANVIK.LOG\nLOGLEVEL 6\n"
                  "NETMAIL NETMAIL\nMAILBOX 2:240/100 " +
                      exim.mailboxPath(name) + " Joe Sysop\n");
        writeFile(dir + "/SQUISH.CFG", "NetArea NETMAIL msgbase/netmail -$\n");
        return dir;
    }
};

TEST_P(EximFillsMailbox, EveryMailTossedOnceAsSent) {
    PrivateExim exim(scratch_ / "exim", {"sysop"}, GetParam());
    for (const Mail& m : kMails) {
        RunResult r = exim.send(m.text());
        ASSERT_EQ(r.exitCode, 0) << m.kind << r.err << exim.diagnostics();
    }
    std::string dir = site(exim, "sysop");
    EnvOverride zone("TZ", "UTC0");
    RunResult r = runTanvik({"TOSS"}, dir);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

    std::string log = readFile(dir + "/TANVIK.LOG");
    std::string mailPart = log.substr(std::min(log.size(), log.find("processing mailboxes")));
    // The one warning allowed announces the netmail area this first toss creates.
    const std::string created = "WARNING: created area 'NETMAIL'";
    size_t warning = mailPart.find("WARNING");
    if (mailPart.compare(warning == std::string::npos ? 0 : warning, created.size(), created) ==
        0) {
        warning = mailPart.find("WARNING", warning + created.size());
    }
    EXPECT_EQ(warning, std::string::npos) << log;
    EXPECT_NE(mailPart.find(GetParam() == PrivateExim::Format::kMbox ? "mailbox in mbox format"
                                                                     : "mailbox in MMDF format"),
              std::string::npos)
        << log;
    std::string counts = "  " + std::to_string(std::size(kMails)) + " messages found - " +
                         std::to_string(std::size(kMails)) + " tossed\n";
    EXPECT_NE(r.out.find(counts), std::string::npos) << r.out;
    EXPECT_FALSE(fileExists(exim.mailboxPath("sysop")));
    EXPECT_FALSE(fileExists(exim.mailboxPath("sysop") + ".lock"));

    std::vector<StoredMail> stored = readNetmail(dir + "/msgbase/netmail");
    ASSERT_EQ(stored.size(), std::size(kMails));
    for (size_t i = 0; i < stored.size(); ++i) {
        const Mail& m = kMails[i];
        const MsgHeader& h = stored[i].header;
        SCOPED_TRACE(m.kind);
        EXPECT_EQ(h.fromName, nameField(m.from));
        EXPECT_EQ(h.toName, nameField(m.to));
        EXPECT_EQ(h.subject, m.subject);
        EXPECT_EQ(h.dateWritten, m.written);
        EXPECT_EQ(h.destAddress, (FtnAddress{2, 240, 100, 0}));
        // The body exactly (an SOH shown as '@', never a kludge), then the
        // Via line the gateway adds.
        std::string body = crLines(m.body);
        std::replace(body.begin(), body.end(), '\x01', '@');
        EXPECT_EQ(stored[i].text.substr(0, body.size() + 5), body + "\r\x01Via")
            << stored[i].text.substr(0, 300);
    }
}

// While the gateway holds a mailbox, exim does not write to it, and
// delivers once it is free: nothing is lost and nothing lands in a mailbox
// that is about to be removed.
TEST_P(EximFillsMailbox, EximWaitsForTheGatewaysLock) {
    PrivateExim exim(scratch_ / "exim", {"sysop"}, GetParam());
    ASSERT_EQ(exim.send(kMails[0].text()).exitCode, 0) << exim.diagnostics();
    std::string before = exim.mailbox("sysop");
    {
        MailboxLock lock;
        ASSERT_TRUE(lock.take(exim.mailboxPath("sysop")));
        ASSERT_EQ(exim.send(kMails[4].text()).exitCode, 0) << exim.diagnostics();
        EXPECT_EQ(exim.mailbox("sysop"), before);
        EXPECT_NE(exim.diagnostics().find("failed to lock mailbox"), std::string::npos)
            << exim.diagnostics();
    }
    ASSERT_EQ(exim.runQueue().exitCode, 0) << exim.diagnostics();

    std::string dir = site(exim, "sysop");
    RunResult r = runTanvik({"TOSS"}, dir);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    std::vector<StoredMail> stored = readNetmail(dir + "/msgbase/netmail");
    ASSERT_EQ(stored.size(), 2u) << exim.diagnostics();
    EXPECT_STREQ(stored[0].header.subject, kMails[0].subject.c_str());
    EXPECT_STREQ(stored[1].header.subject, kMails[4].subject.c_str());
}

INSTANTIATE_TEST_SUITE_P(Formats, EximFillsMailbox,
                         ::testing::Values(PrivateExim::Format::kMbox, PrivateExim::Format::kMmdf),
                         [](const auto& info) {
                             return info.param == PrivateExim::Format::kMbox ? "mbox" : "MMDF";
                         });

}  // namespace
}  // namespace tanvik::test
