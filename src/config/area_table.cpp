/*
 * Picks the area lines out of the Squish configuration and turns each into an entry of the area
 * table, in file order; other lines are skipped without a message. A line has its comment cut, its
 * keyword looked up, and then its tag, path and switches taken. Lookups by tag walk the table from
 * the front, so of two lines with one tag the earlier is found.
 */
#include "config/area_table.h"

#include "config/line_reader.h"
#include "log/log.h"

namespace tanvik {

namespace {

struct AreaKeyword {
    const char* keyword;
    int32_t echoType;
    AreaKind kind;
};

// The number becomes echoType, which makes openAreaOnDemand ask for kTypeEcho first; NETAREA alone
// goes without it.
const AreaKeyword kAreaKeywords[] = {
    {"ECHOAREA", 1, AreaKind::kEcho},   {"NETAREA", 0, AreaKind::kNet},
    {"LOCALAREA", 1, AreaKind::kLocal}, {"BADAREA", 1, AreaKind::kBad},
    {"DUPEAREA", 1, AreaKind::kDupe},
};

// The number after the first occurrence of `flag` in `switches` (white space
// may stand before it), or 0 when the flag is missing or no number follows.
uint32_t limitValue(std::string_view switches, std::string_view flag) {
    // The match minds case, and the digits end at the first other character: in "-$m500 -$d 30",
    // "-$m" gives 500 and "-$d" gives 30.
    size_t at = switches.find(flag);
    if (at == std::string_view::npos) return 0;
    std::string_view rest = skipWhiteSpace(switches.substr(at + flag.size()));
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    uint32_t value = 0;
    if (!parseUnsigned32(rest.substr(0, digits), value)) return 0;
    return value;
}

// Turns one line into an area entry; false for any line that is not one.
bool parseAreaLine(std::string_view line, AreaEntry& entry) {
    std::string_view rest = cutComment(line);
    std::string_view keyword = takeWord(rest);
    const AreaKeyword* kind = nullptr;
    for (const AreaKeyword& k : kAreaKeywords) {
        if (equalsIgnoreCase(keyword, k.keyword)) {
            kind = &k;
            break;
        }
    }
    if (kind == nullptr) return false;
    std::string_view tag = takeWord(rest);
    std::string_view path = takeWord(rest);
    // An empty path covers a missing tag too, since the words are taken in order.
    if (path.empty()) return false;
    entry = AreaEntry{};
    entry.tag = std::string(tag);
    entry.path = std::string(path);
    entry.echoType = kind->echoType;
    entry.kind = kind->kind;
    std::string_view switches = skipWhiteSpace(rest);
    // Without "-$" the limits stay 0, and openAreaOnDemand does not pass them on.
    if (switches.find("-$") != std::string_view::npos) {
        entry.squishFormat = 1;
        entry.maxAgeDays = limitValue(switches, "-$d");
        entry.maxMessages = limitValue(switches, "-$m");
        entry.skipMessages = limitValue(switches, "-$s");
    }
    return true;
}

}  // namespace

AreaTable readAreaTable(const std::string& fileName) {
    LineReader reader;
    if (!reader.open(fileName)) logFailure(reader.error(), 21, fileName.c_str());
    AreaTable table;
    std::string piece;
    for (;;) {
        int r = reader.next(piece);
        if (r < 0) logFailure(reader.error(), 22, fileName.c_str());
        if (r <= 0) break;
        AreaEntry entry;
        if (parseAreaLine(piece, entry)) table.push_back(std::move(entry));
    }
    reader.close();
    return table;
}

AreaEntry* findArea(AreaTable& table, std::string_view tag) {
    for (AreaEntry& entry : table) {
        if (equalsIgnoreCase(entry.tag, tag)) return &entry;
    }
    return nullptr;
}

}  // namespace tanvik
