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
        {{"-c"}, "ERROR: invalid option '-c'\n"},
        {{"-ca b"}, "ERROR: invalid option '-ca b'\n"},
        {{"-c   "}, "ERROR: invalid option '-c   '\n"},
        {{"-l7"}, "ERROR: invalid option '-l7'\n"},
        {{"-l-1"}, "ERROR: invalid option '-l-1'\n"},
        {{"-l5x"}, "ERROR: invalid option '-l5x'\n"},
        {{"-lx"}, "ERROR: invalid option '-lx'\n"},
        {{"-w"}, "ERROR: invalid option '-w'\n"},
        {{"-i"}, "ERROR: invalid option '-i'\n"},
        {{"-iX"}, "ERROR: invalid option '-iX'\n"},
        {{"-iNN"}, "ERROR: invalid option '-iNN'\n"},
        {{long256}, "ERROR: invalid option '" + long256.substr(0, 256) + "'\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseError(c.args), c.message) << c.args.back();
    }
}

}  // namespace
}  // namespace tanvik
