#include "mime/html_text.h"

#include "mime/charset_conversion.h"

#include <libxml/HTMLparser.h>
#include <libxml/parserInternals.h>
#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace tanvik {

namespace {

// Read through the parser's event interface: no document tree is built, so
// memory stays that of the text and the element stack (which the parser
// bounds in depth). Never a network or file access; the markup is a
// stranger's, broken markup is common, and no error is printed.
constexpr int kParseOptions = HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                              HTML_PARSE_NONET | HTML_PARSE_IGNORE_ENC;

// Quote marks and list indentation stop growing here, so that deeply nested
// markup cannot make each output line longer than the input that made it.
constexpr int kMaxQuoteDepth = 8;
constexpr int kMaxListIndent = 8;

// How far into a document a meta element that declares its charset is
// looked for.
constexpr size_t kDeclarationWindow = 64 * 1024;

constexpr std::string_view kHorizontalRule = "----------------------------------------";

// What the parser reports, element by element.
class ParseEvents {
  public:
    virtual ~ParseEvents() = default;
    virtual void startElement(std::string_view name, const xmlChar** attributes) = 0;
    virtual void endElement(std::string_view name) = 0;
    virtual void characters(std::string_view text) = 0;
};

ParseEvents& eventsOf(void* context) {
    return *static_cast<ParseEvents*>(static_cast<htmlParserCtxtPtr>(context)->_private);
}

std::string_view asView(const xmlChar* text) {
    return text == nullptr ? std::string_view() : reinterpret_cast<const char*>(text);
}

// The depth of open elements at which the parse stops, as the parser's own
// tree builder does: past it, each end tag that closes nothing would search
// a stack as deep as the input is long.
constexpr int kMaxDepth = 256;

void onStartElement(void* context, const xmlChar* name, const xmlChar** attributes) {
    auto* parser = static_cast<htmlParserCtxtPtr>(context);
    if (parser->nameNr > kMaxDepth) {
        xmlStopParser(parser);
        return;
    }
    eventsOf(context).startElement(asView(name), attributes);
}

void onEndElement(void* context, const xmlChar* name) {
    eventsOf(context).endElement(asView(name));
}

void onCharacters(void* context, const xmlChar* text, int length) {
    if (length > 0)
        eventsOf(context).characters(
            std::string_view(reinterpret_cast<const char*>(text), static_cast<size_t>(length)));
}

void onMessage(void*, const char*, ...) {}

// Keeps the parser's process-wide error channel (conversion errors are
// reported there, not to the handler) quiet while it lives.
class QuietGenericErrors {
  public:
    QuietGenericErrors() : function_(xmlGenericError), context_(xmlGenericErrorContext) {
        xmlSetGenericErrorFunc(nullptr, onMessage);
    }
    ~QuietGenericErrors() { xmlSetGenericErrorFunc(context_, function_); }
    QuietGenericErrors(const QuietGenericErrors&) = delete;
    QuietGenericErrors& operator=(const QuietGenericErrors&) = delete;

