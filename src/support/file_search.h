// Wildcard file search: every entry of one directory whose name matches the
// last component of a path, in name order, filtered by attributes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tanvik {

// Attribute bits of a found entry.
constexpr uint32_t kFileReadOnly = 0x01;   // not writable by its owner
constexpr uint32_t kFileHidden = 0x02;     // name begins with "."
constexpr uint32_t kFileSystem = 0x04;     // neither a regular file nor a directory
constexpr uint32_t kFileDirectory = 0x10;  // a directory
constexpr uint32_t kFileArchived = 0x20;   // never required, never excluding

// The directory data of a found entry.
struct FoundFile {
    std::string name;     // the entry's name within its directory
    uint32_t attributes;  // kFile* bits
    int64_t size;         // bytes
    int64_t modified;     // seconds since 1970 UTC
};

// Gets the entry's full path; returns 0 to go on, anything else to stop.
using FoundFileFunction = std::function<int(const std::string& path, const FoundFile& entry)>;

constexpr int kSearchDone = 0;
constexpr int kSearchNoMemory = -1;
constexpr int kSearchSystemError = -2;
constexpr int kSearchBadPath = -3;
constexpr int kSearchStopped = -4;

// Calls `onFile` for every matching entry (not "." or "..") that carries all
// must-have bits (second byte of `attributeSpec`) and no bit outside the
// may-have bits (low byte). Returns 0 when the directory was searched to the
// end, -1 when memory ran out, -2 when the directory cannot be read, -3 when
// the path cannot be resolved, -4 when `onFile` asked to stop.
int findFiles(std::string_view wildcardPath, uint32_t attributeSpec,
              const FoundFileFunction& onFile);

}  // namespace tanvik
