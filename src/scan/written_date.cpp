#include "scan/written_date.h"

#include "ids/message_ids.h"
#include "support/rfc_date.h"

namespace tanvik {

std::optional<int32_t> tzutcOffsetOf(std::string_view control) {
    std::optional<std::string_view> value = findKludgeValue(control, "TZUTC", false);
    if (!value) return std::nullopt;
    // A kludge line stored with its line end keeps the CR: it ends the value.
    if (size_t cr = value->find('\r'); cr != std::string_view::npos) *value = value->substr(0, cr);
    return parseUtcOffset(*value);
}

std::string writtenDateOf(const MsgHeader& header, std::string_view control) {
    const DosFields f = decodeDosStamp(header.dateWritten);
    const CivilTime local{f.year, f.month, f.day, f.hour, f.minute, f.second};
    if (std::optional<int32_t> zone = tzutcOffsetOf(control)) return formatRfcDate(local, *zone);
    return formatRfcDate(local);
}

}  // namespace tanvik
