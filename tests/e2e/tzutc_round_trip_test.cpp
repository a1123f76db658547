// The zone of a Date across the gateway and back: site B tosses news with
// TZUTC, a FidoNet system passes the messages on with their written dates
// and kludges, and site C scans them out as news. The gateways sit in zones
// of their own (New York and Tokyo), which must play no part: the Date that
// comes out names the moment of the Date that went in, in the writer's zone.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "scan/address_parser.h"
#include "scan_site.h"

namespace tanvik::test {
namespace {

const char* const kEchoAreas = "EchoArea COMP.OS.LINUX msgbase/linux -$\n";

// Each date text on a line of its own in, "TIMESTAMP OFFSET-MINUTES" out,
// as python3's email package reads it (the Date header of a message, or a
// bare date text).
const char* const kDateReader = R"(
import sys
from email import message_from_bytes, policy
from email.utils import parsedate_to_datetime
for raw in sys.stdin.buffer.read().split(b"\0")[:-1]:
    if raw.startswith(b"Date-Text: "):
        d = parsedate_to_datetime(raw[11:].decode())
    else:
        d = message_from_bytes(raw, policy=policy.default)["Date"].datetime
    print(int(d.timestamp()), int(d.utcoffset().total_seconds() // 60))
)";

// The moment and offset of each text, read by the independent decoder.
std::vector<std::string> readDates(const std::vector<std::string>& texts) {
    std::string input;
    for (const std::string& t : texts) input += t + '\0';
    RunResult r = runProgram({"python3", "-c", kDateReader}, "/", input);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < r.out.size()) {
        size_t end = r.out.find('\n', start);
        if (end == std::string::npos) end = r.out.size();
        lines.push_back(r.out.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Sets TZ for the gateway runs that follow and puts the old value back.
class GatewayZone {
  public:
    explicit GatewayZone(const char* tz) {
        if (const char* old = getenv("TZ")) old_ = old;
        setenv("TZ", tz, 1);
    }
    ~GatewayZone() {
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
    }

  private:
    std::optional<std::string> old_;
};

// A written date as msgtool takes it.
std::string writtenText(DosStamp stamp) {
    const DosFields f = decodeDosStamp(stamp);
    char buffer[32];
    snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", f.year, f.month, f.day, f.hour,
             f.minute, f.second);
    return buffer;
}

TEST(TzutcRoundTrip, DateComesBackAsTheSameMomentInTheWritersZone) {
    if (!havePython()) GTEST_SKIP() << "python3 is needed as the independent decoder";
    const std::vector<std::string> dates = {
        "Tue, 15 Dec 2026 08:00:00 +0100", "Tue, 15 Dec 2026 02:00:00 -0500",
        "Tue, 15 Dec 2026 07:00:00 +0000", "Tue, 15 Dec 2026 12:30:00 +0530",
        "Mon, 14 Dec 2026 23:00:00 PDT",   "Tue, 15 Dec 2026 20:45:00 +1345",
    };

    // Site B tosses the articles with TZUTC, in New York.
    std::vector<StoredMessage> tossed;
    {
        GatewayZone zone("EST5EDT,M3.2.0,M11.1.0");
        ScanSite b("NEWSINBOUND inbound/*\nNEWSAREA COMP.OS.LINUX\nTZUTC\n", kEchoAreas);
        std::vector<std::string> articles;
        for (size_t i = 0; i < dates.size(); ++i) {
            NewsArticle a;
            a.newsgroups = "comp.os.linux";
            a.messageId = "<tz" + std::to_string(i) + "@example.org>";
            a.date = dates[i];
            articles.push_back(a.text());
        }
        b.write("inbound/batch", rnewsBatch(articles));
        RunResult toss = b.toss();
        ASSERT_EQ(toss.exitCode, 0) << toss.out << toss.err;
        auto messages = b.area("msgbase/linux", true);
        ASSERT_TRUE(messages);
        ASSERT_EQ(messages->size(), dates.size()) << b.log();
        tossed = *messages;
    }
    const char* const kKludges[] = {"0100", "-0500", "0000", "0530", "-0700", "1345"};
    for (size_t i = 0; i < tossed.size(); ++i) {
        EXPECT_EQ(kludge(tossed[i].control, "TZUTC"), kKludges[i]) << dates[i];
    }

    // A FidoNet system passes them on to site C, in Tokyo, which scans them.
    GatewayZone zone("JST-9");
    ScanSite c("NEWSAREA COMP.OS.LINUX\n", kEchoAreas);
    for (const StoredMessage& m : tossed) {
        PostedMessage p;
        p.subject = m.header.subject;
        p.written = writtenText(m.header.dateWritten);
        p.control = m.control + '\0';
        p.text = echoText("Passed on.\r");
        c.post("msgbase/linux", p);
    }
    RunResult scan = c.scan();
    ASSERT_EQ(scan.exitCode, 0) << scan.out << scan.err;
    auto out = c.received("inews");
    ASSERT_EQ(out.size(), dates.size()) << c.log();

    std::vector<std::string> texts;
    for (const std::string& d : dates) texts.push_back("Date-Text: " + d);
    for (const Received& r : out) texts.push_back(r.input);
    std::vector<std::string> read = readDates(texts);
    ASSERT_EQ(read.size(), 2 * dates.size());
    for (size_t i = 0; i < dates.size(); ++i) {
        EXPECT_EQ(read[dates.size() + i], read[i]) << dates[i] << "\n" << out[i].input;
    }
}

// Without TZUTC at site B nothing is added, and the written date stays the
// gateway's local time, as before.
TEST(TzutcRoundTrip, WithoutTheSettingNoKludge) {
    GatewayZone zone("EST5");
    ScanSite b("NEWSINBOUND inbound/*\nNEWSAREA COMP.OS.LINUX\n", kEchoAreas);
    NewsArticle a;
    a.newsgroups = "comp.os.linux";
    a.messageId = "<plain@example.org>";
    a.date = "Tue, 15 Dec 2026 08:00:00 +0100";
    b.write("inbound/batch", rnewsBatch({a.text()}));
    RunResult toss = b.toss();
    ASSERT_EQ(toss.exitCode, 0) << toss.out << toss.err;
    auto messages = b.area("msgbase/linux", true);
    ASSERT_TRUE(messages);
    ASSERT_EQ(messages->size(), 1u) << b.log();
    EXPECT_EQ((*messages)[0].control.find("TZUTC"), std::string::npos);
    EXPECT_EQ(writtenText((*messages)[0].header.dateWritten), "2026-12-15 02:00:00");
}

}  // namespace
}  // namespace tanvik::test
