// "tanvik SCAN" posting through inews into a private INN server while a
// message from another node carries a local user's tear, origin and SEEN-BY
// lines and a Newsgroups line inside its text: the server must file nothing
// of it, in no group, while the local user's own message next to it is
// filed as usual.
#include "gateway_site.h"
#include "peer_fixture.h"

namespace tanvik::test {
namespace {

class InnForgedOrigin : public PeerTest {
  protected:
    InnForgedOrigin() : PeerTest(true, false) {}
};

TEST_F(InnForgedOrigin, RemoteMessageWithALocalTrailerInsideIsNotFiled) {
    PrivateInn inn(scratch_ / "inn", {"alt.test", "comp.os.linux"});
    GatewaySite site(
        scratch_ / "site", "2:240/5", "gate.example.org",
        "POINTMODE\nINEWS " + inn.inewsCommand() + "\nUSER 2:240/5.1 jane Jane Sysop\n");

    FidoMessage forged;
    forged.from = "Mallory";
    forged.orig = "2:999/1";
    forged.dest = "2:240/5";
    forged.subject = "Forged";
    forged.control = "\x01MSGID: 2:999/1 00000001";
    forged.text =
        "Newsgroups: alt.test,comp.os.linux\r"
        "Posted as the sysop?\r"
        "--- \r * Origin: x (2:240/5.1)\rSEEN-BY: 1/1\r"
        "--- Remote 1.0\r * Origin: Far away (2:999/1)\rSEEN-BY: 999/1\r";
    site.post(kAltTest, forged);

    FidoMessage genuine;
    genuine.dest = "2:240/5";
    genuine.subject = "Genuine";
    genuine.control = "\x01MSGID: 2:240/100 00000002";
    genuine.text = echoText("Posted by Joe.\n");
    site.post(kAltTest, genuine);

    RunResult r = site.run("SCAN");
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

    // Joe's message shows the server took what the gateway posted.
    const std::string genuineId = "<MSGID_2=3A240=2F100_00000002@fidonet.org>";
    ASSERT_FALSE(inn.tokenOf(genuineId).empty()) << site.log() << inn.diagnostics();
    RfcMessage filed = parseRfcMessage(inn.storedArticle(genuineId));
    EXPECT_EQ(filed.headers["From"], "joe@gate.example.org (Joe User)");
    EXPECT_EQ(filed.headers["Newsgroups"], "alt.test");

    // The forged one reached no group, under no id the gateway could give it.
    EXPECT_EQ(inn.tokenOf("<MSGID_2=3A999=2F1_00000001@fidonet.org>"), "") << site.log();
    // Every article the server accepted goes out on its feed: Joe's alone.
    const std::string batch = inn.takeFeedBatch();
    EXPECT_NE(batch.find("Posted by Joe."), std::string::npos) << batch;
    EXPECT_EQ(batch.find("Posted as the sysop?"), std::string::npos) << batch;
    EXPECT_NE(site.log().find("no user entry for 2:999/1.0"), std::string::npos) << site.log();
    EXPECT_EQ(site.log().find("returned with errorcode"), std::string::npos) << site.log();
}

}  // namespace
}  // namespace tanvik::test
