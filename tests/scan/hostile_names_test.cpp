// FidoNet sender names that try to add addresses to the headers the
// gateway writes, read back by an independent parser (python3's email
// package): every From and Reply-To holds exactly the author's address,
// with the name whole in its comment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "address_parser.h"
#include "scan/echomail_article.h"
#include "scan/netmail_mail.h"

namespace tanvik {
namespace {

using test::oneAddressLine;

// A closing parenthesis would end the comment early and turn the rest into further addresses, and
// a backslash at the end would escape the gateway's own closing parenthesis. The two columns
// differ only where the name has control bytes: CR LF comes back as two blanks, a tab as one.
// Everything else, even text that looks like an encoded word, must be read back unchanged.
const struct {
    const char* name;     // the FidoNet sender name
    const char* comment;  // what the parser must read in the comment
} kHostileNames[] = {
    {"J),ceo@bank.example(x", "J),ceo@bank.example(x"},
    {"a(b(c)d)e", "a(b(c)d)e"},
    {")) ceo@bank.example ((", ")) ceo@bank.example (("},
    {"x) , (y", "x) , (y"},
    {"back\\slash", "back\\slash"},
    {"trailing\\", "trailing\\"},
    {"J\\)", "J\\)"},
    {"J\\\\),ceo@bank.example(", "J\\\\),ceo@bank.example("},
    {"\"Quoted\" Name", "\"Quoted\" Name"},
    {"\"J)\" <ceo@bank.example>", "\"J)\" <ceo@bank.example>"},
    {"<ceo@bank.example>", "<ceo@bank.example>"},
    {"a, b@c.example; d@e.example", "a, b@c.example; d@e.example"},
    {"x);ceo@bank.example", "x);ceo@bank.example"},
    {"@bank.example", "@bank.example"},
    {"J)\r\nBcc: victim@x.example", "J)  Bcc: victim@x.example"},
    {"J)\tTo: victim@x.example", "J) To: victim@x.example"},
    {"=?utf-8?q?J=29=2C?= x", "=?utf-8?q?J=29=2C?= x"},
};

class HostileNames : public ::testing::Test {
  protected:
    void SetUp() override {
        // GTEST_SKIP leaves SetUp at once and keeps the test body from running, so without the
        // parser the tests count as skipped and not as failed.
        if (!test::havePython()) GTEST_SKIP() << "python3 with its email package is not here";
        setenv("TZ", "UTC", 1);
        config.site = "gate.example.org";
        config.users = {{"joe", "Joe Real", {2, 240, 100, 0}}};
    }
    MsgHeader header(const char* name) const {
        MsgHeader h;
        setHeaderText(h.fromName, name);
        setHeaderText(h.toName, "bob@example.com");
        setHeaderText(h.subject, "Hi");
        h.origAddress = {2, 240, 100, 0};
        return h;
    }
    GatewayConfig config;
    static constexpr const char* kControl = "\x01MSGID: 2:240/100 1a2b3c4d";
};

TEST_F(HostileNames, MailHasOneSenderAndOneRecipient) {
    std::vector<std::string> mails;
    for (const auto& c : kHostileNames) {
        MsgHeader h = header(c.name);
        std::optional<std::string> mail = buildMail(config, h, "Hi\r", kControl);
        ASSERT_TRUE(mail.has_value());
        mails.push_back(*mail);
    }
    // All mails go to the parser in one call, and the results come back in the same order, so the
    // index leads back to the row of the table.
    auto parsed = test::parseAddressHeaders(mails);
    ASSERT_EQ(parsed.size(), mails.size()) << parsed[0][0];
    for (size_t i = 0; i < mails.size(); ++i) {
        const auto& c = kHostileNames[i];
        // Comparing the complete list catches additions too: a smuggled Bcc line would show up in
        // the list of header names, and a second address in From, Reply-To or To would change the
        // line for that header.
        EXPECT_EQ(parsed[i], (std::vector<std::string>{
                                 R"(headers ["Date", "From", "Reply-To", "Subject", "X-Gateway", )"
                                 R"("Message-ID", "To"])",
                                 oneAddressLine("From", "joe@gate.example.org", c.comment),
                                 oneAddressLine("Reply-To", "joe@gate.example.org", c.comment),
                                 R"(To 1 ["bob@example.com"] [] 0)"}))
            << c.name << "\n"
            << mails[i];
    }
}

TEST_F(HostileNames, ArticleHasOneAuthor) {
    std::vector<std::string> articles;
    for (const auto& c : kHostileNames) {
        MsgHeader h = header(c.name);
        // buildArticle is called directly here and expects trimmed fields, as in the fixture of
        // the article tests; the mail test passes its header on as it is.
        trimHeaderFields(h);
        articles.push_back(buildArticle(config, "ALT.TEST", h, config.users[0], "<a@b.example>",
                                        "Hi\r", kControl));
    }
    auto parsed = test::parseAddressHeaders(articles);
    ASSERT_EQ(parsed.size(), articles.size()) << parsed[0][0];
    for (size_t i = 0; i < articles.size(); ++i) {
        const auto& c = kHostileNames[i];
        EXPECT_EQ(parsed[i],
                  (std::vector<std::string>{
                      R"(headers ["Path", "From", "Newsgroups", "Subject", "Distribution", )"
                      R"("Message-ID", "Date", "X-Comment-To", "X-Gateway", "Lines"])",
                      oneAddressLine("From", "joe@gate.example.org", c.comment)}))
            << c.name << "\n"
            << articles[i];
    }
}

// With FORCEREALNAME the USER entry's real name stands in the comment,
// escaped the same way.
TEST_F(HostileNames, RealNameOfTheUserEntry) {
    // The sender name is a harmless "Joe", so whatever appears in the comment must come from the
    // entry. Its real name has unbalanced parentheses, a backslash and an address after a comma.
    config.forceRealName = 1;
    config.users[0].realName = "Joe (\\Real)), x@y.example (";
    MsgHeader h = header("Joe");
    std::optional<std::string> mail = buildMail(config, h, "Hi\r", kControl);
    ASSERT_TRUE(mail.has_value());
    auto parsed = test::parseAddressHeaders({*mail});
    ASSERT_EQ(parsed.size(), 1u) << parsed[0][0];
    const std::vector<std::string>& got = parsed[0];
    // Guards the two index accesses below; element 0 is the list of header names.
    ASSERT_GE(got.size(), 3u) << *mail;
    // The expected comment is the raw real name, because the parser undoes the escaping when it
    // reads the comment.
    EXPECT_EQ(got[1], oneAddressLine("From", "joe@gate.example.org", config.users[0].realName));
    EXPECT_EQ(got[2], oneAddressLine("Reply-To", "joe@gate.example.org", config.users[0].realName));
}

}  // namespace
}  // namespace tanvik
