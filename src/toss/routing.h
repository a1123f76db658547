// The last stage of converting an incoming article: where it goes (the areas
// of its newsgroups, the netmail area, or the bad or dupe area), its serials
// per destination, and writing it, in parts when it is long.
#pragma once

#include <cstdint>
#include <optional>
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
// ctx.toss.fileMessagesTossed when every area took the article (and its id
// reached the dupe-check store), and ctx.toss.fileWriteFailures when the
// message base or the store failed for any of them: the copies that arrived
// are then taken back and the id recorded for it is forgotten, so that the
// file it came from is kept and tossed again, with every copy arriving once.
ConvertResult convertArticle(RunContext& ctx, const ParsedArticle& article,
                             const MailboxEntry* mailbox, AreaEntry* netmailArea);

// The same with a given clock reading, for tests and benchmarks.
ConvertResult convertArticleAt(RunContext& ctx, const ParsedArticle& article,
                               const MailboxEntry* mailbox, AreaEntry* netmailArea,
                               int64_t startTime);

// Takes back the messages noted in ctx.toss.newMessages from position
// `mark` on, newest first, and forgets them.
void takeBackNewMessages(RunContext& ctx, size_t mark);
// False when an area that messages were noted for was closed meanwhile (it
// lost the messages it held).
bool newMessagesKept(const RunContext& ctx);

// Writes the converted message into `area` (created when missing), in parts
// when it is split, with the given header fields; `msgidSerial` is the MSGID
// serial of this destination (parts from the second on add one each). The
// written date is stored as the local time of `writtenZone` (minutes east of
// UTC) when given, else of this system. The fields are cut to their width
// on a character boundary of MIME charset `fieldCharset` (empty: anywhere).
// Returns true when every part was written.
bool writeFtnMessage(RunContext& ctx, AreaEntry& area, const FtnAddress* destination,
                     std::string_view senderName, std::string_view recipientName,
                     std::string_view subjectText, uint32_t attributes, int64_t writtenTime,
                     std::optional<int32_t> writtenZone, int64_t receivedTime,
                     ConvertedMessage& message, uint32_t msgidSerial,
                     std::string_view fieldCharset = {});

}  // namespace tanvik
