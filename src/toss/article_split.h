// Cutting one incoming news article or mail message into its unfolded header
// lines and its body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tanvik {

// One article or mail message. Every header line is non-empty, holds no byte
// below 0x20 (each became a blank) and is one logical, unfolded line; the
// body is everything after the empty line, byte for byte.
struct ParsedArticle {
    std::vector<std::string> headerLines;
    std::string body;

    int32_t lineCount() const { return static_cast<int32_t>(headerLines.size()); }
};

// Splits `data` (the message's bytes) into a ParsedArticle. Logs and returns
// none for data holding a NUL byte or a header that no empty line ends;
// `fileName` only names the source in that log line.
std::optional<ParsedArticle> splitArticle(std::string_view data, std::string_view fileName);

// The same into `article`, whose strings keep their storage from one message
// to the next; false (and `article` unspecified) where splitArticle gives none.
bool splitArticleInto(std::string_view data, std::string_view fileName, ParsedArticle& article);

}  // namespace tanvik
