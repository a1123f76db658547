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
// "Destination unknown": a netmail the mail system refused for good.
constexpr uint32_t kAttrOrphan = 0x00000020;
constexpr uint32_t kAttrKillSent = 0x00000080;
constexpr uint32_t kAttrLocal = 0x00000100;
constexpr uint32_t kAttrScanned = 0x00010000;
// Stored-format bits the message base itself uses.
constexpr uint32_t kAttrRead = 0x00000004;
constexpr uint32_t kAttrUid = 0x00020000;

// The 238-byte little-endian record.
void encodeMsgHeader(const MsgHeader& header, uint8_t out[kMsgHeaderSize]);
// Decodes a record; the last byte of each text field is forced to NUL so
// that a full field written by another program still ends.
MsgHeader decodeMsgHeader(const uint8_t in[kMsgHeaderSize]);

// Copies at most size - 1 bytes of `text` into a text field and fills the
// rest with zero bytes.
void setHeaderText(char* field, size_t size, const char* text);
template <size_t N>
void setHeaderText(char (&field)[N], const char* text) {
    setHeaderText(field, N, text);
}

// A moment (seconds since 1970) as local time packed into a DosStamp.
DosStamp makeDosStamp(time_t moment);

// A moment as the local time of a zone `zoneMinutes` east of UTC.
DosStamp makeDosStampInZone(time_t moment, int32_t zoneMinutes);

// The calendar fields of a DosStamp, unchecked.
struct DosFields {
    int year = 1980;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};
DosFields decodeDosStamp(DosStamp stamp);
DosStamp encodeDosFields(const DosFields& fields);

// Reserved bytes of the record as the Squish format uses them; *.MSG areas
// map their extra header fields there too.
constexpr size_t kResUtcOffset = 0;  // s16 writer's offset from UTC
constexpr size_t kResReplyTo = 2;    // u32 uid of the message replied to
constexpr size_t kResReplies = 6;    // 9 x u32 uids of replies
constexpr size_t kResUmsgid = 42;    // u32 the message's own uid (with kAttrUid)
constexpr size_t kResFtscDate = 46;  // 20 bytes FTS-0001 date text
constexpr size_t kFtscDateSize = 20;

uint32_t reservedWord32(const MsgHeader& header, size_t offset);
void setReservedWord32(MsgHeader& header, size_t offset, uint32_t value);

}  // namespace tanvik
