#include "toss/mailboxes.h"

namespace tanvik {

// Mailbox tossing arrives with the mailbox reader; until then TOSS leaves the
// mailboxes untouched, so no mail is deleted unread.
void tossMailboxes(RunContext&) {}

}  // namespace tanvik
