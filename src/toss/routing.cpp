#include "toss/routing.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "config/area_charsets.h"
#include "config/line_reader.h"
#include "dupe/dupe_database.h"
#include "ids/message_ids.h"
#include "log/log.h"
#include "msgbase/msgapi.h"
#include "toss/gated_text.h"
#include "toss/header_interpretation.h"
#include "toss/toss_messages.h"

namespace tanvik {

namespace {

std::string_view trimView(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n";
    size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return text.substr(0, 0);
    size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

// Fills a header field of `size` bytes (a NUL after the text), cutting the
// text on a character boundary of MIME charset `charset`.
void setField(char* field, size_t size, std::string_view text, std::string_view charset) {
    size_t n = charset.empty() ? std::min(text.size(), size - 1)
                               : prefixOnCharBoundary(text, size - 1, charset);
    memcpy(field, text.data(), n);
    memset(field + n, 0, size - n);
}

void overwrite(std::string& text, size_t at, std::string_view with) {
    text.replace(at, with.size(), with);
}

// A serial as its 8 lower-case hex digits, in place: it is filled in for
// every area an article goes to.
void overwriteSerial(std::string& text, size_t at, uint32_t serial) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 7; i >= 0; --i, serial >>= 4)
        text[at + static_cast<size_t>(i)] = kHex[serial & 15];
}

// Whether the area's end is still the toss's own: a message that another
// program appended meanwhile must not be passed by the positions, so that
// SCAN still reads it. Called before each message the toss writes.
void checkTossedRun(AreaEntry& area) {
    if (area.onlyTossedAtEnd && highestMessage(area.handle) != area.tossedThrough)
        area.onlyTossedAtEnd = 0;
}

// Called after the toss wrote or took back messages at the area's end.
void extendTossedRun(AreaEntry& area) {
    if (area.onlyTossedAtEnd) area.tossedThrough = highestMessage(area.handle);
}

// Writes one message (or one part) with up to three calls: the piece of
// text, the CR that ends a part, and the trailer. False after logging.
bool writeOne(AreaEntry& area, const MsgHeader& header, const std::string& control,
              const char* text, size_t length, const char* tail, size_t tailLength,
              const char* trailer, size_t trailerLength) {
    checkTossedRun(area);
    MessageHandle msg = OpenMessage(area.handle, kMsgCreate, 0);
    if (msg == nullptr) {
        logMessage(kMsgCannotWriteMessage, area.path.c_str());
        logReason(LastErrorText());
        return false;
    }
    auto total = static_cast<uint32_t>(length + tailLength + trailerLength);
    auto controlLength = static_cast<uint32_t>(control.size() + 1);
    bool ok = WriteMessage(msg, 0, &header, text, static_cast<uint32_t>(length), total,
                           controlLength, control.c_str()) == 0;
    if (ok && tailLength > 0)
        ok = WriteMessage(msg, 1, nullptr, tail, static_cast<uint32_t>(tailLength), total, 0,
                          nullptr) == 0;
    if (ok && trailerLength > 0)
        ok = WriteMessage(msg, 1, nullptr, trailer, static_cast<uint32_t>(trailerLength), total, 0,
                          nullptr) == 0;
    if (!ok) {
        logMessage(kMsgCannotWriteMessage, area.path.c_str());
        logReason(LastErrorText());
    }
    CloseMessage(msg);
    if (ok) ++area.tossCount;
    extendTossedRun(area);
    return ok;
}

// The area a newsgroup name leads to, or nullptr. The Newsgroups header is
// written by whoever posted the article: it may name echo and local areas
// only, never netmail nor the bad or dupe area (by their tag, whatever kind
// of line defines them).
AreaEntry* newsArea(RunState& state, std::string_view name) {
    AreaEntry* area = findArea(state.areas, name);
    if (area == nullptr || area == state.badArea || area == state.dupeArea) return nullptr;
    if (area->kind != AreaKind::kEcho && area->kind != AreaKind::kLocal) return nullptr;
    return area;
}

// The uid the area's last-scanned entry holds. An area without an entry is
// scanned from uid 0 by SCAN, that is from its first message: the entry
// counts as uid 0 here as well, so it stands at the end only of an empty
// area. The toss then adds no entry of its own, and the next SCAN reads
// the whole area just as it would have without the toss: the local
// echomail in it goes out, nothing written before is skipped, and the
// tossed articles are held back by their origin (what went out before is
// known to the dupe check by its Message-ID).
uint32_t lastScannedUid(const LastScannedList& list, std::string_view tag) {
    for (const LastScannedEntry& entry : list) {
        if (equalsIgnoreCase(entry.tag, tag)) return entry.uid;
    }
    return 0;
}

// Notes, before the first echomail the toss writes to the area in this
// run, whether its positions stand at its highest message. A position
// behind it has local echomail after it that no SCAN has seen yet; moving
// it past the tossed messages would hide that echomail from every SCAN.
// An empty (or new) area has nothing to hide.
void notePositions(const RunContext& ctx, AreaEntry& area) {
    area.positionsNoted = 1;
    area.highWaterAtEnd = 0;
    area.lastScannedAtEnd = 0;
    const uint32_t highest = highestMessage(area.handle);
    if (highest == kUnreadable) return;
    if (ctx.config.pointMode) area.highWaterAtEnd = GetHighWater(area.handle) >= highest;
    if (ctx.config.scannedFile) {
        area.lastScannedAtEnd = highest == 0 || lastScannedUid(ctx.state.lastScanned, area.tag) >=
                                                    MessageNumberToUid(area.handle, highest);
    }
    area.onlyTossedAtEnd = area.highWaterAtEnd || area.lastScannedAtEnd;
    area.tossedThrough = highest;
}

}  // namespace

