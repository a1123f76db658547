// Encoded words in header values, checked against an independent decoder:
// python3's email package (default policy) reads the same values and the
// headers the encoder writes.
#include "mime/encoded_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mime/charset_conversion.h"
#include "test_support.h"

namespace tanvik {
namespace {

// Tells whether the tests that compare with python3 can run; without it they are skipped, not
// failed. The static keeps the answer, so the probe starts python once per test process.
bool havePython() {
    static const bool have =
        test::runProgram({"python3", "-c", "import email.headerregistry"}, "/").exitCode == 0;
    return have;
}

// Runs `script` over `records` (each ended by a NUL byte on its input) and
// returns the NUL-ended records it writes; an error text in the first when
// it fails.
std::vector<std::string> runPython(const char* script, const std::vector<std::string>& records) {
    // The records share one input stream, so a record must not hold a NUL byte itself: it would
    // arrive as two and shift all later answers by one.
    std::string input;
    for (const std::string& r : records) input += r + '\0';
    test::RunResult run = test::runProgram({"python3", "-c", script}, "/", input);
    // The caller expects one answer per record, so this single error text fails its size check and
    // is printed there as element 0.
    if (run.exitCode != 0) return {"python3 failed: " + run.err};
    std::vector<std::string> out;
    size_t start = 0;
    // Cuts at each NUL: "a\0b\0" gives "a" and "b". Text after the last NUL is an unfinished
    // record and is dropped.
    for (size_t nul; (nul = run.out.find('\0', start)) != std::string::npos; start = nul + 1) {
        out.push_back(run.out.substr(start, nul - start));
    }
    return out;
}

// Each record "RAWCHARSET \1 VALUE": the value as a Subject read by the
// email package. Raw bytes are first read as UTF-8 when they are valid
// UTF-8, else in RAWCHARSET; a replacement character counts as "?".
const char* const kSubjectReader = R"(
import sys
from email import message_from_string, policy
for record in sys.stdin.buffer.read().split(b"\0")[:-1]:
    charset, _, raw = record.partition(b"\1")
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        text = raw.decode(charset.decode())
    msg = message_from_string("Subject: " + text + "\n\n", policy=policy.default)
    value = str(msg["Subject"]).replace("\ufffd", "?")
    sys.stdout.buffer.write(value.encode("utf-8") + b"\0")
)";

// All values go to python in one run, and the answers are matched to the cases by position. The
// raw charset may stay empty for values that are pure ASCII or valid UTF-8, since the script turns
// to it only when reading as UTF-8 fails.
TEST(DecodeHeaderText, ReadsRealWorldHeadersAsTheEmailPackageDoes) {
    if (!havePython()) GTEST_SKIP() << "python3 with its email package is not here";
    const struct {
        const char* name;
        std::string value;
        std::string rawCharset;
    } cases[] = {
        {"UTF-8 Q with underscores for blanks", "=?UTF-8?Q?Gr=C3=BC=C3=9Fe_aus_M=C3=BCnchen?=", ""},
        {"UTF-8 B in lower case", "=?utf-8?b?0J/RgNC40LLQtdGCLCDQvNC40YA=?=", ""},
        {"ISO-8859-1 word before plain text", "=?ISO-8859-1?Q?Andr=E9?= Pirard", ""},
        {"ISO-8859-15 euro sign", "=?iso-8859-15?q?Preis_10_=A4?=", ""},
        {"KOI8-R B", "=?KOI8-R?B?8NLJ18XU?=", ""},
        {"windows-1251 B", "=?windows-1251?B?z/Do4uXy?=", ""},
        {"the charset name Outlook gives Korean", "=?ks_c_5601-1987?B?x9GxucH2?=", ""},
        {"adjacent words: the blanks between them go",
         "=?UTF-8?Q?Gr=C3=BC?= =?UTF-8?Q?=C3=9Fe?=  \t =?UTF-8?Q?_aus?=", ""},
        {"adjacent words on folded lines", "=?UTF-8?Q?caf=C3=A9?=\n =?UTF-8?Q?_cr=C3=A8me?=", ""},
        {"adjacent words in different charsets", "=?ISO-8859-1?Q?=E9?= =?KOI8-R?B?8A==?=", ""},
        {"mixed text and words keep their blanks",
         "Re: =?UTF-8?Q?caf=C3=A9?= au  lait =?UTF-8?Q?=C3=A0?= la carte", ""},
        {"a word against other text", "a=?UTF-8?Q?b?=c", ""},
        {"a language suffix on the charset", "=?UTF-8*de?Q?Stra=C3=9Fe?=", ""},
        {"a character cut between two adjacent words", "=?UTF-8?B?0J/R?= =?UTF-8?B?gNC4?=", ""},
        {"padded B words in a row", "=?UTF-8?B?0J8=?= =?UTF-8?B?0YDQvA==?= =?utf-8?b?YQ==?=", ""},
        {"a character cut between padded B words", "=?UTF-8?B?0A==?= =?UTF-8?B?nw==?=", ""},
        {"adjacent B words, the first ending in padding",
         "=?UTF-8?B?0J7Rh9C10L3RjCDRgtC10LzQsCA=?=\n =?UTF-8?B?0L4g?= =?UTF-8?B?0LLQtSDQuA==?=\n"
         " =?UTF-8?Q?_x?=",
         ""},
        {"a character cut at the end of a word", "=?UTF-8?Q?=D0?= x", ""},
        {"unterminated word", "=?UTF-8?Q?abc def", ""},
        {"unterminated B word at the end", "=?UTF-8?B?0J/RgNC4?", ""},
        {"an encoding that is neither B nor Q", "=?UTF-8?X?abc?=", ""},
        {"a lone =? in text", "50% =? off ?= today", ""},
        {"word openings inside a word", "=?UTF-8?Q?=?UTF-8?Q?=?UTF-8?Q?", ""},
        {"a question mark inside the encoded text", "=?UTF-8?Q?a?b?= c", ""},
        {"a malformed word between words", "=?UTF-8?Q?a?= =?bad =?UTF-8?Q?b?=", ""},
        {"raw UTF-8",
         "Gr\xC3\xBC\xC3\x9F"
         "e aus K\xC3\xB6ln",
         "ISO-8859-1"},
        {"raw Latin-1",
         "Gr\xFC\xDF"
         "e aus K\xF6ln",
         "ISO-8859-1"},
        {"raw CP866", "\x8F\xE0\xA8\xA2\xA5\xE2 =?UTF-8?Q?=D0=BC=D0=B8=D1=80?=", "IBM866"},
        {"the empty string", "", ""},
    };
    std::vector<std::string> records;
    // The script splits at the first \1, so the charset name must not contain that byte; the value
    // may.
    for (const auto& c : cases) records.push_back(c.rawCharset + "\1" + c.value);
    std::vector<std::string> expected = runPython(kSubjectReader, records);
    // Has to stop the test, because the loop below indexes the answers by case number.
    ASSERT_EQ(expected.size(), std::size(cases)) << expected[0];
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::string got = decodeHeaderText(cases[i].value, cases[i].rawCharset);
        EXPECT_EQ(got, expected[i]) << cases[i].name;
        // Checked apart from the comparison, as decodeHeaderText promises valid UTF-8 whatever the
        // header held.
        EXPECT_TRUE(isValidUtf8(got)) << cases[i].name;
    }
}

