// The commands and options of one run, as the command line gives them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tanvik {

constexpr uint32_t kCmdToss = 0x01;
constexpr uint32_t kCmdScan = 0x02;
constexpr uint32_t kIgnoreNews = 0x04;
constexpr uint32_t kIgnoreEmail = 0x08;
constexpr uint32_t kCmdReindex = 0x10;
constexpr uint32_t kCmdPurge = 0x20;
// Reports what is wrong with the configuration and does nothing else.
constexpr uint32_t kCmdCheck = 0x40;
constexpr uint32_t kAnyCommand = 0x73;

struct RunOptions {
    uint32_t commands = 0;
    std::optional<std::string> configFile;
    std::optional<std::string> logFile;
    int32_t logLevel = -2;      // -2: not given
    int32_t warningLevel = -1;  // -1: not given
    std::optional<std::string> squishConfigFile;
    std::optional<std::string> echotossFile;
};

}  // namespace tanvik
