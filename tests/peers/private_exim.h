// A private exim for one test: a configuration file of its own under a
// directory of the test's scratch directory, with its spool, logs and
// mailboxes there. Every address is delivered locally into DIR/mail/NAME
// (mbox or MMDF); nothing leaves the machine and no system exim is used or
// changed. exim runs only for the delivery it is asked for: with -odi it
// delivers before it returns, so no process outlives a command. A mailbox
// that stays locked defers the delivery after about a second, to be tried
// again by the next queue run.
#pragma once

#include <string>
#include <vector>

#include "test_support.h"

namespace tanvik::test {

class PrivateExim {
  public:
    // Where mail for a local part without a mailbox of its own goes.
    static constexpr const char* kUnlisted = "unlisted";

    // Why exim cannot run here, "" when it can.
    static std::string unavailable();

    // How mailboxes are written: exim's default mbox ("From " line before
    // each mail, "From " at the start of a body line quoted as ">From "), or
    // MMDF (a line of four SOH bytes before and after each mail).
    enum class Format { kMbox, kMmdf };

    // A configuration under `dir` (created; its parents must let the exim
    // user pass) delivering to the mailboxes named `mailboxes` by local
    // part, and everything else to kUnlisted.
    PrivateExim(const std::string& dir, const std::vector<std::string>& mailboxes,
                Format format = Format::kMbox);

    // A sendmail-style RMAIL command line (recipients from To, Cc and Bcc,
    // a lone dot not ending the input) delivering through this exim.
    std::string sendmailCommand() const;

    // Delivers `message` as the sendmail command does, before returning.
    RunResult send(const std::string& message) const;
    // One run over the queue, delivering what was deferred.
    RunResult runQueue() const;

    // The mbox file of a mailbox, "" when nothing was delivered to it.
    std::string mailbox(const std::string& name) const;
    std::string mailboxPath(const std::string& name) const { return dir_ + "/mail/" + name; }
    // exim's logs, for failure messages.
    std::string diagnostics() const;

  private:
    std::string dir_;
};

// The messages of an mbox file, each without its "From " line.
std::vector<std::string> mboxMessages(const std::string& mbox);

}  // namespace tanvik::test