// The expected texts are written out by hand, because here the decoder departs from the email
// package on purpose or the value cannot be sent to it: the case with a NUL byte would be split by
// runPython. That value needs its explicit length of 15, 13 for the word and one each for the NUL
// and the "b", or the literal would end at the NUL.
TEST(DecodeHeaderText, KeepsWhatCannotBeReadAsText) {
    const struct {
        const char* name;
        std::string value;
        std::string rawCharset;
        std::string decoded;
    } cases[] = {
        // The email package reads such a word's bytes as ASCII; a reader
        // sees more in the word itself than in a guess.
        {"a word in a charset that does not exist", "=?X-UNKNOWN?Q?abc?= def", "",
         "=?X-UNKNOWN?Q?abc?= def"},
        {"a word in an unknown charset between words that are read",
         "=?UTF-8?B?0J/RgNC4?= =?X-NONE?Q?=E9?= =?UTF-8?Q?a?=", "",
         "\xD0\x9F\xD1\x80\xD0\xB8 =?X-NONE?Q?=E9?= a"},
        {"a charset name with iconv options", "=?UTF-8//TRANSLIT?Q?a?=", "",
         "=?UTF-8//TRANSLIT?Q?a?="},
        {"bytes that are not valid in the word's charset", "=?UTF-8?B?/w==?= x", "", "? x"},
        {"raw 8-bit bytes in an unknown charset", "caf\xE9 =?UTF-8?Q?a?=", "X-NONE", "caf? a"},
        {"raw 8-bit bytes and no charset named", "caf\xE9", "", "caf?"},
        {"a NUL byte stays where it is", std::string("=?UTF-8?Q?a?=\0b", 15), "",
         std::string("a\0b", 3)},
        {"plain ASCII", "Re: plain subject", "IBM866", "Re: plain subject"},
    };
    for (const auto& c : cases) {
        std::string got = decodeHeaderText(c.value, c.rawCharset);
        EXPECT_EQ(got, c.decoded) << c.name;
        EXPECT_TRUE(isValidUtf8(got)) << c.name;
    }
}

