#include "scan/netmail_scan.h"

#include <ctime>
#include <string>

#include "log/console.h"
#include "log/log.h"
#include "msgbase/msgapi.h"
#include "scan/delivery_notice.h"
#include "scan/netmail_mail.h"
#include "scan/outbound_charset.h"
#include "scan/scanned_text.h"
#include "support/signals.h"

namespace tanvik {

namespace {

// Catalogue numbers.
constexpr int kMsgScanningArea = 72;       // tag
constexpr int kMsgCannotOpenArea = 75;     // path
constexpr int kMsgCannotReadArea = 76;     // path
constexpr int kMsgCannotReadMessage = 77;  // number, path
constexpr int kMsgCannotWriteMessage = 78;
constexpr int kMsgCannotDeleteMessage = 79;
constexpr int kMsgAreaScanned = 80;      // count
constexpr int kMsgScanSummary = 81;      // scanned, sent
constexpr int kMsgNetmailNotFound = 99;  // tag, Squish configuration
constexpr int kMsgScanningNetmail = 100;
constexpr int kMsgScanCounts = 144;         // sent, refused, deferred
constexpr int kMsgNoticeWritten = 145;      // Message-ID, zone, net, node, point
constexpr int kMsgCannotWriteNotice = 146;  // Message-ID, path

// Console texts.
constexpr int kTextScanningArea = 12;
constexpr int kTextScanSummary = 13;
constexpr int kTextScanningNetmail = 19;
constexpr int kTextScanCounts = 30;

// Unsent netmail to the gateway's own address, unless the gateway wrote it
// itself: mail tossed in from a mailbox comes from the gateway's address and
// is not Local (what users write on this system is), and a mailbox user at
// the gateway's own address would otherwise have every mail sent straight
// back out; the same holds for a notice to an author at that address. A
// netmail marked Orphan was refused for good and is not tried again until
// the sysop clears the mark.
bool isPicked(const MsgHeader& header, const FtnAddress& gateway) {
    if (header.destAddress != gateway || (header.attributes & (kAttrSent | kAttrOrphan)) != 0) {
        return false;
    }
    return header.origAddress != gateway || (header.attributes & kAttrLocal) != 0;
}

// A KillSent message for the gateway that is already Sent was sent by a run
// that ended before it could delete it: its deletion is still due.
bool isSentButKept(const MsgHeader& header, const FtnAddress& gateway) {
    const uint32_t due = kAttrSent | kAttrKillSent;
    return header.destAddress == gateway && (header.attributes & due) == due &&
           (header.attributes & kAttrOrphan) == 0;
}

// RMAIL refused the mail for good: the author gets a notice in the same
// area, and then the message is marked Orphan (Sent stays clear: it was not
// delivered). The notice comes first: should the run end in between, the
// next scan tries the message again rather than leave its author untold.
void noteRefusal(RunContext& ctx, const AreaEntry& area, MessageHandle msg, uint32_t number,
                 MsgHeader& header, const std::string& text, const std::string& control,
                 const MailRefusal& refusal) {
    DeliveryNotice notice =
        buildDeliveryNotice(ctx.config, header, text, control, refusal, time(nullptr));
    if (!writeDeliveryNotice(area.handle, notice)) {
        logMessage(kMsgCannotWriteNotice, refusal.messageId.c_str(), area.path.c_str());
        return;
    }
    const FtnAddress& a = notice.header.destAddress;
    logMessage(kMsgNoticeWritten, refusal.messageId.c_str(), static_cast<int>(a.zone),
               static_cast<int>(a.net), static_cast<int>(a.node), static_cast<int>(a.point));
    header.attributes |= kAttrOrphan;
    if (WriteMessage(msg, 0, &header, nullptr, 0, 0, 0, nullptr) == -1) {
        logMessage(kMsgCannotWriteMessage, static_cast<int>(number), area.path.c_str());
        logReason(LastErrorText());
    }
}

// Reads the text and control information of a picked message, hands it to
// the mail conversion and, once RMAIL has it, marks it sent. Returns true
// when the message is to be deleted (it asked for that with KillSent).
bool sendPickedMessage(RunContext& ctx, const AreaEntry& area, MessageHandle msg, uint32_t number,
                       MsgHeader& header, int32_t textLength, int32_t controlLength,
                       int32_t& areaCount) {
    std::string text(static_cast<size_t>(textLength) + 2, '\0');
    std::string control(static_cast<size_t>(controlLength) + 1, '\0');
    if (ReadMessage(msg, nullptr, 0, static_cast<uint32_t>(textLength), text.data(),
                    static_cast<uint32_t>(controlLength), control.data()) != textLength) {
        logMessage(kMsgCannotReadMessage, static_cast<int>(number), area.path.c_str());
        return false;
    }
    ++areaCount;
    text.resize(static_cast<size_t>(textLength));
    control.resize(static_cast<size_t>(controlLength));
    prepareScannedText(text, control, softReturnsAreText(ctx.config, area.tag, text, control));
    MailRefusal refusal;
    HandOver outcome = netmailToMail(ctx, header, text, control, area.tag, &refusal);
    if (outcome == HandOver::kRefused) {
        noteRefusal(ctx, area, msg, number, header, text, control, refusal);
        return false;
    }
    if (outcome != HandOver::kSent) return false;

    // The header written back is the one the mail was made from (its text
    // fields trimmed); text and control information stay as stored.
    bool kill = (header.attributes & kAttrKillSent) != 0;
    header.attributes |= kAttrSent;
    header.attributes &= ~kAttrLocal;
    if (WriteMessage(msg, 0, &header, nullptr, 0, 0, 0, nullptr) == -1) {
        logMessage(kMsgCannotWriteMessage, static_cast<int>(number), area.path.c_str());
        logReason(LastErrorText());
    }
    return kill;
}

// One message number of a netmail area. Only the header is read unless the
// message is picked: most of a netmail area is other traffic. Returns the
// uid of a sent KillSent message, which goes with the others at the end of
// the area, else 0.
uint32_t scanNetmailMessage(RunContext& ctx, AreaEntry& area, uint32_t number, int32_t& areaCount) {
    ++ctx.scan.messagesScanned;
    MessageHandle msg = OpenMessage(area.handle, kMsgReadWrite, number);
    if (msg == nullptr) {
        if (LastError() != kErrNoSuchMessage) {
            logMessage(kMsgCannotReadMessage, static_cast<int>(number), area.path.c_str());
        }
        return 0;
    }
    bool kill = false;
    MsgHeader header;
    int32_t textLength = GetTextLength(msg);
    int32_t controlLength = GetControlLength(msg);
    if (textLength == -1 || controlLength == -1 ||
        ReadMessage(msg, &header, 0, 0, nullptr, 0, nullptr) == -1) {
        logMessage(kMsgCannotReadMessage, static_cast<int>(number), area.path.c_str());
    } else if (isPicked(header, ctx.config.gatewayAddress)) {
        kill =
            sendPickedMessage(ctx, area, msg, number, header, textLength, controlLength, areaCount);
    } else {
        kill = isSentButKept(header, ctx.config.gatewayAddress);
    }
    CloseMessage(msg);
    return kill ? MessageNumberToUid(area.handle, number) : 0;
}

// The sent KillSent messages of one area go together, in one deletion.
void deleteSentMessages(AreaEntry& area, const std::vector<uint32_t>& uids) {
    if (uids.empty() || KillMessages(area.handle, uids) == 0) return;
    std::string reason = LastErrorText();
    for (uint32_t uid : uids) {
        uint32_t number = UidToMessageNumber(area.handle, uid, kRoundExact);
        if (number != 0)
            logMessage(kMsgCannotDeleteMessage, static_cast<int>(number), area.path.c_str());
    }
    logReason(reason);
}

void scanNetmailArea(RunContext& ctx, const std::string& tag) {
    AreaEntry* area = findArea(ctx.state.areas, tag);
    if (area == nullptr) {
        logMessage(kMsgNetmailNotFound, tag.c_str(), ctx.config.squishCfg.c_str());
        return;  // not reached: the message ends the run
    }
    logMessage(kMsgScanningArea, tag.c_str());
    if (!openAreaOnDemand(ctx.state.areas, *area, kOpenExisting)) {
        logFailureText(area->openError, kMsgCannotOpenArea, area->path.c_str());
        return;
    }
    uint32_t highest = highestMessage(area->handle);
    if (highest == kUnreadable) {
        area->openError = LastErrorText();
        logFailureText(area->openError, kMsgCannotReadArea, area->path.c_str());
        CloseArea(area->handle);
        area->handle = nullptr;
        area->openFailed = 1;
        return;
    }

    int32_t areaCount = 0;
    if (highest > 0) startProgress(1, 1, kTextScanningArea, tag.c_str(), 1u, highest);
    std::vector<uint32_t> sentToKill;
    for (uint32_t number = 1; number <= highest; ++number) {
        if (pendingSignal() != 0) break;
        uint32_t uid = scanNetmailMessage(ctx, *area, number, areaCount);
        if (uid != 0) sentToKill.push_back(uid);
        if (number < highest) advanceProgress(1);
    }
    if (highest > 0) endProgress();
    // Also when a signal stops the scan: what was sent is deleted first.
    deleteSentMessages(*area, sentToKill);
    checkSignal();
    logMessage(kMsgAreaScanned, areaCount);
}

}  // namespace

void scanNetmailAreas(RunContext& ctx) {
    ctx.scan.messagesSent = 0;
    ctx.scan.messagesRefused = 0;
    ctx.scan.messagesDeferred = 0;
    ctx.scan.messagesScanned = 0;
    logMessage(kMsgScanningNetmail);
    printConsole(kTextScanningNetmail);
    startTimer();

    for (const std::string& tag : ctx.config.netmail) scanNetmailArea(ctx, tag);

    uint32_t whole = 0;
    uint32_t thousandths = 0;
    uint32_t elapsed =
        elapsedAndRate(static_cast<uint32_t>(ctx.scan.messagesScanned), whole, thousandths);
    logMessage(kMsgScanSummary, ctx.scan.messagesScanned, ctx.scan.messagesSent);
    printConsole(kTextScanSummary, ctx.scan.messagesScanned, ctx.scan.messagesSent,
                 static_cast<int>(elapsed / 1000), static_cast<int>(elapsed % 1000),
                 static_cast<int>(whole), static_cast<int>(thousandths));
    logMessage(kMsgScanCounts, ctx.scan.messagesSent, ctx.scan.messagesRefused,
               ctx.scan.messagesDeferred);
    printConsole(kTextScanCounts, ctx.scan.messagesSent, ctx.scan.messagesRefused,
                 ctx.scan.messagesDeferred);
}

}  // namespace tanvik
