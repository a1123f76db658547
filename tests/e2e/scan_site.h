// A scratch gateway site for the end-to-end scan tests: the toss site's
// configuration and areas, FidoNet messages posted with msgtool, and INEWS
// and RMAIL pointing at a recording program that keeps what it receives.
#pragma once

#include <string>
#include <vector>

#include "toss_site.h"

namespace tanvik::test {

// The two netmail areas of the netmail scan tests: *.MSG and Squish.
inline const char* const kNetmailAreas =
    "NetArea NETMAIL msgbase/netmail\n"
    "NetArea NETSQ   msgbase/netsq   -$\n";

// The value of the header line `name` of an article or mail (LF line ends),
// "<none>" when it has none.
inline std::string articleHeader(const std::string& article, const std::string& name) {
    size_t end = article.find("\n\n");
    std::string key = "\n" + name + ": ";
    size_t at = ("\n" + article.substr(0, end)).find(key);
    if (at == std::string::npos) return "<none>";
    size_t start = at + key.size() - 1;
    return article.substr(start, article.find('\n', start) - start);
}

// One FidoNet message as `msgtool post` takes it.
struct PostedMessage {
    std::string from = "Joe Fido";
    std::string to = "All";
    std::string subject = "Hello";
    std::string orig = "2:240/100";  // the address with the site's USER entry
    std::string dest = "2:240/0";
    std::string attr;  // hex, e.g. "0x100"; empty: msgtool's default
    std::string written = "2026-12-15 10:20:30";
    std::string control;  // kludge lines, each beginning with SOH
    std::string text = "Hello, world.\r";
};

// A text with tear and origin lines from `origin` and a SEEN-BY line.
std::string echoText(const std::string& body, const std::string& origin = "2:240/100",
                     const std::string& seenBy = "240/100 101");

// What the recording program received in one run.
struct Received {
    std::vector<std::string> args;
    std::string input;
};

class ScanSite : public TossSite {
  public:
    // The toss site with a USER entry for 2:240/100 (joe, Joe Real), INEWS
    // "./inews -h" and RMAIL "./rmail -t" (the recorders), then `extraConfig`.
    ScanSite(const std::string& extraConfig, const std::string& squishCfg = kDefaultAreas);

    // Posts into the area at `area` (relative to the site) with msgtool;
    // fails the test when msgtool fails.
    void post(const std::string& area, const PostedMessage& message, bool squish = true,
              bool echo = true) const;

    RunResult scan(const std::vector<std::string>& extraArgs = {}) const;

    // Every run of the recorder named `program` ("inews" or "rmail"), in order.
    std::vector<Received> received(const std::string& program) const;
    // The exit code the recorder named `program` gives from now on.
    void setExitCode(const std::string& program, int code) const;
};

}  // namespace tanvik::test
