// RFC 2047 encoded words in header values: decoding what arrives, encoding
// what the gateway writes.
#pragma once

#include <string>
#include <string_view>

namespace tanvik {

// A header value as UTF-8: RFC 2047 encoded words (B and Q, any charset
// iconv knows, adjacent words joined without the blanks between them)
// decoded; a malformed or unterminated word, or one in an unknown charset,
// left as the text it is. Raw 8-bit bytes outside encoded words are taken as
// UTF-8 when they are valid UTF-8, else as MIME charset `rawCharset`. The
// result is always valid UTF-8.
std::string decodeHeaderText(std::string_view value, std::string_view rawCharset);

// Where in a header the encoded words stand; each has its own set of
// characters that may appear inside a Q-encoded word.
enum class WordPlace { kText, kComment, kPhrase };

// `text` (bytes in MIME charset `charset`) as it goes into a header at
// `place`: unchanged when it is all printable ASCII (and, for a phrase, needs
// no quoting), else with the words that need it as RFC 2047 encoded words
// (a run of them as one, plain words left as they are), each at most 75
// characters long and none splitting a character.
std::string encodeWords(std::string_view text, std::string_view charset, WordPlace place);

// The header line "Name: value" (no line end) folded with "\n " at blanks so
// that no line is longer than 76 characters where a blank allows it; never
// gives an empty or blank-only line. Lines end in "\n", the last one too.
std::string foldHeaderLine(std::string_view line);

}  // namespace tanvik
