// The Squish on-disk records: base header, frame header, index record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "msgbase/msg_header.h"

namespace tanvik::squish {

constexpr uint32_t kBaseSize = 256;
constexpr uint32_t kFrameHeaderSize = 28;
constexpr uint32_t kIndexRecordSize = 12;
constexpr uint32_t kFrameId = 0xAFAE4453u;
constexpr uint32_t kMaxMessages = 1000000;
constexpr uint16_t kFrameNormal = 0;
constexpr uint16_t kFrameFree = 1;
constexpr uint16_t kFrameUpdating = 3;
// The highest-message field while a deletion or a repair is at work: never
// a valid count, so every Squish program refuses the base until it is
// repaired.
constexpr uint32_t kDeletionMark = 0xFFFFFFFFu;

struct BaseHeader {
    uint16_t len = kBaseSize;
    uint32_t numMsg = 0;
    uint32_t highMsg = 0;
    uint32_t skipMsg = 0;
    uint32_t highWater = 0;
    uint32_t uid = 1;
    uint32_t beginFrame = 0;
    uint32_t lastFrame = 0;
    uint32_t freeFrame = 0;
    uint32_t lastFreeFrame = 0;
    uint32_t endFrame = kBaseSize;
    uint32_t maxMsg = 0;
    uint16_t keepDays = 0;
    uint16_t szSqhdr = kFrameHeaderSize;
    bool operator==(const BaseHeader&) const = default;
};

struct FrameHeader {
    uint32_t id = kFrameId;
    uint32_t next = 0;
    uint32_t prev = 0;
    uint32_t frameLength = 0;
    uint32_t msgLength = 0;
    uint32_t clen = 0;
    uint16_t type = kFrameNormal;
    uint16_t reserved = 0;
};

struct IndexRecord {
    uint32_t ofs = 0;
    uint32_t umsgid = 0;
    uint32_t hash = 0;
};

void encodeBase(const BaseHeader& b, uint8_t out[kBaseSize]);
BaseHeader decodeBase(const uint8_t in[kBaseSize]);
void encodeFrame(const FrameHeader& f, uint8_t out[kFrameHeaderSize]);
FrameHeader decodeFrame(const uint8_t in[kFrameHeaderSize]);
void encodeIndex(const IndexRecord& r, uint8_t out[kIndexRecordSize]);
IndexRecord decodeIndex(const uint8_t in[kIndexRecordSize]);

// Hash of a `to` name as the index keeps it (bit 31 clear).
uint32_t squishHash(const char* to, size_t maxLength);

// The header with its text fields cut to width - 1 bytes and zero-padded,
// however the caller filled them.
MsgHeader normalisedText(const MsgHeader& header);

}  // namespace tanvik::squish
