// "tanvik TOSS" with a charset in force, over articles as today's news and
// mail clients write them: the FidoNet text and fields must equal what an
// independent decoder (python3's email package) reads in the same article,
// converted to the site's charset.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mime/charset_conversion.h"
#include "toss_site.h"

namespace tanvik::test {
namespace {

// Reads articles from standard input, one per line as "mode hex", and
// prints for each its subject, the display name of its From and its plain
// text, each in `codec` (a character the codec lacks: "?") as hex on a line
// of its own, the FidoNet fields already cut to their widths on a character
// boundary. In mode "cp1252" the text is read as windows-1252 whatever it
// declares.
const char* const kDecoder = R"PY(
import sys, email
from email import policy
codec = sys.argv[1]
def cut(s, n):
    b = s.encode(codec, 'replace')[:n]
    return b.decode(codec, 'ignore').encode(codec)
for line in sys.stdin:
    mode, data = line.split()
    msg = email.message_from_bytes(bytes.fromhex(data), policy=policy.default)
    subject = str(msg['subject'] or '').strip()
    name = msg['from'].addresses[0].display_name
    part = msg.get_body(preferencelist=('plain',))
    if mode == 'cp1252':
        body = part.get_payload(decode=True).decode('cp1252')
    else:
        body = part.get_content()
    body = body.replace('\r\n', '\n').replace('\n', '\r')
    print(cut(subject, 71).hex())
    print(cut(name, 35).hex())
    print(body.encode(codec, 'replace').hex())
)PY";

// Runs python3 at most once per process and keeps the answer in a static. The probe imports the
// same email policy module the decoder script needs, so a python3 without it counts as absent.
bool havePython() {
    static const bool have =
        runProgram({"python3", "-c", "import email.policy"}, "/").exitCode == 0;
    return have;
}

// Turns each pair of hex digits into one byte, so "d0" becomes the byte 0xD0. An empty string
// gives an empty result and an odd last digit is dropped; a pair that does not start with a hex
// digit makes std::stoi throw.
std::string fromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// What the decoder script printed for one article, in the order it prints it. The strings are
// bytes in the site's charset, and the subject and name are already cut to their field widths, so
// they compare directly with the stored message.
struct Decoded {
    std::string subject, name, body;
};

// One article and how to judge it. The last two fields have defaults, so a row names them only
// when it departs from a plain comparison of the whole text.
struct Case {
    const char* name;
    std::string bytes;
    // Covers the header fields as well as the body: the row with the attachment has a Cyrillic
    // body but is false because of the é in its sender's name.
    bool cyrillicOnly;  // every character is in CP866 too
    // Makes the decoder read the body as windows-1252 in place of the charset the article
    // declares.
    bool cp1252 = false;
    // Null means the gated text must equal the decoded body exactly. Otherwise the body only has
    // to come first, and this string must turn up after it.
    const char* notGated = nullptr;  // a text the line for an attachment holds
};

// Hex keeps the newlines and raw bytes of an article from breaking up the script's input, which is
// one article per line. The loop variable is unsigned because a plain char may be negative for
// bytes from 0x80 up, and the shift would then index outside the digits: 0xD0 must give 13 and 0,
// "d0".
std::string toHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// One run of python3 for all the cases.
std::vector<Decoded> decodeWithPython(const std::vector<const Case*>& cases,
                                      const std::string& codec) {
    // The script splits each line at white space into exactly two words, so the mode must stay a
    // single word.
    std::string input;
    for (const Case* c : cases)
        input += std::string(c->cp1252 ? "cp1252 " : "declared ") + toHex(c->bytes) + "\n";
    RunResult r = runProgram({"python3", "-c", kDecoder, codec}, "/", input);
    // An ASSERT cannot be used in a function that returns a value, so a failed script is recorded
    // here and the code below has to cope with short output.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < r.out.size()) {
        // Empty lines are kept, because an empty subject, name or body is printed as one. Dropping
        // it would shift each later line into the wrong field. A last line without a newline is
        // taken as well.
        size_t nl = r.out.find('\n', at);
        if (nl == std::string::npos) nl = r.out.size();
        lines.push_back(r.out.substr(at, nl - at));
        at = nl + 1;
    }
    // Pads with empty strings when the script stopped early, so that the indexing below stays
    // inside the vector and the test ends in failed comparisons, not in a crash.
    lines.resize(3 * cases.size());
    std::vector<Decoded> out;
    for (size_t i = 0; i < cases.size(); ++i)
        out.push_back(
            {fromHex(lines[3 * i]), fromHex(lines[3 * i + 1]), fromHex(lines[3 * i + 2])});
    return out;
}

