// The news toss: every rnews batch under NEWSINBOUND into the message base.
#pragma once

#include "config/run_context.h"

namespace tanvik {

void tossNewsFiles(RunContext& ctx);

}  // namespace tanvik
