// "tanvik SCAN" over the news areas, run as a sysop would run it: echomail
// posted with msgtool into scratch sites, INEWS a recorder that keeps every
// article it is handed.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "msgbase/msgapi.h"
#include "scan_site.h"

namespace tanvik::test {
namespace {

size_t countOf(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

// A log line by its text, whatever its level and time.
bool logged(const std::string& log, const std::string& text) {
    return contains(log, " TNVK " + text + "\r\n");
}

std::vector<std::string> messageIds(const std::vector<Received>& runs) {
    std::vector<std::string> ids;
    for (const Received& r : runs) ids.push_back(articleHeader(r.input, "Message-ID"));
    return ids;
}

uint32_t highWater(const std::string& path, bool squish) {
    ensureApi();
    AreaHandle area = OpenArea(path, kOpenExisting, (squish ? kTypeSquish : kTypeSdm) | kTypeEcho);
    EXPECT_NE(area, nullptr) << path;
    if (area == nullptr) return 0xFFFFFFFFu;
    uint32_t mark = GetHighWater(area);
    CloseArea(area);
    return mark;
}

PostedMessage echo(const std::string& body, const std::string& msgid,
                   const std::string& origin = "2:240/100",
                   const std::string& seenBy = "240/100 101") {
    PostedMessage m;
    m.text = echoText(body, origin, seenBy);
    if (!msgid.empty()) m.control = "\x01MSGID: " + msgid;
    return m;
}

std::string fidoId(const std::string& address, const std::string& serial) {
    std::string encoded;
    for (char c : address) {
        if (c == ':') {
            encoded += "=3A";
        } else if (c == '/') {
            encoded += "=2F";
        } else {
            encoded += c;
        }
    }
    return "<MSGID_" + encoded + "_" + serial + "@fidonet.org>";
}

class ScanNews : public ::testing::Test {
  protected:
    void SetUp() override { setenv("TZ", "UTC", 1); }
    void TearDown() override { unsetenv("TEMP"); }

    // Runs SCAN with TEMP in the site, and checks that no temporary file
    // stays behind.
    RunResult scan(const ScanSite& site, const std::vector<std::string>& args = {}) {
        ::mkdir(site.path("temp").c_str(), 0700);
        setenv("TEMP", site.path("temp").c_str(), 1);
        RunResult r = site.scan(args);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        DIR* d = opendir(site.path("temp").c_str());
        while (dirent* e = d ? readdir(d) : nullptr) {
            EXPECT_EQ(e->d_name[0], '.') << "left in TEMP: " << e->d_name;
        }
        if (d) closedir(d);
        return r;
    }
};

TEST_F(ScanNews, ArticlesAsInewsReceivesThem) {
    ScanSite site(
        "NEWSAREA COMP.OS.LINUX\nNEWSAREA ALT.TEST\nNEWSAREA DE.COMM.GATEWAYS\nNEWSAREA NO.SUCH\n");
    PostedMessage first = echo("Line one.\rLine two.\r", "2:240/100 0badcafe");
    first.control += "\x01REPLY: 2:240/7 12345678";
    site.post("msgbase/linux", first);
    PostedMessage crosspost =
        echo("Newsgroups: comp.os.linux,alt.test \rCrossposted.\r", "2:240/100 00000002");
    crosspost.subject = "Both groups";
    crosspost.to = "";
    site.post("msgbase/linux", crosspost);
    // Held back: written by the gateway, seen by the gateway, no address.
    site.post("msgbase/linux", echo("Tossed.\r", "2:240/5 00000003", "2:240/5"));
    site.post("msgbase/linux", echo("Seen.\r", "2:240/100 00000004", "2:240/100", "240/1 5"));
    PostedMessage noOrigin;
    noOrigin.text = "No origin line.\r";
    site.post("msgbase/linux", noOrigin);
    // Gated, but its author has no USER entry.
    site.post("msgbase/linux", echo("Stranger.\r", "2:240/200 00000005", "2:240/200"));
    site.post("msgbase/gateways", echo("From a *.MSG area.\r", "2:240/100 00000006"), false);

    RunResult r = scan(site);

    std::vector<Received> runs = site.received("inews");
    ASSERT_EQ(runs.size(), 3u);
    for (const Received& run : runs) EXPECT_EQ(run.args, std::vector<std::string>{"-h"});
    EXPECT_EQ(runs[0].input,
              "Path: uucp.example.org!joe\n"
              "From: joe@uucp.example.org (Joe Fido)\n"
              "Organization: A test system (2:240/100)\n"
              "Newsgroups: comp.os.linux\n"
              "Subject: Hello\n"
              "Distribution: World\n"
              "Message-ID: <MSGID_2=3A240=2F100_0badcafe@fidonet.org>\n"
              "Date: Tue, 15 Dec 2026 10:20:30 +0000\n"
              "References: <MSGID_2=3A240=2F7_12345678@fidonet.org>\n"
              "X-Comment-To: All\n"
              "X-Newsreader: TestEdit 1.0\n"
              "X-Gateway: TANVIK 1.00b\n"
              "Lines: 2         \n"
              "\n"
              "Line one.\n"
              "Line two.\n");
    EXPECT_EQ(runs[1].input,
              "Path: uucp.example.org!joe\n"
              "From: joe@uucp.example.org (Joe Fido)\n"
              "Organization: A test system (2:240/100)\n"
              "Newsgroups: comp.os.linux,alt.test\n"
              "Subject: Both groups\n"
              "Distribution: World\n"
              "Message-ID: <MSGID_2=3A240=2F100_00000002@fidonet.org>\n"
              "Date: Tue, 15 Dec 2026 10:20:30 +0000\n"
              "X-Newsreader: TestEdit 1.0\n"
              "X-Gateway: TANVIK 1.00b\n"
              "Lines: 1         \n"
              "\n"
              "Crossposted.\n");
    // The area tag as the newsgroup, in the lower case of news.
    EXPECT_EQ(articleHeader(runs[2].input, "Newsgroups"), "de.comm.gateways");
    EXPECT_EQ(articleHeader(runs[2].input, "Message-ID"), fidoId("2:240/100", "00000006"));

    EXPECT_TRUE(contains(r.out, "\nScanning news areas:\n\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "scanning COMP.OS.LINUX (1 - 6) - 6\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "scanning DE.COMM.GATEWAYS (1 - 1) - 1\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "7 messages scanned and 3 messages sent in ")) << r.out;

    std::string log = site.log();
    EXPECT_TRUE(logged(log, "scanning news areas")) << log;
    EXPECT_TRUE(logged(log, "  scanning COMP.OS.LINUX")) << log;
    EXPECT_TRUE(logged(log, "WARNING: no user entry for 2:240/200.0")) << log;
    EXPECT_TRUE(logged(log, "    3 messages scanned")) << log;  // handed over, one without user
    EXPECT_TRUE(logged(log, "WARNING: cannot open area 'msgbase/alttest'")) << log;
    EXPECT_TRUE(logged(log, "    1 messages scanned")) << log;
    EXPECT_TRUE(logged(log, "WARNING: area 'NO.SUCH' not found in 'SQUISH.CFG'")) << log;
    EXPECT_TRUE(logged(log, "7 messages scanned, 3 messages sent")) << log;
    // No per-area line for the skipped areas; areas in the order of the list.
    EXPECT_EQ(countOf(log, " messages scanned\r\n"), 2u) << log;
    EXPECT_LT(log.find("scanning COMP.OS.LINUX"), log.find("scanning ALT.TEST"));
    EXPECT_LT(log.find("scanning ALT.TEST"), log.find("scanning DE.COMM.GATEWAYS"));

    // Nothing moves without POINTMODE or SCANNEDFILE: the next run posts again.
    EXPECT_EQ(highWater(site.path("msgbase/linux"), true), 0u);
    scan(site);
    EXPECT_EQ(site.received("inews").size(), 6u);
}

// Every message the gate check keeps from news leaves a log line at level 5
// with its number, its area and why; a sysop whose echomail never arrives
// finds the cause in the log.
TEST_F(ScanNews, HeldBackMessagesAreLoggedWithTheReason) {
    ScanSite site("NEWSAREA ALT.TEST\n");
    const struct {
        const char* name;
        std::string text;
        const char* reason;  // nullptr: gated, nothing logged
    } cases[] = {
        {"a tossed article", echoText("Tossed.\r", "2:240/5"), "the origin is the gateway's own"},
        {"seen by the gateway on a later SEEN-BY line",
         echoText("Seen.\r", "2:240/100", "240/100 101\rSEEN-BY: 240/5"),
         "SEEN-BY names the gateway"},
        {"no origin line", "Just text.\r", "no origin line"},
        {"an origin line without an address", "Text.\r--- \r * Origin: A box without an address\r",
         "no address in the origin line"},
        {"an origin address with a domain", "Text.\r--- \r * Origin: Box (2:240/100@fidonet)\r",
         "no address in the origin line"},
        {"a message for news", echoText("Gated.\r", "2:240/100", "240/100 101"), nullptr},
    };
    for (const auto& c : cases) {
        PostedMessage m;
        m.text = c.text;
        site.post("msgbase/alttest", m);
    }
    scan(site);

    const std::string log = site.log();
    EXPECT_EQ(site.received("inews").size(), 1u) << log;
    int number = 0;
    for (const auto& c : cases) {
        ++number;
        const std::string line =
            "holding back message " + std::to_string(number) + " in 'ALT.TEST': ";
        if (c.reason == nullptr) {
            EXPECT_FALSE(contains(log, line)) << c.name << "\n" << log;
        } else {
            EXPECT_TRUE(contains(log, "\n# TIME TNVK " + line + c.reason + "\r\n"))
                << c.name << "\n"
                << log;
        }
    }
}

TEST_F(ScanNews, HighWaterMarksWithPointMode) {
    ScanSite site("NEWSAREA ALT.TEST\nNEWSAREA DE.COMM.GATEWAYS\nPOINTMODE\n");
    site.post("msgbase/alttest", echo("One.\r", "2:240/100 00000001"));
    site.post("msgbase/alttest", echo("Two.\r", "2:240/100 00000002", "2:240/5"));
    site.post("msgbase/gateways", echo("Three.\r", "2:240/100 00000003"), false);

    scan(site);
    EXPECT_EQ(site.received("inews").size(), 2u);
    // The marks move to the highest message, sent or not.
    EXPECT_EQ(highWater(site.path("msgbase/alttest"), true), 2u);
    // The mark of a *.MSG area is kept in 1.msg, which counts as message 1
    // from then on: the message scanned is number 2 now.
    EXPECT_EQ(highWater(site.path("msgbase/gateways"), false), 2u);

    site.post("msgbase/alttest", echo("Four.\r", "2:240/100 00000004"));
    RunResult r = scan(site);
    EXPECT_EQ(
        messageIds(site.received("inews")),
        (std::vector<std::string>{fidoId("2:240/100", "00000001"), fidoId("2:240/100", "00000003"),
                                  fidoId("2:240/100", "00000004")}));
    EXPECT_TRUE(contains(r.out, "scanning ALT.TEST (3 - 3) - 3\n")) << r.out;
    // An area with nothing new shows no progress line and logs 0.
    EXPECT_FALSE(contains(r.out, "scanning DE.COMM.GATEWAYS")) << r.out;
    EXPECT_TRUE(contains(r.out, "1 messages scanned and 1 messages sent in ")) << r.out;
    EXPECT_EQ(highWater(site.path("msgbase/alttest"), true), 3u);
    EXPECT_EQ(highWater(site.path("msgbase/gateways"), false), 2u);
    EXPECT_TRUE(logged(site.log(), "    0 messages scanned")) << site.log();
}

TEST_F(ScanNews, LastScannedFileWithScannedFile) {
    ScanSite site("NEWSAREA ALT.TEST\nNEWSAREA COMP.OS.LINUX\nSCANNEDFILE lastscan.dat\n");
    site.write("lastscan.dat", "OTHER.AREA 7\r\n");
    site.post("msgbase/alttest", echo("One.\r", "2:240/100 00000001"));
    site.post("msgbase/alttest", echo("Two.\r", "2:240/100 00000002"));
    site.post("msgbase/linux", echo("Tossed.\r", "2:240/5 00000009", "2:240/5"));

    scan(site);
    EXPECT_EQ(site.received("inews").size(), 2u);
    // Areas new to the list stand in front.
    EXPECT_EQ(site.read("lastscan.dat"), "COMP.OS.LINUX 1\r\nALT.TEST 2\r\nOTHER.AREA 7\r\n");
    EXPECT_EQ(highWater(site.path("msgbase/alttest"), true), 0u);  // no POINTMODE

    site.post("msgbase/alttest", echo("Three.\r", "2:240/100 00000003"));
    RunResult r = scan(site);
    EXPECT_EQ(messageIds(site.received("inews")).back(), fidoId("2:240/100", "00000003"));
    EXPECT_EQ(site.received("inews").size(), 3u);
    EXPECT_TRUE(contains(r.out, "scanning ALT.TEST (3 - 3) - 3\n")) << r.out;
    EXPECT_EQ(site.read("lastscan.dat"), "COMP.OS.LINUX 1\r\nALT.TEST 3\r\nOTHER.AREA 7\r\n");
}

// SIGTERM while INEWS takes the second of three articles: the run ends with
// 255 and message 35, but the positions keep the first article as posted,
// so the next run posts only the interrupted one again and the third.
TEST_F(ScanNews, SignalDuringInewsKeepsThePositionsOfWhatWasPosted) {
    ScanSite site("NEWSAREA ALT.TEST\nPOINTMODE\nSCANNEDFILE lastscan.dat\n");
    site.post("msgbase/alttest", echo("One.\r", "2:240/100 00000001"));
    site.post("msgbase/alttest", echo("Two.\r", "2:240/100 00000002"));
    site.post("msgbase/alttest", echo("Three.\r", "2:240/100 00000003"));
    // The recorder, then a SIGTERM to the gateway on its second run.
    site.write("inews.recorder", site.read("inews"));
    ::chmod(site.path("inews.recorder").c_str(), 0755);
    site.write("inews",
               "#!/bin/sh\n"
               "\"$(dirname \"$0\")/inews.recorder\" \"$@\"\n"
               "n=$(ls \"$(dirname \"$0\")/recorded/inews.recorder\" | grep -c '\\.in$')\n"
               "[ \"$n\" = 2 ] && [ ! -f \"$(dirname \"$0\")/signalled\" ] && "
               "touch \"$(dirname \"$0\")/signalled\" && kill -TERM $PPID && sleep 5\n"
               "exit 0\n");
    ::chmod(site.path("inews").c_str(), 0755);
    setenv("TEMP", site.path(".").c_str(), 1);

    RunResult r = site.scan();
    EXPECT_EQ(r.exitCode, 255) << r.out << r.err;
    EXPECT_TRUE(logged(site.log(), "ERROR: terminated by signal 15")) << site.log();
    EXPECT_EQ(site.read("lastscan.dat"), "ALT.TEST 1\r\n");
    EXPECT_EQ(highWater(site.path("msgbase/alttest"), true), 1u);

    r = site.scan();
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(messageIds(site.received("inews.recorder")),
              (std::vector<std::string>{
                  fidoId("2:240/100", "00000001"), fidoId("2:240/100", "00000002"),
                  fidoId("2:240/100", "00000002"), fidoId("2:240/100", "00000003")}));
    EXPECT_EQ(site.read("lastscan.dat"), "ALT.TEST 3\r\n");
}

TEST_F(ScanNews, EchotossListChoosesTheAreas) {
    ScanSite site("NEWSAREA ALT.TEST\nNEWSAREA COMP.OS.LINUX\n");
    site.post("msgbase/alttest", echo("Alt.\r", "2:240/100 00000001"));
    site.post("msgbase/linux", echo("Linux.\r", "2:240/100 00000002"));

    // Only the listed news areas: NETMAIL and BAD_MSGS are no news areas.
    site.write("echotoss.log", "NETMAIL\r\nlinux.nothing\r\ncomp.os.linux\r\nBAD_MSGS\r\n");
    RunResult r = scan(site, {"-fechotoss.log"});
    EXPECT_EQ(messageIds(site.received("inews")),
              std::vector<std::string>{fidoId("2:240/100", "00000002")});
    std::string log = site.log();
    EXPECT_EQ(countOf(log, "TNVK   scanning "), 1u) << log;
    EXPECT_TRUE(logged(log, "  scanning comp.os.linux")) << log;

    // A list of no news areas scans nothing and says so.
    site.write("echotoss.log", "NETMAIL\r\n");
    r = scan(site, {"-fechotoss.log"});
    EXPECT_TRUE(contains(r.out, "0 messages scanned and 0 messages sent in ")) << r.out;
    EXPECT_EQ(site.received("inews").size(), 1u);

    // A named echotoss file without tags: nothing at all, not even a summary.
    site.write("echotoss.log", "");
    r = scan(site, {"-fechotoss.log", "-iE"});
    EXPECT_TRUE(contains(r.out, "\nScanning news areas:\n\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "messages scanned and")) << r.out;
    EXPECT_EQ(site.received("inews").size(), 1u);

    // Without -f every NEWSAREA area is scanned.
    scan(site);
    EXPECT_EQ(site.received("inews").size(), 3u);
}

TEST_F(ScanNews, SecondScanPostsNothingTwiceWithTheDupeCheck) {
    ScanSite site("NEWSAREA ALT.TEST\nDUPECHECKDIR dupes\n");
    site.post("msgbase/alttest", echo("One.\r", "2:240/100 00000001"));
    PostedMessage noMsgid = echo("Two.\r", "");
    site.post("msgbase/alttest", noMsgid);

    scan(site);
    ASSERT_EQ(site.received("inews").size(), 2u);
    RunResult r = scan(site);
    EXPECT_EQ(site.received("inews").size(), 2u);
    EXPECT_TRUE(contains(r.out, "2 messages scanned and 0 messages sent in ")) << r.out;
    std::string log = site.log();
    EXPECT_TRUE(
        logged(log, "WARNING: dupe message (MsgID: '" + fidoId("2:240/100", "00000001") + "')"))
        << log;
    EXPECT_EQ(countOf(log, "WARNING: dupe message (MsgID: '<NOMSGID_2=3A240=2F100.0_1261215_"), 1u)
        << log;
}

TEST_F(ScanNews, InewsExitCodeIsLoggedAndNotRetried) {
    ScanSite site("NEWSAREA ALT.TEST\nPOINTMODE\nDUPECHECKDIR dupes\n");
    site.post("msgbase/alttest", echo("One.\r", "2:240/100 00000001"));
    site.setExitCode("inews", 1);

    RunResult r = scan(site);
    EXPECT_EQ(site.received("inews").size(), 1u);
    EXPECT_TRUE(contains(r.out, "1 messages scanned and 0 messages sent in ")) << r.out;
    EXPECT_TRUE(logged(site.log(), "WARNING: command './inews -h' returned with errorcode 1'"))
        << site.log();
    EXPECT_EQ(highWater(site.path("msgbase/alttest"), true), 1u);

    site.setExitCode("inews", 0);
    scan(site);
    EXPECT_EQ(site.received("inews").size(), 1u);
}

TEST_F(ScanNews, InewsThatCannotStartLeavesTheMessageForTheNextRun) {
    ScanSite site(
        "NEWSAREA ALT.TEST\nNEWSAREA COMP.OS.LINUX\nPOINTMODE\nSCANNEDFILE lastscan.dat\n"
        "DUPECHECKDIR dupes\n");
    site.post("msgbase/alttest", echo("Held back.\r", "2:240/5 00000001", "2:240/5"));
    site.post("msgbase/alttest", echo("Two.\r", "2:240/100 00000002"));
    site.post("msgbase/alttest", echo("Three.\r", "2:240/100 00000003"));
    site.post("msgbase/linux", echo("Linux.\r", "2:240/100 00000004"));
    ASSERT_EQ(std::rename(site.path("inews").c_str(), site.path("inews.off").c_str()), 0);

    RunResult r = scan(site);
    EXPECT_TRUE(site.received("inews").empty());
    std::string log = site.log();
    // The news scan stops at the first message to post: INEWS would fail
    // for every other one as well.
    EXPECT_EQ(countOf(log, "WARNING: could not execute './inews -h' (code 2)\r\n"), 1u) << log;
    EXPECT_FALSE(logged(log, "  scanning COMP.OS.LINUX")) << log;
    EXPECT_TRUE(contains(r.out, "2 messages scanned and 0 messages sent in ")) << r.out;
    EXPECT_TRUE(contains(r.out, "  0 sent, 0 refused, 1 deferred to the next run\n")) << r.out;
    EXPECT_TRUE(logged(log, "0 sent, 0 refused, 1 deferred")) << log;
    // Positions stay before the message that was not posted.
    EXPECT_EQ(highWater(site.path("msgbase/alttest"), true), 1u);
    EXPECT_EQ(highWater(site.path("msgbase/linux"), true), 0u);
    EXPECT_EQ(site.read("lastscan.dat"), "ALT.TEST 1\r\n");

    // The next run posts them: their ids were not kept as seen.
    ASSERT_EQ(std::rename(site.path("inews.off").c_str(), site.path("inews").c_str()), 0);
    r = scan(site);
    EXPECT_EQ(
        messageIds(site.received("inews")),
        (std::vector<std::string>{fidoId("2:240/100", "00000002"), fidoId("2:240/100", "00000003"),
                                  fidoId("2:240/100", "00000004")}));
    EXPECT_TRUE(contains(r.out, "scanning ALT.TEST (2 - 3) - 3\n")) << r.out;
    EXPECT_EQ(highWater(site.path("msgbase/alttest"), true), 3u);
    EXPECT_EQ(site.read("lastscan.dat"), "COMP.OS.LINUX 1\r\nALT.TEST 3\r\n");
}

// A base header overwritten with garbage: the area is rebuilt from its
// frames under the lock, and its messages go out.
TEST_F(ScanNews, CorruptAreaIsRepairedAndScanned) {
    ScanSite site("NEWSAREA COMP.OS.LINUX\nNEWSAREA ALT.TEST\n");
    site.post("msgbase/linux", echo("Linux.\r", "2:240/100 00000001"));
    site.post("msgbase/alttest", echo("Alt.\r", "2:240/100 00000002"));
    std::string data = site.read("msgbase/linux.sqd");
    for (size_t i = 0; i < 256 && i < data.size(); ++i) data[i] = static_cast<char>(0xA5);
    site.write("msgbase/linux.sqd", data);

    scan(site);
    EXPECT_EQ(messageIds(site.received("inews")),
              (std::vector<std::string>{fidoId("2:240/100", "00000001"),
                                        fidoId("2:240/100", "00000002")}));
    std::string log = site.log();
    EXPECT_TRUE(
        logged(log, "WARNING: squish area 'msgbase/linux' damaged: base header length 42405"))
        << log;
    EXPECT_TRUE(logged(log,
                       "WARNING: squish area 'msgbase/linux' repaired: 1 messages kept, 0 frames "
                       "free, 0 message frames dropped, 0 bytes cut"))
        << log;
    EXPECT_TRUE(logged(log, "2 messages scanned, 2 messages sent")) << log;
}

// A corrupt area that nothing can be rebuilt from is skipped.
TEST_F(ScanNews, CorruptAreaIsSkipped) {
    ScanSite site("NEWSAREA COMP.OS.LINUX\nNEWSAREA ALT.TEST\n");
    site.post("msgbase/linux", echo("Linux.\r", "2:240/100 00000001"));
    site.post("msgbase/alttest", echo("Alt.\r", "2:240/100 00000002"));
    std::string data = site.read("msgbase/linux.sqd");
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(0xA5);
    site.write("msgbase/linux.sqd", data);

    scan(site);
    EXPECT_EQ(messageIds(site.received("inews")),
              std::vector<std::string>{fidoId("2:240/100", "00000002")});
    std::string log = site.log();
    EXPECT_TRUE(logged(log,
                       "WARNING: squish area 'msgbase/linux' cannot be repaired: "
                       "no whole frame found"))
        << log;
    EXPECT_TRUE(logged(log, "WARNING: cannot open area 'msgbase/linux'")) << log;
    EXPECT_TRUE(logged(log, "1 messages scanned, 1 messages sent")) << log;
}

// Damage deep inside an area, which the check on taking the lock does not
// read: the message that cannot be read is passed over.
TEST_F(ScanNews, MessageThatCannotBeReadIsSkippedAndPassed) {
    ScanSite site("NEWSAREA ALT.TEST\nPOINTMODE\n");
    const int count = 20;
    std::vector<std::string> sent;
    for (int i = 1; i <= count; ++i) {
        char serial[9];
        snprintf(serial, sizeof serial, "%08x", i);
        site.post("msgbase/alttest", echo("Text.\r", std::string("2:240/100 ") + serial));
        if (i != 10) sent.push_back(fidoId("2:240/100", serial));
    }
    // Message 10 claims more control information than the whole message holds.
    std::string index = site.read("msgbase/alttest.sqi");
    ASSERT_GE(index.size(), 120u);
    uint32_t frame = 0;
    for (int i = 3; i >= 0; --i) frame = frame << 8 | static_cast<uint8_t>(index[108 + i]);
    std::string data = site.read("msgbase/alttest.sqd");
    ASSERT_GE(data.size(), frame + 28u);
    for (int i = 0; i < 4; ++i) data[frame + 20 + i] = static_cast<char>(0xF0);
    site.write("msgbase/alttest.sqd", data);

    RunResult r = scan(site);
    EXPECT_EQ(messageIds(site.received("inews")), sent);
    EXPECT_TRUE(logged(site.log(), "WARNING: cannot read message 10 in area 'msgbase/alttest'"))
        << site.log();
    EXPECT_TRUE(contains(r.out, "20 messages scanned and 19 messages sent in ")) << r.out;
    EXPECT_EQ(highWater(site.path("msgbase/alttest"), true), 20u);
}

// Articles tossed in come back from a scan neither as themselves nor under
// new ids.
TEST_F(ScanNews, RoundTripsWithTheToss) {
    ScanSite site("NEWSAREA ALT.TEST\nNEWSINBOUND inbound/*\n");
    NewsArticle plain;
    plain.newsgroups = "alt.test";
    plain.messageId = "<abc@news.example>";
    std::string withReference = plain.text();
    withReference.insert(withReference.find("\n\n") + 1, "References: <parent@news.example>\n");
    NewsArticle madeUp;
    madeUp.newsgroups = "alt.test";
    madeUp.messageId = "<NOMSGID_2=3A240=2F9.0_1261215_102030_01234567@fidonet.org>";
    std::string madeUpReply = madeUp.text();
    madeUpReply.insert(madeUpReply.find("\n\n") + 1,
                       "References: <NOMSGID_2=3A240=2F9.0_1261214_090000_89abcdef@fidonet.org>\n");
    site.write("inbound/batch", rnewsBatch({withReference, madeUpReply}));
    RunResult t = site.toss();
    ASSERT_EQ(t.exitCode, 0) << t.out << t.err;
    auto tossed = site.area("msgbase/alttest", true);
    ASSERT_TRUE(tossed && tossed->size() == 2u);
    EXPECT_EQ(kludge((*tossed)[1].control, "MSGID"), "");  // kept in ORIGID only

    // The tossed articles are held back by their origin line.
    RunResult r = scan(site);
    EXPECT_TRUE(site.received("inews").empty());
    EXPECT_TRUE(contains(r.out, "2 messages scanned and 0 messages sent in ")) << r.out;

    // Another system's copies, with the kludges as the toss wrote them, go
    // out with the original Message-ID and References.
    for (const StoredMessage& m : *tossed) {
        PostedMessage copy = echo("Copy.\r", "");
        copy.control = m.control;
        site.post("msgbase/alttest", copy);
    }
    scan(site);
    std::vector<Received> runs = site.received("inews");
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(articleHeader(runs[0].input, "Message-ID"), "<abc@news.example>");
    EXPECT_EQ(articleHeader(runs[0].input, "References"), "<parent@news.example>");
    EXPECT_EQ(articleHeader(runs[1].input, "Message-ID"),
              "<NOMSGID_2=3A240=2F9.0_1261215_102030_01234567@fidonet.org>");
    EXPECT_EQ(articleHeader(runs[1].input, "References"),
              "<NOMSGID_2=3A240=2F9.0_1261214_090000_89abcdef@fidonet.org>");
}

}  // namespace
}  // namespace tanvik::test
