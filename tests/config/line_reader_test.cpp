/*
 * Checks how LineReader cuts a file into pieces, and how small text helpers take words, parse
 * numbers and cut comments. Reader tests put bytes into a scratch file; most go through pieces(),
 * which collects what next() hands out until the file ends. The helper tests work on strings in
 * memory.
 */
#include "config/line_reader.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "test_support.h"

namespace tanvik {
namespace {

using test::ScratchDir;
using test::writeFile;

std::vector<std::string> pieces(const std::string& bytes, int* lastLine = nullptr) {
    ScratchDir dir;
    writeFile(dir / "f", bytes);
    LineReader reader;
    EXPECT_TRUE(reader.open(dir / "f"));
    std::vector<std::string> out;
    std::string piece;
    int r;
    while ((r = reader.next(piece)) == 1) out.push_back(piece);
    EXPECT_EQ(r, 0);
    if (lastLine) *lastLine = reader.lineNumber();
    return out;
}

using Pieces = std::vector<std::string>;

// A piece holds at most 257 bytes, so 600 bytes come out as 257 + 257 + 86. A line of exactly 257
// leaves its line end for an empty piece of its own. Only a CR directly before LF is dropped, and
// a NUL hides the rest of its piece.
TEST(LineReader, LineEndsAndPieces) {
    const std::string x256(256, 'x');
    const std::string x257(257, 'x');
    const struct {
        std::string bytes;
        Pieces expected;
    } cases[] = {
        {"", {}},
        {"abc", {"abc"}},
        {"abc\r\ndef\nghi", {"abc", "def", "ghi"}},
        {"\n\r\n", {"", ""}},
        {"a\rb\r", {"a\rb\r"}},
        {"a\r\r\nb", {"a\r", "b"}},
        {x256 + "\r\nnext", {x256, "next"}},
        {x257 + "\nnext", {x257, "", "next"}},
        {x257 + "\r\n", {x257, ""}},
        {std::string(600, 'y'),
         {std::string(257, 'y'), std::string(257, 'y'), std::string(86, 'y')}},
        {std::string("a\0b\nc\n", 6), {"a", "c"}},
        {std::string("\0\0\0\n", 4), {""}},
        {std::string(300, '\0') + "z\n", {"", ""}},  // the second piece starts with NULs too
    };
    for (const auto& t : cases) EXPECT_EQ(pieces(t.bytes), t.expected) << t.bytes;
}

TEST(LineReader, CountsPiecesAsLines) {
    int last = 0;
    // The 300 bytes make two pieces, the bare LF an empty third, and "last" is the fourth.
    pieces(std::string(300, 'q') + "\n\nlast\n", &last);
    EXPECT_EQ(last, 4);
}

TEST(LineReader, OpenAndReadFailures) {
    ScratchDir dir;
    LineReader reader;
    EXPECT_FALSE(reader.open(dir / "missing"));
    EXPECT_EQ(reader.error(), ENOENT);
    // A directory opens for reading; only the read fails.
    ASSERT_TRUE(reader.open(dir.path()));
    EXPECT_EQ(reader.error(), 0) << "a new open forgets the last failure";
    std::string piece;
    EXPECT_EQ(reader.next(piece), -1);
    EXPECT_EQ(reader.error(), EISDIR);
}

// Reading stays in stretches: a large file is read completely and correctly
// across buffer boundaries, CR LF split between two reads included.
TEST(LineReader, LineEndsAcrossBufferBoundaries) {
    std::string bytes;
    // About 209 KB, with line lengths that change as the number gains digits.
    for (int i = 0; i < 20000; ++i) bytes += "line" + std::to_string(i) + "\r\n";
    Pieces got = pieces(bytes);
    ASSERT_EQ(got.size(), 20000u);
    for (int i = 0; i < 20000; ++i) ASSERT_EQ(got[i], "line" + std::to_string(i));
}

TEST(Words, TakeWordAndNumbers) {
    std::string_view text = " \tone  two\r\n";
    EXPECT_EQ(takeWord(text), "one");
    EXPECT_EQ(takeWord(text), "two");
    // Only CR LF is left, which counts as white space, so there is no word.
    EXPECT_EQ(takeWord(text), "");
    EXPECT_TRUE(onlyWhiteSpace(text));
    uint32_t v = 7;
    EXPECT_TRUE(parseUnsigned32("4294967295", v));
    EXPECT_EQ(v, 4294967295u);
    EXPECT_FALSE(parseUnsigned32("4294967296", v));
    EXPECT_FALSE(parseUnsigned32("+1", v));
    EXPECT_FALSE(parseUnsigned32("", v));
    EXPECT_TRUE(equalsIgnoreCase("EchoArea", "ECHOAREA"));
    EXPECT_FALSE(equalsIgnoreCase("\xE4", "\xC4"));  // only ASCII letters fold
    EXPECT_EQ(cutComment("a b ; c ; d"), "a b ");
}

}  // namespace
}  // namespace tanvik
