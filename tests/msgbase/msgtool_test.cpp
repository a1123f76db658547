// msgtool run as a sysop runs it, in a scratch directory with real areas.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "config/program_version.h"
#include "damaged_areas.h"
#include "format_checker.h"
#include "msgbase_test_util.h"
#include "test_support.h"

namespace tanvik::test {
namespace {

// Runs the real program with the scratch directory as its working directory, so a relative name in
// the arguments and dir / name in a test mean the same file.
class MsgtoolTest : public ::testing::Test {
  protected:
    RunResult tool(std::vector<std::string> args) {
        args.insert(args.begin(), MSGTOOL_BIN);
        return runProgram(args, dir.path());
    }
    // Appends the options that post requires after the caller's own arguments. DeletesOneMessage
    // replaces the subject by counting five back from the end, so a change to this list or its
    // order must be carried over there.
    std::vector<std::string> postArgs(std::vector<std::string> front) {
        for (const char* a : {"--from", "Sysop", "--to", "All", "--subject", "Test", "--orig",
                              "2:240/5832.7", "--dest", "1:234/56"})
            front.push_back(a);
        return front;
    }
    ScratchDir dir;
};

TEST_F(MsgtoolTest, PostsAndShowsASquishMessage) {
    // Mixes the byte kinds that show has to tell apart: 0xE9 and 0x8D alone, the control byte
    // 0x02, the complete UTF-8 pair C3 BC, and E2 82, the first two bytes of a three-byte
    // character. Lines end in a carriage return here and in a newline in the output.
    writeFile(dir / "text", "First line\rcaf\xE9 \x8D\x02 end \xC3\xBC \xE2\x82\r");
    // Length 30 covers the 22 bytes of the first kludge, the 7 of the second and the closing NUL,
    // which must not appear in the output.
    writeFile(dir / "ctrl", std::string("\x01MSGID: 2:240/5832.7 1\x01PID: x\0", 30));
    auto args = postArgs({"post", "--squish", "--echo", "area/news"});
    for (const char* a : {"--attr", "0x101", "--written", "2024-03-15 12:34:56", "--control",
                          "ctrl", "--text", "text"})
        args.push_back(a);
    RunResult r = tool(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "1\n");
    EXPECT_EQ(tool(postArgs({"post", "area/news"})).out, "2\n");  // kind detected now
    EXPECT_TRUE(checker::checkSquish(dir / "area/news").problems.empty());

    r = tool({"show", "area/news", "1"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The posted attributes 0x101 come back as 0x00020101, as storing the message adds a bit. A
    // destination given without a point is shown with .0.
    const std::string head =
        "number: 1\n"
        "uid: 1\n"
        "attributes: 0x00020101\n"
        "from: Sysop\n"
        "to: All\n"
        "subject: Test\n"
        "orig: 2:240/5832.7\n"
        "dest: 1:234/56.0\n"
        "written: 2024-03-15 12:34:56\n";
    ASSERT_EQ(r.out.substr(0, head.size()), head);
    // The arrival time depends on when the test runs, so its label is checked and the comparison
    // goes on after that line.
    std::string rest = r.out.substr(head.size());
    EXPECT_EQ(rest.substr(0, 9), "arrived: ");
    EXPECT_EQ(rest.substr(rest.find('\n') + 1),
              "control: ^AMSGID: 2:240/5832.7 1^APID: x\n"
              "text:\n"
              "First line\n"
              // A UTF-8 character shows as it is; a cut one does not.
              "caf\\xE9 \\x8D\\x02 end \xC3\xBC \\xE2\\x82\n");

    r = tool({"list", "--squish", "area/news"});
    ASSERT_EQ(r.exitCode, 0);
    // The columns are number, uid, sender, recipient, subject and date written. The second message
    // was posted without --written, so it is checked by the line count alone.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "1\t1\tSysop\tAll\tTest\t2024-03-15 12:34:56");
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2);
    r = tool({"info", "area/news"});
    EXPECT_EQ(r.out, "messages: 2\nhighest: 2\nhigh-water: 0\nnext uid: 3\n");
}

TEST_F(MsgtoolTest, PostsToMsgAreasAndReadsTheFixtures) {
    copyFixtures(dir.path());
    RunResult r = tool(postArgs({"post", "--msg", "--echo", "echo"}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "1\n");
    // In an echo area of this format the first message goes to file 2.msg, although the number
    // printed is 1. Numbers count messages and are not file names.
    EXPECT_TRUE(fileExists(dir / "echo/2.msg"));
    r = tool(postArgs({"post", "--msg", "net"}));
    EXPECT_EQ(r.out, "1\n");
    checker::SdmReport s = checker::checkSdm(dir / "net");
    ASSERT_EQ(s.files.size(), 1u);
    // For netmail, post adds the address kludges itself: INTL with the destination before the
    // origin, and FMPT with the origin's point 7. The destination has no point, so no third kludge
    // follows.
    EXPECT_EQ(s.files[0].kludges, (std::vector<std::string>{"INTL 1:234/56 2:240/5832", "FMPT 7"}));

    r = tool({"info", "refmsg"});
    EXPECT_EQ(r.out, "messages: 4\nhighest: 4\nhigh-water: 0\nnext uid: 5\n");
    // The same directory gives high-water 3 instead of 0 once --echo says what kind of area it is;
    // the other figures do not change.
    r = tool({"info", "--echo", "refmsg"});
    EXPECT_EQ(r.out, "messages: 4\nhighest: 4\nhigh-water: 3\nnext uid: 5\n");
    r = tool({"show", "refmsg", "3"});
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("orig: 2:240/5832.7\ndest: 1:234/56.3\n"), std::string::npos);
    // The Via line is part of the text, not of the control data, so it starts a line of its own
    // and its SOH is shown as ^A.
    EXPECT_NE(r.out.find("\n^AVia 2:240/5832 @20240317.235959.UTC sqpost 1.0\n"),
              std::string::npos);
    r = tool({"info", "ref"});
    // Four messages but next uid 6: uids can run ahead of the message count.
    EXPECT_EQ(r.out, "messages: 4\nhighest: 4\nhigh-water: 2\nnext uid: 6\n");
}

TEST_F(MsgtoolTest, ReportsUsageAndAreaErrorsInOneLine) {
    copyFixtures(dir.path());
    // Long enough to be found as an area, too short to be a valid one.
    writeFile(dir / "broken.sqd", std::string(100, 'x'));
    writeFile(dir / "broken.sqi", "");
    // In this table exit code 1 goes with the command line, including the files it names, and 2
    // with the area itself. Each row gives a piece of the message that tells its error from the
    // others. The area "fresh" does not exist, so without --squish or --msg there is no kind to
    // detect and post has to ask for one.
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* says;
    } cases[] = {
        {{}, 1, "no command"},
        {{"frobnicate", "ref"}, 1, "unknown command"},
        {{"list"}, 1, "one AREA"},
        {{"show", "ref"}, 1, "show needs"},
        {{"show", "ref", "x"}, 1, "invalid message number"},
        {{"list", "--squish", "--msg", "ref"}, 1, "exclude"},
        {{"post", "ref", "--from", "a"}, 1, "post needs"},
        {postArgs({"post", "fresh"}), 1, "--squish or --msg"},
        {{"post", "--squish", "x", "--from", "a", "--to", "b", "--subject", "c", "--orig", "2:1",
          "--dest", "1:1/1"},
         1,
         "invalid address"},
        {{"post", "--squish", "x", "--from", "a", "--to", "b", "--subject", "c", "--orig", "1:1/1",
          "--dest", "1:1/1", "--written", "2024-13-01 00:00:00"},
         1,
         "invalid date"},
        {{"list", "nowhere"}, 2, "no area"},
        {{"show", "ref", "9"}, 2, "no message 9"},
        {{"info", "broken"}, 2, "corrupt"},
        {{"show", "--msg", "ref.sqd", "1"}, 2, "not a *.MSG area"},
        {{"check", "--msg", "ref"}, 1, "for Squish areas"},
        {{"repair", "nowhere"}, 2, "no Squish area"},
        // A file that cannot be read says why: missing, or a directory.
        {postArgs({"post", "--squish", "fresh", "--text", "none.txt"}), 1,
         "cannot read file 'none.txt': No such file or directory"},
        {postArgs({"post", "--squish", "fresh", "--control", "."}), 1,
         "cannot read file '.': Is a directory"},
    };
    for (const auto& c : cases) {
        RunResult r = tool(c.args);
        std::string what = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(r.exitCode, c.exitCode) << what << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << what << ": " << r.err;
        // One line of its own; what the message base found in a damaged area
        // comes before it, as warnings.
        size_t own = r.err.find("msgtool: ");
        // Must stop the test here: the position is used as an offset into the error text just
        // below, and npos would point outside it.
        ASSERT_NE(own, std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin() + static_cast<std::ptrdiff_t>(own), r.err.end(), '\n'),
                  1)
            << r.err;
        // Errors belong on stderr alone, so a script that reads stdout gets nothing from a failed
        // call.
        EXPECT_TRUE(r.out.empty()) << what;
    }
    RunResult help = tool({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("msgtool post [--squish|--msg] [--echo] AREA"), std::string::npos);
}

// --help names every command and option the parser takes, so none is
// added without being shown; --version is one line.
TEST_F(MsgtoolTest, HelpShowsEveryOptionAndVersionIsOneLine) {
    for (const char* first : {"--help", "-h"}) {
        RunResult help = tool({first});
        EXPECT_EQ(help.exitCode, 0);
        EXPECT_EQ(help.err, "");
        // Each word is searched with a blank on both sides, so that -h is not found inside --help,
        // nor --to inside a longer word. The help text must therefore show every one of them at
        // least once between blanks, not just in the bracketed usage lines.
        for (const char* word :
             {"list",     "show",   "post",      "info",      "check",     "repair",
              "--squish", "--msg",  "--echo",    "--from",    "--to",      "--subject",
              "--orig",   "--dest", "--attr",    "--written", "--control", "--text",
              "--help",   "-h",     "--version", "find",      "delete",    "--config"})
            EXPECT_NE(help.out.find(std::string(" ") + word + " "), std::string::npos) << word;
    }
    // The second form has a command that lacks its AREA, which is a usage error by itself;
    // --version must win over it.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--version"}, {"list", "--version"}}) {
        RunResult version = tool(args);
        EXPECT_EQ(version.exitCode, 0);
        EXPECT_EQ(version.out, std::string("msgtool ") + kVersion + "\n");
        EXPECT_EQ(version.err, "");
    }
}

// The sysop's tool still makes the directories a new area needs, which
// the gateway itself never does.
TEST_F(MsgtoolTest, PostCreatesTheDirectoriesOfANewArea) {
    for (const char* kind : {"--squish", "--msg"}) {
        // Gives each kind its own tree, such as new--squish/deeper/area, with two missing levels
        // above the area.
        std::string area = std::string("new") + kind + "/deeper/area";
        RunResult r = tool(postArgs({"post", kind, area}));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "1\n");
        // The twelve characters are the whole first line with its newline, so a count of 10 or
        // more would not pass as 1.
        EXPECT_EQ(tool({"info", area}).out.substr(0, 12), "messages: 1\n") << kind;
    }
    // A plain file stands where the directory would have to be, so creating it must fail. That
    // counts as an area error with exit code 2.
    writeFile(dir / "plain", "a file, not a directory");
    RunResult r = tool(postArgs({"post", "--squish", "plain/area"}));
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("cannot create the directory of 'plain/area'"), std::string::npos)
        << r.err;
}

}  // namespace
}  // namespace tanvik::test

