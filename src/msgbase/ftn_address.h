// A FidoNet address: zone:net/node.point.
#pragma once

#include <cstdint>

namespace tanvik {

struct FtnAddress {
    uint16_t zone = 0;
    uint16_t net = 0;
    uint16_t node = 0;
    uint16_t point = 0;

    bool operator==(const FtnAddress&) const = default;
};

}  // namespace tanvik
