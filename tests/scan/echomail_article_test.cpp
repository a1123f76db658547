/*
 * Checks how a FidoNet echomail message becomes a news article and how that article reaches the
 * INEWS program. ArticleTest calls buildArticle directly, and splitArticle takes the result apart
 * so that tables can compare single header values and the body. HandOverTest builds on the same
 * fixture but goes through NewsPosting::post with a shell script as the news program, then looks
 * at the returned HandOver value, the warnings, the counters and the dupe database. Changes to the
 * header or the configuration last for the rest of a test, so the order of steps within a test
 * matters.
 */
#include "scan/echomail_article.h"
#include "scan/news_posting.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "dupe/dupe_database.h"
#include "ids/message_ids.h"
#include "log/log.h"
#include "support/rfc_date.h"
#include "test_support.h"

namespace tanvik {
namespace {

using test::CapturedConsole;
using test::readFile;
using test::ScratchDir;
using test::writeFile;

// Packs a time into the two 16-bit DOS words: years since 1980 from bit 9, month from bit 5, day
// below; hours from bit 11, minutes from bit 5, seconds halved. 28 May 1996 gives (16 << 9) | (5
// << 5) | 28 = 0x20BC, and 14:03:22 gives 0x706B. An odd second is rounded down, so expected dates
// need an even one, and the year must not be before 1980.
DosStamp dosStamp(unsigned year, unsigned month, unsigned day, unsigned h, unsigned m, unsigned s) {
    DosStamp d;
    d.date = static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
    d.time = static_cast<uint16_t>((h << 11) | (m << 5) | (s / 2));
    return d;
}

class ArticleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The order counts: tzset takes over TZ from the environment, and the offset is computed
        // after that. Dates without a usable TZUTC kludge then end in +0000 on a machine in
        // whatever zone.
        setenv("TZ", "UTC", 1);
        tzset();
        computeLocalOffset();
        config.gatewayAddress = {2, 240, 5, 0};
        config.site = "gate.example.org";
        // The address equals header.origAddress below. NewsPosting::post finds the author's entry
        // by it, while build simply passes users[0].
        config.users = {{"joe", "Joe Real", {2, 240, 100, 0}}};
        setHeaderText(header.fromName, "Joe Fido");
        setHeaderText(header.toName, "All");
        setHeaderText(header.subject, "Hello there");
        header.origAddress = {2, 240, 100, 0};
        header.dateWritten = dosStamp(1996, 5, 28, 14, 3, 22);
    }
    // Trims the fixture's own header in place, so padding set by a test is gone after the first
    // call. The area name goes in as upper case and is expected back as "alt.test" where the text
    // names no groups itself.
    std::string build(std::string_view text, std::string_view control = "") {
        trimHeaderFields(header);
        return buildArticle(config, "ALT.TEST", header, config.users[0], kMessageId, text, control);
    }

    // The form that the kludge "MSGID: 2:240/100 1a2b3c4d" takes as a Message-ID: the colon
    // becomes =3A, the slash =2F and the blank an underscore. build hands it in ready made; the
    // tests through post expect it to be derived from the kludge.
    static constexpr const char* kMessageId = "<MSGID_2=3A240=2F100_1a2b3c4d@fidonet.org>";
    GatewayConfig config;
    MsgHeader header;
};

// The header lines of an article by name (the first of each), and its body.
struct Split {
    // A vector and not a map, because the order of the lines is tested too and a repeated name
    // must stay visible.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string value(const std::string& name) const {
        for (const auto& [n, v] : headers) {
            if (n == name) return v;
        }
        return "<none>";
    }
};

// The header ends at the first empty line. EXPECT with an early return stands here because the
// ASSERT macros work only in functions that return void; an article without a separator fails the
// test and comes back as an empty Split.
Split splitArticle(const std::string& article) {
    Split s;
    size_t end = article.find("\n\n");
    EXPECT_NE(end, std::string::npos) << article;
    if (end == std::string::npos) return s;
    size_t pos = 0;
    // end is the line feed of the last header line, so the loop still takes that line and stops
    // with pos at end + 1. In "A: 1\nB: 2\n\nx" end is 9: lines start at 0 and 5, then pos is 10,
    // and the body starts at 11.
    while (pos <= end) {
        size_t lf = article.find('\n', pos);
        std::string line = article.substr(pos, lf - pos);
        // A line without a colon and blank fails the test and is left out of the list, which also
        // catches text that slipped into the header.
        size_t colon = line.find(": ");
        EXPECT_NE(colon, std::string::npos) << line;
        if (colon != std::string::npos) {
            s.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        }
        pos = lf + 1;
    }
    s.body = article.substr(end + 2);
    return s;
}

