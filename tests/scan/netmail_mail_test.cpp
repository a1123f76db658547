#include "scan/netmail_mail.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include <sys/stat.h>

#include "log/log.h"
#include "support/rfc_date.h"
#include "test_support.h"

namespace tanvik {
namespace {

// The MSGID of every message below, and the Message-ID it gives.
const char* const kMsgid = "\x01MSGID: 2:240/7.3 1a2b3c4d";
const char* const kMessageId = "Message-ID: <MSGID_2=3A240=2F7.3_1a2b3c4d@fidonet.org>\n";

// The header lines every mail below starts with: a message of Joe User at
// 2:240/7.3, written 28 May 1996 14:03:22 in the zone EST5.
const char* const kDateFromReplyTo =
    "Date: Tue, 28 May 1996 14:03:22 -0500\n"
    "From: jsysop@uucp.example.org (Joe User)\n"
    "Reply-To: jsysop@uucp.example.org (Joe User)\n";

class BuildMail : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "EST5", 1);
        tzset();
        computeLocalOffset();
        config.gatewayAddress = {2, 240, 5, 0};
        config.site = "uucp.example.org";
        config.users.push_back({"jsysop", "John Sysop", {2, 240, 7, 3}});
        setHeaderText(header.fromName, "Joe User   ");
        setHeaderText(header.toName, "Bob Smith  ");
        setHeaderText(header.subject, "Hi there ");
        header.origAddress = {2, 240, 7, 3};
        header.destAddress = {2, 240, 5, 0};
        DosFields f;
        f.year = 1996;
        f.month = 5;
        f.day = 28;
        f.hour = 14;
        f.minute = 3;
        f.second = 22;
        header.dateWritten = encodeDosFields(f);
    }

    std::string build(std::string_view text, std::string_view control = kMsgid) {
        std::optional<std::string> mail = buildMail(config, header, text, control);
        EXPECT_TRUE(mail.has_value());
        return mail.value_or("");
    }

    GatewayConfig config;
    MsgHeader header;
};

// A TZUTC kludge gives the zone of the written date; without a usable one
// the mail's Date has the gateway's zone (EST5 here), as before.
TEST_F(BuildMail, DateTakesTheZoneOfTheTzutcKludge) {
    struct Case {
        std::string control;
        const char* dateLine;
    };
    const Case cases[] = {
        {std::string(kMsgid) + "\x01TZUTC: 0100", "Date: Tue, 28 May 1996 14:03:22 +0100\n"},
        {std::string(kMsgid) + "\x01TZUTC: -0800", "Date: Tue, 28 May 1996 14:03:22 -0800\n"},
        {std::string(kMsgid) + "\x01TZUTC: 0000", "Date: Tue, 28 May 1996 14:03:22 +0000\n"},
        {std::string(kMsgid) + "\x01TZUTC: 2500", "Date: Tue, 28 May 1996 14:03:22 -0500\n"},
        {std::string(kMsgid) + "\x01TZUTC: junk", "Date: Tue, 28 May 1996 14:03:22 -0500\n"},
    };
    for (const Case& c : cases) {
        std::string mail = build("Body.\r", c.control);
        EXPECT_EQ(mail.substr(0, mail.find('\n') + 1), c.dateLine) << c.control;
    }
}

// Every one of the eleven header lines, in their order; the recipient lines
// leave the body and keep the blank after their colon; the header fields are
// trimmed in the header itself, which the scan writes back.
TEST_F(BuildMail, AllHeaderLinesInOrder) {
    std::string control = std::string(kMsgid) + "\x01REPLY: 2:240/5 0badf00d\x01PID: GoldED 3.0";
    std::string mail = build(
        "To: alice@example.com\rCc: carol@example.org\rBcc: dave@example.net\r"
        "Hello Alice,\r\rsee you.\r",
        control);
    EXPECT_EQ(mail, std::string(kDateFromReplyTo) +
                        "Subject: Hi there\n"
                        "In-Reply-To: <MSGID_2=3A240=2F5_0badf00d@fidonet.org>\n"
                        "X-Gateway: TANVIK 1.00b\n"
                        "X-Mailer: GoldED 3.0\n" +
                        kMessageId +
                        "To:  alice@example.com\n"
                        "Cc:  carol@example.org\n"
                        "Bcc:  dave@example.net\n"
                        "\n"
                        "Hello Alice,\n"
                        "\n"
                        "see you.\n");
    EXPECT_STREQ(header.fromName, "Joe User");
    EXPECT_STREQ(header.toName, "Bob Smith");
    EXPECT_STREQ(header.subject, "Hi there");
}

// Without recipient lines the mail goes to the addressee name; the optional
// lines are left out: no subject, no reference, no PID or one of blanks only.
TEST_F(BuildMail, OptionalLinesLeftOut) {
    const struct {
        const char* name;
        std::string control;
    } cases[] = {
        {"no PID", kMsgid},
        {"PID of blanks only", std::string(kMsgid) + "\x01PID:  \t "},
        {"empty PID", std::string(kMsgid) + "\x01PID: "},
    };
    for (const auto& c : cases) {
        setHeaderText(header.subject, "   ");
        setHeaderText(header.toName, " Bob Smith ");
        EXPECT_EQ(build("Just a body.\r", c.control), std::string(kDateFromReplyTo) +
                                                          "X-Gateway: TANVIK 1.00b\n" + kMessageId +
                                                          "To: Bob Smith\n\nJust a body.\n")
            << c.name;
    }
}

