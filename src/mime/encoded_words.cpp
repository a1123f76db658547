#include "mime/encoded_words.h"

#include <gmime/gmime.h>

#include <strings.h>

#include <memory>
#include <vector>

#include "mime/charset_conversion.h"

namespace tanvik {

namespace {

// ---------------------------------------------------------------- decoding

void initialiseGMime() {
    static const bool initialised = [] {
        g_mime_init();
        return true;
    }();
    (void)initialised;
}

struct ParserOptionsFree {
    void operator()(GMimeParserOptions* options) const { g_mime_parser_options_free(options); }
};
using ParserOptions = std::unique_ptr<GMimeParserOptions, ParserOptionsFree>;

// GMime's default (loose) RFC 2047 mode is kept: it joins adjacent words
// and reads words that stand against other text, as the news readers on the
// far side do. Raw 8-bit text reaches GMime as UTF-8 only (GMime drops the
// bytes that none of its fallback charsets reads), so UTF-8 is the one
// fallback it needs.
ParserOptions parserOptions() {
    ParserOptions options(g_mime_parser_options_new());
    const char* fallbacks[] = {"UTF-8", nullptr};
    g_mime_parser_options_set_fallback_charsets(options.get(), fallbacks);
    return options;
}

bool isUtf8Name(std::string_view name) {
    return name.size() >= 4 && strncasecmp(name.data(), "UTF", 3) == 0 &&
           (name.substr(3) == "-8" || name.substr(3) == "8");
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The end of the RFC 2047 encoded word "=?charset?E?text?=" at `at` (the
// offset just past its "?="), 0 when none stands there. The charset is
// written to `charset` (without an RFC 2231 language suffix).
size_t encodedWordEnd(std::string_view s, size_t at, std::string_view& charset) {
    if (s.compare(at, 2, "=?") != 0) return 0;
    size_t p = at + 2;
    const size_t nameStart = p;
    while (p < s.size() && s[p] != '?' && !isBlank(s[p]) &&
           static_cast<unsigned char>(s[p]) > 0x20 && static_cast<unsigned char>(s[p]) < 0x7F) {
        ++p;
    }
    if (p == nameStart || p + 3 > s.size() || s[p] != '?') return 0;
    charset = s.substr(nameStart, p - nameStart);
    charset = charset.substr(0, charset.find('*'));
    char encoding = s[p + 1];
    if ((encoding != 'B' && encoding != 'b' && encoding != 'Q' && encoding != 'q') ||
        s[p + 2] != '?') {
        return 0;
    }
    p += 3;
    while (p < s.size() && s[p] != '?' && !isBlank(s[p])) ++p;
    if (s.compare(p, 2, "?=") != 0) return 0;
    return p + 2;
}

void decodeStretch(std::string_view value, GMimeParserOptions* options, std::string& out) {
    if (value.empty()) return;
    std::string text(value);
    char* decoded = g_mime_utils_header_decode_text(options, text.c_str());
    if (decoded != nullptr) {
        out += decoded;
        g_free(decoded);
    }
}

// GMime also joins the base64 text of adjacent B words before it decodes
// it, and stops at the padding of the first: "=?UTF-8?B?0L4=?=
// =?UTF-8?B?0L4g?=" loses its second word, and so does every long subject
// that other software folded into words of whole characters. A padded word
// ends on a whole byte, so the stretch ends after it and the blanks up to
// the next word (which adjacent words drop) go.
bool endsInPadding(std::string_view word) {
    size_t mark = word.find('?', 2);
    return mark != std::string_view::npos && mark + 1 < word.size() &&
           (word[mark + 1] == 'B' || word[mark + 1] == 'b') && word.size() >= 3 &&
           word[word.size() - 3] == '=';
}

// GMime reads a word in a charset it cannot convert from as if it were raw
// 8-bit text, and in its loose mode takes "=?" for the start of a word that
// the rules do not allow ("=?UTF-8?Q?=?UTF-8?Q?" loses characters): both
// are kept as the text they are (RFC 2047 section 6.2), and the stretches
// between them go to GMime one by one.
void decodePiece(std::string_view value, GMimeParserOptions* options, std::string& out) {
    size_t stretch = 0;
    size_t at = value.find("=?");
    while (at != std::string_view::npos) {
        std::string_view charset;
        size_t end = encodedWordEnd(value, at, charset);
        if (end == 0) end = at + 2;
        if (end == at + 2 || !isKnownCharset(charset)) {
            decodeStretch(value.substr(stretch, at - stretch), options, out);
            out.append(value.substr(at, end - at));
            stretch = end;
        } else if (endsInPadding(value.substr(at, end - at))) {
            size_t next = end;
            while (next < value.size() && isBlank(value[next])) ++next;
            std::string_view nextCharset;
            if (encodedWordEnd(value, next, nextCharset) != 0 && isKnownCharset(nextCharset)) {
                decodeStretch(value.substr(stretch, end - stretch), options, out);
                stretch = end = next;
            }
        }
        at = value.find("=?", end);
    }
    decodeStretch(value.substr(stretch), options, out);
}

// ---------------------------------------------------------------- encoding

// RFC 2047 allows words of 75 characters; these are shorter so that the
// first one still fits on the header's first line (76 characters) after the
// longest name the gateway writes them under, "X-Comment-To: " and
// "Organization: ", where no fold may come before it.
constexpr size_t kMaxWordLength = 62;
constexpr size_t kMaxLineLength = 76;

bool isAtext(char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    for (char special : std::string_view("!#$%&'*+-/=?^_`{|}~")) {
        if (c == special) return true;
    }
    return false;
}

// Whether the blank-free word `word` may stand as it is at `place`. A word
// that holds "=?" could be read as an encoded word, so it is encoded too.
bool wordStandsAsItIs(std::string_view word, WordPlace place) {
    if (word.find("=?") != std::string_view::npos) return false;
    for (char c : word) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x21 || byte > 0x7E) return false;
        if (place == WordPlace::kPhrase && !isAtext(c)) return false;
    }
    return true;
}

// The characters that may stand for themselves inside a Q-encoded word
// (RFC 2047 section 5); the blank is written "_".
bool isQLiteral(unsigned char c, WordPlace place) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!':
        case '*':
        case '+':
        case '-':
        case '/':
            return true;
        case '=':
        case '?':
        case '_':
            return false;
        case '(':
        case ')':
        case '"':
        case '\\':
            return place == WordPlace::kText;
        default:
            return place != WordPlace::kPhrase && c > 0x20 && c < 0x7F;
    }
}

