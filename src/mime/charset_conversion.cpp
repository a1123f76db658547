#include "mime/charset_conversion.h"

#include <iconv.h>
#include <strings.h>

#include <cerrno>
#include <map>
#include <utility>

namespace tanvik {

namespace {

// FTS-5003 levels: 1 for ASCII, 2 for the eight-bit sets, 4 for UTF-8.
constexpr FidoCharset kFidoCharsets[] = {
    {"ASCII", 1, "US-ASCII"},         {"UTF-8", 4, "UTF-8"},
    {"CP437", 2, "IBM437"},           {"CP850", 2, "IBM850"},
    {"CP852", 2, "IBM852"},           {"CP866", 2, "IBM866"},
    {"CP1250", 2, "windows-1250"},    {"CP1251", 2, "windows-1251"},
    {"CP1252", 2, "windows-1252"},    {"LATIN-1", 2, "ISO-8859-1"},
    {"LATIN-2", 2, "ISO-8859-2"},     {"LATIN-5", 2, "ISO-8859-9"},
    {"LATIN-9", 2, "ISO-8859-15"},
};

// Names older FidoNet editors write for the same sets.
struct Alias {
    const char* name;
    const char* identifier;
};
constexpr Alias kAliases[] = {
    {"IBMPC", "CP437"}, {"+7_FIDO", "CP866"}, {"US-ASCII", "ASCII"}, {"UTF8", "UTF-8"},
    {"LATIN1", "LATIN-1"}, {"LATIN2", "LATIN-2"}, {"LATIN5", "LATIN-5"}, {"LATIN9", "LATIN-9"},
};

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool isUtf8Name(std::string_view name) {
    return equalsNoCase(name, "UTF-8") || equalsNoCase(name, "UTF8");
}

// A charset name from outside goes to iconv_open only when it is a plain
// name: letters, digits and "-_.:", no "/" that would add iconv options.
constexpr size_t kMaxCharsetName = 40;
bool isPlainName(std::string_view name) {
    if (name.empty() || name.size() > kMaxCharsetName) return false;
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_' || c == '.' || c == ':';
        if (!ok) return false;
    }
    return true;
}

// Charsets in which every ASCII byte stands for itself, so that ASCII text
// needs no conversion between them. Names iconv knows but that are not in
// this list (UTF-16, UTF-7, ...) always go through iconv.
bool isAsciiCompatible(std::string_view name) {
    static constexpr std::string_view kPrefixes[] = {
        "US-ASCII", "ASCII", "UTF-8", "UTF8", "ISO-8859", "ISO8859", "ISO_8859", "LATIN",
        "WINDOWS-", "CP", "IBM", "KOI8", "MACINTOSH", "GB2312", "GBK", "EUC-", "BIG5",
    };
    for (std::string_view prefix : kPrefixes) {
        if (name.size() >= prefix.size() && equalsNoCase(name.substr(0, prefix.size()), prefix) &&
            !equalsNoCase(name, "CP1200") && !equalsNoCase(name, "UTF-8-SIG"))
            return true;
    }
    return false;
}

// One iconv descriptor per pair of names, opened once per process: opening
// one loads the conversion tables.
class ConverterCache {
public:
    ~ConverterCache() {
        for (auto& entry : cache_) {
            if (entry.second != invalid()) iconv_close(entry.second);
        }
    }
    // None when iconv cannot convert between the two. With `translit` a
    // character the target lacks becomes its transliteration or "?".
    iconv_t get(std::string_view from, std::string_view to, bool translit = false) {
        std::string target(to);
        if (translit) target += "//TRANSLIT";
        std::string key = std::string(from) + '\n' + target;
        auto found = cache_.find(key);
        if (found != cache_.end()) return found->second;
        iconv_t cd = invalid();
        if (isPlainName(from) && isPlainName(to))
            cd = iconv_open(target.c_str(), std::string(from).c_str());
        cache_.emplace(std::move(key), cd);
        return cd;
    }
    static iconv_t invalid() { return reinterpret_cast<iconv_t>(-1); }

private:
    std::map<std::string, iconv_t, std::less<>> cache_;
};

ConverterCache& converters() {
    static thread_local ConverterCache cache;
    return cache;
}

// Length of the well-formed UTF-8 character at `s[at]`, 0 when it is none.
size_t utf8CharLength(std::string_view s, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = byte(at);
    if (c < 0x80) return 1;
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    if (at + length > s.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
    }
    return length;
}

// UTF-8 to UTF-8: well-formed characters kept, every other byte "?".
void repairUtf8(std::string_view input, std::string& out) {
    size_t at = 0;
    while (at < input.size()) {
        size_t run = at;
        while (run < input.size() && static_cast<unsigned char>(input[run]) < 0x80) ++run;
        out.append(input.data() + at, run - at);
        at = run;
        if (at == input.size()) break;
        size_t length = utf8CharLength(input, at);
        if (length == 0) {
            out += '?';
            ++at;
        } else {
            out.append(input.data() + at, length);
            at += length;
        }
    }
}

// Runs `cd` over `input`. An invalid or incomplete sequence in the input is
// replaced by "?" and skipped: one byte, or one UTF-8 character when
// `inputIsUtf8` (then the input is well-formed and EILSEQ means that the
// target lacks the character).
void runIconv(iconv_t cd, std::string_view input, bool inputIsUtf8, std::string& out) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(input.data());
    size_t inLeft = input.size();
    char buffer[4096];
    for (;;) {
        char* outPtr = buffer;
        size_t outLeft = sizeof buffer;
        size_t r = inLeft > 0 ? iconv(cd, &in, &inLeft, &outPtr, &outLeft)
                              : iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
        int error = r == static_cast<size_t>(-1) ? errno : 0;
        out.append(buffer, static_cast<size_t>(outPtr - buffer));
        if (error == E2BIG) continue;
        if (error == EILSEQ || error == EINVAL) {
            size_t skip = 1;
            if (inputIsUtf8) {
                size_t at = static_cast<size_t>(in - input.data());
                skip = std::max<size_t>(1, utf8CharLength(input, at));
            }
            skip = std::min(skip, inLeft);
            in += skip;
            inLeft -= skip;
            out += '?';
            continue;
        }
        if (error != 0) {
            // Not expected from iconv; the rest is kept as question marks
            // rather than lost.
            out.append(inLeft, '?');
            return;
        }
        if (inLeft == 0) {
            char* flushPtr = buffer;
            size_t flushLeft = sizeof buffer;
            iconv(cd, nullptr, nullptr, &flushPtr, &flushLeft);
            out.append(buffer, static_cast<size_t>(flushPtr - buffer));
            return;
        }
    }
}

