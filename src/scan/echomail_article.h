// Echomail to news article: one scanned echomail message becomes one news
// article (RFC 1036 headers, LF line ends), and its hand-over to INEWS.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/gateway_config.h"
#include "config/run_context.h"
#include "msgbase/msg_header.h"
#include "scan/scanned_text.h"

namespace tanvik {

// The article bytes of a message: the header lines from Path to Lines, the
// empty line and the converted body. `header` has its text fields trimmed
// already (trimHeaderFields), `user` is the author's USER entry, and
// `messageId` is the Message-ID the article carries. `text` and `control`
// are as prepareScannedText leaves them. A "Newsgroups:" first line names
// the groups (else the area tag does) and is left out of the body. The
// trailer is the last origin line (trailerOriginAt, the one the gate check
// read the author from) with the tear line directly before it (only empty
// lines between; without origin line, a "--- " line that only empty lines
// follow): it gives Organization and X-Newsreader and is cut off with
// everything after it, and with the one empty line directly before the tear
// line; tear, origin and SEEN-BY lines further up are body.
std::string buildArticle(const GatewayConfig& config, std::string_view areaTag,
                         const MsgHeader& header, const UserEntry& user, std::string_view messageId,
                         std::string_view text, std::string_view control);

// An article ready to go out: its Message-ID and bytes, and whether the id
// was recorded in the dupe-check database (stored once the article is
// taken, taken back when it is not).
struct OutgoingArticle {
    std::string messageId;
    std::string article;
    bool recorded = false;
};

// Converts a message that the gate check let through (its origAddress taken
// from the origin line). None when it does not go out: no USER entry for
// the author, or (with the dupe check on) a Message-ID known already; both
// are logged. Otherwise a new Message-ID is recorded, waiting to be stored.
std::optional<OutgoingArticle> echomailToArticle(RunContext& ctx, std::string_view areaTag,
                                                 MsgHeader& header, const std::string& text,
                                                 const std::string& control);

// Settles the recorded id of an article once its fate is known: taken (sent,
// or on the server already) puts it into the store, where a later run finds
// it even when this one dies; otherwise it is taken back, so that the
// article can go out again. `stillOpen` recorded ids of articles whose
// answer is still to come keep waiting.
void settleArticleId(RunContext& ctx, const OutgoingArticle& article, bool taken,
                     size_t stillOpen = 0);

// Hands an article to INEWS: through a pipe with NOINEWSBUG, else through a
// temporary file. kSent for exit code 0; kRefused for another exit code
// (logged, with what the program wrote); kDeferred when INEWS could not be
// run at all (logged).
HandOver runInews(RunContext& ctx, const std::string& article);

}  // namespace tanvik
