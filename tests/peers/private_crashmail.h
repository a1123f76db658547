// A private crashmail for one test: its prefs file, inbound, outbound,
// dupe file and log under a directory of the test's scratch directory.
// crashmail runs only for the command it is asked for and leaves nothing
// running. FidoNet packets (FTS-0001 type 2+) are built and read here byte
// for byte, as another node would send them and a link would receive them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace tanvik::test {

class PrivateCrashmail {
  public:
    // Why crashmail cannot run here, "" when it can.
    static std::string unavailable();

    // A prefs file `prefs` written to DIR/crashmail.prefs; `dir` is created
    // with the inbound, outbound and temporary directories the prefs name.
    PrivateCrashmail(const std::string& dir, const std::string& prefs);

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // "crashmail SETTINGS F TOSS NOSECURITY": the packets in INBOUND.
    RunResult toss() const;
    // "crashmail SETTINGS F SCAN": new Local, not Sent echomail out.
    RunResult scan() const;
    std::string log() const;
    // The bytes of every packet in OUTBOUND, in name order.
    std::vector<std::string> outboundPackets() const;

  private:
    RunResult run(const std::string& command, bool noSecurity) const;
    std::string dir_;
};

// One message of a packet, as FTS-0001 packs it.
struct PackedMessage {
    uint16_t origNode = 0, destNode = 0, origNet = 0, destNet = 0;
    uint16_t attributes = 0;
    std::string dateTime = "17 Dec 26  10:00:00";  // "DD Mon YY  HH:MM:SS"
    std::string to, from, subject;
    std::string text;  // CR line ends; echomail begins with "AREA:TAG" and CR
};

struct Packet {
    uint16_t origZone = 0, origNet = 0, origNode = 0, origPoint = 0;
    uint16_t destZone = 0, destNet = 0, destNode = 0, destPoint = 0;
    std::vector<PackedMessage> messages;
};

// A type 2+ packet: the 58-byte header, the packed messages, two NULs.
std::string buildPacket(const Packet& packet);
// The packet read back; nullopt when it is short or malformed.
std::optional<Packet> parsePacket(const std::string& bytes);

// The entries of the lines of an echomail text beginning with `keyword`
// ("SEEN-BY: " or "\x01PATH: "), as "net/node" with the net carried from
// entry to entry and line to line, in order.
std::vector<std::string> netNodeEntries(const std::string& text, const std::string& keyword);

}  // namespace tanvik::test
