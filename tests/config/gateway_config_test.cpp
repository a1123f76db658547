/*
 * Checks how readGatewayConfig turns a directive file into a GatewayConfig, which messages it
 * gives and when it stops. A typical test writes a file into a scratch directory, captures the
 * console, reads the file and compares the fields or the number carried by FatalError. Errors are
 * printed and thrown during the read, while warnings are held until setWarningLevel lets them
 * through, so the order of read, level and console check matters. Separate tables test trimBlanks
 * and parseFtnAddress directly.
 */
#include "config/gateway_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "log/log.h"
#include "test_support.h"

namespace tanvik {
namespace {

using test::CapturedConsole;
using test::ScratchDir;
using test::writeFile;

// Replaces every '@' of `text` by `path`.
std::string withPath(std::string text, const std::string& path) {
    // The search goes on behind the inserted path. Starting again at the same place would loop
    // forever if the path itself held an '@'.
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + path.size()))
        text.replace(at, 1, path);
    return text;
}

const std::string kMinimal = "GATEWAY 2:240/5\nSITE mysite\n";
const std::string kComplete = kMinimal +
                              "USER 2:240/5.1 jdoe John Doe\n"
                              "MAILBOX 2:240/5.1 jdoe.mbx John Doe\n"
                              "NETMAIL NETMAIL\n"
                              "NEWSAREA de.test\n";