namespace tanvik::test {
namespace {

// check reports the damage and leaves the files as they are; repair
// rebuilds the area, which is then valid to the independent checker and
// holds every message whose frame was whole.
TEST_F(MsgtoolTest, ChecksWithoutWritingAndRepairsEveryDamagedArea) {
    // Each case uses this same path; the files are removed at the end of the loop so that the next
    // damage starts without leftovers.
    const std::string path = dir / "echo";
    for (const DamageCase& c : damageCases()) {
        SCOPED_TRACE(c.name);
        makeDamagedArea(path, c);
        // Taken before check runs, to compare both files byte for byte afterwards.
        RawArea raw = loadRaw(path);

        RunResult check = tool({"check", "echo"});
        EXPECT_EQ(check.exitCode, 2) << check.err;
        // rfind with position 0 tests whether the output begins with this word.
        EXPECT_EQ(check.out.rfind("damaged: ", 0), 0u) << check.out;
        RawArea after = loadRaw(path);
        EXPECT_TRUE(after.sqd == raw.sqd && after.sqi == raw.sqi) << "check wrote";

        RunResult repair = tool({"repair", "echo"});
        EXPECT_EQ(repair.exitCode, 0) << repair.err;
        EXPECT_NE(
            repair.out.find("repaired: " + std::to_string(c.keptUids.size()) + " messages kept"),
            std::string::npos)
            << repair.out;
        // After rebuilding, repair gives a verdict on the result as its last line. The independent
        // checker below confirms it without relying on msgtool's own judgement.
        EXPECT_TRUE(repair.out.ends_with("\nvalid\n")) << repair.out;
        checker::SquishReport r = checker::checkSquish(path);
        for (const auto& p : r.problems) ADD_FAILURE() << p;
        // Compares the surviving messages themselves, since a valid structure and the right count
        // would not show changed contents.
        EXPECT_EQ(readMessages(path), expectedMessages(c.keptUids));

        RunResult again = tool({"check", "echo"});
        EXPECT_EQ(again.exitCode, 0) << again.out;
        EXPECT_EQ(again.out, "valid\n");
        // Repairing a second time must find nothing to do and still succeed.
        RunResult nothing = tool({"repair", "echo"});
        EXPECT_EQ(nothing.exitCode, 0);
        EXPECT_EQ(nothing.out, "valid, nothing to repair\n");
        ::unlink((path + ".sqd").c_str());
        ::unlink((path + ".sqi").c_str());
    }
    // Nothing to rebuild from: the damage is reported, the area refused.
    writeFile(dir / "broken.sqd", std::string(100, 'x'));
    writeFile(dir / "broken.sqi", "");
    RunResult broken = tool({"repair", "broken"});
    EXPECT_EQ(broken.exitCode, 2);
    // The finding goes to stdout as it does for check, while the refusal to repair goes to stderr.
    EXPECT_EQ(broken.out, "damaged: .sqd shorter than its base header\n");
    EXPECT_NE(broken.err.find("cannot be repaired: .sqd shorter than its base header"),
              std::string::npos)
        << broken.err;
    // A refused repair must leave the file as it was.
    EXPECT_EQ(readFile(dir / "broken.sqd"), std::string(100, 'x'));
}

}  // namespace
}  // namespace tanvik::test

