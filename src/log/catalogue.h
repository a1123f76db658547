// The numbered message catalogue: every diagnostic the gateway reports.
#pragma once

#include <cstdint>

namespace tanvik {

struct CatalogueRow {
    uint8_t level;     // 0 fatal, 1-2 warnings, 3-6 information
    const char* text;  // printf-style format
    // Reaches the console whatever the warning level: the sysop must learn
    // of it even from a cron job that runs with the default level 0.
    bool alwaysShown = false;
};

constexpr int kCatalogueSize = 156;
extern const CatalogueRow kMessageCatalogue[kCatalogueSize];

// "!**+:# " indexed by level.
char levelCharacter(int level);

}  // namespace tanvik
