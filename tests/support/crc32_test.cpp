#include "support/crc32.h"

#include <gtest/gtest.h>

#include <string>

namespace tanvik {
namespace {

// Bit by bit, straight from the polynomial.
uint32_t bitwiseCrc(const unsigned char* p, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
}

TEST(Crc32, KnownValues) {
    struct Case {
        std::string text;
        uint32_t crc;
    };
    const Case cases[] = {
        {"", 0x00000000u},
        {"a", 0xE8B7BE43u},
        {"abc", 0x352441C2u},
        {"123456789", 0xCBF43926u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
    };
    for (const Case& c : cases) EXPECT_EQ(dupeCrc(c.text), c.crc) << '"' << c.text << '"';
}

// Every length and starting alignment around the eight-byte steps gives the
// same CRC as the bitwise one.
TEST(Crc32, AgreesWithBitwiseAtEveryLengthAndAlignment) {
    std::string bytes;
    for (int i = 0; i < 300; ++i) bytes += static_cast<char>(i * 131 + 7);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    for (size_t start = 0; start < 8; ++start) {
        for (size_t n = 0; n + start <= 280; ++n) {
            ASSERT_EQ(dupeCrc(data + start, n), bitwiseCrc(data + start, n))
                << "start " << start << " length " << n;
        }
    }
}

}  // namespace
}  // namespace tanvik
