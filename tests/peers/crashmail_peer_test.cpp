// TANVIK next to Debian's crashmail, with the configuration files of the
// recipe in docs/peers.md as they stand there: echomail from a link tossed
// by crashmail and gated to a private INN by SCAN, and news tossed by
// TANVIK exported by crashmail into a packet for the link.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "peer_fixture.h"
#include "private_crashmail.h"

namespace tanvik::test {
namespace {

// Where the recipe keeps the site; the tests put their scratch site there.
const std::string kRecipeDir = "/var/spool/ftn";

// The recipe's files by name: the fenced block after each
// "<!-- recipe: NAME -->" line of docs/peers.md.
std::map<std::string, std::string> recipeFiles() {
    const std::string doc = readFile(TANVIK_SOURCE_DIR "/docs/peers.md");
    const std::string mark = "<!-- recipe: ";
    std::map<std::string, std::string> files;
    for (size_t at = doc.find(mark); at != std::string::npos; at = doc.find(mark, at + 1)) {
        const size_t nameEnd = doc.find(" -->", at);
        const size_t open = doc.find("```\n", nameEnd);
        const size_t close = doc.find("\n```", open + 4);
        if (nameEnd == std::string::npos || open == std::string::npos ||
            close == std::string::npos) {
            break;
        }
        files[doc.substr(at + mark.size(), nameEnd - at - mark.size())] =
            doc.substr(open + 4, close - open - 3);
    }
    return files;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The line of `text` that begins with `keyword` replaced by `line`; a test
// failure when there is none.
std::string replaceLine(const std::string& text, const std::string& keyword,
                        const std::string& line) {
    const size_t at = text.rfind("\n" + keyword + " ");
    EXPECT_NE(at, std::string::npos) << keyword << " not in\n" << text;
    if (at == std::string::npos) return text;
    const size_t end = text.find('\n', at + 1);
    return text.substr(0, at + 1) + line + text.substr(end);
}

// A site laid out by the recipe under `dir`: crashmail's prefs and
// directories, TANVIK.CFG with `gateway` and `inews`, SQUISH.CFG, the
// shared areas' directories and TANVIK's UUCP inbound.
struct RecipeSite {
    RecipeSite(const std::string& dir, const std::string& gateway, const std::string& inews)
        : dir(dir), crashmail(dir, replaceAll(recipeFiles()["crashmail.prefs"], kRecipeDir, dir)) {
        auto files = recipeFiles();
        EXPECT_EQ(files.size(), 3u) << "the recipe's files in docs/peers.md";
        std::string config = replaceAll(files["TANVIK.CFG"], kRecipeDir, dir);
        config = replaceLine(config, "GATEWAY", "GATEWAY " + gateway);
        config = replaceLine(config, "INEWS", "INEWS " + inews);
        writeFile(dir + "/TANVIK.CFG", config);
        writeFile(dir + "/SQUISH.CFG", replaceAll(files["SQUISH.CFG"], kRecipeDir, dir));
        for (const char* sub : {"msgbase/netmail", "msgbase/bad", "msgbase/linux", "uucp"}) {
            std::filesystem::create_directories(dir + "/" + sub);
        }
    }

    RunResult tanvik(const std::string& command) const {
        RunResult r = runTanvik({command}, dir);
        EXPECT_EQ(r.exitCode, 0) << command << "\n" << r.out << r.err << log();
        return r;
    }
    std::string log() const {
        return fileExists(dir + "/tanvik.log") ? readFile(dir + "/tanvik.log") : "";
    }
    // The texts of the *.MSG messages of COMP.OS.LINUX (after the 190-byte
    // header), the high-water file 1.msg left out.
    std::vector<std::string> storedTexts() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir + "/msgbase/linux")) {
            if (e.path().filename() != "1.msg") names.push_back(e.path());
        }
        std::sort(names.begin(), names.end());
        std::vector<std::string> texts;
        for (const std::string& name : names) {
            std::string bytes = readFile(name);
            texts.push_back(bytes.size() > 190 ? bytes.substr(190) : "");
        }
        return texts;
    }

    std::string dir;
    PrivateCrashmail crashmail;
};

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

class CrashmailPeer : public PeerTest {
  protected:
    explicit CrashmailPeer(bool inn = false) : PeerTest(inn, false) {}

    void SetUp() override {
        PeerTest::SetUp();
        if (IsSkipped()) return;
        std::string why = PrivateCrashmail::unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
    }
};

class CrashmailToNews : public CrashmailPeer {
  protected:
    CrashmailToNews() : CrashmailPeer(true) {}
};

// An echomail of Joe's node 2:240/100, sent on by the link 2:240/1 to the
// node 2:240/5 in a packet of the link's.
std::string linkPacket(const std::string& serial, const std::string& body) {
    Packet p;
    p.origZone = p.destZone = 2;
    p.origNet = p.destNet = 240;
    p.origNode = 1;
    p.destNode = 5;
    PackedMessage m;
    m.origNet = m.destNet = 240;
    m.origNode = 1;
    m.destNode = 5;
    m.to = "All";
    m.from = "Joe User";
    m.subject = "From FidoNet";
    m.text = "AREA:COMP.OS.LINUX\r\x01MSGID: 2:240/100 " + serial + "\r" + body +
             "\r\r--- TestEdit 1.0\r * Origin: Joe's box (2:240/100)\r"
             "SEEN-BY: 240/1 100\r\x01PATH: 240/100 240/1\r";
    p.messages.push_back(m);
    return buildPacket(p);
}

