#include "scan/echomail_article.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "config/program_version.h"
#include "dupe/dupe_database.h"
#include "ids/message_ids.h"
#include "log/log.h"
#include "scan/outbound_charset.h"
#include "scan/written_date.h"
#include "support/child_process.h"

namespace tanvik {

namespace {

// Catalogue numbers.
constexpr int kMsgCannotExecute = 50;   // command, code
constexpr int kMsgNoUserEntry = 82;     // zone, net, node, point
constexpr int kMsgCommandError = 83;    // command, exit code
constexpr int kMsgDupeMessage = 102;    // Message-ID
constexpr int kMsgProgramOutput = 143;  // a line INEWS wrote

constexpr std::string_view kNewsgroupsKeyword = "Newsgroups:";
constexpr std::string_view kTearMark = "\r--- ";
constexpr std::string_view kOriginMark = "\r * Origin:";

// "Lines:" and eleven blanks: the count is written over the blanks from the
// eighth character on, once the body is converted.
constexpr std::string_view kLinesLine = "Lines:           \n";
constexpr size_t kLinesCountAt = 7;

bool isBlankText(std::string_view text) {
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    }
    return true;
}

// The text of a tear or origin line: what follows `mark` (and one blank
// after it, when the mark has none of its own) up to the next CR. None when
// there is no CR after it or the text holds nothing but blanks.
std::optional<std::string> lineText(std::string_view text, size_t at, std::string_view mark) {
    size_t start = at + mark.size();
    if (mark.back() != ' ' && start < text.size() && text[start] == ' ') ++start;
    size_t end = text.find('\r', start);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view value = text.substr(start, end - start);
    if (isBlankText(value)) return std::nullopt;
    return headerValue(value);
}

void addHeader(std::string& out, std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += value;
    out += '\n';
}

// The Message-ID as the dupe-check database keeps it: without its angle brackets.
std::string_view dupeKey(std::string_view messageId) {
    if (messageId.size() < 2) return {};
    return messageId.substr(1, messageId.size() - 2);
}

}  // namespace

std::string buildArticle(const GatewayConfig& config, std::string_view areaTag,
                         const MsgHeader& header, const UserEntry& user, std::string_view messageId,
                         std::string_view text, std::string_view control) {
    // With a charset in force, the text is converted and its header values
    // go out as encoded words; without, the bytes cross as they always did.
    const std::optional<OutboundCharset> charsetInForce = outboundCharset(config, areaTag, control);
    std::string withoutSoftReturns;
    if (charsetInForce) {
        // 0x8D is a soft return or a character, depending on the charset;
        // the trailer's lines are read from the text without soft returns.
        withoutSoftReturns = dropSoftReturns(text, charsetInForce->text);
        text = withoutSoftReturns;
    }

    // The trailer, found in the whole text the way the gate check found the
    // author: the last origin line and the tear line directly before it (only
    // empty lines between). A text without origin line (never gated) ends
    // with a tear line only when nothing but empty lines follows it; a
    // "--- snip ---" line with text after it is the author's.
    const size_t origin = trailerOriginAt(text);
    size_t tear = tearLineBefore(text, origin);

    // A "Newsgroups:" first line names the groups and leaves the body. Only
    // the author of a USER entry gets here: the gate check took the entry
    // from the trailer's origin line, so text from elsewhere never names
    // groups.
    std::string newsgroups;
    size_t start = 0;
    if (text.size() >= kNewsgroupsKeyword.size() &&
        strncasecmp(text.data(), kNewsgroupsKeyword.data(), kNewsgroupsKeyword.size()) == 0) {
        size_t end = text.find('\r');
        std::string_view value =
            text.substr(kNewsgroupsKeyword.size(), end == std::string_view::npos
                                                       ? std::string_view::npos
                                                       : end - kNewsgroupsKeyword.size());
        newsgroups = trimBlanks(headerValue(value));
        start = end == std::string_view::npos ? text.size() : end + 1;
    } else {
        // Area tags are compared without regard to case and FidoNet writes
        // them in capitals, but newsgroup names are lower case: a news
        // server refuses COMP.OS.LINUX as a group it does not carry.
        newsgroups = headerValue(areaTag);
        for (char& c : newsgroups) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }

    std::optional<std::string> tearText;
    if (tear != std::string_view::npos) tearText = lineText(text, tear, kTearMark);
    std::optional<std::string> originText;
    if (origin != std::string_view::npos) originText = lineText(text, origin, kOriginMark);

    // The body runs through the CR that begins the tear line (less the
    // empty line that separates text and tear line), else the origin line;
    // SEEN-BY and PATH lines after them never leave. A trailer that follows
    // the Newsgroups line directly leaves no body.
    size_t bodyEnd = text.size();
    if (tear != std::string_view::npos) {
        bodyEnd = bodyEndBeforeTear(text, start, tear);
    } else if (origin != std::string_view::npos) {
        bodyEnd = origin + 1;
    }
    std::string_view body = text.substr(start, bodyEnd > start ? bodyEnd - start : 0);
    std::string convertedBody;
    if (charsetInForce) {
        convertCharset(body, charsetInForce->text.mimeName, charsetInForce->output, convertedBody);
        body = convertedBody;
    }

    std::optional<std::string> references = referencesOf(header, control, config.site);
    // 8-bit header text goes out as MIME encoded words in the text's own
    // character set; news servers refuse it raw.
    const std::string charset = mimeCharset(control);
    auto text8 = [&](std::string_view value) { return encodeHeaderText(value, charset); };

    std::string article;
    article.reserve(1024 + body.size() + body.size() / 16);
    // A header whose value is FidoNet text: converted and encoded with a
    // charset in force, else as encodeHeaderText leaves it.
    auto addText = [&](std::string_view name, std::string_view value, WordPlace place) {
        if (charsetInForce) {
            addOutboundHeader(article, name, value, *charsetInForce, place);
        } else {
            addHeader(article, name, text8(value));
        }
    };

    std::string path = config.site;
    path += '!';
    path += user.uucpName;
    addHeader(article, "Path", path);
    if (charsetInForce) {
        addOutboundFrom(article, "From", user.uucpName + "@" + config.site,
                        fullNameOf(config, user, header), *charsetInForce);
    } else {
        addHeader(article, "From", fromLine(config, user, text8(fullNameOf(config, user, header))));
    }
    if (originText) addText("Organization", *originText, WordPlace::kText);
    addHeader(article, "Newsgroups", newsgroups);
    const std::string subject = trimBlanks(headerValue(header.subject));
    if (!subject.empty()) addText("Subject", subject, WordPlace::kText);
    addHeader(article, "Distribution", "World");
    addHeader(article, "Message-ID", messageId);
    addHeader(article, "Date", writtenDateOf(header, control));
    if (references) addHeader(article, "References", headerValue(*references));
    const std::string toName = trimBlanks(headerValue(header.toName));
    if (!toName.empty()) addText("X-Comment-To", toName, WordPlace::kText);
    if (tearText) addText("X-Newsreader", *tearText, WordPlace::kText);
    addHeader(article, "X-Gateway", kProgramId);
    if (charsetInForce) addMimeHeaders(article, body, *charsetInForce);
    const size_t linesAt = article.size();
    article += kLinesLine;

    int32_t lines = convertBodyLines(body, article, config.lineLength,
                                     charsetInForce && charsetInForce->output == "UTF-8");

    char digits[16];
    int n = snprintf(digits, sizeof digits, "%d", lines);
    article.replace(linesAt + kLinesCountAt, static_cast<size_t>(n), digits,
                    static_cast<size_t>(n));
    return article;
}

