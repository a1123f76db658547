// The private servers themselves, fed by hand.
#include <sstream>

#include "gateway_site.h"
#include "peer_fixture.h"

namespace tanvik::test {
namespace {

std::vector<std::string> words(const std::string& command) {
    std::istringstream in(command);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

class InnHarness : public PeerTest {
  protected:
    InnHarness() : PeerTest(true, false) {}
};

TEST_F(InnHarness, PostsStoresAndBatches) {
    PrivateInn inn(scratch_ / "inn", {"alt.test"});
    RunResult r = runProgram(words(inn.inewsCommand()), scratch_.path(),
                             "From: joe@gate.example.org (Joe)\nNewsgroups: alt.test\n"
                             "Subject: by hand\nMessage-ID: <hand.1@gate.example.org>\n\nBody.\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(inn.tokenOf("<hand.1@gate.example.org>").empty()) << inn.diagnostics();
    EXPECT_NE(inn.storedArticle("<hand.1@gate.example.org>").find("Subject: by hand\n"),
              std::string::npos);
    std::string batch = inn.takeFeedBatch();
    EXPECT_EQ(batch.rfind("#! rnews ", 0), 0u) << batch;

    GatewaySite b(scratch_ / "b", "2:240/6", "other.example.org", "NEWSINBOUND inbound/*\n");
    writeFile(b.path("inbound/batch"), batch);
    RunResult toss = b.run("TOSS");
    ASSERT_EQ(toss.exitCode, 0) << toss.out << toss.err;
    auto m = b.show(kAltTest, 1);
    ASSERT_TRUE(m) << b.log();
    EXPECT_EQ(m->subject, "by hand");
}

class EximHarness : public PeerTest {
  protected:
    EximHarness() : PeerTest(false, true) {}
};

TEST_F(EximHarness, DeliversByHeaders) {
    PrivateExim exim(scratch_ / "exim", {"alice", "carol", "dave"});
    RunResult r = runProgram(words(exim.sendmailCommand()), scratch_.path(),
                             "From: joe@gate.example.org (Joe)\nTo: alice@example.com\n"
                             "Cc: carol@example.org\nBcc: dave@example.com\n"
                             "Subject: by hand\n\nBody.\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const char* who : {"alice", "carol", "dave"}) {
        auto mails = mboxMessages(exim.mailbox(who));
        ASSERT_EQ(mails.size(), 1u) << who << exim.diagnostics();
        EXPECT_EQ(mails[0].find("Bcc:"), std::string::npos) << mails[0];
    }
}

}  // namespace
}  // namespace tanvik::test