// The written date is the writer's local time: a TZUTC kludge gives its
// zone, and the Date states that local time with that offset. A kludge
// that is missing, malformed or beyond any zone leaves the gateway's zone
// (UTC here).
TEST_F(ArticleTest, DateTakesTheZoneOfTheTzutcKludge) {
    struct Case {
        std::string control;
        const char* date;
    };
    // -1400 is still a zone and 1500 is not; 0190 fails for its minutes. A carriage return after
    // the value is tolerated, but a line feed with more text makes the whole value count as
    // malformed instead of being cut off there. The keyword must match in case, with a colon and a
    // blank behind it, and of two valid kludges the first one counts.
    const Case cases[] = {
        {"\x01TZUTC: -0500", "Tue, 28 May 1996 14:03:22 -0500"},
        {"\x01TZUTC: 0100", "Tue, 28 May 1996 14:03:22 +0100"},
        {"\x01TZUTC: +0100", "Tue, 28 May 1996 14:03:22 +0100"},
        {"\x01TZUTC: 0530", "Tue, 28 May 1996 14:03:22 +0530"},
        {"\x01TZUTC: -1400", "Tue, 28 May 1996 14:03:22 -1400"},
        {"\x01MSGID: 2:240/100 1a2b3c4d\x01TZUTC: 0200\x01PID: GED",
         "Tue, 28 May 1996 14:03:22 +0200"},
        {"\x01TZUTC: 0200\r", "Tue, 28 May 1996 14:03:22 +0200"},
        {"\x01TZUTC: 0300\x01TZUTC: 0400", "Tue, 28 May 1996 14:03:22 +0300"},
        {"", "Tue, 28 May 1996 14:03:22 +0000"},
        {"\x01TZUTC: 1500", "Tue, 28 May 1996 14:03:22 +0000"},
        {"\x01TZUTC: -9999", "Tue, 28 May 1996 14:03:22 +0000"},
        {"\x01TZUTC: 0190", "Tue, 28 May 1996 14:03:22 +0000"},
        {"\x01TZUTC: CET", "Tue, 28 May 1996 14:03:22 +0000"},
        {"\x01TZUTC: 0100\nX-Evil: yes", "Tue, 28 May 1996 14:03:22 +0000"},
        {"\x01TZUTC:0100", "Tue, 28 May 1996 14:03:22 +0000"},
        {"\x01tzutc: 0100", "Tue, 28 May 1996 14:03:22 +0000"},
        {"\x01TZUTCX: 0100", "Tue, 28 May 1996 14:03:22 +0000"},
    };
    for (const Case& c : cases) {
        Split a = splitArticle(build("Text\r", c.control));
        EXPECT_EQ(a.value("Date"), c.date) << c.control;
    }
}

// The trailer is spread over the header: the origin text becomes Organization and the tear text
// X-Newsreader, while SEEN-BY and the empty line before the tear line vanish. PID leaves no trace
// here, and REPLY is converted to References by the same rule as a Message-ID.
TEST_F(ArticleTest, WholeArticleBytes) {
    const std::string article = build(
        "First line\rSecond line\r\r--- GoldED 3.0\r * Origin: Joe's Box (2:240/100)\r"
        "SEEN-BY: 240/5 100\r",
        "\x01MSGID: 2:240/100 1a2b3c4d\x01REPLY: 2:240/6 11223344\x01PID: GED");
    // Comparing the whole string also fixes what the split comparisons cannot see, such as the
    // order of the lines and the blanks after the count: "2" is padded with nine blanks to ten
    // characters.
    EXPECT_EQ(article,
              "Path: gate.example.org!joe\n"
              "From: joe@gate.example.org (Joe Fido)\n"
              "Organization: Joe's Box (2:240/100)\n"
              "Newsgroups: alt.test\n"
              "Subject: Hello there\n"
              "Distribution: World\n"
              "Message-ID: <MSGID_2=3A240=2F100_1a2b3c4d@fidonet.org>\n"
              "Date: Tue, 28 May 1996 14:03:22 +0000\n"
              "References: <MSGID_2=3A240=2F6_11223344@fidonet.org>\n"
              "X-Comment-To: All\n"
              "X-Newsreader: GoldED 3.0\n"
              "X-Gateway: TANVIK 1.00b\n"
              "Lines: 2         \n"
              "\n"
              "First line\n"
              "Second line\n");
}

