#include "toss/message_construction.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace tanvik {
namespace {

using namespace std::string_literals;

// 2024-03-05 04:07:09 UTC; 23:07:09 on the 4th in a zone five hours west.
constexpr int64_t kStart = 1709611629;

class MessageConstruction : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "EST5", 1);
        tzset();
        ctx.config.gatewayAddress = {2, 240, 5832, 0};
        ctx.config.newsHeader = kNewsHeaderKludge;
        f.startTime = kStart;
        f.replyAddress = "joe@example.com (Joe User)";
        f.senderName = "Joe User";
        f.tearText = "tin/2.6.2";
        f.organization = "Example Org";
        article.headerLines = {"From: joe@example.com (Joe User)", "Subject: hi"};
        article.body = "line one\nline two\n";
    }
    RunContext ctx;
    ArticleFields f;
    ParsedArticle article;
};

TEST_F(MessageConstruction, NewsWithoutIds) {
    ConvertedMessage m = buildConvertedMessage(ctx, f, article);
    EXPECT_EQ(m.control,
              "\x01REPLYADDR: joe@example.com (Joe User)\x01REPLYTO: 2:240/5832.0 Joe User"
              "\x01"
              "CHRS: LATIN-1 2\x01TID: TANVIK 1.00b"
              "\x01RFC-From: joe@example.com (Joe User)\x01RFC-Subject: hi");
    EXPECT_EQ(m.text,
              "line one\rline two\r\r--- tin/2.6.2\r * Origin: Example Org (2:240/5832)\r"
              "SEEN-BY: 240/5832\r\x01PATH: 240/5832\r");
    EXPECT_EQ(m.partCount, 1);
    EXPECT_FALSE(m.msgidSerialField || m.replySerialField || m.splitField);
}

TEST_F(MessageConstruction, IdsAndPlaceholders) {
    f.messageId = "<abc@def>";
    f.msgid = messageIdToMsgid(*f.messageId);
    f.lastReference = "<a b@c>";
    f.reply = messageIdToMsgid(*f.lastReference);
    ctx.config.newsHeader = kNewsHeaderDelete;
    ConvertedMessage m = buildConvertedMessage(ctx, f, article);
    EXPECT_EQ(m.control,
              "\x01MSGID: <abc@def> XXXXXXXX\x01ORIGID: <abc@def>"
              "\x01REPLY: \"<a b@c>\" XXXXXXXX\x01ORIGREF: <a b@c>"
              "\x01REPLYADDR: joe@example.com (Joe User)\x01REPLYTO: 2:240/5832.0 Joe User"
              "\x01"
              "CHRS: LATIN-1 2\x01TID: TANVIK 1.00b");
    ASSERT_TRUE(m.msgidSerialField && m.replySerialField);
    EXPECT_EQ(m.control.substr(*m.msgidSerialField - 11, 19), " <abc@def> XXXXXXXX");
    EXPECT_EQ(m.control.substr(*m.replySerialField - 1, 10), " XXXXXXXX\x01");

    // The gateway's own no-MSGID form keeps only ORIGID; the MSGID form gets no placeholder.
    f.messageId = "<NOMSGID_2=3A240=2F5832.0_960528_140322_a1d8b45e@fidonet.org>";
    f.msgid = messageIdToMsgid(*f.messageId);
    f.lastReference = "<MSGID_2=3A240=2F5832_1a2b3c4d@fidonet.org>";
    f.reply = messageIdToMsgid(*f.lastReference);
    m = buildConvertedMessage(ctx, f, article);
    EXPECT_EQ(m.control.substr(0, m.control.find("\x01REPLYADDR")),
              "\x01ORIGID: " + *f.messageId +
                  "\x01REPLY: 2:240/5832 1a2b3c4d\x01ORIGREF: " + *f.lastReference);
    EXPECT_FALSE(m.msgidSerialField || m.replySerialField);
}

