// The first stage of converting an incoming article or mail: pick the
// headers the gateway understands, fill in what is missing, check dates and
// ids, consult the dupe check, and decide whether the article is dropped,
// goes on, or goes to the bad or dupe area.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/run_context.h"
#include "ids/message_ids.h"
#include "toss/article_split.h"

namespace tanvik {

// Everything the later stages need of one article, owned for one conversion.
struct ArticleFields {
    bool isMail = false;    // mail (netmail) rather than news (echomail)
    int64_t startTime = 0;  // one clock reading per conversion
    std::string newsgroups;
    std::string senderName;
    std::string recipientName;
    std::string replyAddress;
    std::string subjectText;
    std::optional<std::string> messageId;      // "<" through ">"
    std::optional<MsgidValue> msgid;           // MSGID value made from messageId
    std::optional<std::string> lastReference;  // "<" through ">"
    std::optional<MsgidValue> reply;           // REPLY value made from lastReference
    int64_t receivedTime = 0;
    int64_t writtenTime = 0;
    // With TZUTC: the zone (minutes east of UTC) the written date is stored
    // in and its TZUTC kludge states; none without the setting, and then
    // the written date is a local time of this system.
    std::optional<int32_t> writtenZone;
    std::string organization;  // news: at most 50 characters
    std::string tearText;      // news: at most 70 characters
    bool isBad = false;        // news; mail only for a header past MAXHEADERSIZE
    bool isDupe = false;
    // The dupe check recorded messageId as new during this conversion, so it
    // can be dropped again if the article reaches no area.
    bool idRecordedHere = false;
};

// Splits "address (name)" or "\"name\" <address>" in place; see the .cpp.
// Returns 1 on success with `name` and `address` pointing into `text`.
int splitNameAndAddress(std::string& text, std::string_view& name, std::string_view& address);

// Interprets the header of one article: `mailbox` is set for mail (and then
// the netmail area is used), none for news. Fills `fields` and returns true
// when the article goes on, false when it is dropped (already logged).
bool interpretHeaders(RunContext& ctx, const ParsedArticle& article, const MailboxEntry* mailbox,
                      ArticleFields& fields);

}  // namespace tanvik