TEST(GatewayConfig, EveryDirectiveIsStored) {
    ScratchDir dir;
    std::string file = dir / "TANVIK.CFG";
    // The lines mix keyword case, runs of blanks, trailing blanks, comments and CRLF line ends, so
    // the values below also show that none of these end up in a field.
    writeFile(file,
              "; the example site\r\n"
              "gateway 2:240/5.7 testnet ; with domain\r\n"
              "Site   mysite\r\n"
              "ORGANIZATION  Foo  Bar; Baz\r\n"
              "TEARLINE My Reader 1.0\r\n"
              "RMAIL rmail -f\r\n"
              "INEWS inews -h\r\n"
              "NEWSINBOUND /var/spool/in/*.bat\r\n"
              "EXTRACTART gunbatch %s\r\n"
              "EXTRACTSKIP 12\r\n"
              "LINELENGTH 79\r\n"
              "FORCEREALNAME\r\n"
              "FORCEUSERNAME  \r\n"
              "NAMETRANSLATION realname\r\n"
              "NEWSHEADER Text\r\n"
              "INSERTFROM\r\n"
              "POINTMODE\r\n"
              "localEchoMail\r\n"
              "SPLITSIZE 64\r\n"
              "MAXAGE 14\r\n"
              "NOINEWSBUG\r\n"
              "DEFAULTTO All Readers\r\n"
              "USER 2:240/5.3 jdoe John  Doe \r\n"
              "USER 2:240/5.4 asmith Ann\r\n"
              "MAILBOX 2:240/5.3 /var/mail/jdoe Johnny D\r\n"
              "NETMAIL NETMAIL\r\n"
              "NETMAIL NET2\r\n"
              "NEWSAREA de.test\r\n"
              "BADAREA BAD_MSGS\r\n"
              "DUPEAREA DUPES\r\n"
              "TIMEZONE MESZ 0120\r\n"
              "TIMEZONE EST -0x12c\r\n"
              "SCANNEDFILE scanned.lst\r\n"
              "LOGFILE tanvik.log\r\n"
              "LOGLEVEL 9\r\n"
              "WARNINGLEVEL 5\r\n"
              "KEEPDUPEINDEX 30\r\n"
              "SQUISHCFG squish.cfg\r\n"
              "SQUISHSEM /run/squish.sem\r\n"
              "BACKUPEXT bak\r\n"
              "DUPECHECKDIR dupes\r\n"
              "TOSSDUPES\r\n"
              "MAXHEADERSIZE 65536\r\n"
              "StrictExit\r\n"
              "TOSSBADMSGS");  // no final line end
    CapturedConsole console;
    GatewayConfig c = readGatewayConfig(file);
    // Held warnings would come out here. Checking the console only after this call shows that
    // there were none, not just that none had been printed yet.
    setWarningLevel(2);
    EXPECT_EQ(console.err, "");

    EXPECT_EQ(c.gatewayAddress, (FtnAddress{2, 240, 5, 7}));
    EXPECT_EQ(c.gatewayDomain, "testnet");
    EXPECT_EQ(c.site, "mysite");
    // The comment is cut off at the semicolon and the blanks around the value are trimmed, but the
    // two blanks inside it stay.
    EXPECT_EQ(c.organization, "Foo  Bar");
    EXPECT_EQ(c.tearline, "My Reader 1.0");
    EXPECT_EQ(c.rmail, "rmail -f");
    EXPECT_EQ(c.inews, "inews -h");
    EXPECT_EQ(c.newsInbound, "/var/spool/in/*.bat");
    EXPECT_EQ(c.extractArt, "gunbatch %s");
    EXPECT_EQ(c.extractSkip, 12);
    EXPECT_EQ(c.lineLength, 79);
    EXPECT_EQ(c.forceRealName, 1);
    EXPECT_EQ(c.forceUserName, 1);
    EXPECT_EQ(c.nameTranslation, kNameRealName);
    EXPECT_EQ(c.newsHeader, kNewsHeaderText);
    EXPECT_EQ(c.insertFrom, 1);
    EXPECT_EQ(c.pointMode, 1);
    EXPECT_EQ(c.localEchoMail, 1);
    // The file gives units of 1024 bytes and the field holds bytes: 64 * 1024 = 65536.
    EXPECT_EQ(c.splitSize, 65536);
    // The file gives days and the field holds seconds: 14 * 86400 = 1209600.
    EXPECT_EQ(c.maxAge, 14 * 86400);
    EXPECT_EQ(c.noInewsBug, 1);
    EXPECT_EQ(c.defaultTo, "All Readers");
    // ASSERT rather than EXPECT, since the lines below index the vector and must not run when it
    // is shorter.
    ASSERT_EQ(c.users.size(), 2u);
    EXPECT_EQ(c.users[0].address, (FtnAddress{2, 240, 5, 3}));
    EXPECT_EQ(c.users[0].uucpName, "jdoe");
    // Only the first two words are split off. The rest of the line is the name, with its inner
    // double blank kept and the trailing one removed.
    EXPECT_EQ(c.users[0].realName, "John  Doe");
    EXPECT_EQ(c.users[1].uucpName, "asmith");
    EXPECT_EQ(c.users[1].realName, "Ann");
    ASSERT_EQ(c.mailboxes.size(), 1u);
    EXPECT_EQ(c.mailboxes[0].address, (FtnAddress{2, 240, 5, 3}));
    EXPECT_EQ(c.mailboxes[0].mailboxFile, "/var/mail/jdoe");
    EXPECT_EQ(c.mailboxes[0].userName, "Johnny D");
    EXPECT_EQ(c.netmail, (TagList{"NETMAIL", "NET2"}));
    EXPECT_EQ(c.newsAreas, (TagList{"de.test"}));
    EXPECT_EQ(c.badArea, "BAD_MSGS");
    EXPECT_EQ(c.dupeArea, "DUPES");
    ASSERT_EQ(c.timeZones.size(), 2u);
    EXPECT_EQ(c.timeZones[0].name, "MESZ");
    // A leading 0 makes the number octal: 0120 is 64 + 16 = 80, not 120.
    EXPECT_EQ(c.timeZones[0].offset, 80);
    EXPECT_EQ(c.timeZones[1].name, "EST");
    // The sign stands before the 0x prefix: 0x12c is 256 + 32 + 12 = 300, which is then negated.
    EXPECT_EQ(c.timeZones[1].offset, -300);
    EXPECT_EQ(c.scannedFile, "scanned.lst");
    EXPECT_EQ(c.logFile, "tanvik.log");
    EXPECT_EQ(c.logLevel, 9);
    EXPECT_EQ(c.warningLevel, 5);
    EXPECT_EQ(c.keepDupeIndex, 30);
    EXPECT_EQ(c.squishCfg, "squish.cfg");
    EXPECT_EQ(c.squishSem, "/run/squish.sem");
    // The field holds a file pattern, not the bare word from the file: "*." is put in front of
    // bak.
    EXPECT_EQ(c.backupExt, "*.bak");
    EXPECT_EQ(c.dupeCheckDir, "dupes");
    EXPECT_EQ(c.tossDupes, 1);
    EXPECT_EQ(c.tossBadMsgs, 1);
    EXPECT_EQ(c.maxHeaderSize, 65536);
    EXPECT_EQ(c.strictExit, 1);
}

