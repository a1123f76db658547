/*
 * Traces a charset name from a mail header to the FidoNet kludge: declaredCharset picks it out of
 * the header lines, and chrsForCharset turns it into an identifier with a level. The name comes
 * from a received message, so the tables mix ordinary spellings with odd ones. An empty result of
 * the first step is valid input for the second, which answers with its default label.
 */
#include "mime/charset_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tanvik {
namespace {

TEST(CharsetNames, DeclaredCharsetOfTheContentTypeLine) {
    // The parameters have to be split with quotes in mind: the semicolon in name="a;charset=x"
    // ends nothing, and the charset text inside it is not a parameter. The first Content-Type line
    // decides even when it names no charset, so a later one is not consulted.
    const struct {
        const char* name;
        std::vector<std::string> lines;
        std::string charset;
    } cases[] = {
        {"no Content-Type line", {"Subject: x", "From: a@b"}, ""},
        {"a token value", {"Content-Type: text/plain; charset=utf-8"}, "utf-8"},
        {"a quoted value", {"Content-Type: text/plain; charset=\"KOI8-R\""}, "KOI8-R"},
        {"the header name and the parameter name in any case",
         {"content-TYPE: text/plain; CharSet=iso-8859-2"},
         "iso-8859-2"},
        {"blanks around the equals sign and a later parameter",
         {"Content-Type: text/plain ; format=flowed;  charset = cp866 ; delsp=yes"},
         "cp866"},
        {"a quoted earlier parameter holding a semicolon and a charset text",
         {"Content-Type: text/plain; name=\"a;charset=x\"; charset=utf-8"},
         "utf-8"},
        {"a comment after the value",
         {"Content-Type: text/plain; charset=us-ascii (plain)"},
         "us-ascii"},
        {"no charset parameter", {"Content-Type: text/plain; format=flowed"}, ""},
        {"a parameter without value is skipped", {"Content-Type: text/plain; odd; charset=x"}, "x"},
        {"an unterminated quote", {"Content-Type: text/plain; charset=\"utf-8"}, "utf-8"},
        {"only the first Content-Type line counts",
         {"Content-Type: text/plain", "Content-Type: text/plain; charset=utf-8"},
         ""},
        {"a header whose name only begins like it",
         {"Content-Type-Extra: x; charset=utf-8", "Content-Type: text/plain; charset=cp437"},
         "cp437"},
        {"X-Content-Type is another header", {"X-Content-Type: text/plain; charset=utf-8"}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(declaredCharset(c.lines), c.charset) << c.name;
    }
}

TEST(CharsetNames, ChrsIdentifierAndLevel) {
    // Outside the table a name keeps its letters, digits, dots, underscores and hyphens, at most
    // 16 of them. "utf-8\x01MSGID: 1:2/3 4" loses the control byte, blanks, colons and slash, and
    // the joined rest matches no entry, so it gets level 2. The alphabet stops at P. When nothing
    // is left, as with two 8-bit bytes, the default label is used.
    const struct {
        const char* declared;
        const char* chrs;
    } cases[] = {
        // Nothing declared: the gateway's traditional label.
        {"", "LATIN-1 2"},
        {"   ", "LATIN-1 2"},
        // The identifiers of the FidoNet table, with their levels.
        {"us-ascii", "ASCII 1"},
        {"UTF-8", "UTF-8 4"},
        {"utf8", "UTF-8 4"},
        {"ISO-8859-1", "LATIN-1 2"},
        {"iso-8859-2", "LATIN-2 2"},
        {"iso-8859-9", "LATIN-5 2"},
        {"iso-8859-15", "LATIN-9 2"},
        {"IBM437", "CP437 2"},
        {"cp850", "CP850 2"},
        {"ibm852", "CP852 2"},
        {"IBM866", "CP866 2"},
        {"cp866", "CP866 2"},
        {"windows-1250", "CP1250 2"},
        {"Windows-1251", "CP1251 2"},
        {"windows-1252", "CP1252 2"},
        {"macintosh", "CP10000 2"},
        // Names outside the table pass in capitals with level 2.
        {"koi8-r", "KOI8-R 2"},
        {"iso-8859-5", "ISO-8859-5 2"},
        {"x_user.defined", "X_USER.DEFINED 2"},
        // A name cannot break the kludge line or add words to it.
        {"utf-8\x01MSGID: 1:2/3 4", "UTF-8MSGID1234 2"},
        {"koi8-r 4", "KOI8-R4 2"},
        {"a\rb", "AB 2"},
        {"\xe4\xf6", "LATIN-1 2"},
        {"abcdefghijklmnopqrstuvwxyz", "ABCDEFGHIJKLMNOP 2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chrsForCharset(c.declared), c.chrs) << c.declared;
    }
}

}  // namespace
}  // namespace tanvik
