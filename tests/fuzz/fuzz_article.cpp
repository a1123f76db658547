// An incoming article or mail message: split into header lines and body,
// headers interpreted as news (with the dupe check) and as mail, and the
// FidoNet message built from them.
#include <string>

#include "config/run_context.h"
#include "dupe/dupe_database.h"
#include "fuzz_support.h"
#include "log/log.h"
#include "toss/article_split.h"
#include "toss/header_interpretation.h"
#include "toss/message_construction.h"

namespace {

using namespace tanvik;

// 2024-03-05 04:07:09 UTC.
constexpr int64_t kStartTime = 1709611629;

// Built on the first call and never deleted, so the configuration and the open dupe database serve
// every later input in the process. What an input changes therefore carries over unless it is set
// again or cleared.
RunContext& context() {
    static RunContext* ctx = [] {
        auto* c = new RunContext;
        GatewayConfig& g = c->config;
        g.gatewayAddress = {2, 240, 5832, 0};
        g.gatewayDomain = "fidonet.org";
        g.site = "gate.example";
        g.defaultTo = "All";
        g.maxAge = 30 * 86400;
        // Offsets are minutes east of UTC: -300 is five hours behind, 330 five and a half ahead.
        g.timeZones = {{"EST", -300}, {"CEST", 120}, {"IST", 330}};
        c->state.dupe = openDupeDatabase(tanvik::fuzz::fuzzSetUp());
        if (!c->state.dupe) tanvik::fuzz::fuzzFailure("cannot open the dupe-check files");
        return c;
    }();
    return *ctx;
}

void checkFields(const ArticleFields& f) {
    if (f.organization.size() > 50 || f.tearText.size() > 70)
        tanvik::fuzz::fuzzFailure("organization or tear text too long");
    // An absent id passes. The size test comes first because front() and back() are undefined on
    // an empty string.
    if (f.messageId &&
        (f.messageId->size() < 2 || f.messageId->front() != '<' || f.messageId->back() != '>'))
        tanvik::fuzz::fuzzFailure("message id without its brackets");
}

// Takes the article as news when `mailbox` is null, else as mail for that box. A false return or a
// FatalError from the header step is a valid refusal, and nothing is built then.
void convert(RunContext& ctx, const ParsedArticle& article, const MailboxEntry* mailbox) {
    ArticleFields fields;
    fields.startTime = kStartTime;
    try {
        if (!interpretHeaders(ctx, article, mailbox, fields)) return;
    } catch (const FatalError&) {
        return;
    }
    checkFields(fields);
    ConvertedMessage m = buildConvertedMessage(ctx, fields, article);
    if (m.partCount < 1) tanvik::fuzz::fuzzFailure("no parts");
    if (m.partCount > 1) {
        // One entry more than there are parts: three parts need four, such as 0, 8000, 16000,
        // 20000. Each must exceed the one before, so no part is empty, and the last may equal the
        // text size.
        if (m.partStarts.size() != static_cast<size_t>(m.partCount) + 1)
            tanvik::fuzz::fuzzFailure("part starts do not match the part count");
        for (size_t i = 1; i < m.partStarts.size(); ++i) {
            if (m.partStarts[i] <= m.partStarts[i - 1] || m.partStarts[i] > m.text.size())
                tanvik::fuzz::fuzzFailure("part starts out of order or past the text");
        }
    }
    // An unset position is skipped; one equal to the control size is already outside.
    for (const auto& field : {m.msgidSerialField, m.replySerialField, m.splitField}) {
        if (field && *field >= m.control.size())
            tanvik::fuzz::fuzzFailure("placeholder outside the control information");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RunContext& ctx = context();
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::optional<ParsedArticle> article = splitArticle(bytes, "fuzz");
    if (!article) return 0;
    for (const std::string& line : article->headerLines) {
        if (line.empty()) tanvik::fuzz::fuzzFailure("empty header line");
        for (char c : line) {
            // Without the cast, bytes from 0x80 up would be negative where char is signed and
            // count as control bytes.
            if (static_cast<unsigned char>(c) < 0x20)
                tanvik::fuzz::fuzzFailure("control byte kept");
        }
    }
    if (article->body.size() > size) tanvik::fuzz::fuzzFailure("body longer than input");

    // The configuration choices that change the conversion, picked by the input.
    GatewayConfig& g = ctx.config;
    // Only the input's length chooses, and the pattern repeats every 30 bytes. A size of 100 gives
    // newsHeader 1, insertFrom 1, splitSize 8192, nameTranslation 2 and both toss settings 0.
    g.newsHeader = static_cast<int32_t>(size % 3);
    g.insertFrom = static_cast<int32_t>(size / 3 % 2);
    g.splitSize = size % 5 == 0 ? 8 * 1024 : 2147483647;
    g.nameTranslation = static_cast<int32_t>(size / 5 % 3);
    g.tossBadMsgs = g.tossDupes = static_cast<int32_t>(size / 15 % 2);

    convert(ctx, *article, nullptr);
    static const MailboxEntry box{"mbox", "Box User", {2, 240, 5832, 7}};
    convert(ctx, *article, &box);
    // Ids recorded in this run stay in memory only; start each input afresh.
    ctx.state.dupe->newIds.clear();
    return 0;
}
