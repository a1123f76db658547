// One incoming article, tossed as news and as mail the whole way: split,
// headers interpreted, the FidoNet message built and written into scratch
// Squish and *.MSG areas, then every stored message read back. Whatever a
// stranger writes, a stored message holds only the kludges the gateway
// writes: its control information has nothing else and no control byte in
// a line, its text no SOH but in the gateway's own PATH or Via line, and no
// text begins with an area line.
#include <strings.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "config/run_context.h"
#include "fuzz_support.h"
#include "log/log.h"
#include "msgbase/msgapi.h"
#include "toss/article_split.h"
#include "toss/routing.h"

namespace {

using namespace tanvik;
using tanvik::fuzz::fuzzFailure;

// 2024-03-05 04:07:09 UTC.
constexpr int64_t kStartTime = 1709611629;

constexpr FtnAddress kGateway = {2, 240, 5832, 0};
constexpr FtnAddress kMailbox = {2, 240, 5832, 7};

// The areas: echo areas named after newsgroups in both formats, the bad
// and dupe areas, and a netmail area of each format.
struct AreaPlace {
    const char* tag;
    bool squish;
    bool echo;
};
constexpr AreaPlace kAreas[] = {
    {"ALT.TEST", true, true}, {"COMP.LANG.C", false, true}, {"BAD", true, true},
    {"DUPES", false, true},   {"NETMAIL", false, false},    {"NETSQ", true, false},
};
constexpr size_t kBad = 2, kDupes = 3, kNetmailMsg = 4, kNetmailSquish = 5;

const std::string& baseDir() {
    static const std::string dir = [] {
        std::string d = tanvik::fuzz::fuzzSetUp() + "/msgbase";
        if (::mkdir(d.c_str(), 0700) != 0) fuzzFailure("cannot make the message base directory");
        return d;
    }();
    return dir;
}

RunContext& context() {
    static RunContext* ctx = [] {
        auto* c = new RunContext;
        if (OpenApi() != 0) fuzzFailure("cannot start the message API");
        GatewayConfig& g = c->config;
        g.gatewayAddress = kGateway;
        g.gatewayDomain = "fidonet.org";
        g.site = "gate.example";
        g.organization = "Example Site";
        g.defaultTo = "All";
        g.maxAge = -1;
        for (const AreaPlace& p : kAreas) {
            AreaEntry e;
            e.tag = p.tag;
            e.path = baseDir() + "/" + p.tag;
            e.squishFormat = p.squish ? 1 : 0;
            e.echoType = p.echo ? 1 : 0;
            c->state.areas.push_back(e);
        }
        c->state.badArea = &c->state.areas[kBad];
        c->state.dupeArea = &c->state.areas[kDupes];
        return c;
    }();
    return *ctx;
}

// Lines of control information the gateway writes, by their start.
constexpr const char* kGatewayKludges[] = {
    "MSGID:",  "ORIGID: ", "REPLY:", "ORIGREF: ", "REPLYADDR: ", "REPLYTO: ",
    "SPLIT: ", "CHRS: ",   "TID: ",  "PID: ",     "RFC-",
};

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// What a *.MSG netmail area adds from the stored addresses (the gateway to
// the mailbox's point), and, when the text had nothing before its Via line,
// that line, which a *.MSG reader then takes as control information.
bool isEngineLine(std::string_view line, bool msgNetmail) {
    if (!msgNetmail) return false;
    return line == "INTL 2:240/5832 2:240/5832" || line == "TOPT 7" ||
           startsWith(line, "Via 2:240/5832@fidonet.org @");
}

void checkControl(std::string_view control, bool msgNetmail) {
    while (!control.empty() && control.back() == '\0') control.remove_suffix(1);
    if (!control.empty() && control[0] != '\x01') fuzzFailure("control information without SOH");
    size_t pos = 0;
    while (pos < control.size()) {
        size_t start = pos + 1;
        size_t end = control.find('\x01', start);
        if (end == std::string_view::npos) end = control.size();
        std::string_view line = control.substr(start, end - start);
        pos = end;
        bool known = isEngineLine(line, msgNetmail);
        for (const char* k : kGatewayKludges) known = known || startsWith(line, k);
        if (!known) fuzzFailure("a kludge the gateway did not write");
        for (char c : line) {
            if (static_cast<unsigned char>(c) < 0x20) fuzzFailure("control byte in a kludge line");
        }
    }
}

void checkText(std::string_view text) {
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    for (size_t at = text.find('\x01'); at != std::string_view::npos;
         at = text.find('\x01', at + 1)) {
        std::string_view line = text.substr(at, text.find('\r', at) - at);
        bool trailer =
            (at == 0 || text[at - 1] == '\r') &&
            (line == "\x01PATH: 240/5832" || startsWith(line, "\x01Via 2:240/5832@fidonet.org @"));
        // The trailer line is the text's last.
        if (!trailer || at + line.size() + 1 != text.size()) fuzzFailure("SOH in the text");
    }
    size_t first = text.find_first_not_of('\r');
    if (first != std::string_view::npos && text.size() - first >= 5 &&
        strncasecmp(text.data() + first, "AREA:", 5) == 0)
        fuzzFailure("the text begins with an area line");
}

// Reads back every message of every area; returns how many there were.
size_t checkStoredMessages(RunContext& ctx) {
    size_t stored = 0;
    closeAllAreas(ctx.state.areas);
    for (size_t i = 0; i < std::size(kAreas); ++i) {
        const AreaPlace& p = kAreas[i];
        AreaHandle area = OpenArea(ctx.state.areas[i].path, kOpenExisting,
                                   (p.squish ? kTypeSquish : kTypeSdm) | (p.echo ? kTypeEcho : 0));
        if (area == nullptr) continue;
        for (uint32_t n = 1; n <= messageCount(area); ++n) {
            MessageHandle msg = OpenMessage(area, kMsgRead, n);
            if (msg == nullptr) fuzzFailure("a stored message does not open");
            int32_t textLength = GetTextLength(msg);
            int32_t controlLength = GetControlLength(msg);
            if (textLength < 0 || controlLength < 0) fuzzFailure("a stored message is unreadable");
            std::string text(static_cast<size_t>(textLength), '\0');
            std::string control(static_cast<size_t>(controlLength), '\0');
            MsgHeader header;
            ReadMessage(msg, &header, 0, static_cast<uint32_t>(text.size()), text.data(),
                        static_cast<uint32_t>(control.size()), control.data());
            CloseMessage(msg);
            // A *.MSG echo area keeps no zone or point.
            const FtnAddress& o = header.origAddress;
            if (p.squish || !p.echo ? o != kGateway
                                    : o.net != kGateway.net || o.node != kGateway.node)
                fuzzFailure("stored from another address");
            if (!p.echo && header.destAddress != kMailbox)
                fuzzFailure("netmail stored to another address");
            checkControl(control, !p.squish && !p.echo);
            checkText(text);
            ++stored;
        }
        CloseArea(area);
    }
    return stored;
}

// Empties the scratch message base between inputs.
void resetAreas(RunContext& ctx) {
    closeAllAreas(ctx.state.areas);
    for (AreaEntry& e : ctx.state.areas) {
        e.openFailed = 0;
        e.tossCount = 0;
    }
    ctx.toss.newMessages.clear();
    tanvik::fuzz::clearDirectory(baseDir());
}

// True when the article was written into all its areas.
bool toss(RunContext& ctx, const ParsedArticle& article, const MailboxEntry* mailbox,
          AreaEntry* netmail) {
    try {
        return convertArticleAt(ctx, article, mailbox, netmail, kStartTime) ==
               ConvertResult::kTossed;
    } catch (const FatalError&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RunContext& ctx = context();
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::optional<ParsedArticle> article = splitArticle(bytes, "fuzz");
    if (!article) return 0;

    // The configuration choices that change the message, picked by the input.
    GatewayConfig& g = ctx.config;
    g.newsHeader = static_cast<int32_t>(size % 3);
    g.insertFrom = static_cast<int32_t>(size / 3 % 2);
    g.splitSize = size % 5 == 0 ? 8 * 1024 : 2147483647;
    g.nameTranslation = static_cast<int32_t>(size / 5 % 3);
    g.tossBadMsgs = static_cast<int32_t>(size / 15 % 2);

    resetAreas(ctx);
    int tossed = toss(ctx, *article, nullptr, nullptr) ? 1 : 0;
    static const MailboxEntry box{"mbox", "Box User", kMailbox};
    AreaEntry& netmail = ctx.state.areas[size % 2 == 0 ? kNetmailMsg : kNetmailSquish];
    tossed += toss(ctx, *article, &box, &netmail) ? 1 : 0;
    // Each article tossed is at least one stored message to check.
    if (checkStoredMessages(ctx) < static_cast<size_t>(tossed))
        fuzzFailure("a tossed article is not in its area");
    return 0;
}