// The text of a gated message up to its tear line.
std::string textBeforeTear(const StoredMessage& m) {
    // The CR in front of the dashes is cut off too, so "abc\r\r--- x" gives "abc\r", which still
    // ends in the CR the decoded body ends in. Without a tear line find returns npos and the whole
    // text comes back. The first match counts, so a test body must not hold such a line itself.
    return m.text.substr(0, m.text.find("\r--- "));
}

// The tests append their CHARSET line directly to this string, so it has to end in a newline.
const char* const kSiteConfig =
    "NEWSINBOUND inbound/*\nNAMETRANSLATION REALNAME\nNEWSHEADER DELETE\n";

// The Message-ID is a hash of subject and body, so articles that differ in either get ids of their
// own, while two rows alike in both would share one. The MIME headers must be empty or end in a
// newline: the newline added after them makes the blank line that ends the header.
std::string article(const std::string& subjectLine, const std::string& fromLine,
                    const std::string& mimeHeaders, const std::string& body) {
    return "Path: uucp.example.org!not-for-mail\nFrom: " + fromLine +
           "\nNewsgroups: alt.test\nSubject: " + subjectLine +
           "\nDate: Tue, 15 Dec 2026 08:00:00 +0100\nMessage-ID: <" +
           std::to_string(std::hash<std::string>{}(subjectLine + body)) + "@example.org>\n" +
           mimeHeaders + "\n" + body;
}

// Bodies declared as 8bit hold raw bytes in the declared charset, not UTF-8, and are therefore
// written as escapes. Of the eight rows, four are marked as fitting CP866, so the UTF-8 round
// tosses eight articles and the CP866 round four.
std::vector<Case> realWorldArticles() {
    const std::string mime = "MIME-Version: 1.0\n";
    return {
        {"UTF-8, quoted-printable, encoded words B and Q",
         article("=?UTF-8?Q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln?=",
                 "=?UTF-8?B?SsO2cmcgTcO8bGxlcg==?= <jm@example.de>",
                 mime + "Content-Type: text/plain; charset=UTF-8\n"
                        "Content-Transfer-Encoding: quoted-printable\n",
                 "Sch=C3=B6ne Gr=C3=BC=C3=9Fe, ein sehr langer Satz, der weich umbrochen wi=\n"
                 "rd.\n=E2=82=AC 5\n"),
         false},
        {"KOI8-R, base64",
         article(
             "=?KOI8-R?B?8NLJ18XUIMnaIO3P08vX2Q==?=", "=?koi8-r?Q?=E9=D7=C1=CE?= <ivan@example.ru>",
             mime + "Content-Type: text/plain; charset=koi8-r\n"
                    "Content-Transfer-Encoding: base64\n",
             "8NLJ18XULCDNydIhCvPUwdLB0SDT1NLPy8EuCg==\n"),
         true},
        {"windows-1251, eight bit",
         article("=?windows-1251?Q?=CF=F0=E8=E2=E5=F2?=", "Petr <petr@example.ru>",
                 mime + "Content-Type: text/plain; charset=windows-1251\n"
                        "Content-Transfer-Encoding: 8bit\n",
                 "\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0!\n"),
         true},
        {"ISO-8859-15 with the euro sign",
         article("=?ISO-8859-15?Q?Preis_in_=A4?=", "Anne <anne@example.fr>",
                 mime + "Content-Type: text/plain; charset=iso-8859-15\n"
                        "Content-Transfer-Encoding: 8bit\n",
                 "Co\xFBt: 5 \xA4, d\xE9j\xE0 pay\xE9.\n"),
         false},
        {"windows-1252 bytes declared ISO-8859-1",
         article("Quotes", "Bill <bill@example.com>",
                 mime + "Content-Type: text/plain; charset=ISO-8859-1\n"
                        "Content-Transfer-Encoding: 8bit\n",
                 "He said \x93hello\x94 \x96 it costs \x80 5.\n"),
         false, true},
        {"multipart/alternative as Thunderbird writes it",
         article("=?UTF-8?B?0J/RgNC40LLQtdGC?=", "=?UTF-8?B?0JjQstCw0L0=?= <ivan@example.ru>",
                 mime + "Content-Type: multipart/alternative;\n"
                        " boundary=\"------------abc123\"\n",
                 "This is a multi-part message in MIME format.\n"
                 "--------------abc123\n"
                 "Content-Type: text/plain; charset=UTF-8\n"
                 "Content-Transfer-Encoding: quoted-printable\n\n"
                 "=D0=9F=D1=80=D0=B8=D0=B2=D0=B5=D1=82, =D0=BC=D0=B8=D1=80!\n\n"
                 "--------------abc123\n"
                 "Content-Type: text/html; charset=UTF-8\n"
                 "Content-Transfer-Encoding: 7bit\n\n"
                 "<html><body><p>&#1055;&#1088;&#1080;&#1074;&#1077;&#1090;</p></body></html>\n\n"
                 "--------------abc123--\n"),
         true},
        {"multipart/mixed with an attachment",
         article("Report", "=?UTF-8?Q?Ol=C3=A9?= <ole@example.no>",
                 mime + "Content-Type: multipart/mixed; boundary=\"XYZ\"\n",
                 "--XYZ\n"
                 "Content-Type: text/plain; charset=windows-1251\n"
                 "Content-Transfer-Encoding: quoted-printable\n\n"
                 "=CE=F2=F7=E5=F2 =E2=EE =E2=EB=EE=E6=E5=ED=E8=E8.\n"
                 "--XYZ\n"
                 "Content-Type: application/pdf; name=\"report.pdf\"\n"
                 "Content-Disposition: attachment; filename=\"report.pdf\"\n"
                 "Content-Transfer-Encoding: base64\n\n"
                 "JVBERi0xLjQKJcfsj6IKNSAwIG9iago8PC9MZW5ndGggNiAwIFI+PgpzdHJlYW0K\n"
                 "--XYZ--\n"),
         false, false, "report.pdf"},
        {"a long subject in many encoded words is cut on a character boundary",
         article("=?UTF-8?B?0J7Rh9C10L3RjCDQtNC70LjQvdC90LDRjyDRgtC10LzQsCDQv9C40YHRjNC80LAg?= "
                 "=?UTF-8?B?0L4g0LrQvtC00LjRgNC+0LLQutCw0YUg0Lgg0YjQu9GO0LfQsNGFINC80LXQttC00YM=?=",
                 "Anna <anna@example.ru>", "", "Plain text.\n"),
         true},
    };
}

