// "tanvik SCAN" when RMAIL does not take a netmail: a refusal for good
// gives the author one notice netmail from the gateway and marks the
// message Orphan, so that no later scan sends it again; a try-later answer,
// a signal or an RMAIL that cannot run leaves the message for the next
// scan. RMAIL is a script of the test that answers as a file tells it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "config/gateway_config.h"
#include "msgbase/msg_header.h"
#include "scan_site.h"

namespace tanvik::test {
namespace {

// Counts its runs in rmail.runs and answers as rmail.mode says: "ok",
// "refuse" (a reason on standard error, exit 1), "tempfail" (exit 75 with a
// reason), "signal" (killed by SIGKILL) or "chatty-refuse" (a screenful of
// output, the reason last).
const char* const kRmail =
    "#!/bin/sh\n"
    "dir=$(dirname \"$0\")\n"
    "cat > /dev/null\n"
    "n=$(cat \"$dir/rmail.runs\" 2>/dev/null || echo 0)\n"
    "echo $((n + 1)) > \"$dir/rmail.runs\"\n"
    "case $(cat \"$dir/rmail.mode\") in\n"
    "  ok) exit 0 ;;\n"
    "  refuse) echo 'rmail: nobody@example.com: User unknown' >&2\n"
    "          printf '\\n550 5.1.1 recipient \\033[1mrejected\\033[0m\\n' >&2; exit 1 ;;\n"
    "  tempfail) echo '451 4.3.0 mail system busy, try later' >&2; exit 75 ;;\n"
    "  signal) kill -9 $$ ;;\n"
    "  chatty-refuse) i=0; while [ $i -lt 500 ]; do echo \"progress line $i\"; i=$((i + 1)); "
    "done\n"
    "                 echo 'final: refused' >&2; exit 67 ;;\n"
    "esac\n";

struct Site {
    explicit Site(const std::string& extraConfig = "")
        : site("NETMAIL NETSQ\nNETMAIL NETMAIL\n" + extraConfig, kNetmailAreas) {
        site.write("rmail", kRmail);
        ::chmod(site.path("rmail").c_str(), 0755);
        mode("ok");
    }
    void mode(const std::string& m) const { site.write("rmail.mode", m + "\n"); }
    int runs() const {
        return site.exists("rmail.runs") ? std::atoi(site.read("rmail.runs").c_str()) : 0;
    }
    ScanSite site;
};

PostedMessage refusedNetmail(const std::string& orig) {
    PostedMessage m;
    m.orig = orig;
    m.to = "UUCP";
    m.subject = "Meeting on Tuesday";
    m.dest = "2:240/5";
    m.attr = "0x101";  // Private, Local: written here, not yet sent
    m.control = "\x01MSGID: " + orig +
                " 0badc0de\x01"
                "CHRS: LATIN-1 2";
    m.text =
        "To: nobody@example.com\rCc: carol@example.org\rBcc: dave@example.com\r"
        "Hi all,\r\rsee you at eight, caf\xe9 au lait included.\r"
        "Line 4\rLine 5\rLine 6\rLine 7\rLine 8\rLine 9\rLine 10\rLine 11 is not quoted\r";
    return m;
}

struct NoticeCase {
    const char* name;
    bool squish;
    const char* orig;  // the author's address
    uint32_t noticeAttributes;
    const char* toptLine;  // the notice's TOPT kludge, "" for none
};

// RMAIL refuses for good: one RMAIL run, the log tells why, the author gets
// one notice in the area the netmail came from, the netmail is marked
// Orphan (not Sent), and the next scan sends nothing and writes nothing.
// A notice to the gateway's own address is not Local, so that no scan
// takes it for mail to send.
TEST(ScanNetmailRefusal, RefusedForGoodGivesOneNoticeAndNoRetry) {
    const NoticeCase cases[] = {
        {"author elsewhere, Squish", true, "2:240/100", kAttrPrivate | kAttrLocal, ""},
        {"author elsewhere, *.MSG", false, "2:240/100", kAttrPrivate | kAttrLocal, ""},
        {"author at a point", true, "2:240/100.7", kAttrPrivate | kAttrLocal, "\x01TOPT 7"},
        {"author at the gateway's own address", true, "2:240/5", kAttrPrivate, ""},
    };
    for (const NoticeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Site s("USER 2:240/5 sysop Sysop\nUSER 2:240/100.7 pjoe Point Joe\n");
        const std::string areaPath = c.squish ? "msgbase/netsq" : "msgbase/netmail";
        s.site.post(areaPath, refusedNetmail(c.orig), c.squish, false);
        s.mode("refuse");

        RunResult r = s.site.scan();
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(s.runs(), 1);
        std::string log = s.site.log();
        const std::string messageId = std::string("<MSGID_") +
                                      (c.orig == std::string("2:240/5")       ? "2=3A240=2F5"
                                       : c.orig == std::string("2:240/100.7") ? "2=3A240=2F100.7"
                                                                              : "2=3A240=2F100") +
                                      "_0badc0de@fidonet.org>";
        FtnAddress author;
        ASSERT_NE(parseFtnAddress(c.orig, author), 0);
        char noticeTo[32];
        snprintf(noticeTo, sizeof noticeTo, "%u:%u/%u.%u", unsigned{author.zone},
                 unsigned{author.net}, unsigned{author.node}, unsigned{author.point});
        EXPECT_TRUE(contains(log,
                             "WARNING: command './rmail -t' returned with errorcode 1'\r\n"
                             "* TIME TNVK WARNING:   output: rmail: nobody@example.com: User "
                             "unknown\r\n"
                             "* TIME TNVK WARNING:   output: 550 5.1.1 recipient ?[1mrejected?[0m"
                             "\r\n"
                             "* TIME TNVK WARNING: mail " +
                                 messageId + " refused for good, notice written to " + noticeTo +
                                 "\r\n"))
            << log;
        EXPECT_TRUE(contains(log, "TNVK 0 sent, 1 refused, 0 deferred\r\n")) << log;
        EXPECT_TRUE(contains(r.out, "  0 sent, 1 refused, 0 deferred to the next run\n")) << r.out;

        std::optional<std::vector<StoredMessage>> stored = s.site.area(areaPath, c.squish, false);
        ASSERT_TRUE(stored.has_value());
        ASSERT_EQ(stored->size(), 2u);
        const MsgHeader& original = (*stored)[0].header;
        EXPECT_EQ(original.attributes & ~kAttrUid, kAttrPrivate | kAttrLocal | kAttrOrphan);

        const StoredMessage& notice = (*stored)[1];
        EXPECT_EQ(notice.header.attributes & ~kAttrUid, c.noticeAttributes);
        EXPECT_STREQ(notice.header.fromName, "TANVIK Gateway");
        EXPECT_STREQ(notice.header.toName, "Joe Fido");
        EXPECT_STREQ(notice.header.subject, "Undeliverable: Meeting on Tuesday");
        EXPECT_TRUE(notice.header.origAddress == (FtnAddress{2, 240, 5, 0}));
        EXPECT_TRUE(notice.header.destAddress == author);
        EXPECT_TRUE(
            contains(notice.control, "\x01INTL 2:240/" + std::to_string(author.node) + " 2:240/5"))
            << notice.control;
        EXPECT_EQ(contains(notice.control, "\x01TOPT"), *c.toptLine != '\0') << notice.control;
        if (*c.toptLine) {
            EXPECT_TRUE(contains(notice.control, c.toptLine)) << notice.control;
        }
        EXPECT_FALSE(contains(notice.control,
                              "\x01"
                              "FMPT"))
            << notice.control;
        EXPECT_EQ(kludge(notice.control, "MSGID").substr(0, 8), "2:240/5 ");
        EXPECT_EQ(kludge(notice.control, "MSGID").size(), 16u) << notice.control;
        EXPECT_EQ(kludge(notice.control, "REPLY"), std::string(c.orig) + " 0badc0de");
        EXPECT_EQ(kludge(notice.control, "CHRS"), "LATIN-1 2");
        EXPECT_EQ(notice.text,
                  "Your netmail could not be delivered: the mail system refused it for\r"
                  "good. It is not sent again.\r\r"
                  "Its recipients:\r\r"
                  "  To: nobody@example.com\r"
                  "  Cc: carol@example.org\r"
                  "  Bcc: dave@example.com\r"
                  "\rThe mail system's reason:\r\r"
                  "  rmail: nobody@example.com: User unknown\r"
                  "  550 5.1.1 recipient ?[1mrejected?[0m\r"
                  "\rYour message began:\r\r"
                  "> Hi all,\r>\r> see you at eight, caf\xe9 au lait included.\r"
                  "> Line 4\r> Line 5\r> Line 6\r> Line 7\r> Line 8\r> Line 9\r> Line 10\r");

        // msgtool, as a sysop would look, shows the notice.
        RunResult shown = runProgram(
            {MSGTOOL_BIN, "show", c.squish ? "--squish" : "--msg", s.site.path(areaPath), "2"},
            s.site.path(""));
        ASSERT_EQ(shown.exitCode, 0) << shown.err;
        EXPECT_TRUE(contains(shown.out, "from: TANVIK Gateway\n")) << shown.out;
        EXPECT_TRUE(contains(shown.out, "subject: Undeliverable: Meeting on Tuesday\n"))
            << shown.out;

        // The next scan neither sends the netmail again nor the notice.
        s.mode("ok");
        s.site.write("TANVIK.LOG", "");
        r = s.site.scan();
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(s.runs(), 1);
        EXPECT_TRUE(contains(s.site.log(), "TNVK 0 sent, 0 refused, 0 deferred\r\n"))
            << s.site.log();
        std::optional<std::vector<StoredMessage>> again = s.site.area(areaPath, c.squish, false);
        ASSERT_TRUE(again.has_value());
        ASSERT_EQ(again->size(), 2u);
        EXPECT_EQ((*again)[0].header.attributes, original.attributes);
        EXPECT_EQ((*again)[1].header.attributes & ~kAttrUid, c.noticeAttributes);
    }
}

// What RMAIL answers decides: a try-later exit code, a signal or an RMAIL
// that cannot run leave the netmail as it was (no notice), and the next
// scan sends it; a long output is logged by its last lines only.
TEST(ScanNetmailRefusal, DeferredIsRetriedAndSentLater) {
    struct Case {
        const char* name;
        const char* mode;  // "" for an RMAIL that cannot be started
        std::vector<std::string> logLines;
    };
    const Case cases[] = {
        {"try later",
         "tempfail",
         {"WARNING: command './rmail -t' returned with errorcode 75'\r\n"
          "* TIME TNVK WARNING:   output: 451 4.3.0 mail system busy, try later\r\n"}},
        {"ended by a signal",
         "signal",
         {"WARNING: command './rmail -t' returned with errorcode 137'\r\n"}},
        {"cannot be started", "", {"WARNING: could not execute './rmail -t' (code 2)\r\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Site s;
        s.site.post("msgbase/netsq", refusedNetmail("2:240/100"), true, false);
        std::optional<std::vector<StoredMessage>> before =
            s.site.area("msgbase/netsq", true, false);
        ASSERT_TRUE(before.has_value());
        if (*c.mode) {
            s.mode(c.mode);
        } else {
            ASSERT_EQ(::rename(s.site.path("rmail").c_str(), s.site.path("rmail.off").c_str()), 0);
        }

        RunResult r = s.site.scan();
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        std::string log = s.site.log();
        for (const std::string& line : c.logLines) EXPECT_TRUE(contains(log, line)) << log;
        EXPECT_FALSE(contains(log, "refused for good")) << log;
        EXPECT_TRUE(contains(log, "TNVK 0 sent, 0 refused, 1 deferred\r\n")) << log;
        EXPECT_TRUE(contains(r.out, "  0 sent, 0 refused, 1 deferred to the next run\n")) << r.out;
        std::optional<std::vector<StoredMessage>> after = s.site.area("msgbase/netsq", true, false);
        ASSERT_TRUE(after.has_value());
        ASSERT_EQ(after->size(), 1u);
        EXPECT_EQ((*after)[0].header.attributes, (*before)[0].header.attributes);

        if (!*c.mode) {
            ASSERT_EQ(::rename(s.site.path("rmail.off").c_str(), s.site.path("rmail").c_str()), 0);
        }
        s.mode("ok");
        int runsBefore = s.runs();
        r = s.site.scan();
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(s.runs(), runsBefore + 1);
        EXPECT_TRUE(contains(s.site.log(), "TNVK 1 sent, 0 refused, 0 deferred\r\n"))
            << s.site.log();
        after = s.site.area("msgbase/netsq", true, false);
        ASSERT_TRUE(after.has_value());
        ASSERT_EQ(after->size(), 1u);
        EXPECT_EQ((*after)[0].header.attributes & ~kAttrUid, kAttrPrivate | kAttrSent);
    }
}

// A program that writes a screenful before its reason: only the last lines
// are logged and quoted, the reason among them.
TEST(ScanNetmailRefusal, LongOutputKeepsItsLastLines) {
    Site s;
    s.site.post("msgbase/netsq", refusedNetmail("2:240/100"), true, false);
    s.mode("chatty-refuse");
    RunResult r = s.site.scan();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    std::string log = s.site.log();
    EXPECT_TRUE(contains(log, "returned with errorcode 67'\r\n")) << log;
    EXPECT_TRUE(contains(log,
                         "  output: progress line 499\r\n"
                         "* TIME TNVK WARNING:   output: final: refused\r\n"))
        << log;
    EXPECT_TRUE(contains(log, "  output: progress line 491\r\n")) << log;
    EXPECT_FALSE(contains(log, "  output: progress line 490\r\n")) << log;
    std::optional<std::vector<StoredMessage>> stored = s.site.area("msgbase/netsq", true, false);
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->size(), 2u);
    EXPECT_TRUE(contains((*stored)[1].text, "  progress line 499\r  final: refused\r"))
        << (*stored)[1].text;
}

}  // namespace
}  // namespace tanvik::test
