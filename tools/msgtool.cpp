// msgtool: look into Squish and *.MSG areas and post messages to them.
//
// Exit status: 0 success, 1 usage error (and for find and delete: no such
// message), 2 missing or corrupt area or message.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/gateway_config.h"
#include "config/program_version.h"
#include "log/log.h"
#include "mime/charset_conversion.h"
#include "msgbase/msg_header.h"
#include "msgbase/msgapi.h"
#include "msgbase/squish/squish_area.h"
#include "msgbase/squish/squish_check.h"
#include "msgtool_find.h"
#include "support/file_io.h"

namespace tanvik {
namespace {

// Runs one command per call on a message area given by its path, or, for find, on the areas that a
// configuration names. The arguments are parsed and checked into an Options value first; then the
// message API is opened and the matching command function does the work, prints its result on
// standard output and returns the exit status. Failures that end a command travel as thrown
// UsageError or AreaError values, which run turns into a line on standard error and an exit
// status. Area and message handles are plain handles without automatic cleanup, so each command
// closes them itself before it throws or returns.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitNotFound = 1;  // find and delete: no such message
constexpr int kExitArea = 2;

const char kUsage[] =
    "usage: msgtool list [--squish|--msg] [--echo] AREA\n"
    "       msgtool show [--squish|--msg] [--echo] AREA N\n"
    "       msgtool post [--squish|--msg] [--echo] AREA --from NAME --to NAME --subject TEXT\n"
    "                    --orig ADDR --dest ADDR [--attr HEX]\n"
    "                    [--written \"YYYY-MM-DD HH:MM:SS\"] [--control FILE] [--text FILE]\n"
    "       msgtool info [--squish|--msg] [--echo] AREA\n"
    "       msgtool check AREA\n"
    "       msgtool repair AREA\n"
    "       msgtool find [--config FILE] MESSAGE-ID\n"
    "       msgtool delete [--squish|--msg] [--echo] AREA N\n"
    "       msgtool --help | --version\n"
    "\n"
    "commands:\n"
    "  list   one line per message: number, uid, from, to, subject, date written\n"
    "  show   header, control information and text of message N\n"
    "  post   append one message and print its number; a missing area is created\n"
    "  info   message count, highest number, high-water mark, next uid\n"
    "  check  check a Squish area's base header, index and chains without\n"
    "         writing; one line per finding, exit 2 when it is damaged\n"
    "  repair check a Squish area under its lock and rebuild a damaged one\n"
    "         from its message frames; exit 0 when it is valid afterwards\n"
    "  find   one line \"AREA N\" per message of the gateway's areas that\n"
    "         carries MESSAGE-ID (as its Message-ID, ORIGID or MSGID); exit 1\n"
    "         when none does\n"
    "  delete delete message N under the area's lock; exit 1 when there is no\n"
    "         message N\n"
    "\n"
    "options:\n"
    "  --squish        the area is Squish: AREA.sqd and AREA.sqi\n"
    "  --msg           the area is *.MSG: the directory AREA of N.msg files\n"
    "  --echo          open the area as an echo area (for *.MSG: 1.msg holds the\n"
    "                  high-water mark)\n"
    "  --from NAME     post: the sender's name\n"
    "  --to NAME       post: the addressee's name\n"
    "  --subject TEXT  post: the subject\n"
    "  --orig ADDR     post: the sender's address\n"
    "  --dest ADDR     post: the addressee's address\n"
    "  --attr HEX      post: the attribute word in hex, e.g. 0x101 (default 0)\n"
    "  --written DATE  post: the date written, \"YYYY-MM-DD HH:MM:SS\" (default now)\n"
    "  --control FILE  post: the control information, kludge lines each starting\n"
    "                  with SOH (default none)\n"
    "  --text FILE     post: the text, lines ended by CR (default empty)\n"
    "  --config FILE   find: the gateway configuration that names the Squish\n"
    "                  configuration (default TANVIK.CFG)\n"
    "  --help, -h      show this text\n"
    "  --version       show the version\n"
    "\n"
    "AREA is the area path: Squish areas without the .sqd/.sqi extension, *.MSG\n"
    "areas as their directory. Without --squish or --msg the kind is detected:\n"
    "AREA.sqd present means Squish, a directory means *.MSG; post needs one of\n"
    "them to create a new area. ADDR is zone:net/node or zone:net/node.point.\n";

// Thrown for input the user has to correct; run prints the text with a pointer to --help and exits
// with 1. Files named by --control and --text that cannot be read count as such input too.
struct UsageError {
    std::string text;
};
// Thrown when an area or message cannot be found, opened, read or written; run prints the text,
// closes the API and exits with 2.
struct AreaError {
    std::string text;
};
// These two carry no data: throwing them leaves the parser from any depth, and run prints the text
// on standard output with exit status 0.
struct HelpRequest {};
struct VersionRequest {};

void out(const std::string& s) {
    fwrite(s.data(), 1, s.size(), stdout);
}

// Takes the API's last error at the moment of the call. Callers therefore build the text before
// they close the message or area, since a further API call could replace the detail.
std::string apiError(const char* what) {
    const std::string& detail = LastErrorText();
    return detail.empty() ? std::string(what) : std::string(what) + ": " + detail;
}

// Bytes as the sysop sees them: SOH as ^A, CR as a line end when `crBreaks`,
// a UTF-8 character as it is (a UTF-8 terminal shows it), other control
// bytes and bytes from 0x80 as \xHH.
std::string visible(const char* data, size_t size, bool crBreaks) {
    std::string s;
    s.reserve(size);
    for (size_t i = 0; i < size; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        size_t utf8 = 0;
        // Tries the lengths 2, 3 and 4, shortest first, so that a match is exactly one character
        // and not also the one after it. No valid sequence starts below 0xC2, so such bytes skip
        // the search. For E2 82 AC, length 2 fails and length 3 fits.
        for (size_t n = 2; c >= 0xC2 && n <= 4 && i + n <= size && utf8 == 0; ++n) {
            if (isValidUtf8(std::string_view(data + i, n))) utf8 = n;
        }
        if (utf8 != 0) {
            s.append(data + i, utf8);
            // The loop's own increment steps over the last byte of the character.
            i += utf8 - 1;
        } else if (c == 0x01) {
            s += "^A";
        } else if (c == '\r' && crBreaks) {
            // Tabs and line feeds from the data are escaped as well, as \x09 and \x0A, so a stored
            // name or subject cannot add a column or a line to the output of list.
            s += '\n';
        } else if (c < 0x20 || c >= 0x80) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02X", c);
            s += buf;
        } else {
            s += static_cast<char>(c);
        }
    }
    return s;
}

// For fields shown on one line: a CR appears as \x0D instead of breaking the line.
std::string visible(const std::string& s) {
    return visible(s.data(), s.size(), false);
}

std::string stampText(DosStamp stamp) {
    DosFields f = decodeDosStamp(stamp);
    char buf[40];
    snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", f.year, f.month, f.day, f.hour,
             f.minute, f.second);
    return buf;
}

