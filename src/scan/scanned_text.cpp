#include "scan/scanned_text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>

#include "ids/message_ids.h"

namespace tanvik {

namespace {

constexpr char kCr = '\r';
constexpr char kLf = '\n';
constexpr char kSoh = '\x01';
constexpr char kSoftReturn = '\x8d';

// A NUL ends a FidoNet text or control information; what stands behind it
// (padding, or bytes a lying stored length claims) is no part of it.
void cutAtFirstNul(std::string& bytes) {
    size_t nul = bytes.find('\0');
    if (nul != std::string::npos) bytes.resize(nul);
}

bool isTrimmed(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

void trimTrailing(char* field, size_t size) {
    field[size - 1] = '\0';
    size_t length = strlen(field);
    while (length > 0 && isTrimmed(field[length - 1])) field[--length] = '\0';
}

bool isBreakable(char c) {
    return c == ' ' || c == '\t';
}

// True when `text` is plain ASCII or well-formed UTF-8.
bool isUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t more = 0;
        uint32_t point = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            more = 1;
            point = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            more = 2;
            point = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            more = 3;
            point = c & 0x07;
        } else {
            return false;
        }
        if (i + more >= text.size()) return false;
        for (size_t k = 1; k <= more; ++k) {
            const unsigned char d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            point = (point << 6) | (d & 0x3F);
        }
        // Overlong forms, surrogates and points past the last plane.
        static const uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
        if (point < kLeast[more] || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF) {
            return false;
        }
        i += more + 1;
    }
    return true;
}

}  // namespace

void prepareScannedText(std::string& text, std::string& control, bool keepSoftReturns) {
    cutAtFirstNul(text);
    if (text.empty() || text.back() != kCr) text.push_back(kCr);

    std::string kept;
    takeOutKludgeLines(text, &kept, keepSoftReturns);

    cutAtFirstNul(control);
    control += kept;
}

void takeOutKludgeLines(std::string& text, std::string* kept, bool keepSoftReturns) {
    size_t out = 0;  // the text is compacted in place
    const size_t length = text.size();
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (c == kCr && i + 1 < length && text[i + 1] == kSoh) {
            // The kludge line runs to the next CR; that CR is looked at
            // again, so consecutive kludge lines all leave the text.
            size_t end = text.find(kCr, i + 1);
            if (end == std::string::npos) end = length;
            if (kept != nullptr) kept->append(text, i + 1, end - i - 1);
            i = end - 1;
            continue;
        }
        if (c == kLf || (c == kSoftReturn && !keepSoftReturns)) continue;
        text[out++] = c;
    }
    text.resize(out);
}

size_t trailerOriginAt(std::string_view text) {
    return text.rfind("\r * Origin:");
}

size_t tearLineBefore(std::string_view text, size_t origin) {
    // `end` is the CR that ends the last line that is not empty.
    size_t end = origin == std::string_view::npos ? text.size() : origin;
    while (end > 0 && text[end - 1] == kCr) --end;
    if (end == 0) return std::string_view::npos;
    if (end == text.size()) --end;  // a last line without CR of its own
    const size_t line = text.rfind(kCr, end - 1);
    if (line == std::string_view::npos || text.substr(line, 5) != "\r--- ") {
        return std::string_view::npos;
    }
    return line;
}

size_t bodyEndBeforeTear(std::string_view text, size_t start, size_t tear) {
    size_t end = tear + 1;
    if (tear > start && text[tear - 1] == kCr) --end;
    return end > start ? end : start;
}

int32_t convertBodyLines(std::string_view body, std::string& out, int32_t lineLength, bool utf8) {
    const size_t limit = lineLength < 1 ? 1 : static_cast<size_t>(lineLength);
    int32_t lines = 0;
    if (body.empty() || body.front() != kCr) {
        out.push_back(kLf);
    } else {
        lines = -1;  // the first CR becomes the separator
    }
    out.reserve(out.size() + body.size() + body.size() / 64 + 1);

    size_t column = 0;
    size_t i = 0;
    while (i < body.size()) {
        // A stretch up to the next CR that fits the line goes out in one
        // piece; the CR is looked for only as far as the line may reach.
        const char* start = body.data() + i;
        const size_t room = limit - column;
        const size_t window = std::min(body.size() - i, room);
        const void* cr = memchr(start, kCr, window);
        size_t stretch = cr ? static_cast<size_t>(static_cast<const char*>(cr) - start) : window;
        if (column + stretch < limit) {
            out.append(start, stretch);
            column += stretch;
            i += stretch;
            if (cr) {
                out.push_back(kLf);
                column = 0;
                ++lines;
                ++i;
            }
            continue;
        }
        // Too long: byte by byte up to the break.
        while (column < limit) {
            out.push_back(body[i++]);
            ++column;
        }
        // Break at the nearest blank or TAB of the line, counting back from
        // the byte just written; a line without one is cut hard.
        size_t back = 0;
        size_t at = out.size();
        while (back < column && !isBreakable(out[at - 1 - back])) ++back;
        if (back < column) {
            out[at - 1 - back] = kLf;
            column = back;
        } else {
            // The cut goes before the character that the next byte
            // continues (at most three bytes back, never the whole line).
            while (utf8 && column > 1 && i < body.size() &&
                   (static_cast<unsigned char>(body[i]) & 0xC0) == 0x80 &&
                   (static_cast<unsigned char>(out.back()) & 0x80) != 0 && limit - column < 3) {
                out.pop_back();
                --i;
                --column;
            }
            out.push_back(kLf);
            column = 0;
        }
        ++lines;
    }
    return lines;
}

