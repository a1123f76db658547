#include "config/area_charsets.h"

#include "config/line_reader.h"

namespace tanvik {

std::optional<FidoCharset> areaCharset(const GatewayConfig& config, std::string_view tag) {
    for (const AreaCharsetEntry& entry : config.areaCharsets) {
        if (equalsIgnoreCase(entry.tag, tag)) return fidoCharsetNamed(entry.charset);
    }
    if (config.charset) return fidoCharsetNamed(*config.charset);
    return std::nullopt;
}

void warnUnknownAreaCharsets(const GatewayConfig&, const AreaTable&) {}

}  // namespace tanvik
