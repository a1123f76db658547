// A scratch message base with news, bad, dupe and netmail areas, and reading
// every stored message back through the message API.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "config/run_context.h"
#include "log/log.h"
#include "msgbase/msgapi.h"
#include "test_support.h"

namespace tanvik::test {

// Gives each test built on the fixture a message base in a scratch directory, with five Squish
// areas entered in a run context. SetUp opens the message API and fills in the configuration and
// the areas, the test body works on that context, and TearDown closes the areas before the API. A
// test can then read an area back as headers, control information and text to compare with what it
// expected.
struct StoredMessage {
    MsgHeader header;
    std::string control;
    std::string text;
};

// Years count from 1980 and seconds in steps of two: 2024-03-05 04:07:09 gives the date 44 << 9 |
// 3 << 5 | 5 = 22629 and the time 4 << 11 | 7 << 5 | 4 = 8420, so an odd second reads back one
// lower.
inline DosStamp dosStamp(unsigned year, unsigned month, unsigned day, unsigned h, unsigned m,
                         unsigned s) {
    DosStamp d;
    d.date = static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
    d.time = static_cast<uint16_t>((h << 11) | (m << 5) | (s / 2));
    return d;
}

// 2024-03-05 04:07:09 UTC: 23:07:09 on the 4th in the tests' zone (EST5).
constexpr int64_t kStartTime = 1709611629;

class TossBase : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "EST5", 1);
        tzset();
        setWarningLevel(2);
        ASSERT_EQ(OpenApi(), 0);
        GatewayConfig& c = ctx.config;
        c.gatewayAddress = {2, 240, 5832, 0};
        c.site = "gate.example";
        c.organization = "Example Site";
        const char* tags[] = {"ALT.TEST", "comp.lang.c", "BAD", "DUPES", "NETMAIL"};
        for (const char* tag : tags) {
            AreaEntry e;
            e.tag = tag;
            e.path = dir / tag;
            e.squishFormat = 1;
            e.echoType = std::string(tag) == "NETMAIL" ? 0 : 1;
            ctx.state.areas.push_back(e);
        }
        // Taken only after the loop, because a push_back may move the entries; the indices follow
        // the order of the tags above.
        ctx.state.badArea = &ctx.state.areas[2];
        ctx.state.dupeArea = &ctx.state.areas[3];
    }
    void TearDown() override {
        closeAllAreas(ctx.state.areas);
        CloseApi();
    }
    AreaEntry& area(size_t i) { return ctx.state.areas[i]; }
    AreaEntry* netmail() { return &ctx.state.areas[4]; }

    // Every message of the area, read back through a fresh open.
    std::vector<StoredMessage> readArea(const AreaEntry& entry) {
        closeAllAreas(ctx.state.areas);
        std::vector<StoredMessage> out;
        AreaHandle a =
            OpenArea(entry.path, kOpenExisting, entry.squishFormat ? kTypeSquish : kTypeSdm);
        // An area that cannot be opened gives an empty result, the same as one without messages.
        if (a == nullptr) return out;
        for (uint32_t n = 1; n <= messageCount(a); ++n) {
            MessageHandle msg = OpenMessage(a, kMsgRead, n);
            EXPECT_NE(msg, nullptr);
            if (msg == nullptr) continue;
            StoredMessage s;
            int32_t tl = GetTextLength(msg);
            int32_t cl = GetControlLength(msg);
            s.text.resize(static_cast<size_t>(tl));
            s.control.resize(static_cast<size_t>(cl));
            EXPECT_EQ(ReadMessage(msg, &s.header, 0, static_cast<uint32_t>(tl), s.text.data(),
                                  static_cast<uint32_t>(cl), s.control.data()),
                      tl);
            while (!s.control.empty() && s.control.back() == '\0') s.control.pop_back();
            CloseMessage(msg);
            out.push_back(std::move(s));
        }
        CloseArea(a);
        return out;
    }

    CapturedConsole console;  // constructed first: resets logging
    ScratchDir dir;
    RunContext ctx;
};

}  // namespace tanvik::test
