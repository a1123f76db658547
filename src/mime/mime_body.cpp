#include "mime/mime_body.h"

#include <gmime/gmime.h>
#include <strings.h>

#include <memory>
#include <optional>

#include "mime/charset_conversion.h"
#include "mime/charset_names.h"
#include "mime/flowed_text.h"
#include "mime/gmime_init.h"
#include "mime/html_text.h"

namespace tanvik {

namespace {

// Multiparts are walked this deep; a multipart below it is one part that
// was not gated, whatever it holds.
constexpr int kMaxDepth = 32;
// A part's name in a "not gated" line is cut to this many bytes.
constexpr size_t kMaxNameBytes = 60;

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsNoCase(text.substr(0, prefix.size()), prefix);
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The value of the first header line named `name`.
std::optional<std::string_view> headerValue(const std::vector<std::string>& headerLines,
                                            std::string_view name) {
    for (const std::string& line : headerLines) {
        std::string_view l(line);
        if (l.size() > name.size() && l[name.size()] == ':' && startsWithNoCase(l, name))
            return trimmed(l.substr(name.size() + 1));
    }
    return std::nullopt;
}

// True when the Content-Type value `value` has the parameter `name` with
// the value `wanted` (both without regard to case, the value maybe quoted).
bool hasParameter(std::string_view value, std::string_view name, std::string_view wanted) {
    size_t semicolon = value.find(';');
    while (semicolon != std::string_view::npos) {
        value.remove_prefix(semicolon + 1);
        semicolon = value.find(';');
        std::string_view param = value.substr(0, semicolon);
        size_t equals = param.find('=');
        if (equals == std::string_view::npos) continue;
        if (!equalsNoCase(trimmed(param.substr(0, equals)), name)) continue;
        std::string_view v = trimmed(param.substr(equals + 1));
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        if (equalsNoCase(v, wanted)) return true;
    }
    return false;
}

// The Content-Type value names text/plain and does not ask for flowed text.
bool isPlainText(std::string_view value) {
    std::string_view type = trimmed(value.substr(0, value.find(';')));
    return equalsNoCase(type, "text/plain") && !hasParameter(value, "format", "flowed");
}

// The Content-Transfer-Encoding value names an encoding that is no
// encoding at all (a comment after it aside).
bool isIdentityEncoding(std::string_view value) {
    std::string_view token = trimmed(value.substr(0, value.find_first_of(" \t(;")));
    return token.empty() || equalsNoCase(token, "7bit") || equalsNoCase(token, "8bit") ||
           equalsNoCase(token, "binary");
}

// Every CR that stands before an LF in `text` from `start` on dropped, in
// place: CRLF and the CRCRLF of a twice-converted text are one line end.
void dropCrBeforeLf(std::string& text, size_t start = 0) {
    size_t out = start;
    for (size_t in = start; in < text.size(); ++in) {
        if (text[in] == '\n')
            while (out > start && text[out - 1] == '\r') --out;
        text[out++] = text[in];
    }
    text.resize(out);
}

// `bytes` appended to `out` with LF line ends.
void appendWithLfEnds(std::string_view bytes, std::string& out) {
    size_t start = out.size();
    out.append(bytes);
    dropCrBeforeLf(out, start);
}

struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using Owned = std::unique_ptr<T, Unref>;

// A GMime stream over `body` without copying it: the byte array borrows the
// bytes and gives them back (unfreed) when the reader ends. GMime's parser
// only ever reads its stream.
class BorrowedBody {
  public:
    explicit BorrowedBody(std::string_view body)
        : array_(g_byte_array_new_take(reinterpret_cast<guint8*>(const_cast<char*>(body.data())),
                                       body.size())),
          stream_(g_mime_stream_mem_new()) {
        g_mime_stream_mem_set_byte_array(GMIME_STREAM_MEM(stream_.get()), array_);
    }
    ~BorrowedBody() {
        stream_.reset();
        // The bytes go back to their owner; only the array itself is freed.
        gsize length = 0;
        g_byte_array_steal(array_, &length);
        g_byte_array_free(array_, TRUE);
    }
    BorrowedBody(const BorrowedBody&) = delete;
    BorrowedBody& operator=(const BorrowedBody&) = delete;
    GMimeStream* stream() const { return stream_.get(); }

