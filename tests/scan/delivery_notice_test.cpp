#include "scan/delivery_notice.h"

#include <gtest/gtest.h>

#include <string>

namespace tanvik {
namespace {

class Notice : public ::testing::Test {
  protected:
    void SetUp() override {
        config.gatewayAddress = {2, 240, 5, 0};
        config.site = "uucp.example.org";
        setHeaderText(original.fromName, "Joe User");
        setHeaderText(original.subject, "Hi there");
        original.origAddress = {2, 240, 7, 3};
        original.destAddress = {2, 240, 5, 0};
        refusal.messageId = "<id@x>";
        refusal.recipients.to = " a@x";
    }
    DeliveryNotice build(std::string_view text, std::string_view control) {
        return buildDeliveryNotice(config, original, text, control, refusal, 1700000000);
    }
    GatewayConfig config;
    MsgHeader original;
    MailRefusal refusal;
};

// The subject names the failure and fits the field; with a UTF-8 CHRS the
// cut never ends inside a character.
TEST_F(Notice, SubjectIsCutOnACharacterBoundary) {
    struct Case {
        const char* name;
        std::string subject;
        const char* control;
        std::string want;
    };
    const std::string prefix = "Undeliverable: ";
    const std::string manyEuros = [] {
        std::string s;
        for (int i = 0; i < 20; ++i) s += "\xe2\x82\xac";  // U+20AC, three bytes
        return s;
    }();
    const Case cases[] = {
        {"short", "Hi there", "", prefix + "Hi there"},
        {"empty", "", "", prefix},
        {"long bytes", std::string(70, 'a'), "", prefix + std::string(56, 'a')},
        // 15 + 18 * 3 = 69 bytes fit into 71; a 19th euro would need 72.
        {"UTF-8", manyEuros,
         "\x01"
         "CHRS: UTF-8 4",
         prefix + manyEuros.substr(0, 54)},
        {"Latin-1 bytes cut anywhere", std::string(70, '\xe9'),
         "\x01"
         "CHRS: LATIN-1 2",
         prefix + std::string(56, '\xe9')},
    };
    for (const Case& c : cases) {
        setHeaderText(original.subject, c.subject.c_str());
        DeliveryNotice n = build("Hi\r", c.control);
        EXPECT_EQ(std::string(n.header.subject), c.want.substr(0, kSubjectSize - 1)) << c.name;
    }
}

// Zones and points as netmail carries them, the MSGID of the gateway with
// its domain, REPLY and CHRS only when the original had them.
TEST_F(Notice, ControlInformation) {
    config.gatewayAddress = {2, 240, 5, 1};
    config.gatewayDomain = "fidonet";
    DeliveryNotice n = build("Hi\r",
                             "\x01MSGID: 2:240/7.3 1a2b3c4d\x01"
                             "CHRS: CP437 2");
    const std::string c = n.control;
    EXPECT_EQ(c.substr(0, c.find("\x01MSGID: ")),
              "\x01INTL 2:240/7 2:240/5\x01"
              "FMPT 1\x01TOPT 3");
    EXPECT_EQ(c.substr(c.find("\x01MSGID: "), 26), "\x01MSGID: 2:240/5.1@fidonet ");
    EXPECT_NE(c.find("\x01REPLY: 2:240/7.3 1a2b3c4d"), std::string::npos) << c;
    EXPECT_NE(c.find("\x01"
                     "CHRS: CP437 2"),
              std::string::npos)
        << c;
    EXPECT_EQ(n.header.attributes, kAttrPrivate | kAttrLocal);
    EXPECT_TRUE(n.header.origAddress == config.gatewayAddress);
    EXPECT_TRUE(n.header.destAddress == original.origAddress);

    n = build("Hi\r", "");
    EXPECT_EQ(n.control.find("\x01REPLY"), std::string::npos) << n.control;
    EXPECT_EQ(n.control.find("\x01"
                             "CHRS"),
              std::string::npos)
        << n.control;

    // A later notice for the same mail is no dupe of the first.
    DeliveryNotice later = buildDeliveryNotice(config, original, "Hi\r", "", refusal, 1700000001);
    EXPECT_NE(later.control, n.control);
}

// Text from the author and from RMAIL cannot end a line early nor start a
// kludge in the notice; an empty message and a very long line are told as
// such.
TEST_F(Notice, TextStaysData) {
    refusal.recipients.to =
        " a@x\x01"
        "FAKE: 1";
    refusal.recipients.bcc =
        "\x0d"
        "b@x";
    refusal.reason = {"550 no"};
    DeliveryNotice n = build(
        "\r\rQuoted \x01"
        "KLUDGE\r" +
            std::string(300, 'z') + "\r",
        "");
    EXPECT_NE(n.text.find("  To: a@x FAKE: 1\r  Bcc: b@x\r"), std::string::npos) << n.text;
    EXPECT_NE(n.text.find("  550 no\r"), std::string::npos) << n.text;
    EXPECT_NE(n.text.find("> Quoted  KLUDGE\r> " + std::string(200, 'z') + "\r"), std::string::npos)
        << n.text;
    EXPECT_EQ(n.text.find("\x01"), std::string::npos);

    refusal.reason.clear();
    refusal.recipients.bodyAt = 8;
    n = build("To: a@x\r", "");
    EXPECT_NE(n.text.find("(The message had no text.)\r"), std::string::npos) << n.text;
    EXPECT_NE(n.text.find("  (it gave none)\r"), std::string::npos) << n.text;
}

}  // namespace
}  // namespace tanvik