std::optional<OutgoingArticle> echomailToArticle(RunContext& ctx, std::string_view areaTag,
                                                 MsgHeader& header, const std::string& text,
                                                 const std::string& control) {
    trimHeaderFields(header);
    const FtnAddress& from = header.origAddress;
    const UserEntry* user = findUserEntry(ctx.config, from);
    if (user == nullptr) {
        logMessage(kMsgNoUserEntry, int{from.zone}, int{from.net}, int{from.node}, int{from.point});
        return std::nullopt;
    }

    // The id comes from kludge lines a FidoNet user wrote: blanked like
    // every other header value.
    OutgoingArticle out;
    out.messageId = headerValue(messageIdOf(header, control, ctx.config.site));
    DupeDatabase* dupe = ctx.config.dupeCheckDir ? ctx.state.dupe.get() : nullptr;
    if (dupe != nullptr && dupe->isOpen) {
        std::string_view key = dupeKey(out.messageId);
        if (checkMessageId(*dupe, key) == 1) {
            logMessage(kMsgDupeMessage, out.messageId.c_str());
            return std::nullopt;
        }
        out.recorded = !key.empty();
    }
    out.article = buildArticle(ctx.config, areaTag, header, *user, out.messageId, text, control);
    return out;
}

void settleArticleId(RunContext& ctx, const OutgoingArticle& article, bool taken,
                     size_t stillOpen) {
    if (!article.recorded || !ctx.state.dupe) return;
    DupeDatabase& dupe = *ctx.state.dupe;
    if (taken) {
        storeMessageIds(dupe, stillOpen);
    } else {
        forgetMessageId(dupe, dupeKey(article.messageId));
    }
}

HandOver runInews(RunContext& ctx, const std::string& article) {
    const std::string& command = ctx.config.inews;
    int exitCode = -1;
    std::string output;
    int rc = ctx.config.noInewsBug
                 ? runWithPipeInput(article.data(), article.size(), command, exitCode, &output)
                 : runWithTempInput(article.data(), article.size(), command, exitCode, &output);
    // EPIPE from the pipe means the program ran and stopped reading early:
    // its exit code decides. Any other code means it never ran.
    if (rc != 0 && !(rc == EPIPE && ctx.config.noInewsBug)) {
        logFailureText(childFailureText(rc), kMsgCannotExecute, command.c_str(),
                       static_cast<unsigned>(rc));
        return HandOver::kDeferred;
    }
    if (exitCode != 0) {
        // INEWS says why on its output: INN's inews prints the server's
        // answer to a refused article.
        logMessage(kMsgCommandError, command.c_str(), exitCode);
        for (const std::string& line : outputLines(output)) {
            logMessage(kMsgProgramOutput, line.c_str());
        }
        return HandOver::kRefused;
    }
    return HandOver::kSent;
}

}  // namespace tanvik
