#include "frame/config_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "config/line_reader.h"
#include "log/console.h"
#include "log/log.h"
#include "support/child_process.h"
#include "support/file_io.h"

namespace tanvik {

namespace {

constexpr int kMsgSiteWithoutDot = 153;

// What a program search finds when PATH is not set: the default of the C
// library, which starts the programs.
constexpr const char* kDefaultSearchPath = "/bin:/usr/bin";

std::string quoted(const std::string& text) {
    return "'" + text + "'";
}

std::string addressText(const FtnAddress& a) {
    std::string text =
        std::to_string(a.zone) + ":" + std::to_string(a.net) + "/" + std::to_string(a.node);
    if (a.point != 0) text += "." + std::to_string(a.point);
    return text;
}

const char* areaKeyword(AreaKind kind) {
    switch (kind) {
        case AreaKind::kEcho:
            return "ECHOAREA";
        case AreaKind::kNet:
            return "NETAREA";
        case AreaKind::kLocal:
            return "LOCALAREA";
        case AreaKind::kBad:
            return "BADAREA";
        case AreaKind::kDupe:
            return "DUPEAREA";
    }
    return "AREA";
}

// "" when `path` is a directory, else what is wrong with it.
std::string directoryProblem(const std::string& path) {
    struct stat st;
    if (::stat(path.empty() ? "." : path.c_str(), &st) != 0) {
        return errno == ENOENT ? "missing" : systemErrorText(errno);
    }
    return S_ISDIR(st.st_mode) ? "" : "not a directory";
}

// An area lives in a directory that must be there: the message base makes
// a missing area (PATH.sqd and PATH.sqi, or the *.MSG directory PATH) but
// never the directory above it, so a mistyped path is an area that cannot
// be opened.
void checkAreaDirectories(const AreaTable& areas, const std::string& squishCfg,
                          std::vector<std::string>& findings) {
    for (const AreaEntry& area : areas) {
        std::string head = std::string(areaKeyword(area.kind)) + " " + quoted(area.tag) + " in " +
                           quoted(squishCfg) + ": ";
        std::string directory = parentDirectory(area.path);
        std::string problem = directoryProblem(directory);
        if (!problem.empty()) {
            findings.push_back(head + "directory " + quoted(directory.empty() ? "." : directory) +
                               " " + problem);
            continue;
        }
        struct stat st;
        if (!area.squishFormat && ::stat(area.path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            findings.push_back(head + quoted(area.path) + " is a file, not a *.MSG directory");
        }
    }
}

bool hasArea(const AreaTable& areas, const std::string& tag) {
    for (const AreaEntry& area : areas) {
        if (equalsIgnoreCase(area.tag, tag)) return true;
    }
    return false;
}

void checkTags(const GatewayConfig& config, const AreaTable& areas,
               std::vector<std::string>& findings) {
    auto check = [&](const char* keyword, const std::string& tag) {
        if (!hasArea(areas, tag)) {
            findings.push_back(std::string(keyword) + " " + quoted(tag) +
                               ": tag not in the Squish configuration");
        }
    };
    for (const std::string& tag : config.newsAreas) check("NEWSAREA", tag);
    for (const std::string& tag : config.netmail) check("NETMAIL", tag);
    if (config.badArea) check("BADAREA", *config.badArea);
    if (config.dupeArea) check("DUPEAREA", *config.dupeArea);
}

enum class ProgramState { kFound, kNotExecutable, kMissing };

// A regular file that may be executed, as the start of a program checks it.
ProgramState programFile(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return ProgramState::kMissing;
    if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) {
        return ProgramState::kNotExecutable;
    }
    return ProgramState::kFound;
}

// The program word is looked up as the run starts it: a name with a slash
// as it stands, any other on PATH, where an empty entry is the current
// directory and an unexecutable file does not end the search.
ProgramState findProgram(const std::string& program) {
    if (program.find('/') != std::string::npos) return programFile(program);
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : kDefaultSearchPath;
    ProgramState best = ProgramState::kMissing;
    for (;;) {
        size_t colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        ProgramState state = programFile((dir.empty() ? "." : dir) + "/" + program);
        if (state == ProgramState::kFound) return state;
        if (state == ProgramState::kNotExecutable) best = state;
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return best;
}

void checkProgram(const char* keyword, const std::string& command,
                  std::vector<std::string>& findings) {
    std::vector<std::string> words = splitCommand(command);
    std::string head = std::string(keyword) + " " + quoted(command) + ": ";
    if (words.empty() || words.front().empty()) {
        findings.push_back(head + "no program named");
        return;
    }
    const std::string& program = words.front();
    bool searched = program.find('/') == std::string::npos;
    switch (findProgram(program)) {
        case ProgramState::kFound:
            break;
        case ProgramState::kNotExecutable:
            findings.push_back(head + "program " + quoted(program) + " not executable");
            break;
        case ProgramState::kMissing:
            findings.push_back(head + "program " + quoted(program) +
                               (searched ? " not found on PATH" : " not found"));
            break;
    }
}

// INEWS is not run when news goes over NNTP.
void checkPrograms(const GatewayConfig& config, std::vector<std::string>& findings) {
    if (!config.nntpServer) checkProgram("INEWS", config.inews, findings);
    checkProgram("RMAIL", config.rmail, findings);
    if (config.extractArt) checkProgram("EXTRACTART", *config.extractArt, findings);
}

void checkSite(const GatewayConfig& config, std::vector<std::string>& findings) {
    if (config.site.find('.') == std::string::npos) {
        findings.push_back("SITE " + quoted(config.site) +
                           ": no dot in it; INN refuses a From domain without one");
    }
}

// The toss takes a dot-lock (NAME.lock) beside each mailbox: a file made
// there, so a file is made and removed again under a name of its own.
// Returns "" or the reason it could not be made.
std::string dotLockProblem(const std::string& directory) {
    std::string pattern =
        (directory.empty() ? std::string(".") : directory) + "/.tanvik-check-XXXXXX";
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return systemErrorText(errno);
    ::close(fd);
    if (::unlink(pattern.c_str()) != 0) return systemErrorText(errno);
    return "";
}

// One probe per directory: the other mailboxes there share its answer.
void checkMailboxes(const GatewayConfig& config, std::vector<std::string>& findings) {
    std::map<std::string, std::string> problems;
    for (const MailboxEntry& mailbox : config.mailboxes) {
        std::string directory = parentDirectory(mailbox.mailboxFile);
        auto probed = problems.find(directory);
        if (probed == problems.end()) {
            probed = problems.emplace(directory, dotLockProblem(directory)).first;
        }
        if (probed->second.empty()) continue;
        findings.push_back("MAILBOX " + quoted(mailbox.mailboxFile) +
                           ": cannot make a dot-lock in " +
                           quoted(directory.empty() ? "." : directory) + ": " + probed->second);
    }
}

void checkPassword(const GatewayConfig& config, const std::string& configFile,
                   std::vector<std::string>& findings) {
    unsigned mode = 0;
    if (!config.nntpPass || !readableByOthers(configFile, &mode)) return;
    char octal[16];
    snprintf(octal, sizeof octal, "%04o", mode);
    findings.push_back("NNTPPASS in " + quoted(configFile) +
                       ": the file can be read by other users (mode " + octal + "); chmod 600 it");
}

// A tosser that keeps SEEN-BY puts the node's own address into every
// echomail it stores; a gateway on that address then finds itself named in
// all of them, and the news scan holds every one back.
void checkGatewayAddress(const GatewayConfig& config, std::vector<std::string>& findings) {
    if (config.gatewayAddress.point != 0) return;
    FtnAddress point = config.gatewayAddress;
    point.point = 1;
    findings.push_back("GATEWAY " + quoted(addressText(config.gatewayAddress)) +
                       ": a node address; next to a tosser that keeps SEEN-BY the news scan "
                       "holds back every echomail: give the gateway a point address of its "
                       "own, e.g. " +
                       addressText(point));
}

}  // namespace

std::vector<std::string> findConfigurationProblems(const GatewayConfig& config,
                                                   const AreaTable& areas,
                                                   const std::string& configFile) {
    std::vector<std::string> findings;
    checkGatewayAddress(config, findings);
    checkSite(config, findings);
    checkPassword(config, configFile, findings);
    checkPrograms(config, findings);
    checkTags(config, areas, findings);
    checkAreaDirectories(areas, config.squishCfg, findings);
    checkMailboxes(config, findings);
    return findings;
}

int reportConfigurationProblems(const GatewayConfig& config, const AreaTable& areas,
                                const std::string& configFile) {
    std::vector<std::string> findings = findConfigurationProblems(config, areas, configFile);
    std::string text;
    for (const std::string& line : findings) text += line + "\n";
    if (findings.empty()) {
        text += "configuration: no findings\n";
    } else {
        text += "configuration: " + std::to_string(findings.size()) +
                (findings.size() == 1 ? " finding\n" : " findings\n");
    }
    consoleWrite(1, text);
    return findings.empty() ? 0 : 1;
}

void warnSiteWithoutDot(const GatewayConfig& config) {
    if (config.site.find('.') == std::string::npos) {
        logMessage(kMsgSiteWithoutDot, config.site.c_str());
    }
}

}  // namespace tanvik
