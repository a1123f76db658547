// `tanvik CHECK` run as a sysop runs it after editing the configuration: a
// clean site, each kind of mistake on its own, and the promise that the
// check changes nothing. Also the start-up warning for a SITE without a dot.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace tanvik {
namespace {

using test::fileExists;
using test::readFile;
using test::RunResult;
using test::runTanvik;
using test::ScratchDir;
using test::writeFile;

// The tests change this text through replaceLine, which looks for exact pieces of it, so a change
// of wording or spacing here has to be made in their search strings too. The paths are relative
// and belong to the scratch directory of the run. The dupe directory, the last-scanned file, the
// semaphore and the log are named but not created by writeCleanSite, and their absence must not be
// a finding.
const char* const kCleanConfig =
    "GATEWAY 2:240/5.1 fidonet\n"
    "SITE uucp.example.org\n"
    "USER 2:240/5.1 joe Joe User\n"
    "MAILBOX 2:240/5.1 mail/joe.box Joe User\n"
    "MAILBOX 2:240/5.2 mail/ann.box Ann User\n"
    "NETMAIL NETMAIL\n"
    "NEWSAREA COMP.OS.LINUX\n"
    "NEWSAREA ALT.TEST\n"
    "BADAREA BAD_MSGS\n"
    "DUPEAREA DUPES\n"
    "INEWS bin/inews -h\n"
    "RMAIL \"bin/rmail\" -t\n"
    "EXTRACTART sh -c \"gzip -dcf\"\n"
    "NEWSINBOUND inbound/*\n"
    "DUPECHECKDIR dupes\n"
    "SCANNEDFILE lastscan.dat\n"
    "SQUISHSEM squish.sem\n"
    "LOGFILE TANVIK.LOG\n"
    "LOGLEVEL 6\n"
    "WARNINGLEVEL 2\n";

// The tags match those in kCleanConfig. Areas marked -$ are Squish areas, whose path is a base
// name for files, so the directory above it has to exist. For the other two, *.MSG areas, the path
// is itself the directory of messages.
const char* const kCleanAreas =
    "NetArea   NETMAIL        msgbase/netmail\n"
    "EchoArea  COMP.OS.LINUX  msgbase/linux   -$\n"
    "LocalArea ALT.TEST       msgbase/alttest\n"
    "BadArea   BAD_MSGS       msgbase/bad     -$\n"
    "DupeArea  DUPES          msgbase/dupes   -$\n";

// The whole report of a clean site; tests compare it for equality, so a stray extra line fails
// them.
const char* const kNoFindings = "configuration: no findings\n";

// An example-like site whose configuration has nothing to find: every
// directory, program and area there.
void writeCleanSite(const ScratchDir& dir) {
    writeFile(dir / "TANVIK.CFG", kCleanConfig);
    writeFile(dir / "SQUISH.CFG", kCleanAreas);
    // mkdir makes one level at a time, so msgbase has to come before the directories inside it.
    // The results are not checked; a directory that could not be made would show up as a finding
    // in the clean-site test.
    for (const char* d :
         {"msgbase", "msgbase/netmail", "msgbase/alttest", "mail", "bin", "inbound"}) {
        ::mkdir((dir / d).c_str(), 0755);
    }
    for (const char* program : {"bin/inews", "bin/rmail"}) {
        // The script reads its input to the end, so a program that pipes an article into it does
        // not meet a closed pipe. It also needs the execute bit set below, since a program without
        // it is a finding of its own.
        writeFile(dir / program, "#!/bin/sh\ncat >/dev/null\n");
        ::chmod((dir / program).c_str(), 0755);
    }
}

// The configuration with `from` replaced by `to` (which must be there).
void replaceLine(const ScratchDir& dir, const std::string& file, const std::string& from,
                 const std::string& to) {
    std::string text = readFile(dir / file);
    // Only the first occurrence is replaced, and `from` may be any piece of text, not just a line.
    // With an empty `to` and a `from` that ends in a newline, the line disappears.
    size_t at = text.find(from);
    // Stops a test from running on an unchanged file when the search text no longer fits. The
    // assertion leaves only this helper; the calling test is marked as failed but goes on.
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    writeFile(dir / file, text);
}

// Puts CHECK first and the extra arguments behind it, and runs in the scratch directory, where the
// relative paths of the configuration lead to the site just written.
RunResult check(const ScratchDir& dir, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"CHECK"};
    args.insert(args.end(), extra.begin(), extra.end());
    return runTanvik(args, dir.path());
}

