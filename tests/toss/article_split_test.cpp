/*
 * Checks how a raw message is cut into header lines and body: unfolding, control bytes, malformed
 * input and the limit on the header's size. Most tests use splitArticle, whose result tests false
 * for a rejected message; one passes the same ParsedArticle to splitArticleInto twice to see that
 * nothing carries over. Tests that expect a warning create the CapturedConsole first and call
 * setWarningLevel after it, because its constructor resets logging.
 */
#include "toss/article_split.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log.h"
#include "test_support.h"

namespace tanvik {
namespace {

using namespace std::string_literals;
using test::CapturedConsole;

TEST(SplitArticle, UnfoldsHeaderAndKeepsBody) {
    CapturedConsole console;
    // The leading LFs are skipped. In the header each LF before a continuation, each tab and each
    // CR turns into one space, so "a\n\tb" becomes "a  b" with two. The line of three spaces
    // continues X-Long instead of ending the header, adding four spaces. The body keeps its CR and
    // control byte.
    std::string data =
        "\n\n\nPath: a!b\nSubject: a\n\tb\nX-Long: one\n two\n   \nFrom: x\r\n\nbody\r\nline\x01\n";
    auto a = splitArticle(data, "batch");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->headerLines, (std::vector<std::string>{"Path: a!b", "Subject: a  b",
                                                        "X-Long: one  two    ", "From: x "}));
    EXPECT_EQ(a->lineCount(), 4);
    EXPECT_EQ(a->body, "body\r\nline\x01\n");
    EXPECT_EQ(console.err, "");
}

TEST(SplitArticle, ControlAndEightBitBytesInHeader) {
    auto a = splitArticle("Subject: \x1b[1m\xe4\xf6\x7f\n\n", "f");
    ASSERT_TRUE(a);
    // The escape byte becomes a space, giving two after the colon, while 0x7f and the eight-bit
    // bytes stay as they are. Nothing after the empty line is a valid, empty body.
    EXPECT_EQ(a->headerLines, std::vector<std::string>{"Subject:  [1m\xe4\xf6\x7f"});
    EXPECT_EQ(a->body, "");
}

TEST(SplitArticle, Rejections) {
    // The strings with a NUL need the s suffix: a plain literal would stop at the NUL, and
    // "Sub\0ject" would arrive as "Sub".
    struct Case {
        std::string data;
        std::string logged;
    } cases[] = {
        {"Subject: x\n", "invalid message header in 'in/batch.1'"},
        {"Subject: x\nFrom: y", "invalid message header in 'in/batch.1'"},
        {"Subject: x\n\tfolded", "invalid message header in 'in/batch.1'"},
        {"", "invalid message header in 'in/batch.1'"},
        {"\n\n\n", "invalid message header in 'in/batch.1'"},
        // A line holding only CR is not the empty line that ends a header.
        {"Subject: x\r\n\r\nbody\r\n", "invalid message header in 'in/batch.1'"},
        {"Subject: x\n\nbody\0more"s, "message data contains null bytes"},
        {"Sub\0ject: x\n\n"s, "message data contains null bytes"},
    };
    for (const auto& c : cases) {
        CapturedConsole console;
        setWarningLevel(2);
        EXPECT_FALSE(splitArticle(c.data, "in/batch.1")) << c.data;
        EXPECT_NE(console.err.find(c.logged), std::string::npos) << console.err;
    }
}

// The header size counts every header line with its LF (a folded line
// whole), not the LFs before the header nor the empty line after it.
TEST(SplitArticle, HeaderLimit) {
    const std::string header = "\n\nSubject: a\n b\nFrom: y\n";  // 14 + 8 bytes
    struct Case {
        const char* fault;
        size_t limit;
        std::vector<std::string> lines;
        bool cut;
    } cases[] = {
        {"header just under the limit", 23, {"Subject: a  b", "From: y"}, false},
        {"header at the limit is whole (leading LFs do not count)",
         22,
         {"Subject: a  b", "From: y"},
         false},
        {"header one byte over keeps the lines within", 21, {"Subject: a  b"}, true},
        {"folded first line just fits", 14, {"Subject: a  b"}, true},
        {"folded line is not cut in the middle", 13, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        CapturedConsole console;
        setWarningLevel(2);
        auto a = splitArticle(header + "\nbody\n", "in/batch", c.limit);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->headerLines, c.lines);
        EXPECT_EQ(a->headerCut, c.cut);
        // The size is that of the whole header, 22 in each case, even where the limit keeps fewer
        // lines or none; the body is also untouched by the cut.
        EXPECT_EQ(a->headerSize, 22u);
        EXPECT_EQ(a->body, "body\n");
        std::string logged = "message header of 22 bytes in 'in/batch' exceeds the limit of " +
                             std::to_string(c.limit) + " bytes";
        // Compares two truth values: the warning must appear when the header is cut and must be
        // absent when it is not.
        EXPECT_EQ(console.err.find(logged) != std::string::npos, c.cut) << console.err;
    }
}

// A header of millions of tiny lines is walked to its end, but only the
// lines within the limit are kept; the same storage then serves a normal
// message whole.
TEST(SplitArticle, TinyLinesPastTheLimitAreNotKept) {
    CapturedConsole console;
    setWarningLevel(2);
    std::string huge = "Subject: s\n";
    for (int i = 0; i < 1000000; ++i) huge += "a\n";
    huge += "\nthe body\n";
    ParsedArticle article;
    ASSERT_TRUE(splitArticleInto(huge, "mbox", article, 1000));
    // The subject line takes 11 of the 1000 bytes and each "a\n" takes 2, so 989 / 2 = 494 more
    // lines fit. They end at byte 999; the next would reach 1001.
    EXPECT_EQ(article.headerLines.size(), 1u + (1000 - 11) / 2);
    EXPECT_EQ(article.headerLines[0], "Subject: s");
    EXPECT_EQ(article.headerSize, 11u + 2000000u);
    EXPECT_TRUE(article.headerCut);
    EXPECT_EQ(article.body, "the body\n");
    EXPECT_NE(console.err.find("message header of 2000011 bytes in 'mbox' exceeds the limit of "
                               "1000 bytes"),
              std::string::npos);

    // The same article again: the 495 lines, the cut mark and the size of the first message must
    // all be replaced.
    ASSERT_TRUE(splitArticleInto("Subject: t\n\nx\n", "mbox", article, 1000));
    EXPECT_EQ(article.headerLines, std::vector<std::string>{"Subject: t"});
    EXPECT_FALSE(article.headerCut);
    EXPECT_EQ(article.headerSize, 11u);
}

// The default limit is MAXHEADERSIZE's default: a header of a million bytes
// passes, one more byte does not.
TEST(SplitArticle, DefaultLimitIsAMillionBytes) {
    CapturedConsole console;
    setWarningLevel(2);
    const std::string line = "X-Pad: " + std::string(992, 'p') + "\n";  // 1000 bytes
    std::string header;
    for (int i = 0; i < 1000; ++i) header += line;
    ASSERT_EQ(header.size(), 1000000u);
    auto whole = splitArticle(header + "\nbody\n", "batch");
    ASSERT_TRUE(whole);
    EXPECT_FALSE(whole->headerCut);
    EXPECT_EQ(whole->headerLines.size(), 1000u);
    // Two bytes more in front: "Z\n" and 999 lines make 999002 bytes, and the last line would
    // reach 1000002, so it is the one dropped. "Z" counts as a header line though it has no colon.
    auto over = splitArticle("Z\n" + header + "\nbody\n", "batch");
    ASSERT_TRUE(over);
    EXPECT_TRUE(over->headerCut);
    EXPECT_EQ(over->headerLines.size(), 999u + 1u);
}

}  // namespace
}  // namespace tanvik
