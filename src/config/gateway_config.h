// The gateway configuration: one field per directive of the configuration
// file, with its default applied once the file has been read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/program_version.h"
#include "msgbase/ftn_address.h"
#include "support/rfc_date.h"

namespace tanvik {

// USER lines (uucpName, realName) and MAILBOX lines (mailboxFile, userName)
// share one layout.
struct UserEntry {
    std::string uucpName;
    std::string realName;
    FtnAddress address;
};

struct MailboxEntry {
    std::string mailboxFile;
    std::string userName;
    FtnAddress address;
};

// AREACHARSET lines: the FidoNet character set of one area.
struct AreaCharsetEntry {
    std::string tag;
    std::string charset;  // a FidoNet identifier as fidoCharsetNamed knows it
};

using TagList = std::vector<std::string>;

// The header size TOSS takes by default (MAXHEADERSIZE): the size INN
// allows for a whole article.
constexpr int32_t kDefaultMaxHeaderSize = 1000000;

enum NameTranslation : int32_t { kNameNone = 0, kNameRealName = 1, kNameAddress = 2 };
enum NntpMode : int32_t { kNntpPost = 0, kNntpIhave = 1 };
constexpr int32_t kDefaultNntpPort = 119;
constexpr int32_t kDefaultNntpTimeout = 60;  // seconds

enum NewsHeaderMode : int32_t { kNewsHeaderDelete = 0, kNewsHeaderKludge = 1, kNewsHeaderText = 2 };

struct GatewayConfig {
    FtnAddress gatewayAddress;
    std::optional<std::string> gatewayDomain;
    std::string site;
    std::string organization = "none";
    std::string tearline{kProgramId};
    std::string rmail = "RMAIL";
    std::string inews = "INEWS";
    std::string newsInbound = ".";
    std::optional<std::string> extractArt;
    int32_t extractSkip = 0;
    int32_t lineLength = 32767;
    int32_t forceRealName = 0;
    int32_t forceUserName = 0;
    int32_t nameTranslation = kNameNone;
    int32_t newsHeader = kNewsHeaderKludge;
    int32_t insertFrom = 0;
    int32_t pointMode = 0;
    // Echomail written by TOSS carries Local, for tossers that export only
    // local messages.
    int32_t localEchoMail = 0;
    int32_t splitSize = 2147483647;  // bytes
    int32_t maxAge = -1;             // seconds; -1 no limit
    int32_t noInewsBug = 0;
    std::string defaultTo;
    std::vector<UserEntry> users;
    std::vector<MailboxEntry> mailboxes;
    TagList netmail;
    TagList newsAreas;
    std::optional<std::string> badArea;
    std::optional<std::string> dupeArea;
    std::vector<TimeZoneEntry> timeZones;
    std::optional<std::string> scannedFile;
    std::optional<std::string> logFile;
    int32_t logLevel = -1;
    int32_t warningLevel = 0;
    int32_t keepDupeIndex = 60;  // days
    std::string squishCfg = "SQUISH.CFG";
    std::optional<std::string> squishSem;
    std::optional<std::string> backupExt;  // "*." followed by the word
    std::optional<std::string> dupeCheckDir;
    int32_t tossDupes = 0;
    int32_t tossBadMsgs = 0;
    // Bytes of header an incoming article or mail may have; a larger one
    // makes it bad (never 0 after reading: 0 means the default).
    int32_t maxHeaderSize = kDefaultMaxHeaderSize;
    // The FidoNet side's character set (CHARSET), its canonical FidoNet
    // identifier; none: bytes cross as they are.
    std::optional<std::string> charset;
    std::vector<AreaCharsetEntry> areaCharsets;
    // What SCAN writes articles and mails in (NEWSCHARSET): a FidoNet
    // identifier, or "PASSTHRU" for the FidoNet bytes as they are.
    std::string newsCharset = "UTF-8";
    // TOSS writes a TZUTC kludge with the article's zone.
    int32_t tzutc = 0;
    // SCAN posts over NNTP to this host (NNTPSERVER host[:port]) instead of
    // running INEWS; none: INEWS.
    std::optional<std::string> nntpServer;
    int32_t nntpPort = kDefaultNntpPort;
    std::optional<std::string> nntpUser;  // AUTHINFO USER
    std::optional<std::string> nntpPass;  // AUTHINFO PASS: never logged
    int32_t nntpMode = kNntpPost;         // POST as a reader, or IHAVE as a feed
    // Seconds to wait for the connection and for each answer of the server.
    int32_t nntpTimeout = kDefaultNntpTimeout;
    // A run that ends normally but leaves work for the next one (a kept
    // batch or mailbox, an article or mail not sent, an area skipped or
    // repaired) exits 1 instead of 0, so that cron notices a stuck site.
    int32_t strictExit = 0;
};

// Reads the gateway configuration file; every error that stops the reading
// is a fatal message.
GatewayConfig readGatewayConfig(const std::string& fileName);

// True when users other than the file's owner can read it: NNTPPASS stands
// in the clear in the configuration file. `mode`, when given, gets the
// file's permission bits.
bool readableByOthers(const std::string& fileName, unsigned* mode = nullptr);

// Removes spaces, tabs, CRs and LFs from both ends.
std::string trimBlanks(std::string_view text);

// zone:net/node[.point]; returns 1 valid, 0 invalid.
int parseFtnAddress(std::string_view text, FtnAddress& out);

}  // namespace tanvik
