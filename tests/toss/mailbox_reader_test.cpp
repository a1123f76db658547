// Cutting mailbox files into messages (mbox and MMDF), fed whole and one
// byte at a time; backup names.
#include "toss/mailbox_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tanvik {
namespace {

using Messages = std::vector<std::string>;

struct Cut {
    MailboxFormat format;
    Messages messages;
};

// Feeds `bytes` in stretches of `stretch` bytes (0: all at once).
Cut cut(const std::string& bytes, size_t stretch) {
    Cut out;
    // The callback gets a view that does not own its bytes, so each message is copied into a
    // string of its own.
    MailboxCutter cutter([&](std::string_view m) { out.messages.emplace_back(m); });
    if (stretch == 0) {
        cutter.feed(bytes);
    } else {
        // The last stretch may be shorter, as substr stops at the end of the data.
        for (size_t at = 0; at < bytes.size(); at += stretch)
            cutter.feed(std::string_view(bytes).substr(at, stretch));
    }
    // A message that no separator or From line follows is complete only now, so the results are
    // compared after this call.
    cutter.finish();
    out.format = cutter.format();
    EXPECT_EQ(cutter.found(), out.messages.size());
    return out;
}

constexpr MailboxFormat kMbox = MailboxFormat::kMbox;
constexpr MailboxFormat kMmdf = MailboxFormat::kMmdf;

// One mailbox file with the format and the messages expected from it. `fault` shows up in the
// trace of a failing row and therefore describes the error, not the correct behaviour.
struct FramingCase {
    const char* fault;  // what goes wrong when the row fails
    std::string bytes;
    MailboxFormat format;
    Messages messages;
};

// This and kSep have to stay above kFramings: strings at namespace scope are initialized in the
// order of their definition, and the table is built from both.
const std::string kFrom = "From alice@example.com Tue Dec 15 10:00:00 2026\n";
const std::string kSep = "\x01\x01\x01\x01\n";

// A file that starts with "From " is mbox, anything else is MMDF, even an empty file or one that
// starts "Fromage". In mbox a From line counts at the start or after an empty line, and that one
// empty line belongs to the framing. A quoted line loses one ">", so ">>From b" becomes ">From b".
// In MMDF the separator is a line of exactly four \x01; with a blank behind them it is message
// text. MMDF pieces of line ends alone, or of a single \x01 and a line end, yield nothing, while
// an empty mbox message counts.
const FramingCase kFramings[] = {
    // mbox
    {"the From line or the empty line after a message is kept",
     kFrom + "S: 1\n\nb1\n\n" + kFrom + "S: 2\n\nb2\n\n",
     kMbox,
     {"S: 1\n\nb1\n", "S: 2\n\nb2\n"}},
    {"the last message without a line end is lost or changed",
     kFrom + "S: 1\n\nb1\n\n" + kFrom + "S: 2\n\nb2",
     kMbox,
     {"S: 1\n\nb1\n", "S: 2\n\nb2"}},
    {"a message whose body ends in an empty line loses it",
     kFrom + "S: 1\n\nb1\n\n\n" + kFrom + "S: 2\n\nb2\n\n\n",
     kMbox,
     {"S: 1\n\nb1\n\n", "S: 2\n\nb2\n\n"}},
    {">From levels are not unquoted by one",
     kFrom + "S: 1\n\n>From a\n>>From b\n>>>From c\n> From d\n>Fromage\nx >From e\n\n",
     kMbox,
     {"S: 1\n\nFrom a\n>From b\n>>From c\n> From d\n>Fromage\nx >From e\n"}},
    {"a From line inside a paragraph starts a message",
     kFrom + "S: 1\n\nline\nFrom here on\n\n",
     kMbox,
     {"S: 1\n\nline\nFrom here on\n"}},
    {"Content-Length is trusted over the From lines",
     kFrom + "Content-Length: 3\nS: 1\n\nb1\n\n" + kFrom + "Content-Length: 9999\nS: 2\n\nb2\n\n",
     kMbox,
     {"Content-Length: 3\nS: 1\n\nb1\n", "Content-Length: 9999\nS: 2\n\nb2\n"}},
    {"a CR LF mbox keeps its CRs or misses its From lines",
     "From a@b Tue Dec 15 10:00:00 2026\r\nS: 1\r\n\r\n>From x\r\n\r\n"
     "From a@b Tue Dec 15 10:00:00 2026\r\nS: 2\r\n\r\nb2\r\n\r\n",
     kMbox,
     {"S: 1\n\nFrom x\n", "S: 2\n\nb2\n"}},
    {"an empty mbox message is not counted",
     kFrom + "\n" + kFrom + "S: 2\n\nb\n",
     kMbox,
     {"", "S: 2\n\nb\n"}},
    {"SOH lines split an mbox",
     kFrom + "S: 1\n\n" + kSep + "b\n",
     kMbox,
     {"S: 1\n\n" + kSep + "b\n"}},
    // MMDF
    {"exim's empty pieces between messages are counted",
     kSep + "S: 1\n\nb1\n" + kSep + kSep + "S: 2\n\nb2\n" + kSep,
     kMmdf,
     {"S: 1\n\nb1\n", "S: 2\n\nb2\n"}},
    {"an SOH inside a line cuts the message",
     kSep + "S: 1\n\nfwd \x01MSGID: 2:240/5 1\n\x01PATH: 240/5\n\x01\x01\x01\x01 \n\x01\x01x\n" +
         kSep,
     kMmdf,
     {"S: 1\n\nfwd \x01MSGID: 2:240/5 1\n\x01PATH: 240/5\n\x01\x01\x01\x01 \n\x01\x01x\n"}},
    {"a message without any separator is lost", "S: 1\n\nbody\n", kMmdf, {"S: 1\n\nbody\n"}},
    {"the last MMDF message without a line end is lost",
     kSep + "S: 1\n\nb1",
     kMmdf,
     {"S: 1\n\nb1"}},
    {"a separator without a line end at the end is message data",
     "S: 1\n\nb\n\x01\x01\x01\x01",
     kMmdf,
     {"S: 1\n\nb\n"}},
    {"pieces of line ends only are counted",
     "\n" + kSep + "\n\n" + kSep + "\x01\n" + kSep + "\n",
     kMmdf,
     {}},
    {"a piece holding a blank is dropped", kSep + " \n" + kSep, kMmdf, {" \n"}},
    {"a CR LF MMDF keeps its CRs",
     "\x01\x01\x01\x01\r\nS: 1\r\n\r\nb1\r\n\x01\x01\x01\x01\r\n",
     kMmdf,
     {"S: 1\n\nb1\n"}},
    {"a file starting \"Fromage\" is read as mbox",
     "Fromage: x\n\nb\n",
     kMmdf,
     {"Fromage: x\n\nb\n"}},
    {"an empty file yields a message", "", kMmdf, {}},
    {"From lines split an MMDF file",
     kSep + "S: 1\n\nb\n\nFrom x\n" + kSep,
     kMmdf,
     {"S: 1\n\nb\n\nFrom x\n"}},
};

TEST(MailboxCutter, Framings) {
    for (const FramingCase& c : kFramings) {
        // Feeding single bytes splits each From line, separator and CR LF pair across calls. The
        // cutter has to carry unfinished lines over and must give the same result as for the whole
        // file.
        for (size_t stretch : {0, 1}) {
            SCOPED_TRACE(std::string(c.fault) + (stretch ? ", one byte at a time" : ", whole"));
            Cut got = cut(c.bytes, stretch);
            EXPECT_EQ(got.format, c.format);
            EXPECT_EQ(got.messages, c.messages);
        }
    }
}

// Messages go out while the file is still being read, not all at the end.
TEST(MailboxCutter, HandsOutMessagesAsTheyComplete) {
    for (const std::string& bytes : {kFrom + "S: 1\n\nb1\n\n" + kFrom + "S: 2\n\nb2\n",
                                     kSep + "S: 1\n\nb1\n" + kSep + "S: 2\n"}) {
        Messages got;
        MailboxCutter cutter([&](std::string_view m) { got.emplace_back(m); });
        // The first part ends just behind the From line or separator that closes message one. That
        // message must be out by then, although nothing of the second has been fed.
        size_t second = bytes.rfind("S: 2");
        cutter.feed(std::string_view(bytes).substr(0, second));
        EXPECT_EQ(got.size(), 1u) << bytes;
        cutter.feed(std::string_view(bytes).substr(second));
        cutter.finish();
        // Neither file closes its second message with another marker, so finish() has to have
        // handed it out.
        EXPECT_EQ(got.size(), 2u) << bytes;
    }
}

TEST(MailboxCutter, FormatNames) {
    EXPECT_STREQ(mailboxFormatName(kMbox), "mbox");
    EXPECT_STREQ(mailboxFormatName(kMmdf), "MMDF");
}

// The pattern "*.bak" and the plain "bak" mean the same. The new extension replaces what follows
// the last dot of the file name, so "sysop.in.box" becomes "sysop.in.bak". A dot in a directory,
// as in "mail.d/sysop", is left alone and the extension is added.
TEST(Mailbox, BackupNames) {
    struct Case {
        const char* file;
        const char* ext;
        const char* backup;
    } cases[] = {
        {"mail/sysop.box", "*.bak", "mail/sysop.bak"},
        {"mail/sysop", "*.bak", "mail/sysop.bak"},
        {"sysop.in.box", "bak", "sysop.in.bak"},
        {"/var/spool/mail.d/sysop", "old", "/var/spool/mail.d/sysop.old"},
        {"/var/spool/mail.d/sysop.txt", "old", "/var/spool/mail.d/sysop.old"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mailboxBackupName(c.file, c.ext), c.backup) << c.file;
    }
}

}  // namespace
}  // namespace tanvik