TEST_F(ArticleTest, TearOriginNewsgroupsAndReferences) {
    const struct {
        const char* name;
        std::string text;
        std::string control;
        std::string newsgroups;
        std::string organization;
        std::string newsreader;
        std::string references;
        std::string body;
        // Equals the number of line feeds in the expected body. In "a\r\r\r--- X\r * Origin: O
        // (1:2/3)\r" one of the two empty lines goes with the tear line, which leaves "a\n\n" and
        // a count of 2. Without a tear line the empty line before the origin line stays and is
        // counted.
        int lines;
    } cases[] = {
        {"no tear and no origin: the whole text", "a\rb\r", "", "alt.test", "<none>", "<none>",
         "<none>", "a\nb\n", 2},
        {"a tear line without origin cuts the body", "a\rb\r--- X\r\r", "", "alt.test", "<none>",
         "X", "<none>", "a\nb\n", 2},
        {"a '--- snip ---' line with text after it cuts nothing and names no newsreader",
         "a\r--- snip ---\rb\r", "", "alt.test", "<none>", "<none>", "<none>",
         "a\n--- snip ---\nb\n", 3},
        {"of two '--- ' lines without origin only the last one is the tear line",
         "a\r--- snip ---\rb\r--- Ed\r", "", "alt.test", "<none>", "Ed", "<none>",
         "a\n--- snip ---\nb\n", 3},
        {"empty lines between tear and origin line", "a\r--- X\r\r\r * Origin: O (1:2/3)\r", "",
         "alt.test", "O (1:2/3)", "X", "<none>", "a\n", 1},
        {"a '--- snip ---' line with text after it before the origin line is body",
         "a\r--- snip ---\rb\r\r * Origin: O (1:2/3)\r", "", "alt.test", "O (1:2/3)", "<none>",
         "<none>", "a\n--- snip ---\nb\n\n", 4},
        {"the empty line before the tear line is no body", "a\r\r--- X\r * Origin: O (1:2/3)\r", "",
         "alt.test", "O (1:2/3)", "X", "<none>", "a\n", 1},
        {"only one of two empty lines before the tear line is dropped",
         "a\r\r\r--- X\r * Origin: O (1:2/3)\r", "", "alt.test", "O (1:2/3)", "X", "<none>",
         "a\n\n", 2},
        {"a body of empty lines only", "\r\r\r--- X\r * Origin: O (1:2/3)\r", "", "alt.test",
         "O (1:2/3)", "X", "<none>", "\n", 1},
        {"the empty line after a Newsgroups line before the tear line",
         "Newsgroups: a.b\r\r--- X\r * Origin: O (1:2/3)\r", "", "a.b", "O (1:2/3)", "X", "<none>",
         "", 0},
        {"a tear line of hyphens and a blank gives no X-Newsreader",
         "a\r--- \r * Origin: O (2:240/100)\rSEEN-BY: 240/1\r", "", "alt.test", "O (2:240/100)",
         "<none>", "<none>", "a\n", 1},
        {"three hyphens without a blank are no tear line",
         "a\r---\r * Origin: O (1:2/3)\rSEEN-BY: 2/3\r", "", "alt.test", "O (1:2/3)", "<none>",
         "<none>", "a\n---\n", 2},
        {"an origin line without tear cuts the body", "a\r * Origin: Home (1:2/3)\rSEEN-BY: 2/3\r",
         "", "alt.test", "Home (1:2/3)", "<none>", "<none>", "a\n", 1},
        {"the last origin line is the trailer's: what follows it never leaves",
         "a\r * Origin: Early (1:2/3)\r--- T\rb\r", "", "alt.test", "Early (1:2/3)", "<none>",
         "<none>", "a\n", 1},
        {"the tear line is the one directly before the origin line",
         "a\r--- X\rb\r--- Y\r * Origin: O (1:2/3)\r", "", "alt.test", "O (1:2/3)", "Y", "<none>",
         "a\n--- X\nb\n", 3},
        {"a '--- ' line not directly before the origin line is body",
         "a\r--- X\rb\r * Origin: O (1:2/3)\r", "", "alt.test", "O (1:2/3)", "<none>", "<none>",
         "a\n--- X\nb\n", 3},
        {"an origin keyword without the blank after the colon",
         "a\r * Origin:(1:2/3)\rSEEN-BY: 2/3\r", "", "alt.test", "(1:2/3)", "<none>", "<none>",
         "a\n", 1},
        {"an origin text of blanks gives no Organization", "a\r * Origin:    \r", "", "alt.test",
         "<none>", "<none>", "<none>", "a\n", 1},
        {"a tear line at the very start has no CR before it", "--- X\r", "", "alt.test", "<none>",
         "<none>", "<none>", "--- X\n", 1},
        {"a tear line without CR after it", "a\r--- X", "", "alt.test", "<none>", "<none>",
         "<none>", "a\n", 1},
        {"a Newsgroups first line, lower case, trimmed, leaves the body",
         "newsgroups:  a.b,c.d \rBody\r", "", "a.b,c.d", "<none>", "<none>", "<none>", "Body\n", 1},
        {"a Newsgroups line that is the whole text", "Newsgroups: a.b\r", "", "a.b", "<none>",
         "<none>", "<none>", "", 0},
        {"a Newsgroups line without CR", "Newsgroups: a.b", "", "a.b", "<none>", "<none>", "<none>",
         "", 0},
        {"a Newsgroups line further down stays in the body", "Hi\rNewsgroups: x.y\r", "",
         "alt.test", "<none>", "<none>", "<none>", "Hi\nNewsgroups: x.y\n", 2},
        {"a body that starts with an empty line loses it into the separator", "\rText\r", "",
         "alt.test", "<none>", "<none>", "<none>", "Text\n", 1},
        {"ORIGREF gives References", "a\r", "\x01ORIGREF: <p@q.example>", "alt.test", "<none>",
         "<none>", "<p@q.example>", "a\n", 1},
        {"REPLY before ORIGREF", "a\r", "\x01ORIGREF: <p@q.example>\x01REPLY: <r@s.example> 1",
         "alt.test", "<none>", "<none>", "<r@s.example>", "a\n", 1},
    };
    // The six checks belong together: one wrong decision about where the trailer starts shows up
    // in the body, the count and the two headers taken from the trailer at once.
    for (const auto& c : cases) {
        const std::string article = build(c.text, c.control);
        Split s = splitArticle(article);
        EXPECT_EQ(s.value("Newsgroups"), c.newsgroups) << c.name;
        EXPECT_EQ(s.value("Organization"), c.organization) << c.name;
        EXPECT_EQ(s.value("X-Newsreader"), c.newsreader) << c.name;
        EXPECT_EQ(s.value("References"), c.references) << c.name;
        EXPECT_EQ(s.body, c.body) << c.name;
        // The Lines line has its fixed width whatever the count.
        std::string lines = std::to_string(c.lines);
        EXPECT_EQ(s.value("Lines"), lines + std::string(10 - lines.size(), ' ')) << c.name;
    }
}

