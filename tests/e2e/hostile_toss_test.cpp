// "tanvik TOSS" of mails and articles that strangers wrote to plant FidoNet
// control lines, then "tanvik SCAN" with RMAIL and INEWS as recorders: every
// stored message, read back through the message engine and (in *.MSG areas)
// as the raw file another tosser reads, holds only the kludges the gateway
// writes, and nothing leaves in anybody's name.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "scan_site.h"

namespace tanvik::test {
namespace {

bool startsWithNoCase(const std::string& text, size_t at, const std::string& prefix) {
    if (text.size() - at < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (tolower(static_cast<unsigned char>(text[at + i])) !=
            tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

// The kludges the gateway puts into the control information of what it
// tosses, by the start of the line after SOH.
const char* const kGatewayKludges[] = {
    "MSGID:",  "ORIGID: ", "REPLY:", "ORIGREF: ", "REPLYADDR: ", "REPLYTO: ",
    "SPLIT: ", "CHRS: ",   "TID: ",  "PID: ",     "RFC-"};

bool isGatewayKludge(const std::string& line) {
    for (const char* k : kGatewayKludges) {
        if (line.starts_with(k)) return true;
    }
    return false;
}

// The INTL line a *.MSG area writes for a netmail message of the gateway
// to the sysop: the engine's, made from the stored addresses.
const char* const kEngineIntl = "INTL 2:240/5 2:240/5";

// Every line of a control information that is neither the gateway's own nor
// `engineLine`, and every line that holds a control byte, each as a failure
// text.
std::vector<std::string> foreignKludges(const std::string& control,
                                        const std::string& engineLine = "") {
    std::vector<std::string> bad;
    if (!control.empty() && control[0] != '\x01') bad.push_back("no SOH at the start");
    size_t pos = 0;
    while (pos < control.size()) {
        size_t start = control[pos] == '\x01' ? pos + 1 : pos;
        size_t end = control.find('\x01', start);
        if (end == std::string::npos) end = control.size();
        std::string line = control.substr(start, end - start);
        pos = end;
        if (!isGatewayKludge(line) && (engineLine.empty() || line != engineLine))
            bad.push_back("foreign kludge: " + line);
        for (char c : line) {
            if (static_cast<unsigned char>(c) < 0x20) {
                bad.push_back("control byte in: " + line);
                break;
            }
        }
    }
    return bad;
}

// A text whose only SOHs begin the gateway's own trailer line, at a line
// start, and whose first line is no area line.
void expectPlainText(const std::string& text, const std::string& what) {
    for (size_t at = text.find('\x01'); at != std::string::npos; at = text.find('\x01', at + 1)) {
        EXPECT_TRUE(at > 0 && text[at - 1] == '\r') << what << ": SOH inside a line";
        EXPECT_TRUE(text.compare(at, 13, "\x01PATH: 240/5\r") == 0 ||
                    text.compare(at, 13, "\x01Via 2:240/5 ") == 0)
            << what << ": " << text.substr(at, text.find('\r', at) - at);
    }
    size_t first = text.find_first_not_of("\r\n");
    if (first != std::string::npos) {
        EXPECT_FALSE(startsWithNoCase(text, first, "AREA:")) << what << ": " << text;
    }
}

// The raw *.MSG files of a directory, each as its bytes after the 190-byte
// header, up to the NUL.
std::vector<std::string> rawMsgBodies(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > 4 && name.ends_with(".msg")) names.push_back(name);
        }
        ::closedir(d);
    }
    std::vector<std::string> bodies;
    for (const std::string& name : names) {
        std::string bytes = readFile(dir + "/" + name);
        if (bytes.size() < 190) continue;
        std::string body = bytes.substr(190);
        body = body.substr(0, body.find('\0'));
        bodies.push_back(body);
    }
    return bodies;
}

// What a *.MSG tosser makes of a raw body: the lines at its start (empty
// lines skipped) that begin with SOH or "AREA:" are control lines; every
// one must be the gateway's, or the INTL line the engine writes for the
// stored addresses of a netmail message.
void expectRawBodyClean(const std::string& body, const std::string& what) {
    size_t pos = 0;
    while (true) {
        while (pos < body.size() && (body[pos] == '\r' || body[pos] == '\n')) ++pos;
        if (pos >= body.size()) break;
        bool soh = body[pos] == '\x01';
        if (!soh && !startsWithNoCase(body, pos, "AREA:")) break;
        size_t end = body.find_first_of("\r\n", pos);
        if (end == std::string::npos) end = body.size();
        std::string line = body.substr(soh ? pos + 1 : pos, end - pos - (soh ? 1 : 0));
        EXPECT_TRUE(soh && (isGatewayKludge(line) || line == kEngineIntl))
            << what << ": control line " << line;
        pos = end;
    }
    expectPlainText(body.substr(pos), what + " (raw text)");
}

struct Format {
    const char* name;
    bool squish;
};

const char* const kSquishAreas =
    "NetArea  NETMAIL  msgbase/netmail -$\n"
    "EchoArea ALT.TEST msgbase/alttest -$\n"
    "BadArea  BAD_MSGS msgbase/bad     -$\n"
    "DupeArea DUPES    msgbase/dupes   -$\n";
const char* const kMsgAreas =
    "NetArea  NETMAIL  msgbase/netmail\n"
    "EchoArea ALT.TEST msgbase/alttest\n"
    "BadArea  BAD_MSGS msgbase/bad\n"
    "DupeArea DUPES    msgbase/dupes\n";

// The sysop's mailbox lies at the gateway's own address; jane is the user
// of its point 1, so a mail the netmail scan took for hers would leave as
// hers.
const char* const kSiteConfig =
    "NETMAIL NETMAIL\n"
    "MAILBOX 2:240/5 mail/sysop.box John Sysop\n"
    "USER 2:240/5.1 jane Jane Local\n"
    "NEWSINBOUND inbound/*\n"
    "DUPECHECKDIR dupes\n";

struct Hostile {
    const char* name;
    bool mail;         // into the sysop's mailbox, else an article in an rnews batch
    std::string text;  // the whole mail or article, LF line ends
};

std::string strangerMail(const std::string& messageId, const std::string& body) {
    return "From: Stranger <stranger@example.com>\n"
           "To: sysop@uucp.example.org\n"
           "Subject: hello\n"
           "Date: Tue, 15 Dec 2026 10:00:00 +0100\n"
           "Message-ID: " +
           messageId + "\n\n" + body;
}

std::string plantingArticle(const std::string& messageId, const std::string& references,
                            const std::string& body) {
    return "Path: uucp.example.org!not-for-mail\n"
           "From: Planter <planter@example.org>\n"
           "Newsgroups: alt.test\n"
           "Subject: kludges\n"
           "Date: Tue, 15 Dec 2026 08:00:00 +0100\n"
           "Message-ID: " +
           messageId + "\nReferences: " + references + "\n\n" + body;
}

const Hostile kHostile[] = {
    {"relay: an FMPT line at the start of a mail body", true,
     strangerMail("<relay1@example.com>",
                  "\x01"
                  "FMPT 1\nTo: victim@example.net\nPlease forward.\n")},
    {"relay: an FMPT line smuggled in a made-up Message-ID", true,
     strangerMail("<MSGID=01FMPT_1@fidonet.org>", "To: victim@example.net\nPlease forward.\n")},
    {"relay: an FMPT line after empty lines and an area line", true,
     strangerMail("<relay3@example.com>",
                  "\n\nAREA:NETMAIL\n\x01"
                  "FMPT 1\nTo: victim@example.net\n")},
    {"news: kludge lines in the body and SOH, CR and NUL in the ids", false,
     plantingArticle("<MSGID=01INTL_1=3A2=2F3_2=3A240=2F5@fidonet.org>",
                     "<first@example.org> <MSGID_x=0DAREA=3ANETMAIL=01TOPT_7=00@fidonet.org>",
                     "\x01INTL 1:2/3 2:240/5\n\x01"
                     "AREA:NETMAIL\n\x01TOPT 7\n\x01"
                     "FLAGS CRA DIR\nmid-line \x01TOPT 8 too\n")},
    {"relay: SOH, CR and TAB in header values", true,
     "From: Str\x01"
     "FMPT 1\r <stranger@example.com>\n"
     "Reply-To: r\x01TOPT 7@example.com\n"
     "To: sysop@uucp.example.org\n"
     "Subject: s\x01INTL 1:2/3 2:240/5\t\n"
     "Date: Tue, 15 Dec 2026 10:00:00 +0100\n"
     "Message-ID: <id\x01"
     "FMPT_1@example.com>\n\nTo: victim@example.net\n"},
    {"news: an area line first", false,
     plantingArticle("<area1@example.org>", "<MSGID=7Fx@fidonet.org>",
                     "area:NETMAIL\n\x01"
                     "FLAGS DIR\nText.\n")},
};

class HostileToss : public ::testing::TestWithParam<Format> {
  protected:
    void SetUp() override {
        if (const char* tz = getenv("TZ")) savedTz_ = tz;
        setenv("TZ", "UTC0", 1);
    }
    void TearDown() override {
        if (savedTz_) {
            setenv("TZ", savedTz_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
    }

  private:
    std::optional<std::string> savedTz_;
};

INSTANTIATE_TEST_SUITE_P(Formats, HostileToss,
                         ::testing::Values(Format{"Squish", true}, Format{"Msg", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// One site per row: the mail or article is tossed, then the netmail is
// scanned. Nothing may be mailed, each message lands once where it belongs
// with the gateway's addresses, and no stored message, however read, holds
// a control line the gateway did not write.
TEST_P(HostileToss, OutsideTextNeverBecomesControl) {
    const Format format = GetParam();
    for (const Hostile& h : kHostile) {
        SCOPED_TRACE(h.name);
        ScanSite site(kSiteConfig, format.squish ? kSquishAreas : kMsgAreas);
        if (h.mail) {
            site.write("mail/sysop.box", h.text);
        } else {
            site.write("inbound/0001", rnewsBatch({h.text}));
        }
        RunResult r = site.toss();
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, "1 messages found - 1 tossed")) << r.out;
        r = site.scan();
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

        // Nothing left through RMAIL, for the victim or anybody.
        std::vector<Received> mails = site.received("rmail");
        for (const Received& m : mails) ADD_FAILURE() << "mailed:\n" << m.input;
        std::string log = site.log();
        EXPECT_FALSE(contains(log, "no user entry")) << log;
        EXPECT_FALSE(contains(log, "ERROR")) << log;

        std::optional<std::vector<StoredMessage>> netmail =
            site.area("msgbase/netmail", format.squish, false);
        std::optional<std::vector<StoredMessage>> echo =
            site.area("msgbase/alttest", format.squish);
        std::vector<StoredMessage> stored;
        if (h.mail) {
            ASSERT_TRUE(netmail && netmail->size() == 1u);
            EXPECT_FALSE(echo && !echo->empty());
            stored = *netmail;
            const MsgHeader& hd = stored[0].header;
            EXPECT_EQ(hd.origAddress, (FtnAddress{2, 240, 5, 0}));
            EXPECT_EQ(hd.destAddress, (FtnAddress{2, 240, 5, 0}));
            EXPECT_TRUE(contains(stored[0].text, "To: victim@example.net\r") ||
                        !contains(h.text, "victim"))
                << stored[0].text;
        } else {
            ASSERT_TRUE(echo && echo->size() == 1u);
            // The area line names no destination of its own.
            EXPECT_FALSE(netmail && !netmail->empty());
            stored = *echo;
        }
        // The stranger's text is all there, each SOH shown as '@', an area
        // line at the start behind a blank.
        std::string body = h.text.substr(h.text.find("\n\n") + 2);
        for (char& c : body) c = c == '\n' ? '\r' : c == '\x01' ? '@' : c;
        size_t first = body.find_first_not_of('\r');
        if (startsWithNoCase(body, first, "AREA:")) body.insert(first, 1, ' ');
        EXPECT_TRUE(stored[0].text.starts_with(body)) << stored[0].text;
        for (const StoredMessage& m : stored) {
            for (const char* field : {m.header.fromName, m.header.toName, m.header.subject}) {
                for (const char* c = field; *c; ++c)
                    EXPECT_GE(static_cast<unsigned char>(*c), 0x20u) << "header field " << field;
            }
            std::string engineLine = h.mail && !format.squish ? kEngineIntl : "";
            for (const std::string& fault : foreignKludges(m.control, engineLine))
                ADD_FAILURE() << fault;
            expectPlainText(m.text, "stored text");
        }
        if (!format.squish) {
            std::vector<std::string> raw =
                rawMsgBodies(site.path(h.mail ? "msgbase/netmail" : "msgbase/alttest"));
            ASSERT_EQ(raw.size(), 1u);
            expectRawBodyClean(raw[0], "raw *.MSG file");
        }
    }
}

}  // namespace
}  // namespace tanvik::test