std::string addressText(const FtnAddress& a) {
    char buf[40];
    snprintf(buf, sizeof buf, "%u:%u/%u.%u", a.zone, a.net, a.node, a.point);
    return buf;
}

// Accepts a whole string as one number up to max and leaves value untouched when it fails. The
// empty string needs its own test because strtoul would turn it into 0.
bool parseNumber(const std::string& s, unsigned long max, unsigned long& value, int base = 10) {
    if (s.empty()) return false;
    char* end = nullptr;
    // strtoul reports overflow only through errno and does not clear it on success, so an old
    // value would look like a failure.
    errno = 0;
    unsigned long v = strtoul(s.c_str(), &end, base);
    // A sign is refused because strtoul accepts one and would wrap a negative number round to a
    // large positive one. Anything left at end, as in "12x", makes the string invalid.
    if (errno != 0 || *end != '\0' || v > max || s[0] == '-' || s[0] == '+') return false;
    value = v;
    return true;
}

// zone:net/node with an optional .point.
bool parseAddress(const std::string& s, FtnAddress& a) {
    unsigned z, n, f, p = 0;
    int used = 0;
    // The position stored by %n does not count as a converted field, so three is a full match.
    if (sscanf(s.c_str(), "%u:%u/%u%n", &z, &n, &f, &used) != 3) return false;
    std::string rest = s.substr(static_cast<size_t>(used));
    if (!rest.empty()) {
        unsigned long point;
        // A dot with nothing after it fails here, because parseNumber refuses an empty string.
        if (rest[0] != '.' || !parseNumber(rest.substr(1), 0xFFFF, point)) return false;
        p = static_cast<unsigned>(point);
    }
    // Checked before the casts below, which would silently turn 65536 into 0.
    if (z > 0xFFFF || n > 0xFFFF || f > 0xFFFF || s[0] == '-') return false;
    a = {static_cast<uint16_t>(z), static_cast<uint16_t>(n), static_cast<uint16_t>(f),
         static_cast<uint16_t>(p)};
    return true;
}

