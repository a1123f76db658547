// The program entry and the fixed run sequence.
#pragma once

namespace tanvik {

// Runs the whole program; returns the exit code (0, or 255 after a fatal
// message or a signal).
int tanvikMain(int argc, const char* const* argv);

}  // namespace tanvik
