/*
 * Sets up a site directory where one shell script, installed under two names, stands in for the
 * news and mail programs. Messages are posted through msgtool, a scan is run, and the numbered
 * files the script left are read back. The steps communicate only through files in that directory,
 * so recordings add up over several scans.
 */
#include "scan_site.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

namespace tanvik::test {

namespace {

// Keeps its arguments (one per line) and standard input as the next
// numbered pair of files under recorded/NAME, and exits with the code in
// NAME.exit (0 without it).
const char* const kRecorder =
    "#!/bin/sh\n"
    "name=$(basename \"$0\")\n"
    "dir=$(dirname \"$0\")\n"
    "out=\"$dir/recorded/$name\"\n"
    "mkdir -p \"$out\"\n"
    "n=$(ls \"$out\" | grep -c '\\.in$')\n"
    "n=$(printf '%04d' $((n + 1)))\n"
    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out/$n.args\"\n"
    "cat > \"$out/$n.in\"\n"
    "code=0\n"
    "[ -f \"$dir/$name.exit\" ] && code=$(cat \"$dir/$name.exit\")\n"
    "exit $code\n";

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline still counts, while a final newline adds no empty entry:
        // "a\n\nb\n" gives "a", "" and "b".
        if (end == std::string::npos) end = text.size();
        result.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

}  // namespace

// The body must end in \r, or the tear line would be glued to its last line.
std::string echoText(const std::string& body, const std::string& origin,
                     const std::string& seenBy) {
    return body + "--- TestEdit 1.0\r * Origin: A test system (" + origin +
           ")\rSEEN-BY: " + seenBy + "\r\x01PATH: 240/100\r";
}

ScanSite::ScanSite(const std::string& extraConfig, const std::string& squishCfg)
    : TossSite("USER 2:240/100 joe Joe Real\nINEWS ./inews -h\nRMAIL ./rmail -t\n" + extraConfig,
               squishCfg) {
    for (const char* program : {"inews", "rmail"}) {
        write(program, kRecorder);
        ::chmod(path(program).c_str(), 0755);
    }
}

// Each call overwrites the same two scratch files, whose relative names work because msgtool runs
// in the site directory. A failed assertion leaves only this function; the calling test runs on.
void ScanSite::post(const std::string& area, const PostedMessage& m, bool squish, bool echo) const {
    write("post.text", m.text);
    write("post.control", m.control);
    std::vector<std::string> argv = {MSGTOOL_BIN, "post", squish ? "--squish" : "--msg"};
    if (echo) argv.push_back("--echo");
    argv.insert(argv.end(), {area, "--from", m.from, "--to", m.to, "--subject", m.subject, "--orig",
                             m.orig, "--dest", m.dest, "--written", m.written, "--control",
                             "post.control", "--text", "post.text"});
    if (!m.attr.empty()) argv.insert(argv.end(), {"--attr", m.attr});
    RunResult r = runProgram(argv, path("."));
    ASSERT_EQ(r.exitCode, 0) << r.err;
}

RunResult ScanSite::scan(const std::vector<std::string>& extraArgs) const {
    std::vector<std::string> args = {"SCAN"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    return runTanvik(args, path("."));
}

std::vector<Received> ScanSite::received(const std::string& program) const {
    const std::string dir = path("recorded/" + program);
    std::vector<std::string> names;
    // Before a recorder's first run its directory does not exist, and the result is empty.
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > 3 && name.compare(name.size() - 3, 3, ".in") == 0) {
                names.push_back(name.substr(0, name.size() - 3));
            }
        }
        ::closedir(d);
    }
    // readdir gives no fixed order; the zero-padded numbers sort as text in run order, "0002"
    // before "0010".
    std::sort(names.begin(), names.end());
    std::vector<Received> runs;
    for (const std::string& n : names) {
        runs.push_back({lines(readFile(dir + "/" + n + ".args")), readFile(dir + "/" + n + ".in")});
    }
    return runs;
}

// The recorder reads this file after storing its input, so a run told to fail is still recorded.
void ScanSite::setExitCode(const std::string& program, int code) const {
    write(program + ".exit", std::to_string(code) + "\n");
}

}  // namespace tanvik::test
