// What the fuzz targets share: quiet logging, a scratch directory for the
// readers that take file names, and cutting one input into several files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tanvik::fuzz {

// Sets up the process once: console output is thrown away, the warning and
// log levels are fixed (so nothing is held back and memory stays flat over
// millions of runs), TZ is fixed, and a scratch directory is made. Returns
// the scratch directory; it is removed when the process ends normally.
const std::string& fuzzSetUp();

// Writes `bytes` to `path`, replacing what was there.
void writeFuzzFile(const std::string& path, std::string_view bytes);

// Removes everything inside `directory` (not the directory itself).
void clearDirectory(const std::string& directory);

// Cuts the input at each kPartSeparator into at most `count` parts (the last
// part keeps any further separators); missing parts are empty. The seeds put
// several files into one input this way.
constexpr std::string_view kPartSeparator = "|FUZZ|";
std::vector<std::string_view> splitParts(const uint8_t* data, size_t size, size_t count);

// Aborts with `what` on standard error: an invariant of the parser failed.
[[noreturn]] void fuzzFailure(const char* what);

}  // namespace tanvik::fuzz
