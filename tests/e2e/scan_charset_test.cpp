// "tanvik SCAN" with CHARSET and AREACHARSET in force, run as a sysop would
// run it: what INEWS and RMAIL receive is read back by python's email
// package and must show the text the FidoNet authors wrote.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "scan/address_parser.h"
#include "scan/mime_decoder.h"
#include "scan_site.h"

namespace tanvik::test {
namespace {

// "Привет всем", "Иван Петров" and "Нина и Эдуард." in CP866; "Нина"
// begins with 0x8D, which FidoNet editors also write as a soft return.
const char* const kHelloCp866 = "\x8f\xe0\xa8\xa2\xa5\xe2 \xa2\xe1\xa5\xac";
const char* const kIvanCp866 = "\x88\xa2\xa0\xad \x8f\xa5\xe2\xe0\xae\xa2";
const char* const kNinaCp866 = "\x8d\xa8\xad\xa0 \xa8 \x9d\xa4\xe3\xa0\xe0\xa4.";

TEST(ScanCharset, ArticlesAndMailsReadAsWritten) {
    if (!havePython()) GTEST_SKIP() << "python3 is not available";
    setenv("TZ", "UTC", 1);
    ScanSite site(
        "NEWSAREA ALT.TEST\nNEWSAREA COMP.OS.LINUX\nNETMAIL NETMAIL\n"
        "CHARSET UTF-8\nAREACHARSET alt.test CP866\nAREACHARSET NO.SUCH.AREA CP437\n");

    PostedMessage russian;
    russian.from = kIvanCp866;
    russian.subject = kHelloCp866;
    russian.control = "\x01MSGID: 2:240/100 00000001";
    russian.text = echoText(std::string(kNinaCp866) + "\r");
    site.post("msgbase/alttest", russian);

    PostedMessage ascii;
    ascii.control = "\x01MSGID: 2:240/100 00000002";
    ascii.text = echoText("Plain text.\r");
    site.post("msgbase/linux", ascii);

    PostedMessage mail;
    mail.from = "Jürgen Müller";
    mail.to = "Bob Smith";
    mail.subject = "Grüße";
    mail.dest = "2:240/5";
    mail.control = "\x01MSGID: 2:240/100 00000003";
    mail.text = "To: \"Bob Smith\" <bob@example.org>\rSchöne Grüße.\r";
    site.post("msgbase/netmail", mail, false, false);

    RunResult r = site.scan();
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(contains(site.log(),
                         "AREACHARSET names area 'NO.SUCH.AREA', which is not in the area table"))
        << site.log();

    std::vector<Received> articles = site.received("inews");
    std::vector<Received> mails = site.received("rmail");
    ASSERT_EQ(articles.size(), 2u);
    ASSERT_EQ(mails.size(), 1u);
    // The ASCII article carries no MIME headers, as it never did.
    const Received& first = contains(articles[0].input, "alt.test") ? articles[0] : articles[1];
    const Received& plain = &first == &articles[0] ? articles[1] : articles[0];
    EXPECT_FALSE(contains(plain.input, "MIME-Version")) << plain.input;
    EXPECT_TRUE(contains(plain.input, "\n\nPlain text.\n")) << plain.input;

    auto decoded = decodeMessages({first.input, mails[0].input});
    ASSERT_EQ(decoded.size(), 2u) << decoded[0]["error"];
    EXPECT_EQ(decoded[0]["subject"], "Привет всем") << first.input;
    EXPECT_EQ(decoded[0]["from-names"], "Иван Петров") << first.input;
    EXPECT_EQ(decoded[0]["body"], "Нина и Эдуард.\n") << first.input;
    EXPECT_EQ(decoded[0]["charset"], "utf-8");
    EXPECT_EQ(decoded[1]["subject"], "Grüße") << mails[0].input;
    EXPECT_EQ(decoded[1]["from-names"], "Jürgen Müller") << mails[0].input;
    EXPECT_EQ(decoded[1]["to-addresses"], "bob@example.org") << mails[0].input;
    EXPECT_EQ(decoded[1]["body"], "Schöne Grüße.\n") << mails[0].input;
    EXPECT_EQ(headerFaults(first.input), "");
    EXPECT_EQ(headerFaults(mails[0].input), "");
}

}  // namespace
}  // namespace tanvik::test