// Hostile values: each must come back as valid UTF-8 (and at all: a value
// that made the decoder take quadratic time would stall the run).
TEST(DecodeHeaderText, HostileValuesGiveValidUtf8) {
    // Each word decodes to one two-byte letter, which gives the minimum of 200000 bytes even if
    // the blanks between the words go.
    std::string manyWords;
    for (int i = 0; i < 100000; ++i) manyWords += "=?UTF-8?Q?=C3=A9?= ";
    // "0J/R" stands for the bytes D0 9F D1: one whole letter and the first byte of another. The
    // next word starts with D0, which cannot complete it, so the joined bytes are broken at every
    // seam.
    std::string manyCutWords;
    for (int i = 0; i < 100000; ++i) manyCutWords += "=?UTF-8?B?0J/R?=";
    // The number makes every charset name different, so remembering the last unknown name would
    // not spare a lookup. Words in unknown charsets stay as written, at 12 characters or more
    // each.
    std::string manyUnknown;
    for (int i = 0; i < 100000; ++i) manyUnknown += "=?X-" + std::to_string(i) + "?Q?a?= ";
    std::string longWord = "=?UTF-8?B?";
    // 300000 groups of four characters decode to three bytes each. The cut letter at the end of a
    // group turns into a one-byte question mark, so the size stays at 900000.
    for (int i = 0; i < 300000; ++i) longWord += "0J/R";
    longWord += "?=";
    std::string manyOpenings;
    // An opening is ten characters long, so the minimum of 1000000 asks for the whole input back.
    // Searching to the end of the value for a closing mark from each opening would take quadratic
    // time.
    for (int i = 0; i < 100000; ++i) manyOpenings += "=?UTF-8?Q?";
    std::string manyBroken;
    // The blank inside keeps this from being an encoded word. Decoded, each would shrink from 17
    // characters to five at most, well below the minimum size asked for.
    for (int i = 0; i < 100000; ++i) manyBroken += "=?UTF-8?Q?ab c?= ";
    const struct {
        const char* name;
        // A reference, so that strings of a megabyte and more are not copied into the table; they
        // are declared above it and outlive it.
        const std::string& value;
        size_t minimumSize;
    } cases[] = {
        {"100,000 words", manyWords, 200000},
        {"100,000 adjacent words each cut inside a character", manyCutWords, 200000},
        {"100,000 words in unknown charsets", manyUnknown, 1000000},
        {"a word of 1.2 MB", longWord, 900000},
        {"100,000 word openings never closed", manyOpenings, 1000000},
        {"100,000 words cut by blanks", manyBroken, 1300000},
    };
    for (const auto& c : cases) {
        std::string got = decodeHeaderText(c.value, "ISO-8859-1");
        EXPECT_TRUE(isValidUtf8(got)) << c.name;
        EXPECT_GE(got.size(), c.minimumSize) << c.name;
    }

    // Random bytes around word fragments: a fixed sequence, so that a
    // failure comes back every time.
    const char* const kPieces[] = {"=?",   "?=", "?Q?", "?B?",  "UTF-8", "=C3",  "=A9",    "=D0",
                                   "0J/R", "_",  " ",   "\xC3", "\xA9",  "\xFF", "KOI8-R", "?"};
    // Unsigned arithmetic wraps by definition, so the sequence is the same wherever unsigned has
    // 32 bits. The pieces are picked from the upper half of the state because the low bits of such
    // a generator repeat after a few steps.
    unsigned state = 12345;
    for (int round = 0; round < 2000; ++round) {
        std::string value;
        for (int i = 0; i < 12; ++i) {
            state = state * 1103515245u + 12345u;
            value += kPieces[(state >> 16) % std::size(kPieces)];
        }
        // Run with and without a raw charset, since stray 8-bit bytes are converted in the first
        // case and replaced in the second.
        EXPECT_TRUE(isValidUtf8(decodeHeaderText(value, "ISO-8859-1"))) << value;
        EXPECT_TRUE(isValidUtf8(decodeHeaderText(value, ""))) << value;
    }
}

