#include "frame/command_line.h"

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "log/log.h"

namespace tanvik {

namespace {

constexpr int kMsgNeedsValue = 151;    // the option
constexpr int kMsgInvalidLevel = 152;  // which level, the value, lowest, highest
constexpr int kMaxLevel = 6;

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

// A decimal integer with optional sign and nothing after it, 0 to kMaxLevel
// (the warning level is limited to 2 later, when it is applied).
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
    if (value < 0 || value > kMaxLevel) return false;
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

bool isCommandWord(const char* arg) {
    return equalsNoCase(arg, "SCAN") || equalsNoCase(arg, "TOSS") || equalsNoCase(arg, "REINDEX") ||
           equalsNoCase(arg, "PURGE") || equalsNoCase(arg, "CHECK");
}

// The arguments with the one being examined; an option that takes its value
// from the next argument moves `index` on to it.
struct Arguments {
    int count;
    const char* const* vector;
    int index;
    const char* current() const { return vector[index]; }
};

// The value of the option at args.current(): the rest of the argument after
// the option letter ("-cfile"), or, when the argument is the option alone,
// the next argument ("-c file"). A next argument that is empty, a command
// or another option is not taken: a forgotten value must not swallow the
// command that follows it. `shown` is what messages about the value name.
const char* optionValue(Arguments& args, std::string& shown) {
    const char* arg = args.current();
    shown = arg;
    if (arg[2] != '\0') return arg + 2;
    if (args.index + 1 >= args.count) logMessage(kMsgNeedsValue, arg);
    const char* next = args.vector[args.index + 1];
    if (next[0] == '\0' || next[0] == '-' || isCommandWord(next)) logMessage(kMsgNeedsValue, arg);
    ++args.index;
    shown += ' ';
    shown += next;
    return next;
}

void textOption(std::optional<std::string>& field, Arguments& args) {
    if (field) logMessage(19, args.current());
    std::string shown;
    const char* value = optionValue(args, shown);
    std::string word;
    if (!optionWord(value, word)) logMessage(20, shown.c_str());
    field = word;
}

void levelOption(int32_t& field, int32_t notGiven, const char* what, Arguments& args) {
    if (field != notGiven) logMessage(19, args.current());
    std::string shown;
    const char* value = optionValue(args, shown);
    std::string word;
    if (!optionWord(value, word)) logMessage(20, shown.c_str());
    int32_t level = 0;
    if (!levelValue(word, level)) logMessage(kMsgInvalidLevel, what, word.c_str(), 0, kMaxLevel);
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
    Arguments args{argc, argv, 1};
    for (; args.index < argc; ++args.index) {
        const char* arg = args.current();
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
                    textOption(options.configFile, args);
                    break;
                case 'N':
                    textOption(options.logFile, args);
                    break;
                case 'L':
                    levelOption(options.logLevel, -2, "log level", args);
                    break;
                case 'W':
                    levelOption(options.warningLevel, -1, "warning level", args);
                    break;
                case 'S':
                    textOption(options.squishConfigFile, args);
                    break;
                case 'F':
                    textOption(options.echotossFile, args);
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
