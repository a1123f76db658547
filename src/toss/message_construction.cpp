#include "toss/message_construction.h"

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include <strings.h>

#include "config/program_version.h"
#include "mime/charset_names.h"
#include "support/rfc_date.h"
#include "toss/gated_text.h"

namespace tanvik {

namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr size_t kSplitLineLength = 63;
constexpr size_t kSplitWindow = 1024;

void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

void appendf(std::string& out, const char* format, ...) {
    char buffer[256];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n > 0) out.append(buffer, std::min(static_cast<size_t>(n), sizeof buffer - 1));
}

void appendNumber(std::string& out, unsigned value) {
    char digits[16];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, static_cast<size_t>(end - digits));
}

// Appends "net/node".
void appendNetNode(std::string& out, const FtnAddress& a) {
    appendNumber(out, a.net);
    out += '/';
    appendNumber(out, a.node);
}

// Appends outside text as message text: every LF becomes a CR, and every
// SOH becomes '@', so that no line of a stranger's text is ever read as a
// kludge (FidoNet editors show kludges as @KEYWORD: the reader still sees
// what was there). One pass the compiler can vectorise: no branch per byte.
void appendAsText(std::string& out, std::string_view text) {
    size_t at = out.size();
    out.resize(at + text.size());
    char* to = out.data() + at;
    const char* from = text.data();
    for (size_t i = 0; i < text.size(); ++i) {
        char c = from[i];
        c = c == '\n' ? '\r' : c;
        to[i] = c == '\x01' ? '@' : c;
    }
}

// Appends a kludge value: a byte below 0x20 would end the line early or
// start another one, so each becomes a blank. Header lines and the ids made
// from them hold none; this keeps the control information the gateway's own
// whatever a caller hands in.
void appendKludgeValue(std::string& control, std::string_view value) {
    size_t at = control.size();
    control.append(value);
    for (size_t i = at; i < control.size(); ++i) {
        if (static_cast<unsigned char>(control[i]) < 0x20) control[i] = ' ';
    }
}

// A *.MSG reader takes the lines at the start of a text that begin with
// "AREA:" (after any empty lines) as the area line of echomail, and so do
// tossers and editors, in any case. When the line that starts at `at` (CRs
// skipped, up to `end`) is one, a blank goes before it; the rest of the
// text stays byte for byte. True when the blank was put in.
bool neutraliseAreaLine(std::string& text, size_t at, size_t end) {
    while (at < end && text[at] == '\r') ++at;
    if (end - at < 5 || strncasecmp(text.data() + at, "AREA:", 5) != 0) return false;
    text.insert(at, 1, ' ');
    return true;
}

// Appends a MSGID or REPLY line and returns the position of its placeholder.
std::optional<size_t> appendIdLine(std::string& control, const char* keyword,
                                   const MsgidValue& id) {
    control += '\x01';
    control += keyword;
    size_t valueStart = control.size();
    appendKludgeValue(control, id.value);
    if (!id.serialAt) return std::nullopt;
    return valueStart + *id.serialAt + 1;
}

void appendSplitLine(std::string& control, const ArticleFields& f, const FtnAddress& gate) {
    time_t t = static_cast<time_t>(f.startTime);
    struct tm local;
    localtime_r(&t, &local);
    size_t start = control.size();
    appendf(control, "\x01SPLIT: %2.2u %3.3s %2.2u %2.2u:%2.2u:%2.2u ", unsigned(local.tm_mday),
            kMonths[local.tm_mon % 12], unsigned(local.tm_year % 100), unsigned(local.tm_hour),
            unsigned(local.tm_min), unsigned(local.tm_sec));
    std::string at;
    appendf(at, "@%u/%u", unsigned{gate.net}, unsigned{gate.node});
    at.resize(13, ' ');
    control += at;
    control.resize(start + 40, ' ');  // keep the number field at column 40
    control += "nnnnn pp/xx +++++++++++";
    control.resize(start + kSplitLineLength, ' ');
}

}  // namespace

std::string programId() {
    return std::string(kProgramId);
}

std::vector<size_t> findPartStarts(const char* text, size_t length, size_t splitSize, bool utf8) {
    std::vector<size_t> starts{0};
    if (splitSize == 0) splitSize = 1;
    size_t start = 0;
    size_t remaining = length;
    while (remaining > splitSize) {
        size_t partLength = splitSize;
        if (utf8) {
            size_t cut =
                prefixOnCharBoundary(std::string_view(text + start, remaining), splitSize, "UTF-8");
            if (cut > 0) partLength = cut;
        }
        size_t lowest = splitSize > kSplitWindow ? splitSize - kSplitWindow : 0;
        for (size_t off = splitSize; off-- > lowest;) {
            if (text[start + off] == '\r') {
                partLength = off + 1;
                break;
            }
        }
        start += partLength;
        remaining -= partLength;
        starts.push_back(start);
    }
    starts.push_back(length);
    return starts;
}

ConvertedMessage buildConvertedMessage(const RunContext& ctx, const ArticleFields& f,
                                       const ParsedArticle& article, const FidoCharset* charset) {
    ConvertedMessage m;
    buildConvertedMessageInto(ctx, f, article, m, charset);
    return m;
}

