// The notice a netmail's author gets when RMAIL refused the mail for good:
// one netmail from the gateway, in the area the message came from, that
// names the recipients, RMAIL's reason and the first lines of the message.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "config/gateway_config.h"
#include "config/run_context.h"
#include "msgbase/msg_header.h"
#include "scan/netmail_mail.h"

namespace tanvik {

// The sender name of every notice.
inline constexpr std::string_view kNoticeSender = "TANVIK Gateway";

// How many lines of the refused message a notice quotes.
constexpr size_t kNoticeQuotedLines = 10;

struct DeliveryNotice {
    MsgHeader header;
    std::string control;  // kludge lines, SOH before each, no terminator
    std::string text;     // CR-ended lines
};

// The notice for `original` (its header as the mail was made from it) with
// text `text` (after prepareScannedText) and control information `control`.
// From kNoticeSender at the gateway's address to the author's name and
// address; Private, and Local unless the author is at the gateway's own
// address (a tosser sends it on; one to the gateway itself is never picked
// by the netmail scan, so a notice never goes out as mail). `now` dates it.
DeliveryNotice buildDeliveryNotice(const GatewayConfig& config, const MsgHeader& original,
                                   std::string_view text, std::string_view control,
                                   const MailRefusal& refusal, time_t now);

// Appends the notice to the open area; false after logging the message
// base's reason.
bool writeDeliveryNotice(AreaHandle area, const DeliveryNotice& notice);

}  // namespace tanvik
