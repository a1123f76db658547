// Creating areas through the message API: a missing area is made, a missing
// directory never is, and the caller learns which areas are new.

#include <gtest/gtest.h>

#include "msgbase/msgapi.h"
#include "test_support.h"

namespace tanvik::test {
namespace {

TEST(AreaCreate, MakesMissingAreasButNeverMissingDirectories) {
    ScratchDir dir;
    writeFile(dir / "plain", "a file, not a directory");
    struct Case {
        const char* path;
        int type;
        bool opens;
        const char* leftBehind;  // what must exist afterwards ("" for nothing)
        const char* says;        // in the error text when it does not open
    } cases[] = {
        {"squish", kTypeSquish, true, "squish.sqd", ""},
        {"echo", kTypeSquish | kTypeEcho, true, "echo.sqi", ""},
        {"msgdir", kTypeSdm, true, "msgdir", ""},
        {"msgslash/", kTypeSdm, true, "msgslash", ""},
        {"nodir/squish", kTypeSquish, false, "", "nodir"},
        {"nodir/msgdir", kTypeSdm, false, "", "nodir"},
        {"no/deeper/msgdir", kTypeSdm | kTypeEcho, false, "", "no/deeper"},
        {"plain/squish", kTypeSquish, false, "", "not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        AreaHandle area = OpenArea(dir / c.path, kOpenCreate, c.type);
        if (c.opens) {
            ASSERT_NE(area, nullptr) << LastErrorText();
            EXPECT_TRUE(areaCreated(area));
            EXPECT_TRUE(fileExists(dir / c.leftBehind));
            EXPECT_EQ(CloseArea(area), 0);
            // Opened again it is an area like any other.
            area = OpenArea(dir / c.path, kOpenCreate, c.type);
            ASSERT_NE(area, nullptr) << LastErrorText();
            EXPECT_FALSE(areaCreated(area));
            EXPECT_EQ(CloseArea(area), 0);
        } else {
            EXPECT_EQ(area, nullptr);
            EXPECT_EQ(LastError(), kErrFile);
            EXPECT_NE(LastErrorText().find(c.says), std::string::npos) << LastErrorText();
        }
    }
    EXPECT_FALSE(fileExists(dir / "nodir"));
    EXPECT_FALSE(fileExists(dir / "no"));
    EXPECT_FALSE(areaCreated(nullptr));
}

}  // namespace
}  // namespace tanvik::test
