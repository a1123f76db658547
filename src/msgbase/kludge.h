// Control information and kludge lines: SOH (0x01), keyword, value; the
// control information holds them back to back, ended by one NUL.
#pragma once

#include <string>
#include <string_view>

namespace tanvik {

constexpr char kSoh = '\x01';

// The control information without its trailing NUL bytes.
std::string_view dropTrailingNuls(std::string_view bytes);

// Value of the first kludge in `control` that begins with `keyword` right
// after its SOH (for example "MSGID: "): the bytes after the keyword up to
// the next SOH or the end, trailing NULs dropped. Returns false when absent.
bool findKludge(std::string_view control, std::string_view keyword, std::string& value);

// Appends SOH and `line` to `control` (no terminator).
void appendKludge(std::string& control, std::string_view line);

}  // namespace tanvik
