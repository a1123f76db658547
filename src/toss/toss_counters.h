// Counts of the inbound conversion, shared by the news-batch and the mailbox
// tossers and raised by convertArticle.
#pragma once

#include <cstdint>

namespace tanvik {

struct TossCounters {
    int32_t filesTossed = 0;          // news files opened in the current step
    int32_t fileMessagesTossed = 0;   // articles of the current file that reached an area
    int32_t totalMessagesTossed = 0;  // sum over the files of the current step
    int32_t mailboxesTossed = 0;      // mailbox files read
    // Articles of the current file that reached none of their areas because
    // the message base failed; a file with any is kept for the next run.
    int32_t fileWriteFailures = 0;
};

}  // namespace tanvik
