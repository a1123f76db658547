#include "scan/outbound_charset.h"

#include <set>

#include "config/area_charsets.h"
#include "ids/message_ids.h"
#include "log/log.h"
#include "scan/scanned_text.h"

namespace tanvik {

namespace {

// Catalogue numbers.
constexpr int kMsgUnknownCharset = 137;  // name, charset taken instead

// The kludges a FidoNet editor names its text's charset with, in the order
// they are believed.
constexpr std::string_view kCharsetKludges[] = {"CHRS", "CHARSET", "CODEPAGE"};

constexpr char kSoftReturn = '\x8d';

// Distinct unknown names logged in one run at most: a hostile area full of
// made-up names fills neither the log nor memory.
constexpr size_t kMaxLoggedNames = 256;

// Logs an unknown charset name the first time a run meets it. The name comes
// from a stranger's kludge: only printable ASCII of it reaches the log.
void logUnknownCharset(std::string_view value, const FidoCharset& taken) {
    static std::set<std::string, std::less<>> logged;
    std::string name(value.substr(0, value.find_first_of(" \t")));
    for (char& c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
    }
    if (logged.size() >= kMaxLoggedNames || !logged.insert(name).second) return;
    logMessage(kMsgUnknownCharset, name.c_str(), taken.identifier);
}

FidoCharset textCharset(std::string_view control, const FidoCharset& area) {
    for (std::string_view keyword : kCharsetKludges) {
        std::optional<std::string_view> value = findKludgeValue(control, keyword, false);
        if (!value) continue;
        if (std::optional<FidoCharset> named = fidoCharsetOfKludge(*value)) return *named;
        logUnknownCharset(*value, area);
        return area;
    }
    return area;
}

// Where 0x8D stands for a character (or is part of one), it is no soft return.
bool softReturnIsText(const FidoCharset& charset) {
    static constexpr std::string_view kWithCharacter[] = {"UTF-8", "CP437",  "CP850", "CP852",
                                                          "CP866", "CP1250", "CP1251"};
    for (std::string_view identifier : kWithCharacter) {
        if (identifier == charset.identifier) return true;
    }
    return false;
}

std::string converted(std::string_view value, const OutboundCharset& charset) {
    std::string out;
    convertCharset(headerValue(value), charset.text.mimeName, charset.output, out);
    return headerValue(out);
}

void addLine(std::string& out, std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += value;
    out += '\n';
}

void addFolded(std::string& out, std::string_view name, std::string_view value) {
    std::string line(name);
    line += ": ";
    line += value;
    out += foldHeaderLine(line);
}

// Collects the words of an address list between addresses, quotes and
// comments: `raw` as written, `text` with quoted strings' quotes and quoted
// pairs undone.
struct PhraseRun {
    std::string raw;
    std::string text;
    bool hasAddress = false;
};

void flushRun(std::string& out, PhraseRun& run, std::string_view charset) {
    if (isAscii(run.text) || run.hasAddress) {
        out += run.raw;
    } else {
        // The blanks around the words stay outside the encoded words.
        size_t first = run.text.find_first_not_of(" \t");
        size_t last = run.text.find_last_not_of(" \t");
        out.append(run.text, 0, first);
        out += encodeWords(run.text.substr(first, last - first + 1), charset, WordPlace::kPhrase);
        out.append(run.text, last + 1);
    }
    run = PhraseRun{};
}

// The end of the stretch opened by value[at] that `close` ends, quoted pairs
// skipped and comments nested; value.size() when it never ends.
size_t stretchEnd(std::string_view value, size_t at, char open, char close) {
    int depth = 0;
    for (size_t i = at; i < value.size(); ++i) {
        if (value[i] == '\\') {
            ++i;
        } else if (value[i] == close && (depth == 1 || open == close) && i > at) {
            return i;
        } else if (value[i] == close) {
            --depth;
        } else if (value[i] == open) {
            ++depth;
        }
    }
    return value.size();
}

std::string unquoted(std::string_view inner) {
    std::string text;
    for (size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] == '\\' && i + 1 < inner.size()) ++i;
        text += inner[i];
    }
    return text;
}

}  // namespace

