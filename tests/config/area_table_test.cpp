/*
 * Writes small Squish configuration files into a scratch directory, reads them with readAreaTable
 * and compares the entries, or the fatal message, with literal expectations. The console is
 * captured before the read, since a fatal error both prints its text and throws. findArea answers
 * with pointers into the table it is given, so that table must outlive them.
 */
#include "config/area_table.h"

#include <gtest/gtest.h>

#include "log/log.h"
#include "test_support.h"

namespace tanvik {
namespace {

using test::CapturedConsole;
using test::ScratchDir;
using test::writeFile;

TEST(AreaTable, AreaLinesAndSquishLimits) {
    ScratchDir dir;
    std::string file = dir / "SQUISH.CFG";
    // Nine of these lines give entries. Origin is no area keyword, EchoAreaX is not a whole
    // keyword, and an area line without a path is skipped silently. The last line has no line end
    // and must still be read.
    writeFile(file,
              "; Squish configuration\r\n"
              "Origin 2:240/5\r\n"
              "EchoArea TEST.ECHO d:\\squish\\test -$m500 -$s50 -$d30 2:240/1\r\n"
              "NetArea NETMAIL d:\\msg\\netmail\r\n"
              "LocalArea LOCAL /msg/local -$\r\n"
              "badarea BAD /msg/bad -$D30 -$m 12\r\n"
              "DUPEAREA DUPES /msg/dupes -0 ; -$m5 is a comment\n"
              "EchoArea ONLYTAG\n"
              "EchoArea\n"
              "EchoAreaX X /x -$\n"
              "\tECHOAREA  BIG  /msg/big  -$d99999999999 -$s-5 -$m4294967295\n"
              "echoarea LINKED /msg/l 2:240/5 -$mX -$d 7\n"
              "EchoArea -$FIRST -$ -$m9\n"
              "EchoArea test.echo /msg/second -$m1");
    CapturedConsole console;
    AreaTable table = readAreaTable(file);
    EXPECT_EQ(console.err, "");
    struct Expected {
        const char* tag;
        const char* path;
        int32_t squishFormat, echoType;
        uint32_t maxAgeDays, maxMessages, skipMessages;
        AreaKind kind;  // of the keyword, in any case: routing depends on it
    };
    // An option takes its number directly or after blanks, so -$m 12 gives 12. Option letters are
    // case-sensitive: -$D30 sets no age. -$mX, the negative -$s-5 and the overflowing
    // -$d99999999999 leave 0, while 4294967295 just fits. Tag and path go by position, so -$FIRST
    // and -$ are not taken as options there.
    const Expected expected[] = {
        {"TEST.ECHO", "d:\\squish\\test", 1, 1, 30, 500, 50, AreaKind::kEcho},
        {"NETMAIL", "d:\\msg\\netmail", 0, 0, 0, 0, 0, AreaKind::kNet},
        {"LOCAL", "/msg/local", 1, 1, 0, 0, 0, AreaKind::kLocal},
        {"BAD", "/msg/bad", 1, 1, 0, 12, 0, AreaKind::kBad},
        {"DUPES", "/msg/dupes", 0, 1, 0, 0, 0, AreaKind::kDupe},
        {"BIG", "/msg/big", 1, 1, 0, 4294967295u, 0, AreaKind::kEcho},
        {"LINKED", "/msg/l", 1, 1, 7, 0, 0, AreaKind::kEcho},
        {"-$FIRST", "-$", 1, 1, 0, 9, 0, AreaKind::kEcho},
        {"test.echo", "/msg/second", 1, 1, 0, 1, 0, AreaKind::kEcho},
    };
    // Fatal on a mismatch, because the loop runs to the size of table and could index past
    // expected.
    ASSERT_EQ(table.size(), std::size(expected));
    for (size_t i = 0; i < table.size(); ++i) {
        const AreaEntry& a = table[i];
        const Expected& e = expected[i];
        EXPECT_EQ(a.tag, e.tag);
        EXPECT_EQ(a.path, e.path) << e.tag;
        EXPECT_EQ(a.squishFormat, e.squishFormat) << e.tag;
        EXPECT_EQ(a.echoType, e.echoType) << e.tag;
        EXPECT_EQ(a.kind, e.kind) << e.tag;
        EXPECT_EQ(a.maxAgeDays, e.maxAgeDays) << e.tag;
        EXPECT_EQ(a.maxMessages, e.maxMessages) << e.tag;
        EXPECT_EQ(a.skipMessages, e.skipMessages) << e.tag;
        EXPECT_EQ(a.openFailed, 0);
        EXPECT_EQ(a.handle, nullptr);
        EXPECT_EQ(a.tossCount, 0);
        EXPECT_EQ(a.limitsSet, 0);
    }

    // Case is ignored and the first match wins: row 0 spells the tag TEST.ECHO, yet is preferred
    // to the last row, which has the exact spelling.
    EXPECT_EQ(findArea(table, "test.echo"), &table[0]) << "the first of two equal tags";
    EXPECT_EQ(findArea(table, "Netmail"), &table[1]);
    EXPECT_EQ(findArea(table, "NETMAIL2"), nullptr);
    EXPECT_EQ(findArea(table, ""), nullptr);
}

TEST(AreaTable, FileWithoutAreaLinesGivesAnEmptyTable) {
    ScratchDir dir;
    std::string file = dir / "SQUISH.CFG";
    writeFile(file, "Address 2:240/5\nEchoArea ONLYTAG\n");
    CapturedConsole console;
    EXPECT_TRUE(readAreaTable(file).empty());
    EXPECT_EQ(console.err, "");
}

TEST(AreaTable, OpenAndReadErrorsAreFatal) {
    ScratchDir dir;
    const std::pair<std::string, int> cases[] = {{dir / "NONE.CFG", 21}, {dir.path(), 22}};
    for (const auto& [file, message] : cases) {
        CapturedConsole console;
        int caught = -1;
        try {
            readAreaTable(file);
        } catch (const FatalError& e) {
            caught = e.number();
        }
        EXPECT_EQ(caught, message);
        std::string text = message == 21 ? "cannot open file '" : "cannot read file '";
        std::string reason = message == 21 ? "No such file or directory" : "Is a directory";
        EXPECT_EQ(console.err, "ERROR: " + text + file + "'\nERROR:   reason: " + reason + "\n");
    }
}

// The part of an overlong line beyond 257 characters is read as a line of
// its own, so an area line can hide there; NUL bytes end a line's text.
TEST(AreaTable, OverlongLinesAndBinaryBytes) {
    ScratchDir dir;
    std::string file = dir / "SQUISH.CFG";
    // The text before the padding has 24 characters, so 233 more make exactly 257 and NetArea
    // begins the next piece without a line end between them.
    std::string longLine = "EchoArea LONG /msg/long " + std::string(257 - 24, 'z');
    writeFile(file, longLine + "NetArea TAIL /msg/tail\n" +
                        std::string("EchoArea B\xFF\x80 /msg/\xC3\xA4 -$m3\n") +
                        std::string("EchoArea NUL /msg/nul\0 -$m3\n", 28) +
                        std::string("Echo\0Area HIDDEN /msg/h\n", 24));
    CapturedConsole console;
    AreaTable table = readAreaTable(file);
    ASSERT_EQ(table.size(), 4u);
    EXPECT_EQ(table[0].tag, "LONG");
    EXPECT_EQ(table[0].squishFormat, 0);
    EXPECT_EQ(table[1].tag, "TAIL");
    EXPECT_EQ(table[1].echoType, 0);
    EXPECT_EQ(table[2].tag, "B\xFF\x80");
    EXPECT_EQ(table[2].path, "/msg/\xC3\xA4");
    EXPECT_EQ(table[2].maxMessages, 3u);
    EXPECT_EQ(table[3].tag, "NUL");
    // The NUL cuts off -$m3, so the format stays 0. In the last line it shortens the keyword to
    // Echo, which gives no entry.
    EXPECT_EQ(table[3].squishFormat, 0);
}

}  // namespace
}  // namespace tanvik