// The scan must consume the whole string: with one character added after the seconds, used is 19
// but the size is 20, and the date is refused. The stamp is written only on success.
bool parseWritten(const std::string& s, DosStamp& stamp) {
    int y, mo, d, h, mi, se, used = 0;
    if (sscanf(s.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &se, &used) != 6 ||
        static_cast<size_t>(used) != s.size())
        return false;
    // A DOS stamp keeps the year in seven bits counted from 1980, so 1980 + 127 = 2107 is the last
    // one it can hold.
    if (y < 1980 || y > 2107 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 ||
        se > 59)
        return false;
    DosFields f;
    f.year = y;
    f.month = mo;
    f.day = d;
    f.hour = h;
    f.minute = mi;
    f.second = se;
    stamp = encodeDosFields(f);
    return true;
}

// The system's reason follows the file name: a missing file and one that
// may not be read call for different fixes.
std::string readRawFile(const std::string& name) {
    auto failed = [&name](int error) {
        return UsageError{"cannot read file '" + name + "': " + systemErrorText(error)};
    };
    int fd;
    // A signal may interrupt the open before it finishes; that is no error of the file, so it is
    // tried again. The read loop below does the same.
    do {
        fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw failed(errno);
    std::string bytes;
    char buffer[65536];
    // A read may deliver less than the buffer holds, so only a result of 0 means the end of the
    // file. The bytes are kept as they are, without any conversion of line ends.
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first because close may overwrite errno, and the message would then give the
            // wrong reason.
            int error = errno;
            ::close(fd);
            throw failed(error);
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return bytes;
}

struct Options {
    std::string command;
    int kind = 0;  // kTypeSquish, kTypeSdm or 0 to detect
    bool echo = false;
    std::vector<std::string> positional;
    std::string from, to, subject, orig, dest, attr, written, control, text;
    std::string config = "TANVIK.CFG";
    // Record that an option was given, so that an empty value such as --subject "" is told apart
    // from a missing option.
    bool haveFrom = false, haveTo = false, haveSubject = false, haveOrig = false, haveDest = false;
};

// Checks everything that can be judged without touching an area: the command name, which options
// belong to it, the number of positional arguments and the options post requires. The commands
// rely on this and index positional without checking its size again.
Options parseArguments(int argc, char** argv) {
    Options o;
    if (argc < 2) throw UsageError{"no command"};
    o.command = argv[1];
    if (o.command == "--help" || o.command == "-h") throw HelpRequest{};
    if (o.command == "--version") throw VersionRequest{};
    if (o.command != "list" && o.command != "show" && o.command != "post" && o.command != "info" &&
        o.command != "check" && o.command != "repair" && o.command != "find" &&
        o.command != "delete")
        throw UsageError{"unknown command '" + o.command + "'"};
    struct Valued {
        const char* name;
        const char* command;  // the one command that takes it
        std::string* target;
        bool* seen;
    };
    // The targets point into o, so a match in the loop below stores straight into the result.
    // Options with nullptr in the last column are optional and keep their default when they are
    // absent.
    Valued valued[] = {{"--from", "post", &o.from, &o.haveFrom},
                       {"--to", "post", &o.to, &o.haveTo},
                       {"--subject", "post", &o.subject, &o.haveSubject},
                       {"--orig", "post", &o.orig, &o.haveOrig},
                       {"--dest", "post", &o.dest, &o.haveDest},
                       {"--attr", "post", &o.attr, nullptr},
                       {"--written", "post", &o.written, nullptr},
                       {"--control", "post", &o.control, nullptr},
                       {"--text", "post", &o.text, nullptr},
                       {"--config", "find", &o.config, nullptr}};
    bool post = o.command == "post";
    bool find = o.command == "find";
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (find && (a == "--squish" || a == "--msg" || a == "--echo"))
            throw UsageError{"find takes the areas from the Squish configuration, not " + a};
        if (a == "--squish" || a == "--msg") {
            int kind = a == "--squish" ? kTypeSquish : kTypeSdm;
            // Repeating the same kind is accepted; only a contradiction is an error.
            if (o.kind != 0 && o.kind != kind)
                throw UsageError{"--squish and --msg exclude each other"};
            o.kind = kind;
            continue;
        }
        if (a == "--help" || a == "-h") throw HelpRequest{};
        if (a == "--version") throw VersionRequest{};
        if (a == "--echo") {
            o.echo = true;
            continue;
        }
        bool matched = false;
        // An option must match as a whole and its value is the next argument, whatever that looks
        // like: after --subject even "--echo" is taken as text, because the index moves past it.
        // When an option is repeated, the last value wins.
        for (auto& v : valued) {
            if (a == v.name) {
                if (o.command != v.command) throw UsageError{a + " is for " + v.command + " only"};
                if (i + 1 >= argc) throw UsageError{a + " needs a value"};
                *v.target = argv[++i];
                if (v.seen) *v.seen = true;
                matched = true;
                break;
            }
        }
        if (matched) continue;
        // A lone "-" is not an option and counts as a positional argument.
        if (a.size() > 1 && a[0] == '-') throw UsageError{"unknown option '" + a + "'"};
        o.positional.push_back(a);
    }
    bool numbered = o.command == "show" || o.command == "delete";
    // For show and delete, positional[0] is the area and positional[1] the message number; the
    // other commands take one argument, which for find is the message id.
    size_t want = numbered ? 2 : 1;
    if (o.positional.size() != want) {
        throw UsageError{numbered ? o.command + " needs AREA and N"
                         : find   ? "find needs one MESSAGE-ID"
                                  : "one AREA expected"};
    }
    if (find && trimBlanks(o.positional[0]).empty()) throw UsageError{"empty MESSAGE-ID"};
    // Only an explicit --msg is caught here; squishPath later refuses a path that has no .sqd
    // file.
    if ((o.command == "check" || o.command == "repair") && o.kind == kTypeSdm)
        throw UsageError{o.command + " is for Squish areas"};
    if (post && !(o.haveFrom && o.haveTo && o.haveSubject && o.haveOrig && o.haveDest))
        throw UsageError{"post needs --from, --to, --subject, --orig and --dest"};
    return o;
}