TEST(GatewayConfig, DefaultsAndTheFourWarnings) {
    ScratchDir dir;
    std::string file = dir / "TANVIK.CFG";
    writeFile(file, kMinimal);
    CapturedConsole console;
    GatewayConfig c = readGatewayConfig(file);
    EXPECT_EQ(console.err, "") << "warnings are held until the warning level is known";
    setWarningLevel(2);
    // The four warnings concern the file as a whole, so they name no line, and they come in this
    // fixed order.
    EXPECT_EQ(console.err, withPath("WARNING: no users in '@'\n"
                                    "WARNING: no mailboxes in '@'\n"
                                    "WARNING: no netmail areas in '@'\n"
                                    "WARNING: no news areas in '@'\n",
                                    file));
    EXPECT_EQ(c.gatewayAddress, (FtnAddress{2, 240, 5, 0}));
    // The fields checked with EXPECT_FALSE hold no value at all, which differs from defaultTo,
    // where the default is an empty string.
    EXPECT_FALSE(c.gatewayDomain);
    EXPECT_EQ(c.site, "mysite");
    EXPECT_EQ(c.organization, "none");
    EXPECT_EQ(c.tearline, "TANVIK 1.00b");
    EXPECT_EQ(c.rmail, "RMAIL");
    EXPECT_EQ(c.inews, "INEWS");
    EXPECT_EQ(c.newsInbound, ".");
    EXPECT_FALSE(c.extractArt);
    EXPECT_EQ(c.extractSkip, 0);
    // This default lies beyond what LINELENGTH accepts, as 16385 is already refused, so it cannot
    // be mistaken for a length given in the file.
    EXPECT_EQ(c.lineLength, 32767);
    EXPECT_EQ(c.forceRealName, 0);
    EXPECT_EQ(c.forceUserName, 0);
    EXPECT_EQ(c.nameTranslation, kNameNone);
    EXPECT_EQ(c.newsHeader, kNewsHeaderKludge);
    EXPECT_EQ(c.insertFrom, 0);
    EXPECT_EQ(c.pointMode, 0);
    EXPECT_EQ(c.localEchoMail, 0);
    // The largest signed 32-bit value, in effect no splitting limit. SPLITSIZE cannot reach it,
    // because its values are multiples of 1024.
    EXPECT_EQ(c.splitSize, 2147483647);
    // MAXAGE refuses even 0, so -1 can only mean that the directive was absent.
    EXPECT_EQ(c.maxAge, -1);
    EXPECT_EQ(c.noInewsBug, 0);
    EXPECT_EQ(c.strictExit, 0);
    EXPECT_EQ(c.defaultTo, "");
    EXPECT_TRUE(c.users.empty());
    EXPECT_TRUE(c.mailboxes.empty());
    EXPECT_TRUE(c.netmail.empty());
    EXPECT_TRUE(c.newsAreas.empty());
    EXPECT_FALSE(c.badArea);
    EXPECT_FALSE(c.dupeArea);
    EXPECT_TRUE(c.timeZones.empty());
    EXPECT_FALSE(c.scannedFile);
    EXPECT_FALSE(c.logFile);
    // LOGLEVEL -1 is a fatal error, so this value tells a level that was not given from an
    // explicit LOGLEVEL 0.
    EXPECT_EQ(c.logLevel, -1);
    EXPECT_EQ(c.warningLevel, 0);
    EXPECT_EQ(c.keepDupeIndex, 60);
    EXPECT_EQ(c.squishCfg, "SQUISH.CFG");
    EXPECT_FALSE(c.squishSem);
    EXPECT_FALSE(c.backupExt);
    EXPECT_FALSE(c.dupeCheckDir);
    EXPECT_EQ(c.tossDupes, 0);
    EXPECT_EQ(c.tossBadMsgs, 0);
    EXPECT_EQ(c.maxHeaderSize, 1000000);
}

// MAXHEADERSIZE 0 means the default, as if it were not given: a header limit
// of 0 would make every message bad.
TEST(GatewayConfig, MaxHeaderSizeZeroIsTheDefault) {
    ScratchDir dir;
    std::string file = dir / "TANVIK.CFG";
    // The value 1 shows that small positive limits are taken as they are and only 0 is replaced.
    // 2147483647 is the largest value a signed 32-bit field can hold.
    for (auto [line, expected] :
         {std::pair{"MAXHEADERSIZE 0\n", 1000000}, std::pair{"maxheadersize 1\n", 1},
          std::pair{"MAXHEADERSIZE 2147483647\n", 2147483647}}) {
        writeFile(file, kComplete + line);
        CapturedConsole console;
        EXPECT_EQ(readGatewayConfig(file).maxHeaderSize, expected) << line;
    }
}

// Messages of level 1 and 2 are held and only shown up to the warning level.
TEST(GatewayConfig, UnknownAndDuplicateDirectivesWarnAndGoOn) {
    ScratchDir dir;
    std::string file = dir / "TANVIK.CFG";
    writeFile(file, kComplete +
                        "Frobnicate now\n"
                        "\n"
                        "   ; only a comment\n"
                        "site second\n"
                        "GATEWAY 2:240/6\n"
                        "LogLevel 3\n"
                        "LOGLEVEL 4\n"
                        "NETMAIL NET2\n"       // repeatable: no message
                        "TIMEZONE EST -300\n"  // repeatable
                        "TIMEZONE EST -300\n");
    // Each round reads the file again. Level 1 expects the four warnings once, so those held
    // during the round with level 0 must not turn up later. Levels 1 and 2 show the same text, as
    // nothing here needs level 2.
    for (int level : {0, 1, 2}) {
        CapturedConsole console;
        GatewayConfig c = readGatewayConfig(file);
        // A duplicate is reported but still takes effect: the last value wins for single
        // directives, while the repeatable ones below add to their lists.
        EXPECT_EQ(c.site, "second");
        EXPECT_EQ(c.gatewayAddress, (FtnAddress{2, 240, 6, 0}));
        EXPECT_EQ(c.logLevel, 4);
        EXPECT_EQ(c.netmail.size(), 2u);
        EXPECT_EQ(c.timeZones.size(), 2u);
        setWarningLevel(level);
        // Messages quote the directive as the file spells it, so 'site' stays in lower case and
        // 'LOGLEVEL' is the spelling of the second occurrence, not of the first.
        std::string expected =
            level == 0 ? ""
                       : withPath(
                             "WARNING: unknown directive 'Frobnicate' in '@', line 7\n"
                             "WARNING: duplicate directive 'site' in '@', line 10\n"
                             "WARNING: duplicate directive 'GATEWAY' in '@', line 11\n"
                             "WARNING: duplicate directive 'LOGLEVEL' in '@', line 13\n",
                             file);
        EXPECT_EQ(console.err, expected) << "warning level " << level;
    }
}

