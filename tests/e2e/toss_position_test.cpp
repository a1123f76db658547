// Where TOSS leaves an area's positions (the high-water mark with POINTMODE,
// the last-scanned uid with SCANNEDFILE), run as a sysop would run it:
// local echomail posted with msgtool, news tossed from an rnews batch into
// the same area, SCAN handing what it sends to a recording INEWS. A position
// that stood at the area's end moves past the tossed news; one behind it
// stays, so that the local echomail after it is still sent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "msgbase/msgapi.h"
#include "scan_site.h"

namespace tanvik::test {
namespace {

constexpr const char* kSiteConfig =
    "NEWSAREA ALT.TEST\nNEWSAREA DE.COMM.GATEWAYS\n"
    "NEWSINBOUND inbound/*\n";
constexpr const char* kPointMode = "POINTMODE\n";
constexpr const char* kScannedFile = "SCANNEDFILE lastscan.dat\n";

// One area of the site: ALT.TEST is Squish, DE.COMM.GATEWAYS *.MSG.
struct SiteArea {
    std::string tag;
    std::string path;
    bool squish;
};
const SiteArea kSquishArea{"ALT.TEST", "msgbase/alttest", true};
const SiteArea kMsgArea{"DE.COMM.GATEWAYS", "msgbase/gateways", false};

// Local echomail from the sysop's own node, with its MSGID.
PostedMessage localPost(int serial) {
    PostedMessage m;
    char id[16];
    snprintf(id, sizeof id, "%08d", serial);
    m.text = echoText("Local message " + std::to_string(serial) + ".\r");
    m.control = std::string("\x01MSGID: 2:240/100 ") + id;
    return m;
}

// The Message-ID SCAN makes of localPost(serial).
std::string localId(int serial) {
    char id[16];
    snprintf(id, sizeof id, "%08d", serial);
    return std::string("<MSGID_2=3A240=2F100_") + id + "@fidonet.org>";
}

std::string tossedId(const std::string& batch, int k) {
    return "<" + batch + "." + std::to_string(k) + "@news.example>";
}

// An rnews batch of `count` articles to `group`, named after `batch`.
void writeBatch(const ScanSite& site, const std::string& batch, const std::string& group,
                int count) {
    std::vector<std::string> articles;
    for (int k = 1; k <= count; ++k) {
        NewsArticle a;
        a.newsgroups = group;
        a.messageId = tossedId(batch, k);
        articles.push_back(a.text());
    }
    site.write("inbound/" + batch, rnewsBatch(articles));
}

std::vector<std::string> sentIds(const ScanSite& site) {
    std::vector<std::string> ids;
    for (const Received& r : site.received("inews"))
        ids.push_back(articleHeader(r.input, "Message-ID"));
    return ids;
}

// The news scan's console summary: what it read and what it sent.
std::string newsSummary(const RunResult& r) {
    size_t from = r.out.find("Scanning news areas:");
    size_t to = r.out.find("Scanning netmail areas:");
    if (from == std::string::npos) return "<no news scan>";
    std::string part = r.out.substr(from, to == std::string::npos ? to : to - from);
    size_t at = part.find(" messages scanned and ");
    if (at == std::string::npos) return "<no summary>";
    size_t start = part.rfind('\n', at) + 1;
    return part.substr(start, part.find(" in ", at) - start);
}

struct Positions {
    uint32_t highest = 0;
    uint32_t highestUid = 0;
    uint32_t highWater = 0;
};

Positions positionsOf(const ScanSite& site, const SiteArea& a) {
    ensureApi();
    Positions p;
    AreaHandle h =
        OpenArea(site.path(a.path), kOpenExisting, (a.squish ? kTypeSquish : kTypeSdm) | kTypeEcho);
    EXPECT_NE(h, nullptr) << a.path;
    if (h == nullptr) return p;
    p.highest = highestMessage(h);
    p.highWater = GetHighWater(h);
    p.highestUid = MessageNumberToUid(h, p.highest);
    CloseArea(h);
    return p;
}

void setHighWater(const ScanSite& site, const SiteArea& a, uint32_t number) {
    ensureApi();
    AreaHandle h =
        OpenArea(site.path(a.path), kOpenExisting, (a.squish ? kTypeSquish : kTypeSdm) | kTypeEcho);
    ASSERT_NE(h, nullptr) << a.path;
    EXPECT_EQ(SetHighWater(h, number), 0);
    CloseArea(h);
}

class TossPosition : public ::testing::Test {
  protected:
    void SetUp() override { setenv("TZ", "UTC", 1); }

