// Ids that cross the gateway out and back: a FidoNet message exported as news
// and tossed in again on another site carries its MSGID value unchanged, and
// its reply keeps the thread.
#include <gtest/gtest.h>

#include <string>

#include "scan_site.h"

namespace tanvik::test {
namespace {

const char* const kEchoAreas = "EchoArea COMP.OS.LINUX msgbase/linux -$\n";

TEST(ScanRoundTrip, FidoNetMsgidComesBackAsItself) {
    ScanSite a("NEWSAREA COMP.OS.LINUX\n", kEchoAreas);
    PostedMessage original;
    original.subject = "Round trip";
    original.control = std::string("\x01MSGID: 2:240/100 1a2b3c4d") + '\0';
    original.text = echoText("First line.\r");
    a.post("msgbase/linux", original);
    PostedMessage reply = original;
    reply.subject = "Re: Round trip";
    reply.control =
        std::string("\x01MSGID: 2:240/100 1a2b3c4e\x01REPLY: 2:240/100 1a2b3c4d") + '\0';
    a.post("msgbase/linux", reply);

    RunResult scan = a.scan();
    ASSERT_EQ(scan.exitCode, 0) << scan.out << scan.err;
    auto articles = a.received("inews");
    ASSERT_EQ(articles.size(), 2u) << a.log();

    // Site B gets the articles as a news feed would pass them on.
    ScanSite b("NEWSINBOUND inbound/*\nNEWSAREA COMP.OS.LINUX\n", kEchoAreas);
    b.write("inbound/batch", rnewsBatch({articles[0].input, articles[1].input}));
    RunResult toss = b.toss();
    ASSERT_EQ(toss.exitCode, 0) << toss.out << toss.err;
    auto messages = b.area("msgbase/linux", true);
    ASSERT_TRUE(messages);
    ASSERT_EQ(messages->size(), 2u) << b.log();
    EXPECT_EQ(kludge((*messages)[0].control, "MSGID"), "2:240/100 1a2b3c4d");
    EXPECT_EQ(kludge((*messages)[1].control, "MSGID"), "2:240/100 1a2b3c4e");
    EXPECT_EQ(kludge((*messages)[1].control, "REPLY"), "2:240/100 1a2b3c4d");
    EXPECT_EQ(std::string((*messages)[1].header.subject), "Re: Round trip");

    // Scanned on site B, the tossed copies carry B's own origin: held back.
    RunResult again = b.scan();
    ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_TRUE(b.received("inews").empty()) << b.log();
}

// The text before the tear line comes back as it was written: the empty line
// the editor put before the tear line is not doubled by the crossing, and a
// "--- snip ---" line inside the text cuts nothing off. The gateway's own
// trailer separates text and tear line by one empty line, so a text without
// one gets it on its first crossing and keeps it from then on.
TEST(ScanRoundTrip, TextBeforeTheTearLineComesBackUnchanged) {
    const struct {
        const char* name;
        std::string body;
        std::string tossed;  // the text before the tear line on the far side
    } cases[] = {
        {"one empty line before the tear line", "First line.\rSecond line.\r\r",
         "First line.\rSecond line.\r\r"},
        {"no empty line before the tear line gets the trailer's", "First line.\r",
         "First line.\r\r"},
        {"two empty lines before the tear line", "First line.\r\r\r", "First line.\r\r\r"},
        {"a snip line inside the text", "Quote:\r--- snip ---\rcode\r--- snip ---\rEnd.\r\r",
         "Quote:\r--- snip ---\rcode\r--- snip ---\rEnd.\r\r"},
    };
    for (const auto& c : cases) {
        ScanSite a("NEWSAREA COMP.OS.LINUX\n", kEchoAreas);
        PostedMessage message;
        message.subject = "Round trip";
        message.text = echoText(c.body);
        a.post("msgbase/linux", message);
        RunResult scan = a.scan();
        ASSERT_EQ(scan.exitCode, 0) << c.name << scan.out << scan.err;
        auto articles = a.received("inews");
        ASSERT_EQ(articles.size(), 1u) << c.name << a.log();
        EXPECT_NE(articles[0].input.find("X-Newsreader: TestEdit 1.0\n"), std::string::npos)
            << c.name;

        ScanSite b("NEWSINBOUND inbound/*\nNEWSAREA COMP.OS.LINUX\n", kEchoAreas);
        b.write("inbound/batch", rnewsBatch({articles[0].input}));
        RunResult toss = b.toss();
        ASSERT_EQ(toss.exitCode, 0) << c.name << toss.out << toss.err;
        auto messages = b.area("msgbase/linux", true);
        ASSERT_TRUE(messages);
        ASSERT_EQ(messages->size(), 1u) << c.name << b.log();
        const std::string& text = (*messages)[0].text;
        const size_t tear = text.rfind("\r--- ");
        ASSERT_NE(tear, std::string::npos) << c.name;
        EXPECT_EQ(text.substr(0, tear + 1), c.tossed) << c.name;
    }
}

}  // namespace
}  // namespace tanvik::test
