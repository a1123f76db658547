// The outbound conversions on a fuzzed stored message ("238-byte header
// record|FUZZ|text|FUZZ|control information"): the gate check, the text
// preparation, the news article and the mail. Whatever the message holds,
// the header part of the article and of the mail must be well-formed lines
// with no control bytes, and no body line may pass the line length; with a
// charset in force and UTF-8 out, the body is valid UTF-8.
#include <cstring>
#include <string>

#include "config/gateway_config.h"
#include "fuzz_support.h"
#include "mime/charset_conversion.h"
#include "msgbase/msg_header.h"
#include "scan/echomail_article.h"
#include "scan/netmail_mail.h"
#include "scan/news_scan.h"
#include "scan/outbound_charset.h"
#include "scan/scanned_text.h"

namespace {

using namespace tanvik;
using fuzz::fuzzFailure;

// Every header line is "Name: value" or the blank-led continuation of a
// folded one, without control bytes; the body lines after the empty line are
// at most `lineLength` bytes long, and valid UTF-8 with `utf8`.
void checkMessage(std::string_view out, int32_t lineLength, bool utf8, const char* what) {
    size_t end = out.find("\n\n");
    if (end == std::string_view::npos) fuzzFailure(what);
    std::string_view head = out.substr(0, end + 1);
    for (size_t start = 0; start < head.size();) {
        size_t stop = head.find('\n', start);
        std::string_view line = head.substr(start, stop - start);
        size_t colon = line.find(": ");
        const bool continued = start > 0 && !line.empty() && line[0] == ' ' &&
                               line.find_first_not_of(' ') != std::string_view::npos;
        if (!continued && (colon == std::string_view::npos || colon == 0)) fuzzFailure(what);
        for (char c : line) {
            if (static_cast<unsigned char>(c) < 0x20) fuzzFailure(what);
        }
        start = stop + 1;
    }
    std::string_view body = out.substr(end + 2);
    if (utf8 && !isValidUtf8(body)) fuzzFailure("body not valid UTF-8");
    for (size_t start = 0; start < body.size();) {
        size_t stop = body.find('\n', start);
        if (stop == std::string_view::npos) stop = body.size();
        if (stop - start > static_cast<size_t>(lineLength)) fuzzFailure("body line too long");
        start = stop + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::fuzzSetUp();
    std::vector<std::string_view> parts = fuzz::splitParts(data, size, 3);
    uint8_t record[kMsgHeaderSize] = {};
    memcpy(record, parts[0].data(), std::min(parts[0].size(), kMsgHeaderSize));
    const MsgHeader stored = decodeMsgHeader(record);

    GatewayConfig config;
    config.gatewayAddress = {2, 240, 5832, 0};
    config.site = "gate.example";
    config.lineLength = 10 + record[kMsgHeaderSize - 1] % 80;
    config.forceRealName = record[kMsgHeaderSize - 2] & 1;
    config.users.push_back({"writer", "Real Writer", stored.origAddress});
    // The charset in force for the areas, and what goes out.
    static const char* const kCharsets[] = {nullptr, "CP866", "UTF-8", "LATIN-1"};
    const uint8_t charsetChoice = record[kMsgHeaderSize - 3];
    if (const char* charset = kCharsets[charsetChoice % 4]) config.charset = charset;
    config.newsCharset = (charsetChoice & 4) ? "PASSTHRU" : "UTF-8";
    const bool utf8Out = config.charset && config.newsCharset == "UTF-8";

    // Echomail, in the order of the news scan.
    {
        MsgHeader header = stored;
        std::string text(parts[1]);
        std::string control(parts[2]);
        text.resize(std::min(text.size(), text.find('\0')));
        const bool keepSoftReturns = softReturnsAreText(config, "ALT.TEST", text, control);
        if (decideGating(text, header, config.gatewayAddress, keepSoftReturns)) {
            prepareScannedText(text, control, keepSoftReturns);
            trimHeaderFields(header);
            const UserEntry* user = findUserEntry(config, header.origAddress);
            if (user == nullptr) {
                config.users.push_back({"origin", "Origin Writer", header.origAddress});
                user = &config.users.back();
            }
            std::string article = buildArticle(config, "ALT.TEST", header, *user,
                                               "<1234@gate.example>", text, control);
            checkMessage(article, config.lineLength, utf8Out, "malformed article header");
        }
    }
    // Netmail, in the order of the netmail scan.
    {
        MsgHeader header = stored;
        std::string text(parts[1]);
        std::string control(parts[2]);
        prepareScannedText(text, control, softReturnsAreText(config, "NETMAIL", text, control));
        if (text.find('\n') != std::string::npos || text.find('\0') != std::string::npos)
            fuzzFailure("prepared text holds LF or NUL");
        std::optional<std::string> mail = buildMail(config, header, text, control);
        if (!mail) fuzzFailure("no mail for a known user");
        checkMessage(*mail, config.lineLength, utf8Out, "malformed mail header");
    }
    return 0;
}