// The recipient lines count only at the very start, To then Cc then Bcc,
// in any case; whatever is not taken stays in the body.
TEST_F(BuildMail, RecipientLines) {
    const struct {
        const char* name;
        std::string text;
        std::string recipients;  // the header lines after Message-ID
        std::string body;
    } cases[] = {
        {"lower-case to: keeps its blank", "to: alice@example.com\rHi\r",
         "To:  alice@example.com\n", "\nHi\n"},
        {"no blank after the colon", "TO:alice@example.com\rHi\r", "To: alice@example.com\n",
         "\nHi\n"},
        {"a Bcc line before a Cc line: the Cc line stays", "Bcc: b@x\rCc: c@x\rHi\r",
         "To: Bob Smith\nBcc:  b@x\n", "\nCc: c@x\nHi\n"},
        {"a To line after a Cc line stays", "Cc: c@x\rTo: t@x\rHi\r", "To: Bob Smith\nCc:  c@x\n",
         "\nTo: t@x\nHi\n"},
        {"a To line that is the whole text", "To: t@x", "To:  t@x\n", "\n"},
        {"a To line that is the whole text with its CR", "To: t@x\r", "To:  t@x\n", "\n"},
        {"an empty line after the recipients becomes the separator", "To: t@x\r\rHi\r",
         "To:  t@x\n", "\nHi\n"},
        {"Tom is no To line", "Tom: hello\r", "To: Bob Smith\n", "\nTom: hello\n"},
        {"a text shorter than the keyword", "Bc", "To: Bob Smith\n", "\nBc"},
        {"a recipient line further down stays", "Hi\rTo: t@x\r", "To: Bob Smith\n",
         "\nHi\nTo: t@x\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(build(c.text), std::string(kDateFromReplyTo) + "Subject: Hi there\n" +
                                     "X-Gateway: TANVIK 1.00b\n" + kMessageId + c.recipients +
                                     c.body)
            << c.name;
    }
}

// Control bytes in any value a FidoNet user wrote become blanks, so no
// message adds a header line of its own; bytes from 0x80 up stay.
TEST_F(BuildMail, ControlBytesInValuesBecomeBlanks) {
    setHeaderText(header.fromName, "Joe\nBcc: evil@x");
    setHeaderText(header.toName, "Bob\rBcc: evil@x");
    setHeaderText(header.subject, "Gr\xfc\xdf\x1b\nBcc: evil@x");
    std::string control =
        "\x01ORIGID: <id\n@x>\x01ORIGREF: <ref\r@x>\x01PID: Edit\nBcc: evil@x\x01";
    std::string mail = build("To: a@x\x0b\nBcc: evil@x\rCc: c@x\x07\rBcc: d@x\x1f\rHi\r", control);
    EXPECT_EQ(mail,
              "Date: Tue, 28 May 1996 14:03:22 -0500\n"
              "From: jsysop@uucp.example.org (Joe Bcc: evil@x)\n"
              "Reply-To: jsysop@uucp.example.org (Joe Bcc: evil@x)\n"
              "Subject: Gr\xfc\xdf  Bcc: evil@x\n"
              "In-Reply-To: <ref @x>\n"
              "X-Gateway: TANVIK 1.00b\n"
              "X-Mailer: Edit Bcc: evil@x\n"
              "Message-ID: <id @x>\n"
              "To:  a@x  Bcc: evil@x\n"
              "Cc:  c@x \n"
              "Bcc:  d@x \n"
              "\n"
              "Hi\n");

    // The addressee name is a value of its own when there is no To line.
    EXPECT_NE(build("Hi\r").find("To: Bob Bcc: evil@x\n"), std::string::npos);
}

// LINELENGTH 10 on a line without blanks: cut hard after every 10 bytes.
TEST_F(BuildMail, LongLineWithoutBlanksIsCut) {
    config.lineLength = 10;
    std::string mail = build("To: t@x\raaaaaaaaaabbbbbbbbbbccccc\r");
    EXPECT_EQ(mail.substr(mail.find("To:  t@x\n")), "To:  t@x\n\naaaaaaaaaa\nbbbbbbbbbb\nccccc\n");
}

// FORCEREALNAME shows the USER entry's real name in From and Reply-To.
TEST_F(BuildMail, ForceRealName) {
    config.forceRealName = 1;
    std::string mail = build("Hi\r");
    EXPECT_NE(mail.find("From: jsysop@uucp.example.org (John Sysop)\n"
                        "Reply-To: jsysop@uucp.example.org (John Sysop)\n"),
              std::string::npos)
        << mail;
}

