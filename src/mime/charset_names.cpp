/*
 * Finds the charset that header lines declare and turns such a name into a CHRS kludge value.
 * declaredCharset cuts the bare name out of the first Content-Type line; chrsForCharset looks a
 * name up in a table or, failing that, builds a value from the name's own characters. An empty
 * name, which is what a missing declaration yields, gives the fixed default.
 */
#include "mime/charset_names.h"

#include <strings.h>

#include <cctype>

namespace tanvik {

namespace {

constexpr std::string_view kUndeclared = "LATIN-1 2";
constexpr size_t kMaxOwnName = 16;

// The identifiers of the FidoNet character set table (FTS-5003: level 1
// for ASCII, 2 for the eight-bit sets, 4 for UTF-8) and the MIME names and
// aliases under which articles and mails declare the same sets.
struct ChrsName {
    const char* mime;
    const char* chrs;
};
// The right-hand side is a complete value with its level and is returned unchanged. CP848 and
// CP10000 have no row in kFidoCharsets, so fidoCharsetNamed finds nothing for them.
constexpr ChrsName kChrsNames[] = {
    {"us-ascii", "ASCII 1"},      {"ascii", "ASCII 1"},         {"ansi_x3.4-1968", "ASCII 1"},
    {"utf-8", "UTF-8 4"},         {"utf8", "UTF-8 4"},          {"iso-8859-1", "LATIN-1 2"},
    {"iso8859-1", "LATIN-1 2"},   {"iso_8859-1", "LATIN-1 2"},  {"latin1", "LATIN-1 2"},
    {"iso-8859-2", "LATIN-2 2"},  {"iso8859-2", "LATIN-2 2"},   {"iso_8859-2", "LATIN-2 2"},
    {"latin2", "LATIN-2 2"},      {"iso-8859-9", "LATIN-5 2"},  {"iso8859-9", "LATIN-5 2"},
    {"iso_8859-9", "LATIN-5 2"},  {"latin5", "LATIN-5 2"},      {"iso-8859-15", "LATIN-9 2"},
    {"iso8859-15", "LATIN-9 2"},  {"iso_8859-15", "LATIN-9 2"}, {"latin-9", "LATIN-9 2"},
    {"latin9", "LATIN-9 2"},      {"ibm437", "CP437 2"},        {"cp437", "CP437 2"},
    {"ibm850", "CP850 2"},        {"cp850", "CP850 2"},         {"ibm852", "CP852 2"},
    {"cp852", "CP852 2"},         {"ibm866", "CP866 2"},        {"cp866", "CP866 2"},
    {"ibm848", "CP848 2"},        {"cp848", "CP848 2"},         {"windows-1250", "CP1250 2"},
    {"cp1250", "CP1250 2"},       {"windows-1251", "CP1251 2"}, {"cp1251", "CP1251 2"},
    {"windows-1252", "CP1252 2"}, {"cp1252", "CP1252 2"},       {"macintosh", "CP10000 2"},
    {"x-mac-roman", "CP10000 2"},
};

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// The result is a view into the same characters, which charsetParameter relies on when it turns a
// pointer back into a position.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The charset parameter of a Content-Type value: "text/plain; charset=x".
std::string charsetParameter(std::string_view value) {
    // The position stays on the semicolon before the parameter being read. In " text/plain;
    // format=flowed; charset=UTF-8" it goes from 11 to 26, and the second round returns UTF-8.
    size_t at = value.find(';');
    while (at != std::string_view::npos) {
        std::string_view rest = value.substr(at + 1);
        // A quoted value may hold ";": the next parameter starts after it.
        size_t eq = rest.find('=');
        size_t semi = rest.find(';');
        if (eq == std::string_view::npos) return {};
        if (semi != std::string_view::npos && semi < eq) {
            at += 1 + semi;
            continue;
        }
        std::string_view name = trimmed(rest.substr(0, eq));
        std::string_view tail = trimmed(rest.substr(eq + 1));
        std::string_view param;
        size_t next;
        // The search for the next semicolon begins at the closing quote, so one inside the quotes
        // does not split the value. Without a closing quote the rest of the line is the value.
        if (!tail.empty() && tail.front() == '"') {
            size_t close = tail.find('"', 1);
            param = tail.substr(
                1, close == std::string_view::npos ? std::string_view::npos : close - 1);
            next = close == std::string_view::npos ? std::string_view::npos : tail.find(';', close);
        } else {
            next = tail.find(';');
            param = trimmed(tail.substr(0, next));
            // A comment after the value is none of it.
            param = trimmed(param.substr(0, param.find('(')));
        }
        if (equalsNoCase(name, "charset")) return std::string(param);
        if (next == std::string_view::npos) return {};
        at = static_cast<size_t>(tail.data() + next - value.data());
    }
    return {};
}

}  // namespace

std::string declaredCharset(const std::vector<std::string>& headerLines) {
    constexpr std::string_view kName = "Content-Type:";
    for (const std::string& line : headerLines) {
        if (line.size() >= kName.size() &&
            strncasecmp(line.data(), kName.data(), kName.size()) == 0) {
            // The first such line decides, even when it has no charset. Only this string is read,
            // so a parameter held in another element is not found.
            return charsetParameter(std::string_view(line).substr(kName.size()));
        }
    }
    return {};
}

std::string chrsForCharset(std::string_view declared) {
    declared = trimmed(declared);
    for (const ChrsName& n : kChrsNames) {
        if (equalsNoCase(declared, n.mime)) return n.chrs;
    }
    std::string own;
    // Reached for names the table lacks: "koi8-r" becomes "KOI8-R 2". Dropping blanks and other
    // signs keeps the name a single word before the level, and at most 16 characters are kept.
    for (char c : declared) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x80) continue;
        const char upper = static_cast<char>(toupper(u));
        if (isalnum(u) || c == '-' || c == '_' || c == '.') own += upper;
        if (own.size() == kMaxOwnName) break;
    }
    if (own.empty()) return std::string(kUndeclared);
    return own + " 2";
}

}  // namespace tanvik