// ---------------------------------------------------------------- encoding

// Each record "PLACE \1 CHARSET \1 HEADER": the header ("Subject",
// "From: addr (comment)" or "To: phrase <addr>", folded) read back by the
// email package, then "\1" and one line per fault found: the address lost,
// an encoded word longer than 75 characters, a character of CHARSET cut
// off, or a character in a Q word that RFC 2047 section 5 does not allow at
// PLACE. The display name of the default policy keeps the blanks between
// adjacent encoded words, so the phrase is read with decode_header.
const char* const kHeaderReader = R"(
import re, sys
from email import message_from_string, policy
from email.header import decode_header, make_header
ALLOWED = {
    "text": set(chr(c) for c in range(33, 127)) - set("=?_"),
    "comment": set(chr(c) for c in range(33, 127)) - set("=?_()\"\\"),
    "phrase": set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!*+-/"),
}
def comments(token, found):
    if getattr(token, "token_type", None) == "comment":
        found.append(token.content)
    elif isinstance(token, list):
        for t in token:
            comments(t, found)
    return found
for record in sys.stdin.buffer.read().split(b"\0")[:-1]:
    place, charset, header = record.decode("ascii").split("\1")
    msg = message_from_string(header + "\n", policy=policy.default)
    if place == "text":
        value = str(msg["Subject"])
    elif place == "comment":
        value = str(make_header(decode_header(comments(msg["From"]._parse_tree, [])[0])))
    else:
        unfolded = header.replace("\n", "")
        value = str(make_header(decode_header(unfolded[4:unfolded.rindex(" <")])))
    faults = []
    for name in ("From", "To"):
        if msg[name] is not None and [a.addr_spec for a in msg[name].addresses] != ["joe@example.org"]:
            faults.append("address lost: " + str(msg[name].addresses))
    for word in re.finditer(r"=\?([^?]*)\?([QqBb])\?([^?]*)\?=", header):
        if len(word.group(0)) > 75:
            faults.append("longer than 75: " + word.group(0))
        if word.group(1) != charset:
            faults.append("charset " + word.group(1))
        if word.group(2) in "Qq":
            for c in word.group(3):
                if c not in ALLOWED[place] and c not in "=_":
                    faults.append("Q character %r in %s" % (c, word.group(0)))
        try:
            decode_header(word.group(0))[0][0].decode(charset, "strict")
        except UnicodeDecodeError:
            faults.append("a character cut: " + word.group(0))
    out = value + "\1" + "\n".join(faults)
    sys.stdout.buffer.write(out.encode("utf-8") + b"\0")
)";

// The names must match the keys of ALLOWED in kHeaderReader, which also chooses by them how to
// read the header. A new WordPlace needs an entry in both, and a header in headerLineFor.
const char* placeName(WordPlace place) {
    switch (place) {
        case WordPlace::kText:
            return "text";
        case WordPlace::kComment:
            return "comment";
        case WordPlace::kPhrase:
            return "phrase";
    }
    return "";
}

