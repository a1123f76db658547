// A full disk or a bad sector at any moment of a SCAN: each file call that a
// clean run makes fails in turn. The failure is logged with its reason, the
// areas stay readable, and with the run after it every echomail has reached
// INEWS exactly once and the netmail RMAIL once (a KillSent netmail whose
// deletion failed stays behind, marked sent).
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

#include "frame/run.h"
#include "scan_site.h"
#include "support/file_io.h"
#include "support/signals.h"

namespace tanvik::test {
namespace {

// "tanvik SCAN" in this process, in the site, with call `failAt` failing.
uint64_t scanWithFault(const ScanSite& site, uint64_t failAt) {
    char previous[4096];
    if (getcwd(previous, sizeof previous) == nullptr || chdir(site.path("").c_str()) != 0) {
        ADD_FAILURE() << "cannot enter the site";
        return 0;
    }
    const char* argv[] = {"tanvik", "SCAN"};
    {
        CapturedConsole console;
        setFileFault(failAt);
        EXPECT_EQ(tanvikMain(2, argv), 0);
    }
    uint64_t calls = fileCallCount();
    setFileFault(0);
    clearPendingSignal();
    EXPECT_EQ(chdir(previous), 0);
    return calls;
}

PostedMessage echomail(const std::string& serial) {
    PostedMessage m;
    m.subject = "Echo " + serial;
    m.text = echoText("Echomail " + serial + ".\r");
    m.control = "\x01MSGID: 2:240/100 " + serial;
    return m;
}

std::unique_ptr<ScanSite> makeSite() {
    auto site = std::make_unique<ScanSite>(
        "NEWSAREA ALT.TEST\nNEWSAREA DE.COMM.GATEWAYS\nDUPECHECKDIR dupes\n"
        "SCANNEDFILE lastscan.dat\nPOINTMODE\nNETMAIL NETMAIL\n");
    site->post("msgbase/alttest", echomail("00000001"));
    site->post("msgbase/alttest", echomail("00000002"));
    site->post("msgbase/gateways", echomail("00000003"), false);
    PostedMessage netmail;
    netmail.to = "Bob Smith";
    netmail.subject = "Netmail";
    netmail.dest = "2:240/5";
    netmail.attr = "0x180";  // KillSent: deleted once sent
    netmail.control = "\x01MSGID: 2:240/100 00000009";
    netmail.text = "To: bob@example.org\rHello Bob.\r";
    site->post("msgbase/netmail", netmail, false, false);
    return site;
}

TEST(ScanFaults, EveryFailedCallIsReportedAndNoArticleIsPostedTwice) {
    uint64_t calls;
    {
        auto clean = makeSite();
        calls = scanWithFault(*clean, 0);
        ASSERT_EQ(clean->received("inews").size(), 3u);
        ASSERT_EQ(clean->received("rmail").size(), 1u);
    }
    ASSERT_GT(calls, 5u);
    for (uint64_t failAt = 1; failAt <= calls; ++failAt) {
        SCOPED_TRACE("call " + std::to_string(failAt) + " of " + std::to_string(calls));
        auto site = makeSite();
        scanWithFault(*site, failAt);
        std::string log = site->log();
        size_t posted = site->received("inews").size();
        if (posted < 3 || site->area("msgbase/netmail", false, false)->size() > 0) {
            EXPECT_TRUE(contains(log, "  reason: ")) << log;
        }
        scanWithFault(*site, 0);
        std::map<std::string, int> seen;
        for (const Received& r : site->received("inews")) {
            size_t at = r.input.find("Message-ID: ");
            ++seen[r.input.substr(at, r.input.find('\n', at) - at)];
        }
        EXPECT_EQ(seen.size(), 3u) << log;
        for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << id << "\n" << log;
        EXPECT_EQ(site->received("rmail").size(), 1u);
        auto netmail = site->area("msgbase/netmail", false, false);
        ASSERT_TRUE(netmail);
        if (!netmail->empty()) {
            EXPECT_NE(netmail->front().header.attributes & kAttrSent, 0u);
            EXPECT_TRUE(contains(log, "cannot delete message 1")) << log;
        }
        for (const char* area : {"msgbase/alttest", "msgbase/gateways"}) {
            EXPECT_TRUE(site->area(area, std::string(area) == "msgbase/alttest")) << area;
        }
    }
}

}  // namespace
}  // namespace tanvik::test