TEST(GatewayConfig, GatewayWithoutDomainKeepsAnEarlierDomain) {
    ScratchDir dir;
    std::string file = dir / "TANVIK.CFG";
    writeFile(file, "GATEWAY 2:240/5 Fidonet8\nGATEWAY 2:240/9\nSITE s\n");
    CapturedConsole console;
    GatewayConfig c = readGatewayConfig(file);
    EXPECT_EQ(c.gatewayAddress, (FtnAddress{2, 240, 9, 0}));
    EXPECT_EQ(c.gatewayDomain, "Fidonet8");  // eight characters are allowed
}

struct FatalCase {
    std::string line;  // written as line 3, after GATEWAY and SITE
    // The number that FatalError carries: 4 for a bad address, 5 for a bad domain, 6 for a
    // directive with wrong or missing arguments, 7 for a well-formed number out of range.
    int message;
    std::string console;  // '@' stands for the file name
};

class GatewayConfigFatal : public ::testing::TestWithParam<FatalCase> {};

TEST_P(GatewayConfigFatal, LogsItsMessageAndStops) {
    const FatalCase& t = GetParam();
    ScratchDir dir;
    std::string file = dir / "TANVIK.CFG";
    // A valid line follows the bad one, so the error must come from the line itself and not from
    // reaching the end of the file.
    writeFile(file, "GATEWAY 2:240/5\nSITE mysite\n" + t.line + "\nNETMAIL NETMAIL\n");
    CapturedConsole console;
    // No message has the number -1, so a read that returns without throwing fails the comparison
    // below.
    int caught = -1;
    try {
        readGatewayConfig(file);
    } catch (const FatalError& e) {
        caught = e.number();
    }
    EXPECT_EQ(caught, t.message) << t.line;
    // The whole console text is compared, so the warnings that this file would also deserve, such
    // as the one for missing users, must not appear beside the error.
    EXPECT_EQ(console.err, withPath("ERROR: " + t.console + "\n", file)) << t.line;
}

