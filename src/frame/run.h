// The program entry and the fixed run sequence.
#pragma once

namespace tanvik {

constexpr const char* kVersion = "1.00b";
constexpr const char* kRevision = "23";
constexpr const char* kReleaseDate = "May 28 1996";

// Runs the whole program; returns the exit code (0, or 255 after a fatal
// message or a signal).
int tanvikMain(int argc, const char* const* argv);

}  // namespace tanvik
