#include "gateway_site.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace tanvik::test {
namespace {

struct AreaPlace {
    const char* tag;
    const char* path;
    bool squish;
    bool echo;
};

const AreaPlace kAreas[] = {
    {kNetmail, "msgbase/netmail", true, false},
    {kAltTest, "msgbase/alttest", true, true},
    {kLinux, "msgbase/linux", false, true},
};

const AreaPlace& place(const std::string& tag) {
    for (const AreaPlace& a : kAreas) {
        if (tag == a.tag) return a;
    }
    throw std::invalid_argument("no area " + tag);
}

std::vector<std::string> msgtool(const std::string& command, const AreaPlace& area,
                                 const std::string& dir) {
    std::vector<std::string> argv = {MSGTOOL_BIN, command, area.squish ? "--squish" : "--msg"};
    if (area.echo) argv.push_back("--echo");
    argv.push_back(dir + "/" + area.path);
    return argv;
}

}  // namespace

std::string echoText(const std::string& body) {
    std::string text =
        body + "--- GoldED 3.0\n * Origin: Joe's point (2:240/100)\nSEEN-BY: 240/100\n";
    for (char& c : text) {
        if (c == '\n') c = '\r';
    }
    return text;
}

GatewaySite::GatewaySite(const std::string& dir, const std::string& gateway,
                         const std::string& site, const std::string& extraConfig)
    : dir_(dir), gateway_(gateway) {
    std::filesystem::create_directories(dir_ + "/msgbase");
    std::filesystem::create_directories(dir_ + "/inbound");
    writeFile(path("TANVIK.CFG"), "GATEWAY " + gateway + "\nSITE " + site +
                                      "\nLOGFILE TANVIK.LOG\nLOGLEVEL 6\n"
                                      "USER " +
                                      kUserAddress + " joe " + kUserName +
                                      "\nNETMAIL NETMAIL\nNEWSAREA alt.test\n"
                                      "NEWSAREA COMP.OS.LINUX\n" +
                                      extraConfig);
    std::string areas;
    for (const AreaPlace& a : kAreas) {
        areas += std::string(a.echo ? "EchoArea " : "NetArea ") + a.tag + " " + a.path +
                 (a.squish ? " -$\n" : "\n");
    }
    writeFile(path("SQUISH.CFG"), areas);
}

void GatewaySite::configure(const std::string& lines) const {
    writeFile(path("TANVIK.CFG"), readFile(path("TANVIK.CFG")) + lines);
}

int GatewaySite::post(const std::string& area, const FidoMessage& m) const {
    static int files = 0;
    std::string control = path("post-" + std::to_string(++files) + ".ctl");
    std::string text = path("post-" + std::to_string(files) + ".txt");
    writeFile(control, m.control + std::string(1, '\0'));
    writeFile(text, m.text);
    std::vector<std::string> argv = msgtool("post", place(area), dir_);
    argv.insert(argv.end(),
                {"--from", m.from, "--to", m.to, "--subject", m.subject, "--orig", m.orig, "--dest",
                 m.dest.empty() ? gateway_ : m.dest, "--control", control, "--text", text});
    if (!m.attr.empty()) argv.insert(argv.end(), {"--attr", m.attr});
    RunResult r = runProgram(argv, dir_);
    std::filesystem::remove(control);
    std::filesystem::remove(text);
    EXPECT_EQ(r.exitCode, 0) << "msgtool post: " << r.err;
    return r.exitCode == 0 ? std::atoi(r.out.c_str()) : 0;
}

std::optional<ShownMessage> GatewaySite::show(const std::string& area, int number) const {
    std::vector<std::string> argv = msgtool("show", place(area), dir_);
    argv.push_back(std::to_string(number));
    RunResult r = runProgram(argv, dir_);
    if (r.exitCode != 0) return std::nullopt;
    ShownMessage m;
    size_t at = 0;
    while (at < r.out.size()) {
        size_t end = r.out.find('\n', at);
        if (end == std::string::npos) end = r.out.size();
        std::string line = r.out.substr(at, end - at);
        at = end + 1;
        if (line == "text:") {
            m.text = at < r.out.size() ? r.out.substr(at) : "";
            break;
        }
        size_t colon = line.find(": ");
        std::string key = line.substr(0, colon);
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 2);
        if (key == "attributes") m.attributes = std::stoul(value, nullptr, 16);
        if (key == "from") m.from = value;
        if (key == "to") m.to = value;
        if (key == "subject") m.subject = value;
        if (key == "orig") m.orig = value;
        if (key == "dest") m.dest = value;
        if (key == "control") m.control = value;
    }
    return m;
}

int GatewaySite::count(const std::string& area) const {
    RunResult r = runProgram(msgtool("info", place(area), dir_), dir_);
    if (r.exitCode != 0) return -1;
    size_t at = r.out.find("messages: ");
    return at == std::string::npos ? -1 : std::atoi(r.out.c_str() + at + 10);
}

RunResult GatewaySite::run(const std::string& command) const {
    return runTanvik({command}, dir_);
}

std::string GatewaySite::log() const {
    return readFile(path("TANVIK.LOG"));
}

std::optional<std::string> shownKludge(const std::string& control, const std::string& name) {
    std::string key = "^A" + name + ":";
    size_t at = control.find(key);
    if (at == std::string::npos) return std::nullopt;
    size_t start = at + key.size();
    size_t end = control.find("^A", start);
    return control.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace tanvik::test