// The header line the encoded `words` go into at `place`, before folding.
std::string headerLineFor(WordPlace place, const std::string& words) {
    switch (place) {
        case WordPlace::kText:
            return "Subject: " + words;
        case WordPlace::kComment: {
            // Quoted pairs as the gateway writes its comments; the encoded
            // words hold none of these characters.
            std::string escaped;
            for (char c : words) {
                // Without the backslash, a parenthesis left in plain words could end the comment
                // early, and the rest would be read as part of the address.
                if (c == '(' || c == ')' || c == '\\') escaped += '\\';
                escaped += c;
            }
            return "From: joe@example.org (" + escaped + ")";
        }
        case WordPlace::kPhrase:
            return "To: " + words + " <joe@example.org>";
    }
    return "";
}

// Lines of a folded header: each at most 76 characters where a blank lets
// it be, none empty or blank-only, the last ended by "\n".
std::vector<std::string> foldFaults(const std::string& folded) {
    // Returns the faults as texts instead of failing by itself, so the caller can compare with an
    // empty list and see in the output what was wrong.
    std::vector<std::string> faults;
    if (folded.empty() || folded.back() != '\n') faults.push_back("no line end at the end");
    size_t start = 0;
    for (size_t end; (end = folded.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = folded.substr(start, end - start);
        if (line.find_first_not_of(" \t") == std::string::npos) {
            faults.push_back("empty or blank-only line");
        }
        // The search starts at 1 because the blank that begins a continuation line is no place to
        // fold again: a blank and 80 letters pass. The blank after a header name does count, so
        // "Subject: " with 80 letters is reported although foldHeaderLine may not break there;
        // callers need first words that fit.
        if (line.size() > 76 && line.find_first_of(" \t", 1) != std::string::npos) {
            faults.push_back("line of " + std::to_string(line.size()) + ": " + line);
        }
    }
    return faults;
}

// Takes the whole way out and back: the UTF-8 text is converted to the header's charset, encoded,
// put into a header line, folded, and read again by python, which returns the text and its list of
// faults. A text must be fully spellable in its charset, or convertCharset would put question
// marks in it and the comparison would fail.
TEST(EncodeWords, HeadersReadBackAsTheOriginalText) {
    if (!havePython()) GTEST_SKIP() << "python3 with its email package is not here";
    const std::string cyrillic =
        "Re: \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80! "
        "\xD0\xAD\xD1\x82\xD0\xBE \xD0\xB4\xD0\xBB\xD0\xB8\xD0\xBD\xD0\xBD\xD0\xB0\xD1\x8F "
        "\xD1\x82\xD0\xB5\xD0\xBC\xD0\xB0 \xD1\x81\xD0\xBE\xD0\xBE\xD0\xB1\xD1\x89\xD0\xB5"
        "\xD0\xBD\xD0\xB8\xD1\x8F, \xD0\xBA\xD0\xBE\xD1\x82\xD0\xBE\xD1\x80\xD0\xB0\xD1\x8F "
        "\xD0\xBD\xD0\xB5 \xD0\xBF\xD0\xBE\xD0\xBC\xD0\xB5\xD1\x89\xD0\xB0\xD0\xB5\xD1\x82"
        "\xD1\x81\xD1\x8F \xD0\xB2 \xD0\xBE\xD0\xB4\xD0\xBD\xD1\x83 \xD1\x81\xD1\x82\xD1\x80"
        "\xD0\xBE\xD0\xBA\xD1\x83 (\xD0\xB8 \xD0\xB5\xD1\x89\xD1\x91 \xD0\xBD\xD0\xB5\xD0\xBC"
        "\xD0\xBD\xD0\xBE\xD0\xB3\xD0\xBE)";
    // The loop builds 234 bytes without a single blank. In base64 that is 312 characters, far over
    // the 75 an encoded word may have, so the encoder has to split inside the run and do so
    // between the three-byte characters.
    std::string cjk;
    for (int i = 0; i < 6; ++i) {
        cjk +=
            "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE4\xBB\xB6\xE5\x90\x8D\xE3\x81"
            "\xAF\xE3\x81\xA8\xE3\x81\xA6\xE3\x82\x82\xE9\x95\xB7\xE3\x81\x84\xE3\x80\x82";
    }
    const std::string emoji = "Party \xF0\x9F\x8E\x89\xF0\x9F\x8E\x89 tonight \xF0\x9F\x8E\x89";
    // Everything that means something inside an encoded word or a comment is in here as plain
    // text: "=", "?", "_", quotes, parentheses and a backslash. An underscore that is not escaped
    // in a Q word would come back as a blank.
    const std::string latin =
        "Gr\xC3\xBC\xC3\x9F"
        "e aus K\xC3\xB6ln (am Rhein), "
        "\"=?x?=\" 100% _unter_strich_ a\\b";
    // Double blanks, a tab and trailing blanks get lost easily, because a reader drops the blanks
    // between adjacent encoded words; to survive there they have to be inside a word.
    const std::string blanks = "a  \xC3\x84  b \xC3\x96\t\xC3\x9C  ";
    const std::string name = "J\xC3\xB6rg M\xC3\xBCller, Sr. (K\xC3\xB6ln)";
    const std::string russianName =
        "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD \xD0\x9F\xD0\xB5\xD1\x82"
        "\xD1\x80\xD0\xBE\xD0\xB2";
    // No 8-bit character, but the comma, dot, quotes and parentheses are not allowed bare in a
    // phrase, so being ASCII is not enough to leave the text alone.
    const std::string ascii = "Smith, John Q. (\"Jack\")";
    const struct {
        const char* name;
        std::string text;  // UTF-8
        const char* charset;
        WordPlace place;
    } cases[] = {
        {"long Cyrillic subject in UTF-8", cyrillic, "UTF-8", WordPlace::kText},
        {"long Cyrillic subject in IBM866", cyrillic, "IBM866", WordPlace::kText},
        {"long Cyrillic subject in windows-1251", cyrillic, "windows-1251", WordPlace::kText},
        {"long CJK subject", cjk, "UTF-8", WordPlace::kText},
        {"four-byte characters", emoji, "UTF-8", WordPlace::kText},
        {"specials, underscores and a fake word in Latin-1", latin, "ISO-8859-1", WordPlace::kText},
        {"runs of blanks and tabs", blanks, "UTF-8", WordPlace::kText},
        {"long Cyrillic comment", cyrillic, "UTF-8", WordPlace::kComment},
        {"comment with parentheses and quotes", latin, "UTF-8", WordPlace::kComment},
        {"comment name in IBM866", russianName, "IBM866", WordPlace::kComment},
        {"phrase with specials", name, "UTF-8", WordPlace::kPhrase},
        {"phrase in windows-1251", russianName, "windows-1251", WordPlace::kPhrase},
        {"long CJK phrase", cjk, "UTF-8", WordPlace::kPhrase},
        {"ASCII phrase that needs quoting", ascii, "UTF-8", WordPlace::kPhrase},
        {"ASCII subject with a fake word", "Re: =?UTF-8?Q?not_a_word?= here", "UTF-8",
         WordPlace::kText},
    };
    std::vector<std::string> records;
    std::vector<std::string> folded;
    for (const auto& c : cases) {
        std::string bytes;
        convertCharset(c.text, "UTF-8", c.charset, bytes);
        std::string words = encodeWords(bytes, c.charset, c.place);
        // Kept beside the record because the folded text is needed again below, for the fold check
        // and for the failure messages.
        folded.push_back(foldHeaderLine(headerLineFor(c.place, words)));
        records.push_back(std::string(placeName(c.place)) + "\1" + c.charset + "\1" +
                          folded.back());
    }
    std::vector<std::string> read = runPython(kHeaderReader, records);
    ASSERT_EQ(read.size(), std::size(cases)) << read[0];
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        // Divides an answer into the text read back and the faults. None of the texts contains \1,
        // so the first one is the separator.
        size_t split = read[i].find('\1');
        ASSERT_NE(split, std::string::npos) << c.name;
        EXPECT_EQ(read[i].substr(0, split), c.text) << c.name << "\n" << folded[i];
        // An empty rest means that the script found no fault: the address survived, and the words
        // kept to the length, the charset and the characters allowed at their place.
        EXPECT_EQ(read[i].substr(split + 1), "") << c.name << "\n" << folded[i];
        EXPECT_EQ(foldFaults(folded[i]), std::vector<std::string>{}) << c.name;
    }
}

