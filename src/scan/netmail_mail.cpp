#include "scan/netmail_mail.h"

#include <strings.h>

#include <cerrno>

#include "config/program_version.h"
#include "ids/message_ids.h"
#include "log/log.h"
#include "scan/outbound_charset.h"
#include "scan/written_date.h"
#include "support/child_process.h"

namespace tanvik {

namespace {

// Catalogue numbers.
constexpr int kMsgCouldNotExecute = 50;  // command, code
constexpr int kMsgNoUserEntry = 82;      // zone, net, node, point
constexpr int kMsgCommandReturned = 83;  // command, exit code
constexpr int kMsgProgramOutput = 143;   // one line of the program's output

// Every value goes out through headerValue: names, subject, recipients, the
// PID text and the kludge-borne ids all come from FidoNet users, and none of
// them may start a header line of its own.
void addHeader(std::string& mail, std::string_view name, std::string_view value) {
    mail += name;
    mail += ": ";
    mail += headerValue(value);
    mail += '\n';
}

bool isBlankOnly(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Takes a recipient line ("To:", "Cc:", "Bcc:", any case) off the start of
// `text`: its value is the rest of the line, unchanged, and the text then
// starts after the line's CR.
std::optional<std::string_view> takeRecipientLine(std::string_view& text,
                                                  std::string_view keyword) {
    if (text.size() < keyword.size() ||
        strncasecmp(text.data(), keyword.data(), keyword.size()) != 0) {
        return std::nullopt;
    }
    size_t cr = text.find('\r', keyword.size());
    std::string_view value =
        text.substr(keyword.size(),
                    cr == std::string_view::npos ? std::string_view::npos : cr - keyword.size());
    text.remove_prefix(cr == std::string_view::npos ? text.size() : cr + 1);
    return value;
}

}  // namespace

std::optional<std::string> buildMail(const GatewayConfig& config, MsgHeader& header,
                                     std::string_view text, std::string_view control,
                                     std::string_view areaTag, MailRecipients* recipients) {
    trimHeaderFields(header);
    const UserEntry* user = findUserEntry(config, header.origAddress);
    if (user == nullptr) return std::nullopt;
    const std::string_view wholeText = text;

    std::string from = fromLine(config, *user, header);
    std::optional<std::string> inReplyTo = referencesOf(header, control, config.site);
    std::optional<std::string_view> pid = findKludgeValue(control, "PID", false);
    if (pid && isBlankOnly(*pid)) pid.reset();
    std::string messageId = messageIdOf(header, control, config.site);

    std::string to;
    if (std::optional<std::string_view> line = takeRecipientLine(text, "To:")) {
        to = *line;
    } else {
        to = trimBlanks(header.toName);
    }
    std::optional<std::string_view> cc = takeRecipientLine(text, "Cc:");
    std::optional<std::string_view> bcc = takeRecipientLine(text, "Bcc:");
    if (recipients != nullptr) {
        recipients->to = to;
        recipients->cc = cc ? std::optional<std::string>(*cc) : std::nullopt;
        recipients->bcc = bcc ? std::optional<std::string>(*bcc) : std::nullopt;
        recipients->bodyAt = static_cast<size_t>(text.data() - wholeText.data());
    }

    // With a charset in force the text is converted and the names and the
    // subject go out as encoded words; without, the bytes cross as they are.
    const std::optional<OutboundCharset> charsetInForce = outboundCharset(config, areaTag, control);
    std::string convertedText;
    if (charsetInForce) {
        convertedText = outboundText(text, *charsetInForce);
        text = convertedText;
    }

    std::string mail;
    mail.reserve(512 + text.size() + text.size() / 16);
    auto addFrom = [&](std::string_view name) {
        if (charsetInForce) {
            addOutboundFrom(mail, name, user->uucpName + "@" + config.site,
                            fullNameOf(config, *user, header), *charsetInForce);
        } else {
            addHeader(mail, name, from);
        }
    };
    auto addText = [&](std::string_view name, std::string_view value) {
        if (charsetInForce) {
            addOutboundHeader(mail, name, value, *charsetInForce, WordPlace::kText);
        } else {
            addHeader(mail, name, value);
        }
    };
    auto addAddresses = [&](std::string_view name, std::string_view value) {
        if (charsetInForce) {
            addOutboundAddressList(mail, name, value, *charsetInForce);
        } else {
            addHeader(mail, name, value);
        }
    };
    addHeader(mail, "Date", writtenDateOf(header, control));
    addFrom("From");
    addFrom("Reply-To");
    std::string subject = trimBlanks(header.subject);
    if (!subject.empty()) addText("Subject", subject);
    if (inReplyTo) addHeader(mail, "In-Reply-To", *inReplyTo);
    addHeader(mail, "X-Gateway", kProgramId);
    if (pid) addText("X-Mailer", *pid);
    addHeader(mail, "Message-ID", messageId);
    addAddresses("To", to);
    if (cc) addAddresses("Cc", *cc);
    if (bcc) addAddresses("Bcc", *bcc);
    if (charsetInForce) addMimeHeaders(mail, text, *charsetInForce);
    convertBodyLines(text, mail, config.lineLength,
                     charsetInForce && charsetInForce->output == "UTF-8");
    return mail;
}

HandOver netmailToMail(RunContext& ctx, MsgHeader& header, const std::string& text,
                       const std::string& control, std::string_view areaTag, MailRefusal* refusal) {
    MailRecipients recipients;
    std::optional<std::string> mail =
        buildMail(ctx.config, header, text, control, areaTag, &recipients);
    if (!mail) {
        const FtnAddress& a = header.origAddress;
        logMessage(kMsgNoUserEntry, static_cast<int>(a.zone), static_cast<int>(a.net),
                   static_cast<int>(a.node), static_cast<int>(a.point));
        ++ctx.scan.messagesDeferred;
        return HandOver::kNotSent;
    }

    const std::string& command = ctx.config.rmail;
    int exitCode = -1;
    int signal = 0;
    std::string output;
    int rc = runWithPipeInput(mail->data(), mail->size(), command, exitCode, &output, &signal);
    // EPIPE: RMAIL ran and stopped reading early; its exit code tells whether
    // it took the mail. Any other failure means it never ran, and the message
    // stays unsent for the next scan.
    if (rc != 0 && rc != EPIPE) {
        logFailureText(childFailureText(rc), kMsgCouldNotExecute, command.c_str(),
                       static_cast<unsigned>(rc));
        ++ctx.scan.messagesDeferred;
        return HandOver::kDeferred;
    }
    if (exitCode == 0) {
        ++ctx.scan.messagesSent;
        return HandOver::kSent;
    }
    logMessage(kMsgCommandReturned, command.c_str(), exitCode);
    std::vector<std::string> lines = outputLines(output);
    for (const std::string& line : lines) logMessage(kMsgProgramOutput, line.c_str());
    // Only an exit code is a refusal: a program a signal ended (or one that
    // says try later) said nothing about the mail itself.
    if (signal != 0 || exitCode == kRmailTryLater || exitCode < 0) {
        ++ctx.scan.messagesDeferred;
        return HandOver::kDeferred;
    }
    ++ctx.scan.messagesRefused;
    if (refusal != nullptr) {
        refusal->messageId = messageIdOf(header, control, ctx.config.site);
        refusal->recipients = std::move(recipients);
        refusal->reason = std::move(lines);
    }
    return HandOver::kRefused;
}

}  // namespace tanvik
