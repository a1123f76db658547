// RFC date texts, with the built-in zone names and with a TIMEZONE list.
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "support/rfc_date.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tanvik;
    tanvik::fuzz::fuzzSetUp();
    static const std::vector<TimeZoneEntry> none;
    static const std::vector<TimeZoneEntry> zones = {
        {"EST", -300}, {"CEST", 120}, {"IST", 330}, {"NZDT", 780}, {"X", -720}};
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // 1970-01-01 less the largest zone offset, to 2100-01-01 plus it.
    constexpr int64_t kEarliest = -14 * 3600;
    constexpr int64_t kLatest = 4102444800 + 14 * 3600;
    for (const auto* list : {&none, &zones}) {
        int64_t t = parseRfcDate(text, *list);
        if (t != -1 && (t < kEarliest || t > kLatest))
            tanvik::fuzz::fuzzFailure("a date outside the years accepted");
    }
    return 0;
}
