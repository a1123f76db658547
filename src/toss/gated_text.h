// The text and header fields of an incoming article or mail in the
// character set of the area it goes to, when that area has one in force.
#pragma once

#include <string>
#include <string_view>

#include "mime/charset_conversion.h"
#include "toss/article_split.h"

namespace tanvik {

// True when the article's text crosses as it is even with a charset in
// force: no MIME structure or transfer encoding to undo and no byte at or
// above 0x80. Such an article costs nothing more.
bool textCrossesAsItIs(const ParsedArticle& article);

// Appends the readable text of `article` to `out` in `charset`, LF line
// ends: MIME structure walked and transfer encodings decoded, converted
// from the charset its text part declares (none, US-ASCII, or a name iconv
// does not know: `charset` itself, or windows-1252 for bytes that are no
// UTF-8 in a UTF-8 area), then one line for each part that was not gated.
void appendTextInCharset(std::string& out, const ParsedArticle& article,
                         const FidoCharset& charset);

// A header value (a name or a subject) in `charset`: encoded words decoded,
// raw UTF-8 taken as such and other raw bytes as `charset` (windows-1252
// when that is UTF-8), then converted.
std::string headerTextInCharset(std::string_view value, const FidoCharset& charset);

}  // namespace tanvik
