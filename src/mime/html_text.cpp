#include "mime/html_text.h"

#include "mime/charset_conversion.h"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>
#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

namespace tanvik {

namespace {

// Never a network or file access, never an error printed: the markup is a
// stranger's and broken markup is common.
constexpr int kParseOptions =
    HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET;

// Quote marks and list indentation stop growing here, so that deeply nested
// markup cannot make each output line longer than the input that made it.
constexpr int kMaxQuoteDepth = 8;
constexpr int kMaxListIndent = 8;

// How far into a document a meta element that declares its charset is
// looked for.
constexpr size_t kDeclarationWindow = 64 * 1024;

constexpr std::string_view kHorizontalRule = "----------------------------------------";

struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

DocPtr parseHtml(std::string_view bytes, const char* encoding) {
    int size = static_cast<int>(std::min<size_t>(bytes.size(), INT_MAX));
    return DocPtr(htmlReadMemory(bytes.data(), size, nullptr, encoding,
                                 kParseOptions | HTML_PARSE_IGNORE_ENC));
}

bool nameIs(const xmlNode* node, const char* name) {
    return node->name != nullptr &&
           strcasecmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

std::string attribute(const xmlNode* node, const char* name) {
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    if (value == nullptr) return {};
    std::string result(reinterpret_cast<const char*>(value));
    xmlFree(value);
    return result;
}

bool isHtmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isHtmlSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isHtmlSpace(text.back())) text.remove_suffix(1);
    return text;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// Calls `visit` on every node under `root` in document order, without
// recursion; stops at the first node for which it returns false.
template <typename Visit>
void forEachNode(xmlNode* root, Visit visit) {
    for (xmlNode* node = root; node != nullptr;) {
        if (!visit(node)) return;
        if (node->children != nullptr) {
            node = node->children;
            continue;
        }
        while (node != root && node->next == nullptr) node = node->parent;
        if (node == root) return;
        node = node->next;
    }
}

// The charset named by "text/html; charset=x" in a meta http-equiv content.
std::string charsetOfContentValue(std::string_view content) {
    for (size_t i = 0; i + 8 <= content.size(); ++i) {
        if (!startsWithNoCase(content.substr(i), "charset=")) continue;
        std::string_view rest = content.substr(i + 8);
        if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) rest.remove_prefix(1);
        size_t end = 0;
        while (end < rest.size() && !isHtmlSpace(rest[end]) && rest[end] != ';' &&
               rest[end] != '"' && rest[end] != '\'')
            ++end;
        return std::string(rest.substr(0, end));
    }
    return {};
}

// The charset the document's own meta element declares, read from a parse
// in ISO-8859-1, in which every byte is a character and the ASCII markup
// reads as it is. Empty when there is none.
std::string declaredDocumentCharset(std::string_view html) {
    // The declaration stands in the head, near the start; a parse of the
    // whole text for it would double the cost of a large document.
    html = html.substr(0, std::min(html.size(), kDeclarationWindow));
    // Without the word there is no declaration: no second parse.
    bool mentionsMeta = false;
    for (size_t i = 0; i + 5 <= html.size() && !mentionsMeta; ++i)
        mentionsMeta = startsWithNoCase(html.substr(i), "<meta");
    if (!mentionsMeta) return {};
    DocPtr doc = parseHtml(html, "ISO-8859-1");
    if (!doc) return {};
    std::string charset;
    forEachNode(reinterpret_cast<xmlNode*>(doc.get()), [&](xmlNode* node) {
        if (node->type != XML_ELEMENT_NODE || !nameIs(node, "meta")) return charset.empty();
        charset = attribute(node, "charset");
        if (charset.empty() &&
            startsWithNoCase(trimmed(attribute(node, "http-equiv")), "content-type"))
            charset = charsetOfContentValue(attribute(node, "content"));
        charset = std::string(trimmed(charset));
        return charset.empty();
    });
    return charset;
}

// The charset to read `html` in: the one its byte order mark shows, else
// the MIME charset where iconv knows it, else the one the document
// declares, else UTF-8. A declared UTF-16 or UTF-32 cannot be right for a
// document whose markup reads as ASCII.
std::string sourceCharset(std::string_view html, std::string_view mimeCharset) {
    if (html.starts_with("\xEF\xBB\xBF")) return "UTF-8";
    // iconv's UTF-16 reads the mark and takes it off.
    if (html.starts_with("\xFF\xFE") || html.starts_with("\xFE\xFF")) return "UTF-16";
    if (!mimeCharset.empty() && isKnownCharset(mimeCharset)) return std::string(mimeCharset);
    std::string declared = declaredDocumentCharset(html);
    if (declared.empty() || !isKnownCharset(declared) || startsWithNoCase(declared, "UTF-16") ||
        startsWithNoCase(declared, "UTF-32") || startsWithNoCase(declared, "UCS"))
        return "UTF-8";
    return declared;
}

enum class Block { None, Line, Paragraph };

// Elements that stand on lines of their own; the Paragraph ones with an
// empty line before and after them.
Block blockOf(const xmlNode* node) {
    static constexpr const char* kParagraphs[] = {
        "p",       "h1",     "h2",       "h3",      "h4",      "h5",  "h6",        "blockquote",
        "pre",     "ul",     "ol",       "dl",      "menu",    "dir", "table",     "hr",
        "address", "figure", "fieldset", "details", "listing", "xmp", "plaintext",
    };
    static constexpr const char* kLines[] = {
        "div",     "li",     "tr",       "dt",    "dd",       "caption", "center",     "section",
        "article", "header", "footer",   "nav",   "aside",    "main",    "figcaption", "summary",
        "legend",  "hgroup", "dialog",   "form",  "body",     "html",    "option",     "thead",
        "tbody",   "tfoot",  "frameset", "frame", "noframes", "search",
    };
    for (const char* name : kParagraphs)
        if (nameIs(node, name)) return Block::Paragraph;
    for (const char* name : kLines)
        if (nameIs(node, name)) return Block::Line;
    return Block::None;
}

// Elements whose content is no text for a reader.
bool isLeftOut(const xmlNode* node) {
    static constexpr const char* kNames[] = {
        "script", "style",  "head",   "title",  "template", "noembed",
        "object", "applet", "iframe", "select", "svg",      "math",
    };
    for (const char* name : kNames)
        if (nameIs(node, name)) return true;
    return false;
}

bool isPreformatted(const xmlNode* node) {
    return nameIs(node, "pre") || nameIs(node, "listing") || nameIs(node, "xmp") ||
           nameIs(node, "plaintext") || nameIs(node, "textarea");
}

bool isList(const xmlNode* node) {
    return nameIs(node, "ul") || nameIs(node, "ol") || nameIs(node, "menu") || nameIs(node, "dir");
}

// The text as it goes out: lines with their quote marks and list
// indentation, whitespace collapsed outside preformatted text, at most one
// empty line in a row and none at the start or the end.
class TextWriter {
  public:
    // A run of text from the document.
    void text(std::string_view run, bool preformatted) {
        size_t i = 0;
        while (i < run.size()) {
            unsigned char c = static_cast<unsigned char>(run[i]);
            if (preformatted && c == '\n') {
                lineBreak();
                ++i;
            } else if (!preformatted && isHtmlSpace(static_cast<char>(c))) {
                if (lineStarted_) pendingSpace_ = true;
                ++i;
            } else if (preformatted && c == '\t') {
                put("\t");
                ++i;
            } else if (c < 0x20 || c == 0x7f) {
                // Control characters are no text; a CR or an SOH would be a
                // line end or a kludge on the FidoNet side.
                ++i;
            } else if (c == 0xc2 && i + 1 < run.size() &&
                       static_cast<unsigned char>(run[i + 1]) == 0xa0) {
                // A no-break space is a blank that is never collapsed.
                put(" ");
                i += 2;
            } else {
                size_t end = i + 1;
                while (end < run.size()) {
                    unsigned char d = static_cast<unsigned char>(run[end]);
                    if (d < 0x20 || d == ' ' || d == 0x7f ||
                        (d == 0xc2 && end + 1 < run.size() &&
                         static_cast<unsigned char>(run[end + 1]) == 0xa0))
                        break;
                    ++end;
                }
                put(run.substr(i, end - i));
                i = end;
            }
        }
    }

