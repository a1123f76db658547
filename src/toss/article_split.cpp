#include "toss/article_split.h"

#include <cstring>

#include "log/log.h"
#include "toss/toss_messages.h"

namespace tanvik {

std::optional<ParsedArticle> splitArticle(std::string_view data, std::string_view fileName) {
    ParsedArticle article;
    if (!splitArticleInto(data, fileName, article)) return std::nullopt;
    return article;
}

bool splitArticleInto(std::string_view data, std::string_view fileName, ParsedArticle& article) {
    if (memchr(data.data(), '\0', data.size()) != nullptr) {
        logMessage(kMsgNullBytes);
        return false;
    }
    size_t start = data.find_first_not_of('\n');
    if (start == std::string_view::npos) start = data.size();

    // Find the logical lines: a line continues while the byte after its LF is
    // a blank or a tab.
    struct Span {
        size_t begin, end;
    };
    static thread_local std::vector<Span> lines;  // kept for the next message
    lines.clear();
    size_t lineStart = start;
    size_t searchFrom = start;
    size_t bodyStart = 0;
    while (true) {
        size_t lf = data.find('\n', searchFrom);
        if (lf == std::string_view::npos) {
            std::string name(fileName);
            logMessage(kMsgInvalidMessageHeader, name.c_str());
            return false;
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

    article.headerLines.resize(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string& line = article.headerLines[i];
        line.assign(data.substr(lines[i].begin, lines[i].end - lines[i].begin));
        for (char& c : line) c = static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
    }
    article.body.assign(data.substr(bodyStart));
    return true;
}

}  // namespace tanvik
