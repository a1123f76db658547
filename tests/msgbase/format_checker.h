// An independent reader of the Squish and *.MSG files, written from the
// format descriptions alone and sharing no code with the engine: it decodes
// the bytes itself and lists every rule the files break.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace checker {

struct SquishIndexEntry {
    uint32_t ofs, umsgid, hash;
};

struct SquishFrame {
    uint32_t ofs, next, prev, frameLength, msgLength, clen;
    uint16_t type;
};

struct SquishReport {
    std::vector<std::string> problems;
    uint32_t numMsg = 0, highMsg = 0, skipMsg = 0, highWater = 0, uid = 0;
    uint32_t beginFrame = 0, lastFrame = 0, freeFrame = 0, lastFreeFrame = 0, endFrame = 0;
    uint32_t maxMsg = 0;
    uint16_t keepDays = 0;
    uint64_t sqdSize = 0, sqiSize = 0;
    std::vector<SquishIndexEntry> index;  // every record in the file
    std::vector<SquishFrame> chain;       // message chain, forwards
    std::vector<SquishFrame> freeChain;
};

// Hash of a `to` name as the index stores it (without the Read bit).
uint32_t toNameHash(const std::string& to);

// With `interrupted`, the base may be one whose writer was killed while it
// added a message: bytes after the end of the frames, index records (whole or
// not) after the last message, and a link from the last frame to the end of
// the frames are what such an append leaves behind. Readers go by the base
// header's count and the end of the frames, so they never look at any of it.
SquishReport checkSquish(const std::string& areaPath, bool interrupted = false);

struct MsgFileReport {
    uint32_t number = 0;
    std::string from, to, subject, dateText;
    uint16_t origNet = 0, origNode = 0, destNet = 0, destNode = 0, attribute = 0, replyTo = 0;
    uint16_t writtenDate = 0, writtenTime = 0, arrivedDate = 0, arrivedTime = 0;
    std::vector<std::string> kludges;  // leading kludge lines, SOH dropped
    std::string text;                  // after the kludges, up to the NUL
    bool endsWithNul = false;
};

struct SdmReport {
    std::vector<std::string> problems;
    std::vector<MsgFileReport> files;  // in file-number order
};

SdmReport checkSdm(const std::string& directory);

}  // namespace checker
