// The mail toss: every MAILBOX file into the netmail area.
#pragma once

#include "frame/run_context.h"

namespace tanvik {

void tossMailboxes(RunContext& ctx);

}  // namespace tanvik