// Bytes below 0x80 kept, every other byte "?".
void asciiOnly(std::string_view input, std::string& out) {
    for (char c : input) out += static_cast<unsigned char>(c) < 0x80 ? c : '?';
}

}  // namespace

std::optional<FidoCharset> fidoCharsetNamed(std::string_view name) {
    for (const Alias& alias : kAliases) {
        if (equalsNoCase(name, alias.name)) {
            name = alias.identifier;
            break;
        }
    }
    for (const FidoCharset& charset : kFidoCharsets) {
        if (equalsNoCase(name, charset.identifier)) return charset;
    }
    return std::nullopt;
}

std::optional<FidoCharset> fidoCharsetOfKludge(std::string_view value) {
    size_t start = value.find_first_not_of(" \t");
    if (start == std::string_view::npos) return std::nullopt;
    value.remove_prefix(start);
    return fidoCharsetNamed(value.substr(0, value.find_first_of(" \t")));
}

std::string chrsValue(const FidoCharset& charset) {
    return std::string(charset.identifier) + ' ' + std::to_string(charset.level);
}

bool isKnownCharset(std::string_view name) {
    return converters().get(name, "UTF-8") != ConverterCache::invalid();
}

bool isValidUtf8(std::string_view text) {
    size_t at = 0;
    while (at < text.size()) {
        size_t length = utf8CharLength(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

bool isAscii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

void convertCharset(std::string_view input, std::string_view from, std::string_view to,
                    std::string& out) {
    const bool toUtf8 = isUtf8Name(to);
    if (isAsciiCompatible(from) && isAsciiCompatible(to) && isAscii(input)) {
        out.append(input);
        return;
    }
    if (isUtf8Name(from) && toUtf8) {
        repairUtf8(input, out);
        return;
    }
    iconv_t toTarget = converters().get("UTF-8", to, true);
    if (toTarget == ConverterCache::invalid()) {
        // A target iconv does not know is never one a site can be set to;
        // ASCII is valid in any of them.
        asciiOnly(input, out);
        return;
    }
    // Through UTF-8: invalid input and characters the target lacks are told
    // apart, and each becomes one "?".
    std::string utf8;
    if (isUtf8Name(from)) {
        repairUtf8(input, utf8);
    } else {
        iconv_t toUtf8Cd = converters().get(from, "UTF-8");
        if (toUtf8Cd == ConverterCache::invalid()) {
            // An unknown source charset: the bytes as they are where they are
            // valid in the target.
            if (toUtf8) {
                repairUtf8(input, out);
                return;
            }
            utf8.reserve(input.size());
            repairUtf8(input, utf8);
        } else {
            runIconv(toUtf8Cd, input, false, utf8);
        }
    }
    if (toUtf8) {
        out.append(utf8);
        return;
    }
    runIconv(toTarget, utf8, true, out);
}

size_t prefixOnCharBoundary(std::string_view text, size_t maxBytes, std::string_view charset) {
    if (maxBytes >= text.size()) return text.size();
    if (!isUtf8Name(charset)) return maxBytes;
    const auto continues = [&](size_t i) {
        return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    };
    // text[maxBytes] is the first byte left out; when it continues a
    // character, back to that character's first byte.
    size_t start = maxBytes;
    while (start > 0 && maxBytes - start < 3 && continues(start)) --start;
    if (start == maxBytes) return maxBytes;
    size_t length = utf8CharLength(text, start);
    if (length != 0 && start + length > maxBytes) return start;
    return maxBytes;  // malformed bytes: cut where asked
}

}  // namespace tanvik
