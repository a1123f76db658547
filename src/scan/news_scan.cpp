#include "scan/news_scan.h"

namespace tanvik {

// Exporting echomail is not part of this release yet: SCAN leaves the news
// areas untouched, so nothing is sent and nothing is marked as scanned.
void scanNewsAreas(RunContext&) {}

}  // namespace tanvik
