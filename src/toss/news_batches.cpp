#include "toss/news_batches.h"

namespace tanvik {

// Batch tossing arrives with the batch reader; until then TOSS leaves the
// inbound untouched, so no batch is deleted unread.
void tossNewsFiles(RunContext&) {}

}  // namespace tanvik
