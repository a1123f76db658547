// Putting written messages on disk before the file they came from goes.
#include <gtest/gtest.h>

#include "config/area_table.h"
#include "msgbase/msgapi.h"
#include "msgbase_test_util.h"
#include "test_support.h"

namespace tanvik {
namespace {

TEST(FlushArea, SyncsBothKindsOfAreaAndRefusesABadHandle) {
    test::ScratchDir dir;
    ASSERT_EQ(OpenApi(), 0);
    AreaTable table(2);
    table[0].tag = "SQ";
    table[0].path = dir / "sq";
    table[0].squishFormat = 1;
    table[0].echoType = 1;
    table[1].tag = "MSG";
    table[1].path = dir / "msg";
    for (AreaEntry& entry : table) {
        ASSERT_EQ(openAreaOnDemand(table, entry, kOpenCreate), 1) << entry.tag;
        ASSERT_NE(test::appendMessage(entry.handle, test::makeHeader("a", "b", "c"), "", "x\r"),
                  0u);
        EXPECT_EQ(FlushArea(entry.handle), 0) << entry.tag;
    }
    EXPECT_EQ(flushAllAreas(table), 1);
    EXPECT_EQ(FlushArea(nullptr), -1);
    closeAllAreas(table);
    // With nothing open there is nothing to sync, and that is success.
    EXPECT_EQ(flushAllAreas(table), 1);
    CloseApi();
}

}  // namespace
}  // namespace tanvik
