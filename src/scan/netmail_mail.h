// Netmail to mail: one netmail message addressed to the gateway becomes one
// RFC 822 mail (LF line ends), piped into the RMAIL command, which takes the
// recipients from the To, Cc and Bcc lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/gateway_config.h"
#include "config/run_context.h"
#include "msgbase/msg_header.h"
#include "scan/scanned_text.h"

namespace tanvik {

// The recipients a mail went to, as its To, Cc and Bcc lines had them,
// and where the body starts in the text after the recipient lines.
struct MailRecipients {
    std::string to;
    std::optional<std::string> cc;
    std::optional<std::string> bcc;
    size_t bodyAt = 0;
};

// What the author of a netmail that RMAIL refused for good is told.
struct MailRefusal {
    std::string messageId;  // the mail's Message-ID, for the log
    MailRecipients recipients;
    std::vector<std::string> reason;  // RMAIL's last output lines (outputLines)
};

// The mail for a message whose text and control information have been
// through prepareScannedText. The header's text fields are trimmed in place
// first (the caller writes this header back). None when the origin address
// has no USER entry. Recipients come from "To:", "Cc:" and "Bcc:" lines at
// the very start of the text, in that order only, which leave the body; the
// addressee name is the To value when there is no To line. `areaTag` names
// the netmail area, whose charset (AREACHARSET, else CHARSET) the text is
// converted out of.
// With `recipients`, the recipients taken get there too.
std::optional<std::string> buildMail(const GatewayConfig& config, MsgHeader& header,
                                     std::string_view text, std::string_view control,
                                     std::string_view areaTag = {},
                                     MailRecipients* recipients = nullptr);

// RMAIL's exit code that asks the sender to try again later (EX_TEMPFAIL).
constexpr int kRmailTryLater = 75;

// Builds the mail and hands it to RMAIL, keeping what RMAIL writes:
// - RMAIL exited with 0: kSent (counted in messagesSent);
// - it exited with kRmailTryLater, a signal ended it, or it could not run:
//   kDeferred (messagesDeferred), the message is tried again at the next scan;
// - any other exit code: kRefused (messagesRefused), a refusal for good;
//   `refusal`, when given, gets what the author is to be told;
// - no USER entry for the author: kNotSent, counted as deferred, since the
//   next scan tries it again.
// Each failure is logged with RMAIL's output lines after it.
HandOver netmailToMail(RunContext& ctx, MsgHeader& header, const std::string& text,
                       const std::string& control, std::string_view areaTag = {},
                       MailRefusal* refusal = nullptr);

}  // namespace tanvik
