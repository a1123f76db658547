// The standard reflected CRC-32 (polynomial 0xEDB88320).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tanvik {

uint32_t dupeCrc(const void* data, size_t length);
inline uint32_t dupeCrc(std::string_view text) {
    return dupeCrc(text.data(), text.size());
}

}  // namespace tanvik
