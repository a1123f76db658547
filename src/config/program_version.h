// The program's name and version, as the banner, the kludge lines and the
// headers of outgoing articles and mail show them.
#pragma once

#include <string_view>

namespace tanvik {

constexpr const char* kProgramName = "TANVIK";
constexpr const char* kVersion = "1.00b";
constexpr const char* kRevision = "23";
constexpr const char* kReleaseDate = "May 28 1996";
// Name and version in one: PID and TID lines, the Via line, X-Gateway.
constexpr std::string_view kProgramId = "TANVIK 1.00b";

}  // namespace tanvik
