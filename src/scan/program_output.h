// What INEWS or RMAIL wrote before it failed, into the log after the line
// that gives its exit code: the reason a program refused an article or a
// mail stands there.
#pragma once

#include <string_view>

namespace tanvik {

// Logs the last lines of `output` (at most kOutputLines non-empty lines, each
// with the bytes below 0x20 shown as '?') with catalogue message 143.
void logProgramOutput(std::string_view output);

constexpr size_t kOutputLines = 10;

}  // namespace tanvik
