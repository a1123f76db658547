// RFC date texts, with the built-in zone names and with a TIMEZONE list;
// the first four bytes also as the packed date of a stored message, and the
// rest as the value of its TZUTC kludge.
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "scan/written_date.h"
#include "support/rfc_date.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tanvik;
    tanvik::fuzz::fuzzSetUp();
    static const std::vector<TimeZoneEntry> none;
    static const std::vector<TimeZoneEntry> zones = {
        {"EST", -300}, {"CEST", 120}, {"IST", 330}, {"NZDT", 780}, {"X", -720}};
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // 1970-01-01 to the end of 2099 put back by the furthest zone west.
    constexpr int64_t kLatest = 4102444800 + 24 * 3600;
    for (const auto* list : {&none, &zones}) {
        int64_t t = parseRfcDate(text, *list);
        if (t != -1 && (t < 0 || t > kLatest))
            tanvik::fuzz::fuzzFailure("a date outside the years accepted");
    }
    // The same bytes as a stored message's written date.
    if (size >= 4) {
        MsgHeader header;
        header.dateWritten.date = static_cast<uint16_t>(data[0] | data[1] << 8);
        header.dateWritten.time = static_cast<uint16_t>(data[2] | data[3] << 8);
        std::string control = "\x01TZUTC: ";
        control.append(text.substr(4));
        std::optional<int32_t> zone = tzutcOffsetOf(control);
        if (zone && (*zone < -kMaxZoneMinutes || *zone > kMaxZoneMinutes))
            tanvik::fuzz::fuzzFailure("a TZUTC offset beyond any zone");
        std::string formatted = writtenDateOf(header, control);
        int yearsAfter1980 = header.dateWritten.date >> 9;
        int32_t parsedZone = 0;
        if (yearsAfter1980 >= 1 && yearsAfter1980 <= 118 &&
            parseRfcDate(formatted, none, &parsedZone) == -1)
            tanvik::fuzz::fuzzFailure("a formatted date does not parse back");
        if (zone && yearsAfter1980 >= 1 && yearsAfter1980 <= 118 && parsedZone != *zone)
            tanvik::fuzz::fuzzFailure("the Date does not state the TZUTC offset");
    }
    return 0;
}