TEST(EncodeWords, PlainAsciiStaysAsItIs) {
    // The flag says whether the text may go out as it stands. What is fine in a subject can need
    // encoding in a phrase, where a comma would separate two addresses. Text that looks like an
    // encoded word is encoded as well, since a reader would decode it and show something else.
    const struct {
        const char* name;
        std::string text;
        WordPlace place;
        bool unchanged;
    } cases[] = {
        {"subject", "Re: a plain subject (with parentheses), 100%", WordPlace::kText, true},
        {"comment: the caller quotes its specials", "Joe (the) \"Boss\"", WordPlace::kComment,
         true},
        {"phrase of atoms", "John Smith", WordPlace::kPhrase, true},
        {"the empty text", "", WordPlace::kText, true},
        {"phrase with a comma", "Smith, John", WordPlace::kPhrase, false},
        {"phrase with a dot", "John Q. Public", WordPlace::kPhrase, false},
        {"something that reads as an encoded word", "=?UTF-8?Q?x?=", WordPlace::kText, false},
        {"a control character",
         "a\x01"
         "b",
         WordPlace::kText, false},
    };
    for (const auto& c : cases) {
        std::string got = encodeWords(c.text, "UTF-8", c.place);
        EXPECT_EQ(got == c.text, c.unchanged) << c.name << ": " << got;
        // Holds for both kinds: changed or not, the text has to come back the same from the
        // decoder.
        EXPECT_EQ(decodeHeaderText(got, ""), c.text) << c.name;
    }
}

