// The program entry and the fixed run sequence.
#pragma once

namespace tanvik {

// Runs the whole program; returns the exit code (0; 1 with STRICTEXIT when
// work was left for the next run; 255 after a fatal message or a signal).
int tanvikMain(int argc, const char* const* argv);

}  // namespace tanvik