bool writeFtnMessage(RunContext& ctx, AreaEntry& area, const FtnAddress* destination,
                     std::string_view senderName, std::string_view recipientName,
                     std::string_view subjectText, uint32_t attributes, int64_t writtenTime,
                     std::optional<int32_t> writtenZone, int64_t receivedTime, ConvertedMessage& m,
                     uint32_t msgidSerial, std::string_view fieldCharset) {
    if (!openAreaOnDemand(ctx.state.areas, area, kOpenCreate)) {
        logFailureText(area.openError, kMsgCannotOpenArea, area.path.c_str());
        return false;
    }
    // Echomail (written without a destination) is what SCAN reads back
    // from the positions; netmail, bad and dupe messages have none.
    if (destination == nullptr && !area.positionsNoted) notePositions(ctx, area);
    MsgHeader header;
    header.attributes = attributes;
    setField(header.fromName, sizeof header.fromName, trimView(senderName), fieldCharset);
    setField(header.toName, sizeof header.toName, trimView(recipientName), fieldCharset);
    std::string_view subject = trimView(subjectText);
    subject = subject.substr(
        0, fieldCharset.empty()
               ? sizeof header.subject - 1
               : prefixOnCharBoundary(subject, sizeof header.subject - 1, fieldCharset));
    setField(header.subject, sizeof header.subject, subject, fieldCharset);
    header.origAddress = ctx.config.gatewayAddress;
    if (destination) header.destAddress = *destination;
    header.dateWritten = writtenZone
                             ? makeDosStampInZone(static_cast<time_t>(writtenTime), *writtenZone)
                             : makeDosStamp(static_cast<time_t>(writtenTime));
    header.dateArrived = makeDosStamp(static_cast<time_t>(receivedTime));

    // Each message written is noted, so that it can be taken back when the
    // article does not reach all of its areas.
    auto note = [&] {
        ctx.toss.newMessages.push_back({&area, area.handle, newMessageCount(area.handle), header});
    };
    if (m.partCount <= 1) {
        note();
        return writeOne(area, header, m.control, m.text.data(), m.text.size(), nullptr, 0, nullptr,
                        0);
    }

    char buffer[32];
    snprintf(buffer, sizeof buffer, "%-5u ", messageCount(area.handle) + 1);
    overwrite(m.control, *m.splitField, std::string_view(buffer, 6));
    size_t trailerStart = m.partStarts.back();
    size_t trailerLength = m.text.size() - trailerStart;
    for (int32_t k = 1; k <= m.partCount; ++k) {
        int n = snprintf(buffer, sizeof buffer, "%2.2d/%2.2d ", k, m.partCount);
        overwrite(m.control, *m.splitField + 6, std::string_view(buffer, static_cast<size_t>(n)));
        if (m.msgidSerialField)
            overwriteSerial(m.control, *m.msgidSerialField,
                            msgidSerial + static_cast<uint32_t>(k - 1));
        if (k >= 2) {
            n = snprintf(buffer, sizeof buffer, "%2.2d:", k);
            std::string prefixed(buffer, static_cast<size_t>(n));
            prefixed += subject;
            setField(header.subject, sizeof header.subject, prefixed, fieldCharset);
        }
        size_t start = m.partStarts[static_cast<size_t>(k - 1)];
        size_t length = m.partStarts[static_cast<size_t>(k)] - start;
        note();
        if (!writeOne(area, header, m.control, m.text.data() + start, length, "\r", 1,
                      m.text.data() + trailerStart, trailerLength))
            return false;
    }
    return true;
}