// A tear, origin and SEEN-BY block inside a local user's text is body:
// Organization, X-Newsreader and the end of the body come from the trailer
// at the end, the one the gate check read the author from.
TEST_F(ArticleTest, FakeTrailerInsideTheTextIsBody) {
    // A complete block in the form of a real trailer, with an empty tear text and a different
    // address in the origin line. If the search took the first origin line instead of the last,
    // Organization would read "x (2:240/5.1)" and the body would end after "Hi".
    const std::string fake = "--- \r * Origin: x (2:240/5.1)\rSEEN-BY: 1/1\r";
    const std::string trailer =
        "--- GoldED 3.0\r * Origin: Joe's Box (2:240/100)\rSEEN-BY: 240/5 100\r";
    // In the first case the empty line after "Bye" belongs to the real tear line and is dropped,
    // so five lines remain: Hi, the three of the fake block, and Bye.
    const struct {
        const char* name;
        std::string text;
        std::string newsgroups;
        std::string body;
        int lines;
    } cases[] = {
        {"a fake block between body lines", "Hi\r" + fake + "Bye\r\r" + trailer, "alt.test",
         "Hi\n--- \n * Origin: x (2:240/5.1)\nSEEN-BY: 1/1\nBye\n", 5},
        {"a fake block right before the trailer", "Hi\r" + fake + trailer, "alt.test",
         "Hi\n--- \n * Origin: x (2:240/5.1)\nSEEN-BY: 1/1\n", 4},
        {"a local user's Newsgroups line still names the groups",
         "Newsgroups: a.b,c.d\rHi\r" + fake + trailer, "a.b,c.d",
         "Hi\n--- \n * Origin: x (2:240/5.1)\nSEEN-BY: 1/1\n", 4},
        {"the trailer directly after a Newsgroups line", "Newsgroups: a.b\r" + trailer, "a.b", "",
         0},
    };
    for (const auto& c : cases) {
        Split s = splitArticle(build(c.text));
        EXPECT_EQ(s.value("Newsgroups"), c.newsgroups) << c.name;
        // Organization and X-Newsreader are no columns of the table, because the same real trailer
        // ends each text and must win in each case.
        EXPECT_EQ(s.value("Organization"), "Joe's Box (2:240/100)") << c.name;
        EXPECT_EQ(s.value("X-Newsreader"), "GoldED 3.0") << c.name;
        EXPECT_EQ(s.body, c.body) << c.name;
        std::string lines = std::to_string(c.lines);
        EXPECT_EQ(s.value("Lines"), lines + std::string(10 - lines.size(), ' ')) << c.name;
    }
}

