#include "log/catalogue.h"

namespace tanvik {

const CatalogueRow kMessageCatalogue[kCatalogueSize] = {
    {0, "unknown error"},
    {0, "cannot open logfile '%.256s' (code %u)"},
    {1, "error writing logfile (code %u)"},
    {1, "unknown directive '%.256s' in '%.256s', line %d"},
    {0, "invalid gateway address '%.256s' in '%.256s', line %d"},
    {0, "invalid gateway domain '%.256s' in '%.256s', line %d"},
    {0, "invalid '%.256s' directive in '%.256s', line %d"},
    {0, "invalid parameter %d in '%.256s', line %d"},
    {0, "gateway directive missing in '%.256s'"},
    {0, "site directive missing in '%.256s'"},
    {2, "no users in '%.256s'"},
    {2, "no mailboxes in '%.256s'"},
    {2, "no netmail areas in '%.256s'"},
    {2, "no news areas in '%.256s'"},
    {0, "not enough memory"},
    {1, "duplicate directive '%.256s' in '%.256s', line %d"},
    {0, "invalid command '%.256s'"},
    {0, "unknown option '%.256s'"},
    {0, "duplicate command '%.256s'"},
    {0, "duplicate option '%.256s'"},
    {0, "invalid option '%.256s'"},
    {0, "cannot open file '%.256s'"},
    {0, "cannot read file '%.256s'"},
    {0, "no command"},
    {2, "echotoss file '%.256s' empty or not existing"},
    {2, "last-scanned file '%.256s' empty or not existing"},
    {3, "tanvik started"},
    {3, "tanvik ended"},
    {6, "warninglevel set to %d"},
    {6, "using logfile '%.256s' with loglevel %d"},
    {6, "using configfile '%.256s'"},
    {6, "using squish configfile '%.256s'"},
    {6, "using echotoss file '%.256s'"},
    {6, "using last-scanned file '%.256s'"},
    {6, "using dupe-check directory '%.256s'"},
    {0, "terminated by signal %d"},
    {0, "cannot initialize squish message API"},
    {0, "no area definitions in '%.256s'"},
    {1, "TossBadMsgs specified, but no or BadArea defined"},
    {1, "TossBadMsgs specified, but BadArea not found in %.256s"},
    {1, "TossDupes specified, but no DupeArea defined"},
    {1, "TossDupes specified, but DupeArea not found in %.256s"},
    {2, "no news files matching '%.256s' found"},
    {0, "invalid search specification '%.256s'"},
    {3, "tossing news files '%.256s'"},
    {4, "  tossing '%.256s'"},
    {4, "  deleting '%.256s'"},
    {1, "could not delete '%.256s' (code %u)"},
    {1, "could not rename '%.256s' to  '%.256s' (code %u)"},
    {1, "could not open '%.256s' for piping (code %u)"},
    {1, "could not execute '%.256s' (code %u)"},
    {1, "invalid message header in '%.256s'"},
    {1, "truncated message in '%.256s'"},
    {1, "broken pipe while executing '%.256s' (code %u)"},
    {2, "no messages found in '%.256s'"},
    {5, "    %d messages tossed"},
    {4, "  %d news files and %d messages tossed"},
    {1, "message without newsgroup"},
    {1, "message without sender"},
    {1, "message without date"},
    {1, "message with invalid date '%.256s'"},
    {1, "message without subject"},
    {1, "message without ID"},
    {1, "message with invalid ID '%.256s'"},
    {1, "message with invalid references '%.256s'"},
    {1, "message older than %u days"},
    {1, "unknown newsgroups '%.256s'"},
    {1, "message data contains null bytes"},
    {1, "cannot open or create area '%.256s'"},
    {1, "cannot write new message to '%.256s'"},
    {1, "unknown timezone '%.256s'"},
    {3, "scanning news areas"},
    {4, "  scanning %.256s"},
    {2, "area '%.256s' is no news area"},
    {1, "area '%.256s' not found in '%.256s'"},
    {1, "cannot open area '%.256s'"},
    {1, "cannot read area '%.256s'"},
    {1, "cannot read message %d in area '%.256s'"},
    {1, "cannot write to message %d in area '%.256s'"},
    {1, "cannot delete message %d in area '%.256s'"},
    {5, "    %d messages scanned"},
    {3, "%d messages scanned, %d messages sent"},
    {1, "no user entry for %d:%d/%d.%d"},
    {1, "command '%.256s' returned with errorcode %d'"},
    {4, "%.256s: %d messages tossed"},
    {4, "%.256s: %d bad messages tossed"},
    {4, "%.256s: %d dupes tossed"},
    {6, "writing echotoss file '%.256s'"},
    {6, "writing last-scanned file '%.256s'"},
    {1, "cannot write echotoss file '%.256s'"},
    {1, "cannot write last-scanned file '%.256s'"},
    {3, "processing mailboxes"},
    {4, "  %d mailboxes tossed"},
    {4, "  tossing '%.256s'"},
    {1, "could not open mailbox '%.256s' (code %u)"},
    {1, "could not read mailbox '%.256s' (code %u)"},
    {4, "mailbox '%.256s' is empty"},
    {4, "  deleting '%.256s'"},
    {0, "cannot toss mail without a netmail area"},
    {0, "netmail area '%.256s' not found in '%.256s'"},
    {3, "scanning netmail areas"},
    {0, "cannot open or create semaphore '%.256s' (code %u)"},
    {2, "dupe message (MsgID: '%.256s')"},
    {1, "dupe-check operation requested, but 'DupeCheckDir' not defined"},
    {1, "invalid dupe-check directory '%.256s'"},
    {1, "cannot open dupe-check file '%.256s' (code %u)"},
    {1, "cannot create dupe-check file '%.256s' (code %u)"},
    {2, "dupe-check file '%.256s' did not exist"},
    {1, "cannot read dupe-check file '%.256s' (code %u)"},
    {1, "incomplete read from dupe-check file '%.256s'"},
    {1, "cannot seek dupe-check file '%.256s' to pos %u (code %u)"},
    {1, "cannot write dupe-check file '%.256s' (code %u)"},
    {1, "incomplete write to dupe-check file '%.256s'"},
    {1, "invalid field in dupe-check file '%.256s' (type 0x%2.2X, len 0x%2.2X)"},
    {1, "invalid offset for dupe-check file '%.256s' (offset %u)"},
    {1, "invalid filesize for dupe-check file '%.256s' (filesize %u)"},
    {3, "rebuilding dupe-check index"},
    {3, "purging old message-ids"},
    {4, "purged %u of %u messages-ids"},
    {1, "dupe-id file '%.256s' truncated because of invalid data"},
    {1, "writing dupe-index file '%.256s' failed, file may be corrupted"},
    {1, "deleting '%.256s' failed (code %u)"},
    {1, "renaming '%.256s' to '%.256s' failed (code %u)"},
    {6, "updating dupe-check files in '%.256s'"},
    // Not in the original catalogue: a batch or mailbox that is not removed
    // because something in it could not be tossed; the line before says why.
    {1, "keeping '%.256s' for the next run"},
    // Not in the original catalogue: TOSS made a new area (tag and path), so
    // that an area path with a typo shows at once.
    {1, "created area '%.256s' at '%.256s'", true},
    // Not in the original catalogue: the format a mailbox was read in.
    {4, "    mailbox in %.16s format"},
    // The reason for the failure logged on the line before: the system's
    // text for its error, or what the message base said.
    {1, "  reason: %.256s"},
    // A news batch or mailbox that another run is tossing right now.
    {2, "'%.256s' is being tossed by another run, left to it"},
    // The dupe-check index found not to belong to its store (a rebuild that
    // stopped between its two renames) is made again from the store.
    {1, "dupe-check index '%.256s' does not match its store, rebuilt"},
    // A mailbox whose mails a stopped run added to their areas (its commit
    // note says so): it is removed, not tossed again.
    {2, "mails of '%.256s' are in their areas already"},
    // A file other than a message area or list that could not be written.
    {1, "cannot write '%.256s'"},
    // A mailbox whose mails a stopped run added to a *.MSG area in part:
    // they are taken out again before the mailbox is tossed once more.
    {2, "taking back %d mails of '%.256s' that a stopped run added"},
    // A header larger than MAXHEADERSIZE: the message is bad, and what is
    // kept of its header ends at the limit.
    {1, "message header of %llu bytes in '%.256s' exceeds the limit of %llu bytes"},
    // A mailbox, news batch, commit note or dot-lock that another user
    // replaced by a symbolic link, a FIFO or anything else but a regular
    // file: it is not opened for reading or writing.
    {1, "'%.256s' is a link or not a regular file, left alone"},
    // The SQUISHSEM lock file is never created or taken through a link.
    {0, "semaphore '%.256s' is a link or not a regular file"},
    // An AREACHARSET line whose tag the area table lacks: the area it meant
    // stays at CHARSET.
    {2, "AREACHARSET names area '%.256s', which is not in the area table"},
    // A CHRS, CHARSET or CODEPAGE kludge naming a charset the gateway does
    // not know: the text is taken as the area's charset. Logged once per
    // name and run.
    {2, "unknown charset '%.64s' in a message, taken as %.16s"},
    // NNTPPASS stands in a configuration file that others can read.
    {2, "'%.256s' holds NNTPPASS and can be read by other users"},
    // SCAN could not start posting over NNTP (no connection, a greeting
    // that refuses, posting not allowed, login refused): the news scan
    // ends, and the next run posts what is new.
    {1, "cannot post to news server '%.256s': %.256s"},
    // The server's answer to an article it refuses for good; the next run
    // does not post it again, but its id is not kept as seen.
    {1, "article %.256s (area '%.256s', message %d) refused: %.256s"},
    // The server cannot take the article now: the news scan stops before
    // it, and the next run posts it and the rest.
    {2, "article %.256s (area '%.256s', message %d) deferred: %.256s"},
    // The server has the article already (a run that stopped after posting
    // it): counted as sent.
    {5, "article %.256s (area '%.256s', message %d) is on the server already"},
    // A line that INEWS or RMAIL wrote before it failed.
    {1, "  output: %.256s"},
    // The counts behind "messages sent": sent, refused for good, left for
    // the next run.
    {3, "%d sent, %d refused, %d deferred"},
    // RMAIL refused a netmail for good: its author has a notice, and the
    // netmail is marked Orphan so that no scan sends it again.
    {1, "mail %.256s refused for good, notice written to %d:%d/%d.%d"},
    // The notice could not be written: the netmail stays as it was, to be
    // tried (and refused) again at the next scan.
    {1, "cannot write notice for mail %.256s to area '%.256s'"},
    // The check under a Squish area's lock found damage (an interrupted
    // deletion, a broken link, a wrong count): one line per finding, the
    // first few and how many more. The repair follows.
    {2, "squish area '%.256s' damaged: %.256s"},
    // The area was rebuilt from its frames: what stayed and what went.
    {2, "squish area '%.256s' repaired: %.256s"},
    // Nothing to rebuild it from, or the disk failed: the area is not
    // opened, as if it were missing.
    {1, "squish area '%.256s' cannot be repaired: %.256s"},
    // With STRICTEXIT, a run that leaves work for the next one says what
    // (the same line goes to standard error) and exits 1.
    {3, "work left for the next run: %.256s"},
    // An option that takes a value, standing last or before a command or
    // another option: the value is missing.
    {0, "option '%.256s' needs a value"},
    // A log or warning level that is not a number in its range: what was
    // given, and the range.
    {0, "invalid %.16s '%.256s' (%d-%d)"},
    // SITE has no dot: the From domain of every article is made from it,
    // and INN refuses a domain without one.
    {1, "SITE '%.256s' has no dot: INN refuses a From domain without one"},
    // A message the news scan holds back, and the gate check's reason: its
    // origin line is missing or gives no address, the address is the
    // gateway's own, or SEEN-BY names the gateway's net and node.
    {5, "holding back message %d in '%.256s': %.256s"},
    // A tossed mailbox kept under its backup name (BACKUPEXT) rather than
    // deleted; logged once the rename has been done.
    {4, "  '%.256s' renamed to '%.256s'"},
};

char levelCharacter(int level) {
    static const char kChars[] = "!**+:# ";
    return (level >= 0 && level <= 6) ? kChars[level] : ' ';
}

}  // namespace tanvik
