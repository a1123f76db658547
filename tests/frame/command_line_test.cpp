#include "frame/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log.h"
#include "test_support.h"

namespace tanvik {
namespace {

using test::CapturedConsole;

RunOptions parse(std::vector<std::string> args) {
    std::vector<const char*> argv{"tanvik"};
    for (const auto& a : args) argv.push_back(a.c_str());
    return parseCommandLine(static_cast<int>(argv.size()), argv.data());
}

// Parses and expects a fatal message; returns the console text.
std::string parseError(std::vector<std::string> args) {
    CapturedConsole c;
    try {
        parse(std::move(args));
    } catch (const FatalError&) {
        return c.err;
    }
    ADD_FAILURE() << "no fatal message";
    return "";
}

TEST(CommandLine, CommandsAndOptions) {
    CapturedConsole c;
    RunOptions o = parse({"toss", "Scan", "REINDEX", "purge", "-cmy.cfg", "/Nlog.txt", "-l5", "/W2",
                          "-S  squish.cfg ", "-fecho.log", "/in", "-IE"});
    EXPECT_EQ(o.commands,
              kCmdToss | kCmdScan | kCmdReindex | kCmdPurge | kIgnoreNews | kIgnoreEmail);
    EXPECT_EQ(o.configFile.value(), "my.cfg");
    EXPECT_EQ(o.logFile.value(), "log.txt");
    EXPECT_EQ(o.logLevel, 5);
    EXPECT_EQ(o.warningLevel, 2);
    EXPECT_EQ(o.squishConfigFile.value(), "squish.cfg");
    EXPECT_EQ(o.echotossFile.value(), "echo.log");
    EXPECT_EQ(c.err, "");
}

TEST(CommandLine, DefaultsWithoutArguments) {
    RunOptions o = parse({});
    EXPECT_EQ(o.commands, 0u);
    EXPECT_FALSE(o.configFile);
    EXPECT_EQ(o.logLevel, -2);
    EXPECT_EQ(o.warningLevel, -1);
}

TEST(CommandLine, LevelBoundsAndLongValues) {
    EXPECT_EQ(parse({"-l0"}).logLevel, 0);
    EXPECT_EQ(parse({"-l6"}).logLevel, 6);
    EXPECT_EQ(parse({"-w5"}).warningLevel, 5);
    EXPECT_EQ(parse({"-l+3"}).logLevel, 3);
    EXPECT_EQ(parse({"-c" + std::string(255, 'x')}).configFile->size(), 255u);
}

TEST(CommandLine, Errors) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string long256 = "-c" + std::string(256, 'x');
    const std::vector<Case> cases = {
        {{"FOO"}, "ERROR: invalid command 'FOO'\n"},
        {{"TOSS", "?"}, "ERROR: invalid command '?'\n"},
        {{"-x"}, "ERROR: unknown option '-x'\n"},
        {{"-"}, "ERROR: unknown option '-'\n"},
        {{"/"}, "ERROR: unknown option '/'\n"},
        {{"TOSS", "toss"}, "ERROR: duplicate command 'toss'\n"},
        {{"-na", "-na"}, "ERROR: duplicate option '-na'\n"},
        {{"-iN", "/in"}, "ERROR: duplicate option '/in'\n"},
        {{"-l1", "-l"}, "ERROR: duplicate option '-l'\n"},
        {{"-ca b"}, "ERROR: invalid option '-ca b'\n"},
        {{"-c   "}, "ERROR: invalid option '-c   '\n"},
        {{"-i"}, "ERROR: invalid option '-i'\n"},
        {{"-iX"}, "ERROR: invalid option '-iX'\n"},
        {{"-iNN"}, "ERROR: invalid option '-iNN'\n"},
        {{long256}, "ERROR: invalid option '" + long256.substr(0, 256) + "'\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseError(c.args), c.message) << c.args.back();
    }
}

// The console text without its line end, so that the cases read the same
// whatever the console's convention.
std::string withoutLineEnds(std::string text) {
    std::string out;
    for (char c : text) {
        if (c != '\r' && c != '\n') out += c;
    }
    return out;
}

// A value may stand in the argument after its option; the glued form reads
// the same. Each case is the same setting written both ways.
TEST(CommandLine, ValueInTheNextArgument) {
    CapturedConsole c;
    RunOptions o = parse({"-c", "my.cfg", "/N", "log.txt", "-l", "5", "/W", "2", "-S",
                          "/etc/squish.cfg", "-f", "echo.log", "TOSS"});
    EXPECT_EQ(o.commands, kCmdToss);
    EXPECT_EQ(o.configFile.value(), "my.cfg");
    EXPECT_EQ(o.logFile.value(), "log.txt");
    EXPECT_EQ(o.logLevel, 5);
    EXPECT_EQ(o.warningLevel, 2);
    EXPECT_EQ(o.squishConfigFile.value(),
              "/etc/squish.cfg");  // a '/' path is a value, not an option
    EXPECT_EQ(o.echotossFile.value(), "echo.log");
    EXPECT_EQ(c.err, "");

    // Mixed with glued forms and commands in any order; "0" is a level, not a missing value.
    RunOptions m = parse({"SCAN", "-l", "0", "-cglued.cfg", "-w", "0", "toss"});
    EXPECT_EQ(m.commands, kCmdScan | kCmdToss);
    EXPECT_EQ(m.logLevel, 0);
    EXPECT_EQ(m.warningLevel, 0);
    EXPECT_EQ(m.configFile.value(), "glued.cfg");

    // The value is taken as given, up to the same limit as the glued form.
    EXPECT_EQ(parse({"-c", std::string(255, 'x')}).configFile->size(), 255u);
    EXPECT_EQ(parse({"-c", "  padded.cfg "}).configFile.value(), "padded.cfg");
}

TEST(CommandLine, MissingValuesAndLevelsOutOfRange) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        // Missing at the end of the line.
        {{"TOSS", "-c"}, "ERROR: option '-c' needs a value"},
        {{"-n"}, "ERROR: option '-n' needs a value"},
        {{"-w"}, "ERROR: option '-w' needs a value"},
        {{"/s"}, "ERROR: option '/s' needs a value"},
        // A forgotten value does not swallow the command or option after it.
        {{"-c", "TOSS"}, "ERROR: option '-c' needs a value"},
        {{"-f", "scan"}, "ERROR: option '-f' needs a value"},
        {{"-l", "-w2", "SCAN"}, "ERROR: option '-l' needs a value"},
        {{"-c", "", "TOSS"}, "ERROR: option '-c' needs a value"},
        // A separate value holds one word, as a glued one does.
        {{"-c", "my file.cfg"}, "ERROR: invalid option '-c my file.cfg'"},
        {{"-c", std::string(256, 'x')}, "ERROR: invalid option '-c " + std::string(253, 'x') + "'"},
        // Levels: the value and the range, glued or separate.
        {{"-l7"}, "ERROR: invalid log level '7' (0-6)"},
        {{"-l", "9"}, "ERROR: invalid log level '9' (0-6)"},
        {{"-l-1"}, "ERROR: invalid log level '-1' (0-6)"},
        {{"-l5x"}, "ERROR: invalid log level '5x' (0-6)"},
        {{"-lx"}, "ERROR: invalid log level 'x' (0-6)"},
        {{"/L", "99999999999"}, "ERROR: invalid log level '99999999999' (0-6)"},
        {{"-w7"}, "ERROR: invalid warning level '7' (0-6)"},
        {{"-w", "x"}, "ERROR: invalid warning level 'x' (0-6)"},
        // Given twice, whichever the form.
        {{"-c", "a.cfg", "-cb.cfg"}, "ERROR: duplicate option '-cb.cfg'"},
        {{"-l3", "-l", "4"}, "ERROR: duplicate option '-l'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(withoutLineEnds(parseError(c.args)), c.message) << c.args.front();
    }
}

}  // namespace
}  // namespace tanvik