TEST_F(ArticleTest, HeaderOrderAndOptionalLines) {
    // A subject of blanks is empty after trimming, so it loses its line just like the empty
    // addressee. With no tear line, origin line or control block either, Organization, References
    // and X-Newsreader are missing as well.
    setHeaderText(header.subject, "   ");
    setHeaderText(header.toName, "");
    Split s = splitArticle(build("a\r"));
    std::vector<std::string> names;
    for (const auto& h : s.headers) names.push_back(h.first);
    EXPECT_EQ(names, (std::vector<std::string>{"Path", "From", "Newsgroups", "Distribution",
                                               "Message-ID", "Date", "X-Gateway", "Lines"}));
}

// With a limit of 10 the line "aaaa bbbb cccc" breaks at its second blank, which the line feed
// replaces. The 25 x have no blank and are cut hard into 10, 10 and 5. Lines counts the result of
// the wrapping, 5, and not the two lines of the message.
TEST_F(ArticleTest, LineLengthWrapsAndCounts) {
    config.lineLength = 10;
    Split s = splitArticle(build("aaaa bbbb cccc\r" + std::string(25, 'x') + "\r"));
    EXPECT_EQ(s.body, "aaaa bbbb\ncccc\nxxxxxxxxxx\nxxxxxxxxxx\nxxxxx\n");
    EXPECT_EQ(s.value("Lines"), "5         ");
}

// Only the name in parentheses depends on forceRealName; the address is made from the user entry's
// login and the site in both cases.
TEST_F(ArticleTest, FullNameFromSenderOrUserEntry) {
    setHeaderText(header.fromName, "  Joe Fido  ");
    EXPECT_EQ(splitArticle(build("a\r")).value("From"), "joe@gate.example.org (Joe Fido)");
    config.forceRealName = 1;
    EXPECT_EQ(splitArticle(build("a\r")).value("From"), "joe@gate.example.org (Joe Real)");
}

TEST_F(ArticleTest, UserTextCannotAddHeaderLines) {
    // Every value a FidoNet user wrote has its control bytes blanked, so no
    // line of the article's header can begin with a name of the user's.
    setHeaderText(header.fromName, "Joe\nApproved: joe");
    setHeaderText(header.toName, "All\r\nControl: cancel");
    setHeaderText(header.subject, "Hi\nApproved: yes\x0b");
    // The literals are split after \x0c because a hex escape swallows each hex digit behind it,
    // and the C of "Control" is one. Each piece of user text that ends up in a header carries a
    // control byte here: the groups line, the tear line, the origin line and the REPLY kludge.
    const std::string article = build(
        "Newsgroups: a.b\x0c"
        "Control: x\rBody\r--- Tear\x1b[0m\r"
        " * Origin: Box\x0b(2:240/100)\r",
        "\x01REPLY: <r\nSupersedes: @x.example> 1");
    Split s = splitArticle(article);
    for (const auto& [name, value] : s.headers) {
        EXPECT_NE(name, "Approved");
        EXPECT_NE(name, "Control");
        EXPECT_NE(name, "Supersedes");
        // The cast keeps bytes from 0x80 up positive where char is signed; without it they could
        // not be compared with 0x20u as byte values.
        for (char c : value) EXPECT_GE(static_cast<unsigned char>(c), 0x20u) << name;
    }
    // A control byte is replaced by one blank each, which is why CR LF leaves two blanks in
    // X-Comment-To. The vertical tab at the end of the subject turns into a blank too, which is
    // then trimmed away.
    EXPECT_EQ(s.value("Subject"), "Hi Approved: yes");
    EXPECT_EQ(s.value("Newsgroups"), "a.b Control: x");
    EXPECT_EQ(s.value("X-Comment-To"), "All  Control: cancel");
    EXPECT_EQ(s.value("From"), "joe@gate.example.org (Joe Approved: joe)");
    EXPECT_EQ(s.value("X-Newsreader"), "Tear [0m");
    EXPECT_EQ(s.value("Organization"), "Box (2:240/100)");
    // The reference ends at the closing bracket, so the serial number behind it is dropped, and
    // the blanked line feed stays inside the ID.
    EXPECT_EQ(s.value("References"), "<r Supersedes: @x.example>");
}

