/*
 * Converts message headers between the struct and the 238-byte record field by field, so that
 * struct padding does not reach the record. Moments in time are first split into calendar fields,
 * in the host's zone or a given one, and then packed into DOS words.
 */
#include "msgbase/msg_header.h"

#include <cstring>

#include "msgbase/byte_order.h"

namespace tanvik {

namespace {

void putAddress(uint8_t* p, const FtnAddress& a) {
    putLe16(p, a.zone);
    putLe16(p + 2, a.net);
    putLe16(p + 4, a.node);
    putLe16(p + 6, a.point);
}

FtnAddress getAddress(const uint8_t* p) {
    FtnAddress a;
    a.zone = getLe16(p);
    a.net = getLe16(p + 2);
    a.node = getLe16(p + 4);
    a.point = getLe16(p + 6);
    return a;
}

}  // namespace

// The offsets follow from the field sizes: 4 + 36 + 36 + 72 puts the addresses at 148, and 172 +
// 66 ends the record at 238. Changing a size constant means changing the offsets here and in
// decodeMsgHeader.
void encodeMsgHeader(const MsgHeader& h, uint8_t out[kMsgHeaderSize]) {
    putLe32(out, h.attributes);
    memcpy(out + 4, h.fromName, kFromNameSize);
    memcpy(out + 40, h.toName, kToNameSize);
    memcpy(out + 76, h.subject, kSubjectSize);
    putAddress(out + 148, h.origAddress);
    putAddress(out + 156, h.destAddress);
    putLe16(out + 164, h.dateWritten.date);
    putLe16(out + 166, h.dateWritten.time);
    putLe16(out + 168, h.dateArrived.date);
    putLe16(out + 170, h.dateArrived.time);
    memcpy(out + 172, h.reserved, kReservedSize);
}

MsgHeader decodeMsgHeader(const uint8_t in[kMsgHeaderSize]) {
    MsgHeader h;
    h.attributes = getLe32(in);
    memcpy(h.fromName, in + 4, kFromNameSize);
    memcpy(h.toName, in + 40, kToNameSize);
    memcpy(h.subject, in + 76, kSubjectSize);
    h.fromName[kFromNameSize - 1] = '\0';
    h.toName[kToNameSize - 1] = '\0';
    h.subject[kSubjectSize - 1] = '\0';
    h.origAddress = getAddress(in + 148);
    h.destAddress = getAddress(in + 156);
    h.dateWritten = {getLe16(in + 164), getLe16(in + 166)};
    h.dateArrived = {getLe16(in + 168), getLe16(in + 170)};
    memcpy(h.reserved, in + 172, kReservedSize);
    return h;
}

void setHeaderText(char* field, size_t size, const char* text) {
    // A 40-character text in a 36-byte field keeps 35 characters and a NUL. size must be at least
    // 1, or size - 1 wraps around.
    size_t n = text ? strnlen(text, size - 1) : 0;
    memcpy(field, text, n);
    memset(field + n, 0, size - n);
}

namespace {

DosStamp stampOfCalendarTime(const struct tm& t) {
    DosFields f;
    f.year = t.tm_year + 1900;
    f.month = t.tm_mon + 1;
    f.day = t.tm_mday;
    f.hour = t.tm_hour;
    f.minute = t.tm_min;
    f.second = t.tm_sec;
    return encodeDosFields(f);
}

}  // namespace

DosStamp makeDosStamp(time_t moment) {
    struct tm t;
    if (localtime_r(&moment, &t) == nullptr) return {};
    return stampOfCalendarTime(t);
}

DosStamp makeDosStampInZone(time_t moment, int32_t zoneMinutes) {
    // Reading the shifted moment as UTC gives the zone's wall clock whatever zone the host is in;
    // 120 minutes adds 7200 seconds.
    const time_t shifted = moment + static_cast<time_t>(zoneMinutes) * 60;
    struct tm t;
    if (gmtime_r(&shifted, &t) == nullptr) return {};
    return stampOfCalendarTime(t);
}

DosStamp encodeDosFields(const DosFields& f) {
    // The year has seven bits, so years outside 1980 to 2107 are clamped to the nearest end.
    int year = f.year - 1980;
    if (year < 0) year = 0;
    if (year > 127) year = 127;
    DosStamp s;
    // 15 March 2024 becomes 44 << 9 | 3 << 5 | 15, which is 0x586F.
    s.date = static_cast<uint16_t>((f.day & 0x1F) | ((f.month & 0x0F) << 5) | (year << 9));
    s.time = static_cast<uint16_t>(((f.second / 2) & 0x1F) | ((f.minute & 0x3F) << 5) |
                                   ((f.hour & 0x1F) << 11));
    return s;
}

DosFields decodeDosStamp(DosStamp s) {
    DosFields f;
    f.day = s.date & 0x1F;
    f.month = (s.date >> 5) & 0x0F;
    f.year = 1980 + (s.date >> 9);
    // Packing halves the seconds, so 31 is stored as 15 and comes back as 30.
    f.second = 2 * (s.time & 0x1F);
    f.minute = (s.time >> 5) & 0x3F;
    f.hour = s.time >> 11;
    return f;
}

// offset counts from the start of the reserved bytes and is not checked; above 62 the word would
// run past them.
uint32_t reservedWord32(const MsgHeader& header, size_t offset) {
    return getLe32(header.reserved + offset);
}

void setReservedWord32(MsgHeader& header, size_t offset, uint32_t value) {
    putLe32(header.reserved + offset, value);
}

}  // namespace tanvik