size_t qLength(unsigned char c, WordPlace place) {
    return c == ' ' || isQLiteral(c, place) ? 1 : 3;
}

void appendQ(unsigned char c, WordPlace place, std::string& out) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (c == ' ') {
        out += '_';
    } else if (isQLiteral(c, place)) {
        out += static_cast<char>(c);
    } else {
        out += '=';
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
    }
}

void appendBase64(std::string_view bytes, std::string& out) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                     static_cast<unsigned char>(bytes[i + 1]) << 8 |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
}

// The length of the character at `text[at]`: a well-formed UTF-8 sequence
// in a UTF-8 text, else one byte.
size_t charLength(std::string_view text, size_t at, bool utf8) {
    if (!utf8) return 1;
    size_t next = at + 1;
    while (next < text.size() && next - at < 4 &&
           (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) {
        ++next;
    }
    size_t length = next - at;
    return isValidUtf8(text.substr(at, length)) ? length : 1;
}

// `run` as encoded words, Q or B whichever is shorter, each at most 75
// characters and none ending inside a character.
void encodeRun(std::string_view run, std::string_view charset, WordPlace place, std::string& out) {
    const bool utf8 = isUtf8Name(charset);
    const std::string prefix = "=?" + std::string(charset);
    const size_t overhead = prefix.size() + 5;  // "?Q?" and "?="
    // At least one character per word, whatever the charset name's length.
    const size_t room = kMaxWordLength > overhead + 12 ? kMaxWordLength - overhead : 12;

    size_t qTotal = 0;
    for (char c : run) qTotal += qLength(static_cast<unsigned char>(c), place);
    const size_t bTotal = (run.size() + 2) / 3 * 4;
    const bool useQ = qTotal <= bTotal;

    size_t at = 0;
    bool first = true;
    while (at < run.size()) {
        if (!first) out += ' ';
        first = false;
        out += prefix;
        if (useQ) {
            out += "?Q?";
            size_t used = 0;
            do {
                size_t length = charLength(run, at, utf8);
                size_t cost = 0;
                for (size_t i = 0; i < length; ++i) {
                    cost += qLength(static_cast<unsigned char>(run[at + i]), place);
                }
                if (used > 0 && used + cost > room) break;
                for (size_t i = 0; i < length; ++i) {
                    appendQ(static_cast<unsigned char>(run[at + i]), place, out);
                }
                used += cost;
                at += length;
            } while (at < run.size());
        } else {
            out += "?B?";
            const std::string_view rest = run.substr(at);
            size_t take = prefixOnCharBoundary(rest, room / 4 * 3, utf8 ? "UTF-8" : "");
            if (take == 0) take = charLength(rest, 0, utf8);
            appendBase64(rest.substr(0, take), out);
            at += take;
        }
        out += "?=";
    }
}

}  // namespace