    // An inline separation (between table cells): a blank unless at the
    // start of a line.
    void space() {
        if (lineStarted_) pendingSpace_ = true;
    }

    // <br>: ends the line, or makes an empty one where none is started.
    void lineBreak() {
        flushBreak();
        if (lineStarted_)
            endLine();
        else
            emptyLine(quoteDepth_);
    }

    // The boundary of a block element.
    void block(Block kind) {
        if (kind == Block::None) return;
        int wanted = kind == Block::Paragraph ? 2 : 1;
        breakQuoteDepth_ =
            pendingBreak_ == 0 ? quoteDepth_ : std::min(breakQuoteDepth_, quoteDepth_);
        pendingBreak_ = std::max(pendingBreak_, wanted);
        pendingSpace_ = false;
    }

    // Words that follow on the current line, after a blank.
    void appendWord(std::string_view word) {
        space();
        put(word);
    }

    void setBullet(std::string bullet) { bullet_ = std::move(bullet); }
    void enterQuote() { ++quoteDepth_; }
    void leaveQuote() { --quoteDepth_; }
    void enterList() { ++listDepth_; }
    void leaveList() { --listDepth_; }
    int listDepth() const { return listDepth_; }

    // Where the text of an element begins, to read it back at its end.
    size_t position() const { return out_.size(); }
    std::string_view since(size_t position) const {
        return std::string_view(out_).substr(std::min(position, out_.size()));
    }

