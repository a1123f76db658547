/*
 * Checks the steps that turn a scanned message into an article: the text and its control
 * information are prepared in place, the body is cut into lines and appended to the output, and
 * header fields become header values. Tables of cases hold the input and the exact bytes wanted,
 * and a failing case prints its name or its input.
 */
#include "scan/scanned_text.h"

#include <gtest/gtest.h>

#include <string>

namespace tanvik {
namespace {

TEST(PrepareScannedText, Cases) {
    // A literal holding a NUL needs its length in the std::string constructor, or the string would
    // end there: "Hi\r\0\0" with 5 keeps both NULs. Literals are split after \x01 where a hex
    // digit follows, since "\x01A" would be read as one longer escape.
    const struct {
        const char* name;
        std::string text;
        std::string control;
        std::string wantText;
        std::string wantControl;
    } cases[] = {
        {"trailing NULs dropped, CR kept", std::string("Hi\r\0\0", 5), "", "Hi\r", ""},
        {"missing final CR added", "Hi", "", "Hi\r", ""},
        {"NULs only give a lone CR", std::string(4, '\0'), "", "\r", ""},
        {"empty text gives a lone CR", "", "", "\r", ""},
        {"bytes a lying length puts after a NUL are dropped", std::string("Hi\r\0junk\x01X", 10),
         "", "Hi\r", ""},
        {"LF and soft return removed", "a\r\nb\x8d\rc\r", "", "a\rb\rc\r", ""},
        {"kludges after a CR move into the control information",
         "Body\r\x01MSGID: 2:240/5 1\r\x01REPLY: 2:240/6 2\rMore\r", std::string("\x01PID: X\0", 8),
         "Body\rMore\r", "\x01PID: X\x01MSGID: 2:240/5 1\x01REPLY: 2:240/6 2"},
        {"a kludge at the very start stays in the text", "\x01MSGID: 1:2/3 4\rBody\r", "",
         "\x01MSGID: 1:2/3 4\rBody\r", ""},
        {"a kludge in the last line without a CR", "Body\r\x01PATH: 240/5", "", "Body\r",
         "\x01PATH: 240/5"},
        {"control information cut at its NUL", "x\r",
         std::string("\x01"
                     "A: 1\0\x01"
                     "B: 2",
                     11),
         "x\r",
         "\x01"
         "A: 1"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        std::string control = c.control;
        // Both strings are changed in place, hence the copies. A moved kludge loses its CR and is
        // joined to what the cut at the NUL left: "\x01PID: X\0" becomes "\x01PID: X" and then
        // gains "\x01MSGID: 2:240/5 1".
        prepareScannedText(text, control);
        EXPECT_EQ(text, c.wantText) << c.name;
        EXPECT_EQ(control, c.wantControl) << c.name;
    }
}

TEST(ConvertBodyLines, Cases) {
    const struct {
        const char* name;
        std::string body;
        int32_t lineLength;
        std::string want;
        int32_t lines;
    } cases[] = {
        {"separator line, CR to LF", "one\rtwo\r", 32767, "\none\ntwo\n", 2},
        {"a leading empty line becomes the separator", "\rone\r", 32767, "\none\n", 1},
        {"empty body: separator only", "", 32767, "\n", 0},
        {"last line without CR still counted by LINELENGTH only", "abc", 32767, "\nabc", 0},
        {"break at the last blank", "aaaa bbbb cccc\r", 10, "\naaaa bbbb\ncccc\n", 2},
        {"no blank: hard cuts after 10 and 20", std::string(25, 'x') + "\r", 10,
         "\n" + std::string(10, 'x') + "\n" + std::string(10, 'x') + "\n" + std::string(5, 'x') +
             "\n",
         3},
        {"TAB is a break point", "aaaaaaa\tbbbbbb\r", 10, "\naaaaaaa\nbbbbbb\n", 2},
        {"a blank written last is the break", "aaaaaaaaa bbb\r", 10, "\naaaaaaaaa\nbbb\n", 2},
        {"line of exactly the length breaks once more", "aaaaaaaaaa\r", 10, "\naaaaaaaaaa\n\n", 2},
        {"8-bit bytes pass", "gr\xfc\xdf\r", 32767, "\ngr\xfc\xdf\n", 1},
    };
    for (const auto& c : cases) {
        // The header line already in `out` must survive, as the body is appended after it.
        std::string out = "H: v\n";
        // The count leaves out the separator line. "aaaa bbbb cccc\r" at length 10 breaks at the
        // blank at index 9, which becomes the LF, and the CR ends the second line: 2. Ten bytes
        // and a CR also give 2, as the cut after the tenth byte comes before the CR.
        int32_t lines = convertBodyLines(c.body, out, c.lineLength);
        EXPECT_EQ(out, "H: v\n" + c.want) << c.name;
        EXPECT_EQ(lines, c.lines) << c.name;
    }
}

TEST(ConvertBodyLines, LongTextWithoutBlanksAtTinyLength) {
    // A megabyte without a blank at LINELENGTH 10: one line per ten bytes,
    // and nothing read or written outside the buffers.
    std::string body(1 << 20, 'z');
    std::string out;
    int32_t lines = convertBodyLines(body, out, 10);
    // 1048576 bytes give 104857 full lines; the last 6 bytes have no CR and are not counted.
    EXPECT_EQ(lines, (1 << 20) / 10 + 0);
    // One separator LF, the body and one LF for each cut: no blank is replaced, so no byte of the
    // body goes missing.
    EXPECT_EQ(out.size(), 1 + body.size() + static_cast<size_t>(lines));
}

TEST(HeaderFields, TrimmedAndMadeSafe) {
    MsgHeader header;
    setHeaderText(header.fromName, "  Joe User \t ");
    setHeaderText(header.toName, "All");
    memset(header.subject, 'S', sizeof header.subject);  // a full field without NUL
    trimHeaderFields(header);
    EXPECT_STREQ(header.fromName, "  Joe User");
    EXPECT_STREQ(header.toName, "All");
    // Reading the field as a C string works only because the trim put a NUL into its last byte, at
    // the cost of one 'S'.
    EXPECT_EQ(std::string(header.subject), std::string(sizeof header.subject - 1, 'S'));

    // Each control byte becomes one blank, which keeps the value on one header line; the last four
    // bytes give the four blanks at the end.
    EXPECT_EQ(headerValue("Hi\nApproved: yes\r\x01\x1f\t"), "Hi Approved: yes    ");
    EXPECT_EQ(headerValue("Gr\xfc\xdf"), "Gr\xfc\xdf");
}

TEST(HeaderFields, FromLineAndUserLookup) {
    GatewayConfig config;
    config.site = "gate.example.org";
    config.users = {{"joe", "Joe Real", {2, 240, 100, 0}}, {"pt", "Point User", {2, 240, 100, 1}}};
    MsgHeader header;
    setHeaderText(header.fromName, " Joe\nFido ");
    // The two entries differ only in the last number of the address, so all four must match. The
    // result points into config.users and is valid only while that vector is unchanged.
    ASSERT_EQ(findUserEntry(config, {2, 240, 100, 1}), &config.users[1]);
    EXPECT_EQ(findUserEntry(config, {2, 240, 100, 2}), nullptr);
    EXPECT_EQ(fromLine(config, config.users[0], header), "joe@gate.example.org (Joe Fido)");
    config.forceRealName = 1;
    EXPECT_EQ(fromLine(config, config.users[0], header), "joe@gate.example.org (Joe Real)");
}

// A name stands in the comment after the address with its "(", ")" and
// "\\" as quoted pairs: it cannot close the comment and add an address.
TEST(HeaderFields, NamesCannotLeaveTheComment) {
    GatewayConfig config;
    config.site = "gate.example.org";
    config.users = {{"joe", "R(e)al\\", {2, 240, 100, 0}}};
    const struct {
        const char* name;
        const char* from;
    } cases[] = {
        {"Joe Fido", "joe@gate.example.org (Joe Fido)"},
        {"J),ceo@bank.example(x", "joe@gate.example.org (J\\),ceo@bank.example\\(x)"},
        {"a(b(c)d)e", "joe@gate.example.org (a\\(b\\(c\\)d\\)e)"},
        {"J\\", "joe@gate.example.org (J\\\\)"},
        {"J\\)", "joe@gate.example.org (J\\\\\\))"},
        {"\"J\" <ceo@bank.example>", "joe@gate.example.org (\"J\" <ceo@bank.example>)"},
        {"J)\r\nBcc: v@x", "joe@gate.example.org (J\\)  Bcc: v@x)"},
    };
    for (const auto& c : cases) {
        MsgHeader header;
        setHeaderText(header.fromName, c.name);
        // CR and LF become one blank each before the name is placed, so "J)\r\nBcc: v@x" shows two
        // blanks and stays on one line.
        EXPECT_EQ(fromLine(config, config.users[0], header), c.from) << c.name;
    }
    config.forceRealName = 1;
    MsgHeader header;
    EXPECT_EQ(fromLine(config, config.users[0], header), "joe@gate.example.org (R\\(e\\)al\\\\)");
}

TEST(HeaderFields, CharsetOfTheChrsKludge) {
    const struct {
        const char* control;
        const char* charset;
    } cases[] = {
        {"", "unknown-8bit"},
        {"\x01"
         "CHRS: LATIN-1 2",
         "ISO-8859-1"},
        {"\x01PID: X\x01"
         "CHRS: CP437 2\x01TID: Y",
         "IBM437"},
        {"\x01"
         "CHRS: IBMPC 2",
         "IBM437"},
        {"\x01"
         "CHRS: UTF-8 4",
         "UTF-8"},
        {"\x01"
         "CHRS: koi8-r 2",
         "KOI8-R"},
        {"\x01"
         "CHRS: ?=evil 2",
         "unknown-8bit"},
    };
    // CP437 and IBMPC share one MIME name, and koi8-r is found despite its lower case. A name that
    // is not known is not copied into the result.
    for (const auto& c : cases) EXPECT_EQ(mimeCharset(c.control), c.charset) << c.control;
}

}  // namespace
}  // namespace tanvik
