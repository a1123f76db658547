// The run-wide records, created once at start-up and handed to every step.
#pragma once

#include <cstdint>
#include <memory>

#include "config/area_lists.h"
#include "config/area_table.h"
#include "config/gateway_config.h"
#include "frame/command_line.h"
#include "toss/toss_counters.h"

namespace tanvik {

class DupeDatabase;  // the open dupe-check database (dupe/)

struct RunState {
    EchotossList echotoss;
    LastScannedList lastScanned;
    int32_t lastScannedDirty = 0;
    AreaTable areas;
    AreaEntry* badArea = nullptr;
    AreaEntry* dupeArea = nullptr;
    std::shared_ptr<DupeDatabase> dupe;  // open while DUPECHECKDIR is in use
};

struct RunContext {
    RunOptions options;
    GatewayConfig config;
    RunState state;
    TossCounters toss;
};

}  // namespace tanvik
