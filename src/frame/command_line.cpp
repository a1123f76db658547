#include "frame/command_line.h"

#include <cctype>
#include <cstring>
#include <string_view>

#include "log/log.h"

namespace tanvik {

namespace {

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

bool isWhite(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The value attached to an option: exactly one word, shorter than 256
// characters. Returns false for an empty value, a second word or an overlong value.
bool optionWord(const char* value, std::string& word) {
    if (strlen(value) >= 256) return false;
    const char* p = value;
    while (isWhite(*p)) ++p;
    const char* start = p;
    while (*p && !isWhite(*p)) ++p;
    if (p == start) return false;
    word.assign(start, p);
    while (isWhite(*p)) ++p;
    return *p == '\0';
}

// A decimal integer with optional sign and nothing after it, 0 to 6.
bool levelValue(const std::string& word, int32_t& level) {
    size_t i = 0;
    bool negative = false;
    if (word[i] == '+' || word[i] == '-') negative = word[i++] == '-';
    if (i >= word.size()) return false;
    long value = 0;
    for (; i < word.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(word[i]))) return false;
        value = value * 10 + (word[i] - '0');
        if (value > 1000) return false;
    }
    if (negative) value = -value;
    if (value < 0 || value > 6) return false;
    level = static_cast<int32_t>(value);
    return true;
}

void commandArgument(RunOptions& options, const char* arg, uint32_t bit) {
    if (options.commands & bit) logMessage(18, arg);
    // CHECK stands alone: a run that also tossed or scanned would change
    // what it reports on.
    const uint32_t apart = bit == kCmdCheck ? kAnyCommand : kCmdCheck;
    if (options.commands & apart) logMessage(16, arg);
    options.commands |= bit;
}

void textOption(std::optional<std::string>& field, const char* arg) {
    if (field) logMessage(19, arg);
    std::string word;
    if (!optionWord(arg + 2, word)) logMessage(20, arg);
    field = word;
}

void levelOption(int32_t& field, int32_t notGiven, const char* arg) {
    if (field != notGiven) logMessage(19, arg);
    std::string word;
    int32_t level = 0;
    if (!optionWord(arg + 2, word) || !levelValue(word, level)) logMessage(20, arg);
    field = level;
}

void ignoreOption(RunOptions& options, const char* arg) {
    char which = static_cast<char>(std::toupper(static_cast<unsigned char>(arg[2])));
    if ((which != 'N' && which != 'E') || arg[3] != '\0') logMessage(20, arg);
    uint32_t bit = which == 'N' ? kIgnoreNews : kIgnoreEmail;
    if (options.commands & bit) logMessage(19, arg);
    options.commands |= bit;
}

}  // namespace

RunOptions parseCommandLine(int argc, const char* const* argv) {
    RunOptions options;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (equalsNoCase(arg, "SCAN")) {
            commandArgument(options, arg, kCmdScan);
        } else if (equalsNoCase(arg, "TOSS")) {
            commandArgument(options, arg, kCmdToss);
        } else if (equalsNoCase(arg, "REINDEX")) {
            commandArgument(options, arg, kCmdReindex);
        } else if (equalsNoCase(arg, "PURGE")) {
            commandArgument(options, arg, kCmdPurge);
        } else if (equalsNoCase(arg, "CHECK")) {
            commandArgument(options, arg, kCmdCheck);
        } else if (arg[0] == '-' || arg[0] == '/') {
            switch (std::toupper(static_cast<unsigned char>(arg[1]))) {
                case 'C':
                    textOption(options.configFile, arg);
                    break;
                case 'N':
                    textOption(options.logFile, arg);
                    break;
                case 'L':
                    levelOption(options.logLevel, -2, arg);
                    break;
                case 'W':
                    levelOption(options.warningLevel, -1, arg);
                    break;
                case 'S':
                    textOption(options.squishConfigFile, arg);
                    break;
                case 'F':
                    textOption(options.echotossFile, arg);
                    break;
                case 'I':
                    ignoreOption(options, arg);
                    break;
                default:
                    logMessage(17, arg);
            }
        } else {
            logMessage(16, arg);
        }
    }
    return options;
}

}  // namespace tanvik