void trimHeaderFields(MsgHeader& header) {
    trimTrailing(header.fromName, sizeof header.fromName);
    trimTrailing(header.toName, sizeof header.toName);
    trimTrailing(header.subject, sizeof header.subject);
}

std::string headerValue(std::string_view text) {
    std::string value(text);
    for (char& c : value) {
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    return value;
}

const UserEntry* findUserEntry(const GatewayConfig& config, const FtnAddress& address) {
    for (const UserEntry& user : config.users) {
        if (user.address == address) return &user;
    }
    return nullptr;
}

std::string fullNameOf(const GatewayConfig& config, const UserEntry& user,
                       const MsgHeader& header) {
    return headerValue(config.forceRealName ? user.realName : trimBlanks(header.fromName));
}

std::string commentText(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 8);
    for (char c : headerValue(name)) {
        if (c == '(' || c == ')' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::string fromLine(const GatewayConfig& config, const UserEntry& user,
                     std::string_view fullName) {
    return headerValue(user.uucpName + "@" + config.site + " (") + commentText(fullName) + ")";
}

std::string fromLine(const GatewayConfig& config, const UserEntry& user, const MsgHeader& header) {
    return fromLine(config, user, fullNameOf(config, user, header));
}

std::string mimeCharset(std::string_view control) {
    std::optional<std::string_view> value = findKludgeValue(control, "CHRS", false);
    if (!value) return "unknown-8bit";
    std::string word(value->substr(0, value->find_first_of(" \t")));
    for (char& c : word) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    struct Alias {
        const char* fido;
        const char* mime;
    };
    static const Alias kAliases[] = {
        {"LATIN-1", "ISO-8859-1"},  {"LATIN-2", "ISO-8859-2"}, {"LATIN-5", "ISO-8859-9"},
        {"LATIN-9", "ISO-8859-15"}, {"IBMPC", "IBM437"},       {"ASCII", "US-ASCII"},
    };
    for (const Alias& a : kAliases) {
        if (word == a.fido) return a.mime;
    }
    if (word.size() > 2 && word.compare(0, 2, "CP") == 0 &&
        word.find_first_not_of("0123456789", 2) == std::string::npos) {
        return "IBM" + word.substr(2);
    }
    // Anything else that could be a charset name is passed on as written.
    if (word.empty() || word.size() > 40 ||
        word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.:") != std::string::npos) {
        return "unknown-8bit";
    }
    return word;
}

std::string encodeHeaderText(std::string_view value, std::string_view charset) {
    if (isUtf8(value)) return std::string(value);
    // Q encoding; letters, digits and a few safe marks stay, the blank is
    // "_", everything else "=XX". Each word stays within 75 characters.
    const std::string open = "=?" + std::string(charset) + "?Q?";
    const size_t room = open.size() + 2 < 75 ? 75 - open.size() - 2 : 3;
    std::string out;
    std::string word;
    auto finish = [&] {
        if (!out.empty()) out += ' ';
        out += open + word + "?=";
        word.clear();
    };
    for (unsigned char c : value) {
        char piece[4];
        if (isalnum(c) || c == '!' || c == '*' || c == '+' || c == '-' || c == '/') {
            piece[0] = static_cast<char>(c);
            piece[1] = '\0';
        } else if (c == ' ') {
            piece[0] = '_';
            piece[1] = '\0';
        } else {
            snprintf(piece, sizeof piece, "=%02X", c);
        }
        if (word.size() + strlen(piece) > room) finish();
        word += piece;
    }
    if (!word.empty() || out.empty()) finish();
    return out;
}

}  // namespace tanvik