    std::string finish() {
        if (lineStarted_) endLine();
        // No empty lines at the end.
        out_.resize(textEnd_);
        return std::move(out_);
    }

  private:
    void flushBreak() {
        if (pendingBreak_ == 0) return;
        if (lineStarted_) endLine();
        if (pendingBreak_ == 2) emptyLine(std::min(breakQuoteDepth_, quoteDepth_));
        pendingBreak_ = 0;
    }

    void put(std::string_view word) {
        flushBreak();
        if (!lineStarted_) {
            startLine();
        } else if (pendingSpace_) {
            out_ += ' ';
        }
        pendingSpace_ = false;
        out_.append(word);
    }

    void startLine() {
        lineStart_ = out_.size();
        appendQuoteMarks(quoteDepth_);
        int indent = std::min(listDepth_, kMaxListIndent);
        if (!bullet_.empty()) {
            out_.append(2 * std::max(indent - 1, 0), ' ');
            out_ += bullet_;
            bullet_.clear();
        } else {
            out_.append(2 * indent, ' ');
        }
        contentStart_ = out_.size();
        lineStarted_ = true;
    }

    void appendQuoteMarks(int depth) {
        for (int i = 0; i < std::min(depth, kMaxQuoteDepth); ++i) out_ += "> ";
    }

    void endLine() {
        size_t end = out_.size();
        while (end > contentStart_ && (out_[end - 1] == ' ' || out_[end - 1] == '\t')) --end;
        // The signature separator keeps its blank: "--" is no separator.
        bool blankFollows = pendingSpace_ || end < out_.size();
        if (blankFollows &&
            std::string_view(out_).substr(contentStart_, end - contentStart_) == "--") {
            out_.resize(end);
            out_ += ' ';
            end = out_.size();
        }
        lineStarted_ = false;
        pendingSpace_ = false;
        if (end == contentStart_) {
            // Only blanks: an empty line, under the same rules as one.
            out_.resize(lineStart_);
            emptyLine(quoteDepth_);
            return;
        }
        out_.resize(end);
        out_ += '\n';
        textEnd_ = out_.size();
        blankRun_ = 0;
    }

