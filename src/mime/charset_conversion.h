// Character sets on both sides of the gateway: the FidoNet identifiers a
// site and its CHRS kludges name them by, their MIME (IANA) names, and the
// conversion between any two with iconv.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tanvik {

// One character set the FidoNet side may be set to (CHARSET, AREACHARSET).
struct FidoCharset {
    const char* identifier;  // FTS-5003: "UTF-8", "CP866", "LATIN-1", ...
    int level;               // its CHRS level: 1 ASCII, 2 single byte, 4 UTF-8
    const char* mimeName;    // IANA: "UTF-8", "IBM866", "ISO-8859-1", ...
};

// The FidoNet character set named `name`: an FTS-5003 identifier of the
// settings' list (ASCII, UTF-8, CP437, CP850, CP852, CP866, CP1250, CP1251,
// CP1252, LATIN-1, LATIN-2, LATIN-5, LATIN-9) or one of the old names
// FidoNet editors still write (IBMPC -> CP437, +7_FIDO -> CP866), compared
// without regard to case. None for any other name.
std::optional<FidoCharset> fidoCharsetNamed(std::string_view name);

// The CHRS (or CHARSET, CODEPAGE) kludge value `value` ("CP866 2") read as a
// FidoNet character set: its first word by fidoCharsetNamed, the level
// ignored.
std::optional<FidoCharset> fidoCharsetOfKludge(std::string_view value);

// "CP866 2": the CHRS kludge value naming `charset`.
std::string chrsValue(const FidoCharset& charset);

// True when iconv knows the MIME charset `name`.
bool isKnownCharset(std::string_view name);

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or
// code points past U+10FFFF).
bool isValidUtf8(std::string_view text);

// True when `text` holds no byte at or above 0x80.
bool isAscii(std::string_view text);

// Appends `input`, in MIME charset `from`, to `out` converted to MIME
// charset `to`. A character that `to` lacks becomes its transliteration or
// "?"; a byte sequence that is not valid in `from` becomes "?". The
// conversion never stops early and never gives output that is not valid in
// `to`. `from` unknown to iconv: the bytes are taken as they are when valid
// in `to`, else each byte at or above 0x80 becomes "?".
void convertCharset(std::string_view input, std::string_view from, std::string_view to,
                    std::string& out);

// The longest prefix of `text` of at most `maxBytes` bytes that ends on a
// character boundary of MIME charset `charset` (only UTF-8 has characters
// of more than one byte among the charsets a site can be set to).
size_t prefixOnCharBoundary(std::string_view text, size_t maxBytes, std::string_view charset);

}  // namespace tanvik