// 8-bit header text stays when it is UTF-8 and becomes MIME encoded words in
// the character set of the CHRS kludge otherwise: a news server refuses
// Latin-1 bytes in a Subject.
TEST_F(ArticleTest, EightBitHeaderTextAsEncodedWords) {
    setHeaderText(header.subject,
                  "Gr\xc3\xbc\xc3\x9f"
                  "e");
    EXPECT_EQ(splitArticle(build("a\r")).value("Subject"),
              "Gr\xc3\xbc\xc3\x9f"
              "e");

    setHeaderText(header.subject,
                  "Gr\xfc\xdf"
                  "e (1)");
    setHeaderText(header.fromName, "J\xf6rg");
    // The encoding is decided for each value by itself: the tear text has an 8-bit byte and is
    // encoded, while the plain ASCII origin text next to it stays readable.
    const std::string latin1 = build("a\r--- Ed\xe9\r * Origin: Box (2:240/100)\r",
                                     "\x01"
                                     "CHRS: LATIN-1 2");
    Split s = splitArticle(latin1);
    // In the Q encoding a blank is written as an underscore and the parentheses as =28 and =29, so
    // an encoded name cannot close the comment around it in From.
    EXPECT_EQ(s.value("Subject"), "=?ISO-8859-1?Q?Gr=FC=DFe_=281=29?=");
    EXPECT_EQ(s.value("From"), "joe@gate.example.org (=?ISO-8859-1?Q?J=F6rg?=)");
    EXPECT_EQ(s.value("X-Newsreader"), "=?ISO-8859-1?Q?Ed=E9?=");
    EXPECT_EQ(s.value("Organization"), "Box (2:240/100)");
    // Same header, but no CHRS kludge: the bytes are no valid UTF-8 and their character set is not
    // known, so the word is labelled unknown-8bit instead of guessing one.
    EXPECT_EQ(splitArticle(build("a\r")).value("Subject"), "=?unknown-8bit?Q?Gr=FC=DFe_=281=29?=");

    // A long value is cut into words of at most 75 characters.
    setHeaderText(header.subject, std::string(70, '\xe4').c_str());
    // Each of the 70 bytes becomes three characters such as =E4. "=?IBM850?Q?" and "?=" take 13 of
    // the 75 characters, which leaves room for 20 bytes in a word, so the value needs words of 20,
    // 20, 20 and 10 bytes.
    std::string subject = splitArticle(build("a\r",
                                             "\x01"
                                             "CHRS: CP850 2"))
                              .value("Subject");
    size_t words = 0;
    size_t start = 0;
    // Walks over the words, which are separated by single blanks. A blank inside a word would be
    // an underscore, so splitting at blanks cannot cut a word in two.
    while (start < subject.size()) {
        size_t end = subject.find(' ', start);
        if (end == std::string::npos) end = subject.size();
        std::string word = subject.substr(start, end - start);
        EXPECT_LE(word.size(), 75u) << word;
        EXPECT_EQ(word.rfind("=?IBM850?Q?", 0), 0u) << word;
        EXPECT_EQ(word.substr(word.size() - 2), "?=") << word;
        ++words;
        start = end + 1;
    }
    EXPECT_EQ(words, 4u) << subject;
}

TEST_F(ArticleTest, MegabyteWithoutLineEnds) {
    // One line of a megabyte: cut hard every 32767 bytes (the default
    // LINELENGTH), 32 cuts and the final line end.
    std::string text(1 << 20, 'z');
    text += '\r';
    Split s = splitArticle(build(text));
    // 32 full pieces hold 32 * 32767 = 1048544 bytes, and the last 32 bytes form a 33rd line. The
    // body is thus the text's 1048576 bytes plus 33 line feeds.
    EXPECT_EQ(s.body.size(), (1u << 20) + 33);
    EXPECT_EQ(s.body.substr(0, 32768), std::string(32767, 'z') + "\n");
    EXPECT_EQ(s.value("Lines"), "33        ");
}

