#include "scan/news_scan.h"

#include <strings.h>

#include <cstdint>
#include <string>

#include "config/area_lists.h"
#include "log/console.h"
#include "log/log.h"
#include "msgbase/msgapi.h"
#include "scan/news_posting.h"
#include "scan/outbound_charset.h"
#include "scan/scanned_text.h"
#include "support/signals.h"

namespace tanvik {

namespace {

// Catalogue numbers.
constexpr int kMsgScanningNews = 71;
constexpr int kMsgScanningArea = 72;       // tag
constexpr int kMsgAreaNotFound = 74;       // tag, SQUISHCFG
constexpr int kMsgCannotOpenArea = 75;     // path
constexpr int kMsgCannotReadArea = 76;     // path
constexpr int kMsgCannotReadMessage = 77;  // number, path
constexpr int kMsgAreaScanned = 80;        // count
constexpr int kMsgNewsScanned = 81;        // scanned, sent
constexpr int kMsgScanCounts = 144;        // sent, refused, deferred
constexpr int kMsgHoldingBack = 154;       // number, tag, reason

// Console texts.
constexpr int kTextScanningNews = 11;
constexpr int kTextScanningArea = 12;
constexpr int kTextScanSummary = 13;
constexpr int kTextScanCounts = 30;

constexpr std::string_view kSeenByMark = "\rSEEN-BY:";
constexpr std::string_view kSeenByKeyword = "SEEN-BY:";

bool isWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// An unsigned decimal number at `pos`, as its low 16 bits (numbers too large
// for any type count as all ones, as a library conversion would give them).
uint16_t readNumber(std::string_view text, size_t& pos) {
    uint64_t value = 0;
    bool saturated = false;
    for (; pos < text.size() && isDigit(text[pos]); ++pos) {
        uint64_t digit = static_cast<uint64_t>(text[pos] - '0');
        if (value > (UINT64_MAX - digit) / 10) saturated = true;
        if (!saturated) value = value * 10 + digit;
    }
    return saturated ? uint16_t{0xFFFF} : static_cast<uint16_t>(value);
}

// Whether the SEEN-BY entries from `pos` on name the gateway's net and node.
// The current net carries across SEEN-BY lines; anything that is neither an
// entry nor the next line's keyword ends the reading.
bool seenByNamesGateway(std::string_view text, size_t pos, const FtnAddress& gateway) {
    uint16_t net = 0;
    for (;;) {
        while (pos < text.size() && isWhiteSpace(text[pos])) ++pos;
        if (pos < text.size() && isDigit(text[pos])) {
            uint16_t number = readNumber(text, pos);
            uint16_t node = number;
            if (pos < text.size() && text[pos] == '/') {
                ++pos;
                if (pos >= text.size() || !isDigit(text[pos])) return false;
                net = number;
                node = readNumber(text, pos);
            }
            if (net == gateway.net && node == gateway.node) return true;
            continue;
        }
        if (text.substr(pos, kSeenByKeyword.size()) != kSeenByKeyword) return false;
        pos += kSeenByKeyword.size();
    }
}

bool isNewsArea(const GatewayConfig& config, std::string_view tag) {
    for (const std::string& area : config.newsAreas) {
        if (area.size() == tag.size() && strncasecmp(area.data(), tag.data(), tag.size()) == 0) {
            return true;
        }
    }
    return false;
}

// Moves the area's positions to message `number`: the high-water mark with
// POINTMODE, the last-scanned uid with SCANNEDFILE.
void setPositions(RunContext& ctx, AreaHandle handle, std::string_view tag, uint32_t number) {
    if (ctx.config.pointMode) SetHighWater(handle, number);
    if (ctx.config.scannedFile) {
        setLastScanned(ctx.state.lastScanned, ctx.state.lastScannedDirty, tag,
                       MessageNumberToUid(handle, number));
    }
}

// Reads message `n`, runs the gate check and posts it.
void scanMessage(RunContext& ctx, NewsPosting& posting, AreaEntry& area, uint32_t n,
                 int32_t& areaCount) {
    MessageHandle msg = OpenMessage(area.handle, kMsgRead, n);
    if (msg == nullptr) {
        // A number that no longer exists is passed over silently.
        if (LastError() != kErrNoSuchMessage) {
            logMessage(kMsgCannotReadMessage, static_cast<int>(n), area.path.c_str());
        }
        return;
    }
    int32_t textLength = GetTextLength(msg);
    int32_t controlLength = GetControlLength(msg);
    if (textLength < 0 || controlLength < 0) {
        logMessage(kMsgCannotReadMessage, static_cast<int>(n), area.path.c_str());
    } else {
        MsgHeader header;
        std::string text(static_cast<size_t>(textLength) + 2, '\0');
        std::string control(static_cast<size_t>(controlLength) + 1, '\0');
        int32_t read = ReadMessage(msg, &header, 0, static_cast<uint32_t>(textLength), text.data(),
                                   static_cast<uint32_t>(controlLength), control.data());
        if (read != textLength) {
            logMessage(kMsgCannotReadMessage, static_cast<int>(n), area.path.c_str());
        } else {
            // The text ends at its first NUL, whatever its stored length says.
            text.resize(text.find('\0'));
            control.resize(static_cast<size_t>(controlLength));
            // Gate check and article read the same lines: with or without
            // the 0x8D bytes, as the text's charset has it.
            const bool keepSoftReturns = softReturnsAreText(ctx.config, area.tag, text, control);
            const GateVerdict verdict =
                gateCheck(text, header, ctx.config.gatewayAddress, keepSoftReturns);
            if (verdict == GateVerdict::Gate) {
                ++areaCount;
                prepareScannedText(text, control, keepSoftReturns);
                posting.post(area.tag, n, header, text, control);
            } else {
                // A sysop whose echomail never reaches news learns here why:
                // next to a tosser that adds the node to SEEN-BY, a gateway
                // on the node's own address holds back everything.
                logMessage(kMsgHoldingBack, static_cast<int>(n), area.tag.c_str(),
                           holdBackReason(verdict));
            }
        }
    }
    CloseMessage(msg);
}

void scanArea(RunContext& ctx, NewsPosting& posting, const std::string& tag) {
    RunState& state = ctx.state;
    logMessage(kMsgScanningArea, tag.c_str());
    AreaEntry* area = findArea(state.areas, tag);
    if (area == nullptr) {
        logMessage(kMsgAreaNotFound, tag.c_str(), ctx.config.squishCfg.c_str());
        return;
    }
    if (openAreaOnDemand(state.areas, *area, kOpenExisting) != 1) {
        logFailureText(area->openError, kMsgCannotOpenArea, area->path.c_str());
        return;
    }
    const uint32_t highest = highestMessage(area->handle);
    if (highest == kUnreadable) {
        area->openError = LastErrorText();
        logFailureText(area->openError, kMsgCannotReadArea, area->path.c_str());
        CloseArea(area->handle);
        area->handle = nullptr;
        area->openFailed = 1;
        return;
    }
    const uint32_t start =
        ctx.config.scannedFile
            ? UidToMessageNumber(area->handle,
                                 getLastScanned(state.lastScanned, state.lastScannedDirty, tag),
                                 kRoundPrevious)
            : GetHighWater(area->handle);

    int32_t areaCount = 0;
    if (start < highest) {
        startProgress(start + 1, 1, kTextScanningArea, tag.c_str(), start + 1, highest);
        // The last message handled: the positions move there. They stay
        // before an article that was deferred (INEWS could not be started,
        // the server said try later or went away), so that the next run
        // posts it and the rest. A signal stops the scan between messages;
        // one that comes while INEWS runs ends the run with that message
        // not counted as handled. Either way the positions keep what was
        // posted before, so the next run does not post it again.
        uint32_t done = highest;
        uint32_t n = start + 1;
        try {
            for (;; ++n) {
                if (pendingSignal() != 0) {
                    done = n - 1;
                    break;
                }
                ++ctx.scan.messagesScanned;
                scanMessage(ctx, posting, *area, n, areaCount);
                if (posting.stopped() || n == highest) break;
                advanceProgress(1);
            }
        } catch (const FatalError&) {
            if (n - 1 > start && pendingSignal() != 0) setPositions(ctx, area->handle, tag, n - 1);
            throw;
        }
        // Articles still waiting for the server's answer are answered
        // before the positions move.
        posting.collect(true);
        if (uint32_t deferred = posting.takeFirstDeferred(); deferred != 0 && deferred <= done) {
            done = deferred - 1;
        }
        if (done > start) setPositions(ctx, area->handle, tag, done);
        endProgress();
    }
    logMessage(kMsgAreaScanned, areaCount);
}

}  // namespace

bool decideGating(std::string_view text, MsgHeader& header, const FtnAddress& gateway,
                  bool keepSoftReturns) {
    return gateCheck(text, header, gateway, keepSoftReturns) == GateVerdict::Gate;
}

const char* holdBackReason(GateVerdict verdict) {
    switch (verdict) {
        case GateVerdict::Gate:
            break;
        case GateVerdict::NoOriginLine:
            return "no origin line";
        case GateVerdict::NoOriginAddress:
            return "no address in the origin line";
        case GateVerdict::OwnOrigin:
            return "the origin is the gateway's own";
        case GateVerdict::SeenByGateway:
            return "SEEN-BY names the gateway";
    }
    return "";
}

GateVerdict gateCheck(std::string_view raw, MsgHeader& header, const FtnAddress& gateway,
                      bool keepSoftReturns) {
    // The lines as the article conversion sees them, so that both read the
    // same origin line: the trailer's, the last one. An origin block further
    // up is the author's text and speaks for nobody.
    std::string plain(raw.substr(0, raw.find('\0')));
    takeOutKludgeLines(plain, nullptr, keepSoftReturns);
    const std::string_view text = plain;
    const size_t origin = trailerOriginAt(text);
    if (origin == std::string_view::npos) return GateVerdict::NoOriginLine;

    // The address stands in the last parentheses of the origin line.
    bool haveAddress = false;
    FtnAddress address;
    const size_t lineEnd = text.find('\r', origin + 1);
    if (lineEnd != std::string_view::npos) {
        std::string_view line = text.substr(origin + 1, lineEnd - origin - 1);
        const size_t open = line.rfind('(');
        const size_t close = line.rfind(')');
        if (open != std::string_view::npos && close != std::string_view::npos) {
            std::string_view inner =
                close > open ? line.substr(open + 1, close - open - 1) : line.substr(open + 1);
            if (parseFtnAddress(inner, address) == 1) {
                header.origAddress = address;
                haveAddress = true;
            }
        }
    }
    if (!haveAddress) return GateVerdict::NoOriginAddress;
    if (address == gateway) return GateVerdict::OwnOrigin;  // written by the gateway itself
    if (gateway.point != 0) return GateVerdict::Gate;

    const size_t seenBy = text.find(kSeenByMark, origin);
    if (seenBy == std::string_view::npos) return GateVerdict::Gate;
    return seenByNamesGateway(text, seenBy + kSeenByMark.size(), gateway)
               ? GateVerdict::SeenByGateway
               : GateVerdict::Gate;
}

void scanNewsAreas(RunContext& ctx) {
    ctx.scan = ScanCounters{};
    logMessage(kMsgScanningNews);
    printConsole(kTextScanningNews);
    startTimer();

    // The echotoss list when it names areas; NEWSAREA when no echotoss file
    // was named; nothing when a named one gave no tags.
    const TagList* tags = nullptr;
    if (!ctx.state.echotoss.empty()) {
        tags = &ctx.state.echotoss;
    } else if (!ctx.options.echotossFile) {
        tags = &ctx.config.newsAreas;
    } else {
        return;
    }

    NewsPosting posting(ctx);
    for (const std::string& tag : *tags) {
        if (pendingSignal() != 0 || posting.stopped()) break;
        // An echotoss list may name any area; only news areas are scanned.
        if (!isNewsArea(ctx.config, tag)) continue;
        scanArea(ctx, posting, tag);
    }
    posting.finish();

    uint32_t whole = 0;
    uint32_t thousandths = 0;
    uint32_t elapsed =
        elapsedAndRate(static_cast<uint32_t>(ctx.scan.messagesScanned), whole, thousandths);
    logMessage(kMsgNewsScanned, ctx.scan.messagesScanned, ctx.scan.messagesSent);
    printConsole(kTextScanSummary, ctx.scan.messagesScanned, ctx.scan.messagesSent,
                 static_cast<int>(elapsed / 1000), static_cast<int>(elapsed % 1000),
                 static_cast<int>(whole), static_cast<int>(thousandths));
    logMessage(kMsgScanCounts, ctx.scan.messagesSent, ctx.scan.messagesRefused,
               ctx.scan.messagesDeferred);
    printConsole(kTextScanCounts, ctx.scan.messagesSent, ctx.scan.messagesRefused,
                 ctx.scan.messagesDeferred);
}

}  // namespace tanvik