// Numbers that do not fit 32 bits are malformed (6), not out of range (7): 4294967376 is 2^32 + 80
// and would pass as 80 if it wrapped, and 0x100000000 would become 0. SPLITSIZE 2097152 is the
// first value whose product with 1024, 2^31, no longer fits the field. In TIMEZONE, 08 fails
// because the leading 0 asks for octal digits. Hexadecimal is accepted there but not for
// LINELENGTH. With all its words present, USER reports a bad address as 4, not 6.
INSTANTIATE_TEST_SUITE_P(
    Lines, GatewayConfigFatal,
    ::testing::Values(
        FatalCase{"GATEWAY 2:240/0", 4, "invalid gateway address '2:240/0' in '@', line 3"},
        FatalCase{"GATEWAY 0:240/5", 4, "invalid gateway address '0:240/5' in '@', line 3"},
        FatalCase{"GATEWAY 2:240/5.", 4, "invalid gateway address '2:240/5.' in '@', line 3"},
        FatalCase{"GATEWAY 2:240", 4, "invalid gateway address '2:240' in '@', line 3"},
        FatalCase{"GATEWAY 2:65536/5", 4, "invalid gateway address '2:65536/5' in '@', line 3"},
        FatalCase{"GATEWAY 2:240/5 fidonet99", 5,
                  "invalid gateway domain 'fidonet99' in '@', line 3"},
        FatalCase{"GATEWAY 2:240/5 9net", 5, "invalid gateway domain '9net' in '@', line 3"},
        FatalCase{"GATEWAY 2:240/5 testnet extra", 6, "invalid 'GATEWAY' directive in '@', line 3"},
        FatalCase{"gateway", 6, "invalid 'gateway' directive in '@', line 3"},
        FatalCase{"SITE", 6, "invalid 'SITE' directive in '@', line 3"},
        FatalCase{"SITE two words", 6, "invalid 'SITE' directive in '@', line 3"},
        FatalCase{"ORGANIZATION  ; nothing but a comment", 6,
                  "invalid 'ORGANIZATION' directive in '@', line 3"},
        FatalCase{"NEWSINBOUND a b", 6, "invalid 'NEWSINBOUND' directive in '@', line 3"},
        FatalCase{"EXTRACTSKIP -1", 7, "invalid parameter -1 in '@', line 3"},
        FatalCase{"LINELENGTH 9", 7, "invalid parameter 9 in '@', line 3"},
        FatalCase{"LINELENGTH 16385", 7, "invalid parameter 16385 in '@', line 3"},
        FatalCase{"LINELENGTH 80x", 6, "invalid 'LINELENGTH' directive in '@', line 3"},
        FatalCase{"LINELENGTH 80 90", 6, "invalid 'LINELENGTH' directive in '@', line 3"},
        FatalCase{"LINELENGTH x", 6, "invalid 'LINELENGTH' directive in '@', line 3"},
        FatalCase{"LINELENGTH - 5", 6, "invalid 'LINELENGTH' directive in '@', line 3"},
        FatalCase{"LINELENGTH 0x50", 6, "invalid 'LINELENGTH' directive in '@', line 3"},
        FatalCase{"LINELENGTH 4294967376", 6, "invalid 'LINELENGTH' directive in '@', line 3"},
        FatalCase{"SPLITSIZE 7", 7, "invalid parameter 7 in '@', line 3"},
        FatalCase{"SPLITSIZE 2097152", 7, "invalid parameter 2097152 in '@', line 3"},
        FatalCase{"MAXAGE 0", 7, "invalid parameter 0 in '@', line 3"},
        FatalCase{"MAXAGE 10001", 7, "invalid parameter 10001 in '@', line 3"},
        FatalCase{"LOGLEVEL -1", 7, "invalid parameter -1 in '@', line 3"},
        FatalCase{"LOGLEVEL 2147483648", 6, "invalid 'LOGLEVEL' directive in '@', line 3"},
        FatalCase{"WARNINGLEVEL", 6, "invalid 'WARNINGLEVEL' directive in '@', line 3"},
        FatalCase{"KEEPDUPEINDEX 0", 7, "invalid parameter 0 in '@', line 3"},
        FatalCase{"KEEPDUPEINDEX 10001", 7, "invalid parameter 10001 in '@', line 3"},
        FatalCase{"FORCEREALNAME yes", 6, "invalid 'FORCEREALNAME' directive in '@', line 3"},
        FatalCase{"LOCALECHOMAIL on", 6, "invalid 'LOCALECHOMAIL' directive in '@', line 3"},
        FatalCase{"MAXHEADERSIZE -1", 7, "invalid parameter -1 in '@', line 3"},
        FatalCase{"MAXHEADERSIZE 1M", 6, "invalid 'MAXHEADERSIZE' directive in '@', line 3"},
        FatalCase{"MAXHEADERSIZE", 6, "invalid 'MAXHEADERSIZE' directive in '@', line 3"},
        FatalCase{"TossDupes 1", 6, "invalid 'TossDupes' directive in '@', line 3"},
        FatalCase{"NAMETRANSLATION REAL", 6, "invalid 'NAMETRANSLATION' directive in '@', line 3"},
        FatalCase{"NEWSHEADER", 6, "invalid 'NEWSHEADER' directive in '@', line 3"},
        FatalCase{"NEWSHEADER kludge text", 6, "invalid 'NEWSHEADER' directive in '@', line 3"},
        FatalCase{"USER 2:240/5.3 jdoe", 6, "invalid 'USER' directive in '@', line 3"},
        FatalCase{"USER 2:240/5.3", 6, "invalid 'USER' directive in '@', line 3"},
        FatalCase{"USER 2:240 jdoe John", 4, "invalid gateway address '2:240' in '@', line 3"},
        FatalCase{"MAILBOX jdoe.mbx 2:240/5 John", 4,
                  "invalid gateway address 'jdoe.mbx' in '@', line 3"},
        FatalCase{"MAILBOX 2:240/5.1 jdoe.mbx ;John", 6,
                  "invalid 'MAILBOX' directive in '@', line 3"},
        FatalCase{"NETMAIL", 6, "invalid 'NETMAIL' directive in '@', line 3"},
        FatalCase{"NEWSAREA de.a de.b", 6, "invalid 'NEWSAREA' directive in '@', line 3"},
        FatalCase{"BADAREA", 6, "invalid 'BADAREA' directive in '@', line 3"},
        FatalCase{"TIMEZONE EST", 6, "invalid 'TIMEZONE' directive in '@', line 3"},
        FatalCase{"TIMEZONE EST 5 6", 6, "invalid 'TIMEZONE' directive in '@', line 3"},
        FatalCase{"TIMEZONE EST 08", 6, "invalid 'TIMEZONE' directive in '@', line 3"},
        FatalCase{"TIMEZONE EST 0x", 6, "invalid 'TIMEZONE' directive in '@', line 3"},
        FatalCase{"TIMEZONE EST 0x100000000", 6, "invalid 'TIMEZONE' directive in '@', line 3"},
        FatalCase{"TIMEZONE EST 721", 7, "invalid parameter 721 in '@', line 3"},
        FatalCase{"TIMEZONE EST -0x2d1", 7, "invalid parameter -721 in '@', line 3"},
        FatalCase{"NNTPSERVER", 6, "invalid 'NNTPSERVER' directive in '@', line 3"},
        FatalCase{"NNTPSERVER news:", 6, "invalid 'NNTPSERVER' directive in '@', line 3"},
        FatalCase{"NNTPSERVER :119", 6, "invalid 'NNTPSERVER' directive in '@', line 3"},
        FatalCase{"NNTPSERVER news:0", 7, "invalid parameter 0 in '@', line 3"},
        FatalCase{"NNTPSERVER news:65536", 7, "invalid parameter 65536 in '@', line 3"},
        FatalCase{"NNTPSERVER news:nntp", 6, "invalid 'NNTPSERVER' directive in '@', line 3"},
        FatalCase{"NNTPSERVER [::1", 6, "invalid 'NNTPSERVER' directive in '@', line 3"},
        FatalCase{"NNTPSERVER [::1]119", 6, "invalid 'NNTPSERVER' directive in '@', line 3"},
        FatalCase{"NNTPMODE STREAM", 6, "invalid 'NNTPMODE' directive in '@', line 3"},
        FatalCase{"NNTPTIMEOUT 0", 7, "invalid parameter 0 in '@', line 3"}));

