// The run-wide records, created once at start-up by the program frame and
// handed to every step. They sit below the steps: toss/ and scan/ include
// this, never frame/.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "config/area_lists.h"
#include "config/area_table.h"
#include "config/gateway_config.h"
#include "config/run_options.h"
#include "msgbase/msg_header.h"

namespace tanvik {

class DupeDatabase;  // the open dupe-check database (dupe/)

struct RunState {
    EchotossList echotoss;
    LastScannedList lastScanned;
    int32_t lastScannedDirty = 0;
    AreaTable areas;
    AreaEntry* badArea = nullptr;
    AreaEntry* dupeArea = nullptr;
    std::shared_ptr<DupeDatabase> dupe;  // open while DUPECHECKDIR is in use
};

// A message the toss wrote, noted so that it can be taken back: its area,
// the handle it was written through, how many messages the program had
// added to the area before it, and its header.
struct NewMessage {
    AreaEntry* area;
    AreaHandle handle;
    uint32_t countBefore;
    MsgHeader header;  // as written, to find the message again
};

// Counts of the inbound conversion, shared by the news-batch and the mailbox
// tossers and raised by convertArticle.
struct TossCounters {
    int32_t filesTossed = 0;          // news files opened in the current step
    int32_t fileMessagesTossed = 0;   // articles of the current file that reached an area
    int32_t totalMessagesTossed = 0;  // sum over the files of the current step
    int32_t mailboxesTossed = 0;      // mailbox files read
    // Articles of the current file that reached none of their areas because
    // the message base failed; a file with any is kept for the next run.
    int32_t fileWriteFailures = 0;
    // Messages written for the current article (news) or mailbox (mail).
    std::vector<NewMessage> newMessages;
    // News files and mailboxes this run left where they were for the next
    // one (a write failure, a file that could not be read or removed); over
    // the whole run, for its exit status.
    int32_t batchesKept = 0;
    int32_t mailboxesKept = 0;
};

// Counts of the current scan step (news or netmail); each step starts them at 0.
struct ScanCounters {
    int32_t messagesScanned = 0;   // message numbers visited in every area
    int32_t messagesSent = 0;      // articles or mails handed over successfully
    int32_t messagesRefused = 0;   // refused for good by the server or the mailer
    int32_t messagesDeferred = 0;  // left for the next run (try later)
};

struct RunContext {
    RunOptions options;
    GatewayConfig config;
    RunState state;
    TossCounters toss;
    ScanCounters scan;
};

}  // namespace tanvik
