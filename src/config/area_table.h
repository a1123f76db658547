// The message areas of the Squish configuration file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "msgbase/msgapi.h"

namespace tanvik {

// The keyword of the area line an entry came from. Only echo and local
// areas take news: a newsgroup never names its way into netmail or into
// the bad or dupe area.
enum class AreaKind : int32_t { kEcho, kNet, kLocal, kBad, kDupe };

struct AreaEntry {
    std::string tag;
    std::string path;
    int32_t squishFormat = 0;         // 1 Squish, 0 *.MSG
    int32_t echoType = 0;             // 1 opened as an echo area
    AreaKind kind = AreaKind::kEcho;  // set from the line by readAreaTable
    int32_t openFailed = 0;
    // Why the area could not be opened (the message base's text), kept for
    // every caller that finds it failed later in the run.
    std::string openError;
    AreaHandle handle = nullptr;
    int32_t tossCount = 0;
    // Noted by the toss before the first echomail it writes here in a run:
    // whether the high-water mark and the last-scanned uid stood at the
    // area's highest message then. Only a position that did may be moved
    // past what the toss writes.
    int32_t positionsNoted = 0;
    int32_t highWaterAtEnd = 0;
    int32_t lastScannedAtEnd = 0;
    // While 1, every message after the noted end was written by the toss,
    // the last of them number `tossedThrough`; another program's message in
    // between (the lock is let go now and then in a long toss) clears it.
    int32_t onlyTossedAtEnd = 0;
    uint32_t tossedThrough = 0;
    int32_t limitsSet = 0;
    uint32_t maxAgeDays = 0;
    uint32_t maxMessages = 0;
    uint32_t skipMessages = 0;
};

// Entries never move once read: other records keep pointers to them.
using AreaTable = std::vector<AreaEntry>;

AreaTable readAreaTable(const std::string& fileName);

// First entry whose tag equals `tag` without regard to case, or nullptr.
AreaEntry* findArea(AreaTable& table, std::string_view tag);

// Opens the area through the message API the first time it is needed.
int openAreaOnDemand(AreaTable& table, AreaEntry& entry, int mode);
void closeAllAreas(AreaTable& table);
// Opens every area that a killed run left in the middle of a deletion (its
// surplus over -$m goes when the run closes it, after the run's input is
// gone): opening repairs it, whether or not this run has work for it.
void repairInterruptedAreas(AreaTable& table);
// Puts what was written to every open area on disk; 1 when all succeeded.
int flushAllAreas(AreaTable& table);

}  // namespace tanvik
