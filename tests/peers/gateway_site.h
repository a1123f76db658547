// A scratch gateway site for the tests against the real peers: the
// configuration files, a Squish netmail area, a Squish and a *.MSG echo
// area named after their newsgroups, an inbound, and the areas written and
// read with msgtool as a sysop would.
#pragma once

#include <optional>
#include <string>

#include "test_support.h"

namespace tanvik::test {

// The gated areas; their tags are newsgroup names, one written as a news
// server knows it, one in FidoNet's capitals.
inline constexpr const char* kNetmail = "NETMAIL";
inline constexpr const char* kAltTest = "alt.test";     // Squish
inline constexpr const char* kLinux = "COMP.OS.LINUX";  // *.MSG

// The FidoNet user with a USER entry, and his point's address.
inline constexpr const char* kUserAddress = "2:240/100";
inline constexpr const char* kUserName = "Joe User";

struct FidoMessage {
    std::string from = kUserName;
    std::string to = "All";
    std::string subject = "Test subject";
    std::string orig = kUserAddress;
    std::string dest;     // the gateway when empty
    std::string attr;     // attribute word in hex, msgtool's default when empty
    std::string control;  // kludge lines, each beginning with SOH
    std::string text;     // CR line ends
};

// An echomail text: `body` (LF line ends) followed by a tear line, an origin
// line with the user's address and a SEEN-BY line, with CR line ends.
std::string echoText(const std::string& body);

// A message as msgtool shows it.
struct ShownMessage {
    unsigned long attributes = 0;
    std::string from, to, subject, orig, dest;
    std::string control;  // SOH shown as ^A
    std::string text;     // LF for each CR, 8-bit bytes as \xHH
};

class GatewaySite {
  public:
    // A site in `dir` (created) with the GATEWAY address `gateway`, the SITE
    // name `site`, the user kUserName at kUserAddress, the three areas gated,
    // and the configuration lines `extraConfig`.
    GatewaySite(const std::string& dir, const std::string& gateway, const std::string& site,
                const std::string& extraConfig);

    const std::string& dir() const { return dir_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    const std::string& gateway() const { return gateway_; }

    // Appends the configuration lines `lines` to TANVIK.CFG.
    void configure(const std::string& lines) const;

    // Posts a message into the area with tag `area` with msgtool; the
    // message's number, or 0 (with a test failure) when msgtool failed.
    int post(const std::string& area, const FidoMessage& message) const;
    std::optional<ShownMessage> show(const std::string& area, int number) const;
    // The number of messages in the area (msgtool info), -1 when unreadable.
    int count(const std::string& area) const;

    RunResult run(const std::string& command) const;
    std::string log() const;

  private:
    std::string dir_;
    std::string gateway_;
};

// The value of the kludge `name` in a control text as msgtool shows it,
// from the blank after the colon on ("^AMSGID: 2:240/100 1" gives
// " 2:240/100 1"), nullopt when absent.
std::optional<std::string> shownKludge(const std::string& control, const std::string& name);

}  // namespace tanvik::test
