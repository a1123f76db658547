// The message header record that travels with every message through the
// message API, its packed DOS date and time, and the attribute bits.
#pragma once

#include <cstdint>
#include <ctime>

#include "msgbase/ftn_address.h"

namespace tanvik {

// Local time packed into a 16-bit date word and a 16-bit time word.
struct DosStamp {
    uint16_t date = 0;  // bits 0-4 day, 5-8 month, 9-15 year - 1980
    uint16_t time = 0;  // bits 0-4 seconds / 2, 5-10 minutes, 11-15 hours
    bool operator==(const DosStamp&) const = default;
};

constexpr size_t kMsgHeaderSize = 238;
constexpr size_t kFromNameSize = 36;
constexpr size_t kToNameSize = 36;
constexpr size_t kSubjectSize = 72;
constexpr size_t kReservedSize = 66;

struct MsgHeader {
    uint32_t attributes = 0;
    char fromName[kFromNameSize] = {};
    char toName[kToNameSize] = {};
    char subject[kSubjectSize] = {};
    FtnAddress origAddress;
    FtnAddress destAddress;
    DosStamp dateWritten;
    DosStamp dateArrived;
    uint8_t reserved[kReservedSize] = {};
};

// Attribute bits the gateway sets, clears or tests.
constexpr uint32_t kAttrPrivate = 0x00000001;
constexpr uint32_t kAttrSent = 0x00000008;
constexpr uint32_t kAttrKillSent = 0x00000080;
constexpr uint32_t kAttrLocal = 0x00000100;
constexpr uint32_t kAttrScanned = 0x00010000;

}  // namespace tanvik
