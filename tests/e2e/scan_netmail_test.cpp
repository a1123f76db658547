// "tanvik SCAN" over netmail areas in scratch sites: netmail to the gateway
// leaves through RMAIL (a recorder) and is marked sent or deleted; the
// areas are read back through the message engine.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "config/gateway_config.h"
#include "msgbase/msg_header.h"
#include "scan_site.h"

namespace tanvik::test {
namespace {

// The header lines every mail of Joe Fido (2:240/100, USER joe) written on
// 15 Dec 2026 10:20:30 in the zone EST5 starts with.
const char* const kDateFromReplyTo =
    "Date: Tue, 15 Dec 2026 10:20:30 -0500\n"
    "From: joe@uucp.example.org (Joe Fido)\n"
    "Reply-To: joe@uucp.example.org (Joe Fido)\n";

// A netmail to the gateway with the MSGID 2:240/100 `serial`.
PostedMessage toGateway(const std::string& subject, const std::string& serial,
                        const std::string& text) {
    PostedMessage m;
    m.to = "Bob Smith";
    m.subject = subject;
    m.dest = "2:240/5";
    m.control = "\x01MSGID: 2:240/100 " + serial;
    m.text = text;
    return m;
}

std::string messageIdFor(const std::string& serial) {
    return "Message-ID: <MSGID_2=3A240=2F100_" + serial + "@fidonet.org>\n";
}

std::string headerBytes(const MsgHeader& header) {
    uint8_t raw[kMsgHeaderSize];
    encodeMsgHeader(header, raw);
    return std::string(reinterpret_cast<const char*>(raw), sizeof raw);
}

// A message exactly as it was: header record, text and control information.
void expectUnchanged(const StoredMessage& after, const StoredMessage& before, const char* what) {
    EXPECT_EQ(headerBytes(after.header), headerBytes(before.header)) << what;
    EXPECT_EQ(after.text, before.text) << what;
    EXPECT_EQ(after.control, before.control) << what;
}

// A sent message: Sent set and Local cleared, the text fields without their
// trailing blanks, nothing else changed.
void expectMarkedSent(const StoredMessage& after, const StoredMessage& before, const char* what) {
    MsgHeader want = before.header;
    want.attributes = (want.attributes | kAttrSent) & ~kAttrLocal;
    setHeaderText(want.fromName, trimBlanks(want.fromName).c_str());
    EXPECT_EQ(headerBytes(after.header), headerBytes(want)) << what;
    EXPECT_EQ(after.text, before.text) << what;
    EXPECT_EQ(after.control, before.control) << what;
}

class ScanNetmail : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* tz = getenv("TZ")) savedTz_ = tz;
        // The Date lines below are in this zone; tanvik inherits it.
        setenv("TZ", "EST5", 1);
    }
    void TearDown() override {
        if (savedTz_) {
            setenv("TZ", savedTz_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
    }

    std::vector<StoredMessage> area(const ScanSite& site, const std::string& path, bool squish) {
        std::optional<std::vector<StoredMessage>> messages = site.area(path, squish, false);
        EXPECT_TRUE(messages.has_value()) << path;
        return messages.value_or(std::vector<StoredMessage>{});
    }

  private:
    std::optional<std::string> savedTz_;
};

struct AreaKind {
    const char* tag;
    const char* path;
    bool squish;
};

void PrintTo(const AreaKind& kind, std::ostream* out) {
    *out << kind.tag;
}

class ScanNetmailArea : public ScanNetmail, public ::testing::WithParamInterface<AreaKind> {};

INSTANTIATE_TEST_SUITE_P(Kinds, ScanNetmailArea,
                         ::testing::Values(AreaKind{"NETSQ", "msgbase/netsq", true},
                                           AreaKind{"NETMAIL", "msgbase/netmail", false}),
                         [](const auto& info) {
                             return std::string(info.param.squish ? "Squish" : "Msg");
                         });

// Only unsent netmail to the gateway's own address leaves, each as one RMAIL
// run; it is marked sent (or deleted with KillSent) while every other
// message stays exactly as it was, and the next run sends nothing again.
TEST_P(ScanNetmailArea, SendsMarksAndDeletes) {
    const AreaKind kind = GetParam();
    ScanSite site(std::string("NETMAIL ") + kind.tag + "\n", kNetmailAreas);

    PostedMessage first = toGateway("First", "00000001",
                                    "To: alice@example.com\rCc: carol@example.org\rHello Alice,\r"
                                    "\x01REPLY: 2:240/7 0000abcd\rbye.\r");
    first.from = "Joe Fido   ";
    first.attr = "0x100";
    first.control += "\x01PID: TestEdit 1.0";
    PostedMessage otherPoint = toGateway("Other point", "00000002", "Not for us.\r");
    otherPoint.dest = "2:240/5.1";
    PostedMessage otherNode = toGateway("Other node", "00000003", "Not for us either.\r");
    otherNode.dest = "2:240/6";
    PostedMessage alreadySent = toGateway("Already sent", "00000004", "Gone before.\r");
    alreadySent.attr = "0x108";
    PostedMessage killSent = toGateway("Second", "00000005", "Second text.\r");
    killSent.attr = "0x180";
    for (const PostedMessage* m : {&first, &otherPoint, &otherNode, &alreadySent, &killSent}) {
        site.post(kind.path, *m, kind.squish, false);
    }
    std::vector<StoredMessage> before = area(site, kind.path, kind.squish);
    ASSERT_EQ(before.size(), 5u);

    RunResult r = site.scan();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

    std::vector<Received> mails = site.received("rmail");
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(mails[0].args, std::vector<std::string>{"-t"});
    EXPECT_EQ(mails[0].input, std::string(kDateFromReplyTo) +
                                  "Subject: First\n"
                                  "In-Reply-To: <MSGID_2=3A240=2F7_0000abcd@fidonet.org>\n"
                                  "X-Gateway: TANVIK 1.00b\n"
                                  "X-Mailer: TestEdit 1.0\n" +
                                  messageIdFor("00000001") +
                                  "To:  alice@example.com\n"
                                  "Cc:  carol@example.org\n"
                                  "\n"
                                  "Hello Alice,\n"
                                  "bye.\n");
    EXPECT_EQ(mails[1].input, std::string(kDateFromReplyTo) +
                                  "Subject: Second\n"
                                  "X-Gateway: TANVIK 1.00b\n" +
                                  messageIdFor("00000005") +
                                  "To: Bob Smith\n"
                                  "\n"
                                  "Second text.\n");

    std::vector<StoredMessage> after = area(site, kind.path, kind.squish);
    ASSERT_EQ(after.size(), 4u);
    expectMarkedSent(after[0], before[0], "first");
    expectUnchanged(after[1], before[1], "other point");
    expectUnchanged(after[2], before[2], "other node");
    expectUnchanged(after[3], before[3], "already sent");

    std::string log = site.log();
    EXPECT_TRUE(contains(log, "TNVK scanning netmail areas\r\n")) << log;
    EXPECT_TRUE(contains(log, std::string("TNVK   scanning ") + kind.tag + "\r\n")) << log;
    EXPECT_TRUE(contains(log, "TNVK     2 messages scanned\r\n")) << log;
    EXPECT_TRUE(contains(log, "TNVK 5 messages scanned, 2 messages sent\r\n")) << log;
    EXPECT_TRUE(contains(r.out, "\nScanning netmail areas:\n\n")) << r.out;
    EXPECT_TRUE(contains(r.out, std::string("scanning ") + kind.tag +
                                    " (1 - 5) - 5\n"
                                    "5 messages scanned and 2 messages sent in "))
        << r.out;

    // A second run finds nothing unsent for the gateway.
    r = site.scan();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(site.received("rmail").size(), 2u);
    EXPECT_TRUE(contains(site.log(), "TNVK 4 messages scanned, 0 messages sent\r\n")) << site.log();
    std::vector<StoredMessage> again = area(site, kind.path, kind.squish);
    ASSERT_EQ(again.size(), 4u);
    for (size_t i = 0; i < again.size(); ++i) expectUnchanged(again[i], after[i], "second run");
}

// A message that was not handed over stays exactly as it was, is logged, and
// is tried again at the next run: sent once RMAIL works, logged again while
// its sender has no USER entry. (RMAIL's refusals for good: see
// scan_netmail_refusal_test.cpp.)
TEST_F(ScanNetmail, NotSentStaysForTheNextRun) {
    const struct {
        const char* name;
        const char* orig;
        int exitCode;         // RMAIL's exit code in the first run
        bool rmailMissing;    // RMAIL cannot be started in the first run
        const char* logLine;  // what the first run logs
        size_t firstRuns;     // RMAIL runs in the first run
        bool sentNext;        // whether the next run sends it
    } cases[] = {
        {"no USER entry", "2:240/101", 0, false, "WARNING: no user entry for 2:240/101.0\r\n", 0,
         false},
        {"RMAIL says try later", "2:240/100", 75, false,
         "WARNING: command './rmail -t' returned with errorcode 75'\r\n", 1, true},
        {"RMAIL cannot be started", "2:240/100", 0, true,
         "WARNING: could not execute './rmail -t' (code 2)\r\n", 0, true},
    };
    for (const auto& c : cases) {
        ScanSite site("NETMAIL NETSQ\n", kNetmailAreas);
        PostedMessage m = toGateway("Retry", "00000001", "Try again.\r");
        m.orig = c.orig;
        m.attr = "0x100";
        site.post("msgbase/netsq", m, true, false);
        std::vector<StoredMessage> before = area(site, "msgbase/netsq", true);
        ASSERT_EQ(before.size(), 1u) << c.name;
        site.setExitCode("rmail", c.exitCode);
        if (c.rmailMissing) {
            ASSERT_EQ(::rename(site.path("rmail").c_str(), site.path("rmail.off").c_str()), 0);
        }

        RunResult r = site.scan();
        ASSERT_EQ(r.exitCode, 0) << c.name << r.out << r.err;
        EXPECT_TRUE(contains(site.log(), c.logLine)) << c.name << site.log();
        EXPECT_TRUE(contains(site.log(), "TNVK 1 messages scanned, 0 messages sent\r\n"))
            << c.name << site.log();
        EXPECT_EQ(site.received("rmail").size(), c.firstRuns) << c.name;
        std::vector<StoredMessage> after = area(site, "msgbase/netsq", true);
        ASSERT_EQ(after.size(), 1u) << c.name;
        expectUnchanged(after[0], before[0], c.name);

        site.setExitCode("rmail", 0);
        if (c.rmailMissing) {
            ASSERT_EQ(::rename(site.path("rmail.off").c_str(), site.path("rmail").c_str()), 0);
        }
        site.write("TANVIK.LOG", "");
        r = site.scan();
        ASSERT_EQ(r.exitCode, 0) << c.name << r.out << r.err;
        after = area(site, "msgbase/netsq", true);
        ASSERT_EQ(after.size(), 1u) << c.name;
        if (c.sentNext) {
            EXPECT_EQ(site.received("rmail").size(), c.firstRuns + 1) << c.name;
            EXPECT_TRUE(contains(site.log(), "TNVK 1 messages scanned, 1 messages sent\r\n"))
                << c.name << site.log();
            expectMarkedSent(after[0], before[0], c.name);
        } else {
            EXPECT_TRUE(contains(site.log(), c.logLine)) << c.name << site.log();
            EXPECT_EQ(site.received("rmail").size(), 0u) << c.name;
            expectUnchanged(after[0], before[0], c.name);
        }
    }
}

// An RMAIL that stops reading before the end of a long mail has still run:
// its exit code decides whether the mail counts as sent (or, refused for
// good, gets its author a notice).
TEST_F(ScanNetmail, RmailThatStopsReadingEarly) {
    const struct {
        int exitCode;
        bool sent;
    } cases[] = {{0, true}, {1, false}};
    for (const auto& c : cases) {
        ScanSite site("NETMAIL NETSQ\n", kNetmailAreas);
        site.write("rmail", "#!/bin/sh\nexit " + std::to_string(c.exitCode) + "\n");
        std::string text;
        while (text.size() < 300000) text += "A line of a long netmail that fills the pipe.\r";
        site.post("msgbase/netsq", toGateway("Long", "00000001", text), true, false);

        RunResult r = site.scan();
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        std::vector<StoredMessage> after = area(site, "msgbase/netsq", true);
        ASSERT_EQ(after.size(), c.sent ? 1u : 2u);
        EXPECT_EQ((after[0].header.attributes & kAttrSent) != 0, c.sent) << c.exitCode;
        EXPECT_EQ((after[0].header.attributes & kAttrOrphan) != 0, !c.sent) << c.exitCode;
        std::string log = site.log();
        EXPECT_EQ(contains(log, "command './rmail -t' returned with errorcode 1'"), !c.sent) << log;
        EXPECT_FALSE(contains(log, "could not execute")) << log;
    }
}

// A NETMAIL entry whose tag the Squish configuration lacks ends the run.
TEST_F(ScanNetmail, MissingNetmailAreaEndsTheRun) {
    ScanSite site("NETMAIL NOSUCH\n", kNetmailAreas);
    RunResult r = site.scan();
    EXPECT_EQ(r.exitCode, 255) << r.out << r.err;
    EXPECT_TRUE(contains(site.log(), "ERROR: netmail area 'NOSUCH' not found in 'SQUISH.CFG'\r\n"))
        << site.log();
}

// A corrupt area that cannot be repaired is skipped with its log lines, an
// empty one shows no progress, and an area whose index names a frame
// outside the file is rebuilt from its frames: both its netmails leave.
TEST_F(ScanNetmail, BrokenAreasAreRepairedOrSkipped) {
    ScanSite site("NETMAIL BROKEN\nNETMAIL EMPTY\nNETMAIL NETSQ\n",
                  std::string(kNetmailAreas) +
                      "NetArea BROKEN msgbase/broken -$\n"
                      "NetArea EMPTY  msgbase/empty\n");
    site.write("msgbase/broken.sqd", std::string(400, '\x5a'));
    site.write("msgbase/broken.sqi", std::string(12, '\x5a'));
    ASSERT_EQ(::mkdir(site.path("msgbase/empty").c_str(), 0755), 0);
    site.post("msgbase/netsq", toGateway("Unreadable", "00000001", "Lost frame.\r"), true, false);
    site.post("msgbase/netsq", toGateway("Readable", "00000002", "Fine.\r"), true, false);
    // The first index record points far outside the data file.
    std::string index = site.read("msgbase/netsq.sqi");
    ASSERT_EQ(index.size(), 24u);
    index.replace(0, 4, "\x00\x00\x00\x70", 4);
    site.write("msgbase/netsq.sqi", index);

    RunResult r = site.scan();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    std::string log = site.log();
    EXPECT_TRUE(contains(log,
                         "* TIME TNVK WARNING: squish area 'msgbase/broken' cannot be repaired: "
                         "no whole frame found\r\n"
                         "* TIME TNVK WARNING: cannot open area 'msgbase/broken'\r\n"
                         "* TIME TNVK WARNING:   reason: msgbase/broken: corrupt Squish area: "
                         "cannot be repaired: no whole frame found\r\n"
                         ": TIME TNVK   scanning EMPTY\r\n"
                         "# TIME TNVK     0 messages scanned\r\n"
                         ": TIME TNVK   scanning NETSQ\r\n"
                         "* TIME TNVK WARNING: squish area 'msgbase/netsq' damaged: index record 1 "
                         "points outside the frames (1879048192)\r\n"))
        << log;
    EXPECT_TRUE(contains(log,
                         "* TIME TNVK WARNING: squish area 'msgbase/netsq' repaired: 2 messages "
                         "kept, 0 frames free, 0 message frames dropped, 0 bytes cut\r\n"
                         "# TIME TNVK     2 messages scanned\r\n"
                         "+ TIME TNVK 2 messages scanned, 2 messages sent\r\n"))
        << log;
    EXPECT_FALSE(contains(r.out, "scanning EMPTY")) << r.out;
    EXPECT_FALSE(contains(r.out, "scanning BROKEN")) << r.out;
    std::vector<Received> mails = site.received("rmail");
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_TRUE(contains(mails[0].input, "Subject: Unreadable\n")) << mails[0].input;
    EXPECT_TRUE(contains(mails[1].input, "Subject: Readable\n")) << mails[1].input;
}

// When the area cannot take the header back after RMAIL had the mail, the
// mail counts as sent and the failures to mark, to repair and to delete are
// logged, each with its reason.
TEST_F(ScanNetmail, AreaDamagedWhileRmailRuns) {
    ScanSite site("NETMAIL NETSQ\n", kNetmailAreas);
    site.write("rmail", "#!/bin/sh\ncat >/dev/null\n: > msgbase/netsq.sqd\n");
    PostedMessage m = toGateway("Damaged", "00000001", "Hello.\r");
    m.attr = "0x180";
    site.post("msgbase/netsq", m, true, false);

    RunResult r = site.scan();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    std::string log = site.log();
    EXPECT_TRUE(contains(log,
                         "WARNING: cannot write to message 1 in area 'msgbase/netsq'\r\n"
                         "* TIME TNVK WARNING:   reason: msgbase/netsq: corrupt Squish area: "
                         "frame at 256 cut short\r\n"))
        << log;
    // The deletion finds the area broken, cannot repair it and says so.
    EXPECT_TRUE(contains(log,
                         "WARNING: squish area 'msgbase/netsq' cannot be repaired: .sqd shorter "
                         "than its base header\r\n"
                         "* TIME TNVK WARNING: cannot delete message 1 in area "
                         "'msgbase/netsq'\r\n"
                         "* TIME TNVK WARNING:   reason: msgbase/netsq: "))
        << log;
    EXPECT_TRUE(contains(log, "TNVK 1 messages scanned, 1 messages sent\r\n")) << log;
}

// KillSent messages in a row all leave in one run, deleted together at the
// end of the area; one that a killed run sent but did not delete yet (Sent
// and KillSent) is deleted without going out again.
TEST_F(ScanNetmail, KillSentMessagesInARowAllLeave) {
    ScanSite site("NETMAIL NETSQ\n", kNetmailAreas);
    PostedMessage left = toGateway("Sent before the kill", "00000009", "Gone.\r");
    left.attr = "0x188";
    site.post("msgbase/netsq", left, true, false);
    for (const char* serial : {"00000001", "00000002", "00000003"}) {
        PostedMessage m = toGateway(std::string("Kill ") + serial, serial, "Bye.\r");
        m.attr = "0x180";
        site.post("msgbase/netsq", m, true, false);
    }
    site.post("msgbase/netsq", toGateway("Keep", "00000004", "Stays.\r"), true, false);

    RunResult r = site.scan();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    std::vector<Received> mails = site.received("rmail");
    ASSERT_EQ(mails.size(), 4u) << site.log();
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(contains(mails[i].input, messageIdFor("0000000" + std::to_string(i + 1))));
    }
    std::vector<StoredMessage> after = area(site, "msgbase/netsq", true);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_STREQ(after[0].header.subject, "Keep");
    EXPECT_NE(after[0].header.attributes & kAttrSent, 0u);
}