std::optional<OutboundCharset> outboundCharset(const GatewayConfig& config,
                                               std::string_view areaTag, std::string_view control) {
    std::optional<FidoCharset> area = areaCharset(config, areaTag);
    if (!area) return std::nullopt;
    OutboundCharset charset{textCharset(control, *area), {}};
    std::optional<FidoCharset> news = fidoCharsetNamed(config.newsCharset);
    // PASSTHRU (the one value that names no charset) keeps the text's own.
    charset.output = news ? news->mimeName : charset.text.mimeName;
    return charset;
}

bool softReturnsAreText(const GatewayConfig& config, std::string_view areaTag,
                        std::string_view text, std::string_view control) {
    if (!areaCharset(config, areaTag)) return false;
    // A CHRS kludge may stand in the text (as *.MSG areas keep them): the
    // kludges are gathered on a copy the way the scan gathers them.
    std::string lines(text.substr(0, text.find('\0')));
    std::string kludges(control);
    prepareScannedText(lines, kludges, true);
    std::optional<OutboundCharset> charset = outboundCharset(config, areaTag, kludges);
    return charset && softReturnIsText(charset->text);
}

std::string dropSoftReturns(std::string_view text, const FidoCharset& charset) {
    if (softReturnIsText(charset) || text.find(kSoftReturn) == std::string_view::npos) {
        return std::string(text);
    }
    std::string kept;
    kept.reserve(text.size());
    for (char c : text) {
        if (c != kSoftReturn) kept += c;
    }
    return kept;
}

std::string outboundText(std::string_view text, const OutboundCharset& charset) {
    std::string out;
    convertCharset(dropSoftReturns(text, charset.text), charset.text.mimeName, charset.output, out);
    return out;
}

void addOutboundHeader(std::string& out, std::string_view name, std::string_view value,
                       const OutboundCharset& charset, WordPlace place) {
    std::string text = converted(value, charset);
    if (isAscii(text)) {
        addLine(out, name, text);
    } else {
        addFolded(out, name, encodeWords(text, charset.output, place));
    }
}

void addOutboundFrom(std::string& out, std::string_view name, std::string_view address,
                     std::string_view fullName, const OutboundCharset& charset) {
    std::string text = converted(fullName, charset);
    std::string value(headerValue(address));
    if (isAscii(text)) {
        value += " (" + commentText(text) + ")";
        addLine(out, name, value);
        return;
    }
    addFolded(out, name,
              encodeWords(text, charset.output, WordPlace::kPhrase) + " <" + value + ">");
}

void addOutboundAddressList(std::string& out, std::string_view name, std::string_view value,
                            const OutboundCharset& charset) {
    const std::string text = converted(value, charset);
    if (isAscii(text)) {
        addLine(out, name, text);
        return;
    }
    std::string list;
    PhraseRun run;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            size_t end = stretchEnd(text, i, '"', '"');
            std::string_view inner = std::string_view(text).substr(i + 1, end - i - 1);
            run.raw.append(text, i, end + 1 - i);
            run.text += unquoted(inner);
            i = end + 1;
        } else if (c == '(' || c == '<' || c == ',') {
            flushRun(list, run, charset.output);
            if (c == ',') {
                list += c;
                ++i;
                continue;
            }
            const char close = c == '(' ? ')' : '>';
            size_t end = stretchEnd(text, i, c, close);
            std::string_view inner = std::string_view(text).substr(i + 1, end - i - 1);
            if (c == '(' && !isAscii(inner)) {
                list += '(';
                list += encodeWords(unquoted(inner), charset.output, WordPlace::kComment);
                list += ')';
            } else {
                list.append(text, i, std::min(end + 1, text.size()) - i);
            }
            i = end + 1;
        } else {
            if (c == '@') run.hasAddress = true;
            run.raw += c;
            run.text += c;
            ++i;
        }
    }
    flushRun(list, run, charset.output);
    addFolded(out, name, list);
}

void addMimeHeaders(std::string& out, std::string_view body, const OutboundCharset& charset) {
    if (isAscii(body)) return;
    addLine(out, "MIME-Version", "1.0");
    addLine(out, "Content-Type", "text/plain; charset=" + std::string(charset.output));
    addLine(out, "Content-Transfer-Encoding", "8bit");
}

}  // namespace tanvik
