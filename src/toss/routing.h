// The last stage of converting an incoming article: where it goes (the areas
// of its newsgroups, the netmail area, or the bad or dupe area), its serials
// per destination, and writing it, in parts when it is long.
#pragma once

#include <cstdint>
#include <string_view>

#include "config/run_context.h"
#include "toss/article_split.h"
#include "toss/message_construction.h"

namespace tanvik {

enum class ConvertResult {
    kDropped,      // rejected by the header checks; nothing written
    kTossed,       // written into at least one area
    kNotWritten,   // no area to write to (unknown newsgroups without TOSSBADMSGS)
    kWriteFailed,  // every destination failed in the message base
};

// Converts one article or mail and writes it. News: `mailbox` and
// `netmailArea` are none; mail: both are given. Raises
// ctx.toss.fileMessagesTossed when any area took the article, and
// ctx.toss.fileWriteFailures when the message base failed for all of them
// (the id recorded for it by the dupe check is then taken back).
ConvertResult convertArticle(RunContext& ctx, const ParsedArticle& article,
                             const MailboxEntry* mailbox, AreaEntry* netmailArea);

// The same with a given clock reading, for tests and benchmarks.
ConvertResult convertArticleAt(RunContext& ctx, const ParsedArticle& article,
                               const MailboxEntry* mailbox, AreaEntry* netmailArea,
                               int64_t startTime);

// Writes the converted message into `area` (created when missing), in parts
// when it is split, with the given header fields; `msgidSerial` is the MSGID
// serial of this destination (parts from the second on add one each).
// Returns true when every part was written.
bool writeFtnMessage(RunContext& ctx, AreaEntry& area, const FtnAddress* destination,
                     std::string_view senderName, std::string_view recipientName,
                     std::string_view subjectText, uint32_t attributes, int64_t writtenTime,
                     int64_t receivedTime, ConvertedMessage& message, uint32_t msgidSerial);

}  // namespace tanvik
