#include "config/area_charsets.h"

#include <gtest/gtest.h>

#include <string>

#include "log/log.h"
#include "test_support.h"

namespace tanvik {
namespace {

// AREACHARSET for the area (its tag in any case) over CHARSET; nothing when
// neither is given.
TEST(AreaCharset, AreaLineOverCharsetOverNothing) {
    GatewayConfig config;
    config.areaCharsets = {{"ru.fido", "CP866"}, {"RU.FIDO", "LATIN-1"}, {"DE.TEST", "LATIN-9"}};
    const struct {
        const char* name;
        std::optional<std::string> charset;
        const char* tag;
        const char* expected;  // identifier, or "" for none
    } cases[] = {
        {"the area's own line, whatever the case", "UTF-8", "RU.Fido", "CP866"},
        {"an area without a line takes CHARSET", "UTF-8", "ALT.TEST", "UTF-8"},
        {"a line holds without CHARSET too", std::nullopt, "de.test", "LATIN-9"},
        {"neither: nothing in force", std::nullopt, "ALT.TEST", ""},
        {"a tag that only begins like one with a line", "CP437", "RU.FIDO.LOCAL", "CP437"},
    };
    for (const auto& c : cases) {
        config.charset = c.charset;
        std::optional<FidoCharset> got = areaCharset(config, c.tag);
        EXPECT_EQ(got ? got->identifier : "", std::string(c.expected)) << c.name;
    }
}

// Every AREACHARSET tag the area table lacks is warned about once, and
// none that it has.
TEST(AreaCharset, TagsMissingFromTheAreaTableAreWarnedAbout) {
    test::CapturedConsole console;
    setWarningLevel(2);
    GatewayConfig config;
    config.areaCharsets = {{"ru.fido", "CP866"}, {"RU.FIDI", "CP866"}, {"NO.SUCH", "CP437"}};
    AreaTable areas(2);
    areas[0].tag = "RU.FIDO";
    areas[1].tag = "NETMAIL";
    warnUnknownAreaCharsets(config, areas);
    EXPECT_EQ(console.err,
              "WARNING: AREACHARSET names area 'RU.FIDI', which is not in the area table\n"
              "WARNING: AREACHARSET names area 'NO.SUCH', which is not in the area table\n");
}

}  // namespace
}  // namespace tanvik