// Every article of the table tossed into a UTF-8 site and, where its
// characters allow, a CP866 one.
TEST(TossCharset, TextAndFieldsAsAnIndependentDecoderReadsThem) {
    if (!havePython()) GTEST_SKIP() << "python3 with its email package is not here";
    const std::vector<Case> cases = realWorldArticles();
    for (const char* charset : {"UTF-8", "CP866"}) {
        const FidoCharset fido = *fidoCharsetNamed(charset);
        // Level 4 stands for UTF-8 here and anything else is taken as CP866. A third charset in
        // the loop would need a codec name of its own, and its own rule for which rows fit it.
        const std::string codec = fido.level == 4 ? "utf-8" : "cp866";
        // Each charset gets its own site, so the area size checked below counts the articles of
        // this round alone.
        TossSite site(std::string(kSiteConfig) + "CHARSET " + charset + "\n");
        std::vector<std::string> articles;
        // Filled in step with the articles, so that index i means the same row in the batch, the
        // area and the decoder's output. The pointers stay valid because the table is const and
        // outlives the loop.
        std::vector<const Case*> tossed;
        for (const Case& c : cases) {
            // The decoder prints "?" for a character CP866 lacks. Rows with such characters are
            // left out of that round, so the test does not demand any particular substitute.
            if (fido.level != 4 && !c.cyrillicOnly) continue;
            articles.push_back(c.bytes);
            tossed.push_back(&c);
        }
        site.write("inbound/batch", rnewsBatch(articles));
        RunResult r = site.toss();
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err << site.log();
        auto area = site.area("msgbase/alttest", true);
        ASSERT_TRUE(area) << charset;
        // Has to stop the test on a mismatch: the loop below pairs messages and rows by index, and
        // a missing article would shift the pairs or read past the end of the area.
        ASSERT_EQ(area->size(), tossed.size()) << charset << site.log();
        const std::vector<Decoded> decoded = decodeWithPython(tossed, codec);
        for (size_t i = 0; i < tossed.size(); ++i) {
            const Case& c = *tossed[i];
            const StoredMessage& m = (*area)[i];
            SCOPED_TRACE(std::string(charset) + ": " + c.name);
            const Decoded& want = decoded[i];
            EXPECT_EQ(std::string(m.header.subject), want.subject);
            EXPECT_EQ(std::string(m.header.fromName), want.name);
            std::string text = textBeforeTear(m);
            // The decoder returns the plain text part alone, while the gated text goes on with a
            // line for the attachment. The search starts behind the body, so a match inside the
            // body does not count; a text shorter than the body finds nothing and fails.
            if (c.notGated) {
                EXPECT_EQ(text.substr(0, want.body.size()), want.body);
                EXPECT_NE(text.find(c.notGated, want.body.size()), std::string::npos) << text;
            } else {
                EXPECT_EQ(text, want.body);
            }
            EXPECT_EQ(kludge(m.control, "CHRS"), chrsValue(fido));
            // Checks the whole text, including the part from the tear line on that the comparison
            // above left out.
            if (fido.level == 4) {
                EXPECT_TRUE(isValidUtf8(m.text) && isValidUtf8(m.header.subject));
            }
        }
    }
}