// echomailToArticle with INEWS pointing at a script that files its standard
// input and exits with a chosen code.
class HandOverTest : public ArticleTest {
  protected:
    void SetUp() override {
        ArticleTest::SetUp();
        setWarningLevel(2);
        ::mkdir((dir / "temp").c_str(), 0700);
        // TEMP names a directory of this test alone, so that tempFiles can tell whether a
        // temporary file was left behind.
        setenv("TEMP", (dir / "temp").c_str(), 1);
        // Like INN's inews, it says why on standard error when it refuses.
        writeFile(
            dir / "inews",
            "#!/bin/sh\ncat > \"$1\"\n[ \"$2\" = 0 ] || { echo \"inews: cannot send article to "
            "server: 441 No valid newsgroups\" >&2; echo \"inews: article not posted\" >&2; }\n"
            "exit $2\n");
        ::chmod((dir / "inews").c_str(), 0755);
        // Must come before the copy below: inews writes the command into config as well, and the
        // copy would otherwise replace the one in ctx.config with an empty command.
        inews(0);
        ctx.config = config;
        text = "Body\r--- T\r * Origin: Box (2:240/100)\r";
        control = "\x01MSGID: 2:240/100 1a2b3c4d";
    }
    // The environment belongs to the process and not to the fixture, so TEMP would otherwise go on
    // naming this test's directory in the tests that run later.
    void TearDown() override {
        if (ctx.state.dupe) ctx.state.dupe.reset();
        unsetenv("TEMP");
    }
    // The command carries two arguments for the script: the file that receives the article, and
    // the exit code. With 3 the script still files its input first, then prints its two complaints
    // and exits with 3.
    void inews(int code) {
        config.inews = dir / "inews" + " " + (dir / "posted") + " " + std::to_string(code);
        ctx.config.inews = config.inews;
    }
    // Tests that do not call this run with a null ctx.state.dupe, and there the same message can
    // be posted twice. A failed ASSERT in here ends only this function, not the test that called
    // it.
    void openDupes() {
        ::mkdir((dir / "dupes").c_str(), 0755);
        ctx.config.dupeCheckDir = dir / "dupes";
        ctx.state.dupe = openDupeDatabase(dir / "dupes");
        ASSERT_TRUE(ctx.state.dupe);
        console.err.clear();  // the new files are reported
    }
    // Works on a copy of the header, so each call starts from the same untrimmed fields. The old
    // output is removed first: if "posted" exists afterwards, this very call ran the script. The
    // NewsPosting object is new each time, while the counters and the dupe database live on in
    // ctx.
    HandOver post() {
        MsgHeader h = header;
        unlink((dir / "posted").c_str());
        NewsPosting posting(ctx);
        return posting.post("ALT.TEST", 1, h, text, control).value();
    }
    std::vector<std::string> tempFiles() {
        std::vector<std::string> names;
        DIR* d = opendir((dir / "temp").c_str());
        while (dirent* e = d ? readdir(d) : nullptr) {
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        }
        if (d) closedir(d);
        return names;
    }

    CapturedConsole console;
    ScratchDir dir;
    // Declared after dir and so destroyed before it: whatever the context still holds below the
    // directory is released first.
    RunContext ctx;
    std::string text;
    std::string control;
};

// The first post goes through a temporary file, the second with noInewsBug through a pipe. No dupe
// database is open, or the second one would be turned away. buildArticle then gives the expected
// bytes independently, and since post worked on a copy, the header has to be trimmed here first.
TEST_F(HandOverTest, PipeAndTemporaryFileDeliverTheSameBytes) {
    ASSERT_EQ(post(), HandOver::kSent);
    const std::string viaFile = readFile(dir / "posted");
    ctx.config.noInewsBug = 1;
    ASSERT_EQ(post(), HandOver::kSent);
    EXPECT_EQ(readFile(dir / "posted"), viaFile);
    EXPECT_EQ(ctx.scan.messagesSent, 2);
    trimHeaderFields(header);
    EXPECT_EQ(viaFile, buildArticle(ctx.config, "ALT.TEST", header, config.users[0], kMessageId,
                                    text, control));
    EXPECT_TRUE(tempFiles().empty());
    EXPECT_EQ(console.err, "");
}

// Without an entry there is no local author, so the message stops before the script runs. The
// empty newIds matters as much as the warning: once an entry is added, a later run must still be
// able to send the message.
TEST_F(HandOverTest, NoUserEntry) {
    openDupes();
    header.origAddress = {2, 240, 9, 0};
    EXPECT_EQ(post(), HandOver::kNotSent);
    EXPECT_EQ(console.err, "WARNING: no user entry for 2:240/9.0\n");
    EXPECT_FALSE(test::fileExists(dir / "posted"));
    EXPECT_TRUE(ctx.state.dupe->newIds.empty());
}

