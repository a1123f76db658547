// The echotoss list and the last-scanned list: per-area state kept between runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/gateway_config.h"

namespace tanvik {

using EchotossList = TagList;

struct LastScannedEntry {
    uint32_t uid = 0;
    std::string tag;
};

// Front of the list first: entries added during a run stand in front.
using LastScannedList = std::vector<LastScannedEntry>;

// A file that cannot be opened or read gives an empty list; `error` (when
// given) then holds the system's code, else 0.
EchotossList readEchotoss(const std::string& fileName, int* error = nullptr);
LastScannedList readLastScanned(const std::string& fileName, int* error = nullptr);
// 1 written, 0 failed with errno saying why.
int writeEchotoss(const std::string& fileName, const EchotossList& list);
int writeLastScanned(const std::string& fileName, const LastScannedList& list);

uint32_t getLastScanned(LastScannedList& list, int32_t& dirty, std::string_view tag);
void setLastScanned(LastScannedList& list, int32_t& dirty, std::string_view tag, uint32_t uid);

}  // namespace tanvik
