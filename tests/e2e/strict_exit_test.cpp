// The exit status a cron job sees: with STRICTEXIT a run that ended
// normally but left work for the next run (a batch or mailbox kept, an
// article or mail not handed over, an area skipped or repaired) exits 1 and
// says what on one line of standard error; without it such a run exits 0 as
// before. A fatal error stays 255 either way. The console ends its lines
// with LF alone; the log file keeps CR LF.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "scan_site.h"

namespace tanvik::test {
namespace {

const char* const kStrictLine = "tanvik: work left for the next run: ";

const char* const kNewsConfig = "NEWSINBOUND inbound/*\nNEWSAREA COMP.OS.LINUX\n";
const char* const kMailConfig = "MAILBOX 2:240/7.3 mail/sysop.box John Sysop\nNETMAIL NETMAIL\n";

std::string goodBatch() {
    NewsArticle a;
    a.newsgroups = "comp.os.linux";
    a.messageId = "<good@example.org>";
    return rnewsBatch({a.text()});
}

PostedMessage gatedEcho(const std::string& serial) {
    PostedMessage m;
    m.control = "\x01MSGID: 2:240/100 " + serial;
    m.text = echoText("An echomail message.\r");
    return m;
}

PostedMessage outgoingNetmail() {
    PostedMessage m;
    m.to = "UUCP";
    m.dest = "2:240/5";
    m.attr = "0x101";  // Private, Local: written here, not sent yet
    m.control = "\x01MSGID: 2:240/100 0badc0de";
    m.text = "To: someone@example.com\rHello there.\r";
    return m;
}

void overwriteStart(const ScanSite& site, const std::string& name, size_t bytes) {
    std::string data = site.read(name);
    for (size_t i = 0; i < bytes && i < data.size(); ++i) data[i] = static_cast<char>(0xA5);
    site.write(name, data);
}

struct Case {
    const char* name;
    std::string config;
    std::vector<std::string> args;
    std::function<void(const ScanSite&)> prepare;
    int strictExit;    // the exit status with STRICTEXIT (0 or 255 stay so without it)
    std::string left;  // what the stderr line names; "" for no line
};

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"clean toss and scan",
         std::string(kNewsConfig) + kMailConfig,
         {"TOSS", "SCAN"},
         [](const ScanSite& s) {
             s.write("inbound/0001", goodBatch());
             s.post("msgbase/linux", gatedEcho("00000001"));
             s.post("msgbase/netmail", outgoingNetmail(), false, false);
         },
         0,
         ""},
        {"batch that is not an rnews batch is kept",
         kNewsConfig,
         {"TOSS"},
         [](const ScanSite& s) { s.write("inbound/0001", "this is not a batch\n"); },
         1,
         "1 batch kept"},
        {"mailbox that is a link is kept",
         kMailConfig,
         {"TOSS"},
         [](const ScanSite& s) {
             s.write("elsewhere", "From x\n");
             ASSERT_EQ(::symlink("../elsewhere", s.path("mail/sysop.box").c_str()), 0);
         },
         1,
         "1 mailbox kept"},
        {"article INEWS refuses",
         kNewsConfig,
         {"SCAN"},
         [](const ScanSite& s) {
             s.post("msgbase/linux", gatedEcho("00000001"));
             s.setExitCode("inews", 1);
         },
         1,
         "1 article refused"},
        {"article deferred when INEWS cannot run",
         kNewsConfig,
         {"SCAN"},
         [](const ScanSite& s) {
             s.post("msgbase/linux", gatedEcho("00000001"));
             std::remove(s.path("inews").c_str());
         },
         1,
         "1 article deferred"},
        {"mail RMAIL refuses",
         kMailConfig,
         {"SCAN"},
         [](const ScanSite& s) {
             s.post("msgbase/netmail", outgoingNetmail(), false, false);
             s.setExitCode("rmail", 67);
         },
         1,
         "1 mail refused"},
        {"mail deferred when RMAIL says try later",
         kMailConfig,
         {"SCAN"},
         [](const ScanSite& s) {
             s.post("msgbase/netmail", outgoingNetmail(), false, false);
             s.setExitCode("rmail", 75);
         },
         1,
         "1 mail deferred"},
        {"area that cannot be opened is skipped",
         "NEWSAREA COMP.OS.LINUX\nNEWSAREA ALT.TEST\n",
         {"SCAN"},
         [](const ScanSite& s) {
             s.post("msgbase/linux", gatedEcho("00000001"));
             overwriteStart(s, "msgbase/linux.sqd", 1 << 20);
             s.post("msgbase/alttest", gatedEcho("00000002"));
         },
         1,
         "1 area skipped"},
        {"damaged area is repaired",
         kNewsConfig,
         {"SCAN"},
         [](const ScanSite& s) {
             s.post("msgbase/linux", gatedEcho("00000001"));
             overwriteStart(s, "msgbase/linux.sqd", 256);
         },
         1,
         "1 area repaired"},
        // Every kind that occurred, in one line, in a fixed order.
        {"several kinds at once",
         std::string(kNewsConfig) + kMailConfig,
         {"TOSS", "SCAN"},
         [](const ScanSite& s) {
             s.write("inbound/0001", "not a batch\n");
             s.write("inbound/0002", "not one either\n");
             s.post("msgbase/linux", gatedEcho("00000001"));
             s.post("msgbase/netmail", outgoingNetmail(), false, false);
             std::remove(s.path("inews").c_str());
             s.setExitCode("rmail", 75);
         },
         1,
         "2 batches kept, 1 article deferred, 1 mail deferred"},
        // A fatal error after a batch was kept: 255, and no work line.
        {"fatal error after work was left",
         "NEWSINBOUND inbound/*\nMAILBOX 2:240/7.3 mail/sysop.box John Sysop\nNETMAIL NOSUCH\n",
         {"TOSS"},
         [](const ScanSite& s) {
             s.write("inbound/0001", "not a batch\n");
             s.write("mail/sysop.box", "From x\n");
         },
         255,
         ""},
        {"fatal error at start-up", "STRICTEXIT now\n", {"TOSS"}, [](const ScanSite&) {}, 255, ""},
    };
    return all;
}