namespace tanvik::test {
namespace {

// A gateway site with messages that carry their ids in every way find
// knows: the areas of its Squish configuration in both formats, one of them
// never written, one listed twice.
class MsgtoolFindTest : public MsgtoolTest {
  protected:
    void SetUp() override {
        // find is later run without naming any area: it reads this configuration from the working
        // directory and gets the areas from the file named by SQUISHCFG. In that file, -$ stands
        // on the lines of the areas posted with --squish. The posting order below fixes the
        // message numbers that the tests expect, for example Tossed as 1 and Native as 2 in
        // base/linux.
        writeFile(dir / "TANVIK.CFG",
                  "GATEWAY 2:240/5\nSITE gate.example.org\nSQUISHCFG areas.cfg\n");
        writeFile(dir / "areas.cfg",
                  "EchoArea COMP.OS.LINUX base/linux -$\n"
                  "EchoArea DE.TEST base/detest\n"
                  "EchoArea NEVER.WRITTEN base/never -$\n"
                  "NetArea NETMAIL base/netmail\n"
                  "LocalArea LINUX.AGAIN base/linux -$\n");
        // Tossed from news: MSGID with the RFC id and a serial, ORIGID.
        post("--squish", "base/linux",
             "\x01MSGID: <abc@def.example> 1a2b3c4d\x01ORIGID: <abc@def.example>", "Tossed");
        // Written in FidoNet.
        post("--squish", "base/linux", "\x01MSGID: 2:240/5832 1a2b3c4d", "Native");
        // The crossposted copy of the first, with the serial of its group.
        post("--msg", "base/detest",
             "\x01MSGID: <abc@def.example> 99999999\x01ORIGID: <abc@def.example>", "Copy");
        // Another gateway's: its own MSGID, the RFC id in ORIGID.
        post("--msg", "base/netmail", "\x01MSGID: 2:240/1 11111111\x01ORIGID: <other@x.example>",
             "Relayed");
        // No id at all: SCAN makes one up from the header.
        postNoId("2:240/5832", "Hi");
        // Differs from the message before it in the origin alone; zone 21 leads to another domain
        // in the made-up id.
        postNoId("21:1/2", "Hi");
    }

