/*
 * Checks whether an echomail message is gated and which sender address its header ends up with.
 * The table tests hand decideGating a text with CR line ends, a header whose origAddress holds a
 * marker, and the address of the gateway. The return value says whether to gate, and the header
 * shows which address was read from the origin line. The cases go from the origin line alone, over
 * the SEEN-BY lines after it, to texts with more than one such block, and end with a very long
 * list.
 */
#include "scan/news_scan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tanvik {
namespace {

using namespace std::string_literals;

// Written 2:240/5 in an origin line and 240/5 in a SEEN-BY line; the last number is the point, 0
// for the node itself.
constexpr FtnAddress kGateway = {2, 240, 5, 0};
// The same node with point 1, written 2:240/5.1. SEEN-BY entries hold net and node but no point,
// so they cannot tell this gateway from its node, and the cases expect them to be passed over.
constexpr FtnAddress kPointGateway = {2, 240, 5, 1};
constexpr FtnAddress kAuthor = {2, 240, 100, 0};

TEST(DecideGating, Cases) {
    // Some SEEN-BY rows turn on how numbers are read. 65776/65541 is 240/5 with 65536 added to
    // both numbers, so it names the gateway. In 240/99999999999999999999999 5 the huge node counts
    // as 65535 in its low 16 bits and does not match, but reading goes on, and the bare 5, still
    // of net 240, holds the message back. An entry that cannot be read ends the list instead, so a
    // gateway named after it goes unnoticed and the message is gated.
    const struct {
        const char* name;
        std::string text;
        FtnAddress gateway;
        bool gate;
        // With nullopt the header must keep the address it came with. An address next to a false
        // gate means the origin line was read, and then that address itself or a SEEN-BY entry
        // held the message back.
        std::optional<FtnAddress> address;  // what origAddress becomes
    } cases[] = {
        {"no origin line", "Hi\r--- X\r", kGateway, false, std::nullopt},
        {"no text at all", "", kGateway, false, std::nullopt},
        {"no CR at all", "Hi * Origin: Box (2:240/100)", kGateway, false, std::nullopt},
        {"origin without parentheses", "Hi\r * Origin: Box\r", kGateway, false, std::nullopt},
        {"origin without closing parenthesis", "Hi\r * Origin: Box (2:240/100\r", kGateway, false,
         std::nullopt},
        {"address with a domain", "Hi\r * Origin: Box (2:240/100@fidonet)\r", kGateway, false,
         std::nullopt},
        {"garbage address", "Hi\r * Origin: Box (hello)\r", kGateway, false, std::nullopt},
        {"address part above 65535", "Hi\r * Origin: Box (2:240/65536)\r", kGateway, false,
         std::nullopt},
        {"origin line without a CR after it", "Hi\r * Origin: Box (2:240/100)", kGateway, false,
         std::nullopt},
        {"the gateway's own address", "Hi\r * Origin: Gate (2:240/5)\rSEEN-BY: 240/5\r", kGateway,
         false, FtnAddress{2, 240, 5, 0}},
        {"another address, no SEEN-BY", "Hi\r * Origin: Box (2:240/100)\r", kGateway, true,
         kAuthor},
        {"the last parentheses hold the address", "Hi\r * Origin: Box (old) (2:240/100.7)\r",
         kGateway, true, FtnAddress{2, 240, 100, 7}},
        {"')' before the last '(' reads to the line end", "Hi\r * Origin: a) (2:240/100\r",
         kGateway, true, kAuthor},
        {"origin keyword without the blank after the colon", "Hi\r * Origin:(2:240/100)\r",
         kGateway, true, kAuthor},
        {"the text ends at its first NUL", "Hi\r\0 * Origin: Box (2:240/100)\r"s, kGateway, false,
         std::nullopt},
        {"SEEN-BY names the gateway", "Hi\r * Origin: Box (2:240/100)\rSEEN-BY: 240/5 100\r",
         kGateway, false, kAuthor},
        {"SEEN-BY without the gateway", "Hi\r * Origin: Box (2:240/100)\rSEEN-BY: 240/4 6 241/5\r",
         kGateway, true, kAuthor},
        {"a bare node belongs to the net before it",
         "Hi\r * Origin: Box (2:240/100)\rSEEN-BY: 100/5 240/4 5\r", kGateway, false, kAuthor},
        {"the net carries over to the next SEEN-BY line",
         "Hi\r * Origin: Box (2:240/100)\rSEEN-BY: 240/1 2\rSEEN-BY: 3 5\r", kGateway, false,
         kAuthor},
        {"a bare node before any net is of net 0",
         "Hi\r * Origin: Box (2:240/100)\rSEEN-BY: 5 241/5\r", kGateway, true, kAuthor},
        {"'/' without a node ends the reading: gate",
         "Hi\r * Origin: Box (2:240/100)\rSEEN-BY: 240/ 5\r", kGateway, true, kAuthor},
        {"non-numbers end the reading", "Hi\r * Origin: Box (2:240/100)\rSEEN-BY: abc 240/5\r",
         kGateway, true, kAuthor},
        {"a kludge line after SEEN-BY ends the reading",
         "Hi\r * Origin: Box (2:240/100)\rSEEN-BY: 240/1\r\x01PATH: 240/5\r", kGateway, true,
         kAuthor},
        {"numbers compare by their low 16 bits",
         "Hi\r * Origin: Box (2:240/100)\rSEEN-BY: 65776/65541\r", kGateway, false, kAuthor},
        {"a number too large for any type reads as all ones",
         "Hi\r * Origin: Box (2:240/100)\rSEEN-BY: 240/99999999999999999999999 5\r", kGateway,
         false, kAuthor},
        {"SEEN-BY before the origin line is not read",
         "Hi\rSEEN-BY: 240/5\r * Origin: Box (2:240/100)\r", kGateway, true, kAuthor},
        {"a point gateway does not look at SEEN-BY",
         "Hi\r * Origin: Box (2:240/100)\rSEEN-BY: 240/5\r", kPointGateway, true, kAuthor},
        {"a point gateway holds back its own address", "Hi\r * Origin: Gate (2:240/5.1)\r",
         kPointGateway, false, kPointGateway},
    };
    for (const auto& c : cases) {
        MsgHeader header;
        // No case text holds 9:9/9.9, so finding it afterwards shows that origAddress was left
        // alone.
        header.origAddress = {9, 9, 9, 9};
        EXPECT_EQ(decideGating(c.text, header, c.gateway), c.gate) << c.name;
        EXPECT_EQ(header.origAddress, c.address.value_or(FtnAddress{9, 9, 9, 9})) << c.name;
    }
}

// The origin line and SEEN-BY lines that count are those of the trailer at
// the end of the text: a tear, origin and SEEN-BY block written inside the
// text is text, whoever's address it names.
TEST(DecideGating, TheTrailerSpeaksForTheMessage) {
    // Names a point of the gateway's node and a SEEN-BY without the gateway. Taken for the
    // trailer, it would gate a tossed article once more and give a remote message the wrong
    // sender.
    const std::string fake = "--- \r * Origin: x (2:240/5.1)\rSEEN-BY: 1/1\r";
    // Names the gateway itself; taken for the trailer, it would hold back a local user's message.
    const std::string fakeGateway = "--- \r * Origin: x (2:240/5)\rSEEN-BY: 1/1\r";
    const FtnAddress remote = {2, 999, 1, 0};
    const struct {
        const char* name;
        std::string text;
        bool gate;
        // Each text here has an origin line that counts, so no optional is needed.
        FtnAddress address;  // what origAddress becomes
    } cases[] = {
        {"a remote trailer after a fake block of a local point",
         "Newsgroups: a.b,c.d,e.f\rHi\r" + fake +
             "more\r--- R\r * Origin: Far (2:999/1)\rSEEN-BY: 999/1\r\x01PATH: 999/1\r",
         true, remote},
        {"the gateway's trailer after a fake block (a tossed article)",
         "Hi\r" + fake + "--- G\r * Origin: Gate (2:240/5)\rSEEN-BY: 240/5\r", false,
         FtnAddress{2, 240, 5, 0}},
        {"a local user's trailer after a fake block of the gateway's address",
         "Hi\r" + fakeGateway + "--- L\r * Origin: Joe (2:240/100)\rSEEN-BY: 240/100\r", true,
         kAuthor},
        {"the trailer's SEEN-BY names the gateway, the fake one does not",
         "Hi\r * Origin: x (2:999/1)\rSEEN-BY: 1/1\r--- R\r * Origin: Far (2:999/1)\r"
         "SEEN-BY: 999/1 240/5\r",
         false, remote},
        {"a fake SEEN-BY naming the gateway inside the text is not read",
         "Hi\r * Origin: x (2:999/1)\rSEEN-BY: 240/5\r--- R\r * Origin: Far (2:999/1)\r"
         "SEEN-BY: 999/1\r",
         true, remote},
        {"the last of two origin lines counts",
         "Hi\r * Origin: Box (2:240/5)\r * Origin: Other (2:240/100)\r", true, kAuthor},
        {"a trailer with CR LF line ends after a fake block with CR ones",
         "Hi\r" + fake + "--- R\r\n * Origin: Far (2:999/1)\r\nSEEN-BY: 999/1\r\n", true, remote},
        {"a trailer after a soft return", "Hi\r" + fake + "--- R\r\x8d * Origin: Far (2:999/1)\r",
         true, remote},
        {"a fake block in a kludge line is no origin line",
         "Hi\r\x01X\r * Origin: Far (2:999/1)\r\x01 * Origin: x (2:240/5.1)\r", true, remote},
    };
    for (const auto& c : cases) {
        MsgHeader header;
        header.origAddress = {9, 9, 9, 9};
        EXPECT_EQ(decideGating(c.text, header, kGateway), c.gate) << c.name;
        EXPECT_EQ(header.origAddress, c.address) << c.name;
    }
}

TEST(DecideGating, MegabyteOfSeenBy) {
    // A megabyte of SEEN-BY entries is read to its end: the gateway stands last.
    std::string text = "Hi\r * Origin: Box (2:240/100)\rSEEN-BY:";
    while (text.size() < (1u << 20)) text += " 240/1 2 3 4\rSEEN-BY:";
    MsgHeader header;
    EXPECT_TRUE(decideGating(text, header, kGateway));
    // Completes the last line as SEEN-BY: 5. The bare 5 takes net 240 from the line before and so
    // reads as 240/5: one entry behind some 50,000 lines turns the result.
    text += " 5\r";
    EXPECT_FALSE(decideGating(text, header, kGateway));
}

}  // namespace
}  // namespace tanvik
