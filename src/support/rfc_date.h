// RFC 822 date texts: parsing into seconds since 1970-01-01 00:00 UTC and
// formatting a local date and time; the local zone offset; the zone
// offsets of TZUTC kludges.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tanvik {

// A zone name and its offset (a TIMEZONE directive).
struct TimeZoneEntry {
    std::string name;
    int32_t offset = 0;  // minutes east of UTC
};

// A date and time as a stored message holds it, unchecked: a field past its
// range (day 0, month 13, hour 25, ...) is carried over into the next one.
struct CivilTime {
    int64_t year = 1970;
    int64_t month = 1;  // 1-12
    int64_t day = 1;
    int64_t hour = 0;
    int64_t minute = 0;
    int64_t second = 0;
};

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
// zone name logs message 70 and counts as UTC. With `zoneMinutes`, a date
// that parses also gives the offset it was written with, in minutes east of
// UTC (0 for a date without zone and for an unknown zone name).
int64_t parseRfcDate(std::string_view text, const std::vector<TimeZoneEntry>& timeZones,
                     int32_t* zoneMinutes = nullptr);

// "Tue, 28 May 1996 12:34:56 +0200" for a local time of this system; the
// zone is the local offset in effect at that local time.
std::string formatRfcDate(const CivilTime& local);

// The same for a time written `zoneMinutes` east of UTC (a writer's own
// local time, whose offset the message states).
std::string formatRfcDate(const CivilTime& local, int32_t zoneMinutes);

// The furthest offset from UTC a real zone has: 14 hours (Kiribati).
constexpr int32_t kMaxZoneMinutes = 14 * 60;

// The offset of a TZUTC kludge value, in minutes east of UTC: "hhmm" with a
// "-" for a zone west of Greenwich and an optional "+" east of it, blanks
// around it allowed. None when the value is anything else, its minutes
// reach 60, or it lies beyond kMaxZoneMinutes.
std::optional<int32_t> parseUtcOffset(std::string_view value);

// A TZUTC kludge value for an offset in minutes east of UTC: "-0500",
// "0100" (no sign east of Greenwich, as the kludge is written).
std::string formatUtcOffset(int32_t zoneMinutes);

// Days since 1970-01-01 of a proleptic Gregorian date; month 1-12, the day
// may run past the end of its month.
int64_t daysFromCivil(int64_t year, int64_t month, int64_t day);

}  // namespace tanvik
