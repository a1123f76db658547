// Echomail to news article: one scanned echomail message becomes one news
// article (RFC 1036 headers, LF line ends) handed to the INEWS command.
#pragma once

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

// Converts a message that the gate check let through (its origAddress taken
// from the origin line) and hands the article to INEWS: through a pipe with
// NOINEWSBUG, else through a temporary file. With the dupe check on, the
// Message-ID is recorded; a known one is logged as a dupe and not posted.
// kDeferred (INEWS could not be started at all) takes the recorded id back,
// so that a later run posts the message.
HandOver echomailToArticle(RunContext& ctx, std::string_view areaTag, MsgHeader& header,
                           const std::string& text, const std::string& control);

}  // namespace tanvik
