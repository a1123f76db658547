/*
 * Reads the gateway's configuration file into a GatewayConfig. Each line loses its comment, its
 * first word is looked up in a table of directives, and the row found tells one switch how to
 * check the argument and where to store it. Values gather in a struct of optionals, so that a
 * repeated directive can be told from a first one. Only after the last line are they moved into
 * the result, with defaults for what is absent. A bad argument ends the reading, so a caller never
 * gets a half-filled configuration.
 */
#include "config/gateway_config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "config/line_reader.h"
#include "log/log.h"
#include "mime/charset_conversion.h"

namespace tanvik {

namespace {

constexpr int kMsgPasswordReadable = 138;  // configuration file

// What the file gave; a field without a value was not given (yet), which is
// how a second occurrence of a single-valued directive is noticed.
struct Given {
    std::optional<FtnAddress> gatewayAddress;
    std::optional<std::string> gatewayDomain;
    std::optional<std::string> site, organization, tearline, rmail, inews, newsInbound, extractArt,
        defaultTo, badArea, dupeArea, scannedFile, logFile, squishCfg, squishSem, backupExt,
        dupeCheckDir, charset, newsCharset, nntpHost, nntpUser, nntpPass;
    std::optional<int32_t> nntpPort, nntpMode, nntpTimeout;
    std::optional<int32_t> extractSkip, lineLength, forceRealName, forceUserName, nameTranslation,
        newsHeader, insertFrom, pointMode, localEchoMail, splitSize, maxAge, noInewsBug, logLevel,
        warningLevel, keepDupeIndex, tossDupes, tossBadMsgs, maxHeaderSize, tzutc;
    std::optional<int32_t> strictExit;
    std::vector<UserEntry> users;
    std::vector<MailboxEntry> mailboxes;
    TagList netmail, newsAreas;
    std::vector<TimeZoneEntry> timeZones;
    std::vector<AreaCharsetEntry> areaCharsets;
};

// How a directive's argument is read. readDirective switches on it to parse, alreadyGiven to find
// the field that shows a repeat, and isRepeatable to exempt the forms that fill lists, so a new
// form has to be considered in all three.
enum class Form {
    Gateway,
    Word,
    Text,
    Flag,
    Number,
    Choice,
    User,
    Mailbox,
    Netmail,
    NewsArea,
    TimeZone,
    Charset,
    AreaCharset,
    NntpServer
};

// A choice is stored as its position in its list, while finish takes the defaults from enumerators
// such as kNameNone, so the order here has to agree with those enumerations. The closing nullptr
// ends the search in readDirective.
const char* const kNameTranslationChoices[] = {"NONE", "REALNAME", "ADDRESS", nullptr};
const char* const kNewsHeaderChoices[] = {"DELETE", "KLUDGE", "TEXT", nullptr};
const char* const kNntpModeChoices[] = {"POST", "IHAVE", nullptr};

constexpr int32_t kNoMax = std::numeric_limits<int32_t>::max();

// One row of the directive table. Which member pointer must be set depends on the form; the
// repeatable forms and GATEWAY need neither. min and max bound the number as written in the file,
// and scale is applied after that check.
struct Directive {
    const char* keyword;
    Form form;
    std::optional<std::string> Given::*text = nullptr;  // Word and Text
    std::optional<int32_t> Given::*number = nullptr;    // Flag, Number, Choice
    int32_t min = 0;
    int32_t max = kNoMax;
    int32_t scale = 1;
    const char* const* choices = nullptr;
    const char* prefix = "";  // put in front of a stored word
};

// Keywords match without regard to case. Choice rows leave min and max at 0, because readDirective
// looks only at their choices. NNTPSERVER carries nntpHost for alreadyGiven alone, as
// readNntpServer stores the host itself.
const Directive kDirectives[] = {
    {"GATEWAY", Form::Gateway},
    {"SITE", Form::Word, &Given::site},
    {"ORGANIZATION", Form::Text, &Given::organization},
    {"TEARLINE", Form::Text, &Given::tearline},
    {"RMAIL", Form::Text, &Given::rmail},
    {"INEWS", Form::Text, &Given::inews},
    {"NEWSINBOUND", Form::Word, &Given::newsInbound},
    {"EXTRACTART", Form::Text, &Given::extractArt},
    {"EXTRACTSKIP", Form::Number, nullptr, &Given::extractSkip, 0},
    {"LINELENGTH", Form::Number, nullptr, &Given::lineLength, 10, 16384},
    {"FORCEREALNAME", Form::Flag, nullptr, &Given::forceRealName},
    {"FORCEUSERNAME", Form::Flag, nullptr, &Given::forceUserName},
    {"NAMETRANSLATION", Form::Choice, nullptr, &Given::nameTranslation, 0, 0, 1,
     kNameTranslationChoices},
    {"NEWSHEADER", Form::Choice, nullptr, &Given::newsHeader, 0, 0, 1, kNewsHeaderChoices},
    {"INSERTFROM", Form::Flag, nullptr, &Given::insertFrom},
    {"POINTMODE", Form::Flag, nullptr, &Given::pointMode},
    {"LOCALECHOMAIL", Form::Flag, nullptr, &Given::localEchoMail},
    {"SPLITSIZE", Form::Number, nullptr, &Given::splitSize, 8, 2097151, 1024},
    {"MAXAGE", Form::Number, nullptr, &Given::maxAge, 1, 10000, 86400},
    {"NOINEWSBUG", Form::Flag, nullptr, &Given::noInewsBug},
    {"DEFAULTTO", Form::Text, &Given::defaultTo},
    {"USER", Form::User},
    {"MAILBOX", Form::Mailbox},
    {"NETMAIL", Form::Netmail},
    {"NEWSAREA", Form::NewsArea},
    {"BADAREA", Form::Word, &Given::badArea},
    {"DUPEAREA", Form::Word, &Given::dupeArea},
    {"TIMEZONE", Form::TimeZone},
    {"SCANNEDFILE", Form::Word, &Given::scannedFile},
    {"LOGFILE", Form::Word, &Given::logFile},
    {"LOGLEVEL", Form::Number, nullptr, &Given::logLevel, 0},
    {"WARNINGLEVEL", Form::Number, nullptr, &Given::warningLevel, 0},
    {"KEEPDUPEINDEX", Form::Number, nullptr, &Given::keepDupeIndex, 1, 10000},
    {"SQUISHCFG", Form::Word, &Given::squishCfg},
    {"SQUISHSEM", Form::Word, &Given::squishSem},
    {"BACKUPEXT", Form::Word, &Given::backupExt, nullptr, 0, kNoMax, 1, nullptr, "*."},
    {"DUPECHECKDIR", Form::Word, &Given::dupeCheckDir},
    {"TOSSDUPES", Form::Flag, nullptr, &Given::tossDupes},
    {"TOSSBADMSGS", Form::Flag, nullptr, &Given::tossBadMsgs},
    {"MAXHEADERSIZE", Form::Number, nullptr, &Given::maxHeaderSize, 0},
    {"CHARSET", Form::Charset, &Given::charset},
    {"AREACHARSET", Form::AreaCharset},
    {"NEWSCHARSET", Form::Charset, &Given::newsCharset},
    {"TZUTC", Form::Flag, nullptr, &Given::tzutc},
    {"NNTPSERVER", Form::NntpServer, &Given::nntpHost},
    {"NNTPUSER", Form::Word, &Given::nntpUser},
    {"NNTPPASS", Form::Word, &Given::nntpPass},
    {"NNTPMODE", Form::Choice, nullptr, &Given::nntpMode, 0, 0, 1, kNntpModeChoices},
    {"NNTPTIMEOUT", Form::Number, nullptr, &Given::nntpTimeout, 1, 3600},
    {"STRICTEXIT", Form::Flag, nullptr, &Given::strictExit},
};

// These forms collect into lists, so a second line is another entry and not a repeat to report.
bool isRepeatable(Form form) {
    return form == Form::User || form == Form::Mailbox || form == Form::Netmail ||
           form == Form::NewsArea || form == Form::TimeZone || form == Form::AreaCharset;
}

// The place being read, for the messages.
struct Where {
    const std::string& fileName;
    int line;
    std::string keyword;  // as written in the file
};

// The throw keeps the [[noreturn]] promise, on which callers rely: they go on to use values that
// hold only if the check passed.
[[noreturn]] void invalidDirective(const Where& at) {
    logMessage(6, at.keyword.c_str(), at.fileName.c_str(), at.line);
    throw FatalError(6);  // not reached: message 6 is fatal
}

// For a number that parses but lies outside its range; a word that is no number goes to
// invalidDirective.
[[noreturn]] void invalidParameter(const Where& at, int32_t value) {
    logMessage(7, static_cast<int>(value), at.fileName.c_str(), at.line);
    throw FatalError(7);
}

[[noreturn]] void invalidAddress(const Where& at, std::string_view word) {
    std::string text(word);
    logMessage(4, text.c_str(), at.fileName.c_str(), at.line);
    throw FatalError(4);
}

// Exactly one word and nothing but white space after it.
std::string oneWord(const Where& at, std::string_view arg) {
    // arg is the function's own copy of the view, so taking a word from it does not move the
    // caller's. Whatever is left must be blank, which makes "a b" an error and not a silent "a".
    std::string_view word = takeWord(arg);
    if (word.empty() || !onlyWhiteSpace(arg)) invalidDirective(at);
    return std::string(word);
}

// A signed decimal (base 10) or C-style (base 0: octal with a leading 0,
// hexadecimal with 0x) integer filling the whole word. Values beyond 32 bits
// are not numbers.
bool parseInteger(std::string_view word, int base, int32_t& value) {
    if (word.empty()) return false;
    std::string text(word);
    const char* first = text.c_str();
    // strtoll would skip leading blanks itself, so a digit is demanded right after at most one
    // sign: "-60" passes, while "+-5" and a lone "-" do not.
    char c = *first == '+' || *first == '-' ? first[1] : first[0];
    if (c < '0' || c > '9') return false;  // no blanks or a second sign
    char* end = nullptr;
    errno = 0;
    // In base 0, "0x3C" gives 60 and "010" gives 8; in base 10, "010" gives 10, and "0x3C" stops
    // at the x and is refused below.
    long long v = strtoll(first, &end, base);
    if (errno != 0 || *end != '\0') return false;
    // The range is checked in the wider type, since a cast done first would fold 4294967297 to 1.
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        return false;
    value = static_cast<int32_t>(v);
    return true;
}

bool isLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Takes an address and an optional domain of at most 8 characters that starts with a letter.
// Nothing is stored until both have passed.
void readGateway(const Where& at, std::string_view arg, Given& given) {
    std::string_view rest = arg;
    std::string_view address = takeWord(rest);
    std::string_view domain = takeWord(rest);
    if (address.empty() || !onlyWhiteSpace(rest)) invalidDirective(at);
    FtnAddress parsed;
    if (!parseFtnAddress(address, parsed)) invalidAddress(at, address);
    if (!domain.empty()) {
        if (domain.size() > 8 || !isLetter(domain[0])) {
            std::string text(domain);
            logMessage(5, text.c_str(), at.fileName.c_str(), at.line);
            throw FatalError(5);
        }
        given.gatewayDomain = std::string(domain);
    }
    given.gatewayAddress = parsed;
}

// USER and MAILBOX: address, word, text.
template <typename Entry>
void readAddressLine(const Where& at, std::string_view arg, std::vector<Entry>& list,
                     std::string Entry::*second, std::string Entry::*third) {
    // The member pointers let one reader serve both entry types: for USER the word is uucpName and
    // the text realName, for MAILBOX they are mailboxFile and userName.
    std::string_view rest = arg;
    std::string_view address = takeWord(rest);
    std::string_view word = takeWord(rest);
    // Covers a missing address too, as the words are taken in order.
    if (word.empty()) invalidDirective(at);
    Entry entry;
    entry.*second = std::string(word);
    if (!parseFtnAddress(address, entry.address)) invalidAddress(at, address);
    std::string text = trimBlanks(rest);
    if (text.empty()) invalidDirective(at);
    entry.*third = std::move(text);
    list.push_back(std::move(entry));
}

void readTimeZone(const Where& at, std::string_view arg, Given& given) {
    std::string_view rest = arg;
    std::string_view name = takeWord(rest);
    std::string_view number = takeWord(rest);
    int32_t offset = 0;
    // Base 0 lets the offset be octal or hexadecimal as well, so "0060" is 48.
    if (number.empty() || !onlyWhiteSpace(rest) || !parseInteger(number, 0, offset))
        invalidDirective(at);
    if (offset < -720 || offset > 720) invalidParameter(at, offset);
    given.timeZones.push_back({std::string(name), offset});
}

// A FidoNet character set name, kept as its canonical identifier; NEWSCHARSET
// also takes PASSTHRU.
std::string charsetWord(const Where& at, std::string_view word, bool passThruAllowed) {
    // Taken before the lookup and returned in capitals whatever the case in the file, so later
    // code can compare it exactly.
    if (passThruAllowed && equalsIgnoreCase(word, "PASSTHRU")) return "PASSTHRU";
    std::optional<FidoCharset> charset = fidoCharsetNamed(word);
    if (!charset) invalidDirective(at);
    return charset->identifier;
}

void readAreaCharset(const Where& at, std::string_view arg, Given& given) {
    std::string_view rest = arg;
    std::string_view tag = takeWord(rest);
    std::string_view name = takeWord(rest);
    if (name.empty() || !onlyWhiteSpace(rest)) invalidDirective(at);
    // The tag is stored without a check against the area table; warnUnknownAreaCharsets does that
    // once both have been read.
    given.areaCharsets.push_back({std::string(tag), charsetWord(at, name, false)});
}

// NNTPSERVER host[:port]; an IPv6 address with a port stands in brackets
// ("[::1]:119"), one without brackets is all host.
void readNntpServer(const Where& at, const std::string& word, Given& given) {
    std::string host = word;
    // Views into word and not into host, so it stays valid while host is cut down and moved.
    std::string_view port;
    if (!word.empty() && word.front() == '[') {
        size_t close = word.find(']');
        if (close == std::string::npos) invalidDirective(at);
        host = word.substr(1, close - 1);
        std::string_view rest = std::string_view(word).substr(close + 1);
        // After the bracket only a colon and a port may follow; "[::1]" alone leaves nntpPort
        // untouched.
        if (!rest.empty()) {
            if (rest.front() != ':') invalidDirective(at);
            port = rest.substr(1);
            if (port.empty()) invalidDirective(at);
        }
    } else if (size_t colon = word.find(':');
               colon != std::string::npos && word.find(':', colon + 1) == std::string::npos) {
        // Exactly one colon splits the word: "news:8119" gives host "news" and port 8119, while
        // "::1" has two and stays whole as the host.
        host = word.substr(0, colon);
        port = std::string_view(word).substr(colon + 1);
        if (port.empty()) invalidDirective(at);
    }
    if (host.empty()) invalidDirective(at);
    if (!port.empty()) {
        int32_t number = 0;
        // Base 10 keeps a leading zero from meaning octal: "0119" is 119.
        if (!parseInteger(port, 10, number)) invalidDirective(at);
        if (number < 1 || number > 65535) invalidParameter(at, number);
        given.nntpPort = number;
    }
    given.nntpHost = std::move(host);
}

// The NNTP password stands in the clear in the configuration file: say so
// when users other than the owner can read it.
void warnReadablePassword(const std::string& fileName, const Given& given) {
    if (given.nntpPass && readableByOthers(fileName)) {
        logMessage(kMsgPasswordReadable, fileName.c_str());
    }
}

// Looks through the row's member pointer to see whether its field holds a value. A row must
// therefore set text for the string forms and number for the numeric ones; going through a null
// member pointer is undefined.
bool alreadyGiven(const Directive& d, const Given& given) {
    switch (d.form) {
        case Form::Gateway:
            return given.gatewayAddress.has_value();
        case Form::Word:
        case Form::Text:
        case Form::Charset:
        case Form::NntpServer:
            return (given.*d.text).has_value();
        case Form::Flag:
        case Form::Number:
        case Form::Choice:
            return (given.*d.number).has_value();
        // Only the repeatable forms are left, and the caller has already exempted them.
        default:
            return false;
    }
}

// Checks one directive's argument and stores it in given. Failures leave by an exception, so a
// field is written only with a value that passed; a value already there is replaced.
void readDirective(const Directive& d, const Where& at, std::string_view arg, Given& given) {
    switch (d.form) {
        case Form::Gateway:
            readGateway(at, arg, given);
            break;
        case Form::Word:
            // BACKUPEXT is the one row with a prefix: "bak" is stored as "*.bak".
            given.*d.text = d.prefix + oneWord(at, arg);
            break;
        case Form::Text: {
            std::string text = trimBlanks(arg);
            if (text.empty()) invalidDirective(at);
            given.*d.text = std::move(text);
            break;
        }
        case Form::Flag:
            // A flag takes no argument: its presence means 1, and no spelling turns it back to 0.
            if (!trimBlanks(arg).empty()) invalidDirective(at);
            given.*d.number = 1;
            break;
        case Form::Number: {
            int32_t value = 0;
            if (!parseInteger(oneWord(at, arg), 10, value)) invalidDirective(at);
            if (value < d.min || value > d.max) invalidParameter(at, value);
            // The row's maximum keeps the product within 32 bits: SPLITSIZE 2097151 times 1024 is
            // 2147482624, and MAXAGE 10000 times 86400 is 864000000.
            given.*d.number = value * d.scale;
            break;
        }
        case Form::Choice: {
            std::string word = oneWord(at, arg);
            int32_t index = 0;
            // Stops at a match or at the closing nullptr, which the next test tells apart: for
            // NEWSHEADER, "TEXT" ends at index 2 and an unknown word at 3.
            while (d.choices[index] != nullptr && !equalsIgnoreCase(word, d.choices[index]))
                ++index;
            if (d.choices[index] == nullptr) invalidDirective(at);
            given.*d.number = index;
            break;
        }
        case Form::User:
            readAddressLine(at, arg, given.users, &UserEntry::uucpName, &UserEntry::realName);
            break;
        case Form::Mailbox:
            readAddressLine(at, arg, given.mailboxes, &MailboxEntry::mailboxFile,
                            &MailboxEntry::userName);
            break;
        case Form::Netmail:
            given.netmail.push_back(oneWord(at, arg));
            break;
        case Form::NewsArea:
            given.newsAreas.push_back(oneWord(at, arg));
            break;
        case Form::TimeZone:
            readTimeZone(at, arg, given);
            break;
        case Form::Charset:
            // CHARSET and NEWSCHARSET share this form; the row's member pointer tells them apart,
            // and only NEWSCHARSET may be PASSTHRU.
            given.*d.text = charsetWord(at, oneWord(at, arg), d.text == &Given::newsCharset);
            break;
        case Form::AreaCharset:
            readAreaCharset(at, arg, given);
            break;
        case Form::NntpServer:
            readNntpServer(at, oneWord(at, arg), given);
            break;
    }
}

template <typename T>
T valueOr(std::optional<T>& given, T fallback) {
    // Moves the value out, so each optional is good for one call. Both arguments must agree on T,
    // hence the casts on enumerators and the std::string around literals in finish.
    return given ? std::move(*given) : std::move(fallback);
}

// Turns the gathered values into the final configuration. It moves them out of g, so it has to run
// once and last. Optionals moved across without valueOr stay empty when not given, which leaves
// that case to their users.
GatewayConfig finish(const std::string& fileName, Given& g) {
    // Address and site are the two settings without a default. Messages 8 and 9 must not return,
    // as both optionals are dereferenced just below.
    if (!g.gatewayAddress) logMessage(8, fileName.c_str());
    if (!g.site) logMessage(9, fileName.c_str());
    GatewayConfig c;
    c.gatewayAddress = *g.gatewayAddress;
    c.gatewayDomain = std::move(g.gatewayDomain);
    c.site = std::move(*g.site);
    c.organization = valueOr(g.organization, std::string("none"));
    c.tearline = valueOr(g.tearline, std::string(kProgramId));
    c.rmail = valueOr(g.rmail, std::string("RMAIL"));
    c.inews = valueOr(g.inews, std::string("INEWS"));
    c.newsInbound = valueOr(g.newsInbound, std::string("."));
    c.extractArt = std::move(g.extractArt);
    c.extractSkip = valueOr(g.extractSkip, 0);
    // Lies above the 16384 that LINELENGTH accepts, so only an absent directive gives it.
    c.lineLength = valueOr(g.lineLength, 32767);
    c.forceRealName = valueOr(g.forceRealName, 0);
    c.forceUserName = valueOr(g.forceUserName, 0);
    c.nameTranslation = valueOr(g.nameTranslation, static_cast<int32_t>(kNameNone));
    c.newsHeader = valueOr(g.newsHeader, static_cast<int32_t>(kNewsHeaderKludge));
    c.insertFrom = valueOr(g.insertFrom, 0);
    c.pointMode = valueOr(g.pointMode, 0);
    c.localEchoMail = valueOr(g.localEchoMail, 0);
    c.splitSize = valueOr(g.splitSize, 2147483647);
    // MAXAGE accepts nothing below 1, so -1 can only mean that it was not given; logLevel below
    // uses -1 in the same way, its minimum being 0.
    c.maxAge = valueOr(g.maxAge, -1);
    c.noInewsBug = valueOr(g.noInewsBug, 0);
    c.defaultTo = valueOr(g.defaultTo, std::string());
    c.users = std::move(g.users);
    c.mailboxes = std::move(g.mailboxes);
    c.netmail = std::move(g.netmail);
    c.newsAreas = std::move(g.newsAreas);
    c.badArea = std::move(g.badArea);
    c.dupeArea = std::move(g.dupeArea);
    c.timeZones = std::move(g.timeZones);
    c.scannedFile = std::move(g.scannedFile);
    c.logFile = std::move(g.logFile);
    c.logLevel = valueOr(g.logLevel, -1);
    c.warningLevel = valueOr(g.warningLevel, 0);
    c.keepDupeIndex = valueOr(g.keepDupeIndex, 60);
    c.squishCfg = valueOr(g.squishCfg, std::string("SQUISH.CFG"));
    c.squishSem = std::move(g.squishSem);
    c.backupExt = std::move(g.backupExt);
    c.dupeCheckDir = std::move(g.dupeCheckDir);
    c.tossDupes = valueOr(g.tossDupes, 0);
    c.tossBadMsgs = valueOr(g.tossBadMsgs, 0);
    c.maxHeaderSize = valueOr(g.maxHeaderSize, 0);
    // Zero, whether written in the file or defaulted above, selects the built-in limit.
    if (c.maxHeaderSize == 0) c.maxHeaderSize = kDefaultMaxHeaderSize;
    c.charset = std::move(g.charset);
    c.areaCharsets = std::move(g.areaCharsets);
    c.newsCharset = valueOr(g.newsCharset, std::string("UTF-8"));
    c.tzutc = valueOr(g.tzutc, 0);
    c.strictExit = valueOr(g.strictExit, 0);
    c.nntpServer = std::move(g.nntpHost);
    c.nntpPort = valueOr(g.nntpPort, kDefaultNntpPort);
    c.nntpUser = std::move(g.nntpUser);
    c.nntpPass = std::move(g.nntpPass);
    c.nntpMode = valueOr(g.nntpMode, static_cast<int32_t>(kNntpPost));
    c.nntpTimeout = valueOr(g.nntpTimeout, kDefaultNntpTimeout);
    if (c.users.empty()) logMessage(10, fileName.c_str());
    if (c.mailboxes.empty()) logMessage(11, fileName.c_str());
    if (c.netmail.empty()) logMessage(12, fileName.c_str());
    if (c.newsAreas.empty()) logMessage(13, fileName.c_str());
    return c;
}

}  // namespace

GatewayConfig readGatewayConfig(const std::string& fileName) {
    LineReader reader;
    if (!reader.open(fileName)) logFailure(reader.error(), 21, fileName.c_str());
    Given given;
    std::string piece;
    for (;;) {
        int r = reader.next(piece);
        if (r < 0) logFailure(reader.error(), 22, fileName.c_str());
        if (r <= 0) break;
        std::string_view rest = cutComment(piece);
        std::string_view keyword = takeWord(rest);
        if (keyword.empty()) continue;
        // The keyword is copied because the view points into piece, which the next read
        // overwrites.
        Where at{fileName, reader.lineNumber(), std::string(keyword)};
        const Directive* directive = nullptr;
        for (const Directive& d : kDirectives) {
            if (equalsIgnoreCase(keyword, d.keyword)) {
                directive = &d;
                break;
            }
        }
        if (directive == nullptr) {
            logMessage(3, at.keyword.c_str(), fileName.c_str(), at.line);
            continue;
        }
        // Asked before readDirective stores anything, since afterwards every single-valued field
        // would look given. Where logMessage returns, the later line replaces the earlier.
        if (!isRepeatable(directive->form) && alreadyGiven(*directive, given))
            logMessage(15, at.keyword.c_str(), fileName.c_str(), at.line);
        readDirective(*directive, at, skipWhiteSpace(rest), given);
    }
    reader.close();
    // Waits for the last line, as NNTPPASS may stand anywhere, and comes before finish, which
    // moves the password out.
    warnReadablePassword(fileName, given);
    return finish(fileName, given);
}

// True when the group or others have the read bit: 0640 gives true, 0600 false. A failed stat
// gives false and leaves mode untouched; otherwise mode, when asked for, gets the permission bits.
bool readableByOthers(const std::string& fileName, unsigned* mode) {
    struct stat st;
    if (::stat(fileName.c_str(), &st) != 0) return false;
    if (mode != nullptr) *mode = static_cast<unsigned>(st.st_mode & 07777);
    return (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

// Returns a copy of its own, with blanks inside the text kept. Text of nothing but blanks gives an
// empty string, as the second loop stops where the first one ended.
std::string trimBlanks(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    size_t first = 0;
    size_t last = text.size();
    while (first < last && blank(text[first])) ++first;
    while (last > first && blank(text[last - 1])) --last;
    return std::string(text.substr(first, last - first));
}

// Parses zone:net/node with an optional .point, so "2:240/5.1" gives 2, 240, 5 and 1. Returns 1 on
// success, else 0 with out untouched, because the parts gather in a local first.
int parseFtnAddress(std::string_view text, FtnAddress& out) {
    size_t pos = 0;
    // White space, then an unsigned decimal number of 16 bits.
    auto number = [&](uint16_t& value) {
        while (pos < text.size() && isWhiteSpace(text[pos])) ++pos;
        size_t start = pos;
        uint32_t v = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            v = v * 10 + static_cast<uint32_t>(text[pos] - '0');
            // Tested after each digit, so v never exceeds 655359 and cannot wrap however long the
            // number is: 65535 passes, 65536 fails.
            if (v > 0xFFFF) return false;
            ++pos;
        }
        if (pos == start) return false;
        value = static_cast<uint16_t>(v);
        return true;
    };
    auto separator = [&](char c) {
        if (pos >= text.size() || text[pos] != c) return false;
        ++pos;
        return true;
    };
    FtnAddress a;
    if (!number(a.zone) || !separator(':') || !number(a.net) || !separator('/') || !number(a.node))
        return 0;
    // Zone, net and node start at 1; the point is exempt and may be 0.
    if (a.zone == 0 || a.net == 0 || a.node == 0) return 0;
    if (pos < text.size()) {
        if (!separator('.') || !number(a.point)) return 0;
        if (!onlyWhiteSpace(text.substr(pos))) return 0;
    }
    out = a;
    return 1;
}

}  // namespace tanvik
