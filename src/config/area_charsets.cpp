/*
 * Resolves an area's tag to a character set by walking the configured entries in file order, and
 * checks those same entries against the area table; both share one tag comparison that ignores
 * case.
 */
#include "config/area_charsets.h"

#include <strings.h>

#include "log/log.h"

namespace tanvik {

namespace {

// Catalogue numbers.
constexpr int kMsgAreaCharsetUnknownArea = 136;  // tag

// The sizes have to match first: the views need not end in a null byte, and strncasecmp would
// otherwise compare a mere prefix or read past the shorter one.
bool sameTag(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::optional<FidoCharset> areaCharset(const GatewayConfig& config, std::string_view tag) {
    // The settings were checked when the file was read: every name is one
    // fidoCharsetNamed knows.
    for (const AreaCharsetEntry& entry : config.areaCharsets) {
        if (sameTag(entry.tag, tag)) return fidoCharsetNamed(entry.charset);
    }
    if (config.charset) return fidoCharsetNamed(*config.charset);
    return std::nullopt;
}

void warnUnknownAreaCharsets(const GatewayConfig& config, const AreaTable& areas) {
    for (const AreaCharsetEntry& entry : config.areaCharsets) {
        bool found = false;
        for (const AreaEntry& area : areas) {
            if (sameTag(area.tag, entry.tag)) {
                found = true;
                break;
            }
        }
        if (!found) logMessage(kMsgAreaCharsetUnknownArea, entry.tag.c_str());
    }
}

}  // namespace tanvik