    void post(const char* kind, const std::string& area, const std::string& control,
              const char* subject) {
        // The closing NUL has to be added by itself, because the string literals passed in lose
        // theirs when they become a std::string.
        writeFile(dir / "ctrl", control + std::string(1, '\0'));
        const bool echo = area != "base/netmail";
        // The argument list has a fixed length, so for netmail this place is filled with --msg,
        // which merely repeats the kind already given.
        RunResult r = tool({"post", kind, echo ? "--echo" : "--msg", area, "--from", "Joe", "--to",
                            "All", "--subject", subject, "--orig", "2:240/5832", "--dest",
                            "2:240/5832", "--control", "ctrl"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    // The sender's trailing blanks and the date are fixed because the made-up id is derived from
    // them: 1996-05-28 14:03:22 becomes 960528_140322. No control data is given, so neither
    // message has an MSGID.
    void postNoId(const char* orig, const char* subject) {
        RunResult r = tool({"post", "--msg", "base/netmail", "--from", "Joe   ", "--to", "All",
                            "--subject", subject, "--orig", orig, "--dest", "2:240/5", "--written",
                            "1996-05-28 14:03:22"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
};

TEST_F(MsgtoolFindTest, FindsEveryWayAnIdIsCarried) {
    // fault says what is broken when a row fails. hits is the complete output, with areas in the
    // order of the configuration. base/linux is listed there twice but must give each hit once.
    struct Case {
        const char* fault;
        std::string id;
        std::string hits;
    } cases[] = {
        {"the RFC id of a tossed article is missed, or one of its copies", "<abc@def.example>",
         "base/linux 1\nbase/detest 1\n"},
        {"an id without its brackets is missed", "abc@def.example",
         "base/linux 1\nbase/detest 1\n"},
        {"an ORIGID behind another MSGID is missed", "<other@x.example>", "base/netmail 1\n"},
        {"a FidoNet MSGID is missed", "2:240/5832 1a2b3c4d", "base/linux 2\n"},
        {"a FidoNet MSGID as SCAN exports it is missed",
         "<MSGID_2=3A240=2F5832_1a2b3c4d@fidonet.org>", "base/linux 2\n"},
        {"the id made up for a message without one is missed (trailing blanks of the name "
         "count)",
         "<NOMSGID_2=3A240=2F5832.0_960528_140322_a1d8b45e@fidonet.org>", "base/netmail 2\n"},
        {"the made-up id of a zone beyond FidoNet's does not take SITE",
         "<NOMSGID_21=3A1=2F2.0_960528_140322_a1d8b45e@gate.example.org>", "base/netmail 3\n"},
    };
    for (const Case& c : cases) {
        // In the exported forms the address is escaped: =3A stands for the colon and =2F for the
        // slash, so 2:240/5832 is written 2=3A240=2F5832. Both made-up ids end in the same eight
        // digits, although the origins differ; the origin shows in the address and in the domain,
        // fidonet.org for zone 2 and the configured SITE for zone 21.
        RunResult r = tool({"find", c.id});
        EXPECT_EQ(r.exitCode, 0) << c.fault << ": " << r.err;
        EXPECT_EQ(r.out, c.hits) << c.fault;
        EXPECT_EQ(r.err, "") << c.fault;
    }
    // What find names, show and delete take as it stands.
    RunResult show = tool({"show", "base/detest", "1"});
    EXPECT_NE(show.out.find("subject: Copy\n"), std::string::npos) << show.out;
}

TEST_F(MsgtoolFindTest, SaysWhenNothingCarriesTheIdOrTheSiteCannotBeRead) {
    // Here exit code 1 covers both an id that nothing carries and wrong arguments, while 2 means
    // that the search could not be done. An id must match as a whole: neither <abc@def>, the start
    // of a stored one, nor its serial alone may count. The areas come from the configuration, so
    // options that choose a kind of area are refused.
    struct Case {
        const char* fault;
        std::vector<std::string> args;
        int exitCode;
        const char* says;
    } cases[] = {
        {"an unknown id is found", {"find", "<nowhere@x.example>"}, 1, ""},
        {"half an id is found", {"find", "<abc@def>"}, 1, ""},
        {"a serial alone is found", {"find", "1a2b3c4d"}, 1, ""},
        {"a missing configuration is not said",
         {"find", "--config", "nowhere.cfg", "<abc@def.example>"},
         2,
         "cannot read the configuration in 'nowhere.cfg'"},
        {"an empty id searches", {"find", " "}, 1, "empty MESSAGE-ID"},
        {"an area option is taken",
         {"find", "--squish", "<abc@def.example>"},
         1,
         "find takes the areas"},
        {"two ids are taken", {"find", "<a@b>", "<c@d>"}, 1, "find needs one MESSAGE-ID"},
    };
    for (const Case& c : cases) {
        RunResult r = tool(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.fault << ": " << r.err;
        // Nothing may be printed as a hit when the search fails.
        EXPECT_EQ(r.out, "") << c.fault;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.fault << ": " << r.err;
    }
    // An area that cannot be read: not found there is not "not found".
    writeFile(dir / "base/never.sqd", std::string(100, 'x'));
    // Until now this area was in the configuration without files, which find passes over silently.
    // With damaged files in place it can no longer say that the id is nowhere, so the exit code
    // changes from 1 to 2.
    writeFile(dir / "base/never.sqi", "");
    RunResult r = tool({"find", "<nowhere@x.example>"});
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find("msgtool: cannot open area 'base/never'"), std::string::npos) << r.err;
    r = tool({"find", "<other@x.example>"});
    // A hit in a readable area still counts as success, even though another area could not be
    // opened.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "base/netmail 1\n");
}

// Deleting in both formats: the other messages stay in their order, the
// Squish area stays valid to the independent checker.
TEST_F(MsgtoolTest, DeletesOneMessage) {
    for (const char* kind : {"--squish", "--msg"}) {
        SCOPED_TRACE(kind);
        std::string area = std::string("del") + kind;
        for (const char* subject : {"One", "Two", "Three"}) {
            auto args = postArgs({"post", kind, area});
            args[args.size() - 5] = subject;  // the value of --subject
            ASSERT_EQ(tool(args).exitCode, 0);
        }
        RunResult r = tool({"delete", area, "2"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // A successful delete prints nothing on either stream.
        EXPECT_EQ(r.out + r.err, "");
        RunResult list = tool({"list", area});
        ASSERT_EQ(list.exitCode, 0) << list.err;
        EXPECT_NE(list.out.find("1\t1\tSysop\tAll\tOne\t"), std::string::npos) << list.out;
        // The third message moves up to number 2 but keeps its uid 3, in both formats.
        EXPECT_NE(list.out.find("2\t3\tSysop\tAll\tThree\t"), std::string::npos) << list.out;
        EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 2) << list.out;
        if (std::string(kind) == "--squish") {
            for (const auto& p : checker::checkSquish(dir / area).problems) ADD_FAILURE() << p;
        } else {
            // The area was posted without --echo, so file names start at 1.msg and the second
            // message was 2.msg.
            EXPECT_FALSE(fileExists(dir / (area + "/2.msg")));
        }

        // Number 3 is gone although a message with uid 3 remains: delete goes by number, not by
        // uid. The failed call must leave both messages in place.
        r = tool({"delete", area, "3"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "msgtool: no message 3 in '" + area + "'\n");
        EXPECT_EQ(tool({"info", area}).out.substr(0, 12), "messages: 2\n");
    }
    // The first two rows use the Squish area left over from the loop above, so they have to run
    // after it.
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* says;
    } cases[] = {
        {{"delete", "del--squish", "0"}, 1, "invalid message number"},
        {{"delete", "del--squish"}, 1, "delete needs AREA and N"},
        {{"delete", "nowhere", "1"}, 2, "no area at 'nowhere'"},
    };
    for (const Case& c : cases) {
        RunResult r = tool(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.says << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

// While another program holds a Squish area's lock, delete waits for it
// (about five seconds), then gives up without touching the area.
TEST_F(MsgtoolTest, DeleteWaitsForTheAreasLock) {
    ASSERT_EQ(tool(postArgs({"post", "--squish", "locked"})).exitCode, 0);
    // O_CLOEXEC keeps this descriptor, and with it the hold on the lock, out of the msgtool
    // process started below.
    int fd = open((dir / "locked.sqd").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The empty braces matter: F_OFD_SETLK requires l_pid to be zero.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    // Takes a write lock on the first byte of the .sqd file. This kind of lock belongs to the open
    // file and not to the process, so it lasts until the descriptor is closed.
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &fl), 0);
    RunResult r = tool({"delete", "locked", "1"});
    // Releases the lock. It comes before the checks so that the calls below find the area free.
    close(fd);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("cannot lock area 'locked'"), std::string::npos) << r.err;
    EXPECT_EQ(tool({"info", "locked"}).out.substr(0, 12), "messages: 1\n");
    // The same command now succeeds, which shows that the lock alone had stopped it and that the
    // message was still there to delete.
    EXPECT_EQ(tool({"delete", "locked", "1"}).exitCode, 0);
    EXPECT_EQ(tool({"info", "locked"}).out.substr(0, 12), "messages: 0\n");
}

}  // namespace
}  // namespace tanvik::test
