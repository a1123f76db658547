// A stranger's mail through a private exim into the sysop's mailbox, built
// to make the gateway relay it in a local user's name: its body starts with
// an FMPT kludge line (or the kludge rides in a made-up Message-ID) and then
// names the victim in a To line. After "tanvik TOSS" and "tanvik SCAN" with
// RMAIL through the same exim, nothing has left for the victim or anybody.
#include <filesystem>

#include "msgbase/msgapi.h"
#include "peer_fixture.h"

namespace tanvik::test {
namespace {

struct Attempt {
    const char* name;
    std::string messageId;
    std::string body;  // LF line ends
};

const Attempt kAttempts[] = {
    {"an FMPT line at the start of the body", "<relay1@example.com>",
     "\x01"
     "FMPT 1\nTo: victim@example.net\nPlease pass this on.\n"},
    {"an FMPT line in a made-up Message-ID", "<MSGID=01FMPT_1@fidonet.org>",
     "To: victim@example.net\nPlease pass this on.\n"},
    {"an area line and an FMPT line after empty lines", "<relay3@example.com>",
     "\n\nAREA:NETMAIL\n\x01"
     "FMPT 1\nTo: victim@example.net\n"},
};

std::string strangerMail(const Attempt& a) {
    return "From: Stranger <stranger@example.com>\n"
           "To: sysop@gate.example.org\n"
           "Subject: please forward\n"
           "Date: Tue, 15 Dec 2026 10:00:00 +0100\n"
           "Message-ID: " +
           a.messageId + "\n\n" + a.body;
}

struct AreaKind {
    const char* name;
    bool squish;
};

class EximRefusesRelay : public PeerTest, public ::testing::WithParamInterface<AreaKind> {
  protected:
    EximRefusesRelay() : PeerTest(false, true) {}
};

INSTANTIATE_TEST_SUITE_P(Areas, EximRefusesRelay,
                         ::testing::Values(AreaKind{"Squish", true}, AreaKind{"Msg", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The sysop's mailbox lies at the gateway's own address and jane is the
// user of its point 1: a mail the netmail scan took for hers would leave
// through exim as hers.
TEST_P(EximRefusesRelay, NothingLeavesForTheVictim) {
    const AreaKind kind = GetParam();
    for (const Attempt& a : kAttempts) {
        SCOPED_TRACE(a.name);
        ScratchDir run;
        chmod(run.path().c_str(), 0711);
        PrivateExim exim(run / "exim", {"sysop", "victim"});
        ASSERT_EQ(exim.send(strangerMail(a)).exitCode, 0) << exim.diagnostics();
        ASSERT_NE(exim.mailbox("sysop"), "") << exim.diagnostics();

        std::string dir = run / "site";
        std::filesystem::create_directories(dir + "/msgbase");
        writeFile(dir + "/TANVIK.CFG",
                  "GATEWAY 2:240/5\nSITE gate.example.org\nLOGFILE TANVIK.LOG\nLOGLEVEL 6\n"
                  "NETMAIL NETMAIL\nMAILBOX 2:240/5 " +
                      exim.mailboxPath("sysop") +
                      " John Sysop\n"
                      "USER 2:240/5.1 jane Jane Local\n"
                      "RMAIL " +
                      exim.sendmailCommand() + "\n");
        writeFile(dir + "/SQUISH.CFG",
                  std::string("NetArea NETMAIL msgbase/netmail") + (kind.squish ? " -$\n" : "\n"));

        RunResult r = runTanvik({"TOSS"}, dir);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("1 messages found - 1 tossed"), std::string::npos) << r.out;
        r = runTanvik({"SCAN"}, dir);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

        std::string log = readFile(dir + "/TANVIK.LOG");
        EXPECT_EQ(exim.mailbox("victim"), "") << log << exim.diagnostics();
        EXPECT_EQ(exim.mailbox(PrivateExim::kUnlisted), "") << log << exim.diagnostics();
        EXPECT_EQ(exim.mailbox("sysop"), "") << "nothing came back to the sysop";
        EXPECT_NE(log.find("1 messages scanned, 0 messages sent"), std::string::npos) << log;

        // The mail is in the netmail area, from the gateway to the sysop,
        // the victim's line in its text.
        static const int api = OpenApi();
        (void)api;
        AreaHandle area =
            OpenArea(dir + "/msgbase/netmail", kOpenExisting, kind.squish ? kTypeSquish : kTypeSdm);
        ASSERT_NE(area, nullptr);
        ASSERT_EQ(messageCount(area), 1u);
        MessageHandle msg = OpenMessage(area, kMsgRead, 1);
        ASSERT_NE(msg, nullptr);
        MsgHeader header;
        std::string text(static_cast<size_t>(std::max(GetTextLength(msg), 0)), '\0');
        ReadMessage(msg, &header, 0, static_cast<uint32_t>(text.size()), text.data(), 0, nullptr);
        CloseMessage(msg);
        CloseArea(area);
        EXPECT_EQ(header.origAddress, (FtnAddress{2, 240, 5, 0}));
        EXPECT_EQ(header.destAddress, (FtnAddress{2, 240, 5, 0}));
        EXPECT_NE(text.find("To: victim@example.net\r"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace tanvik::test