void buildConvertedMessageInto(const RunContext& ctx, const ArticleFields& f,
                               const ParsedArticle& article, ConvertedMessage& m,
                               const FidoCharset* charset) {
    const GatewayConfig& cfg = ctx.config;
    const FtnAddress& gate = cfg.gatewayAddress;
    m.control.clear();
    m.msgidSerialField.reset();
    m.replySerialField.reset();
    m.splitField.reset();
    m.text.clear();
    m.partCount = 1;
    m.partStarts.clear();

    // The text first: its length decides whether a SPLIT line is needed.
    std::string& text = m.text;
    size_t headerBytes = 0;
    for (const std::string& line : article.headerLines) headerBytes += line.size() + 1;
    text.reserve(article.body.size() + headerBytes + 256);
    // Header values in the text are read as the fields are.
    auto appendHeaderText = [&](std::string_view value) {
        if (charset) {
            appendAsText(text, headerTextInCharset(value, *charset));
        } else {
            appendAsText(text, value);
        }
    };
    if (cfg.newsHeader == kNewsHeaderText) {
        for (const std::string& line : article.headerLines) {
            appendHeaderText(line);
            text += '\r';
        }
        text += '\r';
    } else if (cfg.insertFrom) {
        text += "From: ";
        appendHeaderText(f.replyAddress);
        text += "\r\r";
    }
    if (charset == nullptr || textCrossesAsItIs(article)) {
        appendAsText(text, article.body);
    } else {
        std::string converted;
        converted.reserve(article.body.size());
        appendTextInCharset(converted, article, *charset);
        appendAsText(text, converted);
    }
    neutraliseAreaLine(text, 0, text.size());

    size_t regionLength = text.size();
    size_t splitSize = cfg.splitSize > 0 ? static_cast<size_t>(cfg.splitSize) : 1;
    if (regionLength > splitSize) {
        const bool utf8 = charset != nullptr && charset->level == 4;
        m.partStarts = findPartStarts(text.data(), regionLength, splitSize, utf8);
        // Every part is a message of its own, so no part may begin with an
        // area line either; a part that gets a blank is cut again from there.
        for (size_t k = 1; k + 1 < m.partStarts.size(); ++k) {
            size_t start = m.partStarts[k];
            if (!neutraliseAreaLine(text, start, m.partStarts[k + 1])) continue;
            ++regionLength;
            std::vector<size_t> rest =
                findPartStarts(text.data() + start, regionLength - start, splitSize, utf8);
            m.partStarts.resize(k);
            for (size_t r : rest) m.partStarts.push_back(start + r);
        }
        m.partCount = static_cast<int32_t>(m.partStarts.size() - 1);
    }

    if (!f.isMail) {
        text += "\r--- ";
        text += f.tearText;
        text += "\r * Origin: ";
        text += f.organization;
        text += " (";
        appendNumber(text, gate.zone);
        text += ':';
        appendNetNode(text, gate);
        if (gate.point != 0) {
            text += '.';
            appendNumber(text, gate.point);
        }
        text += ")\rSEEN-BY: ";
        appendNetNode(text, gate);
        text += "\r\x01PATH: ";
        appendNetNode(text, gate);
        text += '\r';
    } else if (gate.point == 0) {
        appendf(text, "\r\x01Via %u:%u/%u", unsigned{gate.zone}, unsigned{gate.net},
                unsigned{gate.node});
        if (cfg.gatewayDomain) {
            text += '@';
            text += *cfg.gatewayDomain;
        }
        time_t t = static_cast<time_t>(f.startTime);
        struct tm utc;
        gmtime_r(&t, &utc);
        appendf(text, " @%4.4u%2.2u%2.2u.%2.2u%2.2u%2.2u.%2.2u.UTC %s\r",
                unsigned(utc.tm_year + 1900), unsigned(utc.tm_mon + 1), unsigned(utc.tm_mday),
                unsigned(utc.tm_hour), unsigned(utc.tm_min), unsigned(utc.tm_sec), 0u,
                programId().c_str());
    }

    // The control information.
    std::string& c = m.control;
    c.reserve(256 + (cfg.newsHeader == kNewsHeaderKludge
                         ? headerBytes + 5 * article.headerLines.size()
                         : 0));
    if (f.msgid) m.msgidSerialField = appendIdLine(c, "MSGID:", *f.msgid);
    if (f.messageId) {
        c += "\x01ORIGID: ";
        appendKludgeValue(c, *f.messageId);
    }
    if (f.reply) m.replySerialField = appendIdLine(c, "REPLY:", *f.reply);
    if (f.lastReference) {
        c += "\x01ORIGREF: ";
        appendKludgeValue(c, *f.lastReference);
    }
    c += "\x01REPLYADDR: ";
    appendKludgeValue(c, f.replyAddress);
    c += "\x01REPLYTO: ";
    appendNumber(c, gate.zone);
    c += ':';
    appendNetNode(c, gate);
    c += '.';
    appendNumber(c, gate.point);
    c += ' ';
    // The name an editor puts in the To field of a reply: readable, as the
    // From field is.
    appendKludgeValue(c, charset ? headerTextInCharset(f.senderName, *charset) : f.senderName);
    // The offset of the zone the written date is stored in, so that a reader
    // and the gateway on the other side know the moment it names.
    if (f.writtenZone) {
        c += "\x01TZUTC: ";
        c += formatUtcOffset(*f.writtenZone);
    }
    if (m.partCount > 1) {
        size_t lineStart = c.size();
        appendSplitLine(c, f, gate);
        m.splitField = lineStart + 40;
    }
    // With a charset in force the text is in the area's charset. Otherwise
    // the bytes cross unchanged, so the kludge names the charset the article
    // or mail declares; Latin-1 only when it declares none.
    c += "\x01"
         "CHRS: ";
    c += charset ? chrsValue(*charset) : chrsForCharset(declaredCharset(article.headerLines));
    c += f.isMail ? "\x01PID: " : "\x01TID: ";
    c += kProgramId;
    if (cfg.newsHeader == kNewsHeaderKludge) {
        for (const std::string& line : article.headerLines) {
            c += "\x01RFC-";
            appendKludgeValue(c, line);
        }
    }
}

}  // namespace tanvik
