// The command line: commands and options of one run.
#pragma once

#include "config/run_options.h"

namespace tanvik {

// Parses argv[1..argc-1]; every error is a fatal message.
RunOptions parseCommandLine(int argc, const char* const* argv);

}  // namespace tanvik