TEST(StrictExit, ExitStatusAndTheLineThatSaysWhatWasLeft) {
    for (const Case& c : cases()) {
        for (bool strict : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (strict ? " with STRICTEXIT" : " without"));
            ScanSite site(c.config + (strict ? "STRICTEXIT\n" : ""));
            c.prepare(site);
            RunResult r = runTanvik(c.args, site.path("."));

            const int expected = strict || c.strictExit == 255 ? c.strictExit : 0;
            EXPECT_EQ(r.exitCode, expected) << r.out << r.err;
            const std::string line = std::string(kStrictLine) + c.left + "\n";
            const std::string log = site.log();
            if (strict && !c.left.empty()) {
                EXPECT_TRUE(contains(r.err, line)) << r.err;
                // One line, after everything else the run had to say.
                EXPECT_TRUE(r.err.ends_with(line)) << r.err;
                EXPECT_TRUE(
                    contains(log, "+ TIME TNVK work left for the next run: " + c.left + "\r\n"))
                    << log;
            } else {
                EXPECT_FALSE(contains(r.err, "work left")) << r.err;
                EXPECT_FALSE(contains(log, "work left")) << log;
            }
        }
    }
}

// Console lines end with LF alone (cron mails what the run prints); the
// log file, which other tools read, keeps CR LF.
TEST(StrictExit, ConsoleEndsLinesWithLfAndTheLogKeepsCrLf) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        ScanSite site(c.config + "STRICTEXIT\nWARNINGLEVEL 2\n");
        c.prepare(site);
        RunResult r = runTanvik(c.args, site.path("."));
        ASSERT_FALSE(r.out.empty());
        EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
        // A configuration that cannot be read ends the run before the log
        // file is opened.
        if (site.exists("TANVIK.LOG")) {
            const std::string log = site.read("TANVIK.LOG");
            EXPECT_TRUE(contains(log, "TNVK tanvik ended\r\n")) << log;
        }
    }
}

}  // namespace
}  // namespace tanvik::test
