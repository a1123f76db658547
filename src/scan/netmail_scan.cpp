#include "scan/netmail_scan.h"

namespace tanvik {

// Exporting netmail is not part of this release yet: SCAN leaves the netmail
// areas untouched, so no message is sent or marked as sent.
void scanNetmailAreas(RunContext&) {}

}  // namespace tanvik