TEST(GatewayConfig, NntpServerHostAndPort) {
    ScratchDir dir;
    std::string file = dir / "TANVIK.CFG";
    struct Case {
        const char* line;
        const char* host;
        int32_t port;
    };
    // One colon separates host and port, and without a port 119 is used. Several colons without
    // brackets, as in ::1, are taken as an IPv6 address without a port, so a port after such an
    // address needs brackets. The brackets are not stored.
    for (const Case& t :
         {Case{"NNTPSERVER news.example.org\n", "news.example.org", 119},
          Case{"nntpserver 127.0.0.1:1119\n", "127.0.0.1", 1119},
          Case{"NNTPSERVER [::1]:563\n", "::1", 563}, Case{"NNTPSERVER [::1]\n", "::1", 119},
          Case{"NNTPSERVER ::1\n", "::1", 119}}) {
        writeFile(file, kComplete + t.line);
        CapturedConsole console;
        GatewayConfig c = readGatewayConfig(file);
        EXPECT_EQ(c.nntpServer, t.host) << t.line;
        EXPECT_EQ(c.nntpPort, t.port) << t.line;
    }
    // The other NNTP directives are accepted without NNTPSERVER. The server then stays unset
    // rather than empty, and the mode word may be written in lower case.
    writeFile(file, kComplete + "NNTPMODE ihave\nNNTPTIMEOUT 5\nNNTPUSER gate\n");
    CapturedConsole console;
    GatewayConfig c = readGatewayConfig(file);
    EXPECT_EQ(c.nntpServer, std::nullopt);
    EXPECT_EQ(c.nntpMode, kNntpIhave);
    EXPECT_EQ(c.nntpTimeout, 5);
    EXPECT_EQ(c.nntpUser, "gate");
}

// The password stands in the clear in the file: a file that other users can
// read is worth a warning, and the password itself is never shown.
TEST(GatewayConfig, PasswordInAFileOthersCanRead) {
    ScratchDir dir;
    std::string file = dir / "TANVIK.CFG";
    writeFile(file, kComplete + "NNTPUSER gate\nNNTPPASS s3cret-word\n");
    // Read permission for the group (0640) or for others (0604) is enough for the warning. Only
    // the first mode keeps both out.
    for (auto [mode, warned] :
         {std::pair{0600, false}, std::pair{0640, true}, std::pair{0604, true}}) {
        // The mode is set after writing and must succeed, or the round would check the permissions
        // left by the previous one.
        ASSERT_EQ(::chmod(file.c_str(), static_cast<mode_t>(mode)), 0);
        CapturedConsole console;
        // Set before the read, unlike in the tests above. Nothing releases held messages before
        // the checks, so the warning must already be on the console when readGatewayConfig
        // returns.
        setWarningLevel(2);
        GatewayConfig c = readGatewayConfig(file);
        EXPECT_EQ(c.nntpPass, "s3cret-word");
        // Searching for the first part of the password also catches output that shows it cut
        // short.
        EXPECT_EQ(console.err.find("s3cret"), std::string::npos) << console.err;
        EXPECT_EQ(
            console.err.find("holds NNTPPASS and can be read by other users") != std::string::npos,
            warned)
            << std::oct << mode << ": " << console.err;
        setWarningLevel(0);
    }
}

TEST(GatewayConfig, MandatoryDirectives) {
    struct Case {
        std::string body;
        int message;
        std::string console;
    };
    // The gateway is checked before the site, so a file with neither reports 8. An empty file is
    // no read error: it opens and reads normally and fails only because the directives are
    // missing.
    const Case cases[] = {
        {"SITE s\n", 8, "ERROR: gateway directive missing in '@'\n"},
        {"GATEWAY 2:240/5\n", 9, "ERROR: site directive missing in '@'\n"},
        {"; empty\n", 8, "ERROR: gateway directive missing in '@'\n"},
        {"", 8, "ERROR: gateway directive missing in '@'\n"},
    };
    for (const Case& t : cases) {
        ScratchDir dir;
        std::string file = dir / "TANVIK.CFG";
        writeFile(file, t.body);
        CapturedConsole console;
        int caught = -1;
        try {
            readGatewayConfig(file);
        } catch (const FatalError& e) {
            caught = e.number();
        }
        EXPECT_EQ(caught, t.message) << t.body;
        EXPECT_EQ(console.err, withPath(t.console, file)) << t.body;
    }
}

