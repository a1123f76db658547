#include "toss/article_split.h"

#include <cstring>

#include "log/log.h"
#include "toss/toss_messages.h"

namespace tanvik {

namespace {

// "message header of %llu bytes in '%.256s' exceeds the limit of %llu bytes"
constexpr int kMsgHeaderTooLarge = 133;

}  // namespace

std::optional<ParsedArticle> splitArticle(std::string_view data, std::string_view fileName,
                                          size_t headerLimit) {
    ParsedArticle article;
    if (!splitArticleInto(data, fileName, article, headerLimit)) return std::nullopt;
    return article;
}

bool splitArticleInto(std::string_view data, std::string_view fileName, ParsedArticle& article,
                      size_t headerLimit) {
    if (memchr(data.data(), '\0', data.size()) != nullptr) {
        logMessage(kMsgNullBytes);
        return false;
    }
    size_t start = data.find_first_not_of('\n');
    if (start == std::string_view::npos) start = data.size();

    // One pass over the logical lines: a line continues while the byte
    // after its LF is a blank or a tab. Each line is copied as soon as it
    // is complete, while it ends within the limit; past the limit the lines
    // are only walked over to find the body.
    size_t kept = 0;
    bool cut = false;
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
        if (!cut && lf + 1 - start > headerLimit) cut = true;
        if (!cut) {
            if (kept == article.headerLines.size()) article.headerLines.emplace_back();
            std::string& line = article.headerLines[kept++];
            line.assign(data.substr(lineStart, lf - lineStart));
            for (char& c : line) c = static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
        }
        lineStart = searchFrom = lf + 1;
    }
    article.headerLines.resize(kept);
    article.headerSize = lineStart - start;
    article.headerCut = cut;
    if (cut) {
        std::string name(fileName);
        logMessage(kMsgHeaderTooLarge, static_cast<unsigned long long>(article.headerSize),
                   name.c_str(), static_cast<unsigned long long>(headerLimit));
    }
    article.body.assign(data.substr(bodyStart));
    return true;
}

}  // namespace tanvik