// crashmail keeps SEEN-BY with the node added. A gateway that is a point of
// the node gates the message all the same; one on the node's own address
// holds it back and says why.
TEST_F(CrashmailToNews, TossedEchomailReachesNewsOnlyFromAPointGateway) {
    PrivateInn inn(scratch_ / "inn", {"comp.os.linux"});
    const struct {
        const char* name;
        const char* gateway;
        const char* serial;
        bool arrives;
    } cases[] = {
        {"gateway a point of the node", "2:240/5.1", "0badc0de", true},
        {"gateway on the node's address", "2:240/5", "0badc0df", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecipeSite site(scratch_ / c.serial, c.gateway, inn.inewsCommand());
        const std::string body = std::string("Hello from FidoNet, ") + c.name + ".";
        writeFile(site.crashmail.path("inbound/00000001.pkt"), linkPacket(c.serial, body));
        RunResult toss = site.crashmail.toss();
        ASSERT_EQ(toss.exitCode, 0) << toss.out << toss.err;

        // The premise: crashmail stored the message with the node in SEEN-BY.
        const std::vector<std::string> stored = site.storedTexts();
        ASSERT_EQ(stored.size(), 1u) << toss.out << site.crashmail.log();
        EXPECT_TRUE(contains(netNodeEntries(stored[0], "SEEN-BY: "), "240/5")) << stored[0];

        site.tanvik("SCAN");
        const std::string id = std::string("<MSGID_2=3A240=2F100_") + c.serial + "@fidonet.org>";
        EXPECT_EQ(inn.holds(id), c.arrives) << site.log() << inn.diagnostics();
        const bool heldBack =
            site.log().find("in 'COMP.OS.LINUX': SEEN-BY names the gateway") != std::string::npos;
        EXPECT_EQ(heldBack, !c.arrives) << site.log();
        if (c.arrives) {
            RfcMessage article = parseRfcMessage(inn.storedArticle(id));
            EXPECT_EQ(article.headers["Newsgroups"], "comp.os.linux");
            EXPECT_EQ(article.headers["From"], "joe@gate.example.org (Joe User)");
            EXPECT_EQ(article.body, body + "\n") << inn.storedArticle(id);
        }
    }
}

// News tossed with LOCALECHOMAIL is Local: crashmail exports it to its link
// with SEEN-BY naming the node and the link, PATH ending with the node, and
// the addressee DEFAULTTO gives.
TEST_F(CrashmailPeer, TossedNewsLeavesForTheLinkWithSeenByAndPath) {
    RecipeSite site(scratch_ / "site", "2:240/5.1", "/bin/false");
    const std::string article =
        "Path: news.example.org!poster\n"
        "From: Poster <poster@example.org>\n"
        "Newsgroups: comp.os.linux\n"
        "Subject: From news\n"
        "Date: Thu, 17 Dec 2026 09:00:00 +0000\n"
        "Message-ID: <news1@example.org>\n"
        "\n"
        "Hello from news.\n";
    writeFile(site.dir + "/uucp/batch",
              "#! rnews " + std::to_string(article.size()) + "\n" + article);
    site.tanvik("TOSS");
    ASSERT_EQ(site.storedTexts().size(), 1u) << site.log();

    RunResult scan = site.crashmail.scan();
    ASSERT_EQ(scan.exitCode, 0) << scan.out << scan.err;
    const std::vector<std::string> packets = site.crashmail.outboundPackets();
    ASSERT_EQ(packets.size(), 1u) << scan.out << site.crashmail.log();
    const std::optional<Packet> packet = parsePacket(packets[0]);
    ASSERT_TRUE(packet) << "a malformed packet";
    EXPECT_EQ(packet->origZone, 2);
    EXPECT_EQ(packet->origNet, 240);
    EXPECT_EQ(packet->origNode, 5);
    EXPECT_EQ(packet->destNode, 1);
    ASSERT_EQ(packet->messages.size(), 1u);
    const PackedMessage& m = packet->messages[0];
    EXPECT_EQ(m.from, "Poster <poster@example.org>");
    EXPECT_EQ(m.to, "All");
    EXPECT_EQ(m.subject, "From news");
    EXPECT_EQ(m.text.rfind("AREA:COMP.OS.LINUX\r", 0), 0u) << m.text;
    EXPECT_NE(m.text.find("\rHello from news.\r"), std::string::npos) << m.text;
    EXPECT_NE(m.text.find("\r * Origin: "), std::string::npos) << m.text;
    EXPECT_NE(m.text.find("(2:240/5.1)\r"), std::string::npos) << m.text;

    const std::vector<std::string> seenBy = netNodeEntries(m.text, "SEEN-BY: ");
    EXPECT_TRUE(contains(seenBy, "240/5")) << m.text;
    EXPECT_TRUE(contains(seenBy, "240/1")) << m.text;
    const std::vector<std::string> path = netNodeEntries(m.text, "\x01PATH: ");
    ASSERT_FALSE(path.empty()) << m.text;
    EXPECT_EQ(path.back(), "240/5") << m.text;
    // Once only: the node stands in PATH as the one system it passed.
    EXPECT_EQ(std::count(path.begin(), path.end(), "240/5"), 1) << m.text;
}

}  // namespace
}  // namespace tanvik::test
