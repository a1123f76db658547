// The commit note of a mailbox. A mailbox's mails join their areas all at
// once, and the mailbox is removed after that; a run killed between the two
// would leave the mails in the areas and the mailbox too, and the next run
// would toss every mail again. The note closes that gap: it is written and
// synced before the mails are added, and names the mailbox file and every
// mail written, with its area. A later run that finds the same mailbox
// with its note looks for those mails; when they are in their areas, it
// removes the mailbox instead of tossing it again, and when only some are
// (a *.MSG area names its mails one after the other), it takes those back
// and tosses the mailbox again.
#pragma once

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "config/run_context.h"

namespace tanvik {

// MAILBOX.tanvik, next to the mailbox.
std::string commitNotePath(const std::string& mailbox);

// Writes and syncs the note for the mailbox `identity` (its fstat) and the
// mails noted in ctx.toss.newMessages; false with errno set.
bool writeCommitNote(const RunContext& ctx, const std::string& mailbox,
                     const struct stat& identity);

// What a note for this very mailbox file says about a run that was stopped.
struct NoteFindings {
    bool noted = false;  // there is such a note
    size_t mails = 0;    // mails it names
    // Those of them found in their areas: the area and message number.
    std::vector<std::pair<AreaEntry*, uint32_t>> found;

    bool allIn() const { return noted && mails > 0 && found.size() == mails; }
};
NoteFindings readCommitNote(RunContext& ctx, const std::string& mailbox,
                            const struct stat& identity);

// Takes the mails found back out of their areas (a *.MSG area that got only
// some of them before the run stopped); false after logging a failure.
bool takeBackFound(const NoteFindings& findings);

// Removes the note; a missing one is fine.
void removeCommitNote(const std::string& mailbox);

}  // namespace tanvik
