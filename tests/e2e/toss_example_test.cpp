// The bundled example site tosses as its notes describe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "toss_site.h"

namespace tanvik::test {
namespace {

TEST(TossExample, SiteTossesAsDescribed) {
    ScratchDir dir;
    // The "/." at the end makes cp copy the contents of the directory and not the directory
    // itself, so the site's files land directly in the scratch directory. Tossing deletes and
    // renames files, so it must work on a copy.
    std::string site = std::string(TANVIK_SOURCE_DIR) + "/examples/site/.";
    ASSERT_EQ(runProgram({"cp", "-R", site, dir.path()}, dir.path()).exitCode, 0);
    ASSERT_EQ(runProgram({"mkdir", "-p", "msgbase", "dupes"}, dir.path()).exitCode, 0);

    RunResult r = runTanvik({"TOSS", "-fechotoss.log"}, dir.path());
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "  5 messages found - 5 tossed\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "  3 messages found - 3 tossed\n")) << r.out;
    // Eight articles make ten stored copies in the areas below: "Welcome to the gated groups" and
    // "Compressed batches work too" each go to two echo areas, and the second arrival of the
    // former goes to the dupes area.
    EXPECT_TRUE(contains(r.out, "2 files and 8 messages tossed in ")) << r.out;
    EXPECT_TRUE(contains(r.out, "1 mailboxes and 4 messages tossed in ")) << r.out;
    EXPECT_TRUE(contains(r.out, "  mail/sysop.box renamed to mail/sysop.bak\n")) << r.out;
    EXPECT_FALSE(fileExists(dir / "inbound/0001.rnews"));
    EXPECT_FALSE(fileExists(dir / "inbound/0002.rnews"));
    // The comparison is exact, so the bad, dupes and netmail areas, which also receive messages in
    // this run, must not be listed.
    EXPECT_EQ(readFile(dir / "echotoss.log"), "COMP.OS.LINUX\r\nALT.TEST\r\nDE.COMM.GATEWAYS\r\n");

    // Every area holds what the notes list.
    struct AreaCount {
        const char* path;
        bool squish;
        bool echo;
        std::vector<std::string> subjects;
    } areas[] = {
        {"msgbase/complinux",
         true,
         true,
         {"Welcome to the gated groups", "Re: Welcome to the gated groups"}},
        {"msgbase/alttest",
         true,
         true,
         {"Welcome to the gated groups",
          "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 "
          "\xD0\xB8\xD0\xB7 \xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD1\x8B",
          "Compressed batches work too"}},
        // 1.msg of the *.MSG echo area is its high-water mark.
        {"msgbase/gateways",
         false,
         true,
         {"High wadda' mark", "Gateways and *.MSG areas", "Compressed batches work too"}},
        {"msgbase/bad", true, true, {"Nobody carries this group here", "An article from long ago"}},
        {"msgbase/dupes", true, true, {"Welcome to the gated groups"}},
        {"msgbase/netmail",
         false,
         false,
         {"Hello from the Internet", "A question about the gateway", "Re: Hello from the Internet",
          "Gr\xC3\xBC\xC3\x9F"
          "e aus K\xC3\xB6ln"}},
    };
    // Comparing whole lists checks the number and the order of the messages as well as their
    // subjects, which the fixed indexes further down rely on.
    for (const AreaCount& a : areas) {
        SCOPED_TRACE(a.path);
        auto messages = readArea(dir / a.path, a.squish, a.echo);
        ASSERT_TRUE(messages);
        std::vector<std::string> subjects;
        for (const StoredMessage& m : *messages) subjects.push_back(m.header.subject);
        EXPECT_EQ(subjects, a.subjects);
    }

    // The site's charset is UTF-8: the KOI8-R article in base64 and the
    // quoted-printable ISO-8859-1 mail arrive readable.
    auto alttest = readArea(dir / "msgbase/alttest", true, true);
    // The size is checked together with the pointer, because message 1 is read directly below.
    ASSERT_TRUE(alttest && alttest->size() == 3);
    EXPECT_EQ(std::string((*alttest)[1].header.fromName),
              "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD \xD0\x9F\xD0\xB5\xD1\x82\xD1\x80\xD0\xBE\xD0\xB2");
    // 23 counts bytes, not characters: twelve for the first word, a space, eight for the second
    // word, the exclamation mark and the CR.
    EXPECT_EQ((*alttest)[1].text.substr(0, 23),
              "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 "
              "\xD0\xB2\xD1\x81\xD0\xB5\xD0\xBC!\r");
    EXPECT_EQ(kludge((*alttest)[1].control, "CHRS"), "UTF-8 4");
    // News names no FidoNet addressee: the site's DefaultTo stands in.
    for (const StoredMessage& m : *alttest) EXPECT_EQ(std::string(m.header.toName), "All");
    auto netmail = readArea(dir / "msgbase/netmail", false, false);
    ASSERT_TRUE(netmail && netmail->size() == 4);
    EXPECT_TRUE(contains((*netmail)[3].text,
                         "Gr\xC3\xBC\xC3\x9F"
                         "e, K\xC3\xA4se, Stra\xC3\x9F"
                         "e."))
        << (*netmail)[3].text;

    // The batches once more, as the notes suggest: the dupe check knows
    // every article, but the one from 1995 is bad, and a bad article goes to
    // the bad area even when it is a dupe as well.
    std::string inbound = std::string(TANVIK_SOURCE_DIR) + "/examples/site/inbound/.";
    // Puts back the two batches the first toss deleted. The dupe records from that run stay in the
    // scratch directory, and this second toss depends on them.
    ASSERT_EQ(runProgram({"cp", "-R", inbound, "inbound"}, dir.path()).exitCode, 0);
    r = runTanvik({"TOSS"}, dir.path());
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // All eight articles are accounted for: seven dupes and one bad. The article for a group
    // nobody carries was bad the first time but counts as a dupe now.
    EXPECT_TRUE(contains(r.out, "DUPES contains 7 new dupes\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "BAD_MSGS contains 1 new bad messages\n")) << r.out;
    auto bad = readArea(dir / "msgbase/bad", true, true);
    // Two from the first toss and one new, which is appended and so sits at index 2.
    ASSERT_TRUE(bad && bad->size() == 3);
    EXPECT_STREQ((*bad)[2].header.subject, "An article from long ago");
    auto dupes = readArea(dir / "msgbase/dupes", true, true);
    ASSERT_TRUE(dupes);
    // One from the first toss and seven from this one.
    EXPECT_EQ(dupes->size(), 8u);
    for (const StoredMessage& m : *dupes)
        EXPECT_STRNE(m.header.subject, "An article from long ago");
}

// Tosses first, so that the areas already hold gated articles, then lets a script write local
// messages and scans. The outgoing files show what left the site, and the netmail area shows what
// became of the messages afterwards.
TEST(ScanExample, LocalMailGoesOutThroughTheSiteScripts) {
    ScratchDir dir;
    std::string site = std::string(TANVIK_SOURCE_DIR) + "/examples/site/.";
    ASSERT_EQ(runProgram({"cp", "-R", site, dir.path()}, dir.path()).exitCode, 0);
    ASSERT_EQ(runProgram({"mkdir", "-p", "msgbase", "dupes"}, dir.path()).exitCode, 0);
    ASSERT_EQ(runTanvik({"TOSS", "-fechotoss.log"}, dir.path()).exitCode, 0);
    // The script is handed the path of the message tool and runs inside the scratch site, so it
    // writes to the copied areas.
    RunResult wrote = runProgram(
        {"bash", std::string(TANVIK_SOURCE_DIR) + "/examples/write-local-mail.sh", MSGTOOL_BIN},
        dir.path());
    ASSERT_EQ(wrote.exitCode, 0) << wrote.err;

    RunResult r = runTanvik({"SCAN"}, dir.path());
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "2 messages scanned and 2 messages sent in ")) << r.out;

    // The tossed articles stay; the two local echomail messages leave.
    std::string first = readFile(dir / "outgoing/news/001.article");
    EXPECT_TRUE(contains(first, "From: jane@uucp.example.org (Jane Point)\n")) << first;
    // The id is built from the message's MSGID, with the colon and the slash of the address
    // written as =3A and =2F: 2:240/5.1 becomes 2=3A240=2F5.1, followed by the serial number.
    EXPECT_TRUE(contains(first, "Message-ID: <MSGID_2=3A240=2F5.1_6a11c0de@fidonet.org>\n"));
    std::string second = readFile(dir / "outgoing/news/002.article");
    // Both groups appear in one article, so a cross-posted message leaves as a single file and not
    // once for each group.
    EXPECT_TRUE(contains(second, "Newsgroups: de.comm.gateways,alt.test\n")) << second;
    // The reply must name exactly the id the first article went out with, or news readers could
    // not thread the two.
    EXPECT_TRUE(contains(second, "References: <MSGID_2=3A240=2F5.1_6a11c0de@fidonet.org>\n"));
    EXPECT_FALSE(fileExists(dir / "outgoing/news/003.article"));

    // Both netmails to the gateway leave as mail; the one with KillSent is
    // deleted, the other marked sent, the one for another node untouched.
    std::string mail = readFile(dir / "outgoing/mail/001.mail");
    EXPECT_TRUE(contains(mail, "\nTo:  friend@example.net\nCc:  sysop@example.org\n\nHi,\n"))
        << mail;
    EXPECT_TRUE(contains(mail, "X-Mailer: GoldED+ 1.1.5\n")) << mail;
    EXPECT_TRUE(fileExists(dir / "outgoing/mail/002.mail"));
    EXPECT_FALSE(fileExists(dir / "outgoing/mail/003.mail"));
    auto netmail = readArea(dir / "msgbase/netmail", false, false);
    ASSERT_TRUE(netmail);
    std::vector<std::string> subjects;
    for (const StoredMessage& m : *netmail) subjects.push_back(m.header.subject);
    // Four mails from the toss plus three written locally, less the one deleted after sending,
    // leaves six. The two local ones that remain come last.
    EXPECT_EQ(subjects,
              (std::vector<std::string>{"Hello from the Internet", "A question about the gateway",
                                        "Re: Hello from the Internet",
                                        "Gr\xC3\xBC\xC3\x9F"
                                        "e aus K\xC3\xB6ln",
                                        "Mail to the Internet", "Not for the gateway"}));
    ASSERT_EQ(netmail->size(), 6u);
    // The mask looks at two bits only and ignores other attributes. Sending sets Sent and clears
    // Local; the mail for another node must still have Local set and Sent clear.
    EXPECT_EQ((*netmail)[4].header.attributes & (kAttrSent | kAttrLocal), kAttrSent);
    EXPECT_EQ((*netmail)[5].header.attributes & (kAttrSent | kAttrLocal), kAttrLocal);

    // A second scan finds nothing new.
    r = runTanvik({"SCAN"}, dir.path());
    // The first scan filled numbers 001 and 002, so a message sent twice would show up as a file
    // numbered 003.
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_FALSE(fileExists(dir / "outgoing/news/003.article"));
    EXPECT_FALSE(fileExists(dir / "outgoing/mail/003.mail"));
}

}  // namespace
}  // namespace tanvik::test
