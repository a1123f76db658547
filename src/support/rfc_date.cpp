#include "support/rfc_date.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "log/log.h"

namespace tanvik {

namespace {

int32_t gLocalOffset = 0;

struct ZoneRow {
    const char* name;
    int32_t minutes;  // east of UTC
};

// Searched in this order.
constexpr ZoneRow kBuiltInZones[] = {
    {"UTC", 0},    {"GMT", 0},    {"CST", -360}, {"CDT", -300}, {"EST", -300},
    {"EDT", -240}, {"MST", -420}, {"MDT", -360}, {"PST", -480}, {"PDT", -420},
    {"AST", -540}, {"ADT", -480}, {"WET", 0},    {"CET", 60},   {"MET", 60},
    {"MEZ", 60},   {"MSZ", 120},  {"CEST", 120}, {"EET", 120},  {"BST", 60},
    {"HKT", 480},  {"WST", 480},  {"KST", 480},  {"HST", -600}, {"JST", 540},
};

constexpr const char* kMonthNames[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                         "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr const char* kMonthTitles[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kDayTitles[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

constexpr int64_t kSecondsPerDay = 86400;

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Reads the text the way the C formatted-input functions read a pattern
// such as " %d %s %d %d:%d:%d %d": a blank skips any white space, a number
// and a word each skip leading white space first, a ':' must stand exactly.
class Scanner {
  public:
    explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    void skipSpace() {
        while (p_ < end_ && isSpace(*p_)) ++p_;
    }

    bool number(int64_t& value) {
        skipSpace();
        const char* q = p_;
        bool negative = false;
        if (q < end_ && (*q == '+' || *q == '-')) negative = *q++ == '-';
        if (q >= end_ || *q < '0' || *q > '9') return false;
        int64_t v = 0;
        while (q < end_ && *q >= '0' && *q <= '9') {
            // Saturate: an absurd number fails the range checks later.
            if (v < 100000000000LL) v = v * 10 + (*q - '0');
            ++q;
        }
        p_ = q;
        value = negative ? -v : v;
        return true;
    }

    bool word(std::string_view& value) {
        skipSpace();
        if (p_ >= end_) return false;
        const char* start = p_;
        while (p_ < end_ && !isSpace(*p_)) ++p_;
        value = std::string_view(start, static_cast<size_t>(p_ - start));
        return true;
    }

    // A numeric zone, in minutes east of UTC: "+0530" (hours and minutes
    // in four digits) or "+05:30".
    bool zone(int64_t& minutesEast) {
        skipSpace();
        const bool west = p_ < end_ && *p_ == '-';  // also "-00:30"
        int64_t value = 0;
        if (!number(value)) return false;
        int64_t magnitude = value < 0 ? -value : value;
        int64_t hours = magnitude / 100;
        int64_t minutes = magnitude % 100;
        if (end_ - p_ >= 2 && p_[0] == ':' && p_[1] >= '0' && p_[1] <= '9') {
            ++p_;
            hours = magnitude;
            number(minutes);
        }
        minutesEast = (west ? -1 : 1) * (hours * 60 + minutes);
        return true;
    }

    bool colon() {
        if (p_ < end_ && *p_ == ':') {
            ++p_;
            return true;
        }
        return false;
    }

  private:
    const char* p_;
    const char* end_;
};

enum class ZoneKind { kNumeric, kName, kNone };

struct DateFields {
    int64_t day = 0;
    std::string_view month;
    int64_t year = 0;
    int64_t hours = 0;
    int64_t minutes = 0;
    int64_t seconds = 0;
    int64_t zoneMinutes = 0;  // east of UTC
    std::string_view zoneName;
};

// Tries one pattern; true when all its conversions succeed.
bool tryPattern(std::string_view text, bool withSeconds, ZoneKind zone, DateFields& f) {
    Scanner s(text);
    f = DateFields{};
    if (!s.number(f.day) || !s.word(f.month) || !s.number(f.year) || !s.number(f.hours) ||
        !s.colon() || !s.number(f.minutes)) {
        return false;
    }
    if (withSeconds && (!s.colon() || !s.number(f.seconds))) return false;
    switch (zone) {
        case ZoneKind::kNumeric:
            return s.zone(f.zoneMinutes);
        case ZoneKind::kName:
            return s.word(f.zoneName);
        case ZoneKind::kNone:
            return true;
    }
    return false;
}

// Seconds to add to the read time to get UTC.
int64_t zoneNameOffset(std::string_view name, const std::vector<TimeZoneEntry>& timeZones) {
    if (!timeZones.empty()) {
        for (const TimeZoneEntry& entry : timeZones) {
            if (equalsNoCase(name, entry.name)) return -60 * static_cast<int64_t>(entry.offset);
        }
    } else {
        for (const ZoneRow& row : kBuiltInZones) {
            if (equalsNoCase(name, row.name)) return -60 * static_cast<int64_t>(row.minutes);
        }
    }
    std::string shown(name);
    logMessage(70, shown.c_str());
    return 0;
}

int monthIndex(std::string_view word) {
    if (word.size() < 3) return -1;
    for (int m = 0; m < 12; ++m) {
        if (equalsNoCase(word.substr(0, 3), kMonthNames[m])) return m;
    }
    return -1;
}

int64_t floorDiv(int64_t a, int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

}  // namespace

int64_t daysFromCivil(int64_t year, int64_t month, int64_t day) {
    // Shift the year to start in March so that the leap day comes last.
    year -= month <= 2;
    const int64_t era = floorDiv(year, 400);
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

void computeLocalOffset() {
    tzset();
    time_t now = time(nullptr);
    struct tm fields;
    if (gmtime_r(&now, &fields) == nullptr) return;
    fields.tm_isdst = 0;
    fields.tm_wday = -1;
    time_t asLocal = mktime(&fields);
    if (fields.tm_wday < 0) return;
    gLocalOffset = static_cast<int32_t>(static_cast<int64_t>(asLocal) - static_cast<int64_t>(now));
}

int32_t localOffset() {
    return gLocalOffset;
}

int64_t parseRfcDate(std::string_view text, const std::vector<TimeZoneEntry>& timeZones,
                     int32_t* zoneMinutes) {
    // The text ends at a NUL byte as a C string would.
    if (size_t nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
    // After a comma (normally that of the day name) two characters are passed over.
    if (size_t comma = text.find(','); comma != std::string_view::npos) {
        text = text.substr(std::min(text.size(), comma + 2));
    }

    struct Pattern {
        bool withSeconds;
        ZoneKind zone;
    };
    static constexpr Pattern kPatterns[] = {
        {true, ZoneKind::kNumeric},  {true, ZoneKind::kName},  {true, ZoneKind::kNone},
        {false, ZoneKind::kNumeric}, {false, ZoneKind::kName}, {false, ZoneKind::kNone},
    };
    DateFields f;
    const Pattern* matched = nullptr;
    for (const Pattern& pattern : kPatterns) {
        if (tryPattern(text, pattern.withSeconds, pattern.zone, f)) {
            matched = &pattern;
            break;
        }
    }
    if (matched == nullptr) return -1;

    int64_t offset = 0;
    if (matched->zone == ZoneKind::kNumeric) {
        // No zone lies a day or more away; such a number would move the
        // date by centuries.
        if (f.zoneMinutes >= 24 * 60 || f.zoneMinutes <= -24 * 60) return -1;
        offset = -f.zoneMinutes * 60;
    } else if (matched->zone == ZoneKind::kName) {
        offset = zoneNameOffset(f.zoneName, timeZones);
    }

    if (f.day < 1 || f.day > 31) return -1;
    int64_t year = f.year;
    if (year >= 70 && year <= 99) {
        year += 1900;
    } else if (year >= 0 && year <= 69) {
        year += 2000;
    }
    if (year < 1900 || year > 2100) return -1;
    if (f.hours < 0 || f.hours > 23) return -1;
    if (f.minutes < 0 || f.minutes > 59) return -1;
    if (f.seconds < 0 || f.seconds > 59) return -1;
    int month = monthIndex(f.month);
    if (month < 0) return -1;
    if (year < 1970 || year > 2099) return -1;

    // A day past the end of its month counts on into the next one.
    int64_t days = daysFromCivil(year, month + 1, f.day);
    int64_t moment = days * kSecondsPerDay + f.hours * 3600 + f.minutes * 60 + f.seconds + offset;
    // A zone east of Greenwich can put the first hours of 1970 before the
    // epoch, which no stamp can hold (and -1 would read as "no date").
    if (moment < 0) return -1;
    if (zoneMinutes != nullptr) *zoneMinutes = static_cast<int32_t>(-offset / 60);
    return moment;
}

namespace {

// A local time carried over into a real date: the calendar fields of the
// result, its day count since 1970 and its second of the day.
struct RealDate {
    int64_t year = 1970;
    int64_t month = 1;
    int64_t day = 1;
    int64_t days = 0;
    int64_t secondOfDay = 0;
};

RealDate realDateOf(const CivilTime& local) {
    // A stamp that holds no real date (day 0, month 13, hour 25, ...) is
    // carried over into a real one so the text is always a valid date.
    int64_t monthIndex0 = local.month - 1;
    const int64_t yearN = local.year + floorDiv(monthIndex0, 12);
    monthIndex0 -= floorDiv(monthIndex0, 12) * 12;
    int64_t total = daysFromCivil(yearN, monthIndex0 + 1, 1) * kSecondsPerDay +
                    (local.day - 1) * kSecondsPerDay + local.hour * 3600 + local.minute * 60 +
                    local.second;
    RealDate r;
    r.days = floorDiv(total, kSecondsPerDay);
    r.secondOfDay = total - r.days * kSecondsPerDay;
    // Civil date back from the day count.
    const int64_t z = r.days + 719468;
    const int64_t era = floorDiv(z, 146097);
    const int64_t dayOfEra = z - era * 146097;
    const int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t mp = (5 * dayOfYear + 2) / 153;
    r.day = dayOfYear - (153 * mp + 2) / 5 + 1;
    r.month = mp < 10 ? mp + 3 : mp - 9;
    r.year = yearOfEra + era * 400 + (r.month <= 2);
    return r;
}

std::string formatRealDate(const RealDate& r, int64_t eastMinutes) {
    const int64_t weekday = ((r.days % 7) + 7 + 4) % 7;  // 1970-01-01 was a Thursday
    const int64_t absMinutes = eastMinutes < 0 ? -eastMinutes : eastMinutes;
    char buffer[64];
    snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d %c%02d%02d",
             kDayTitles[weekday], static_cast<int>(r.day), kMonthTitles[r.month - 1],
             static_cast<int>(r.year), static_cast<int>(r.secondOfDay / 3600),
             static_cast<int>(r.secondOfDay / 60 % 60), static_cast<int>(r.secondOfDay % 60),
             eastMinutes < 0 ? '-' : '+', static_cast<int>(absMinutes / 60 % 100),
             static_cast<int>(absMinutes % 60));
    return buffer;
}

}  // namespace

std::string formatRfcDate(const CivilTime& local) {
    const RealDate r = realDateOf(local);
    // The offset of the local zone at that local time, summer time included.
    int64_t eastSeconds = -static_cast<int64_t>(gLocalOffset);
    struct tm fields = {};
    fields.tm_year = static_cast<int>(r.year - 1900);
    fields.tm_mon = static_cast<int>(r.month - 1);
    fields.tm_mday = static_cast<int>(r.day);
    fields.tm_hour = static_cast<int>(r.secondOfDay / 3600);
    fields.tm_min = static_cast<int>(r.secondOfDay / 60 % 60);
    fields.tm_sec = static_cast<int>(r.secondOfDay % 60);
    fields.tm_isdst = -1;
    fields.tm_wday = -1;
    mktime(&fields);
    if (fields.tm_wday >= 0) eastSeconds = fields.tm_gmtoff;
    return formatRealDate(r, eastSeconds / 60);
}

std::string formatRfcDate(const CivilTime& local, int32_t zoneMinutes) {
    return formatRealDate(realDateOf(local), zoneMinutes);
}

std::optional<int32_t> parseUtcOffset(std::string_view value) {
    size_t i = 0;
    while (i < value.size() && isSpace(value[i])) ++i;
    bool west = false;
    if (i < value.size() && (value[i] == '-' || value[i] == '+')) west = value[i++] == '-';
    int32_t digits[4];
    for (int32_t& d : digits) {
        if (i >= value.size() || value[i] < '0' || value[i] > '9') return std::nullopt;
        d = value[i++] - '0';
    }
    while (i < value.size() && isSpace(value[i])) ++i;
    if (i != value.size()) return std::nullopt;
    const int32_t hours = digits[0] * 10 + digits[1];
    const int32_t minutes = digits[2] * 10 + digits[3];
    if (minutes >= 60) return std::nullopt;
    const int32_t total = hours * 60 + minutes;
    if (total > kMaxZoneMinutes) return std::nullopt;
    return west ? -total : total;
}

std::string formatUtcOffset(int32_t zoneMinutes) {
    const int32_t magnitude = zoneMinutes < 0 ? -zoneMinutes : zoneMinutes;
    char buffer[16];
    snprintf(buffer, sizeof buffer, "%s%02d%02d", zoneMinutes < 0 ? "-" : "",
             static_cast<int>(magnitude / 60 % 100), static_cast<int>(magnitude % 60));
    return buffer;
}

}  // namespace tanvik
