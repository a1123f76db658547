// What a run that ended normally leaves for the next one: news files and
// mailboxes kept, articles and mails not handed over, areas that could not
// be opened or had to be repaired. With STRICTEXIT such a run exits 1, so
// that a cron job notices a site that is stuck.
#pragma once

#include <cstdint>
#include <string>

#include "config/area_table.h"
#include "config/run_context.h"

namespace tanvik {

struct WorkLeft {
    int32_t batchesKept = 0;
    int32_t mailboxesKept = 0;
    int32_t articlesRefused = 0;
    int32_t articlesDeferred = 0;
    int32_t mailsRefused = 0;
    int32_t mailsDeferred = 0;
    int32_t areasSkipped = 0;   // could not be opened or read
    int32_t areasRepaired = 0;  // found damaged and rebuilt
};

// Each scan step starts its counters afresh: they are taken after the step.
void noteNewsScan(WorkLeft& left, const ScanCounters& counts);
void noteNetmailScan(WorkLeft& left, const ScanCounters& counts);
// The kept files of both toss steps and the state of the areas; at the end
// of the run, before the areas are closed.
void noteRunEnd(WorkLeft& left, const TossCounters& toss, const AreaTable& areas);

// "1 batch kept, 2 articles deferred": every kind that occurred, with its
// count, in a fixed order; empty when nothing was left.
std::string describeWorkLeft(const WorkLeft& left);

// The exit status of a run that ended normally: 0, or with STRICTEXIT 1
// when work was left, after saying so on standard error and in the log.
int exitStatusFor(const GatewayConfig& config, const WorkLeft& left);

}  // namespace tanvik