// A sender without USER entry gets no mail; the point counts.
TEST_F(BuildMail, NoUserEntry) {
    const FtnAddress others[] = {{2, 240, 7, 0}, {2, 240, 7, 4}, {1, 240, 7, 3}};
    for (const FtnAddress& a : others) {
        header.origAddress = a;
        EXPECT_FALSE(buildMail(config, header, "Hi\r", kMsgid).has_value()) << a.point;
    }
}

// The recipients the mail went to come back for a notice, with where the
// body starts after the recipient lines.
TEST_F(BuildMail, RecipientsComeBack) {
    const std::string text = "To: a@x\rCc: c@x\rBcc: d@x\rHi\r";
    MailRecipients r;
    ASSERT_TRUE(buildMail(config, header, text, kMsgid, {}, &r).has_value());
    EXPECT_EQ(r.to, " a@x");
    EXPECT_EQ(r.cc, std::optional<std::string>(" c@x"));
    EXPECT_EQ(r.bcc, std::optional<std::string>(" d@x"));
    EXPECT_EQ(text.substr(r.bodyAt), "Hi\r");

    ASSERT_TRUE(buildMail(config, header, "Hi\r", kMsgid, {}, &r).has_value());
    EXPECT_EQ(r.to, "Bob Smith");
    EXPECT_FALSE(r.cc.has_value());
    EXPECT_FALSE(r.bcc.has_value());
    EXPECT_EQ(r.bodyAt, 0u);
}

// What RMAIL's end means for the mail, with RMAIL a script of the test:
// only exit 0 is sent; exit 75, a signal and an RMAIL that cannot run are
// deferred; any other exit code is a refusal for good, which brings the
// reason RMAIL wrote; each failure is logged with RMAIL's output after it.
TEST_F(BuildMail, RmailOutcomes) {
    test::ScratchDir dir;
    struct Case {
        const char* name;
        const char* script;  // nullptr: no such program
        HandOver outcome;
        std::string logged;
        std::vector<std::string> reason;
        int sent, refused, deferred;
    };
    const std::string cmd = dir / "rmail";
    const Case cases[] = {
        {"exit 0", "cat >/dev/null; echo chatter; exit 0", HandOver::kSent, "", {}, 1, 0, 0},
        {"exit 75",
         "echo 'queue full' >&2; exit 75",
         HandOver::kDeferred,
         "WARNING: command '" + cmd +
             "' returned with errorcode 75'\n"
             "WARNING:   output: queue full\n",
         {},
         0,
         0,
         1},
        {"exit 1 with a reason",
         "cat >/dev/null; echo 'User unknown' >&2; exit 1",
         HandOver::kRefused,
         "WARNING: command '" + cmd +
             "' returned with errorcode 1'\n"
             "WARNING:   output: User unknown\n",
         {"User unknown"},
         0,
         1,
         0},
        {"exit 67 without output",
         "exit 67",
         HandOver::kRefused,
         "WARNING: command '" + cmd + "' returned with errorcode 67'\n",
         {},
         0,
         1,
         0},
        {"killed by a signal",
         "echo dying; kill -9 $$",
         HandOver::kDeferred,
         "WARNING: command '" + cmd +
             "' returned with errorcode 137'\n"
             "WARNING:   output: dying\n",
         {},
         0,
         0,
         1},
        {"exits 137 itself",
         "exit 137",
         HandOver::kRefused,
         "WARNING: command '" + cmd + "' returned with errorcode 137'\n",
         {},
         0,
         1,
         0},
        {"not found",
         nullptr,
         HandOver::kDeferred,
         "WARNING: could not execute '" + cmd +
             "' (code 2)\nWARNING:   reason: No such file or directory\n",
         {},
         0,
         0,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(cmd.c_str());
        if (c.script != nullptr) {
            test::writeFile(cmd, std::string("#!/bin/sh\n") + c.script + "\n");
            ::chmod(cmd.c_str(), 0755);
        }
        RunContext ctx;
        ctx.config = config;
        ctx.config.rmail = cmd;
        MsgHeader h = header;
        MailRefusal refusal;
        refusal.messageId = "untouched";
        std::string console;
        HandOver outcome;
        {
            test::CapturedConsole captured;
            setWarningLevel(2);
            outcome = netmailToMail(ctx, h, "To: nobody@x\rHi\r", kMsgid, {}, &refusal);
            console = captured.err;
        }
        resetLogging();
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(console, c.logged);
        EXPECT_EQ(ctx.scan.messagesSent, c.sent);
        EXPECT_EQ(ctx.scan.messagesRefused, c.refused);
        EXPECT_EQ(ctx.scan.messagesDeferred, c.deferred);
        if (c.outcome == HandOver::kRefused) {
            EXPECT_EQ(refusal.messageId, "<MSGID_2=3A240=2F7.3_1a2b3c4d@fidonet.org>");
            EXPECT_EQ(refusal.recipients.to, " nobody@x");
            EXPECT_EQ(refusal.reason, c.reason);
        } else {
            EXPECT_EQ(refusal.messageId, "untouched");
        }
    }
}

}  // namespace
}  // namespace tanvik