// What stands on standard output after the banner.
std::string report(const RunResult& r) {
    const std::string marker = "1996\n";
    size_t at = r.out.find(marker);
    // If the end of the banner is not found, the whole output is returned, so the comparison fails
    // and shows what was printed.
    return at == std::string::npos ? r.out : r.out.substr(at + marker.size());
}

TEST(ConfigCheckE2E, CleanSiteHasNoFindings) {
    ScratchDir dir;
    writeCleanSite(dir);
    RunResult r = check(dir);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(report(r), kNoFindings);
    // Nothing may appear on standard error either: the findings and their count belong to standard
    // output.
    EXPECT_EQ(r.err, "");
}

// Settings that look like mistakes and are not: each on its own keeps the
// site clean.
TEST(ConfigCheckE2E, LegitimateVariantsHaveNoFindings) {
    struct Case {
        const char* what;
        std::function<void(const ScratchDir&)> change;
    };
    // Several of these are the harmless side of a mistake in the next test. A *.MSG directory may
    // be missing as long as its parent exists, while a missing parent is a finding. A bare program
    // name is looked up on PATH. A mailbox or Squish path without a slash has no directory part,
    // so the current directory counts, and that exists.
    const std::vector<Case> cases = {
        {"INEWS is not run when news goes over NNTP, and a private file may hold the password",
         [](const ScratchDir& d) {
             // The password brings its own check, so the file also gets mode 0600 below; a mode
             // that lets others read it would be a finding and spoil the case.
             replaceLine(d, "TANVIK.CFG", "INEWS bin/inews -h\n",
                         "NNTPSERVER localhost:119\nNNTPUSER gate\nNNTPPASS secret\n");
             ::chmod((d / "TANVIK.CFG").c_str(), 0600);
         }},
        {"a program found on PATH",
         [](const ScratchDir& d) { replaceLine(d, "TANVIK.CFG", "bin/inews -h", "cat"); }},
        {"a mailbox beside the configuration",
         [](const ScratchDir& d) { replaceLine(d, "TANVIK.CFG", "mail/joe.box", "joe.box"); }},
        {"tags differ from the area lines in case only",
         [](const ScratchDir& d) {
             // Area tags are compared without regard to case, so alt.test still finds ALT.TEST in
             // the Squish configuration.
             replaceLine(d, "TANVIK.CFG", "NEWSAREA ALT.TEST", "NEWSAREA alt.test");
         }},
        {"a *.MSG area that the first toss makes",
         [](const ScratchDir& d) { ::rmdir((d / "msgbase/netmail").c_str()); }},
        {"a Squish area straight in the current directory",
         [](const ScratchDir& d) { replaceLine(d, "SQUISH.CFG", "msgbase/linux", "linux"); }},
    };
    for (const Case& c : cases) {
        // Each case gets a new site, so no change carries over into the next one.
        ScratchDir dir;
        writeCleanSite(dir);
        c.change(dir);
        RunResult r = check(dir);
        EXPECT_EQ(r.exitCode, 0) << c.what << "\n" << r.out;
        EXPECT_EQ(report(r), kNoFindings) << c.what;
    }
}

