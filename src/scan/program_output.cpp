/*
 * Splits a program's captured output into lines and logs the last non-empty ones, oldest first.
 */
#include "scan/program_output.h"

#include <string>
#include <vector>

#include "log/log.h"

namespace tanvik {

namespace {

constexpr int kMsgProgramOutput = 143;  // one line

}  // namespace

void logProgramOutput(std::string_view output) {
    std::vector<std::string_view> lines;
    while (!output.empty()) {
        size_t end = output.find('\n');
        std::string_view line = output.substr(0, end);
        output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        if (!line.empty()) lines.push_back(line);
    }
    size_t first = lines.size() > kOutputLines ? lines.size() - kOutputLines : 0;
    for (size_t i = first; i < lines.size(); ++i) {
        std::string shown(lines[i]);
        for (char& c : shown) {
            // Without the cast, bytes from 0x80 up would turn into '?' too where char is signed.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
        }
        logMessage(kMsgProgramOutput, shown.c_str());
    }
}

}  // namespace tanvik