TEST(EncodeWords, OnlyTheWordsThatNeedItAreEncoded) {
    // "Re:" stays readable to the news readers that thread by it, and the
    // blanks between an encoded run and plain words stay outside the words.
    EXPECT_EQ(encodeWords("Re: caf\xE9 au lait", "ISO-8859-1", WordPlace::kText),
              "Re: =?ISO-8859-1?Q?caf=E9?= au lait");
    // Two neighbouring words need encoding, so they share one encoded word with the blank inside,
    // as a blank between two encoded words would vanish. The five bytes take 8 characters in B and
    // 11 in Q ("=E9t=E9_=E0"). For "caf\xE9" above it is the other way round, 6 in Q against 8 in
    // B, and there Q is expected.
    EXPECT_EQ(encodeWords("\xE9t\xE9 \xE0 Paris", "ISO-8859-1", WordPlace::kText),
              "=?ISO-8859-1?B?6XTpIOA=?= Paris");
    // Six letters would take 18 characters in Q, three for each, and take 8 in B.
    EXPECT_EQ(encodeWords("\x8F\xE0\xA8\xA2\xA5\xE2", "IBM866", WordPlace::kText),
              "=?IBM866?B?j+CooqXi?=");
}

// No fold may come between a header's name and the first word of its value,
// so that word has to fit after the longest name the words go under.
TEST(EncodeWords, TheFirstWordFitsOnTheFirstLine) {
    // The texts have no blanks, so nothing but the encoder's own splitting can make the first word
    // short enough. The longest names below take 14 characters with colon and blank, which leaves
    // 62 of the 76 for that word. Some literals are cut after \xE9 because a following "c" would
    // be read as one more hex digit.
    const struct {
        const char* text;
        const char* charset;
    } cases[] = {
        {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\xD1\x81\xD1\x82\xD0\xB2\xD1\x83"
         "\xD1\x8E\xD1\x89\xD0\xB8\xD0\xB9\xD0\xB4\xD0\xBB\xD0\xB8\xD0\xBD\xD0\xBD\xD1\x8B"
         "\xD0\xB9\xD0\xB7\xD0\xB0\xD0\xB3\xD0\xBE\xD0\xBB\xD0\xBE\xD0\xB2\xD0\xBE\xD0\xBA",
         "UTF-8"},
        {"\xEF\xE5\xF0\xE5\xE2\xEE\xE4\xF7\xE8\xEA\xEF\xE5\xF0\xE5\xE2\xEE\xE4\xF7\xE8\xEA"
         "\xEF\xE5\xF0\xE5\xE2\xEE\xE4\xF7\xE8\xEA\xEF\xE5\xF0\xE5\xE2\xEE\xE4\xF7\xE8\xEA"
         "\xEF\xE5\xF0\xE5\xE2\xEE\xE4\xF7\xE8\xEA\xEF\xE5\xF0\xE5\xE2\xEE\xE4\xF7\xE8\xEA",
         "windows-1251"},
        {"Caf\xE9"
         "caf\xE9"
         "caf\xE9"
         "caf\xE9"
         "caf\xE9"
         "caf\xE9"
         "caf\xE9"
         "caf\xE9"
         "caf\xE9"
         "caf\xE9"
         "caf\xE9"
         "caf\xE9"
         "caf\xE9"
         "caf\xE9",
         "ISO-8859-15"},
    };
    for (const auto& c : cases) {
        for (const char* name : {"X-Comment-To: ", "Organization: ", "Subject: "}) {
            std::string folded =
                foldHeaderLine(name + encodeWords(c.text, c.charset, WordPlace::kText));
            // The position of the first line end is the length of the first line.
            EXPECT_LE(folded.find('\n'), 76u) << folded;
            EXPECT_EQ(foldFaults(folded), std::vector<std::string>{}) << folded;
        }
    }
}

