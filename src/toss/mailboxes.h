// The mail toss: every MAILBOX file into the netmail area.
#pragma once

#include "config/run_context.h"

namespace tanvik {

void tossMailboxes(RunContext& ctx);

}  // namespace tanvik
