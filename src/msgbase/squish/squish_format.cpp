/*
 * Converts the Squish records between structs and little-endian disk bytes, field by field at
 * fixed offsets, so neither struct padding nor host byte order reaches the file. Encoder and
 * decoder of a record must agree on the offsets. The decoders judge nothing: a wrong signature or
 * count comes through for the caller to test. The index hash of a name and the tidying of header
 * text live here too.
 */
#include "msgbase/squish/squish_format.h"

#include <cstring>

#include "msgbase/byte_order.h"

namespace tanvik::squish {

void encodeBase(const BaseHeader& b, uint8_t out[kBaseSize]) {
    // The base name field and the reserved bytes are always written as zeros.
    memset(out, 0, kBaseSize);
    putLe16(out, b.len);
    putLe32(out + 4, b.numMsg);
    putLe32(out + 8, b.highMsg);
    putLe32(out + 12, b.skipMsg);
    putLe32(out + 16, b.highWater);
    putLe32(out + 20, b.uid);
    putLe32(out + 104, b.beginFrame);
    putLe32(out + 108, b.lastFrame);
    putLe32(out + 112, b.freeFrame);
    putLe32(out + 116, b.lastFreeFrame);
    putLe32(out + 120, b.endFrame);
    putLe32(out + 124, b.maxMsg);
    putLe16(out + 128, b.keepDays);
    putLe16(out + 130, b.szSqhdr);
}

// Bytes 24 to 103 and 132 to 255 are not kept, so decoding a base and encoding it again zeroes
// them.
BaseHeader decodeBase(const uint8_t in[kBaseSize]) {
    BaseHeader b;
    b.len = getLe16(in);
    b.numMsg = getLe32(in + 4);
    b.highMsg = getLe32(in + 8);
    b.skipMsg = getLe32(in + 12);
    b.highWater = getLe32(in + 16);
    b.uid = getLe32(in + 20);
    b.beginFrame = getLe32(in + 104);
    b.lastFrame = getLe32(in + 108);
    b.freeFrame = getLe32(in + 112);
    b.lastFreeFrame = getLe32(in + 116);
    b.endFrame = getLe32(in + 120);
    b.maxMsg = getLe32(in + 124);
    b.keepDays = getLe16(in + 128);
    b.szSqhdr = getLe16(in + 130);
    return b;
}

void encodeFrame(const FrameHeader& f, uint8_t out[kFrameHeaderSize]) {
    putLe32(out, f.id);
    putLe32(out + 4, f.next);
    // SquishArea::setPrevLink patches these four bytes alone at offset 8, so the position is fixed
    // there as well.
    putLe32(out + 8, f.prev);
    putLe32(out + 12, f.frameLength);
    putLe32(out + 16, f.msgLength);
    putLe32(out + 20, f.clen);
    putLe16(out + 24, f.type);
    putLe16(out + 26, f.reserved);
}

FrameHeader decodeFrame(const uint8_t in[kFrameHeaderSize]) {
    FrameHeader f;
    f.id = getLe32(in);
    f.next = getLe32(in + 4);
    f.prev = getLe32(in + 8);
    f.frameLength = getLe32(in + 12);
    f.msgLength = getLe32(in + 16);
    f.clen = getLe32(in + 20);
    f.type = getLe16(in + 24);
    f.reserved = getLe16(in + 26);
    return f;
}

void encodeIndex(const IndexRecord& r, uint8_t out[kIndexRecordSize]) {
    putLe32(out, r.ofs);
    putLe32(out + 4, r.umsgid);
    putLe32(out + 8, r.hash);
}

IndexRecord decodeIndex(const uint8_t in[kIndexRecordSize]) {
    // The braces fill by position: this order must follow the member order of IndexRecord.
    return {getLe32(in), getLe32(in + 4), getLe32(in + 8)};
}

uint32_t squishHash(const char* to, size_t maxLength) {
    uint32_t h = 0;
    for (size_t i = 0; i < maxLength && to[i] != '\0'; ++i) {
        uint32_t c = static_cast<uint8_t>(to[i]);
        // Only ASCII capitals are folded, so "Al" and "AL" hash alike: 0x61, then 0x610 + 0x6C =
        // 0x67C.
        if (c >= 'A' && c <= 'Z') c += 32;
        h = (h << 4) + c;
        uint32_t g = h & 0xF0000000u;
        if (g != 0) {
            // Bits 28 to 31 are ORed into bits 4 to 7 before the next shift pushes them out of the
            // word.
            h |= g >> 24;
            h |= g;
        }
    }
    return h & 0x7FFFFFFFu;
}

// The header with its text fields cut to width - 1 bytes and zero-padded,
// however the caller filled them.
MsgHeader normalisedText(const MsgHeader& header) {
    MsgHeader h = header;
    // One zero byte more than each field holds, so a field filled to its full width without a NUL
    // still reaches setHeaderText as a terminated string.
    char from[kFromNameSize + 1] = {}, to[kToNameSize + 1] = {}, subject[kSubjectSize + 1] = {};
    memcpy(from, header.fromName, kFromNameSize);
    memcpy(to, header.toName, kToNameSize);
    memcpy(subject, header.subject, kSubjectSize);
    setHeaderText(h.fromName, from);
    setHeaderText(h.toName, to);
    setHeaderText(h.subject, subject);
    return h;
}

}  // namespace tanvik::squish
