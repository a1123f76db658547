// The FidoNet character set in force for an area: its AREACHARSET, else
// the site's CHARSET, else none (bytes cross as they are).
#pragma once

#include <optional>
#include <string_view>

#include "config/area_table.h"
#include "config/gateway_config.h"
#include "mime/charset_conversion.h"

namespace tanvik {

// The character set in force for the area tagged `tag` (compared without
// regard to case).
std::optional<FidoCharset> areaCharset(const GatewayConfig& config, std::string_view tag);

// Warns about every AREACHARSET line whose tag is not in the area table.
void warnUnknownAreaCharsets(const GatewayConfig& config, const AreaTable& areas);

}  // namespace tanvik
