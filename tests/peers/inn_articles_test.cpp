// "tanvik SCAN" posting through INN's inews into a private INN server: the
// server must accept every kind of article the gateway makes, and store
// what the gateway wrote.
#include "config/program_version.h"
#include "gateway_site.h"
#include "peer_fixture.h"

namespace tanvik::test {
namespace {

std::string messageIdOf(const std::string& serial) {
    return "<MSGID_2=3A240=2F100_" + serial + "@fidonet.org>";
}

std::string repeated(const std::string& piece, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += piece;
    return s;
}

struct ArticleCase {
    const char* name;
    const char* area;
    bool throughPipe;  // NOINEWSBUG on: the article reaches inews through a pipe
    std::string serial;
    std::string replyTo;  // serial of the message answered, or empty
    std::string subject;
    std::string body;  // LF line ends; the text's Newsgroups line included
    std::string newsgroups;
    std::string storedBody;
    std::string control = "";        // more kludge lines
    std::string storedSubject = "";  // when the server shows another Subject
};

const std::string kLongWords = repeated("word ", 1000);
const std::string kLongRun = repeated("0123456789", 300);

const ArticleCase kCases[] = {
    {"plain article", kAltTest, false, "00000001", "", "Plain", "Hello, news.\n", "alt.test",
     "Hello, news.\n"},
    {"reply threads through References", kAltTest, true, "00000002", "00000001", "Re: Plain",
     "Thanks.\n", "alt.test", "Thanks.\n"},
    {"8-bit text from a Latin-1 editor", kAltTest, false, "00000003", "", "Umlauts",
     "Gr\xFC\xDF"
     "e aus M\xFCnchen, \xE0 bient\xF4t.\n",
     "alt.test",
     "Gr\xFC\xDF"
     "e aus M\xFCnchen, \xE0 bient\xF4t.\n"},
    {"lines of thousands of bytes", kAltTest, false, "00000004", "", "Long lines",
     kLongWords + "\n" + kLongRun + "\n", "alt.test", kLongWords + "\n" + kLongRun + "\n"},
    {"crosspost through a Newsgroups line", kLinux, true, "00000005", "", "Crossposted",
     "Newsgroups: alt.test,comp.os.linux\nIn two groups.\n", "alt.test,comp.os.linux",
     "In two groups.\n"},
    {"area tag in capitals", kLinux, false, "00000006", "", "Tag in capitals",
     "INN knows no group COMP.OS.LINUX.\n", "comp.os.linux", "INN knows no group COMP.OS.LINUX.\n"},
    {"8-bit subject from a Latin-1 editor", kAltTest, true, "00000007", "",
     "Gr\xFC\xDF"
     "e",
     "Umlauts in the subject.\n", "alt.test", "Umlauts in the subject.\n",
     "\x01"
     "CHRS: LATIN-1 2",
     "=?ISO-8859-1?Q?Gr=FC=DFe?="},
};

FidoMessage fidoMessage(const ArticleCase& c) {
    FidoMessage m;
    m.subject = c.subject;
    m.dest = "2:240/5";
    m.control = "\x01MSGID: 2:240/100 " + c.serial;
    if (!c.replyTo.empty()) m.control += "\x01REPLY: 2:240/100 " + c.replyTo;
    m.control += c.control;
    m.text = echoText(c.body);
    return m;
}

int lineCount(const std::string& body) {
    int n = 0;
    for (char c : body) n += c == '\n';
    return n;
}

class InnAcceptsArticles : public PeerTest {
  protected:
    InnAcceptsArticles() : PeerTest(true, false) {}
};

// Each article is posted by one SCAN run: those handed over through a
// temporary file first, then those through a pipe. The server's history
// must hold every Message-ID (inews exits 0 also when it only spooled the
// article for later), and the stored article must carry the gateway's
// headers and body unchanged.
TEST_F(InnAcceptsArticles, EveryKindOfArticleIsStoredAsWritten) {
    PrivateInn inn(scratch_ / "inn", {"alt.test", "comp.os.linux"});
    GatewaySite site(scratch_ / "site", "2:240/5", "gate.example.org",
                     "POINTMODE\nINEWS " + inn.inewsCommand() + "\n");

    for (bool pipe : {false, true}) {
        for (const ArticleCase& c : kCases) {
            if (c.throughPipe == pipe) site.post(c.area, fidoMessage(c));
        }
        if (pipe) site.configure("NOINEWSBUG\n");
        RunResult r = site.run("SCAN");
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    EXPECT_EQ(site.log().find("returned with errorcode"), std::string::npos)
        << site.log() << inn.diagnostics();

    for (const ArticleCase& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string id = messageIdOf(c.serial);
        ASSERT_FALSE(inn.tokenOf(id).empty()) << site.log() << inn.diagnostics();
        RfcMessage a = parseRfcMessage(inn.storedArticle(id));
        auto& h = a.headers;
        EXPECT_EQ(h["Message-ID"], id);
        EXPECT_EQ(h["From"], "joe@gate.example.org (Joe User)");
        EXPECT_TRUE(h["Path"].ends_with("!gate.example.org!joe")) << h["Path"];
        EXPECT_EQ(h["Newsgroups"], c.newsgroups);
        EXPECT_EQ(h["Subject"], c.storedSubject.empty() ? c.subject : c.storedSubject);
        EXPECT_EQ(h["Distribution"], "World");
        EXPECT_EQ(h["References"], c.replyTo.empty() ? "" : messageIdOf(c.replyTo));
        EXPECT_EQ(h["X-Comment-To"], "All");
        EXPECT_EQ(h["Organization"], "Joe's point (2:240/100)");
        EXPECT_EQ(h["X-Newsreader"], "GoldED 3.0");
        EXPECT_EQ(h["X-Gateway"], std::string(kProgramId));
        EXPECT_EQ(std::stoi(h["Lines"]), lineCount(c.storedBody)) << h["Lines"];
        EXPECT_EQ(a.body, c.storedBody);
        // The server filed the article in every group it names.
        for (const char* group : {"alt.test", "comp.os.linux"}) {
            bool named = c.newsgroups.find(group) != std::string::npos;
            EXPECT_EQ(h["Xref"].find(std::string(group) + ":") != std::string::npos, named)
                << h["Xref"];
        }
    }
}

}  // namespace
}  // namespace tanvik::test