TEST(GatewayConfig, FileThatCannotBeOpenedOrRead) {
    ScratchDir dir;
    struct Case {
        std::string file;
        int message;
        const char* text;
    };
    // An ordinary file used as a directory in the second case, which makes the open fail with a
    // different system reason but the same message number.
    writeFile(dir / "plain", "");
    const Case cases[] = {
        {dir / "MISSING.CFG", 21,
         "ERROR: cannot open file '@'\nERROR:   reason: No such file or directory\n"},
        {dir / "plain/TANVIK.CFG", 21,
         "ERROR: cannot open file '@'\nERROR:   reason: Not a directory\n"},
        // A directory opens but cannot be read.
        {dir.path(), 22, "ERROR: cannot read file '@'\nERROR:   reason: Is a directory\n"},
    };
    for (const Case& t : cases) {
        CapturedConsole console;
        int caught = -1;
        try {
            readGatewayConfig(t.file);
        } catch (const FatalError& e) {
            caught = e.number();
        }
        EXPECT_EQ(caught, t.message);
        EXPECT_EQ(console.err, withPath(t.text, t.file));
    }
}

// A line longer than 257 characters goes on as a new line with its own number.
TEST(GatewayConfig, OverlongLineContinuesAsANewLine) {
    ScratchDir dir;
    std::string file = dir / "TANVIK.CFG";
    // The keyword and its blank take 13 characters, so 244 more fill the line to exactly 257.
    // "SITE other" follows without a line end and is therefore read as the next line.
    std::string organization = "ORGANIZATION " + std::string(257 - 13, 'x');
    ASSERT_EQ(organization.size(), 257u);
    writeFile(file, kComplete + organization + "SITE other\r\n" + "DEFAULTTO " +
                        std::string(246, 'y') + "\r\n" + "Bogus\r\n");
    CapturedConsole console;
    GatewayConfig c = readGatewayConfig(file);
    setWarningLevel(2);
    EXPECT_EQ(c.organization, std::string(244, 'x'));
    EXPECT_EQ(c.site, "other");
    EXPECT_EQ(c.defaultTo, std::string(246, 'y'));  // 256 characters and the line end fit
    // The six lines of kComplete are followed by ORGANIZATION as 7, the split-off SITE as 8 and
    // DEFAULTTO as 9. Bogus at 10 shows that the line end of the full DEFAULTTO line was not
    // counted as a line of its own.
    EXPECT_EQ(console.err, withPath("WARNING: duplicate directive 'SITE' in '@', line 8\n"
                                    "WARNING: unknown directive 'Bogus' in '@', line 10\n",
                                    file));
}

TEST(GatewayConfig, BinaryBytesAreTextAndNulEndsTheLine) {
    ScratchDir dir;
    std::string file = dir / "TANVIK.CFG";
    // The explicit lengths 35 and 15 keep the bytes behind each NUL, which a plain conversion from
    // a literal would drop. The byte 0xFF equals -1 as a signed char, the usual value of EOF, and
    // must not end the reading.
    writeFile(file, kComplete + std::string("ORGANIZATION \xE4rger \xFF\x01 GmbH\n") +
                        std::string("TEARLINE Reader\0 ignored after NUL\n", 35) +
                        std::string("\0SITE not read\n", 15));
    CapturedConsole console;
    GatewayConfig c = readGatewayConfig(file);
    setWarningLevel(2);
    EXPECT_EQ(c.organization, "\xE4rger \xFF\x01 GmbH");
    EXPECT_EQ(c.tearline, "Reader");
    EXPECT_EQ(c.site, "mysite");
    // The line that begins with NUL counts as empty, so it gives neither a second site nor a
    // warning about an unknown directive.
    EXPECT_EQ(console.err, "");
}