    void emptyLine(int depth) {
        if (out_.empty() || blankRun_ > 0) return;
        size_t start = out_.size();
        appendQuoteMarks(depth);
        while (out_.size() > start && out_.back() == ' ') out_.pop_back();
        out_ += '\n';
        blankRun_ = 1;
    }

    std::string out_;
    size_t lineStart_ = 0;
    size_t textEnd_ = 0;  // the end of the last line that holds text
    size_t contentStart_ = 0;
    bool lineStarted_ = false;
    bool pendingSpace_ = false;
    int pendingBreak_ = 0;  // 1: a line end, 2: an empty line
    int breakQuoteDepth_ = 0;
    int blankRun_ = 0;
    int quoteDepth_ = 0;
    int listDepth_ = 0;
    std::string bullet_;
};

// What an open element left to do at its end.
struct OpenElement {
    const xmlNode* node;
    size_t textStart;    // a link: where its text begins
    std::string target;  // a link: the target to show after it
    int itemNumber;      // an ordered list: the number of the next item
    bool ordered;
};

// The link target as a reader would type it; empty where there is none to
// show: a script, a place in the same document.
std::string shownTarget(std::string_view href) {
    std::string_view target = trimmed(href);
    if (target.empty() || target.front() == '#' || startsWithNoCase(target, "javascript:") ||
        startsWithNoCase(target, "vbscript:") || startsWithNoCase(target, "data:"))
        return {};
    if (startsWithNoCase(target, "mailto:")) {
        target.remove_prefix(7);
        target = target.substr(0, target.find('?'));
    }
    std::string shown;
    for (char c : target) {
        // Blanks and controls inside an attribute are no part of a target.
        if (static_cast<unsigned char>(c) > 0x20 && c != 0x7f) shown += c;
    }
    return shown;
}

// True when the link text already says where the link goes.
bool textShowsTarget(std::string_view text, std::string_view target) {
    std::string collapsed;
    for (char c : trimmed(text)) {
        if (!isHtmlSpace(c) && c != '>') collapsed += c;
    }
    auto bare = [](std::string_view s) {
        for (std::string_view scheme : {"http://", "https://", "mailto:"})
            if (startsWithNoCase(s, scheme)) s.remove_prefix(scheme.size());
        while (!s.empty() && s.back() == '/') s.remove_suffix(1);
        return s;
    };
    std::string_view a = bare(collapsed);
    std::string_view b = bare(target);
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

class Renderer {
  public:
    std::string render(xmlNode* root) {
        // Walked without recursion: the parser bounds the depth of the tree,
        // but the walk does not depend on it.
        for (xmlNode* node = root; node != nullptr;) {
            if (enter(node) && node->children != nullptr) {
                node = node->children;
                continue;
            }
            while (node != nullptr) {
                leave(node);
                if (node == root) return writer_.finish();
                if (node->next != nullptr) {
                    node = node->next;
                    break;
                }
                node = node->parent;
            }
        }
        return writer_.finish();
    }

  private:
    // True when the walk goes into the children of `node`.
    bool enter(xmlNode* node) {
        if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
            if (node->content != nullptr) {
                std::string_view run(reinterpret_cast<const char*>(node->content));
                if (preDepth_ > 0 && skipPreNewline_ && !run.empty() && run.front() == '\n')
                    run.remove_prefix(1);
                skipPreNewline_ = false;
                writer_.text(run, preDepth_ > 0);
            }
            return false;
        }
        if (node->type != XML_ELEMENT_NODE && node->type != XML_HTML_DOCUMENT_NODE &&
            node->type != XML_DOCUMENT_NODE)
            return false;
        if (node->type != XML_ELEMENT_NODE) return true;
        if (isLeftOut(node)) return false;
        skipPreNewline_ = false;

        if (nameIs(node, "br")) {
            writer_.lineBreak();
            return false;
        }
        if (nameIs(node, "img")) {
            std::string alt(trimmed(attribute(node, "alt")));
            if (!alt.empty()) writer_.text(alt, false);
            return false;
        }
        if (nameIs(node, "hr")) {
            writer_.block(Block::Paragraph);
            writer_.text(kHorizontalRule, true);
            writer_.block(Block::Paragraph);
            return false;
        }
        if (nameIs(node, "td") || nameIs(node, "th")) writer_.space();

        Block kind = blockOf(node);
        // A list or a table inside a list item or a cell is no paragraph of
        // its own.
        if (kind == Block::Paragraph && (isList(node) || nameIs(node, "table")) &&
            (writer_.listDepth() > 0 || tableDepth_ > 0))
            kind = Block::Line;
        if (nameIs(node, "blockquote")) {
            writer_.block(kind);
            writer_.enterQuote();
        } else {
            writer_.block(kind);
        }
        if (isList(node)) writer_.enterList();
        if (nameIs(node, "table")) ++tableDepth_;
        if (isPreformatted(node)) {
            ++preDepth_;
            skipPreNewline_ = true;
        }
        if (nameIs(node, "li")) writer_.setBullet(nextBullet());

        OpenElement open{node, 0, {}, 1, nameIs(node, "ol")};
        if (open.ordered) {
            std::string start = attribute(node, "start");
            char* end = nullptr;
            long n = std::strtol(start.c_str(), &end, 10);
            if (!start.empty() && end != nullptr && *end == '\0' && n > -1000000 && n < 1000000)
                open.itemNumber = static_cast<int>(n);
        }
        if (nameIs(node, "a")) {
            open.target = shownTarget(attribute(node, "href"));
            open.textStart = writer_.position();
        }
        if (nameIs(node, "a") || isList(node)) open_.push_back(std::move(open));
        return true;
    }

    void leave(xmlNode* node) {
        if (node->type != XML_ELEMENT_NODE || isLeftOut(node)) return;
        if (nameIs(node, "br") || nameIs(node, "img") || nameIs(node, "hr")) return;
        if ((nameIs(node, "a") || isList(node)) && !open_.empty() && open_.back().node == node) {
            OpenElement& open = open_.back();
            if (nameIs(node, "a") && !open.target.empty() &&
                !textShowsTarget(writer_.since(open.textStart), open.target))
                writer_.appendWord("<" + open.target + ">");
            open_.pop_back();
        }
        Block kind = blockOf(node);
        if (kind == Block::Paragraph && (isList(node) || nameIs(node, "table"))) {
            // Leaving: the depths still count this element itself.
            bool nested = nameIs(node, "table") ? (tableDepth_ > 1 || writer_.listDepth() > 0)
                                                : (writer_.listDepth() > 1 || tableDepth_ > 0);
            if (nested) kind = Block::Line;
        }
        if (isList(node)) writer_.leaveList();
        if (nameIs(node, "table")) --tableDepth_;
        if (isPreformatted(node)) --preDepth_;
        if (nameIs(node, "blockquote")) writer_.leaveQuote();
        writer_.block(kind);
    }

    // "* " in a list, "3. " in an ordered one.
    std::string nextBullet() {
        for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
            if (!isList(it->node)) continue;
            if (!it->ordered) return "* ";
            return std::to_string(it->itemNumber++) + ". ";
        }
        return "* ";
    }

    TextWriter writer_;
    std::vector<OpenElement> open_;
    int preDepth_ = 0;
    int tableDepth_ = 0;
    bool skipPreNewline_ = false;
};

}  // namespace

std::string htmlToText(std::string_view html, std::string_view charset) {
    // Read as UTF-8 after a conversion that never fails: the parser, left to
    // a charset itself, stops or changes charset at the first invalid byte.
    std::string utf8;
    convertCharset(html, sourceCharset(html, charset), "UTF-8", utf8);
    DocPtr doc = parseHtml(utf8, "UTF-8");
    if (!doc) return {};
    std::string text = Renderer().render(reinterpret_cast<xmlNode*>(doc.get()));
    if (!isValidUtf8(text)) {
        std::string repaired;
        convertCharset(text, "UTF-8", "UTF-8", repaired);
        return repaired;
    }
    return text;
}

}  // namespace tanvik