// Each mistake on its own gives exactly its line, the count of one, and exit 1.
TEST(ConfigCheckE2E, EachMistakeIsOneFinding) {
    // `change` spoils one thing on a clean site, and `line` is the finding expected for it,
    // without its newline.
    struct Case {
        const char* what;
        std::function<void(const ScratchDir&)> change;
        std::string line;
    };
    // Returns a function that makes one edit in TANVIK.CFG. The strings are captured by copy
    // because that function runs long after this call has returned; references to the parameters
    // would dangle.
    auto cfg = [](std::string from, std::string to) {
        return [from, to](const ScratchDir& d) { replaceLine(d, "TANVIK.CFG", from, to); };
    };
    // The same for the area file, SQUISH.CFG.
    auto areas = [](std::string from, std::string to) {
        return [from, to](const ScratchDir& d) { replaceLine(d, "SQUISH.CFG", from, to); };
    };
    // The expected lines also fix how a finding is worded. An area keyword is printed in capitals
    // even where the file has EchoArea. A program finding quotes the whole command first and then
    // the program alone, and says "on PATH" only for a name without a slash: /nonexistent/inews is
    // just "not found". With the INEWS line removed, the default command INEWS is checked in its
    // place. A directory such as ./bin counts as not executable, although it exists.
    const std::vector<Case> cases = {
        {"Squish area in a missing directory", areas("msgbase/linux", "msgbse/linux"),
         "ECHOAREA 'COMP.OS.LINUX' in 'SQUISH.CFG': directory 'msgbse' missing"},
        {"*.MSG area in a missing directory", areas("msgbase/netmail", "mgsbase/netmail"),
         "NETAREA 'NETMAIL' in 'SQUISH.CFG': directory 'mgsbase' missing"},
        {"*.MSG area path is a file",
         [](const ScratchDir& d) {
             ::rmdir((d / "msgbase/alttest").c_str());
             // writeCleanSite made a directory of this name, which had to be removed first, as a
             // file cannot be written in its place.
             writeFile(d / "msgbase/alttest", "");
         },
         "LOCALAREA 'ALT.TEST' in 'SQUISH.CFG': 'msgbase/alttest' is a file, not a *.MSG "
         "directory"},
        {"Squish area under a file", areas("msgbase/bad ", "bin/inews/bad "),
         "BADAREA 'BAD_MSGS' in 'SQUISH.CFG': directory 'bin/inews' not a directory"},
        {"news area tag mistyped", cfg("NEWSAREA COMP.OS.LINUX", "NEWSAREA COMP.OS.LINUS"),
         "NEWSAREA 'COMP.OS.LINUS': tag not in the Squish configuration"},
        {"netmail tag mistyped", cfg("NETMAIL NETMAIL", "NETMAIL NETMAL"),
         "NETMAIL 'NETMAL': tag not in the Squish configuration"},
        {"bad area tag mistyped", cfg("BADAREA BAD_MSGS", "BADAREA BADMSGS"),
         "BADAREA 'BADMSGS': tag not in the Squish configuration"},
        {"dupe area tag mistyped", cfg("DUPEAREA DUPES", "DUPEAREA DUPE"),
         "DUPEAREA 'DUPE': tag not in the Squish configuration"},
        {"INEWS path missing", cfg("INEWS bin/inews -h", "INEWS /nonexistent/inews -h"),
         "INEWS '/nonexistent/inews -h': program '/nonexistent/inews' not found"},
        {"INEWS not executable",
         [](const ScratchDir& d) { ::chmod((d / "bin/inews").c_str(), 0644); },
         "INEWS 'bin/inews -h': program 'bin/inews' not executable"},
        {"INEWS left at its default", cfg("INEWS bin/inews -h\n", ""),
         "INEWS 'INEWS': program 'INEWS' not found on PATH"},
        {"RMAIL not on PATH", cfg("RMAIL \"bin/rmail\" -t", "RMAIL tanvik-no-such-mailer -t"),
         "RMAIL 'tanvik-no-such-mailer -t': program 'tanvik-no-such-mailer' not found on PATH"},
        {"EXTRACTART a directory", cfg("EXTRACTART sh -c \"gzip -dcf\"", "EXTRACTART ./bin -d"),
         "EXTRACTART './bin -d': program './bin' not executable"},
        {"SITE without a dot", cfg("SITE uucp.example.org", "SITE uucp"),
         "SITE 'uucp': no dot in it; INN refuses a From domain without one"},
        {"mailbox directory missing", cfg("mail/joe.box", "mial/joe.box"),
         "MAILBOX 'mial/joe.box': cannot make a dot-lock in 'mial': No such file or directory"},
        {"mailbox directory is a file", cfg("mail/ann.box", "bin/inews/ann.box"),
         "MAILBOX 'bin/inews/ann.box': cannot make a dot-lock in 'bin/inews': Not a directory"},
        {"password readable by others",
         [](const ScratchDir& d) {
             // Going over to NNTP removes the INEWS line as well, so the password stays the only
             // mistake. Mode 0640 lets just the group read the file, and that is enough for the
             // finding.
             replaceLine(d, "TANVIK.CFG", "INEWS bin/inews -h\n",
                         "NNTPSERVER localhost\nNNTPPASS secret\n");
             ::chmod((d / "TANVIK.CFG").c_str(), 0640);
         },
         "NNTPPASS in 'TANVIK.CFG': the file can be read by other users (mode 0640); chmod 600 "
         "it"},
        {"gateway on the node's address", cfg("GATEWAY 2:240/5.1", "GATEWAY 2:240/5"),
         "GATEWAY '2:240/5': a node address; next to a tosser that keeps SEEN-BY the news scan "
         "holds back every echomail: give the gateway a point address of its own, e.g. "
         "2:240/5.1"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        writeCleanSite(dir);
        c.change(dir);
        RunResult r = check(dir);
        EXPECT_EQ(r.exitCode, 1) << c.what;
        // Equality, not a search: a mistake must not set off further findings, and the count has
        // to read "1 finding" in the singular.
        EXPECT_EQ(report(r), c.line + "\nconfiguration: 1 finding\n") << c.what;
    }
}

TEST(ConfigCheckE2E, FindingsAddUpAndNameTheFilesGiven) {
    ScratchDir dir;
    writeCleanSite(dir);
    ::rename((dir / "TANVIK.CFG").c_str(), (dir / "gate.cfg").c_str());
    ::rename((dir / "SQUISH.CFG").c_str(), (dir / "areas.cfg").c_str());
    // Three mistakes follow, spread over both files: a SITE without a dot, a password in a file
    // with mode 0604, which others but not the group can read, and a Squish area in a missing
    // directory.
    replaceLine(dir, "gate.cfg", "SITE uucp.example.org", "SITE uucp");
    replaceLine(dir, "gate.cfg", "INEWS bin/inews -h\n", "NNTPSERVER localhost\nNNTPPASS pw\n");
    ::chmod((dir / "gate.cfg").c_str(), 0604);
    replaceLine(dir, "areas.cfg", "msgbase/dupes", "gone/dupes");
    // The files no longer have their default names, so the run works only if -c and -s are obeyed,
    // and the findings must show the names given there.
    RunResult r = check(dir, {"-cgate.cfg", "-sareas.cfg"});
    EXPECT_EQ(r.exitCode, 1);
    // The comparison fixes the order of the findings too: those about the gateway configuration
    // come before the one about the area file.
    EXPECT_EQ(report(r),
              "SITE 'uucp': no dot in it; INN refuses a From domain without one\n"
              "NNTPPASS in 'gate.cfg': the file can be read by other users (mode 0604); chmod "
              "600 it\n"
              "DUPEAREA 'DUPES' in 'areas.cfg': directory 'gone' missing\n"
              "configuration: 3 findings\n");
}

// A configuration that cannot be read ends the check as it ends any run;
// CHECK beside a command that works on the site is refused.
TEST(ConfigCheckE2E, UnreadableConfigurationAndMixedCommandsEnd255) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The message names the argument as it was typed, while commands are recognised in any case:
    // "Check" after "CHECK" is a duplicate. With two different commands the second one is refused,
    // whether CHECK comes first or last.
    const std::vector<Case> cases = {
        {{"CHECK", "-cmissing.cfg"}, "ERROR: cannot open file 'missing.cfg'"},
        {{"CHECK", "-smissing.cfg"}, "ERROR: cannot open file 'missing.cfg'"},
        {{"CHECK", "TOSS"}, "ERROR: invalid command 'TOSS'"},
        {{"scan", "check"}, "ERROR: invalid command 'check'"},
        {{"CHECK", "Check"}, "ERROR: duplicate command 'Check'"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        writeCleanSite(dir);
        RunResult r = runTanvik(c.args, dir.path());
        // 255 keeps a check that could not run apart from one that ran, which ends with 0 or, with
        // findings, 1.
        EXPECT_EQ(r.exitCode, 255) << c.args.back();
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        // No summary line may appear, or the output could be taken for that of a finished check.
        EXPECT_EQ(r.out.find("configuration:"), std::string::npos) << r.out;
    }
}

// Every file under `root` with its kind, mode, size, time and bytes;
// directories by name and mode (the dot-lock probe comes and goes in the
// mailbox directory, which moves its time).
void listTree(const std::string& root, const std::string& relative,
              std::map<std::string, std::string>& listing) {
    // `relative` is empty for the root itself and otherwise the path below it, which is also the
    // key in the listing. The map sorts the keys, so the order in which readdir returns the names
    // does not matter.
    std::string path = relative.empty() ? root : root + "/" + relative;
    DIR* dir = ::opendir(path.c_str());
    ASSERT_NE(dir, nullptr) << path;
    while (struct dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string child = relative.empty() ? name : relative + "/" + name;
        struct stat st;
        // lstat describes the entry itself, so a symbolic link is not mistaken for the directory
        // it points to and is not descended into.
        ASSERT_EQ(::lstat((root + "/" + child).c_str(), &st), 0) << child;
        std::string facts = std::to_string(st.st_mode);
        if (S_ISDIR(st.st_mode)) {
            listing[child] = facts;
            listTree(root, child, listing);
            continue;
        }
        // The time goes down to nanoseconds, so a file rewritten with the same bytes would
        // normally still differ in the listing.
        facts += " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                 std::to_string(st.st_mtim.tv_nsec) + " " + readFile(root + "/" + child);
        listing[child] = facts;
    }
    ::closedir(dir);
}

TEST(ConfigCheckE2E, CheckChangesNoFile) {
    ScratchDir dir;
    writeCleanSite(dir);
    // A site in use: a log, a mailbox and a batch waiting, a last-scanned
    // file; and mistakes, so that every check has something to look at.
    writeFile(dir / "TANVIK.LOG", "earlier run\r\n");
    writeFile(dir / "mail/joe.box",
              "From a@b.example Thu Dec 17 10:00:00 2026\nSubject: x\n\nhi\n");
    // The batch holds one article of 3 bytes, matching the 3 in its header line; a toss would have
    // something to take from here.
    writeFile(dir / "inbound/0001.rnews", "#! rnews 3\nabc");
    writeFile(dir / "lastscan.dat", "");
    // The three edits give three findings: the SITE, a tag that no area line has, and a missing
    // directory.
    replaceLine(dir, "TANVIK.CFG", "SITE uucp.example.org", "SITE uucp");
    replaceLine(dir, "TANVIK.CFG", "NEWSAREA ALT.TEST", "NEWSAREA ALT.TESTS");
    replaceLine(dir, "SQUISH.CFG", "msgbase/dupes", "gone/dupes");
    std::map<std::string, std::string> before;
    // Taken after the last edit and right before the run, so a difference can come only from the
    // check.
    listTree(dir.path(), "", before);
    RunResult r = check(dir, {"-w2"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(report(r).find("configuration: 3 findings\n"), std::string::npos) << r.out;
    std::map<std::string, std::string> after;
    listTree(dir.path(), "", after);
    // The maps must agree in keys and values, so a file that was added, removed, changed or merely
    // touched fails here. That includes TANVIK.LOG: the check must not add to the log it finds.
    EXPECT_EQ(before, after);
    // This file and the directory below are named in the configuration but do not exist on the
    // site, and the check must not make them.
    EXPECT_FALSE(fileExists(dir / "squish.sem"));
    EXPECT_FALSE(fileExists(dir / "dupes"));
}

// The same text is looked for in the log and on standard error.
const std::string kSiteWarning =
    "WARNING: SITE 'gate' has no dot: INN refuses a From domain without one";

// A run on a site whose SITE has no dot says so in its log, and on the
// console from warning level 1; a dotted SITE says nothing.
TEST(ConfigCheckE2E, SiteWithoutDotIsWarnedAtStartUp) {
    struct Case {
        std::string site;
        std::string level;
        bool inLog;
        bool onConsole;
    };
    // The first two cases differ only in the level, which shows that it governs the console and
    // not the log. kCleanConfig sets WARNINGLEVEL 2, so the silent console with -w0 also shows
    // that the option overrides the file. The last case uses the highest of these levels, so the
    // warning would be seen if it were given.
    const std::vector<Case> cases = {
        {"gate", "-w0", true, false},
        {"gate", "-w1", true, true},
        {"gate.example.org", "-w2", false, false},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        writeCleanSite(dir);
        replaceLine(dir, "TANVIK.CFG", "SITE uucp.example.org", "SITE " + c.site);
        // A real command is needed, since the warning belongs to start-up. The inbound directory
        // is empty, so there is no batch to process and the run ends with 0.
        RunResult r = runTanvik({"TOSS", c.level}, dir.path());
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::string log = readFile(dir / "TANVIK.LOG");
        // Comparing the search result with the flag checks both directions: the warning is there
        // when expected and absent when not.
        EXPECT_EQ(log.find(kSiteWarning) != std::string::npos, c.inLog) << c.site << "\n" << log;
        EXPECT_EQ(r.err.find(kSiteWarning) != std::string::npos, c.onConsole)
            << c.site << c.level << "\n"
            << r.err;
    }
}

}  // namespace
}  // namespace tanvik
