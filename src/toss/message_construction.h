// The second stage of converting an incoming article: the control
// information, the message text with its echomail or netmail trailer, and
// the parts of a text longer than SPLITSIZE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/run_context.h"
#include "mime/charset_conversion.h"
#include "toss/article_split.h"
#include "toss/header_interpretation.h"

namespace tanvik {

// "TANVIK <version>", in PID and TID lines and the Via line.
std::string programId();

// The converted message: the serial placeholders and the SPLIT numbers in
// `control` are filled in per destination by the writer.
struct ConvertedMessage {
    std::string control;                     // kludge lines; written with a terminating NUL
    std::optional<size_t> msgidSerialField;  // first X of the MSGID placeholder
    std::optional<size_t> replySerialField;  // first X of the REPLY placeholder
    std::optional<size_t> splitField;        // the "nnnnn" of the SPLIT line
    std::string text;                        // inserted block, body, trailer; lines end in CR
    int32_t partCount = 1;
    // When split: the start of every part and, last, the end of the split
    // region (where the trailer begins).
    std::vector<size_t> partStarts;
};

// Builds the converted message from the interpreted fields and the article,
// for an area with `charset` in force (none: the bytes cross as they are).
ConvertedMessage buildConvertedMessage(const RunContext& ctx, const ArticleFields& fields,
                                       const ParsedArticle& article,
                                       const FidoCharset* charset = nullptr);
// The same into `m`, whose strings keep their storage from one message to
// the next.
void buildConvertedMessageInto(const RunContext& ctx, const ArticleFields& fields,
                               const ParsedArticle& article, ConvertedMessage& m,
                               const FidoCharset* charset = nullptr);

// Cuts a split region of `length` bytes at `text` into parts of at most
// `splitSize` bytes, preferring to end each part after a CR among its last
// 1024 bytes, else (with `utf8`) on a character boundary. Returns the part
// starts followed by `length`; a region of at most `splitSize` bytes gives
// {0, length}.
std::vector<size_t> findPartStarts(const char* text, size_t length, size_t splitSize,
                                   bool utf8 = false);

}  // namespace tanvik