ConvertResult convertArticleAt(RunContext& ctx, const ParsedArticle& article,
                               const MailboxEntry* mailbox, AreaEntry* netmailArea,
                               int64_t startTime) {
    ArticleFields f;
    f.startTime = startTime;
    if (!interpretHeaders(ctx, article, mailbox, f)) return ConvertResult::kDropped;
    // One message is converted at a time: its buffers serve the next one.
    static thread_local ConvertedMessage m;
    const GatewayConfig& cfg = ctx.config;
    // The message is built for the charset of the area it goes to; it is
    // built again only when a crossposted article reaches an area with
    // another one.
    std::optional<std::string_view> builtFor;  // the charset's identifier, "" none
    std::string senderText, recipientText, subjectText;
    std::string_view sender, recipient, subject, fieldCharset;
    auto prepareFor = [&](const AreaEntry& area) {
        std::optional<FidoCharset> charset = areaCharset(cfg, area.tag);
        std::string_view key = charset ? charset->identifier : "";
        if (builtFor && *builtFor == key) return;
        builtFor = key;
        buildConvertedMessageInto(ctx, f, article, m, charset ? &*charset : nullptr);
        if (charset) {
            sender = senderText = headerTextInCharset(f.senderName, *charset);
            recipient = recipientText = headerTextInCharset(f.recipientName, *charset);
            subject = subjectText = headerTextInCharset(f.subjectText, *charset);
            fieldCharset = charset->mimeName;
        } else {
            sender = f.senderName;
            recipient = f.recipientName;
            subject = f.subjectText;
            fieldCharset = {};
        }
    };

    if (!mailbox) ctx.toss.newMessages.clear();
    const size_t mark = ctx.toss.newMessages.size();
    int attempts = 0;
    int failures = 0;
    auto writeTo = [&](AreaEntry& area, const FtnAddress* destination, uint32_t attributes,
                       std::optional<std::string_view> group) {
        prepareFor(area);
        uint32_t serial = 0;
        if (m.msgidSerialField) {
            serial = idSerial(*f.messageId, group);
            overwriteSerial(m.control, *m.msgidSerialField, serial);
        }
        if (m.replySerialField)
            overwriteSerial(m.control, *m.replySerialField, idSerial(*f.lastReference, group));
        ++attempts;
        if (!writeFtnMessage(ctx, area, destination, sender, recipient, subject, attributes,
                             f.writtenTime, f.writtenZone, f.receivedTime, m, serial, fieldCharset))
            ++failures;
    };

    if (!f.isMail && !f.isBad && !f.isDupe) {
        // Tossers that export only what carries Local pass on gated news
        // only with LOCALECHOMAIL; bad and dupe messages never get it.
        const uint32_t echoAttributes =
            (cfg.pointMode ? kAttrScanned : 0) | (cfg.localEchoMail ? kAttrLocal : 0);
        bool matched = false;
        // Each area takes the article once, under the first name that led
        // to it: a group named again (in any case) adds nothing.
        std::vector<const AreaEntry*> written;
        std::string_view groups = f.newsgroups;
        while (true) {
            size_t comma = groups.find(',');
            std::string_view piece = groups.substr(0, comma);
            size_t begin = piece.find_first_not_of(" \t");
            if (begin != std::string_view::npos) {
                piece.remove_prefix(begin);
                std::string_view name = piece.substr(0, piece.find_first_of(" \t"));
                AreaEntry* area = newsArea(ctx.state, name);
                if (area && std::find(written.begin(), written.end(), area) == written.end()) {
                    matched = true;
                    written.push_back(area);
                    writeTo(*area, nullptr, echoAttributes, name);
                }
            }
            if (comma == std::string_view::npos) break;
            groups.remove_prefix(comma + 1);
        }
        if (!matched) {
            if (cfg.tossBadMsgs) f.isBad = true;
            logMessage(kMsgUnknownNewsgroups, f.newsgroups.c_str());
        }
    }
    if (f.isMail && !f.isBad) {
        if (netmailArea) writeTo(*netmailArea, &mailbox->address, kAttrPrivate, std::nullopt);
    } else if (f.isBad) {
        if (ctx.state.badArea) writeTo(*ctx.state.badArea, &cfg.gatewayAddress, 0, std::nullopt);
    } else if (f.isDupe) {
        if (ctx.state.dupeArea) writeTo(*ctx.state.dupeArea, &cfg.gatewayAddress, 0, std::nullopt);
    }

    if (attempts == 0) return ConvertResult::kNotWritten;
    // The article is in all its areas: its id joins the dupe-check store.
    // Otherwise (a destination failed, or the id could not be stored) none
    // of it stays: the copies that arrived are taken back and the id is not
    // kept as seen, so that a later run takes the article again, once.
    DupeDatabase* dupe = f.idRecordedHere ? ctx.state.dupe.get() : nullptr;
    if (failures == 0 && (dupe == nullptr || storeMessageIds(*dupe))) {
        ++ctx.toss.fileMessagesTossed;
        return ConvertResult::kTossed;
    }
    takeBackNewMessages(ctx, mark);
    ++ctx.toss.fileWriteFailures;
    if (dupe) {
        std::string_view id = *f.messageId;
        forgetMessageId(*dupe, id.substr(1, id.size() - 2));
    }
    return ConvertResult::kWriteFailed;
}