TEST(FoldHeaderLine, FoldsAtBlanksWithoutEmptyLines) {
    // With "Subject: " this makes 79 characters, already over the limit of 76. As the blank after
    // the name is no place to fold, the line stays that long and the break comes at the next
    // blank.
    const std::string words70(70, 'x');
    // A fold puts a line end in front of existing blanks and removes none, so four blanks before
    // "tail" are four blanks at the start of the next line. Line ends already in the value turn
    // into one blank per character, "\r\n\r\n" into four, so they cannot start a header of their
    // own. The empty line alone gets no line end.
    const struct {
        const char* name;
        std::string line;
        std::string folded;
    } cases[] = {
        {"a short line", "Subject: short", "Subject: short\n"},
        {"exactly 76 characters", "Subject: " + std::string(67, 'a'),
         "Subject: " + std::string(67, 'a') + "\n"},
        {"folded before the word that does not fit", "Subject: " + words70 + " tail",
         "Subject: " + words70 + "\n tail\n"},
        {"never right after the header name", "Subject: " + std::string(80, 'a') + " b",
         "Subject: " + std::string(80, 'a') + "\n b\n"},
        {"a run of blanks begins the next line", "Subject: " + words70 + "    tail",
         "Subject: " + words70 + "\n    tail\n"},
        {"trailing blanks make no blank line", "Subject: " + words70 + "     ",
         "Subject: " + words70 + "     \n"},
        {"line ends inside become blanks", "Subject: a\r\n\r\nb", "Subject: a    b\n"},
        {"the empty line", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(foldHeaderLine(c.line), c.folded) << c.name;
    }
}

TEST(FoldHeaderLine, UnfoldsToTheSameLine) {
    std::string line = "Subject:";
    // Word lengths run from 1 to 17 and every third gap has two blanks, so the limit is met at
    // many different places in a word or gap.
    for (int i = 0; i < 40; ++i) line += (i % 3 == 0 ? "  " : " ") + std::string(i % 17 + 1, 'w');
    std::string folded = foldHeaderLine(line);
    EXPECT_EQ(foldFaults(folded), std::vector<std::string>{});
    // Takes off the line end that closes the header; the ones erased next are the folds. What
    // remains must equal the input, blanks included.
    std::string unfolded = folded.substr(0, folded.size() - 1);
    std::erase(unfolded, '\n');
    EXPECT_EQ(unfolded, line);
    // Guards against a pass without any folding: the line has 389 characters, which need at least
    // six lines of 76.
    EXPECT_GT(std::count(folded.begin(), folded.end(), '\n'), 4);
}

}  // namespace
}  // namespace tanvik
