// Checking and repairing Squish areas.
//
// A kill in the middle of a deletion (ours or another program's), a disk
// that lost a write, or a program that does not keep the rules can leave an
// area whose base header, chains and index contradict each other. Every
// time a process takes an area's lock afresh to write, a cheap check looks
// at the base header, the file sizes, the first and last index records with
// their frames and the ends of the free chain; when it finds anything, the
// full check walks everything, and an area found damaged is rebuilt in place
// from its frames before anything else is written.
//
// The frames are the truth: a whole frame of type 0 (or 3) with a uid is a
// message, a frame of type 1 is free, whatever the links and the index say.
// This is what makes an interrupted deletion complete: its first write marks
// the base header (highMsg 0xFFFFFFFF), its second gives the deleted frames
// type 1, and from then on a repair keeps exactly the messages that were to
// stay. The repair writes the same mark first and the final base header
// last, and depends only on frame types and uids, which it does not change
// (except that a kept type-3 frame becomes type 0): a repair killed at any
// point is finished by the next one, with the same result.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "msgbase/squish/squish_format.h"

namespace tanvik::squish {

// What a check found: the first texts (for the log), how many in all, and
// whether the area carries the mark of an interrupted deletion. An I/O error
// ends the check; `ioError` then holds the reason.
struct Findings {
    std::vector<std::string> texts;
    uint32_t total = 0;
    bool deletionMark = false;
    std::string ioError;

    bool damaged() const { return total > 0 || deletionMark; }
    void add(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

// The two files of an open area.
struct AreaFiles {
    int sqd = -1;
    int sqi = -1;
};

// The base header as it stands on disk, undecided whether it is valid;
// false (with `ioError`) when it cannot be read at all.
bool readRawBase(const AreaFiles& files, BaseHeader& base, Findings& findings);

// The base header's own rules and the file sizes. Bytes after the frames
// and index records after the last message are what an interrupted append
// leaves; they are not damage (the engine cuts them off under the lock).
void checkBaseHeader(const AreaFiles& files, const BaseHeader& base, Findings& findings);

// The base header plus the first and last few index records with their
// frames and links, and the two ends of the free chain: a few reads,
// whatever the size of the area.
Findings cheapCheck(const AreaFiles& files);

// Every index record, frame and link of both chains.
Findings fullCheck(const AreaFiles& files);

struct RepairSummary {
    uint32_t kept = 0;      // messages in the area afterwards
    uint32_t freed = 0;     // frames in the free chain afterwards
    uint32_t dropped = 0;   // message frames made free (a second copy of a uid, no uid)
    uint32_t cutBytes = 0;  // bytes cut off the end of the .sqd
    std::string error;      // why the area cannot be repaired
};

// Rebuilds the message chain, the free chain, the index and the base header
// in place from the frames; the caller holds the area's lock. False when the
// area cannot be repaired, with the reason in `summary.error`.
bool repairArea(const AreaFiles& files, RepairSummary& summary);

// The report line of a repair, as msgtool and the log say it.
std::string describeRepair(const RepairSummary& summary);

// For msgtool: checks the area at `path` (without .sqd/.sqi) without
// writing or locking; false when its files cannot be opened (reason in
// `error`).
bool checkSquishArea(const std::string& path, Findings& findings, std::string& error);

// Whether the base header of the area at `path` carries the mark of a
// deletion or repair that a kill interrupted; one read, no lock.
bool squishDeletionInterrupted(const std::string& path);

// How many areas this process has repaired (each counted once).
size_t squishAreasRepaired();

}  // namespace tanvik::squish