TEST_F(HandOverTest, DupeCheckOnTheMessageId) {
    openDupes();
    ASSERT_EQ(post(), HandOver::kSent);
    EXPECT_EQ(post(), HandOver::kNotSent);
    // post removed the file of the first delivery, so its absence shows that the dupe never
    // reached the script.
    EXPECT_FALSE(test::fileExists(dir / "posted"));
    EXPECT_EQ(console.err,
              "WARNING: dupe message (MsgID: '<MSGID_2=3A240=2F100_1a2b3c4d@fidonet.org>')\n");
    EXPECT_EQ(ctx.scan.messagesSent, 1);
}

TEST_F(HandOverTest, NonzeroExitCodeIsARefusalAndTheIdIsTakenBack) {
    // The article can be posted again once the cause is fixed: a later run
    // must not take it for a dupe.
    openDupes();
    // Tries the temporary file (0) and the pipe (1) with the same message. If the first refusal
    // left its ID in the database, the second pass would return kNotSent instead of kRefused.
    for (int noInewsBug : {0, 1}) {
        SCOPED_TRACE(noInewsBug);
        console.err.clear();
        ctx.config.noInewsBug = noInewsBug;
        inews(3);
        EXPECT_EQ(post(), HandOver::kRefused);
        EXPECT_EQ(console.err,
                  "WARNING: command '" + ctx.config.inews +
                      "' returned with errorcode 3'\n"
                      "WARNING:   output: inews: cannot send article to server: 441 No valid "
                      "newsgroups\n"
                      "WARNING:   output: inews: article not posted\n");
        EXPECT_TRUE(ctx.state.dupe->newIds.empty());
    }
    // One refusal for each pass of the loop, and none of them counted as sent.
    EXPECT_EQ(ctx.scan.messagesSent, 0);
    EXPECT_EQ(ctx.scan.messagesRefused, 2);
    inews(0);
    EXPECT_EQ(post(), HandOver::kSent);
}

// A program that cannot be started has judged nothing, so the result is kDeferred and not
// kRefused. Code 2 is ENOENT, which the second line spells out. Both ways of handing over must
// report it alike, take the ID back and leave no temporary file.
TEST_F(HandOverTest, ProgramThatCannotBeStartedTakesTheIdBack) {
    openDupes();
    for (int noInewsBug : {0, 1}) {
        SCOPED_TRACE(noInewsBug);
        console.err.clear();
        ctx.config.noInewsBug = noInewsBug;
        ctx.config.inews = dir / "no-such-inews";
        EXPECT_EQ(post(), HandOver::kDeferred);
        EXPECT_EQ(console.err, "WARNING: could not execute '" + (dir / "no-such-inews") +
                                   "' (code 2)\n"
                                   "WARNING:   reason: No such file or directory\n");
        EXPECT_TRUE(ctx.state.dupe->newIds.empty());
        EXPECT_TRUE(tempFiles().empty());
    }
    // The next attempt is no dupe.
    inews(0);
    EXPECT_EQ(post(), HandOver::kSent);
    EXPECT_TRUE(test::fileExists(dir / "posted"));
}

TEST_F(HandOverTest, ProgramThatStopsReadingEarlyIsJudgedByItsExitCode) {
    // A megabyte does not fit the pipe: a program that reads nothing makes
    // the write fail, yet it ran, and its exit code decides.
    ctx.config.noInewsBug = 1;
    // "true" and "false" exit without reading their input. The expected warnings hold nothing
    // about the broken write, only the exit code of "false", and both posts get through with the
    // same ID because no dupe database is open.
    text = std::string(1 << 20, 'x') + "\r";
    ctx.config.inews = "true";
    EXPECT_EQ(post(), HandOver::kSent);
    ctx.config.inews = "false";
    EXPECT_EQ(post(), HandOver::kRefused);
    EXPECT_EQ(console.err, "WARNING: command 'false' returned with errorcode 1'\n");
    EXPECT_EQ(ctx.scan.messagesSent, 1);
}

TEST_F(HandOverTest, MessageIdFromKludgeIsBlankedAndRecordedSo) {
    openDupes();
    control = "\x01MSGID: <a\nApproved: x@y.example> 1";
    ASSERT_EQ(post(), HandOver::kSent);
    // The file has to be read before the second post, which deletes it at its start.
    Split s = splitArticle(readFile(dir / "posted"));
    EXPECT_EQ(s.value("Message-ID"), "<a Approved: x@y.example>");
    EXPECT_EQ(s.value("Approved"), "<none>");
    EXPECT_EQ(post(), HandOver::kNotSent);  // recorded as it went out
}

}  // namespace
}  // namespace tanvik