void takeBackNewMessages(RunContext& ctx, size_t mark) {
    std::vector<NewMessage>& written = ctx.toss.newMessages;
    // Per area, back to the count before its first message since the mark.
    for (size_t i = mark; i < written.size(); ++i) {
        const NewMessage& first = written[i];
        bool seen = false;
        for (size_t k = mark; k < i; ++k) seen = seen || written[k].area == first.area;
        if (seen) continue;
        AreaEntry& area = *first.area;
        // An area closed meanwhile has lost what it held, and is left alone.
        if (area.handle == nullptr || area.handle != first.handle) continue;
        checkTossedRun(area);
        for (size_t k = i; k < written.size(); ++k) {
            if (written[k].area != first.area) continue;
            if (newMessageCount(area.handle) <= first.countBefore) break;
            if (dropNewMessage(area.handle) != 0) {
                logMessage(kMsgCannotDeleteMessage, static_cast<int>(highestMessage(area.handle)),
                           area.path.c_str());
                logReason(LastErrorText());
                break;
            }
            --area.tossCount;
        }
        extendTossedRun(area);
    }
    written.resize(mark);
}

bool newMessagesKept(const RunContext& ctx) {
    for (const NewMessage& m : ctx.toss.newMessages) {
        if (m.area->handle != m.handle) return false;
    }
    return true;
}

ConvertResult convertArticle(RunContext& ctx, const ParsedArticle& article,
                             const MailboxEntry* mailbox, AreaEntry* netmailArea) {
    return convertArticleAt(ctx, article, mailbox, netmailArea,
                            static_cast<int64_t>(time(nullptr)));
}

}  // namespace tanvik