// Mail tossed in for a user at the gateway's own address is addressed to the
// gateway too, but the gateway wrote it: it is not sent back out. What the
// sysop writes there himself (Local) goes out.
TEST_F(ScanNetmail, MailTossedInIsNotSentBackOut) {
    ScanSite site(
        "MAILBOX 2:240/5 mail/sysop.box John Sysop\nNETMAIL NETMAIL\n"
        "USER 2:240/5 sysop John Sysop\n",
        kNetmailAreas);
    site.write("mail/sysop.box",
               "From: Alice Example <alice@example.com>\nTo: sysop@uucp.example.org\n"
               "Subject: Hello\nDate: Tue, 15 Dec 2026 10:00:00 +0100\n"
               "Message-ID: <m1@example.com>\n\nHello.\n");
    ASSERT_EQ(site.toss().exitCode, 0);
    PostedMessage own = toGateway("From the sysop", "00000001", "To: alice@example.com\rHi.\r");
    own.from = "John Sysop";
    own.orig = "2:240/5";
    own.attr = "0x101";
    site.post("msgbase/netmail", own, false, false);

    RunResult r = site.scan({"-iN"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    std::vector<Received> mails = site.received("rmail");
    ASSERT_EQ(mails.size(), 1u) << site.log();
    EXPECT_TRUE(contains(mails[0].input, "Subject: From the sysop\n")) << mails[0].input;
    std::vector<StoredMessage> after = area(site, "msgbase/netmail", false);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].header.attributes & kAttrSent, 0u);
}

}  // namespace
}  // namespace tanvik::test