// Whatever bytes a damaged file holds, reading ends with a value or a
// fatal message, never a crash.
TEST(GatewayConfig, RandomBytesNeverCrash) {
    ScratchDir dir;
    std::string file = dir / "TANVIK.CFG";
    // A fixed seed gives the same 300 files in every run, so a failure can be repeated.
    uint32_t seed = 12345;
    auto next = [&seed] {
        // A linear congruential generator that relies on unsigned wrap-around. Its lowest bits
        // repeat after short periods, so the result is taken from bits 16 to 23.
        seed = seed * 1103515245u + 12345u;
        return static_cast<unsigned char>(seed >> 16);
    };
    // Keywords and fragments that purely random bytes would hardly ever form. They let the input
    // get past the keyword lookup into the address and number parsing, and 9999999999 does not fit
    // 32 bits.
    const char* pieces[] = {"GATEWAY ", "SITE ", "USER ",      "TIMEZONE ", "2:240/5",
                            " ",        "\r\n",  "\n",         ";",         "LINELENGTH ",
                            "-",        "0x",    "9999999999", "\t",        "SPLITSIZE "};
    for (int round = 0; round < 300; ++round) {
        std::string bytes;
        // Between 0 and 1020 pieces, so an empty file is possible too.
        int length = next() * 4;
        for (int i = 0; i < length; ++i) {
            unsigned char b = next();
            // About three draws in eight (96 of 256) add a fragment, the others one raw byte from
            // a further draw. For example, b = 20 picks pieces[5], a single blank. The divisor 15
            // must match the number of fragments.
            if (b < 96)
                bytes += pieces[b % 15];
            else
                bytes += static_cast<char>(next());
        }
        writeFile(file, bytes);
        CapturedConsole console;
        // Only FatalError is an accepted way to stop, as any other exception leaves the test and
        // fails it. A normal return must bring both mandatory values, because a zone of 0 is
        // refused and a missing directive is fatal.
        try {
            GatewayConfig c = readGatewayConfig(file);
            EXPECT_NE(c.gatewayAddress.zone, 0);
            EXPECT_FALSE(c.site.empty());
        } catch (const FatalError&) {
            EXPECT_NE(console.err.find("ERROR: "), std::string::npos);
        }
    }
}

TEST(TrimBlanks, RemovesSpacesTabsCrAndLfAtBothEnds) {
    // Vertical tab and form feed stay, although isspace counts them as blanks. A text of nothing
    // but blanks becomes empty.
    const std::pair<std::string, std::string> cases[] = {
        {"  a b \t\r\n", "a b"}, {"\t\r\n ", ""},        {"", ""}, {"x", "x"},
        {"\va\f", "\va\f"},      {"\n a\tb \r", "a\tb"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(trimBlanks(in), out) << in;
}

TEST(ParseFtnAddress, Table) {
    struct Case {
        const char* text;
        int valid;
        FtnAddress address;
    };
    // Blanks may stand before a number but not between a number and the separator after it.
    // Trailing blanks are accepted only behind a point number: "2:240/5.1 \t" is valid, "2:240/5 "
    // is not. Zone, net and node must be 1 to 65535, while the point may be 0 or left out, though
    // not after a dot. Signs and an appended @domain are refused.
    const Case cases[] = {
        {"2:240/5", 1, {2, 240, 5, 0}},
        {"2:240/5.1", 1, {2, 240, 5, 1}},
        {"2:240/5.0", 1, {2, 240, 5, 0}},
        {"2:240/5.1 \t", 1, {2, 240, 5, 1}},
        {" 2: 240/\t5", 1, {2, 240, 5, 0}},
        {"65535:65535/65535.65535", 1, {65535, 65535, 65535, 65535}},
        {"2:240/0", 0, {}},
        {"0:240/5", 0, {}},
        {"2:0/5", 0, {}},
        {"2:240/5.", 0, {}},
        {"2:240/5 ", 0, {}},
        {"2:240", 0, {}},
        {"2 :240/5", 0, {}},
        {"2:240 /5", 0, {}},
        {"2:240/5.1x", 0, {}},
        {"2:240/5x", 0, {}},
        {"2:240/5@fidonet", 0, {}},
        {"2:240/5.1.2", 0, {}},
        {"65536:240/5", 0, {}},
        {"2:240/5.65536", 0, {}},
        {"2:240/99999999999999999999", 0, {}},
        {"+2:240/5", 0, {}},
        {"", 0, {}},
    };
    for (const Case& t : cases) {
        // Filled with 9s so that a field the parser leaves alone shows up: for "2:240/5" the point
        // must be set to 0, not stay 9.
        FtnAddress out{9, 9, 9, 9};
        EXPECT_EQ(parseFtnAddress(t.text, out), t.valid) << t.text;
        // After a failure only the return value is checked, so callers should not count on what
        // out holds then.
        if (t.valid) {
            EXPECT_EQ(out, t.address) << t.text;
        }
    }
}

TEST(GatewayConfig, TimeZoneNumbersDecimalOctalHex) {
    // Both limits, -720 and 720, are accepted, whereas 721 and -721 are fatal in the table above.
    // The prefix decides the base: -010 is octal and gives -8, and 0x2D0 is 2 * 256 + 208 = 720.
    const std::pair<const char*, int32_t> cases[] = {
        {"0120", 80}, {"-0x12c", -300}, {"+0X1E", 30}, {"60", 60},     {"-720", -720},
        {"720", 720}, {"0", 0},         {"-010", -8},  {"0x2D0", 720},
    };
    ScratchDir dir;
    std::string file = dir / "TANVIK.CFG";
    std::string body = kComplete;
    // All zones share one name, as TIMEZONE may be repeated. The entries keep the order of the
    // file, which lets the loop below match them by index.
    for (const auto& [number, offset] : cases) body += std::string("TIMEZONE Z ") + number + "\n";
    writeFile(file, body);
    CapturedConsole console;
    GatewayConfig c = readGatewayConfig(file);
    ASSERT_EQ(c.timeZones.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(c.timeZones[i].offset, cases[i].second) << cases[i].first;
}

}  // namespace
}  // namespace tanvik
