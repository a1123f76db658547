// The readable text of an incoming article or mail: its MIME structure
// walked, transfer encodings decoded, HTML rendered, format=flowed joined.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tanvik {

// The text to gate, still in its own charset.
struct BodyText {
    std::string text;     // LF line ends
    std::string charset;  // MIME charset of text; empty when none is declared
    // One line per part that was not gated, in UTF-8:
    // "[not gated: NAME, TYPE/SUBTYPE, SIZE bytes]" (NAME "unnamed" when the
    // part has none; SIZE decoded, counted without decoding).
    std::vector<std::string> notGated;
};

// True when the top-level header (unfolded "Name: value" lines) asks for
// any decoding at all: a multipart or non-text Content-Type, a
// Content-Transfer-Encoding other than 7bit, 8bit or binary, format=flowed,
// or HTML. False for a plain article, which then costs nothing more.
bool needsMimeDecoding(const std::vector<std::string>& headerLines);

// The text of the message with top-level header `headerLines` and `body`:
// a text/plain body; of multipart/alternative its text/plain part; of
// multipart/mixed, related or signed the first text/plain part and a
// notGated line for every other part; an HTML-only body rendered as text.
// Malformed input never stops it: the text is always there.
BodyText extractBodyText(const std::vector<std::string>& headerLines, std::string_view body);

}  // namespace tanvik