  private:
    GByteArray* array_;
    Owned<GMimeStream> stream_;
};

std::string mimeTypeOf(GMimeObject* object) {
    GMimeContentType* type = g_mime_object_get_content_type(object);
    if (type == nullptr) return "application/octet-stream";
    char* name = g_mime_content_type_get_mime_type(type);
    std::string result = name != nullptr ? name : "application/octet-stream";
    g_free(name);
    for (char& c : result)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return result;
}

bool isType(GMimeObject* object, const char* type, const char* subtype) {
    GMimeContentType* ct = g_mime_object_get_content_type(object);
    return ct != nullptr && g_mime_content_type_is_type(ct, type, subtype);
}

// `text` fit for a line of its own: control bytes become blanks, bytes
// that are not UTF-8 become "?", at most `maxBytes` bytes.
std::string printable(std::string_view text, size_t maxBytes) {
    std::string result(text);
    for (char& c : result)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    if (!isValidUtf8(result))
        for (char& c : result)
            if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    result.resize(prefixOnCharBoundary(result, maxBytes, "UTF-8"));
    return std::string(trimmed(result));
}

std::string nameOf(GMimeObject* object) {
    const char* name = g_mime_object_get_content_disposition_parameter(object, "filename");
    if (name == nullptr || *name == '\0')
        name = g_mime_object_get_content_type_parameter(object, "name");
    std::string result = name != nullptr ? printable(name, kMaxNameBytes) : std::string();
    return result.empty() ? "unnamed" : result;
}

// Calls `chunk` with the bytes of `stream` from its start, a buffer at a time.
template <typename F>
void readStream(GMimeStream* stream, F chunk) {
    g_mime_stream_reset(stream);
    char buffer[16384];
    for (;;) {
        ssize_t n = g_mime_stream_read(stream, buffer, sizeof buffer);
        if (n <= 0) break;
        chunk(std::string_view(buffer, static_cast<size_t>(n)));
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The decoded size of a part's content, counted from its encoded bytes
// without decoding them: an attachment that is not gated costs no memory.
uint64_t contentSize(GMimePart* part) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (content == nullptr) return 0;
    GMimeStream* stream = g_mime_data_wrapper_get_stream(content);
    if (stream == nullptr) return 0;
    GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
    uint64_t size = 0;
    if (encoding == GMIME_CONTENT_ENCODING_BASE64) {
        // Every four characters of the alphabet are three bytes.
        uint64_t letters = 0;
        readStream(stream, [&](std::string_view bytes) {
            for (char c : bytes)
                if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/')
                    ++letters;
        });
        size = letters * 3 / 4;
    } else if (encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE) {
        // "=XX" is one byte, "=" at a line end a soft break; the state
        // carries over from one buffer to the next. A broken escape counts
        // as its characters.
        enum { kText, kEquals, kHexDigit, kEqualsCr } state = kText;
        readStream(stream, [&](std::string_view bytes) {
            for (char c : bytes) {
                switch (state) {
                    case kText:
                        if (c == '=')
                            state = kEquals;
                        else
                            ++size;
                        break;
                    case kEquals:
                        state = c == '\n'          ? kText
                                : c == '\r'        ? kEqualsCr
                                : hexValue(c) >= 0 ? kHexDigit
                                                   : kText;
                        if (state == kText && c != '\n') size += 2;
                        break;
                    case kHexDigit:
                        size += hexValue(c) >= 0 ? 1 : 3;
                        state = kText;
                        break;
                    case kEqualsCr:
                        if (c != '\n') size += 3;
                        state = kText;
                        break;
                }
            }
        });
        size += state == kEquals ? 1 : state == kText ? 0 : 2;
    } else {
        // The stream's own length is not to be trusted on a part cut from
        // the message; its bytes are.
        readStream(stream, [&](std::string_view bytes) { size += bytes.size(); });
    }
    return size;
}

// The size of an object that is not a leaf part: what GMime writes for it,
// counted and thrown away.
uint64_t writtenSize(GMimeObject* object) {
    Owned<GMimeStream> null(g_mime_stream_null_new());
    g_mime_object_write_to_stream(object, nullptr, null.get());
    return GMIME_STREAM_NULL(null.get())->written;
}

std::string notGatedLine(GMimeObject* object) {
    uint64_t size = 0;
    if (GMIME_IS_PART(object)) {
        size = contentSize(GMIME_PART(object));
    } else if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage* message = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        if (message != nullptr) size = writtenSize(GMIME_OBJECT(message));
    } else {
        size = writtenSize(object);
    }
    return "[not gated: " + nameOf(object) + ", " + printable(mimeTypeOf(object), kMaxNameBytes) +
           ", " + std::to_string(size) + " bytes]";
}

// How much text a part or subtree can give: 2 text/plain, 1 HTML, 0 none.
// Attachments give none.
int textRank(GMimeObject* object, int depth) {
    if (GMIME_IS_MULTIPART(object)) {
        if (depth >= kMaxDepth) return 0;
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        int best = 0;
        for (int i = 0, n = g_mime_multipart_get_count(multipart); i < n && best < 2; ++i)
            best = std::max(best, textRank(g_mime_multipart_get_part(multipart, i), depth + 1));
        return best;
    }
    if (!GMIME_IS_PART(object) || g_mime_part_is_attachment(GMIME_PART(object))) return 0;
    if (isType(object, "text", "plain")) return 2;
    if (isType(object, "text", "html")) return 1;
    return 0;
}

// The parts of `object` in order, with multiparts opened (a multipart below
// kMaxDepth counts as one part) and of each multipart/alternative only the
// alternative that gives the best text.
void collectParts(GMimeObject* object, int depth, std::vector<GMimeObject*>& parts) {
    if (!GMIME_IS_MULTIPART(object) || depth >= kMaxDepth) {
        parts.push_back(object);
        return;
    }
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    int count = g_mime_multipart_get_count(multipart);
    if (count == 0) return;
    if (isType(object, "multipart", "alternative")) {
        // The plain text where there is one, else HTML; of equals the
        // first. With no text at all the last, the sender's richest form.
        GMimeObject* chosen = g_mime_multipart_get_part(multipart, count - 1);
        int chosenRank = 0;
        for (int i = 0; i < count && chosenRank < 2; ++i) {
            GMimeObject* candidate = g_mime_multipart_get_part(multipart, i);
            int rank = textRank(candidate, depth + 1);
            if (rank > chosenRank) chosen = candidate, chosenRank = rank;
        }
        collectParts(chosen, depth + 1, parts);
        return;
    }
    for (int i = 0; i < count; ++i)
        collectParts(g_mime_multipart_get_part(multipart, i), depth + 1, parts);
}

// The content of `part` with its transfer encoding undone, read through the
// decoder a buffer at a time so that the text is held only once.
std::string decodedContent(GMimePart* part) {
    std::string text;
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    GMimeStream* encoded = content != nullptr ? g_mime_data_wrapper_get_stream(content) : nullptr;
    if (encoded == nullptr) return text;
    Owned<GMimeStream> decoded(g_mime_stream_filter_new(encoded));
    GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
    if (encoding == GMIME_CONTENT_ENCODING_BASE64 ||
        encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
        encoding == GMIME_CONTENT_ENCODING_UUENCODE) {
        Owned<GMimeFilter> decoder(g_mime_filter_basic_new(encoding, FALSE));
        g_mime_stream_filter_add(GMIME_STREAM_FILTER(decoded.get()), decoder.get());
    }
    // Counted first, so that the string never grows by doubling past it.
    text.reserve(contentSize(part));
    readStream(decoded.get(), [&](std::string_view bytes) { text.append(bytes); });
    dropCrBeforeLf(text);
    return text;
}

// A declared charset as the caller may use it: a name of printable ASCII
// without blanks (RFC 2231 could decode to anything), else none.
constexpr size_t kMaxCharsetBytes = 64;
std::string usableCharset(std::string_view name) {
    if (name.size() > kMaxCharsetBytes) return "";
    for (char c : name)
        if (c <= ' ' || c >= 0x7f) return "";
    return std::string(name);
}

// The text of the text/plain or text/html part `part`.
void takeText(GMimePart* part, BodyText& result) {
    GMimeObject* object = GMIME_OBJECT(part);
    const char* charset = g_mime_object_get_content_type_parameter(object, "charset");
    result.charset = usableCharset(charset != nullptr ? charset : "");
    result.text = decodedContent(part);
    if (isType(object, "text", "html")) {
        result.text = htmlToText(result.text, result.charset);
        result.charset = "UTF-8";
        return;
    }
    const char* format = g_mime_object_get_content_type_parameter(object, "format");
    if (format != nullptr && equalsNoCase(format, "flowed")) {
        const char* delSp = g_mime_object_get_content_type_parameter(object, "delsp");
        result.text = joinFlowedText(result.text, delSp != nullptr && equalsNoCase(delSp, "yes"));
    }
}

}  // namespace

bool needsMimeDecoding(const std::vector<std::string>& headerLines) {
    std::optional<std::string_view> type = headerValue(headerLines, "Content-Type");
    if (type && !isPlainText(*type)) return true;
    std::optional<std::string_view> encoding =
        headerValue(headerLines, "Content-Transfer-Encoding");
    return encoding && !isIdentityEncoding(*encoding);
}

BodyText extractBodyText(const std::vector<std::string>& headerLines, std::string_view body) {
    BodyText result;
    ensureGMimeInitialised();
    if (!needsMimeDecoding(headerLines)) {
        appendWithLfEnds(body, result.text);
        result.charset = usableCharset(declaredCharset(headerLines));
        return result;
    }

    // Only the Content- lines matter to the structure; the rest of the
    // header stays out of GMime's way.
    std::string header;
    for (const std::string& line : headerLines)
        if (startsWithNoCase(line, "Content-")) header += line + '\n';
    header += '\n';
    if (body.size() > G_MAXUINT) {  // more than a GByteArray holds
        appendWithLfEnds(body, result.text);
        return result;
    }
    BorrowedBody borrowed(body);
    Owned<GMimeStream> whole(g_mime_stream_cat_new());
    {
        Owned<GMimeStream> head(g_mime_stream_mem_new_with_buffer(header.data(), header.size()));
        g_mime_stream_cat_add_source(GMIME_STREAM_CAT(whole.get()), head.get());
        g_mime_stream_cat_add_source(GMIME_STREAM_CAT(whole.get()), borrowed.stream());
    }
    Owned<GMimeParser> parser(g_mime_parser_new_with_stream(whole.get()));
    g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
    g_mime_parser_set_persist_stream(parser.get(), TRUE);
    Owned<GMimeObject> root(g_mime_parser_construct_part(parser.get(), nullptr));
    if (!root) {
        appendWithLfEnds(body, result.text);
        return result;
    }

    // A single part that is text of any kind is the text, even when it
    // calls itself an attachment: an article is never gated empty for that.
    if (GMIME_IS_PART(root.get()) && isType(root.get(), "text", "*")) {
        takeText(GMIME_PART(root.get()), result);
        return result;
    }

    std::vector<GMimeObject*> parts;
    collectParts(root.get(), 0, parts);
    GMimeObject* text = nullptr;
    for (int wanted : {2, 1}) {
        for (GMimeObject* part : parts) {
            if (GMIME_IS_PART(part) && textRank(part, 0) == wanted) {
                text = part;
                break;
            }
        }
        if (text != nullptr) break;
    }
    if (text != nullptr) {
        takeText(GMIME_PART(text), result);
    } else if (GMIME_IS_MULTIPART(root.get()) &&
               g_mime_multipart_get_count(GMIME_MULTIPART(root.get())) == 0) {
        // The boundary never came: all there is stands before it.
        const char* prologue = g_mime_multipart_get_prologue(GMIME_MULTIPART(root.get()));
        if (prologue != nullptr) appendWithLfEnds(prologue, result.text);
    }
    for (GMimeObject* part : parts)
        if (part != text) result.notGated.push_back(notGatedLine(part));
    return result;
}

}  // namespace tanvik