  private:
    xmlGenericErrorFunc function_;
    void* context_;
};

// Parses `bytes` in `encoding` (UTF-8 or ISO-8859-1), reporting to `events`.
void parseHtml(std::string_view bytes, xmlCharEncoding encoding, ParseEvents& events) {
    int size = static_cast<int>(std::min<size_t>(bytes.size(), INT_MAX));
    QuietGenericErrors quiet;
    htmlParserCtxtPtr context = htmlCreateMemoryParserCtxt(bytes.data(), size);
    if (context == nullptr) return;
    htmlCtxtUseOptions(context, kParseOptions);
    xmlSAXHandler handler{};
    handler.startElement = onStartElement;
    handler.endElement = onEndElement;
    handler.characters = onCharacters;
    handler.ignorableWhitespace = onCharacters;
    handler.cdataBlock = onCharacters;
    handler.warning = onMessage;
    handler.error = onMessage;
    handler.fatalError = onMessage;
    handler.initialized = 1;
    *context->sax = handler;
    context->_private = &events;
    xmlSwitchEncoding(context, encoding);
    htmlParseDocument(context);
    if (context->myDoc != nullptr) xmlFreeDoc(context->myDoc);
    context->myDoc = nullptr;
    htmlFreeParserCtxt(context);
}

bool equalsNoCase(std::string_view a, const char* b) {
    size_t n = std::strlen(b);
    return a.size() == n && strncasecmp(a.data(), b, n) == 0;
}

// The value of attribute `name` among the parser's name/value pairs.
std::string_view attribute(const xmlChar** attributes, const char* name) {
    if (attributes == nullptr) return {};
    for (size_t i = 0; attributes[i] != nullptr; i += 2) {
        if (equalsNoCase(asView(attributes[i]), name)) return asView(attributes[i + 1]);
    }
    return {};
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

// The charset named by "text/html; charset=x" in a meta http-equiv content.
std::string_view charsetOfContentValue(std::string_view content) {
    for (size_t i = 0; i + 8 <= content.size(); ++i) {
        if (!startsWithNoCase(content.substr(i), "charset=")) continue;
        std::string_view rest = content.substr(i + 8);
        if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) rest.remove_prefix(1);
        size_t end = 0;
        while (end < rest.size() && !isHtmlSpace(rest[end]) && rest[end] != ';' &&
               rest[end] != '"' && rest[end] != '\'')
            ++end;
        return rest.substr(0, end);
    }
    return {};
}

// Looks for the first meta element that declares a charset.
class DeclarationFinder : public ParseEvents {
  public:
    void startElement(std::string_view name, const xmlChar** attributes) override {
        if (!charset.empty() || !equalsNoCase(name, "meta")) return;
        std::string_view declared = attribute(attributes, "charset");
        if (declared.empty() &&
            startsWithNoCase(trimmed(attribute(attributes, "http-equiv")), "content-type"))
            declared = charsetOfContentValue(attribute(attributes, "content"));
        charset = std::string(trimmed(declared));
    }
    void endElement(std::string_view) override {}
    void characters(std::string_view) override {}
    std::string charset;
};

// The charset the document's own meta element declares, read from a parse
// in ISO-8859-1, in which every byte is a character and the ASCII markup
// reads as it is. Empty when there is none.
std::string declaredDocumentCharset(std::string_view html) {
    // The declaration stands in the head, near the start.
    html = html.substr(0, std::min(html.size(), kDeclarationWindow));
    // Without the word there is no declaration: no second parse.
    bool mentionsMeta = false;
    for (size_t i = 0; i + 5 <= html.size() && !mentionsMeta; ++i)
        mentionsMeta = startsWithNoCase(html.substr(i), "<meta");
    if (!mentionsMeta) return {};
    std::string bytes(html);
    std::erase(bytes, '\0');  // see htmlToText
    DeclarationFinder finder;
    parseHtml(bytes, XML_CHAR_ENCODING_8859_1, finder);
    return finder.charset;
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
Block blockOf(std::string_view name) {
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
    for (const char* block : kParagraphs)
        if (equalsNoCase(name, block)) return Block::Paragraph;
    for (const char* block : kLines)
        if (equalsNoCase(name, block)) return Block::Line;
    return Block::None;
}

// Elements whose content is no text for a reader.
bool isLeftOut(std::string_view name) {
    static constexpr const char* kNames[] = {
        "script", "style",  "head",   "title",  "template", "noembed",
        "object", "applet", "iframe", "select", "svg",      "math",
    };
    for (const char* leftOut : kNames)
        if (equalsNoCase(name, leftOut)) return true;
    return false;
}

bool isPreformatted(std::string_view name) {
    return equalsNoCase(name, "pre") || equalsNoCase(name, "listing") ||
           equalsNoCase(name, "xmp") || equalsNoCase(name, "plaintext") ||
           equalsNoCase(name, "textarea");
}

bool isList(std::string_view name) {
    return equalsNoCase(name, "ul") || equalsNoCase(name, "ol") || equalsNoCase(name, "menu") ||
           equalsNoCase(name, "dir");
}

bool isLink(std::string_view name) {
    return equalsNoCase(name, "a");
}

bool isTable(std::string_view name) {
    return equalsNoCase(name, "table");
}

// Elements that have no content and no end of their own.
bool isVoid(std::string_view name) {
    return equalsNoCase(name, "br") || equalsNoCase(name, "img") || equalsNoCase(name, "hr");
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
    void leaveQuote() { quoteDepth_ = std::max(quoteDepth_ - 1, 0); }
    void enterList() { ++listDepth_; }
    void leaveList() { listDepth_ = std::max(listDepth_ - 1, 0); }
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
    std::string name;
    Block block = Block::None;
    size_t textStart = 0;  // a link: where its text begins
    std::string target;    // a link: the target to show after it
    int itemNumber = 1;    // an ordered list: the number of the next item
    bool ordered = false;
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

// Writes the text of the elements as the parser reports them.
class Renderer : public ParseEvents {
  public:
    std::string finish() { return writer_.finish(); }

    void characters(std::string_view run) override {
        if (leftOutDepth_ > 0) return;
        if (preDepth_ > 0 && skipPreNewline_ && run.front() == '\n') run.remove_prefix(1);
        skipPreNewline_ = false;
        writer_.text(run, preDepth_ > 0);
    }

    void startElement(std::string_view name, const xmlChar** attributes) override {
        if (leftOutDepth_ > 0 || isLeftOut(name)) {
            ++leftOutDepth_;
            return;
        }
        skipPreNewline_ = false;
        if (equalsNoCase(name, "br")) {
            writer_.lineBreak();
            return;
        }
        if (equalsNoCase(name, "img")) {
            std::string_view alt = trimmed(attribute(attributes, "alt"));
            if (!alt.empty()) writer_.text(alt, false);
            return;
        }
        if (equalsNoCase(name, "hr")) {
            writer_.block(Block::Paragraph);
            writer_.text(kHorizontalRule, true);
            writer_.block(Block::Paragraph);
            return;
        }
        if (equalsNoCase(name, "td") || equalsNoCase(name, "th")) writer_.space();

        OpenElement open;
        open.name = std::string(name);
        open.block = blockOf(name);
        // A list or a table inside a list item or a cell is no paragraph of
        // its own.
        if (open.block == Block::Paragraph && (isList(name) || isTable(name)) &&
            (writer_.listDepth() > 0 || tableDepth_ > 0))
            open.block = Block::Line;
        writer_.block(open.block);
        if (equalsNoCase(name, "blockquote")) writer_.enterQuote();
        if (isList(name)) writer_.enterList();
        if (isTable(name)) ++tableDepth_;
        if (isPreformatted(name)) {
            ++preDepth_;
            skipPreNewline_ = true;
        }
        if (equalsNoCase(name, "li")) writer_.setBullet(nextBullet());
        if (equalsNoCase(name, "ol")) {
            open.ordered = true;
            std::string start(attribute(attributes, "start"));
            char* end = nullptr;
            long n = std::strtol(start.c_str(), &end, 10);
            if (!start.empty() && end != nullptr && *end == '\0' && n > -1000000 && n < 1000000)
                open.itemNumber = static_cast<int>(n);
        }
        if (isLink(name)) {
            open.target = shownTarget(attribute(attributes, "href"));
            open.textStart = writer_.position();
        }
        open_.push_back(std::move(open));
    }

    void endElement(std::string_view name) override {
        if (leftOutDepth_ > 0) {
            --leftOutDepth_;
            return;
        }
        if (isVoid(name)) return;
        // The parser closes what it opened, in order; an end that does not
        // match is none of ours.
        if (open_.empty() || !equalsNoCase(name, open_.back().name.c_str())) return;
        const OpenElement& open = open_.back();
        if (isLink(name) && !open.target.empty() &&
            !textShowsTarget(writer_.since(open.textStart), open.target))
            writer_.appendWord("<" + open.target + ">");
        if (isList(name)) writer_.leaveList();
        if (isTable(name)) --tableDepth_;
        if (isPreformatted(name)) --preDepth_;
        if (equalsNoCase(name, "blockquote")) writer_.leaveQuote();
        writer_.block(open.block);
        open_.pop_back();
    }

  private:
    // "* " in a list, "3. " in an ordered one.
    std::string nextBullet() {
        for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
            if (!isList(it->name)) continue;
            if (!it->ordered) return "* ";
            return std::to_string(it->itemNumber++) + ". ";
        }
        return "* ";
    }

    TextWriter writer_;
    std::vector<OpenElement> open_;
    int leftOutDepth_ = 0;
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
    // A NUL is no text; at the start it would make the parser take the
    // bytes for UCS-4 or UTF-16, whatever it was told.
    std::erase(utf8, '\0');
    Renderer renderer;
    parseHtml(utf8, XML_CHAR_ENCODING_UTF8, renderer);
    std::string text = renderer.finish();
    if (!isValidUtf8(text)) {
        std::string repaired;
        convertCharset(text, "UTF-8", "UTF-8", repaired);
        return repaired;
    }
    return text;
}

}  // namespace tanvik
