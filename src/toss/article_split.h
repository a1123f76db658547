// Cutting one incoming news article or mail message into its unfolded header
// lines and its body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/gateway_config.h"

namespace tanvik {

// One article or mail message. Every header line is non-empty, holds no byte
// below 0x20 (each became a blank) and is one logical, unfolded line; the
// body is everything after the empty line, byte for byte.
struct ParsedArticle {
    std::vector<std::string> headerLines;
    std::string body;
    // Bytes of the header as it came: every header line with its LF, not
    // the empty line that ends them.
    size_t headerSize = 0;
    // The header was larger than the limit given to the split: only the
    // lines that end within the limit are in headerLines. Such a message is
    // bad (see interpretHeaders).
    bool headerCut = false;

    int32_t lineCount() const { return static_cast<int32_t>(headerLines.size()); }
};

// Splits `data` (the message's bytes) into a ParsedArticle. Logs and returns
// none for data holding a NUL byte or a header that no empty line ends;
// `fileName` only names the source in the log lines. A header of more than
// `headerLimit` bytes is logged and cut (headerCut): the lines past the
// limit are never copied, so a header of millions of tiny lines costs no
// more memory than one of `headerLimit` bytes.
std::optional<ParsedArticle> splitArticle(std::string_view data, std::string_view fileName,
                                          size_t headerLimit = kDefaultMaxHeaderSize);

// The same into `article`, whose strings keep their storage from one message
// to the next; false (and `article` unspecified) where splitArticle gives none.
bool splitArticleInto(std::string_view data, std::string_view fileName, ParsedArticle& article,
                      size_t headerLimit = kDefaultMaxHeaderSize);

}  // namespace tanvik
