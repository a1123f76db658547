#include "toss/header_interpretation.h"

#include <strings.h>

#include <ctime>

#include "dupe/dupe_database.h"
#include "log/log.h"
#include "support/rfc_date.h"
#include "toss/toss_messages.h"

namespace tanvik {

namespace {

// The recognised headers, in the order their prefixes are tried.
enum HeaderIndex {
    kNewsgroups,
    kTo,
    kFrom,
    kReplyTo,
    kSubject,
    kReferences,
    kReceived,
    kDate,
    kMessageId,
    kOrganization,
    kXNewsreader,
    kXMailer,
    kInReplyTo,
    kApparentlyTo,
    kXFtnTo,
    kXCommentTo,
    kHeaderCount
};

constexpr std::string_view kPrefixes[kHeaderCount] = {
    "Newsgroups: ",   "To: ",       "From: ",        "Reply-To: ",      "Subject: ",
    "References: ",   "Received: ", "Date: ",        "Message-ID: ",    "Organization: ",
    "X-Newsreader: ", "X-Mailer: ", "In-Reply-To: ", "Apparently-To: ", "X-Ftn-To: ",
    "X-Comment-To: ",
};

// Views into the article's header lines (or into constant text).
using HeaderValues = std::optional<std::string_view>[kHeaderCount];

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

void collectHeaders(const ParsedArticle& article, HeaderValues& values) {
    for (const std::string& line : article.headerLines) {
        if (line.empty()) continue;
        // Most lines match no prefix: the first letter rules nearly all out.
        const char first = lowerAscii(line[0]);
        for (int i = 0; i < kHeaderCount; ++i) {
            std::string_view p = kPrefixes[i];
            if (lowerAscii(p[0]) != first) continue;
            if (line.size() >= p.size() && strncasecmp(line.data(), p.data(), p.size()) == 0) {
                if (!values[i]) values[i].emplace(std::string_view(line).substr(p.size()));
                break;
            }
        }
    }
}

std::string_view trimView(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n";
    size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return text.substr(0, 0);
    size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

// The name or address a header value gives under NAMETRANSLATION.
std::string translateName(int32_t mode, std::string_view value) {
    if (mode != kNameRealName && mode != kNameAddress) return std::string(value);
    std::string text(value);
    std::string_view name, address;
    if (!splitNameAndAddress(text, name, address)) return text;
    return std::string(mode == kNameRealName ? name : address);
}

std::string cutTo(std::string_view text, size_t length) {
    return std::string(text.substr(0, length));
}

// The zone the written date is stored in under TZUTC: the Date's own, so
// that the message holds its writer's local time; the zone of this system at
// that moment when there is no Date that parses, or when the Date's offset
// is no real zone's (a TZUTC kludge cannot state it).
int32_t writtenZoneFor(int64_t writtenTime, std::optional<int32_t> dateZone) {
    if (dateZone && *dateZone >= -kMaxZoneMinutes && *dateZone <= kMaxZoneMinutes) return *dateZone;
    time_t moment = static_cast<time_t>(writtenTime);
    struct tm local;
    if (localtime_r(&moment, &local) == nullptr) return 0;
    return static_cast<int32_t>(local.tm_gmtoff / 60);
}

}  // namespace

int splitNameAndAddress(std::string& text, std::string_view& name, std::string_view& address) {
    size_t open = text.find('(');
    size_t close = text.find(')');
    if (open != std::string::npos && close != std::string::npos && close > open + 1) {
        std::string_view all = text;
        address = trimView(all.substr(0, open));
        name = trimView(all.substr(open + 1, close - open - 1));
        return 1;
    }
    size_t lt = text.find('<');
    size_t gt = text.find('>');
    if (lt != std::string::npos && gt != std::string::npos && gt > lt + 1) {
        std::string_view all = text;
        std::string_view inside = trimView(all.substr(lt + 1, gt - lt - 1));
        std::string_view before = all.substr(0, lt);
        size_t q1 = before.find('"');
        size_t q2 = q1 == std::string_view::npos ? q1 : before.find('"', q1 + 1);
        if (q2 != std::string_view::npos && q2 > q1 + 1) {
            address = inside;
            name = trimView(before.substr(q1 + 1, q2 - q1 - 1));
            return 1;
        }
        text.resize(lt);  // the text stays cut where the "<" stood
        name = address = std::string_view();
        return 0;
    }
    return 0;
}

bool interpretHeaders(RunContext& ctx, const ParsedArticle& article, const MailboxEntry* mailbox,
                      ArticleFields& f) {
    const GatewayConfig& cfg = ctx.config;
    const bool news = mailbox == nullptr;
    f.isMail = !news;
    HeaderValues h;
    collectHeaders(article, h);

    // A header past MAXHEADERSIZE (already logged) makes the message bad,
    // as a too old article is: news without TOSSBADMSGS is dropped. A mail
    // is never lost: without a bad area in use it goes to the netmail area
    // as usual, with its header cut at the limit.
    if (article.headerCut) {
        if (news) {
            if (!cfg.tossBadMsgs) return false;
            f.isBad = true;
        } else if (cfg.tossBadMsgs && ctx.state.badArea) {
            f.isBad = true;
        }
    }

    // 1. Newsgroups.
    if (news) {
        if (h[kNewsgroups]) {
            f.newsgroups = *h[kNewsgroups];
        } else {
            logMessage(kMsgWithoutNewsgroup);
            if (!cfg.tossBadMsgs) return false;
            f.newsgroups = " ";
            f.isBad = true;
        }
    }

    // 2 and 3. Sender and reply address stand in for each other.
    if (!h[kFrom]) {
        if (h[kReplyTo]) {
            h[kFrom] = h[kReplyTo];
        } else {
            logMessage(kMsgWithoutSender);
            h[kFrom] = std::string_view("Unknown sender");
        }
    }
    if (!h[kReplyTo]) h[kReplyTo] = h[kFrom];
    f.replyAddress = *h[kReplyTo];

    // 4. Message-ID and the dupe check.
    if (!h[kMessageId]) {
        logMessage(kMsgWithoutId);
    } else {
        std::string_view value = *h[kMessageId];
        size_t lt = value.find('<');
        size_t gt = value.find('>');
        if (lt == std::string::npos || gt == std::string::npos || gt < lt + 2) {
            logMessage(kMsgInvalidId, std::string(value).c_str());
        } else {
            f.messageId.emplace(value.substr(lt, gt - lt + 1));
            if (news && ctx.state.dupe && ctx.state.dupe->isOpen) {
                std::string_view inner(value.data() + lt + 1, gt - lt - 1);
                if (checkMessageId(*ctx.state.dupe, inner)) {
                    logMessage(kMsgDupeMessage, f.messageId->c_str());
                    if (!cfg.tossDupes) return false;
                    f.isDupe = true;
                } else {
                    f.idRecordedHere = true;
                }
            }
            f.msgid = messageIdToMsgid(*f.messageId);
        }
    }

    // 5. Sender name.
    f.senderName = translateName(cfg.nameTranslation, *h[kFrom]);

    // 6. Recipient.
    const std::optional<std::string_view>* to = &h[kTo];
    if (news) {
        for (int i : {kTo, kXFtnTo, kXCommentTo, kApparentlyTo}) {
            if (h[i]) {
                to = &h[i];
                break;
            }
        }
    }
    if (!*to) {
        f.recipientName = news ? cfg.defaultTo : std::string();
    } else if (!news && cfg.forceUserName) {
        f.recipientName = mailbox->userName;
    } else {
        f.recipientName = translateName(cfg.nameTranslation, **to);
    }

    // 7 and 8. Dates.
    f.receivedTime = f.startTime;
    if (h[kReceived]) {
        size_t semicolon = h[kReceived]->find(';');
        if (semicolon != std::string::npos) {
            int64_t t =
                parseRfcDate(std::string_view(*h[kReceived]).substr(semicolon + 1), cfg.timeZones);
            if (t != -1) f.receivedTime = t;
        }
    }
    std::optional<int32_t> dateZone;
    if (!h[kDate]) {
        logMessage(kMsgWithoutDate);
        f.writtenTime = f.receivedTime;
    } else {
        int32_t zone = 0;
        int64_t t = parseRfcDate(*h[kDate], cfg.timeZones, &zone);
        if (t == -1) {
            logMessage(kMsgInvalidDate, std::string(*h[kDate]).c_str());
            f.writtenTime = f.receivedTime;
        } else {
            f.writtenTime = t;
            dateZone = zone;
        }
    }
    if (cfg.tzutc) f.writtenZone = writtenZoneFor(f.writtenTime, dateZone);

    // 9. Age.
    if (news && cfg.maxAge >= 0 &&
        f.writtenTime<f.receivedTime&& static_cast<uint64_t>(
            f.receivedTime - f.writtenTime)> static_cast<uint64_t>(cfg.maxAge)) {
        logMessage(kMsgTooOld, static_cast<unsigned>(cfg.maxAge / 86400));
        if (!cfg.tossBadMsgs) return false;
        f.isBad = true;
    }

    // 10. Subject.
    if (h[kSubject]) {
        f.subjectText = *h[kSubject];
    } else if (news) {
        logMessage(kMsgWithoutSubject);
    }

    // 11. The reference: the last id of References, else of In-Reply-To.
    const std::optional<std::string_view>& refs = h[kReferences] ? h[kReferences] : h[kInReplyTo];
    if (refs) {
        size_t gt = refs->rfind('>');
        size_t lt = gt == std::string::npos ? gt : refs->rfind('<', gt);
        if (lt == std::string::npos) {
            logMessage(kMsgInvalidReferences, std::string(*refs).c_str());
        } else {
            f.lastReference.emplace(refs->substr(lt, gt - lt + 1));
            f.reply = messageIdToMsgid(*f.lastReference);
        }
    }

    // 12 and 13. Tear line and origin of echomail.
    if (news) {
        const std::optional<std::string_view>& reader =
            h[kXNewsreader] ? h[kXNewsreader] : h[kXMailer];
        f.organization =
            cutTo(h[kOrganization] ? *h[kOrganization] : std::string_view(cfg.organization), 50);
        f.tearText = cutTo(reader ? *reader : std::string_view(cfg.tearline), 70);
    }
    return true;
}

}  // namespace tanvik
