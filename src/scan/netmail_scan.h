// The netmail scan: netmail addressed to the gateway leaves as RFC 822 mail.
#pragma once

#include "config/run_context.h"

namespace tanvik {

void scanNetmailAreas(RunContext& ctx);

}  // namespace tanvik
