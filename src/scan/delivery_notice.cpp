#include "scan/delivery_notice.h"

#include <cstdio>
#include <optional>

#include "ids/message_ids.h"
#include "log/log.h"
#include "mime/charset_conversion.h"
#include "msgbase/msgapi.h"

namespace tanvik {

namespace {

// Longest line of the refused message a notice quotes; the rest of such a
// line is left out.
constexpr size_t kQuotedLineBytes = 200;

std::string addressText(const FtnAddress& a, bool withPoint) {
    char text[48];
    if (withPoint && a.point != 0) {
        snprintf(text, sizeof text, "%u:%u/%u.%u", unsigned{a.zone}, unsigned{a.net},
                 unsigned{a.node}, unsigned{a.point});
    } else {
        snprintf(text, sizeof text, "%u:%u/%u", unsigned{a.zone}, unsigned{a.net},
                 unsigned{a.node});
    }
    return text;
}

// Text that came from the refused message or its author, as the notice
// shows it: every byte below 0x20 a blank, so that none ends a line or
// starts a kludge of its own.
std::string shown(std::string_view value) {
    std::string out(value);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    return out;
}

// A kludge value of the original (up to the next SOH), when it has one.
std::optional<std::string> originalKludge(std::string_view control, std::string_view keyword) {
    std::optional<std::string_view> value = findKludgeValue(control, keyword, false);
    if (!value) return std::nullopt;
    std::string text = trimBlanks(shown(*value));
    if (text.empty()) return std::nullopt;
    return text;
}

// The MIME name of the charset the original's CHRS names; "" when none.
std::string charsetOf(std::string_view control) {
    std::optional<std::string_view> value = findKludgeValue(control, "CHRS", false);
    if (!value) return {};
    std::optional<FidoCharset> named = fidoCharsetOfKludge(*value);
    return named ? named->mimeName : "";
}

// The first kNoticeQuotedLines lines of `body` (CR-ended), empty lines at
// its start passed over, each behind "> ".
void appendQuote(std::string& text, std::string_view body, std::string_view charset) {
    size_t at = body.find_first_not_of('\r');
    if (at == std::string_view::npos) {
        text += "(The message had no text.)\r";
        return;
    }
    text += "Your message began:\r\r";
    size_t quoted = 0;
    while (at < body.size() && quoted < kNoticeQuotedLines) {
        size_t end = body.find('\r', at);
        if (end == std::string_view::npos) end = body.size();
        std::string_view line = body.substr(at, end - at);
        if (line.size() > kQuotedLineBytes) {
            line = line.substr(0, charset.empty()
                                      ? kQuotedLineBytes
                                      : prefixOnCharBoundary(line, kQuotedLineBytes, charset));
        }
        text += line.empty() ? ">" : "> ";
        text += shown(line);
        text += '\r';
        ++quoted;
        at = end + 1;
    }
}

}  // namespace

DeliveryNotice buildDeliveryNotice(const GatewayConfig& config, const MsgHeader& original,
                                   std::string_view text, std::string_view control,
                                   const MailRefusal& refusal, time_t now) {
    const FtnAddress& gate = config.gatewayAddress;
    const FtnAddress& author = original.origAddress;
    const std::string charset = charsetOf(control);

    DeliveryNotice notice;
    MsgHeader& h = notice.header;
    h.attributes = kAttrPrivate | (author != gate ? kAttrLocal : 0);
    setHeaderText(h.fromName, std::string(kNoticeSender).c_str());
    setHeaderText(h.toName, trimBlanks(original.fromName).c_str());
    std::string subject = "Undeliverable: " + trimBlanks(original.subject);
    subject.resize(charset.empty() ? std::min(subject.size(), kSubjectSize - 1)
                                   : prefixOnCharBoundary(subject, kSubjectSize - 1, charset));
    setHeaderText(h.subject, subject.c_str());
    h.origAddress = gate;
    h.destAddress = author;
    h.dateWritten = makeDosStamp(now);
    h.dateArrived = h.dateWritten;

    // Zones and points as FidoNet netmail carries them between nodes.
    std::string& c = notice.control;
    c += "\x01INTL " + addressText(author, false) + " " + addressText(gate, false);
    if (gate.point != 0)
        c += "\x01"
             "FMPT " +
             std::to_string(gate.point);
    if (author.point != 0) c += "\x01TOPT " + std::to_string(author.point);
    // The serial: the refused mail's id and the moment, so that a notice for
    // the same message sent again later is no dupe of the first.
    std::string msgidAddress = addressText(gate, true);
    if (config.gatewayDomain) msgidAddress += "@" + *config.gatewayDomain;
    char stamp[24];
    snprintf(stamp, sizeof stamp, "%lld", static_cast<long long>(now));
    c += "\x01MSGID: " + msgidAddress + " " +
         serialText(idSerial(refusal.messageId + stamp, std::nullopt));
    if (std::optional<std::string> msgid = originalKludge(control, "MSGID")) {
        c += "\x01REPLY: " + *msgid;
    }
    if (std::optional<std::string> chrs = originalKludge(control, "CHRS")) {
        c += "\x01"
             "CHRS: " +
             *chrs;
    }

    std::string& t = notice.text;
    t += "Your netmail could not be delivered: the mail system refused it for\r"
         "good. It is not sent again.\r\r"
         "Its recipients:\r\r";
    const MailRecipients& r = refusal.recipients;
    t += "  To: " + trimBlanks(shown(r.to)) + "\r";
    if (r.cc) t += "  Cc: " + trimBlanks(shown(*r.cc)) + "\r";
    if (r.bcc) t += "  Bcc: " + trimBlanks(shown(*r.bcc)) + "\r";
    t += "\rThe mail system's reason:\r\r";
    if (refusal.reason.empty()) t += "  (it gave none)\r";
    for (const std::string& line : refusal.reason) t += "  " + shown(line) + "\r";
    t += '\r';
    appendQuote(t, text.substr(std::min(r.bodyAt, text.size())), charset);
    return notice;
}

bool writeDeliveryNotice(AreaHandle area, const DeliveryNotice& notice) {
    MessageHandle msg = OpenMessage(area, kMsgCreate, 0);
    if (msg == nullptr) {
        logReason(LastErrorText());
        return false;
    }
    const auto length = static_cast<uint32_t>(notice.text.size());
    const auto controlLength = static_cast<uint32_t>(notice.control.size() + 1);
    bool ok = WriteMessage(msg, 0, &notice.header, notice.text.data(), length, length,
                           controlLength, notice.control.c_str()) == 0;
    if (!ok) logReason(LastErrorText());
    CloseMessage(msg);
    return ok;
}

}  // namespace tanvik
