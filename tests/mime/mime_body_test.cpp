/*
 * Checks how a message body becomes readable text: which part is taken, how it is decoded, which
 * charset is reported and which other parts turn into a "[not gated: ...]" line. The mail in
 * kRealMessages goes two ways, through extractBodyText and, joined by wholeMessage, through a
 * python3 script whose output readWithPython parses, and the two readings must agree. The other
 * tests compare with fixed results, for broken structure, flowed and HTML text, size and charset
 * names, and need no python3. The script's output format and its parser depend on each other and
 * have to change together.
 */
#include "mime/mime_body.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <string>
#include <vector>

#include "mime/flowed_text.h"
#include "test_support.h"

namespace tanvik {
namespace {

// Reads each message with python3's email package (policy.default), the
// independent decoder: per message a line "body HEX CHARSET" with the
// transfer-decoded bytes (CRLF as LF, hex, "-" when empty) and the charset
// of get_body(preferencelist=('plain',)), or "body none"; then a line
// "part NAME|TYPE|SIZE" for every leaf part that is not that body
// (message/rfc822 not opened, its size -1); "--" ends the message.
const char* const kBodyReader = R"(
import sys
from email import message_from_bytes, policy
def leaves(part, out):
    if part.get_content_maintype() == 'multipart':
        for p in part.iter_parts():
            leaves(p, out)
    else:
        out.append(part)
    return out
for raw in sys.stdin.buffer.read().split(b"\0")[:-1]:
    msg = message_from_bytes(raw, policy=policy.default)
    body = msg.get_body(preferencelist=('plain',))
    if body is None:
        print("body none")
    else:
        body.get_content()  # the charset must decode the text
        data = body.get_payload(decode=True).replace(b"\r\n", b"\n")
        print("body", data.hex() or "-", body.get_content_charset() or "-")
    for p in leaves(msg, []):
        if p is body:
            continue
        if p.get_content_type() == 'message/rfc822':
            size = -1
        else:
            size = len(p.get_payload(decode=True) or b"")
        print("part %s|%s|%d" % (p.get_filename() or "unnamed", p.get_content_type(), size))
    print("--")
)";

// Importing email.policy, and not just starting python3, also turns down an interpreter that lacks
// the module the script needs. The static local keeps the answer, so the probe runs once per test
// process however often it is asked.
bool havePython() {
    static const bool have =
        test::runProgram({"python3", "-c", "import email.policy"}, "/").exitCode == 0;
    return have;
}

// Takes the digits in pairs, so "c3bc" gives the two bytes C3 BC. The test on i + 1 drops an odd
// last digit and makes an empty string give no bytes; std::stoi throws if a pair does not start
// with a hex digit.
std::string unhex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// One message as the script reported it. The defaults stand for "body none": hasBody becomes true
// only when a body line with data was parsed, which keeps an empty body apart from a missing one.
struct PythonReading {
    bool hasBody = false;
    std::string text;
    std::string charset;
    std::vector<std::string> parts;  // "[not gated: ...]" as we would write it
};

// extractBodyText takes header lines and body apart, while Python needs one byte stream. The extra
// line end after the header lines makes the blank line that ends a header; with no header lines
// the message starts with that blank line.
std::string wholeMessage(const std::vector<std::string>& headerLines, const std::string& body) {
    std::string message;
    for (const std::string& line : headerLines) message += line + "\n";
    return message + "\n" + body;
}

// Python's reading of each message, in one run of python3.
std::vector<PythonReading> readWithPython(const std::vector<std::string>& messages) {
    std::string input;
    // The NUL ends a message, it does not just separate two: the script splits at NUL and drops
    // the last piece, which is empty. A message containing a NUL itself would be read as two, so
    // test data for this path must not have one.
    for (const std::string& m : messages) input += m + '\0';
    test::RunResult r = test::runProgram({"python3", "-c", kBodyReader}, "/", input);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // There is always one reading open at the back, which the lines fill until "--" opens the
    // next. Two messages thus leave three readings at the end of the loop, the last one empty.
    std::vector<PythonReading> readings(1);
    size_t start = 0;
    while (start < r.out.size()) {
        size_t end = r.out.find('\n', start);
        // A last line without its line end is still parsed; start then lands past the end of the
        // output and the loop stops.
        if (end == std::string::npos) end = r.out.size();
        std::string line = r.out.substr(start, end - start);
        start = end + 1;
        PythonReading& reading = readings.back();
        if (line == "--") {
            readings.emplace_back();
        } else if (line.rfind("body ", 0) == 0 && line != "body none") {
            // The search starts behind "body ", which is 5 characters long. In "body 4869 utf-8"
            // the blank is found at 9, so the hex digits are the 4 characters from 5 on and the
            // charset starts at 10.
            size_t blank = line.find(' ', 5);
            std::string hex = line.substr(5, blank - 5);
            reading.hasBody = true;
            // The script prints "-" for an empty body so that the line keeps its three fields. It
            // has to be caught here, because it is no hex number.
            reading.text = hex == "-" ? "" : unhex(hex);
            reading.charset = line.substr(blank + 1);
            if (reading.charset == "-") reading.charset.clear();
        } else if (line.rfind("part ", 0) == 0) {
            std::string fields = line.substr(5);
            // The first and the last bar delimit the type, so "notes.txt|text/plain|5" is cut at 9
            // and 20 and becomes "[not gated: notes.txt, text/plain, 5 bytes]". This relies on
            // file names without a bar.
            size_t bar1 = fields.find('|'), bar2 = fields.rfind('|');
            std::string size = fields.substr(bar2 + 1);
            std::string prefix = "[not gated: " + fields.substr(0, bar1) + ", " +
                                 fields.substr(bar1 + 1, bar2 - bar1 - 1) + ", ";
            // Size -1 marks a message/rfc822 part whose size Python was not asked for. The text
            // then stops after the type and its comma, and because the test compares only the
            // start of the line, whatever size our side gives is accepted.
            reading.parts.push_back(size == "-1" ? prefix : prefix + size + " bytes]");
        }
    }
    // Removes the reading opened by the last "--". If the script died in the middle of a message,
    // the half-filled reading goes instead, and the caller notices that there are fewer readings
    // than messages.
    readings.pop_back();
    return readings;
}

// Needed for charset names, which Python returns in lower case while extractBodyText keeps the
// spelling of the header, such as KOI8-R. Comparing the sizes first matters because strcasecmp
// stops at a NUL and would ignore what follows it.
bool equalsNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Messages as mail programs write them. Each is compared with Python's
// reading: the text bytes, the charset, and every part not gated (name,
// type, decoded size) must be a part Python sees.
struct RealMessage {
    // Says what would have gone wrong if the case fails, not what the case contains; it is printed
    // as the trace of a failure.
    const char* fault;
    std::vector<std::string> header;
    std::string body;
    // Python's list cannot give this number, since it also holds the HTML side of an alternative,
    // which our side leaves out. In the nested case only the zip counts: the HTML and its image
    // belong to the alternative whose plain text was taken.
    size_t notGated;  // how many parts are listed as not gated
};

// PartsNotGatedReadAsOneLineEach picks the entries at 5, 7 and 8 by index, so new messages belong
// at the end. Line ends are deliberately mixed, LF in some bodies and CRLF in others, because the
// text must come out with LF either way.
const RealMessage kRealMessages[] = {
    {"quoted-printable UTF-8 left encoded",
     {"From: Jörg <joerg@example.de>", "MIME-Version: 1.0",
      "Content-Type: text/plain; charset=utf-8", "Content-Transfer-Encoding: quoted-printable"},
     "Gr=C3=BC=C3=9Fe aus K=C3=B6ln, wir sehen uns am Wochenende im Caf=C3=A9 an =\n"
     "der Ecke. Bis dann und viele Gr=C3=BC=C3=9Fe!\n",
     0},
    {"base64 KOI8-R left encoded",
     {"MIME-Version: 1.0", "Content-Type: text/plain; charset=\"koi8-r\"",
      "Content-Transfer-Encoding: base64"},
     "8NLJ18XULCDNydIhCvzUzyDQydPYzc8g1yDLz8TJ0s/Xy8UgS09JOC1SLgo=\n",
     0},
    {"base64 windows-1251 with CRLF line ends kept as CRLF",
     {"Content-Type: text/plain; charset=windows-1251", "Content-Transfer-Encoding: BASE64"},
     "x+Tw4OLx8uLz6fLlLCDq7uvr5ePoIQo=\r\n",
     0},
    {"Thunderbird's multipart/alternative gated with its HTML and boundaries",
     {"MIME-Version: 1.0", "User-Agent: Mozilla Thunderbird",
      "Content-Type: multipart/alternative; boundary=\"------------0G3xW9nYc5l2q0bQvJr1fZkT\"",
      "Content-Language: de-DE"},
     "This is a multi-part message in MIME format.\n"
     "--------------0G3xW9nYc5l2q0bQvJr1fZkT\n"
     "Content-Type: text/plain; charset=UTF-8\n"
     "Content-Transfer-Encoding: 8bit\n\n"
     "Hallo zusammen,\n\nder Änderungsantrag liegt bei.\n\n-- \nJörg\n\n"
     "--------------0G3xW9nYc5l2q0bQvJr1fZkT\n"
     "Content-Type: text/html; charset=UTF-8\n"
     "Content-Transfer-Encoding: 8bit\n\n"
     "<!DOCTYPE html>\n<html><body><p>Hallo zusammen,</p><p>der Änderungsantrag liegt "
     "bei.</p></body></html>\n\n"
     "--------------0G3xW9nYc5l2q0bQvJr1fZkT--\n",
     0},
    {"Outlook's alternative in ISO-8859-1 quoted-printable, CRLF line ends",
     {"Content-Type: multipart/alternative;\tboundary=\"_000_DB7PR04MB4537_\"", "MIME-Version: 1.0",
      "X-MS-Has-Attach:"},
     "--_000_DB7PR04MB4537_\r\n"
     "Content-Type: text/plain; charset=\"iso-8859-1\"\r\n"
     "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
     "Sehr geehrte Damen und Herren,\r\n\r\nanbei die =DCbersicht f=FCr M=E4rz.=\r\n"
     " Mit freundlichen Gr=FC=DFen\r\n\r\n"
     "--_000_DB7PR04MB4537_\r\n"
     "Content-Type: text/html; charset=\"iso-8859-1\"\r\n"
     "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
     "<html><head><meta http-equiv=3D\"Content-Type\" content=3D\"text/html; "
     "charset=3Diso-8859-1\"></head><body><p>Sehr geehrte Damen und Herren,</p></body></html>\r\n"
     "\r\n--_000_DB7PR04MB4537_--\r\n",
     0},
    {"multipart/mixed with a PDF gated as base64",
     {"Content-Type: multipart/mixed; boundary=\"=-=-=\""},
     "--=-=-=\nContent-Type: text/plain; charset=iso-8859-15\n"
     "Content-Transfer-Encoding: 8bit\n\nDer Preis: 10 \xa4, siehe Anhang.\n\n"
     "--=-=-=\nContent-Type: application/pdf\nContent-Disposition: attachment;\n"
     " filename*=UTF-8''Rechnung%20M%C3%A4rz.pdf\nContent-Transfer-Encoding: base64\n\n"
     "JVBERi0xLjQKJeLjz9MKMSAwIG9iago8PCAvVHlwZSAvQ2F0YWxvZyA+PgplbmRvYmoKdHJhaWxl\n"
     "cgo8PCAvUm9vdCAxIDAgUiA+PgolJUVPRgo=\n--=-=-=--\n",
     1},
    {"Enigmail's multipart/signed gated with its signature in the text",
     {"Content-Type: multipart/signed; micalg=pgp-sha256; "
      "protocol=\"application/pgp-signature\"; boundary=\"sig0\"",
      "MIME-Version: 1.0"},
     "This is an OpenPGP/MIME signed message (RFC 4880 and 3156)\n"
     "--sig0\nContent-Type: text/plain; charset=utf-8\n"
     "Content-Transfer-Encoding: quoted-printable\n\n"
     "Signed text, =C3=BCbrigens.\n\n"
     "--sig0\nContent-Type: application/pgp-signature; name=\"OpenPGP_signature.asc\"\n"
     "Content-Description: OpenPGP digital signature\n"
     "Content-Disposition: attachment; filename=\"OpenPGP_signature.asc\"\n\n"
     "-----BEGIN PGP SIGNATURE-----\n\nwnsEABYIACMWIQQ=\n=abcd\n"
     "-----END PGP SIGNATURE-----\n\n--sig0--\n",
     1},
    {"nested alternative inside mixed, related HTML with an image, a zip",
     {"Content-Type: multipart/mixed; boundary=outer"},
     "--outer\nContent-Type: multipart/alternative; boundary=alt\n\n"
     "--alt\nContent-Type: text/plain; charset=us-ascii\n\nThe plain text.\n"
     "--alt\nContent-Type: multipart/related; boundary=rel\n\n"
     "--rel\nContent-Type: text/html\n\n<p>The <b>HTML</b> text.<img src=\"cid:a\"></p>\n"
     "--rel\nContent-Type: image/png\nContent-ID: <a>\nContent-Transfer-Encoding: base64\n\n"
     "iVBORw0KGgoAAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYn\n--rel--\n"
     "--alt--\n"
     "--outer\nContent-Type: application/zip; name=\"=?ISO-8859-1?Q?Fotos_Br=FCssel.zip?=\"\n"
     "Content-Transfer-Encoding: base64\n\n"
     "UEsDBGRlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeY\n"
     "mZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsc=\n--outer--\n",
     1},
    {"a forwarded message/rfc822 opened into the text",
     {"Content-Type: multipart/mixed; boundary=\"fwd\""},
     "--fwd\nContent-Type: text/plain; charset=utf-8\n\nSee below.\n\n"
     "--fwd\nContent-Type: message/rfc822\nContent-Disposition: inline\n\n"
     "From: Someone <s@example.org>\nSubject: Original\n"
     "Content-Type: text/plain\n\nThe original text.\n\n--fwd--\n",
     1},
    {"windows-1252 declared as ISO-8859-1 changed on the way",
     {"Content-Type: text/plain; charset=ISO-8859-1", "Content-Transfer-Encoding: 8bit",
      "Content-Disposition: inline"},
     "\x93Quoted\x94 \x80 5 \x96 done\n",
     0},
    {"a text/plain attachment taken as the text of a mixed",
     {"Content-Type: multipart/mixed; boundary=b"},
     "--b\nContent-Type: text/plain; name=notes.txt\nContent-Disposition: attachment\n\nnotes\n"
     "--b\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n"
     "the =E2=82=AC text\n--b--\n",
     1},
};

TEST(MimeBody, RealMessagesReadAsPythonReadsThem) {
    if (!havePython()) GTEST_SKIP() << "python3 is not available";
    const std::vector<RealMessage> cases(std::begin(kRealMessages), std::end(kRealMessages));
    std::vector<std::string> messages;
    for (const RealMessage& m : cases) messages.push_back(wholeMessage(m.header, m.body));
    // All messages go through one interpreter, and the readings come back in the order of the
    // cases, which is what lets the loop below pair them by index.
    std::vector<PythonReading> readings = readWithPython(messages);
    // Has to be fatal: with fewer readings than cases, readings[i] would reach past the end of the
    // vector.
    ASSERT_EQ(readings.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const RealMessage& m = cases[i];
        const PythonReading& python = readings[i];
        SCOPED_TRACE(m.fault);
        // A message in which Python finds no plain text has nothing to compare with, so this
        // guards the test data itself and stops the test there.
        ASSERT_TRUE(python.hasBody);
        BodyText ours = extractBodyText(m.header, m.body);
        // Compares bytes in the declared charset, not converted text. The windows-1252 quotes sent
        // as ISO-8859-1 must therefore arrive as the same bytes 93 and 94.
        EXPECT_EQ(ours.text, python.text);
        EXPECT_TRUE(equalsNoCase(ours.charset, python.charset))
            << ours.charset << " vs " << python.charset;
        EXPECT_EQ(ours.notGated.size(), m.notGated);
        // Checks one direction only, that each line of ours names a part Python sees as well.
        // Parts that only Python lists are expected, and the count above catches a line that is
        // missing on our side.
        for (const std::string& line : ours.notGated) {
            bool seen = false;
            for (const std::string& part : python.parts) seen = seen || line.rfind(part, 0) == 0;
            EXPECT_TRUE(seen) << line;
        }
    }
}

// The size shown is that of the decoded data. The PDF has base64 lines of 76 and 36 characters,
// the last ending in one "=", which makes 57 + 26 = 83 bytes.
TEST(MimeBody, PartsNotGatedReadAsOneLineEach) {
    // The names decoded from RFC 2231 and RFC 2047 are checked above against
    // Python; here the lines themselves, as a reader sees them.
    BodyText mixed = extractBodyText(kRealMessages[5].header, kRealMessages[5].body);
    EXPECT_EQ(mixed.notGated, std::vector<std::string>{
                                  "[not gated: Rechnung März.pdf, application/pdf, 83 bytes]"});
    BodyText nested = extractBodyText(kRealMessages[7].header, kRealMessages[7].body);
    // There is no line end after the text: in MIME the line break in front of a boundary belongs
    // to the boundary, not to the part.
    EXPECT_EQ(nested.text, "The plain text.");
    EXPECT_EQ(nested.notGated, std::vector<std::string>{
                                   "[not gated: Fotos Brüssel.zip, application/zip, 104 bytes]"});
    BodyText forward = extractBodyText(kRealMessages[8].header, kRealMessages[8].body);
    ASSERT_EQ(forward.notGated.size(), 1u);
    // The part has no file name, so "unnamed" takes its place. What follows the type is left open
    // here.
    EXPECT_EQ(forward.notGated[0].rfind("[not gated: unnamed, message/rfc822, ", 0), 0u);
}

// Bodies that need more than transfer decoding. For format=flowed the test checks that the header
// parameters reach joinFlowedText, and for HTML that no markup is left and the charset changes
// with the text.
TEST(MimeBody, FlowedAndHtmlBodiesAreRenderedAsText) {
    const std::string flowed =
        "This paragraph was wrapped \nby the sender's program.\n> quoted \n"
        "> text\n-- \nsig\n";
    BodyText joined =
        extractBodyText({"Content-Type: text/plain; charset=UTF-8; format=flowed; delsp=no",
                         "Content-Transfer-Encoding: 7bit"},
                        flowed);
    // Comparing with joinFlowedText itself keeps the details of joining out of this test; what
    // counts is that format=flowed was recognised and delsp=no arrived as false.
    EXPECT_EQ(joined.text, joinFlowedText(flowed, false));
    EXPECT_EQ(joined.charset, "UTF-8");
    // Without this, a joinFlowedText that returned its input unchanged would let the comparison
    // above pass although nothing was joined.
    EXPECT_NE(joined.text, flowed);

    // The same parameters quoted and in other case, without a charset or a transfer encoding. With
    // DelSp=yes the blank before a soft line break is dropped, so the second argument has to be
    // true.
    BodyText delSp = extractBodyText({"Content-Type: text/plain; format=\"Flowed\"; DelSp=\"yes\""},
                                     "a b \nc\n");
    EXPECT_EQ(delSp.text, joinFlowedText("a b \nc\n", true));

    // The same text alone and as the only part of an alternative, once quoted-printable and once
    // as raw bytes. In the raw one the string literal is split after \xdf, because the following
    // "e" would otherwise be read as another hex digit of the escape.
    const struct {
        const char* fault;
        std::vector<std::string> header;
        std::string body;
    } htmlOnly[] = {
        {"an HTML-only body gated as markup",
         {"Content-Type: text/html; charset=iso-8859-1",
          "Content-Transfer-Encoding: quoted-printable"},
         "<html><body><p>Gr=FC=DFe</p><p>zweiter Absatz</p></body></html>\n"},
        {"an alternative of HTML alone gated as markup",
         {"Content-Type: multipart/alternative; boundary=a"},
         "--a\nContent-Type: text/html; charset=iso-8859-1\n\n"
         "<html><body><p>Gr\xfc\xdf"
         "e</p><p>zweiter Absatz</p></body></html>\n--a--\n"},
    };
    for (const auto& c : htmlOnly) {
        SCOPED_TRACE(c.fault);
        BodyText r = extractBodyText(c.header, c.body);
        // The header says iso-8859-1, but rendered HTML is handed out as UTF-8, so the reported
        // charset must follow the text. A result that kept the declared name would have the
        // umlauts converted wrongly later.
        EXPECT_EQ(r.charset, "UTF-8");
        EXPECT_NE(r.text.find("Grüße"), std::string::npos) << r.text;
        EXPECT_NE(r.text.find("zweiter Absatz"), std::string::npos) << r.text;
        EXPECT_EQ(r.text.find("<p>"), std::string::npos) << r.text;
        // HTML that was rendered into the text is not also listed as a part left out.
        EXPECT_TRUE(r.notGated.empty());
    }
}

// Pairs header lines with the answer of needsMimeDecoding. False is right only when the body can
// be used as it stands: plain text, no encoding that changes bytes, and not flowed. Header names,
// values and parameters must match in any case, with blanks and comments around them.
TEST(MimeBody, PlainArticlesTakeTheFastPath) {
    const struct {
        const char* fault;
        std::vector<std::string> header;
        bool needs;
    } cases[] = {
        {"an article without MIME header decoded", {"Subject: x", "From: a@b"}, false},
        {"7bit text/plain decoded",
         {"Content-Type: text/plain; charset=us-ascii", "Content-Transfer-Encoding: 7bit"},
         false},
        {"8bit and binary in any case decoded",
         {"content-type: TEXT/PLAIN; charset=utf-8", "CONTENT-TRANSFER-ENCODING:  8BIT "},
         false},
        {"binary with a comment decoded", {"Content-Transfer-Encoding: binary (raw)"}, false},
        {"quoted-printable without Content-Type missed",
         {"Content-Transfer-Encoding: quoted-printable"},
         true},
        {"base64 text missed",
         {"Content-Type: text/plain", "Content-Transfer-Encoding: base64"},
         true},
        {"format=flowed missed", {"Content-Type: text/plain; charset=utf-8; format=flowed"}, true},
        {"a quoted, blank-spaced FORMAT missed",
         {"Content-Type: text/plain; FORMAT = \"Flowed\""},
         true},
        {"HTML missed", {"Content-Type: text/html"}, true},
        {"a multipart missed", {"Content-Type: multipart/mixed; boundary=x"}, true},
        {"an attachment alone missed", {"Content-Type: application/octet-stream"}, true},
        {"a Content-Type header name as a prefix taken", {"Content-Typex: text/html"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        EXPECT_EQ(needsMimeDecoding(c.header), c.needs);
    }
    // The fast path still gives the declared charset and LF line ends, also
    // for the CRCRLF of a text converted twice.
    BodyText plain = extractBodyText({"Content-Type: text/plain; charset=\"KOI8-R\""},
                                     "line one\r\nline two\r\r\n=C3=BC stays\r\n");
    // The =C3=BC has to survive: no transfer encoding was declared, so it is ordinary text that
    // merely looks like quoted-printable.
    EXPECT_EQ(plain.text, "line one\nline two\n=C3=BC stays\n");
    EXPECT_EQ(plain.charset, "KOI8-R");
}

TEST(MimeBody, BrokenStructureStillGivesTheText) {
    std::string deep;
    // Each round opens a part of boundary b<i> that declares b<i+1>, from b0 up to b10000, and
    // none of them is ever closed. A parser that called itself once per level would go 10,000
    // calls deep on this.
    for (int i = 0; i < 10000; ++i)
        deep += "--b" + std::to_string(i) + "\nContent-Type: multipart/mixed; boundary=b" +
                std::to_string(i + 1) + "\n\n";
    deep += "--b10000\nContent-Type: text/plain\n\ndeepest\n";
    // The rule behind the cases is that damage costs as little text as possible. Characters
    // outside the base64 alphabet are skipped; 15 characters hold three whole groups of 4, giving
    // the 9 bytes "hello wor", and the rest is dropped. In "a=ZZb=\nc=4" the invalid =ZZ stays,
    // the soft break joins the lines and the cut "=4" goes.
    const struct {
        const char* fault;
        std::vector<std::string> header;
        std::string body;
        std::string text;
        // The chain of 10,000 multiparts counts as a single line, not as one line per level.
        size_t notGated;
    } cases[] = {
        {"a boundary that never comes loses the text",
         {"Content-Type: multipart/mixed; boundary=never"},
         "The whole text\nwithout a boundary.\n",
         "The whole text\nwithout a boundary.\n",
         0},
        {"a part that is never closed loses its text",
         {"Content-Type: multipart/mixed; boundary=x"},
         "--x\nContent-Type: text/plain\n\nopen to the end\n--x\nContent-Type: image/gif\n\nGIF",
         "open to the end",
         1},
        {"a multipart without a boundary loses the text",
         {"Content-Type: multipart/alternative"},
         "just text\n",
         "just text\n",
         0},
        {"10,000 nested multiparts hide the text in front of them",
         {"Content-Type: multipart/mixed; boundary=top"},
         "--top\nContent-Type: text/plain\n\nthe text\n--top\n"
         "Content-Type: multipart/mixed; boundary=b0\n\n" +
             deep + "--top--\n",
         "the text",
         1},
        {"invalid base64 stops the text",
         {"Content-Type: text/plain", "Content-Transfer-Encoding: base64"},
         "aGVs!!bG8g\nd29y*bGQK===\n\x01\xff",
         "hello world\n",
         0},
        {"base64 cut short stops the text",
         {"Content-Transfer-Encoding: base64"},
         "aGVsbG8gd29ybGQ",
         "hello wor",
         0},
        {"invalid quoted-printable stops the text",
         {"Content-Transfer-Encoding: quoted-printable"},
         "a=ZZb=\nc=4",
         "a=ZZbc",
         0},
        {"an article of another text type gated empty",
         {"Content-Type: text/x-diff; charset=us-ascii", "Content-Disposition: attachment"},
         "--- a\n+++ b\n",
         "--- a\n+++ b\n",
         0},
        {"an unknown transfer encoding drops the text",
         {"Content-Transfer-Encoding: x-unheard-of"},
         "as it is\n",
         "as it is\n",
         0},
        {"a control byte in a part's name breaks the line",
         {"Content-Type: multipart/mixed; boundary=b"},
         "--b\nContent-Type: text/plain\n\nt\n--b\nContent-Type: image/gif; "
         "name=\"=?UTF-8?Q?a=0Ab=0D=1Bc?=\"\n\nGIF89a\n--b--\n",
         "t",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        BodyText r = extractBodyText(c.header, c.body);
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.notGated.size(), c.notGated);
        for (const std::string& line : r.notGated) {
            // A part's name comes from the message, so its length and content are up to the
            // sender. The line must stay short, and the line ends and escape byte encoded in the
            // last case's name must not get through.
            EXPECT_LE(line.size(), 120u) << line;
            // The cast is needed where char is signed: the bytes of a UTF-8 name from 0x80 up
            // would be negative there and fail the comparison.
            for (char ch : line) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << line;
        }
    }
}

// Forty two-byte characters make 80 bytes, of which the line may show 60. That is exactly 30
// characters, so the expected name ends with a whole one.
TEST(MimeBody, LongNamesAreCutOnACharacterBoundary) {
    std::string name;
    for (int i = 0; i < 40; ++i) name += "ü";  // 80 bytes
    BodyText r = extractBodyText({"Content-Type: multipart/mixed; boundary=b"},
                                 "--b\nContent-Type: text/plain\n\nt\n--b\n"
                                 "Content-Disposition: attachment; filename=\"" +
                                     name + "\"\n\nx\n--b--\n");
    ASSERT_EQ(r.notGated.size(), 1u);
    // The part has no Content-Type, which in MIME means text/plain. It is still listed, because
    // the first text part was already taken as the body and this one is an attachment.
    std::string expected = "[not gated: " + name.substr(0, 60) + ", text/plain, 1 bytes]";
    EXPECT_EQ(r.notGated[0], expected);
}

TEST(MimeBody, LargeAttachmentIsCountedWithoutBeingDecoded) {
    // 50 MB of base64 behind a short text: the text is there, the
    // attachment is one line with its exact decoded size.
    const std::string line = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2\n";
    // The division rounds down to 1092266 lines, which is why the expected size is computed as
    // lines * 48, 52428768 bytes, and not as 50 MB.
    const size_t lines = 50 * 1024 * 1024 / 48;
    std::string body =
        "--z\nContent-Type: text/plain; charset=utf-8\n"
        "Content-Transfer-Encoding: quoted-printable\n\nSee the =E2=80=9Cfile=E2=80=9D.\n"
        "--z\nContent-Type: application/octet-stream; name=big.bin\n"
        "Content-Transfer-Encoding: base64\n\n";
    // About 71 MB are appended in small pieces; reserving first saves repeated copying of the
    // growing string. The 8 extra bytes leave room for the 6 of the closing boundary.
    body.reserve(body.size() + lines * line.size() + 8);
    for (size_t i = 0; i < lines; ++i) body += line;
    body += "--z--\n";
    BodyText r = extractBodyText({"Content-Type: multipart/mixed; boundary=z"}, body);
    EXPECT_EQ(r.text, "See the \u201cfile\u201d.");
    EXPECT_EQ(r.notGated,
              std::vector<std::string>{"[not gated: big.bin, application/octet-stream, " +
                                       std::to_string(lines * 48) + " bytes]"});
}

// A charset is reported only if it can be a name. One with a control byte, a blank, an 8-bit
// character or 100 bytes of length gives an empty string, the same as no charset, even where RFC
// 2231 decoding produced it.
TEST(MimeBody, ACharsetThatIsNoNameIsNoCharset) {
    const struct {
        const char* fault;
        std::string contentType;
        std::string charset;
    } cases[] = {
        {"a name taken", "text/plain; charset=KOI8-R", "KOI8-R"},
        {"a line end decoded from RFC 2231 kept", "text/plain; charset*=us-ascii''a%0Ab", ""},
        {"a blank inside kept", "text/plain; charset=\"koi8 r\"", ""},
        {"a name of 100 bytes kept", "text/plain; charset=" + std::string(100, 'x'), ""},
        {"an 8-bit name kept", "text/plain; charset*=utf-8''k%C3%B6i8", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        // Plain 8bit text needs no decoding while base64 does, so the two encodings take different
        // ways through extractBodyText. The charset has to be checked on both; the text itself is
        // not compared here.
        for (const char* encoding : {"8bit", "base64"}) {
            BodyText r = extractBodyText({"Content-Type: " + c.contentType,
                                          std::string("Content-Transfer-Encoding: ") + encoding},
                                         "dGV4dAo=\n");
            EXPECT_EQ(r.charset, c.charset) << encoding;
        }
    }
}

}  // namespace
}  // namespace tanvik
