/*
 * Checks the reading and writing of mail and news dates, and of bare zone offsets, against fixed
 * values. Parsing turns a text and a list of named zones into Unix seconds, with the zone itself
 * as an optional extra result; formatting goes the other way, and several tests feed its output
 * back to the parser. Two sign conventions meet here: localOffset() and TZ strings count positive
 * to the west of UTC, while TimeZoneEntry and the zone values in minutes count positive to the
 * east. TZ belongs to the whole process, so the tests that depend on it set it through a guard
 * object.
 */
#include "support/rfc_date.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "log/log.h"
#include "test_support.h"

namespace tanvik {
namespace {

using test::CapturedConsole;

// The expected value is in seconds since 1970 UTC, and -1 means the text is refused. A zone is
// taken off the written time: 12:34:56 +0200 is 10:34:56 UTC, 7200 seconds less than the same text
// without a zone. The limits apply to the result, so 1 Jan 1970 00:59:59 +0100 is refused and
// 01:00:00 +0100 gives 0.
struct DateCase {
    const char* text;
    int64_t expected;
};

// The built-in zone table is in use (empty TIMEZONE list).
const DateCase kDateCases[] = {
    {"Tue, 28 May 1996 12:34:56 +0200", 833279696},
    {"28 May 96 12:34 EST", 833304840},             // no day name, no seconds
    {"Tue,28 May 1996 12:34:56 GMT", 831558896},    // read from "8 May"
    {"Tue 28 May 1996 12:34:56 GMT", -1},           // day name without comma
    {"28 May 1996 12:34:56 +0200 (MET, DST)", -1},  // comma inside the comment
    {"Tue, 28 May 1996 12:34:56 +0200 (MET, DST)", 833279696},
    {"Tue, 28 May 1996 12:34:56", 833286896},  // no zone: UTC
    {"Tue, 28 May 1996 12:34", 833286840},
    {"Tue, 28 May 1996 12:34 +0100", 833283240},
    {"Tue, 28 May 1996 12:34:56 edt", 833301296},  // names ignore case
    {"Tue, 28 May 1996 12:34:56 CEST", 833279696},
    {"Thu, 31 Feb 1996 00:00:00 GMT", 825724800},  // counts on into March
    {"Sat, 01 Jan 00 00:00:00 GMT", 946684800},
    {"01 Jan 69 00:00:00 GMT", 3124224000},  // 2069
    {"31 Dec 2099 23:59:59 GMT", 4102444799},
    {"01 Jan 2100 00:00:00 GMT", -1},
    {"31 Dec 1969 23:59:59 GMT", -1},
    {"01 Jan 1970 00:00:00 GMT", 0},
    {"01 Jan 1899 00:00:00 GMT", -1},
    {"01 Jan 150 00:00:00 GMT", -1},
    // Forms that real news and mail carry.
    {"Sun, 2 Jun 1996 10:00:00 GMT", 833709600},          // one-digit day
    {"Mon, 3 Jun 1996 08:15:00 -0700 (PDT)", 833814900},  // comment after the zone
    {"Wed, 05 Jun 96 09:00 GMT", 833965200},
    {"  Wed,  5 JUNE 1996   09:00:00   GMT", 833965200},
    {"Wed, 5 jun 1996 09:00:00 +0000\r\n", 833965200},
    // Checks.
    {"Wed, 0 Jun 1996 09:00:00 GMT", -1},
    {"Wed, 32 Jun 1996 09:00:00 GMT", -1},
    {"Wed, 5 Ju 1996 09:00:00 GMT", -1},
    {"Wed, 5 Foo 1996 09:00:00 GMT", -1},
    {"Wed, 5 Jun 1996 24:00:00 GMT", -1},
    {"Wed, 5 Jun 1996 09:60:00 GMT", -1},
    {"Wed, 5 Jun 1996 09:00:60 GMT", -1},
    {"Wed, 5 Jun 1996 09 : 00 : 00 GMT", -1},
    {"Wed, 5 Jun 1996", -1},
    {"", -1},
    {"Tue,", -1},
    {"Wed, 5 Jun 99999999999999999999 09:00:00 GMT", -1},
    // Zones that would move the moment out of the years accepted.
    {"Thu, 01 Jan 1970 00:00:00 -0077777777770", -1},
    {"Mon, 01 Jan 2024 00:00:00 +2400", -1},
    {"Mon, 01 Jan 2024 00:00:00 -2400", -1},
    {"Mon, 01 Jan 2024 14:00:00 +1400", 1704067200},
    {"Mon, 01 Jan 2024 00:00:00 -2300", 1704067200 + 23 * 3600},
    {"Thu, 01 Jan 1970 00:00:00 +0100", -1},
    {"Thu, 01 Jan 1970 00:59:59 +0100", -1},
    {"Thu, 01 Jan 1970 01:00:00 +0100", 0},
};

TEST(RfcDate, ParsesTheTableOfForms) {
    CapturedConsole console;
    const std::vector<TimeZoneEntry> none;
    for (const DateCase& c : kDateCases) {
        // The text goes into the message because the table has many rows and the numbers alone
        // would not show which one failed.
        EXPECT_EQ(parseRfcDate(c.text, none), c.expected) << "text: " << c.text;
    }
}

// 12:34:56 UTC on 28 May 1996 in numeric zones: half and quarter hours,
// colons, and the sign of zones less than an hour off.
TEST(RfcDate, NumericZones) {
    CapturedConsole console;
    const int64_t at = 833286896;  // 12:34:56 UTC
    // Each row names the same moment: 18:04:56 less 5:30 is 12:34:56, and 02:19:56 less 13:45
    // falls back to the day before. In -0030 the hours are zero, so the sign has to reach the
    // minutes; without it the result would be 11:34:56. The last two rows have no seconds, hence
    // the 56 taken off.
    const DateCase cases[] = {
        {"Tue, 28 May 1996 14:34:56 +0200", at},  {"Tue, 28 May 1996 07:34:56 -0500", at},
        {"Tue, 28 May 1996 18:04:56 +0530", at},  {"Tue, 28 May 1996 09:04:56 -0330", at},
        {"Tue, 28 May 1996 18:19:56 +0545", at},  {"Wed, 29 May 1996 02:19:56 +1345", at},
        {"Tue, 28 May 1996 14:34:56 +02:00", at}, {"Tue, 28 May 1996 09:04:56 -03:30", at},
        {"Tue, 28 May 1996 12:04:56 -0030", at},  {"Tue, 28 May 1996 12:04:56 -00:30", at},
        {"Tue, 28 May 1996 12:34:56 +0000", at},  {"Tue, 28 May 1996 12:34:56 -0000", at},
        {"28 May 1996 18:04 +0530", at - 56},     {"28 May 1996 18:04 +05:30 (IST)", at - 56},
    };
    for (const DateCase& c : cases) {
        EXPECT_EQ(parseRfcDate(c.text, {}), c.expected) << c.text;
    }
    // Numeric zones need no table, so none of them may cause a warning about an unknown name.
    EXPECT_EQ(console.err, "");
}

TEST(RfcDate, UnknownZoneIsLoggedAndCountsAsUtc) {
    CapturedConsole console;
    setWarningLevel(2);
    // Cleared after the level is set, so that the checks below see only what the parse calls
    // write.
    console.err.clear();
    // An unknown name does not refuse the date: the time is read as UTC and the warning is the
    // only sign of it.
    EXPECT_EQ(parseRfcDate("Tue, 28 May 1996 12:34:56 XYZ", {}), 833286896);
    EXPECT_NE(console.err.find("WARNING: unknown timezone 'XYZ'\n"), std::string::npos)
        << console.err;
    // The obsolete "UT" is not in the table; the time is still right.
    console.err.clear();
    EXPECT_EQ(parseRfcDate("Sun, 2 Jun 1996 10:00:00 UT", {}), 833709600);
    EXPECT_NE(console.err.find("unknown timezone 'UT'"), std::string::npos);
    // Known zones and numeric zones log nothing.
    console.err.clear();
    EXPECT_EQ(parseRfcDate("28 May 96 12:34 EST", {}), 833304840);
    EXPECT_EQ(parseRfcDate("Tue, 28 May 1996 12:34:56 +0200", {}), 833279696);
    EXPECT_EQ(console.err, "");
}

TEST(RfcDate, TimezoneListReplacesTheBuiltInTable) {
    CapturedConsole console;
    setWarningLevel(2);
    console.err.clear();
    // Offsets are minutes east of UTC: 14:34:56 less 120 minutes and 09:04:56 plus 210 minutes are
    // both 12:34:56.
    const std::vector<TimeZoneEntry> list{{"MESZ", 120}, {"NST", -210}};
    EXPECT_EQ(parseRfcDate("Tue, 28 May 1996 14:34:56 mesz", list), 833286896);
    EXPECT_EQ(parseRfcDate("Tue, 28 May 1996 09:04:56 NST", list), 833286896);
    EXPECT_EQ(console.err, "");
    // CET is unknown here because a list that is not empty is used alone, with no fallback to the
    // built-in names. The time then counts as UTC.
    EXPECT_EQ(parseRfcDate("Tue, 28 May 1996 12:34:56 CET", list), 833286896);
    EXPECT_NE(console.err.find("unknown timezone 'CET'"), std::string::npos);
    // Whole words only.
    console.err.clear();
    // MES is only the start of MESZ. Were it taken as a match, the result would be two hours
    // earlier.
    EXPECT_EQ(parseRfcDate("Tue, 28 May 1996 12:34:56 MES", list), 833286896);
    EXPECT_NE(console.err.find("unknown timezone 'MES'"), std::string::npos);
}

// Sets TZ for the life of the object and puts the old value back.
class ZoneSetting {
  public:
    explicit ZoneSetting(const char* tz) {
        // Copied into a string before setenv, which may invalidate the pointer that getenv
        // returned.
        if (const char* old = getenv("TZ")) old_ = old;
        setenv("TZ", tz, 1);
        // Has to follow each change of TZ, here and in the destructor, so that localOffset()
        // answers for the zone now set.
        computeLocalOffset();
    }
    ~ZoneSetting() {
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            // A variable that was not set is removed again rather than set to an empty text, which
            // the C library does not treat the same way.
            unsetenv("TZ");
        }
        computeLocalOffset();
    }

