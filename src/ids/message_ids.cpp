/*
 * Turns FidoNet id values into RFC Message-IDs for outgoing messages and turns imported ids back.
 * On the way out, findKludgeValue picks the value from the control information, and
 * msgidToMessageId either unwraps an RFC id found in it or packs the value with encodeIdText;
 * makeNoMsgidId steps in when there is no id at all. On the way in, messageIdToMsgid reverses both
 * forms, so the quoting and escaping rules of the two directions must change together. Nothing is
 * stored between calls.
 */
#include "ids/message_ids.h"

#include <cstdio>
#include <cstring>

#include "support/crc32.h"

namespace tanvik {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Characters that never stand unencoded in an id's local part.
bool isSpecial(unsigned char c) {
    switch (c) {
        case '(':
        case ')':
        case '<':
        case '>':
        case '@':
        case ',':
        case ';':
        case ':':
        case '\\':
        case '[':
        case ']':
        case '/':
        case '=':
        case '_':
            return true;
        default:
            return false;
    }
}

// Takes lower-case digits as well, though encodeIdText writes upper case only; -1 marks any other
// character.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Bytes of a fixed header text field up to its NUL (or the field's end).
std::string_view fieldText(const char* field, size_t size) {
    return std::string_view(field, strnlen(field, size));
}

bool startsWith(std::string_view text, std::string_view prefix) {
    // substr stops at the end of a shorter text, which then compares unequal.
    return text.substr(0, prefix.size()) == prefix;
}

// A decoded MSGID value goes into a kludge line as it is: a control byte
// there ("=01", "=0D", "=00" in a made-up id) would end the line or start a
// kludge of the id's author, so only values without them are taken back.
bool isCleanIdValue(std::string_view value) {
    for (char ch : value) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

}  // namespace

std::string encodeIdText(std::string_view source) {
    std::string out;
    out.reserve(source.size() + source.size() / 2);
    for (char ch : source) {
        // Unsigned, so that bytes from 0x80 on fail the range test below and give table indexes of
        // 0 to 15: 0xE4 becomes "=E4".
        auto c = static_cast<unsigned char>(ch);
        if (c == ' ') {
            out += '_';
        } else if (c > 0x20 && c < 0x7F && !isSpecial(c)) {
            out += ch;
        } else {
            out += '=';
            out += kHexDigits[c >> 4];
            out += kHexDigits[c & 0x0F];
        }
    }
    return out;
}

std::string decodeIdText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '_') {
            out += ' ';
            ++i;
        } else if (c == '=') {
            if (text.size() - i < 3) break;  // a cut-off escape ends the text
            int high = hexValue(text[i + 1]);
            if (high < 0) {
                out += '?';
            } else {
                int low = hexValue(text[i + 2]);
                // "=3A" gives 3 * 16 + 10 = 58, the colon.
                out += static_cast<char>(low < 0 ? high : high * 16 + low);
            }
            i += 3;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

std::string_view idDomainFor(const MsgHeader& header, std::string_view site) {
    return header.origAddress.zone <= 6 ? kGatewayIdDomain : site;
}

std::string msgidToMessageId(std::string_view value, const MsgHeader& header,
                             std::string_view site) {
    size_t lt = value.find('<');
    size_t at = value.find('@');
    size_t gt = value.find('>');
    // At least one character must stand between '<' and '@' and between '@' and '>'. The first of
    // each sign counts, so signs in another order also fail here and the whole value is encoded
    // instead.
    if (lt != std::string_view::npos && at != std::string_view::npos &&
        gt != std::string_view::npos && at >= lt + 2 && gt >= at + 2) {
        std::string_view id = value.substr(lt, gt - lt + 1);
        // Quotes count only when they touch the id on both sides, as messageIdToMsgid writes them.
        bool quoted =
            lt > 0 && value[lt - 1] == '"' && gt + 1 < value.size() && value[gt + 1] == '"';
        if (!quoted) return std::string(id);
        std::string out;
        out.reserve(id.size());
        for (size_t i = 0; i < id.size(); ++i) {
            if (id[i] != '"') {
                // Inside quotes a doubled quote stands for one and a lone one is dropped: a""b
                // becomes a"b.
                out += id[i];
            } else if (i + 1 < id.size() && id[i + 1] == '"') {
                out += '"';
                ++i;
            }
        }
        return out;
    }
    std::string out = "<MSGID";
    out += encodeIdText(value);
    out += '@';
    out += idDomainFor(header, site);
    out += '>';
    return out;
}

// The id is built from header fields and the site alone, so the same header gives the same id at
// each export. Changing the order or format of a part changes the ids of messages already sent.
std::string makeNoMsgidId(const MsgHeader& header, std::string_view site) {
    char buffer[64];
    const FtnAddress& a = header.origAddress;
    snprintf(buffer, sizeof buffer, "%u:%u/%u.%u", unsigned{a.zone}, unsigned{a.net},
             unsigned{a.node}, unsigned{a.point});
    std::string out = "<NOMSGID_";
    out += encodeIdText(buffer);

    const DosStamp& d = header.dateWritten;
    snprintf(buffer, sizeof buffer, "_%2.2u%2.2u%2.2u_%2.2u%2.2u%2.2u_",
             unsigned(d.date >> 9) + 80u, unsigned(d.date >> 5) & 0x0Fu, unsigned(d.date) & 0x1Fu,
             unsigned(d.time >> 11), unsigned(d.time >> 5) & 0x3Fu,
             (unsigned(d.time) & 0x1Fu) * 2u);
    out += buffer;

    // The three texts are joined without a separator before the checksum.
    std::string names;
    names += fieldText(header.fromName, sizeof header.fromName);
    names += fieldText(header.toName, sizeof header.toName);
    names += fieldText(header.subject, sizeof header.subject);
    out += serialText(dupeCrc(names));

    out += '@';
    out += idDomainFor(header, site);
    out += '>';
    return out;
}

std::optional<std::string_view> findKludgeValue(std::string_view control, std::string_view keyword,
                                                bool fromBlank) {
    size_t from = 0;
    while (true) {
        size_t soh = control.find('\x01', from);
        if (soh == std::string_view::npos) return std::nullopt;
        std::string_view rest = control.substr(soh + 1);
        // The length test comes before the two index reads. Requiring the colon right after the
        // keyword keeps "MSGID" from matching a longer keyword that begins the same way.
        if (startsWith(rest, keyword) && rest.size() >= keyword.size() + 2 &&
            rest[keyword.size()] == ':' && rest[keyword.size() + 1] == ' ') {
            size_t start = soh + 1 + keyword.size() + (fromBlank ? 1 : 2);
            // The explicit length 2 keeps the NUL in the set; a plain literal would end before it.
            size_t end = control.find_first_of(std::string_view("\x01\0", 2), start);
            if (end == std::string_view::npos) end = control.size();
            return control.substr(start, end - start);
        }
        from = soh + 1;
    }
}

std::string messageIdOf(const MsgHeader& header, std::string_view control, std::string_view site) {
    if (auto msgid = findKludgeValue(control, "MSGID", true))
        return msgidToMessageId(*msgid, header, site);
    // An ORIGID value is returned as it stands, without encoding or an added domain.
    if (auto origid = findKludgeValue(control, "ORIGID", false)) return std::string(*origid);
    return makeNoMsgidId(header, site);
}

// Follows the same order as messageIdOf and converts REPLY with the same function, so a reply
// names its parent by the id the parent was exported with, provided both headers lead to the same
// domain.
std::optional<std::string> referencesOf(const MsgHeader& header, std::string_view control,
                                        std::string_view site) {
    if (auto reply = findKludgeValue(control, "REPLY", true))
        return msgidToMessageId(*reply, header, site);
    if (auto origref = findKludgeValue(control, "ORIGREF", false)) return std::string(*origref);
    return std::nullopt;
}

std::optional<MsgidValue> messageIdToMsgid(std::string_view messageId) {
    if (startsWith(messageId, "<NOMSGID")) return std::nullopt;
    if (startsWith(messageId, "<MSGID")) {
        size_t at = messageId.find('@');
        if (at != std::string_view::npos) {
            // The prefix is six characters long and holds no '@', so at - 6 cannot go below zero.
            // The domain is dropped, and no serial position is returned because the value is
            // complete already.
            std::string value = decodeIdText(messageId.substr(6, at - 6));
            // Otherwise the id is taken as any other foreign id.
            if (isCleanIdValue(value)) return MsgidValue{std::move(value), std::nullopt};
        }
    }
    // A blank, line break, tab or quote in the id calls for quoting; each inner quote is then
    // doubled, which msgidToMessageId undoes.
    bool quote = messageId.find_first_of("\n\r\t \"") != std::string_view::npos;
    MsgidValue result;
    std::string& v = result.value;
    v.reserve(messageId.size() + 16);
    v += ' ';
    if (quote) v += '"';
    for (char c : messageId) {
        v += c;
        if (c == '"') v += '"';
    }
    if (quote) v += '"';
    // For "<a@b>" the value is " <a@b> XXXXXXXX" and serialAt is 6, the blank after the id.
    result.serialAt = v.size();
    v += ' ';
    v += kSerialPlaceholder;
    return result;
}

uint32_t idSerial(std::string_view messageId, std::optional<std::string_view> newsgroup) {
    if (!newsgroup) return dupeCrc(messageId);
    // Appending the name gives the same result as continuing the CRC. One id thus normally gets a
    // different serial in each newsgroup, while the name's ASCII case makes no difference.
    std::string bytes(messageId);
    bytes.reserve(messageId.size() + newsgroup->size());
    for (char c : *newsgroup)
        bytes += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return dupeCrc(bytes);
}

std::string serialText(uint32_t serial) {
    char buffer[16];
    snprintf(buffer, sizeof buffer, "%8.8x", serial);
    return buffer;
}

}  // namespace tanvik
