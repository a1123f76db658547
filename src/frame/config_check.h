// The CHECK command: the configuration read as a run would read it, and
// everything in it that would make a later run fail or go astray reported
// before the first cron job finds out. It looks and never changes: no area
// is opened, no lock taken, no list or log written.
#pragma once

#include <string>
#include <vector>

#include "config/area_table.h"
#include "config/gateway_config.h"

namespace tanvik {

// One line per finding, each naming the keyword and the value it is about,
// in the order the checks run. `configFile` is the file the configuration
// was read from.
std::vector<std::string> findConfigurationProblems(const GatewayConfig& config,
                                                   const AreaTable& areas,
                                                   const std::string& configFile);

// Writes the findings and a count line to standard output; returns the exit
// code of the check: 0 without findings, 1 with.
int reportConfigurationProblems(const GatewayConfig& config, const AreaTable& areas,
                                const std::string& configFile);

// A start-up warning for a SITE without a dot: the From domain of every
// article is made from it, and INN refuses one without a dot.
void warnSiteWithoutDot(const GatewayConfig& config);

}  // namespace tanvik
