// A news server's side of an NNTP session: the first byte chooses the
// poster's mode (bit 0: a feed with IHAVE or streaming, else POST; bit 1: a
// login), the rest is everything the server says, fed through a socketpair
// to a poster that posts two articles.
//
// Checks: every article gets exactly one outcome; no more articles are
// accepted than the server's bytes hold acceptance answers (240, 235, 239
// with the article's id); the session always ends (the bytes run out into
// a closed connection, never into a wait).
#include <sys/socket.h>
#include <unistd.h>

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "scan/nntp_posting.h"

namespace {

// What a socketpair takes without a reader on the other side.
constexpr size_t kMaxServerBytes = 100000;

// The acceptance answers in the server's bytes that could be meant for
// one of `ids`: 240 and 235 lines (POST and IHAVE name no article) and 239
// lines naming one of them.
int acceptancesFor(std::string_view bytes, std::initializer_list<std::string> ids) {
    int count = 0;
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t end = bytes.find('\n', pos);
        if (end == std::string_view::npos) end = bytes.size();
        std::string_view line = bytes.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        bool any = line == "240" || line.rfind("240 ", 0) == 0 || line == "235" ||
                   line.rfind("235 ", 0) == 0;
        for (const std::string& id : ids) any = any || line.rfind("239 " + id, 0) == 0;
        count += any;
        pos = end + 1;
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tanvik;
    tanvik::fuzz::fuzzSetUp();
    if (size == 0) return 0;
    std::string_view server(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (server.size() > kMaxServerBytes) server = server.substr(0, kMaxServerBytes);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    int buffer = 1 << 20;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    size_t written = 0;
    while (written < server.size()) {
        ssize_t n = write(fds[1], server.data() + written, server.size() - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    server = server.substr(0, written);
    shutdown(fds[1], SHUT_WR);

    NntpSettings settings;
    settings.ihave = (data[0] & 1) != 0;
    if (data[0] & 2) {
        settings.user = "gate";
        settings.pass = "fuzz-password";
    }
    settings.timeoutSeconds = 1;
    std::string reason;
    auto poster = NntpPoster::openOn(fds[0], settings, reason);
    if (poster) {
        const std::string ids[] = {"<1@fuzz.example.org>", "<2@fuzz.example.org>"};
        for (uint64_t token = 0; token < 2; ++token) {
            poster->submit(token, ids[token],
                           "Message-ID: " + ids[token] + "\nSubject: x\n\n.\nbody\n");
        }
        std::map<uint64_t, PostOutcome> outcomes;
        auto take = [&](const std::vector<PostResult>& results) {
            for (const PostResult& r : results) {
                if (r.token > 1 || !outcomes.emplace(r.token, r.outcome).second)
                    tanvik::fuzz::fuzzFailure("an outcome for no article, or a second one");
                if (r.reply.size() > 256 ||
                    (settings.pass && r.reply.find(*settings.pass) != std::string::npos))
                    tanvik::fuzz::fuzzFailure("a reply too long, or with the password");
            }
        };
        take(poster->results(true));
        poster->close();
        take(poster->results(false));
        if (outcomes.size() != 2 || poster->inFlight() != 0)
            tanvik::fuzz::fuzzFailure("an article without an outcome");
        int accepted = 0;
        for (const auto& [token, outcome] : outcomes) {
            if (outcome != PostOutcome::kAccepted) continue;
            ++accepted;
            if (acceptancesFor(server, {ids[token]}) == 0)
                tanvik::fuzz::fuzzFailure("accepted without an acceptance from the server");
        }
        int all = acceptancesFor(server, {ids[0], ids[1]});
        if (accepted > all) tanvik::fuzz::fuzzFailure("more accepted than the server accepted");
    } else if (settings.pass && reason.find(*settings.pass) != std::string::npos) {
        tanvik::fuzz::fuzzFailure("the password in a reason");
    }
    close(fds[1]);
    return 0;
}