// What breaks decoders: every article is still gated, with valid UTF-8.
TEST(TossCharset, BadInputIsGatedAsValidText) {
    // There is no independent decoder here, since broken input has no single right reading. A row
    // only names a piece of the text that must survive.
    const struct {
        const char* name;
        std::string subject;
        std::string mimeHeaders;
        std::string body;
        std::string expectInText;
    } cases[] = {
        {"an unterminated encoded word", "=?UTF-8?Q?abc", "", "text one\n", "text one"},
        {"an encoded word cut inside a character", "=?UTF-8?B?0J/R?= =?UTF-8?B?gNC4?=", "",
         "text two\n", "text two"},
        {"an encoded word in a charset that does not exist", "=?x-none?Q?abc?=", "", "text three\n",
         "text three"},
        {"invalid base64", "b64",
         "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n"
         "Content-Transfer-Encoding: base64\n",
         "!!!!====\xFF\xFE\n", ""},
        {"invalid quoted-printable", "qp",
         "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n"
         "Content-Transfer-Encoding: quoted-printable\n",
         "broken =ZZ soft =\n\xFF end\n", "broken"},
        {"a charset that does not exist", "nocs",
         "MIME-Version: 1.0\nContent-Type: text/plain; charset=x-no-such-thing\n", "caf\xE9 ok\n",
         "ok"},
        {"eight-bit text declared US-ASCII", "ascii",
         "MIME-Version: 1.0\nContent-Type: text/plain; charset=us-ascii\n", "na\xEFve ok\n", "ok"},
        {"a boundary that never comes", "noend",
         "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"B\"\n",
         "--B\nContent-Type: text/plain\n\nfirst part text\n", "first part text"},
    };
    TossSite site(std::string(kSiteConfig) + "CHARSET UTF-8\n");
    std::vector<std::string> articles;
    // The rows go in first and the nested article last, so row i is message i of the area and the
    // nested article is its last message.
    for (const auto& c : cases)
        articles.push_back(article(c.subject, "X <x@example.org>", c.mimeHeaders, c.body));
    // Ten thousand nested multiparts.
    std::string nested;
    // Round i opens boundary b<i> and declares b<i+1> for the next level: the first writes "--b0"
    // and declares b1, the last writes "--b9999" and declares b10000. No level is ever closed.
    for (int i = 0; i < 10000; ++i)
        nested += "--b" + std::to_string(i) + "\nContent-Type: multipart/mixed; boundary=\"b" +
                  std::to_string(i + 1) + "\"\n\n";
    // Opens the boundary the last round declared, with the only text part in the article.
    nested += "--b10000\nContent-Type: text/plain\n\ndeep text\n";
    // The article header declares b0, the boundary the first line of the body opens.
    articles.push_back(
        article("nested", "X <x@example.org>",
                "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b0\"\n", nested));
    site.write("inbound/batch", rnewsBatch(articles));
    RunResult r = site.toss();
    // All the articles share one batch, so an article that brought the run down would show here
    // whichever row it came from.
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    auto area = site.area("msgbase/alttest", true);
    ASSERT_TRUE(area);
    // Nine messages: the eight rows and the nested article. Checked before the loop indexes the
    // area by row.
    ASSERT_EQ(area->size(), articles.size()) << site.log();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const StoredMessage& m = (*area)[i];
        EXPECT_TRUE(isValidUtf8(m.text)) << cases[i].name;
        EXPECT_TRUE(isValidUtf8(m.header.subject)) << cases[i].name;
        EXPECT_NE(m.text.find(cases[i].expectInText), std::string::npos)
            << cases[i].name << ": " << m.text;
    }
    // The nested article is held only to being present and valid UTF-8; whether its innermost text
    // is reached is not tested.
    EXPECT_TRUE(isValidUtf8(area->back().text));
}

}  // namespace
}  // namespace tanvik::test
