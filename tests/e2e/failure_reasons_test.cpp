// The tanvik binary run as a sysop runs it when something is wrong: every
// file or program it cannot use is reported with the system's reason, and
// option values may stand in the next argument.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "scan_site.h"

namespace tanvik::test {
namespace {

// The line after the first one that ends with `ending` (a log line keeps
// its level character and masked time); "<none>" when there is none.
std::string lineAfter(const std::string& text, const std::string& ending) {
    std::vector<std::string> lines = linesOf(text);
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        const std::string& l = lines[i];
        if (l.size() >= ending.size() &&
            l.compare(l.size() - ending.size(), ending.size(), ending) == 0)
            return lines[i + 1];
    }
    return "<none>";
}

// Start-up reads the two configuration files; each way of failing gives
// its own reason, on the console and, once a log is open, in the log.
TEST(FailureReasonsE2E, ConfigurationFilesThatCannotBeRead) {
    struct Case {
        const char* fault;
        std::vector<std::string> args;
        std::vector<std::string> err;
        bool logged;  // the log was open already (the Squish configuration)
    };
    const std::vector<Case> cases = {
        {"no TANVIK.CFG",
         {"TOSS"},
         {"ERROR: cannot open file 'TANVIK.CFG'", "ERROR:   reason: No such file or directory"},
         false},
        {"TANVIK.CFG is a directory",
         {"TOSS", "-c", "cfgdir"},
         {"ERROR: cannot read file 'cfgdir'", "ERROR:   reason: Is a directory"},
         false},
        {"a file where the directory should be",
         {"-c", "TANVIK.CFG/tanvik.cfg", "TOSS"},
         {"ERROR: cannot open file 'TANVIK.CFG/tanvik.cfg'", "ERROR:   reason: Not a directory"},
         false},
        {"Squish configuration is a directory",
         {"SCAN", "-s", "cfgdir", "-c", "TANVIK.CFG"},
         {"ERROR: cannot read file 'cfgdir'", "ERROR:   reason: Is a directory"},
         true},
    };
    for (const Case& c : cases) {
        TossSite site("");
        ::mkdir(site.path("cfgdir").c_str(), 0755);
        if (std::string(c.fault) == "no TANVIK.CFG") std::remove(site.path("TANVIK.CFG").c_str());
        RunResult r = runTanvik(c.args, site.path("."));
        EXPECT_EQ(r.exitCode, 255) << c.fault;
        EXPECT_EQ(linesOf(r.err), c.err) << c.fault;
        std::string log = site.log();
        if (c.logged) {
            EXPECT_EQ(lineAfter(log, c.err[0]), "! TIME TNVK " + c.err[1]) << log;
        } else {
            EXPECT_EQ(log, "") << c.fault;
        }
    }
}

// An INEWS that cannot be started: the exec's own errno reaches the log.
TEST(FailureReasonsE2E, InewsThatCannotStartSaysWhy) {
    struct Case {
        const char* inews;
        const char* line;
        const char* reason;
    };
    const Case cases[] = {
        {"/nonexistent/inews -h", "could not execute '/nonexistent/inews -h' (code 2)",
         "No such file or directory"},
        {"./inews.txt -h", "could not execute './inews.txt -h' (code 13)", "Permission denied"},
    };
    for (const Case& c : cases) {
        ScanSite site(std::string("NEWSAREA ALT.TEST\nINEWS ") + c.inews + "\nWARNINGLEVEL 1\n");
        site.write("inews.txt", "not a program\n");  // mode 0644: not executable, even for root
        PostedMessage m;
        m.text = echoText("Hello.\r");
        m.control = "\x01MSGID: 2:240/100 00000001";
        site.post("msgbase/alttest", m);
        RunResult r = site.scan();
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::string log = site.log();
        EXPECT_EQ(lineAfter(log, c.line), std::string("* TIME TNVK WARNING:   reason: ") + c.reason)
            << log;
        EXPECT_EQ(lineAfter(r.err, std::string("WARNING: ") + c.line),
                  std::string("WARNING:   reason: ") + c.reason)
            << r.err;
        EXPECT_TRUE(site.received("inews").empty());
    }
}

// The options with a value, each written with the value in the next
// argument, drive a whole run as their glued forms do.
TEST(FailureReasonsE2E, OptionValuesInTheNextArgument) {
    TossSite site("NEWSAREA ALT.TEST\n");
    ASSERT_EQ(std::rename(site.path("TANVIK.CFG").c_str(), site.path("site.cfg").c_str()), 0);
    ASSERT_EQ(std::rename(site.path("SQUISH.CFG").c_str(), site.path("areas.cfg").c_str()), 0);
    site.write("echotoss.log", "ALT.TEST\r\n");
    RunResult r = runTanvik({"-c", "site.cfg", "-n", "run.log", "-l", "6", "-w", "2", "-s",
                             "areas.cfg", "-f", "echotoss.log", "SCAN", "-iE"},
                            site.path("."));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::string log = maskLogTimes(site.read("run.log"));
    for (const char* line :
         {"using configfile 'site.cfg'", "using logfile 'run.log' with loglevel 6",
          "warninglevel set to 2", "using squish configfile 'areas.cfg'",
          "using echotoss file 'echotoss.log'", "  scanning ALT.TEST"}) {
        EXPECT_NE(log.find(std::string(" TNVK ") + line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_FALSE(site.exists("TANVIK.LOG"));

    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> errors = {
        {{"TOSS", "-l"}, "ERROR: option '-l' needs a value"},
        {{"-c", "TOSS"}, "ERROR: option '-c' needs a value"},
        {{"TOSS", "-l", "9"}, "ERROR: invalid log level '9' (0-6)"},
        {{"TOSS", "-w9"}, "ERROR: invalid warning level '9' (0-6)"},
    };
    for (const Case& c : errors) {
        RunResult e = runTanvik(c.args, site.path("."));
        EXPECT_EQ(e.exitCode, 255) << c.err;
        EXPECT_EQ(linesOf(e.err), std::vector<std::string>{c.err});
    }
}

// The lists say why they are empty: a missing file and one that cannot be
// read are told apart; a file that is merely empty has no reason.
TEST(FailureReasonsE2E, ListsThatCannotBeRead) {
    ScanSite site("NEWSAREA ALT.TEST\nSCANNEDFILE lastscan.dat\nWARNINGLEVEL 2\n");
    ::mkdir(site.path("echodir").c_str(), 0755);
    RunResult r = site.scan({"-f", "echodir", "-iE"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(lineAfter(r.err, "WARNING: echotoss file 'echodir' empty or not existing"),
              "WARNING:   reason: Is a directory")
        << r.err;
    EXPECT_EQ(lineAfter(r.err, "WARNING: last-scanned file 'lastscan.dat' empty or not existing"),
              "WARNING:   reason: No such file or directory")
        << r.err;

    site.write("empty.log", "");
    site.write("lastscan.dat", "");
    RunResult e = site.scan({"-f", "empty.log", "-iE"});
    EXPECT_NE(e.err.find("WARNING: echotoss file 'empty.log' empty or not existing"),
              std::string::npos)
        << e.err;
    EXPECT_NE(e.err.find("WARNING: last-scanned file 'lastscan.dat' empty or not existing"),
              std::string::npos)
        << e.err;
    EXPECT_EQ(e.err.find("reason:"), std::string::npos) << e.err;
}

}  // namespace
}  // namespace tanvik::test
