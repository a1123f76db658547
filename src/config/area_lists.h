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

EchotossList readEchotoss(const std::string& fileName);
LastScannedList readLastScanned(const std::string& fileName);
int writeEchotoss(const std::string& fileName, const EchotossList& list);
int writeLastScanned(const std::string& fileName, const LastScannedList& list);

uint32_t getLastScanned(LastScannedList& list, int32_t& dirty, std::string_view tag);
void setLastScanned(LastScannedList& list, int32_t& dirty, std::string_view tag, uint32_t uid);

}  // namespace tanvik
