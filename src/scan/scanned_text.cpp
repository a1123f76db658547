#include "scan/scanned_text.h"

#include <algorithm>
#include <cstring>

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

}  // namespace

void prepareScannedText(std::string& text, std::string& control) {
    cutAtFirstNul(text);
    if (text.empty() || text.back() != kCr) text.push_back(kCr);

    std::string kept;
    size_t out = 0;  // the text is compacted in place
    const size_t length = text.size();
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (c == kCr && i + 1 < length && text[i + 1] == kSoh) {
            // The kludge line runs to the next CR, which exists because the
            // text ends with one; that CR is looked at again, so consecutive
            // kludge lines all leave the text.
            size_t end = text.find(kCr, i + 1);
            kept.append(text, i + 1, end - i - 1);
            i = end - 1;
            continue;
        }
        if (c == kLf || c == kSoftReturn) continue;
        text[out++] = c;
    }
    text.resize(out);

    cutAtFirstNul(control);
    control += kept;
}

int32_t convertBodyLines(std::string_view body, std::string& out, int32_t lineLength) {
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

std::string fromLine(const GatewayConfig& config, const UserEntry& user, const MsgHeader& header) {
    const std::string fullName = config.forceRealName ? user.realName : trimBlanks(header.fromName);
    return headerValue(user.uucpName + "@" + config.site + " (" + fullName + ")");
}

}  // namespace tanvik