  private:
    // Empty when TZ was not set at all, which is distinct from TZ holding an empty string.
    std::optional<std::string> old_;
};

// Months count from 1, unlike tm_mon. Nothing is checked or normalised, so the tests can pass
// month 13 or day 0 through to the formatter.
CivilTime localAt(int year, int month, int day, int hours, int minutes, int seconds) {
    return CivilTime{year, month, day, hours, minutes, seconds};
}

TEST(RfcDate, LocalOffsetIsTheStandardOffset) {
    {
        ZoneSetting zone("EST5");
        // Seconds to add to local time to reach UTC, so zones west of it are positive: 5 * 3600
        // here, and 3 * 3600 + 30 * 60 = 12600 for NST3:30 below.
        EXPECT_EQ(localOffset(), 18000);
    }
    {
        ZoneSetting zone("CET-1CEST,M3.5.0,M10.5.0/3");
        EXPECT_EQ(localOffset(), -3600);  // summer time is not counted
    }
    {
        ZoneSetting zone("NST3:30");
        EXPECT_EQ(localOffset(), 12600);
    }
}

TEST(RfcDate, FormatsTheWrittenDateWithTheLocalZone) {
    struct Case {
        const char* tz;
        CivilTime local;
        const char* expected;
    };
    // A TZ string counts hours west of UTC, so CET-1 comes out as +0100 and EST5 as -0500. The
    // local time is printed as given and only the offset depends on the zone. Impossible stamps
    // are counted through: month 0 of 1980 is December 1979, and day 0 of that is 30 November.
    const Case cases[] = {
        {"UTC0", localAt(2000, 2, 29, 12, 0, 0), "Tue, 29 Feb 2000 12:00:00 +0000"},
        {"UTC0", localAt(2040, 1, 1, 0, 0, 0), "Sun, 01 Jan 2040 00:00:00 +0000"},
        {"UTC0", localAt(2107, 12, 31, 23, 59, 58), "Sat, 31 Dec 2107 23:59:58 +0000"},
        {"CET-1", localAt(1996, 5, 28, 12, 34, 56), "Tue, 28 May 1996 12:34:56 +0100"},
        {"EST5", localAt(1996, 5, 28, 7, 4, 6), "Tue, 28 May 1996 07:04:06 -0500"},
        {"NST3:30", localAt(1996, 5, 28, 7, 4, 6), "Tue, 28 May 1996 07:04:06 -0330"},
        {"IST-5:30", localAt(1996, 5, 28, 7, 4, 6), "Tue, 28 May 1996 07:04:06 +0530"},
        {"XST0:30", localAt(1996, 5, 28, 7, 4, 6), "Tue, 28 May 1996 07:04:06 -0030"},
        // Summer time counts for the date it falls in.
        {"CET-1CEST,M3.5.0,M10.5.0/3", localAt(2024, 7, 1, 9, 0, 0),
         "Mon, 01 Jul 2024 09:00:00 +0200"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", localAt(2024, 1, 15, 9, 0, 0),
         "Mon, 15 Jan 2024 09:00:00 +0100"},
        // A stamp that is no real date still gives a valid text.
        {"UTC0", localAt(1980, 0, 0, 0, 0, 0), "Fri, 30 Nov 1979 00:00:00 +0000"},
        {"UTC0", localAt(1999, 13, 1, 0, 0, 0), "Sat, 01 Jan 2000 00:00:00 +0000"},
    };
    for (const Case& c : cases) {
        // Made anew for each row, so the old zone is back before the next one is set.
        ZoneSetting zone(c.tz);
        std::string text = formatRfcDate(c.local);
        EXPECT_EQ(text, c.expected) << "TZ=" << c.tz;
        EXPECT_LE(text.size(), 39u);
    }
}

TEST(RfcDate, FormattedDatesParseBackToTheSameMoment) {
    CapturedConsole console;
    // Summer time runs here from the second Sunday in March to the first in November. In 2031 that
    // is 9 March, so the March row falls on the day of the change but hours after it, and both
    // offsets occur in the loop.
    ZoneSetting zone("EST5EDT,M3.2.0,M11.1.0");
    for (int month = 1; month <= 12; ++month) {
        CivilTime h = localAt(2031, month, 9, 17, 45, 30);
        struct tm local = {};
        // struct tm counts years from 1900 and months from 0, hence 131 for 2031 and the month
        // less one.
        local.tm_year = 131;
        local.tm_mon = month - 1;
        local.tm_mday = 9;
        local.tm_hour = 17;
        local.tm_min = 45;
        local.tm_sec = 30;
        // A negative value makes mktime work out for itself whether summer time applies; 0 would
        // force standard time and put the summer months an hour off.
        local.tm_isdst = -1;
        time_t expected = mktime(&local);
        // mktime is an independent reference: a wrong offset in the text would survive a
        // comparison of the written local times, but not this one of moments.
        EXPECT_EQ(parseRfcDate(formatRfcDate(h), {}), static_cast<int64_t>(expected))
            << formatRfcDate(h);
    }
}

// The zone a parsed date was written in: what TOSS states in its TZUTC kludge.
TEST(RfcDate, ReportsTheZoneOfTheDate) {
    CapturedConsole console;
    const std::vector<TimeZoneEntry> list{{"MESZ", 120}};
    struct Case {
        const char* text;
        const std::vector<TimeZoneEntry>* zones;
        int32_t expected;
    };
    const std::vector<TimeZoneEntry> none;
    // The rows point at the two lists above, which therefore have to outlive this table. The
    // expected values are minutes east of UTC, so -03:30 is -(3 * 60 + 30) = -210.
    const Case cases[] = {
        {"Tue, 28 May 1996 14:34:56 +0200", &none, 120},
        {"Tue, 28 May 1996 07:34:56 -0500", &none, -300},
        {"Tue, 28 May 1996 09:04:56 -03:30", &none, -210},
        {"Tue, 28 May 1996 12:04:56 -0030", &none, -30},
        {"Tue, 28 May 1996 12:34:56 -0000", &none, 0},
        {"Tue, 28 May 1996 12:34:56 EST", &none, -300},
        {"Tue, 28 May 1996 12:34:56 CEST", &none, 120},
        {"Tue, 28 May 1996 12:34:56 mesz", &list, 120},
        {"Tue, 28 May 1996 12:34:56 XYZ", &none, 0},  // unknown: counts as UTC
        {"Tue, 28 May 1996 12:34:56", &none, 0},      // none: counts as UTC
    };
    for (const Case& c : cases) {
        // A value that no zone can have, so a parse that fails to write its result is noticed even
        // where 0 is expected.
        int32_t zone = 9999;
        EXPECT_NE(parseRfcDate(c.text, *c.zones, &zone), -1) << c.text;
        EXPECT_EQ(zone, c.expected) << c.text;
    }
    // A date that does not parse leaves the zone alone.
    int32_t zone = 9999;
    EXPECT_EQ(parseRfcDate("Mon, 01 Jan 2024 00:00:00 +2400", none, &zone), -1);
    EXPECT_EQ(zone, 9999);
}

TEST(RfcDate, ReadsTzutcOffsets) {
    struct Case {
        const char* value;
        std::optional<int32_t> expected;
    };
    // The accepted form is an optional sign and exactly four digits, with blanks allowed around
    // them. The last two digits are minutes and must stay below 60, so 0160 is refused although it
    // would add up to only 120. 1400 gives 840 and 1401 is already too far. A refused value is
    // nullopt, which keeps it apart from the real offset 0.
    const Case cases[] = {
        {"0100", 60},
        {"-0500", -300},
        {"+0100", 60},
        {"0000", 0},
        {"-0000", 0},
        {"0530", 330},
        {"-0330", -210},
        {"1400", 840},
        {"-1400", -840},
        {" 0200 ", 120},
        {"0100\t", 60},
        // Malformed or beyond any zone: ignored.
        {"1401", std::nullopt},
        {"-1500", std::nullopt},
        {"2400", std::nullopt},
        {"9999", std::nullopt},
        {"0160", std::nullopt},
        {"100", std::nullopt},
        {"01000", std::nullopt},
        {"01:00", std::nullopt},
        {"0100 CET", std::nullopt},
        {"CET", std::nullopt},
        {"+-0100", std::nullopt},
        {"--0100", std::nullopt},
        {"-", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseUtcOffset(c.value), c.expected) << "value: '" << c.value << "'";
    }
}

TEST(RfcDate, WritesTzutcOffsetsThatReadBack) {
    // Negative offsets get a minus sign and others no sign. -30 has zero hours, so the sign cannot
    // come from the hour number alone; 345 is 5 * 60 + 45.
    EXPECT_EQ(formatUtcOffset(-300), "-0500");
    EXPECT_EQ(formatUtcOffset(60), "0100");
    EXPECT_EQ(formatUtcOffset(0), "0000");
    EXPECT_EQ(formatUtcOffset(-30), "-0030");
    EXPECT_EQ(formatUtcOffset(345), "0545");
    // Both ends are included, so the largest offset either way must still be accepted by the
    // parser.
    for (int32_t minutes = -kMaxZoneMinutes; minutes <= kMaxZoneMinutes; ++minutes) {
        EXPECT_EQ(parseUtcOffset(formatUtcOffset(minutes)), minutes) << minutes;
    }
}

// A writer's local time with the offset it states: the gateway's own zone
// plays no part, summer time or not.
TEST(RfcDate, FormatsALocalTimeInTheGivenZone) {
    // On the May date in the table this zone is at +0200, an offset that no row expects, so any
    // use of it would show.
    ZoneSetting gatewayZone("CET-1CEST,M3.5.0,M10.5.0/3");
    struct Case {
        CivilTime local;
        int32_t zone;
        const char* expected;
    };
    const Case cases[] = {
        {localAt(1996, 5, 28, 7, 4, 6), -300, "Tue, 28 May 1996 07:04:06 -0500"},
        {localAt(1996, 5, 28, 7, 4, 6), 60, "Tue, 28 May 1996 07:04:06 +0100"},
        {localAt(1996, 5, 28, 7, 4, 6), 0, "Tue, 28 May 1996 07:04:06 +0000"},
        {localAt(1996, 5, 28, 7, 4, 6), -210, "Tue, 28 May 1996 07:04:06 -0330"},
        {localAt(2024, 1, 1, 0, 0, 0), 840, "Mon, 01 Jan 2024 00:00:00 +1400"},
        {localAt(2024, 1, 1, 0, 0, 0), -30, "Mon, 01 Jan 2024 00:00:00 -0030"},
        // A stamp that is no real date is carried over as without a zone.
        {localAt(1999, 13, 1, 0, 0, 0), 60, "Sat, 01 Jan 2000 00:00:00 +0100"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatRfcDate(c.local, c.zone), c.expected);
        // The text names the moment the writer meant.
        const int64_t utc = daysFromCivil(c.local.year, c.local.month, c.local.day) * 86400 +
                            c.local.hour * 3600 + c.local.minute * 60 + c.local.second -
                            int64_t{c.zone} * 60;
        // Zones east of UTC are ahead, so their offset is subtracted: 07:04:06 at -300 becomes
        // 12:04:06 UTC. In the row with month 13, daysFromCivil has to count on into January 2000
        // just as the formatter does, or the two sides would differ.
        EXPECT_EQ(parseRfcDate(formatRfcDate(c.local, c.zone), {}), utc) << c.expected;
    }
}

}  // namespace
}  // namespace tanvik
