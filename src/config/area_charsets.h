// The character set in force for one area: AREACHARSET for its tag, else
// CHARSET. TOSS converts into it, SCAN converts out of it.
#pragma once

#include <optional>
#include <string_view>

#include "config/area_table.h"
#include "config/gateway_config.h"
#include "mime/charset_conversion.h"

namespace tanvik {

// The FidoNet character set of the area tagged `tag` (compared without
// regard to case, as the area table compares tags): the first AREACHARSET
// line for it, else CHARSET; none when neither is given, and bytes then
// cross as they are.
std::optional<FidoCharset> areaCharset(const GatewayConfig& config, std::string_view tag);

// Logs a warning for every AREACHARSET tag that the area table lacks: a
// typo there would otherwise leave the area at CHARSET without a word.
void warnUnknownAreaCharsets(const GatewayConfig& config, const AreaTable& areas);

}  // namespace tanvik
