// The Date of an outgoing article or mail: the message's written date, which
// is the local time of its writer, with the zone that a TZUTC kludge states.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "msgbase/msg_header.h"

namespace tanvik {

// The writer's offset from UTC in minutes east, from the first TZUTC kludge
// of the control information ("\x01TZUTC: -0500", "\x01TZUTC: 0100"). None
// when there is none or its value is malformed or beyond 14 hours.
std::optional<int32_t> tzutcOffsetOf(std::string_view control);

// The Date header value of a stored message: its written date with the
// offset of its TZUTC kludge, or, without a usable one, as a local time of
// this system (the gateway's zone at that time).
std::string writtenDateOf(const MsgHeader& header, std::string_view control);

}  // namespace tanvik
