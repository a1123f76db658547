// The commit note of a mailbox. A mailbox's mails join their areas all at
// once, and the mailbox is removed after that; a run killed between the two
// would leave the mails in the areas and the mailbox too, and the next run
// would toss every mail again. The note closes that gap: it is written and
// synced before the mails are added, and names the mailbox file and the
// newest mail written to each area. A later run that finds the same mailbox
// with its note looks for those mails; when they are in their areas, it
// removes the mailbox instead of tossing it again.
#pragma once

#include <sys/stat.h>

#include <string>

#include "config/run_context.h"

namespace tanvik {

// MAILBOX.tanvik, next to the mailbox.
std::string commitNotePath(const std::string& mailbox);

// Writes and syncs the note for the mailbox `identity` (its fstat) and the
// mails noted in ctx.toss.newMessages; false with errno set.
bool writeCommitNote(const RunContext& ctx, const std::string& mailbox,
                     const struct stat& identity);

// True when a note for this very mailbox file is there and every mail it
// names is in its area: a run that was stopped tossed the mailbox already.
bool tossedBeforeByNote(RunContext& ctx, const std::string& mailbox, const struct stat& identity);

// Removes the note; a missing one is fine.
void removeCommitNote(const std::string& mailbox);

}  // namespace tanvik
