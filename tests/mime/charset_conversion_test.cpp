/*
 * Covers the charset layer: looking up FidoNet charset names, converting bytes between charsets,
 * and testing or cutting UTF-8. A lookup gives an identifier, which chrsValue turns into a kludge
 * value with its level, and a MIME name, the kind of name convertCharset takes. Conversion has no
 * failure result: what cannot be carried over becomes question marks, and the tests fix how many.
 * The expected strings are written as bytes, so they don't depend on the encoding of the source.
 */
#include "mime/charset_conversion.h"

#include <gtest/gtest.h>

#include <string>

namespace tanvik {
namespace {

TEST(CharsetConversion, FidoNetNamesAliasesAndKludgeValues) {
    const struct {
        const char* name;
        const char* identifier;  // nullptr: not a site charset
        const char* mimeName;
    } cases[] = {
        {"utf-8", "UTF-8", "UTF-8"},
        {"CP866", "CP866", "IBM866"},
        {"+7_FIDO", "CP866", "IBM866"},
        {"IBMPC", "CP437", "IBM437"},
        {"latin-9", "LATIN-9", "ISO-8859-15"},
        {"LATIN-5", "LATIN-5", "ISO-8859-9"},
        {"CP1251", "CP1251", "windows-1251"},
        {"KOI8-R", nullptr, nullptr},
        {"", nullptr, nullptr},
        {"UTF-8 4", nullptr, nullptr},
    };
    // Case does not matter in a lookup, and aliases share one entry, as "+7_FIDO" and "CP866" do.
    // "UTF-8 4" is no name, because the level is cut off by fidoCharsetOfKludge and not here.
    for (const auto& c : cases) {
        auto found = fidoCharsetNamed(c.name);
        if (c.identifier == nullptr) {
            EXPECT_FALSE(found) << c.name;
            continue;
        }
        // Stops the test on an empty result, which the next two lines would otherwise dereference.
        ASSERT_TRUE(found) << c.name;
        EXPECT_STREQ(found->identifier, c.identifier) << c.name;
        EXPECT_STREQ(found->mimeName, c.mimeName) << c.name;
    }
    // The level in a kludge value is ignored, blanks around it too.
    EXPECT_STREQ(fidoCharsetOfKludge(" CP866 2")->identifier, "CP866");
    EXPECT_STREQ(fidoCharsetOfKludge("IBMPC 2")->identifier, "CP437");
    EXPECT_STREQ(fidoCharsetOfKludge("UTF-8 4")->identifier, "UTF-8");
    EXPECT_FALSE(fidoCharsetOfKludge("GARBAGE\x01 9"));
    EXPECT_FALSE(fidoCharsetOfKludge(""));
    EXPECT_EQ(chrsValue(*fidoCharsetNamed("UTF-8")), "UTF-8 4");
    EXPECT_EQ(chrsValue(*fidoCharsetNamed("CP866")), "CP866 2");
    EXPECT_EQ(chrsValue(*fidoCharsetNamed("ASCII")), "ASCII 1");
}

TEST(CharsetConversion, ConvertsKeepsAndReplaces) {
    const struct {
        const char* name;
        std::string input;
        const char* from;
        const char* to;
        std::string expected;
    } cases[] = {
        {"KOI8-R to UTF-8", "\xF0\xD2\xC9\xD7\xC5\xD4", "KOI8-R", "UTF-8",
         "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
        {"UTF-8 to CP866", "\xD0\x9F\xD1\x80\xD0\xB8", "UTF-8", "IBM866", "\x8F\xE0\xA8"},
        {"CP1251 to CP866", "\xCF\xF0\xE8", "windows-1251", "IBM866", "\x8F\xE0\xA8"},
        {"Latin-1 to UTF-8", "caf\xE9", "ISO-8859-1", "UTF-8", "caf\xC3\xA9"},
        {"a character the target lacks is transliterated", "\xE2\x80\x9Cq\xE2\x80\x9D",
         "UTF-8", "ISO-8859-1", "\"q\""},
        {"one the target cannot spell at all is a question mark", "a\xE4\xB8\xADz", "UTF-8",
         "IBM866", "a?z"},
        {"invalid UTF-8 into UTF-8: each bad byte one question mark",
         "a\xC3(b\xED\xA0\x80\xFF", "UTF-8", "UTF-8", "a?(b????"},
        {"invalid UTF-8 into CP866 goes on after the bad byte", "x\xFFy\xD0\x9F", "UTF-8",
         "IBM866", "x?y\x8F"},
        {"a multibyte character cut at the end", "ab\xE2\x82", "UTF-8", "UTF-8", "ab??"},
        {"invalid input of a multibyte charset", "a\x82\xFF" "b", "SHIFT_JIS", "UTF-8", "a??b"},
        {"ASCII passes between ASCII-compatible sets untouched", "plain text", "KOI8-R",
         "IBM866", "plain text"},
        {"UTF-16 is not ASCII and is converted", std::string("a\0b\0", 4), "UTF-16LE", "UTF-8",
         "ab"},
        {"an unknown source charset keeps valid target bytes", "caf\xC3\xA9\xFF", "X-NONSENSE",
         "UTF-8", "caf\xC3\xA9?"},
        {"a source name that is not a plain name is never given to iconv", "\xE9", "UTF-8//IGNORE",
         "UTF-8", "?"},
        {"an unknown target gives ASCII only", "a\xC3\xA9", "UTF-8", "X-NONSENSE", "a??"},
        {"empty", "", "KOI8-R", "UTF-8", ""},
    };
    for (const auto& c : cases) {
        // The prefix shows that the result is appended and that earlier contents of the string
        // stay.
        std::string out = "kept:";
        convertCharset(c.input, c.from, c.to, out);
        EXPECT_EQ(out, "kept:" + c.expected) << c.name;
    }
}

TEST(CharsetConversion, OutputIsAlwaysValidUtf8) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    // Doubled so that the high bytes at the end of the first half are also followed by something,
    // 0xFF by 0x00.
    bytes += bytes;
    for (const char* from : {"UTF-8", "ISO-8859-1", "IBM866", "KOI8-R", "SHIFT_JIS", "US-ASCII",
                             "X-NONSENSE"}) {
        std::string out;
        convertCharset(bytes, from, "UTF-8", out);
        EXPECT_TRUE(isValidUtf8(out)) << from;
    }
}

TEST(CharsetConversion, LongInputIsConvertedWhole) {
    // Longer than iconv's output buffer, with a bad byte at the seam.
    std::string input(5000, 'x');
    input += "\xFF";
    input += std::string(5000, '\xE9');
    std::string out;
    convertCharset(input, "ISO-8859-1", "UTF-8", out);
    // 0xFF is a letter in ISO-8859-1, so it takes two bytes like each of the 5000 after it: 15002
    // in all. Read as US-ASCII, the same 5001 bytes are bad and give one question mark each.
    EXPECT_EQ(out.size(), 5000u + 2 + 10000u);
    out.clear();
    convertCharset(input, "US-ASCII", "UTF-8", out);
    EXPECT_EQ(out, std::string(5000, 'x') + std::string(5001, '?'));
}

TEST(CharsetConversion, Utf8Validity) {
    EXPECT_TRUE(isValidUtf8(""));
    EXPECT_TRUE(isValidUtf8("\xD0\x9F\xF0\x9F\x98\x80"));
    EXPECT_FALSE(isValidUtf8("\xC0\xAF"));          // overlong
    EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(isValidUtf8("\xF4\x90\x80\x80"));  // past U+10FFFF
    EXPECT_FALSE(isValidUtf8("\xE2\x82"));          // cut
    EXPECT_TRUE(isAscii("abc"));
    EXPECT_FALSE(isAscii("ab\x80"));
    EXPECT_TRUE(isKnownCharset("koi8-r"));
    EXPECT_FALSE(isKnownCharset("x-nonsense"));
    // A suffix after the name would be read by iconv as an option, so such a name counts as
    // unknown.
    EXPECT_FALSE(isKnownCharset("utf-8//translit"));
}

TEST(CharsetConversion, PrefixEndsOnACharacterBoundary) {
    // The characters start at 0, 1, 2, 4 and 7 and the text ends at 11. A limit of 5 falls inside
    // the euro sign, which fills 4 to 6, so the cut moves back to 4; a limit past the end gives
    // the length, 11.
    const std::string text = "ab\xD0\x9F\xE2\x82\xAC\xF0\x9F\x98\x80";  // a b П € 😀
    const struct {
        size_t max;
        size_t expected;
    } cases[] = {{0, 0}, {2, 2}, {3, 2}, {4, 4}, {5, 4}, {6, 4}, {7, 7},
                 {8, 7}, {9, 7}, {10, 7}, {11, 11}, {50, 11}};
    for (const auto& c : cases)
        EXPECT_EQ(prefixOnCharBoundary(text, c.max, "UTF-8"), c.expected) << c.max;
    // Single-byte sets cut anywhere; malformed UTF-8 is cut where asked.
    EXPECT_EQ(prefixOnCharBoundary(text, 3, "IBM866"), 3u);
    // Stepping back over continuation bytes finds no lead byte they could belong to, so the limit
    // itself is the answer.
    EXPECT_EQ(prefixOnCharBoundary("a\x80\x80\x80\x80", 3, "UTF-8"), 3u);
}

}  // namespace
}  // namespace tanvik