// The .sqd file is looked for first, so a path that has both that file and a directory of the same
// name counts as Squish. Returns 0 when neither exists.
int detectKind(const std::string& area) {
    struct stat st;
    if (stat((area + ".sqd").c_str(), &st) == 0) return kTypeSquish;
    if (stat(area.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return kTypeSdm;
    return 0;
}

// An explicit --squish or --msg wins over detection. The area is opened only if it exists, so a
// mistyped path creates nothing. The caller has to close the handle.
AreaHandle openForReading(const Options& o) {
    const std::string& path = o.positional[0];
    int kind = o.kind != 0 ? o.kind : detectKind(path);
    if (kind == 0) throw AreaError{"no area at '" + path + "'"};
    AreaHandle area = OpenArea(path, kOpenExisting, o.echo ? kind | kTypeEcho : kind);
    if (area == nullptr) throw AreaError{apiError(("cannot open area '" + path + "'").c_str())};
    return area;
}

struct ReadResult {
    MsgHeader header;
    std::string control;
};

// Reads header and control information; leaves the message open for the text.
MessageHandle openAndRead(AreaHandle area, uint32_t number, ReadResult& r) {
    MessageHandle msg = OpenMessage(area, kMsgRead, number);
    if (msg == nullptr) return nullptr;
    int32_t clen = GetControlLength(msg);
    if (clen < 0) {
        CloseMessage(msg);
        return nullptr;
    }
    r.control.resize(static_cast<size_t>(clen));
    // A text length of 0 with no buffer fetches just the header and control information.
    if (ReadMessage(msg, &r.header, 0, 0, nullptr, static_cast<uint32_t>(clen), r.control.data()) <
        0) {
        CloseMessage(msg);
        return nullptr;
    }
    while (!r.control.empty() && r.control.back() == '\0') r.control.pop_back();
    return msg;
}

int commandList(const Options& o) {
    AreaHandle area = openForReading(o);
    uint32_t highest = highestMessage(area);
    if (highest == kUnreadable) {
        std::string e = apiError("cannot read area");
        CloseArea(area);
        throw AreaError{e};
    }
    int status = kExitOk;
    // A message that cannot be read is reported on standard error and skipped, so that one bad
    // message does not hide those after it. The exit status still becomes 2.
    for (uint32_t n = 1; n <= highest; ++n) {
        ReadResult r;
        MessageHandle msg = openAndRead(area, n, r);
        if (msg == nullptr) {
            fprintf(stderr, "msgtool: %s\n",
                    apiError(("cannot read message " + std::to_string(n)).c_str()).c_str());
            status = kExitArea;
            continue;
        }
        // Can be closed before printing because r holds its own copies.
        CloseMessage(msg);
        // Two 32-bit numbers of at most 10 digits each, two tabs and the final NUL need 23 bytes.
        char line[64];
        snprintf(line, sizeof line, "%u\t%u\t", n, MessageNumberToUid(area, n));
        out(line + visible(r.header.fromName) + "\t" + visible(r.header.toName) + "\t" +
            visible(r.header.subject) + "\t" + stampText(r.header.dateWritten) + "\n");
    }
    CloseArea(area);
    return status;
}

// Message numbers start at 1, so "0" is refused along with text that is not a number. Called
// before the area is opened, so a bad number leaves no handle behind.
uint32_t messageNumber(const Options& o) {
    unsigned long number;
    if (!parseNumber(o.positional[1], 0xFFFFFFFFul, number) || number == 0)
        throw UsageError{"invalid message number '" + o.positional[1] + "'"};
    return static_cast<uint32_t>(number);
}

int commandShow(const Options& o) {
    const uint32_t number = messageNumber(o);
    AreaHandle area = openForReading(o);
    ReadResult r;
    MessageHandle msg = openAndRead(area, number, r);
    if (msg == nullptr) {
        std::string e = apiError(("cannot read message " + o.positional[1]).c_str());
        CloseArea(area);
        throw AreaError{e};
    }
    const MsgHeader& h = r.header;
    char attr[32];
    snprintf(attr, sizeof attr, "0x%08x", h.attributes);
    out("number: " + std::to_string(number) + "\n");
    out("uid: " + std::to_string(MessageNumberToUid(area, number)) + "\n");
    out(std::string("attributes: ") + attr + "\n");
    out("from: " + visible(h.fromName) + "\n");
    out("to: " + visible(h.toName) + "\n");
    out("subject: " + visible(h.subject) + "\n");
    out("orig: " + addressText(h.origAddress) + "\n");
    out("dest: " + addressText(h.destAddress) + "\n");
    out("written: " + stampText(h.dateWritten) + "\n");
    out("arrived: " + stampText(h.dateArrived) + "\n");
    out("control: " + visible(r.control) + "\n");
    out("text:\n");
    // The text in stretches; a CR that ends a stretch still ends its line.
    std::vector<char> buf(65536);
    int status = kExitOk;
    // The offset advances by what was read, not by the buffer size, until a read returns 0. If
    // each read fills the buffer, a text of 150000 bytes comes in stretches of 65536, 65536 and
    // 18928. Header and control information were read before and are not asked for again.
    for (uint32_t offset = 0;;) {
        int32_t n = ReadMessage(msg, nullptr, offset, static_cast<uint32_t>(buf.size()), buf.data(),
                                0, nullptr);
        if (n < 0) {
            fprintf(stderr, "msgtool: %s\n", apiError("cannot read the text").c_str());
            // The lines printed so far stay; the status tells the caller that the text is
            // incomplete.
            status = kExitArea;
            break;
        }
        if (n == 0) break;
        out(visible(buf.data(), static_cast<size_t>(n), true));
        offset += static_cast<uint32_t>(n);
    }
    CloseMessage(msg);
    CloseArea(area);
    return status;
}

// Checks addresses, attributes, date and input files before it creates a directory or opens the
// area, so a usage error leaves the message base unchanged. Only after the area is closed without
// error does it print the number.
int commandPost(const Options& o) {
    const std::string& path = o.positional[0];
    MsgHeader h;
    setHeaderText(h.fromName, o.from.c_str());
    setHeaderText(h.toName, o.to.c_str());
    setHeaderText(h.subject, o.subject.c_str());
    if (!parseAddress(o.orig, h.origAddress)) throw UsageError{"invalid address '" + o.orig + "'"};
    if (!parseAddress(o.dest, h.destAddress)) throw UsageError{"invalid address '" + o.dest + "'"};
    if (!o.attr.empty()) {
        // The prefix is removed before parsing: "0x101" becomes "101", which gives 257. A bare
        // "0x" leaves an empty string, which parseNumber refuses.
        std::string hex =
            o.attr.rfind("0x", 0) == 0 || o.attr.rfind("0X", 0) == 0 ? o.attr.substr(2) : o.attr;
        unsigned long value;
        if (!parseNumber(hex, 0xFFFFFFFFul, value, 16))
            throw UsageError{"invalid attributes '" + o.attr + "'"};
        h.attributes = static_cast<uint32_t>(value);
    }
    h.dateArrived = makeDosStamp(time(nullptr));
    // The default when --written is absent; otherwise parseWritten replaces it.
    h.dateWritten = h.dateArrived;
    if (!o.written.empty() && !parseWritten(o.written, h.dateWritten))
        throw UsageError{"invalid date '" + o.written + "', expected YYYY-MM-DD HH:MM:SS"};
    std::string control = o.control.empty() ? std::string() : readRawFile(o.control);
    std::string text = o.text.empty() ? std::string() : readRawFile(o.text);
    // Keeps both sizes within a signed 32-bit length, the type in which the API reports lengths,
    // and so the casts to 32 bits further down lose nothing.
    if (text.size() > 0x7FFFFFFFu || control.size() > 0x7FFFFFFFu)
        throw UsageError{"text or control information too large"};

    int kind = o.kind != 0 ? o.kind : detectKind(path);
    // A missing area is created only with an explicit kind, since there is nothing to detect it
    // from.
    if (kind == 0)
        throw UsageError{"no area at '" + path + "': say --squish or --msg to create it"};
    // The sysop's own tool makes the directories a new area needs; the
    // message API itself creates an area only in a directory that exists.
    if (detectKind(path) == 0 && !makeDirectories(parentDirectory(path)))
        throw AreaError{"cannot create the directory of '" + path + "': " + strerror(errno)};
    AreaHandle area = OpenArea(path, kOpenCreate, o.echo ? kind | kTypeEcho : kind);
    if (area == nullptr)
        throw AreaError{apiError(("cannot open or create area '" + path + "'").c_str())};
    MessageHandle msg = OpenMessage(area, kMsgCreate, 0);
    // A message that could not be opened is treated like a failed write, so both cases share the
    // cleanup and error report below.
    int rc = msg == nullptr
                 ? -1
                 : WriteMessage(msg, 0, &h, text.data(), static_cast<uint32_t>(text.size()),
                                static_cast<uint32_t>(text.size()),
                                static_cast<uint32_t>(control.size()), control.data());
    std::string error = rc != 0 ? apiError("cannot write the message") : "";
    // The message is closed even after a failed write, but a failed close is reported only when
    // the write succeeded, so the first error is the one shown.
    if (msg != nullptr && CloseMessage(msg) != 0 && rc == 0) {
        rc = -1;
        error = apiError("cannot write the message");
    }
    // The new message is appended, so the count after closing it is its number. It has to be read
    // while the area is still open.
    uint32_t number = rc == 0 ? messageCount(area) : 0;
    if (CloseArea(area) != 0 && rc == 0) {
        rc = -1;
        error = apiError("cannot close the area");
    }
    if (rc != 0) throw AreaError{error};
    out(std::to_string(number) + "\n");
    return kExitOk;
}

// Deletes under the area's lock, as the other programs that share the base
// do: a Squish area's index and chains change in one go.
int commandDelete(const Options& o) {
    const uint32_t number = messageNumber(o);
    const std::string& path = o.positional[0];
    AreaHandle area = openForReading(o);
    std::string error;
    int status = kExitOk;
    uint32_t highest = 0;
    // The highest number is read after the lock is taken, so the range check and the deletion see
    // the same state of the area. Each branch records its outcome in error or status instead of
    // throwing, so that the area is closed on all these paths.
    if (LockArea(area) != 0) {
        error = apiError(("cannot lock area '" + path + "'").c_str());
    } else if ((highest = highestMessage(area)) == kUnreadable) {
        error = apiError("cannot read area");
    } else if (number > highest) {
        status = kExitNotFound;
    } else if (KillMessage(area, number) != 0) {
        // A number within the range may still have no message; that ends with exit 1 like a number
        // that is too high, not as a damaged area.
        if (LastError() == kErrNoSuchMessage) {
            status = kExitNotFound;
        } else {
            error = apiError(("cannot delete message " + o.positional[1]).c_str());
        }
    }
    // A failed close is reported only when nothing else went wrong, so it does not replace the
    // first error or the missing message.
    if (CloseArea(area) != 0 && error.empty() && status == kExitOk)
        error = apiError("cannot close the area");
    if (!error.empty()) throw AreaError{error};
    if (status == kExitNotFound)
        fprintf(stderr, "msgtool: no message %u in '%s'\n", number, path.c_str());
    return status;
}

int commandInfo(const Options& o) {
    AreaHandle area = openForReading(o);
    uint32_t highest = highestMessage(area);
    // Tested before anything is printed, so an unreadable area gives an error and not a partial
    // report.
    if (highest == kUnreadable) {
        std::string e = apiError("cannot read area");
        CloseArea(area);
        throw AreaError{e};
    }
    out("messages: " + std::to_string(messageCount(area)) + "\n");
    out("highest: " + std::to_string(highest) + "\n");
    out("high-water: " + std::to_string(GetHighWater(area)) + "\n");
    out("next uid: " + std::to_string(nextUid(area)) + "\n");
    CloseArea(area);
    return kExitOk;
}

// The list of texts may be shorter than the total: with 20 texts and a total of 25, the last line
// says "and 5 more".
void reportFindings(const squish::Findings& f) {
    for (const std::string& t : f.texts) out("damaged: " + t + "\n");
    if (f.total > f.texts.size())
        out("damaged: and " + std::to_string(f.total - f.texts.size()) + " more\n");
}

// Returns the path without its extension, as the Squish functions take it, once the .sqd file is
// known to exist.
std::string squishPath(const Options& o) {
    const std::string& path = o.positional[0];
    struct stat st;
    if (stat((path + ".sqd").c_str(), &st) != 0)
        throw AreaError{"no Squish area at '" + path + "'"};
    return path;
}

// Reads the whole area, as other programs would, and writes nothing.
int commandCheck(const Options& o) {
    std::string path = squishPath(o);
    squish::Findings f;
    std::string error;
    // A false result means that the check itself could not be carried out. Damage that it finds is
    // reported through f instead; both end with exit status 2.
    if (!squish::checkSquishArea(path, f, error)) throw AreaError{"cannot check area: " + error};
    reportFindings(f);
    if (f.damaged()) return kExitArea;
    out("valid\n");
    return kExitOk;
}

// Uses SquishArea directly instead of an API handle, because the findings and repairs it prints
// are kept in that object. The result is judged by a second, separate check and not by the
// repair's own success.
int commandRepair(const Options& o) {
    std::string path = squishPath(o);
    squish::SquishArea area(path, o.echo);
    // Opening a writable area with a broken base header already repairs it
    // under the lock; the full check then looks at everything else.
    bool ok = area.openFiles(kOpenExisting) && area.repairNow();
    std::string error = ok ? "" : apiError(("cannot repair area '" + path + "'").c_str());
    // Printed even when the repair failed, so that the user sees what was found up to that point.
    for (const std::string& t : area.findings_) out("damaged: " + t + "\n");
    for (const squish::RepairSummary& s : area.repairs_)
        out("repaired: " + squish::describeRepair(s) + "\n");
    // Closed before the second check, which opens the area again by its path and should see what
    // the repair has written.
    if (area.close() != 0 && ok) error = apiError("cannot close the area");
    if (!error.empty()) throw AreaError{error};
    squish::Findings f;
    if (!squish::checkSquishArea(path, f, error)) throw AreaError{"cannot check area: " + error};
    reportFindings(f);
    if (f.damaged()) return kExitArea;
    // The list of repairs also covers one made while opening, so "nothing to repair" means that
    // neither step changed the area.
    out(area.repairs_.empty() ? "valid, nothing to repair\n" : "valid\n");
    return kExitOk;
}

// Turns each outcome into an exit status. Requests for help or the version are thrown by the
// parser before the API is opened, so their handlers have nothing to close.
int run(int argc, char** argv) {
    try {
        Options o = parseArguments(argc, argv);
        // What the message base finds and repairs when it opens an area is
        // shown on standard error, as the gateway shows it on its console.
        setWarningLevel(2);
        OpenApi();
        int status = kExitOk;
        // Exactly one of these conditions holds, because the parser refuses other command names. A
        // new command has to be added both there and here.
        if (o.command == "list") status = commandList(o);
        if (o.command == "show") status = commandShow(o);
        if (o.command == "post") status = commandPost(o);
        if (o.command == "info") status = commandInfo(o);
        if (o.command == "check") status = commandCheck(o);
        if (o.command == "repair") status = commandRepair(o);
        if (o.command == "find") status = findMessageId(o.config, o.positional[0]);
        if (o.command == "delete") status = commandDelete(o);
        CloseApi();
        return status;
    } catch (const HelpRequest&) {
        out(kUsage);
        return kExitOk;
    } catch (const VersionRequest&) {
        out(std::string("msgtool ") + kVersion + "\n");
        return kExitOk;
    } catch (const UsageError& e) {
        fprintf(stderr, "msgtool: %s (msgtool --help shows the usage)\n", e.text.c_str());
        return kExitUsage;
    } catch (const AreaError& e) {
        // The text was copied into the exception when it was thrown, so closing the API afterwards
        // cannot affect it.
        fprintf(stderr, "msgtool: %s\n", e.text.c_str());
        CloseApi();
        return kExitArea;
    }
}

}  // namespace
}  // namespace tanvik

int main(int argc, char** argv) {
    return tanvik::run(argc, argv);
}
