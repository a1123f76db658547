// RFC 822 date texts: parsing into seconds since 1970-01-01 00:00 UTC and
// formatting a header's written date; the local zone offset.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/gateway_config.h"
#include "msgbase/msg_header.h"

namespace tanvik {

// Reads the system's zone rules (TZ) and sets the standard-time offset of
// the local zone. Called once at start-up, before any conversion.
void computeLocalOffset();

// Seconds to add to a local time to get UTC: -3600 for a zone one hour
// east of Greenwich.
int32_t localOffset();

// Seconds since 1970 UTC of an RFC date text such as
// "Tue, 28 May 1996 12:34:56 +0200", or -1 when the text is not a date this
// parser accepts (years 1970 to 2099). A non-empty `timeZones` list (the
// TIMEZONE directives) replaces the built-in zone names entirely. An unknown
// zone name logs message 70 and counts as UTC.
int64_t parseRfcDate(std::string_view text, const std::vector<TimeZoneEntry>& timeZones);

// "Tue, 28 May 1996 12:34:56 +0200" for the header's dateWritten; the zone
// is the local offset in effect at that local time.
std::string formatRfcDate(const MsgHeader& header);

// Days since 1970-01-01 of a proleptic Gregorian date; month 1-12, the day
// may run past the end of its month.
int64_t daysFromCivil(int64_t year, int64_t month, int64_t day);

}  // namespace tanvik