std::string decodeHeaderText(std::string_view value, std::string_view rawCharset) {
    // Plain ASCII without an encoded word is the common case: no GMime.
    const bool mayHoldWords = value.find("=?") != std::string_view::npos;
    if (!mayHoldWords && (isAscii(value) || isValidUtf8(value))) return std::string(value);

    // Raw 8-bit bytes: UTF-8 when the whole value is valid UTF-8, else read
    // as `rawCharset` (encoded words are ASCII, which every charset a site
    // can be set to keeps as it is).
    std::string converted;
    if (!isAscii(value) && !isValidUtf8(value)) {
        convertCharset(value, rawCharset, "UTF-8", converted);
        value = converted;
    }
    initialiseGMime();
    ParserOptions options = parserOptions();
    std::string out;
    out.reserve(value.size());
    // GMime reads C strings: a NUL byte (never in a header that keeps the
    // rules) is kept and the pieces between are read one by one.
    size_t start = 0;
    for (;;) {
        size_t nul = value.find('\0', start);
        decodePiece(value.substr(start, nul - start), options.get(), out);
        if (nul == std::string_view::npos) break;
        out += '\0';
        start = nul + 1;
    }
    if (isValidUtf8(out)) return out;
    std::string repaired;
    convertCharset(out, "UTF-8", "UTF-8", repaired);
    return repaired;
}

std::string encodeWords(std::string_view text, std::string_view charset, WordPlace place) {
    // Blank-separated words: those that may stand as they are stay; each
    // run of others is encoded together with the blanks between them, as
    // the blanks between two encoded words do not count.
    std::string out;
    out.reserve(text.size() * 2);
    size_t at = 0;
    size_t runStart = std::string_view::npos;
    size_t runEnd = 0;
    const auto flushRun = [&] {
        if (runStart == std::string_view::npos) return;
        encodeRun(text.substr(runStart, runEnd - runStart), charset, place, out);
        runStart = std::string_view::npos;
    };
    while (at < text.size()) {
        size_t blanks = at;
        while (blanks < text.size() && (text[blanks] == ' ' || text[blanks] == '\t')) ++blanks;
        size_t wordEnd = blanks;
        while (wordEnd < text.size() && text[wordEnd] != ' ' && text[wordEnd] != '\t') ++wordEnd;
        std::string_view word = text.substr(blanks, wordEnd - blanks);
        if (word.empty()) {
            flushRun();
            out.append(text.substr(at));
            break;
        }
        if (wordStandsAsItIs(word, place)) {
            flushRun();
            out.append(text.substr(at, wordEnd - at));
        } else if (runStart == std::string_view::npos) {
            out.append(text.substr(at, blanks - at));
            runStart = blanks;
            runEnd = wordEnd;
        } else {
            runEnd = wordEnd;
        }
        at = wordEnd;
    }
    flushRun();
    return out;
}

std::string foldHeaderLine(std::string_view line) {
    std::string text(line);
    for (char& c : text) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    if (text.empty()) return text;
    const auto blank = [&](size_t i) { return text[i] == ' ' || text[i] == '\t'; };

    // A line may be broken before a run of blanks that a non-blank follows
    // (so no line ends in blanks, and none is empty or blank-only), once the
    // first word of the value has been written: the value begins on the
    // name's line, as in every header the gateway has written so far.
    size_t firstWord = text.find(':');
    firstWord = firstWord == std::string::npos ? 0 : firstWord + 1;
    while (firstWord < text.size() && blank(firstWord)) ++firstWord;
    size_t lastWord = text.find_last_not_of(" \t");
    if (lastWord == std::string::npos) lastWord = 0;

    std::vector<size_t> breaks;
    size_t lineStart = 0;
    size_t last = std::string::npos;
    const auto consider = [&](size_t position) {
        if (position - lineStart > kMaxLineLength && last != std::string::npos &&
            last > lineStart) {
            breaks.push_back(last);
            lineStart = last;
        }
        last = position;
    };
    for (size_t i = firstWord + 1; i < lastWord; ++i) {
        if (blank(i) && !blank(i - 1)) consider(i);
    }
    consider(text.size());

    std::string out;
    out.reserve(text.size() + breaks.size() + 1);
    size_t from = 0;
    for (size_t position : breaks) {
        out.append(text, from, position - from);
        out += '\n';
        from = position;
    }
    out.append(text, from, std::string::npos);
    out += '\n';
    return out;
}

}  // namespace tanvik
