#include "toss/gated_text.h"

#include <strings.h>

#include "mime/charset_names.h"
#include "mime/encoded_words.h"
#include "mime/mime_body.h"

namespace tanvik {

namespace {

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// What eight-bit bytes that declare nothing are read as: the area's own
// charset, but in a UTF-8 area bytes that are no UTF-8 come from an older
// client, which wrote windows-1252 (or its subset ISO-8859-1).
std::string_view undeclaredCharset(std::string_view text, const FidoCharset& area) {
    if (area.level == 4 && !isValidUtf8(text)) return "windows-1252";
    return area.mimeName;
}

// The charset to read `text` in when its part declares `declared`. Eight-bit
// bytes under no declaration, under US-ASCII or under a name iconv does not
// know are taken as undeclared. ISO-8859-1 is read as its superset
// windows-1252, as mail clients and browsers do: the bytes 0x80 to 0x9F are
// control characters in the one and the quotes and dashes the writer typed
// in the other.
std::string_view sourceCharset(std::string_view declared, std::string_view text,
                               const FidoCharset& area) {
    if (declared.empty() || equalsNoCase(declared, "us-ascii") || equalsNoCase(declared, "ascii") ||
        !isKnownCharset(declared))
        return undeclaredCharset(text, area);
    if (equalsNoCase(declared, "iso-8859-1") || equalsNoCase(declared, "latin1") ||
        equalsNoCase(declared, "iso_8859-1"))
        return "windows-1252";
    return declared;
}

}  // namespace

bool textCrossesAsItIs(const ParsedArticle& article) {
    return !needsMimeDecoding(article.headerLines) && isAscii(article.body);
}

void appendTextInCharset(std::string& out, const ParsedArticle& article,
                         const FidoCharset& charset) {
    if (!needsMimeDecoding(article.headerLines)) {
        // The view sourceCharset gives may point into the declared name.
        const std::string declared = declaredCharset(article.headerLines);
        convertCharset(article.body, sourceCharset(declared, article.body, charset),
                       charset.mimeName, out);
        return;
    }
    BodyText body = extractBodyText(article.headerLines, article.body);
    convertCharset(body.text, sourceCharset(body.charset, body.text, charset), charset.mimeName,
                   out);
    if (body.notGated.empty()) return;
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += '\n';
    // The part names were decoded to UTF-8.
    for (const std::string& line : body.notGated) {
        convertCharset(line, "UTF-8", charset.mimeName, out);
        out += '\n';
    }
}

std::string headerTextInCharset(std::string_view value, const FidoCharset& charset) {
    if (isAscii(value) && value.find("=?") == std::string_view::npos) return std::string(value);
    std::string out;
    convertCharset(decodeHeaderText(value, undeclaredCharset(value, charset)), "UTF-8",
                   charset.mimeName, out);
    return out;
}

}  // namespace tanvik
