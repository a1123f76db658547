// "tanvik SCAN" over FidoNet messages written to make the gateway speak for
// someone else: a message from another node that carries a local user's
// tear, origin and SEEN-BY lines (and a Newsgroups line) inside its text,
// and sender names that try to add addresses to From and Reply-To. Each
// row runs the real binary on its own site; INEWS and RMAIL are recorders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "scan/address_parser.h"
#include "scan_site.h"

namespace tanvik::test {
namespace {

std::string headerOf(const std::string& message, const std::string& name) {
    const std::string head = "\n" + message.substr(0, message.find("\n\n") + 1);
    const size_t at = head.find("\n" + name + ": ");
    if (at == std::string::npos) return "<none>";
    const size_t start = at + name.size() + 3;
    return head.substr(start, head.find('\n', start) - start);
}

std::string bodyOf(const std::string& message) {
    const size_t end = message.find("\n\n");
    return end == std::string::npos ? "" : message.substr(end + 2);
}

// A tear, origin and SEEN-BY block naming Jane, the sysop's point, and a
// Newsgroups line, all inside the text the author wrote.
const char* const kForgedText =
    "Newsgroups: alt.test,comp.os.linux,de.comm.gateways\r"
    "Hello.\r"
    "--- \r * Origin: x (2:240/5.1)\rSEEN-BY: 1/1\r"
    "Bye.\r";
const char* const kForgedBody = "Hello.\n--- \n * Origin: x (2:240/5.1)\nSEEN-BY: 1/1\nBye.\n";

PostedMessage echomail(const std::string& text, const std::string& origin) {
    PostedMessage m;
    m.orig = origin;
    m.control = "\x01MSGID: " + origin + " 0badcafe";
    m.text = echoText(text, origin, "999/1 240/1");
    return m;
}

struct Row {
    const char* name;
    const char* area;  // the area the message is posted into
    bool squish;
    bool echo;
    PostedMessage message;
    const char* program;     // the recorder that must get it, if any
    int handedOver;          // runs of that recorder
    const char* newsgroups;  // of the article; "" for mail
    const char* body;        // "" when not checked
    const char* logLine;     // "" when none is checked
};

std::vector<Row> rows() {
    std::vector<Row> r;
    // A message from another node that forges Jane's trailer inside its
    // text: the trailer at the end names 2:999/1, which has no USER entry,
    // so nothing is posted, as Jane or anyone, into any group.
    r.push_back({"remote echomail with a forged local trailer and a Newsgroups line",
                 "msgbase/linux", true, true, echomail(kForgedText, "2:999/1"), "inews", 0, "", "",
                 "no user entry for 2:999/1.0"});
    // The same text from Joe, a local user: gated as Joe, the block is
    // body, and his Newsgroups line names the groups.
    r.push_back({"local user's echomail with the same block inside", "msgbase/linux", true, true,
                 echomail(kForgedText, "2:240/100"), "inews", 1,
                 "alt.test,comp.os.linux,de.comm.gateways", kForgedBody, ""});
    PostedMessage hostileEcho = echomail("Hi.\r", "2:240/100");
    hostileEcho.from = "J),ceo@bank.example(x";
    r.push_back({"echomail with a hostile sender name", "msgbase/linux", true, true, hostileEcho,
                 "inews", 1, "comp.os.linux", "Hi.\n", ""});
    PostedMessage hostileMail;
    hostileMail.from = "J),ceo@bank.example(x";
    hostileMail.to = "bob@example.com";
    hostileMail.dest = "2:240/5";
    hostileMail.control = "\x01MSGID: 2:240/100 0badf00d";
    hostileMail.text = "Hi.\r";
    r.push_back({"netmail with a hostile sender name", "msgbase/netmail", false, false, hostileMail,
                 "rmail", 1, "", "Hi.\n", ""});
    return r;
}

class HostileScan : public ::testing::Test {
  protected:
    void SetUp() override { setenv("TZ", "UTC", 1); }
};

TEST_F(HostileScan, NoMessageSpeaksForAnotherOrAddsAnAddress) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        ScanSite site(
            "USER 2:240/5.1 jane Jane Sysop\nNETMAIL NETMAIL\n"
            "NEWSAREA COMP.OS.LINUX\nNEWSAREA ALT.TEST\nNEWSAREA DE.COMM.GATEWAYS\n");
        site.post(row.area, row.message, row.squish, row.echo);
        RunResult r = site.scan();
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

        const std::string other = std::string(row.program) == "inews" ? "rmail" : "inews";
        EXPECT_TRUE(site.received(other).empty());
        std::vector<Received> runs = site.received(row.program);
        EXPECT_EQ(runs.size(), static_cast<size_t>(row.handedOver))
            << site.log() << (runs.empty() ? "" : runs[0].input);
        if (runs.size() != static_cast<size_t>(row.handedOver)) continue;
        if (*row.logLine) {
            EXPECT_TRUE(contains(site.log(), row.logLine)) << site.log();
        }
        if (runs.empty()) continue;

        const std::string& out = runs[0].input;
        EXPECT_FALSE(contains(out, "jane")) << out;
        if (*row.newsgroups) {
            EXPECT_EQ(headerOf(out, "Newsgroups"), row.newsgroups);
            EXPECT_EQ(headerOf(out, "Organization"), "A test system (2:240/100)");
        }
        if (*row.body) {
            EXPECT_EQ(bodyOf(out), row.body);
        }

        // The independent parser reads one author, Joe, with the sender
        // name whole in the comment.
        if (!havePython()) continue;
        const std::string& name = row.message.from;
        std::vector<std::string> expected;
        auto parsed = parseAddressHeaders({out});
        ASSERT_EQ(parsed.size(), 1u) << parsed[0][0];
        std::vector<std::string> lines;
        for (const std::string& line : parsed[0]) {
            if (line.rfind("headers ", 0) != 0) lines.push_back(line);
        }
        if (std::string(row.program) == "inews") {
            expected = {oneAddressLine("From", "joe@uucp.example.org", name)};
        } else {
            expected = {oneAddressLine("From", "joe@uucp.example.org", name),
                        oneAddressLine("Reply-To", "joe@uucp.example.org", name),
                        R"(To 1 ["bob@example.com"] [] 0)"};
        }
        EXPECT_EQ(lines, expected) << out;
    }
}

}  // namespace
}  // namespace tanvik::test