TEST_F(MessageConstruction, MailTrailers) {
    f.isMail = true;
    ctx.config.newsHeader = kNewsHeaderDelete;
    ConvertedMessage m = buildConvertedMessage(ctx, f, article);
    EXPECT_EQ(m.text,
              "line one\rline two\r\r\x01Via 2:240/5832 @20240305.040709.00.UTC TANVIK 1.00b\r");
    EXPECT_EQ(m.control.substr(m.control.size() - 18), "\x01PID: TANVIK 1.00b");

    ctx.config.gatewayDomain = "fidonet";
    m = buildConvertedMessage(ctx, f, article);
    EXPECT_EQ(m.text.substr(19),
              "\x01Via 2:240/5832@fidonet @20240305.040709.00.UTC TANVIK 1.00b\r");

    // A point gateway: no Via line for mail, the point in REPLYTO and the origin.
    ctx.config.gatewayAddress.point = 7;
    m = buildConvertedMessage(ctx, f, article);
    EXPECT_EQ(m.text, "line one\rline two\r");
    EXPECT_NE(m.control.find("\x01REPLYTO: 2:240/5832.7 Joe User\x01"), std::string::npos);
    f.isMail = false;
    m = buildConvertedMessage(ctx, f, article);
    EXPECT_NE(m.text.find(" * Origin: Example Org (2:240/5832.7)\rSEEN-BY: 240/5832\r"),
              std::string::npos);
}

TEST_F(MessageConstruction, InsertedBlocks) {
    article.body = "body\r\n";
    ctx.config.newsHeader = kNewsHeaderText;
    ctx.config.insertFrom = 1;
    ConvertedMessage m = buildConvertedMessage(ctx, f, article);
    EXPECT_EQ(m.text.substr(0, m.text.find("\r--- ")),
              "From: joe@example.com (Joe User)\rSubject: hi\r\rbody\r\r");
    EXPECT_EQ(m.control.find("\x01RFC-"), std::string::npos);

    ctx.config.newsHeader = kNewsHeaderDelete;
    m = buildConvertedMessage(ctx, f, article);
    EXPECT_EQ(m.text.substr(0, m.text.find("\r--- ")),
              "From: joe@example.com (Joe User)\r\rbody\r\r");
    ctx.config.insertFrom = 0;
    m = buildConvertedMessage(ctx, f, article);
    EXPECT_EQ(m.text.substr(0, m.text.find("\r--- ")), "body\r\r");
}

TEST_F(MessageConstruction, SplitBoundaries) {
    ctx.config.newsHeader = kNewsHeaderDelete;
    ctx.config.splitSize = 8192;
    article.body = std::string(8192, 'a');
    ConvertedMessage m = buildConvertedMessage(ctx, f, article);
    EXPECT_EQ(m.partCount, 1);
    EXPECT_FALSE(m.splitField);
    EXPECT_EQ(m.control.find("SPLIT"), std::string::npos);

    article.body += 'b';  // S + 1 bytes without any CR: cut at exactly S
    m = buildConvertedMessage(ctx, f, article);
    ASSERT_EQ(m.partCount, 2);
    EXPECT_EQ(m.partStarts, (std::vector<size_t>{0, 8192, 8193}));
    ASSERT_TRUE(m.splitField);
    size_t line = m.control.find("\x01SPLIT: ");
    ASSERT_NE(line, std::string::npos);
    EXPECT_EQ(*m.splitField, line + 40);
    EXPECT_EQ(m.control.substr(line, 64),
              "\x01SPLIT: 04 Mar 24 23:07:09 @240/5832    nnnnn pp/xx +++++++++++\x01");
    EXPECT_EQ(m.text.substr(8193, 5), "\r--- ");
}

TEST(FindPartStarts, CutsAfterLastCrInWindow) {
    const size_t S = 8192;
    std::string t(3 * S, 'x');
    t[S - 1025] = '\r';  // outside the window of the first part
    t[S - 1024] = '\r';  // lowest offset inside it
    EXPECT_EQ(findPartStarts(t.data(), 2 * S, S),
              (std::vector<size_t>{0, S - 1023, 2 * S - 1023, 2 * S}));
    t[S - 1] = '\r';  // highest offset wins
    EXPECT_EQ(findPartStarts(t.data(), 2 * S, S), (std::vector<size_t>{0, S, 2 * S}));
    EXPECT_EQ(findPartStarts(t.data(), S, S), (std::vector<size_t>{0, S}));
}

}  // namespace
}  // namespace tanvik