    static void run(const ScanSite& site, const std::string& command) {
        RunResult r = command == "TOSS" ? site.toss() : site.scan();
        ASSERT_EQ(r.exitCode, 0) << command << "\n" << r.out << r.err;
    }
};

// {no position setting, POINTMODE, SCANNEDFILE} x {local echomail written
// after the last SCAN, none}, in a Squish and a *.MSG area that already
// hold one message that SCAN sent. Each case: TOSS two articles into the
// area, SCAN, SCAN again.
TEST_F(TossPosition, TossMovesOnlyAPositionThatStoodAtTheEnd) {
    struct Case {
        const char* fault;
        const char* setting;
        SiteArea area;
        bool localPosts;
    } cases[] = {
        {"no setting: the tossed news is held back, local echomail sent", "", kSquishArea, true},
        {"no setting: nothing but the tossed news is new", "", kSquishArea, false},
        {"high-water mark moved past unsent local echomail", kPointMode, kSquishArea, true},
        {"high-water mark left behind the tossed news", kPointMode, kSquishArea, false},
        {"*.MSG: high-water mark moved past unsent local echomail", kPointMode, kMsgArea, true},
        {"*.MSG: high-water mark left behind the tossed news", kPointMode, kMsgArea, false},
        {"last-scanned uid moved past unsent local echomail", kScannedFile, kSquishArea, true},
        {"last-scanned uid left behind the tossed news", kScannedFile, kSquishArea, false},
        {"*.MSG: last-scanned uid moved past unsent local echomail", kScannedFile, kMsgArea, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const std::string setting = c.setting;
        const bool pointMode = setting == kPointMode;
        const bool scannedFile = setting == kScannedFile;
        ScanSite site(std::string(kSiteConfig) + setting);
        site.post(c.area.path, localPost(1), c.area.squish);
        run(site, "SCAN");
        ASSERT_EQ(sentIds(site), std::vector<std::string>{localId(1)});
        // Where SCAN left its position (a *.MSG area's high-water file may
        // have taken number 1 meanwhile).
        const Positions scanned = positionsOf(site, c.area);

        if (c.localPosts) {
            site.post(c.area.path, localPost(2), c.area.squish);
            site.post(c.area.path, localPost(3), c.area.squish);
        }
        const Positions before = positionsOf(site, c.area);
        const std::string lastScannedBefore = scannedFile ? site.read("lastscan.dat") : "";
        writeBatch(site, "batch", c.area.tag, 2);
        run(site, "TOSS");
        ASSERT_FALSE(site.exists("inbound/batch")) << site.log();

        const Positions after = positionsOf(site, c.area);
        ASSERT_EQ(after.highest, before.highest + 2);
        const bool moves = (pointMode || scannedFile) && !c.localPosts;
        if (pointMode) {
            EXPECT_EQ(after.highWater, moves ? after.highest : before.highWater);
        }
        if (!pointMode) {
            EXPECT_EQ(after.highWater, before.highWater);
        }
        if (scannedFile) {
            EXPECT_EQ(site.read("lastscan.dat"),
                      moves ? c.area.tag + " " + std::to_string(after.highestUid) + "\r\n"
                            : lastScannedBefore);
        }

        RunResult r = site.scan();
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        // Without a position setting SCAN never moves the mark, and sends
        // the first message again.
        std::vector<std::string> expected = {localId(1)};
        if (!pointMode && !scannedFile) expected.push_back(localId(1));
        if (c.localPosts) {
            expected.push_back(localId(2));
            expected.push_back(localId(3));
        }
        EXPECT_EQ(sentIds(site), expected);
        // SCAN reads on from where the position stood: after the tossed
        // news when the toss moved it, else over the tossed news too, which
        // it holds back by its origin.
        const uint32_t start =
            moves ? after.highest : (pointMode || scannedFile ? scanned.highest : after.highWater);
        EXPECT_EQ(newsSummary(r), std::to_string(after.highest - start) + " messages scanned and " +
                                      std::to_string(expected.size() - 1) + " messages sent")
            << r.out;
        if (pointMode || scannedFile) {
            // The next SCAN reads nothing new.
            RunResult again = site.scan();
            ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
            EXPECT_EQ(newsSummary(again), "0 messages scanned and 0 messages sent") << again.out;
            EXPECT_EQ(sentIds(site).size(), expected.size());
            const Positions end = positionsOf(site, c.area);
            if (pointMode) {
                EXPECT_EQ(end.highWater, end.highest);
            }
            if (scannedFile) {
                EXPECT_EQ(site.read("lastscan.dat"),
                          c.area.tag + " " + std::to_string(end.highestUid) + "\r\n");
            }
        }
    }
}

// A second toss before the SCAN finds the position behind the area's end
// (the first toss left it there) and leaves it there too.
TEST_F(TossPosition, SecondTossBeforeTheScanKeepsThePosition) {
    for (const char* setting : {kPointMode, kScannedFile}) {
        SCOPED_TRACE(setting);
        const bool pointMode = std::string(setting) == kPointMode;
        ScanSite site(std::string(kSiteConfig) + setting);
        site.post(kSquishArea.path, localPost(1));
        run(site, "SCAN");
        const Positions scanned = positionsOf(site, kSquishArea);
        const std::string lastScanned = pointMode ? "" : site.read("lastscan.dat");

        site.post(kSquishArea.path, localPost(2));
        writeBatch(site, "first", kSquishArea.tag, 1);
        run(site, "TOSS");
        writeBatch(site, "second", kSquishArea.tag, 2);
        run(site, "TOSS");

        const Positions after = positionsOf(site, kSquishArea);
        ASSERT_EQ(after.highest, scanned.highest + 4);
        if (pointMode) {
            EXPECT_EQ(after.highWater, scanned.highest);
        } else {
            EXPECT_EQ(site.read("lastscan.dat"), lastScanned);
        }
        RunResult r = site.scan();
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(sentIds(site), (std::vector<std::string>{localId(1), localId(2)}));
        EXPECT_EQ(newsSummary(r), "4 messages scanned and 1 messages sent") << r.out;
    }
}

// With both settings each position is judged on its own: another program
// may have moved the high-water mark while the last-scanned uid stayed
// behind, or the other way round. Only the one at the end moves.
TEST_F(TossPosition, HighWaterAndLastScannedAreDecidedApart) {
    for (bool highWaterAtEnd : {true, false}) {
        SCOPED_TRACE(highWaterAtEnd ? "high-water mark at the end" : "last-scanned uid at the end");
        ScanSite site(std::string(kSiteConfig) + kPointMode + kScannedFile);
        site.post(kSquishArea.path, localPost(1));
        run(site, "SCAN");
        const Positions scanned = positionsOf(site, kSquishArea);
        site.post(kSquishArea.path, localPost(2));
        const Positions posted = positionsOf(site, kSquishArea);
        if (highWaterAtEnd) {
            setHighWater(site, kSquishArea, posted.highest);
        } else {
            site.write("lastscan.dat", "ALT.TEST " + std::to_string(posted.highestUid) + "\r\n");
        }
        writeBatch(site, "batch", kSquishArea.tag, 2);
        run(site, "TOSS");

        const Positions after = positionsOf(site, kSquishArea);
        EXPECT_EQ(after.highWater, highWaterAtEnd ? after.highest : scanned.highest);
        const uint32_t uid = highWaterAtEnd ? scanned.highestUid : after.highestUid;
        EXPECT_EQ(site.read("lastscan.dat"), "ALT.TEST " + std::to_string(uid) + "\r\n");
    }
}

// An area that has no last-scanned entry is read by SCAN from its first
// message. The toss adds no entry for it (that would hide the local
// echomail already in it), except for an area that was empty.
TEST_F(TossPosition, AreaWithoutLastScannedEntry) {
    ScanSite site(std::string(kSiteConfig) + kScannedFile);
    site.post(kSquishArea.path, localPost(1));
    site.write("lastscan.dat", "OTHER.AREA 7\r\n");
    writeBatch(site, "alt", kSquishArea.tag, 1);
    writeBatch(site, "gateways", kMsgArea.tag, 1);  // a new area
    run(site, "TOSS");
    const Positions gateways = positionsOf(site, kMsgArea);
    EXPECT_EQ(site.read("lastscan.dat"),
              "DE.COMM.GATEWAYS " + std::to_string(gateways.highestUid) + "\r\nOTHER.AREA 7\r\n");

    RunResult r = site.scan();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(sentIds(site), std::vector<std::string>{localId(1)});
    EXPECT_EQ(newsSummary(r), "2 messages scanned and 1 messages sent") << r.out;
}

// SCAN and TOSS in one run: the scan goes first and leaves the positions at
// the end (the last-scanned list still only in memory), so the toss moves
// them past what it writes, and the next SCAN has nothing to read.
TEST_F(TossPosition, ScanAndTossInOneRun) {
    ScanSite site(std::string(kSiteConfig) + kPointMode + kScannedFile);
    site.post(kSquishArea.path, localPost(1));
    writeBatch(site, "batch", kSquishArea.tag, 2);
    RunResult r = site.toss({"SCAN"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(sentIds(site), std::vector<std::string>{localId(1)});

    const Positions after = positionsOf(site, kSquishArea);
    ASSERT_EQ(after.highest, 3u);
    EXPECT_EQ(after.highWater, 3u);
    EXPECT_EQ(site.read("lastscan.dat"), "ALT.TEST " + std::to_string(after.highestUid) + "\r\n");
    RunResult again = site.scan();
    ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_EQ(newsSummary(again), "0 messages scanned and 0 messages sent") << again.out;
}

}  // namespace
}  // namespace tanvik::test
