// The private exim itself, fed by hand.
#include <sstream>

#include "peer_fixture.h"

namespace tanvik::test {
namespace {

// Splits at whitespace only and knows no shell quoting, so "'a b' c" gives three words, "'a", "b'"
// and "c"; an empty command gives an empty vector.
std::vector<std::string> words(const std::string& command) {
    std::istringstream in(command);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

class EximHarness : public PeerTest {
  protected:
    EximHarness() : PeerTest(false, true) {}
};

TEST_F(EximHarness, DeliversByHeaders) {
    PrivateExim exim(scratch_ / "exim", {"alice", "carol", "dave"});
    // No recipient is passed here besides the command's own words: alice, carol and dave are named
    // only in To, Cc and Bcc.
    RunResult r = runProgram(words(exim.sendmailCommand()), scratch_.path(),
                             "From: joe@gate.example.org (Joe)\nTo: alice@example.com\n"
                             "Cc: carol@example.org\nBcc: dave@example.com\n"
                             "Subject: by hand\n\nBody.\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const char* who : {"alice", "carol", "dave"}) {
        auto mails = mboxMessages(exim.mailbox(who));
        // Exactly one copy each; stopping here also keeps mails[0] below from reading an empty
        // vector.
        ASSERT_EQ(mails.size(), 1u) << who << exim.diagnostics();
        EXPECT_EQ(mails[0].find("Bcc:"), std::string::npos) << mails[0];
    }
}

}  // namespace
}  // namespace tanvik::test
