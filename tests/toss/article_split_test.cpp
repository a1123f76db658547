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
    EXPECT_EQ(a->headerLines, std::vector<std::string>{"Subject:  [1m\xe4\xf6\x7f"});
    EXPECT_EQ(a->body, "");
}

TEST(SplitArticle, Rejections) {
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

}  // namespace
}  // namespace tanvik
