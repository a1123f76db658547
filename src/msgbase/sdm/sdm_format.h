// The *.MSG file: a 190-byte header, then the body (kludge lines, text, NUL).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "msgbase/msg_header.h"

namespace tanvik::sdm {

constexpr size_t kFileHeaderSize = 190;
constexpr size_t kDateTextSize = 20;
constexpr const char* kHighWaterName = "-=|smapi internal|=-";

// The body split as other *.MSG software splits it: leading kludge lines
// become the control information (each with SOH, then one NUL), the rest
// is the text, up to the first NUL.
struct SplitBody {
    std::string control;
    size_t textStart = 0;
    size_t textLength = 0;
};
SplitBody splitBody(std::string_view body);

// File header and leading kludges -> header record (zone 0 by default).
MsgHeader decodeFileHeader(const uint8_t in[kFileHeaderSize], std::string_view control, time_t now);
// Header record -> file header.
void encodeFileHeader(const MsgHeader& header, uint8_t out[kFileHeaderSize]);
// Header record -> file header over the stored one: a date the caller left
// as it was read keeps its stored bytes, so that bytes which were no date
// (and were read from the date text instead) survive a header rewrite.
void encodeRewrittenHeader(const MsgHeader& header, const uint8_t stored[kFileHeaderSize],
                           uint8_t out[kFileHeaderSize], time_t now);
// The kludge lines that start the body of a new message: zone and point
// kludges for non-echo areas, then the control information as lines.
std::string bodyPrefix(const MsgHeader& header, std::string_view control, bool echo);

// "DD Mon YY  HH:MM:SS" from a DosStamp.
std::string formatDateText(DosStamp stamp);
// Parses the date text forms other *.MSG software writes; false when none fits.
bool parseDateText(std::string_view text, int currentYear, DosStamp& stamp);

}  // namespace tanvik::sdm
