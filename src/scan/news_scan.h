// The news scan: new echomail in the gated news areas leaves as news articles.
#pragma once

#include "config/run_context.h"

namespace tanvik {

void scanNewsAreas(RunContext& ctx);

}  // namespace tanvik
