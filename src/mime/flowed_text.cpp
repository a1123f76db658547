#include "mime/flowed_text.h"

namespace tanvik {

namespace {

// One line of format=flowed text taken apart.
struct FlowedLine {
    size_t quoteDepth = 0;
    std::string_view content;  // without quote marks and stuffing
    bool soft = false;         // ends in a soft line break
};

FlowedLine readLine(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    FlowedLine result;
    while (result.quoteDepth < line.size() && line[result.quoteDepth] == '>') ++result.quoteDepth;
    line.remove_prefix(result.quoteDepth);
    // One blank at the start is stuffing, put there so that a line that
    // begins with a blank, "From " or ">" reads as text.
    if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    result.content = line;
    // The signature separator ends in a blank but is a hard line.
    result.soft = !line.empty() && line.back() == ' ' && line != "-- ";
    return result;
}

void appendQuoteMarks(size_t depth, std::string& out) {
    if (depth == 0) return;
    out.append(depth, '>');
    out += ' ';
}

}  // namespace

std::string joinFlowedText(std::string_view text, bool delSp) {
    std::string out;
    out.reserve(text.size());
    bool inParagraph = false;  // the last line written ended in a soft break
    size_t paragraphDepth = 0;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view raw = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        FlowedLine line = readLine(raw);

        // A paragraph goes on only with a line of its own quote depth; the
        // signature separator always stands on a line of its own.
        if (inParagraph && (line.quoteDepth != paragraphDepth || line.content == "-- ")) {
            out += '\n';
            inParagraph = false;
        }
        if (!inParagraph) {
            appendQuoteMarks(line.quoteDepth, out);
            if (line.quoteDepth > 0 && line.content.empty() && !line.soft) out.pop_back();
        }
        std::string_view content = line.content;
        if (line.soft && delSp) content.remove_suffix(1);
        out.append(content);
        if (line.soft) {
            inParagraph = true;
            paragraphDepth = line.quoteDepth;
        } else {
            out += '\n';
            inParagraph = false;
        }
    }
    if (inParagraph) out += '\n';
    return out;
}

}  // namespace tanvik
