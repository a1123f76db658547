// A scratch gateway site for the end-to-end toss tests: configuration files,
// an inbound, rnews batches and mailboxes, and the areas read back through
// the message engine.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "msgbase/msg_header.h"
#include "test_support.h"

namespace tanvik::test {

inline bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// One news article with the headers the tests vary; the rest is fixed.
struct NewsArticle {
    std::string newsgroups;
    std::string messageId;  // "<...>", or empty for none
    std::string subject = "Test subject";
    std::string date = "Tue, 15 Dec 2026 08:00:00 +0100";
    std::string received = "Tue, 15 Dec 2026 08:30:00 +0100";
    std::string from = "Poster <poster@example.org>";
    std::string body = "Body line one.\nBody line two.\n";
    std::string text() const;
};

// "#! rnews <bytes>" before each article.
std::string rnewsBatch(const std::vector<std::string>& articles);

struct StoredMessage {
    MsgHeader header;
    std::string text;
    std::string control;
};

class TossSite {
  public:
    // A site with the areas of `squishCfg` (Squish, *.MSG or both) and the
    // configuration lines `extraConfig` after GATEWAY 2:240/5 and SITE.
    TossSite(const std::string& extraConfig, const std::string& squishCfg = kDefaultAreas);

    static const char* const kDefaultAreas;

    std::string path(const std::string& name) const { return dir_ / name; }
    void write(const std::string& name, const std::string& bytes) const;
    std::string read(const std::string& name) const { return readFile(path(name)); }
    bool exists(const std::string& name) const { return fileExists(path(name)); }

    RunResult toss(const std::vector<std::string>& extraArgs = {}) const;
    // The log file with its time stamps masked.
    std::string log() const;

    // Every message of an area, in order, read through the message API;
    // none when the area cannot be opened. Echo areas are opened as such,
    // so that a *.MSG area's high-water file is not counted as a message.
    std::optional<std::vector<StoredMessage>> area(const std::string& path, bool squish,
                                                   bool echo = true) const;

  private:
    ScratchDir dir_;
};

// Every message of the area at `path`, as TossSite::area.
std::optional<std::vector<StoredMessage>> readArea(const std::string& path, bool squish, bool echo);

// Starts the message API in the test process once.
void ensureApi();

// The value of a control-information kludge ("\x01MSGID: " -> the rest), or "".
std::string kludge(const std::string& control, const std::string& name);

}  // namespace tanvik::test
