#include "toss/article_split.h"

#include <cstring>

#include "log/log.h"
#include "toss/toss_messages.h"

namespace tanvik {

std::optional<ParsedArticle> splitArticle(std::string_view data, std::string_view fileName) {
    if (memchr(data.data(), '\0', data.size()) != nullptr) {
        logMessage(kMsgNullBytes);
        return std::nullopt;
    }
    size_t start = data.find_first_not_of('\n');
    if (start == std::string_view::npos) start = data.size();

    // Find the logical lines: a line continues while the byte after its LF is
    // a blank or a tab.
    struct Span {
        size_t begin, end;
    };
    std::vector<Span> lines;
    lines.reserve(16);
    size_t lineStart = start;
    size_t searchFrom = start;
    size_t bodyStart = 0;
    while (true) {
        size_t lf = data.find('\n', searchFrom);
        if (lf == std::string_view::npos) {
            std::string name(fileName);
            logMessage(kMsgInvalidMessageHeader, name.c_str());
            return std::nullopt;
        }
        if (lf == lineStart) {
            bodyStart = lf + 1;
            break;
        }
        if (lf + 1 < data.size() && (data[lf + 1] == ' ' || data[lf + 1] == '\t')) {
            searchFrom = lf + 1;
            continue;
        }
        lines.push_back({lineStart, lf});
        lineStart = searchFrom = lf + 1;
    }

    ParsedArticle article;
    article.headerLines.reserve(lines.size());
    for (const Span& s : lines) {
        std::string line(data.substr(s.begin, s.end - s.begin));
        for (char& c : line)
            if (static_cast<unsigned char>(c) < 0x20) c = ' ';
        article.headerLines.push_back(std::move(line));
    }
    article.body.assign(data.substr(bodyStart));
    return article;
}

}  // namespace tanvik
