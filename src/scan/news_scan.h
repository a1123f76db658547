// The news scan: new echomail in the gated news areas leaves as news articles.
#pragma once

#include <string_view>

#include "config/run_context.h"
#include "msgbase/ftn_address.h"
#include "msgbase/msg_header.h"

namespace tanvik {

// Scans the areas of the echotoss list (else every NEWSAREA area) from
// their last positions and posts what the gate check lets through.
void scanNewsAreas(RunContext& ctx);

// The gate check of one message text (read up to its first NUL): true when
// the message is to leave for news. What counts is the trailer: the last
// origin line of the text (trailerOriginAt, with LFs, soft returns and
// kludge lines out of the way) and the SEEN-BY lines after it; an origin
// or SEEN-BY line further up is text. The message is held back without an
// origin line that gives an address, when that address is the gateway's
// own, or when those SEEN-BY lines name the gateway's net and node (not
// looked at for a point gateway). The address read from the origin line
// replaces the header's origAddress: it decides whose USER entry the
// article goes out under. With `keepSoftReturns` (the text's charset has a
// character at 0x8D) the lines are read with those bytes, as the article
// conversion reads them.
bool decideGating(std::string_view text, MsgHeader& header, const FtnAddress& gateway,
                  bool keepSoftReturns = false);

// Why the gate check holds a message back; Gate lets it leave.
enum class GateVerdict { Gate, NoOriginLine, NoOriginAddress, OwnOrigin, SeenByGateway };

// The gate check of decideGating, telling why a message stays.
GateVerdict gateCheck(std::string_view text, MsgHeader& header, const FtnAddress& gateway,
                      bool keepSoftReturns = false);

// The reason for the log, e.g. "SEEN-BY names the gateway"; "" for Gate.
const char* holdBackReason(GateVerdict verdict);

}  // namespace tanvik
