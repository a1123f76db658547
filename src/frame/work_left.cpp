/*
 * Gathers what a run leaves undone and turns it into the exit status. The note functions fill one
 * WorkLeft record, first after each scan and then at the end of the toss. exitStatusFor has that
 * record put into words and takes an empty text to mean that nothing is left.
 */
#include "frame/work_left.h"

#include "log/console.h"
#include "log/log.h"
#include "msgbase/msgapi.h"

namespace tanvik {

namespace {

constexpr int kMsgWorkLeft = 150;  // what was left

// Appends nothing for a count of zero or less, so the text stays empty when no work is left; 1
// batch and 3 deferred articles give "1 batch kept, 3 articles deferred".
void addCount(std::string& out, int32_t count, const char* singular, const char* plural,
              const char* what) {
    if (count <= 0) return;
    if (!out.empty()) out += ", ";
    out += std::to_string(count);
    out += ' ';
    out += count == 1 ? singular : plural;
    out += ' ';
    out += what;
}

}  // namespace

// Runs before the netmail scan starts, as both scans report through the same ScanCounters fields.
void noteNewsScan(WorkLeft& left, const ScanCounters& counts) {
    left.articlesRefused += counts.messagesRefused;
    left.articlesDeferred += counts.messagesDeferred;
}

void noteNetmailScan(WorkLeft& left, const ScanCounters& counts) {
    left.mailsRefused += counts.messagesRefused;
    left.mailsDeferred += counts.messagesDeferred;
}

// Assigns where the scan notes add, so it needs the final toss counters and area flags.
void noteRunEnd(WorkLeft& left, const TossCounters& toss, const AreaTable& areas) {
    left.batchesKept = toss.batchesKept;
    left.mailboxesKept = toss.mailboxesKept;
    left.areasSkipped = 0;
    for (const AreaEntry& area : areas) {
        if (area.openFailed) ++left.areasSkipped;
    }
    left.areasRepaired = static_cast<int32_t>(areasRepaired());
}

std::string describeWorkLeft(const WorkLeft& left) {
    std::string out;
    addCount(out, left.batchesKept, "batch", "batches", "kept");
    addCount(out, left.mailboxesKept, "mailbox", "mailboxes", "kept");
    addCount(out, left.articlesRefused, "article", "articles", "refused");
    addCount(out, left.articlesDeferred, "article", "articles", "deferred");
    addCount(out, left.mailsRefused, "mail", "mails", "refused");
    addCount(out, left.mailsDeferred, "mail", "mails", "deferred");
    addCount(out, left.areasSkipped, "area", "areas", "skipped");
    addCount(out, left.areasRepaired, "area", "areas", "repaired");
    return out;
}

int exitStatusFor(const GatewayConfig& config, const WorkLeft& left) {
    // Without STRICTEXIT, leftover work is neither logged nor reflected in the status.
    if (!config.strictExit) return 0;
    const std::string what = describeWorkLeft(left);
    if (what.empty()) return 0;
    logMessage(kMsgWorkLeft, what.c_str());
    // One line of its own on standard error, whatever the warning level:
    // cron mails it, and the exit status says the same to a script.
    if (consoleLineOpen()) consoleWrite(1, "\n");
    setConsoleLineOpen(false);
    consoleWrite(2, "tanvik: work left for the next run: " + what + "\n");
    return 1;
}

}  // namespace tanvik
