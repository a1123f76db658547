// Netmail to mail: one netmail message addressed to the gateway becomes one
// RFC 822 mail (LF line ends), piped into the RMAIL command, which takes the
// recipients from the To, Cc and Bcc lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/gateway_config.h"
#include "config/run_context.h"
#include "msgbase/msg_header.h"
#include "scan/scanned_text.h"

namespace tanvik {

// The mail for a message whose text and control information have been
// through prepareScannedText. The header's text fields are trimmed in place
// first (the caller writes this header back). None when the origin address
// has no USER entry. Recipients come from "To:", "Cc:" and "Bcc:" lines at
// the very start of the text, in that order only, which leave the body; the
// addressee name is the To value when there is no To line. `areaTag` names
// the netmail area, whose charset (AREACHARSET, else CHARSET) the text is
// converted out of.
std::optional<std::string> buildMail(const GatewayConfig& config, MsgHeader& header,
                                     std::string_view text, std::string_view control,
                                     std::string_view areaTag = {});

// Builds the mail and hands it to RMAIL. Sent only when RMAIL ran and exited
// with 0; every other outcome is logged and leaves the message to be tried
// again at the next scan.
HandOver netmailToMail(RunContext& ctx, MsgHeader& header, const std::string& text,
                       const std::string& control, std::string_view areaTag = {});

}  // namespace tanvik
